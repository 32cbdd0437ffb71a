// sim-factory-config does what it is asked or says why and fails: a --set
// that is not written (an existing configuration without --reset, a value
// the camera refuses) never ends with status 0.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;

TEST(FactoryConfig, ExitsNonZeroWhenItDidNotWriteWhatWasAsked) {
  struct Row {
    const char* name;
    bool existing;  // a configuration is there before
    std::vector<std::string> args;
    bool ok;
    const char* in_file;  // a line the file then holds (nullptr: unchanged)
    const char* says;     // a part of what it prints on failure
  } rows[] = {
      {"first configuration", false, {}, true, "multishot=1\n", nullptr},
      {"first configuration with a value", false, {"--set", "multishot=3"}, true, "multishot=3\n", nullptr},
      {"kept without --reset", true, {}, true, nullptr, nullptr},
      {"a value without --reset", true, {"--set", "multishot=3"}, false, nullptr, "only with --reset"},
      {"a value with --reset", true, {"--reset", "--set", "multishot=3"}, true, "multishot=3\n", nullptr},
      {"the first key with --reset", true, {"--reset", "--set", "capture_mode=1"}, true, "capture_mode=1\n", nullptr},
      {"a refused value", true, {"--reset", "--set", "resolution=2"}, false, nullptr, "not accepted"},
      {"an unknown key", true, {"--reset", "--set", "colour=3"}, false, nullptr, "no such"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::TempDeviceRoot root;
    const std::string prog = testsupport::build_path("sim/bootloader/sim-factory-config");
    const std::string log = root.path("/out.log");
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {prog};
      argv.insert(argv.end(), args.begin(), args.end());
      testsupport::Child c;
      EXPECT_TRUE(c.start(argv, {}, log));
      return c.wait(std::chrono::seconds(30));
    };
    if (r.existing) ASSERT_EQ(run({"--set", "multishot=2"}), 0) << read_file(log);
    const std::string before = read_file(root.path("/config/cam.cfg"));
    ::unlink(log.c_str());
    const int st = run(r.args);
    const std::string said = read_file(log);
    const std::string after = read_file(root.path("/config/cam.cfg"));
    EXPECT_EQ(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0, r.ok) << st << ": " << said;
    if (r.in_file != nullptr) {
      EXPECT_NE(after.find(r.in_file), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, before);
    }
    if (r.says != nullptr) EXPECT_NE(said.find(r.says), std::string::npos) << said;
  }
}

}  // namespace
