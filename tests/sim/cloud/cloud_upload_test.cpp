// cloudsim's uploads: the body goes to the cloud's files as it arrives,
// whole, in the flat folder and the camera's own share; what the control
// words keep of it is its size and headers, never a copy of the body; the
// cloud tells its peak memory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <httplib.h>

#include "platform/proc.h"
#include "sim/common/control.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testsupport::read_file;

class CloudUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = root_.path("/world");
    dir_ = world_ + "/cloud";
    ASSERT_EQ(::mkdir(world_.c_str(), 0755), 0);
    ASSERT_TRUE(cloud_.start({testsupport::build_path("sim/cloud/cloudsim"), "--world", world_}, {},
                             root_.path("/cloudsim.log")));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(dir_ + "/port"); }, 30s))
        << read_file(root_.path("/cloudsim.log"));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(dir_ + "/control"); }, 30s));
    port_ = std::atoi(read_file(dir_ + "/port").c_str());
  }
  std::string ctl(const std::string& line) {
    std::string out;
    simctl::request(dir_ + "/control", line, out);
    return out;
  }
  int put(const std::string& path, const std::string& body) {
    httplib::SSLClient c("127.0.0.1", port_);
    c.set_ca_cert_path((dir_ + "/ca.crt").c_str());
    c.enable_server_certificate_verification(false);  // the certificate names "localhost"
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    auto res = c.Put(path.c_str(), {{"Expect", "100-continue"}, {"x-test", "kept"}}, body, "image/jpeg");
    return res ? res->status : -1;
  }

  testsupport::TempDeviceRoot root_;
  std::string world_, dir_;
  int port_ = 0;
  testsupport::Child cloud_;
};

TEST_F(CloudUpload, BodiesGoToDiskWholeAndAreNotKeptInMemory) {
  std::mt19937 rng(7);
  struct Row {
    const char* name;
    std::size_t size;
    const char* fault;  // the next upload's fault, or nullptr
    int status;
    bool kept;
  } rows[] = {
      {"empty", 0, nullptr, 200, true},
      {"one byte", 1, nullptr, 200, true},
      {"several megabytes", 6u << 20, nullptr, 200, true},
      {"refused by the cloud", 1u << 20, "next upload status 503", 503, false},
  };
  int n = 0;
  std::string several;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string body(r.size, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    const std::string name = "PICT" + std::to_string(1000 + ++n) + ".JPG";
    if (r.size == (6u << 20)) several = body;
    if (r.fault != nullptr) ctl(r.fault);
    EXPECT_EQ(put("/upload/" + name + "?camera=111", body), r.status);
    EXPECT_EQ(testsupport::file_exists(dir_ + "/uploads/" + name), r.kept);
    if (r.kept) {
      EXPECT_TRUE(read_file(dir_ + "/uploads/" + name) == body);
      EXPECT_TRUE(read_file(dir_ + "/cameras/111/uploads/" + name) == body);
    }
    const std::string last = ctl("last upload");
    EXPECT_NE(last.find("header x-test: kept\n"), std::string::npos) << last.substr(0, 400);
    EXPECT_NE(last.find("body (" + std::to_string(r.size) + " bytes"), std::string::npos) << last.substr(0, 400);
    EXPECT_LT(last.size(), 4096u);
  }
  // No partial file is left behind.
  for (const auto& f : {dir_ + "/uploads", dir_ + "/cameras/111/uploads"}) {
    std::string names;
    platform::SpawnOptions o;
    o.out = &names;
    platform::spawn_argv({"ls", "-A", f}, o);
    EXPECT_EQ(names.find(".part"), std::string::npos) << names;
  }
  // A later upload of the same name replaces the flat copy, not the camera's.
  const std::string other(100, 'x');
  EXPECT_EQ(put("/upload/PICT1003.JPG?camera=222", other), 200);
  EXPECT_EQ(read_file(dir_ + "/uploads/PICT1003.JPG"), other);
  EXPECT_TRUE(read_file(dir_ + "/cameras/111/uploads/PICT1003.JPG") == several);
  EXPECT_EQ(read_file(dir_ + "/cameras/222/uploads/PICT1003.JPG"), other);
  // The memory figures, for the fleet's report.
  const std::string mem = ctl("memory");
  EXPECT_EQ(mem.rfind("peak_kb ", 0), 0u) << mem;
  EXPECT_GT(std::atol(mem.c_str() + 8), 0) << mem;
  EXPECT_NE(mem.find("\nrss_kb "), std::string::npos) << mem;
}

}  // namespace
