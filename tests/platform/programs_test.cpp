// Stopping a program of the world by its recorded pids, and the host's
// watchdog record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDeviceRoot;

using testsupport::start_as;

TEST(StopProgram, SignalsOnlyTheWorldsOwnListedProcesses) {
  TempDeviceRoot dr;
  TempDeviceRoot other;  // a second world, its own DEVICE_ROOT
  setenv("DEVICE_ROOT", dr.root().c_str(), 1);
  testsupport::Child listed, unlisted, other_world, wrong_name;
  ASSERT_TRUE(start_as(listed, dr.path("/bin"), "camhub"));
  ASSERT_TRUE(start_as(unlisted, dr.path("/bin2"), "camhub"));
  ASSERT_TRUE(start_as(other_world, other.path("/bin"), "camhub", {"DEVICE_ROOT=" + other.root()}));
  ASSERT_TRUE(start_as(wrong_name, dr.path("/bin"), "uplinkd"));
  // Listed: ours, another world's camhub, a process of another name, a
  // pid that has gone, and text that is no pid.
  EXPECT_EQ(platform::record_program_pid("camhub", listed.pid()), 0);
  EXPECT_EQ(platform::record_program_pid("camhub", other_world.pid()), 0);
  EXPECT_EQ(platform::record_program_pid("camhub", wrong_name.pid()), 0);
  ASSERT_TRUE(testsupport::write_file(dr.path("/var/sim/pids/camhub"),
                                      testsupport::read_file(dr.path("/var/sim/pids/camhub")) + "999999999\n1\nabc\n"));
  EXPECT_EQ(platform::stop_program("camhub"), 1);
  int st = listed.wait(5s);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(unlisted.running());
  EXPECT_TRUE(other_world.running());
  EXPECT_TRUE(wrong_name.running());
  // Nothing listed, or a name that could escape the folder.
  EXPECT_EQ(platform::stop_program("wdmd"), 0);
  EXPECT_EQ(platform::stop_program("../pids/camhub"), -1);
  EXPECT_EQ(platform::stop_program(""), -1);
}

TEST(Watchdog, HostRecordsWhatTheProgramDid) {
  TempDeviceRoot dr;
  // Missing, as a device node would be: the open fails.
  EXPECT_EQ(platform::watchdog_open(), -1);
  // Never a host device, not even through a link in the world.
  ASSERT_EQ(::mkdir(dr.path("/dev").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/null", dr.path("/dev/watchdog").c_str()), 0);
  EXPECT_EQ(platform::watchdog_open(), -1);
  ::unlink(dr.path("/dev/watchdog").c_str());
  ASSERT_TRUE(testsupport::write_file(dr.path("/dev/watchdog"), ""));
  int fd = platform::watchdog_open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::watchdog_set_timeout(fd, 5), 0);
  int t = 0;
  EXPECT_EQ(platform::watchdog_get_timeout(fd, &t), 0);
  EXPECT_EQ(t, 5);
  EXPECT_EQ(platform::watchdog_feed(fd), 0);
  EXPECT_EQ(platform::watchdog_feed(fd), 0);
  EXPECT_EQ(platform::watchdog_disarm_close(fd), 0);
  std::string rec = testsupport::read_file(dr.path("/dev/watchdog"));
  std::vector<std::string> words;
  for (std::size_t at = 0; at < rec.size();) {
    std::size_t nl = rec.find('\n', at);
    std::string line = rec.substr(at, nl - at);
    words.push_back(line.substr(0, line.rfind(' ')));
    at = nl + 1;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"open", "timeout 5", "feed", "feed", "close"}));
}

}  // namespace
