// The opkg stand-in's "install": a package file of the device root, named
// NAME_VERSION_ARCH.ipk, installs VERSION of NAME (then "opkg status NAME"
// shows it); anything else installs nothing. Every call is journalled.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testsupport::read_file;
using testsupport::write_file;

struct Opkg {
  testsupport::TempDeviceRoot root;
  // Runs opkg with the arguments; its exit status, its output in *out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {testsupport::build_path("sim/modemtools/bin/opkg")};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = root.path("/opkg.out");
    write_file(log, "");
    testsupport::Child c;
    if (!c.start(argv, {"DEVICE_ROOT=" + root.root()}, log)) return -1;
    const int st = c.wait(30s);
    if (out != nullptr) *out = read_file(log);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST(Opkg, InstallsAPackageFileAndReportsItsVersion) {
  Opkg o;
  write_file(o.root.path("/var/sim/tools.state"), "version.mcu=2.0.0\n");
  write_file(o.root.path("/tmp/uplinkd_1.7.0-1_armhf.ipk"), "package\n");
  std::string out;
  ASSERT_EQ(o.run({"install", "/tmp/uplinkd_1.7.0-1_armhf.ipk"}, &out), 0) << out;
  ASSERT_EQ(o.run({"status", "uplinkd"}, &out), 0);
  EXPECT_EQ(out, "Package: uplinkd\nVersion: 1.7.0-1\nStatus: install ok installed\n");
  // The other packages are kept.
  ASSERT_EQ(o.run({"status", "mcu"}, &out), 0);
  EXPECT_NE(out.find("Version: 2.0.0\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(o.root.path("/var/sim/tools.journal")),
            "opkg install /tmp/uplinkd_1.7.0-1_armhf.ipk\nopkg status uplinkd\nopkg status mcu\n");
}

TEST(Opkg, RefusesWhatIsNoPackageFileOfTheDevice) {
  struct Case {
    const char* name;
    const char* file;    // created under the device root when not null
    const char* given;   // the argument
  };
  const Case cases[] = {
      {"missing", nullptr, "/tmp/uplinkd_1.7.0-1_armhf.ipk"},
      {"relative", "/uplinkd_1.7.0-1_armhf.ipk", "uplinkd_1.7.0-1_armhf.ipk"},
      {"no version", "/tmp/uplinkd_armhf.ipk", "/tmp/uplinkd_armhf.ipk"},
      {"not .ipk", "/tmp/uplinkd_1.7.0-1_armhf.tar", "/tmp/uplinkd_1.7.0-1_armhf.tar"},
      {"no name", "/tmp/_1.7.0-1_armhf.ipk", "/tmp/_1.7.0-1_armhf.ipk"},
      {"a folder", "/tmp/uplinkd_1.7.0-1_armhf.ipk/x", "/tmp/uplinkd_1.7.0-1_armhf.ipk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opkg o;
    if (c.file != nullptr) write_file(o.root.path(c.file), "package\n");
    EXPECT_EQ(o.run({"install", c.given}), 1);
    std::string out;
    EXPECT_EQ(o.run({"status", "uplinkd"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(o.root.path("/var/sim/tools.journal")).find("opkg install " + std::string(c.given)), 0u);
  }
}

}  // namespace
