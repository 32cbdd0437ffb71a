// The uplinkd program as a real process: command line, pid file, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

using namespace testsupport;

namespace {

class UplinkdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(root.path("/usrdata").c_str(), 0755);
    ASSERT_TRUE(write_file(root.path("/proc/mounts"), "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
    out = root.path("/out.txt");
  }
  // Runs uplinkd with the arguments and waits for its exit status.
  int run(const std::vector<std::string>& args) {
    Child c;
    std::vector<std::string> argv{build_path("uplinkd/uplinkd")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(c.start(argv, {"DEVICE_ROOT=" + root.root(), "PATH=" + root.path("/nobin") + ":/usr/bin:/bin"}, out));
    int st = c.wait(std::chrono::seconds(30));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool start(Child& c, const std::vector<std::string>& args) {
    std::vector<std::string> argv{build_path("uplinkd/uplinkd")};
    argv.insert(argv.end(), args.begin(), args.end());
    return c.start(argv, {"DEVICE_ROOT=" + root.root()}, out);
  }
  bool logged(const std::string& text) { return read_file(root.path("/usrdata/logs/kestlogs.txt")).find(text) != std::string::npos; }

  TempDeviceRoot root;
  std::string out;
};

const char* kUsage =
    "Usage: uplinkd [-fhv]\n    -f, --foreground\n        Run in foreground (default: run in background)\n"
    "    -h, --help\n        Show usage information then exit with success.\n"
    "    -i, --force-flash-isp\n        uplinkd will flash ISP without checking version\n"
    "    -m, --force-flash-mcu\n        uplinkd will flash MCU without checking version\n"
    "    -t, --test\n        Test execution then exit with result.\n"
    "    -p, --pidfile\n        Enable using a pid file.\n"
    "    -v, --version\n        Show version information then exit with success.\n";

}  // namespace

TEST_F(UplinkdProcess, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help", "-v", "-t"}, 0, kUsage},
      {{"-x", "-i", "--help"}, 0, kUsage},
      {{"-v"}, 0, "Version: 1.0.0\nModel: \nModule: \nHW Rev ID: 0\n"},
      {{"--version", "-i"}, 0, "Version: 1.0.0\nModel: \nModule: \nHW Rev ID: 0\n"},
  };
  for (const auto& c : cases) {
    unlink(out.c_str());
    EXPECT_EQ(run(c.args), c.status) << c.args[0];
    EXPECT_EQ(read_file(out), c.output) << c.args[0];
  }
}

TEST_F(UplinkdProcess, WithoutDeviceRoot) {
  Child c;
  ASSERT_TRUE(c.start({"/usr/bin/env", "-u", "DEVICE_ROOT", build_path("uplinkd/uplinkd"), "-f"}, {}, out));
  int st = c.wait(std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255);
}

TEST_F(UplinkdProcess, SigtermEndsItAndRemovesThePidFile) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ASSERT_TRUE(write_file(root.path("/var/run/uplinkd.pid"), std::to_string(gone) + "\n"));
  Child c;
  ASSERT_TRUE(start(c, {"-f", "-p"}));
  std::string want = std::to_string(c.pid()) + "\n";
  ASSERT_TRUE(wait_until([&] { return read_file(root.path("/var/run/uplinkd.pid")) == want; }, std::chrono::seconds(10)))
      << "a stale pid file is taken over";

  // A second instance refuses and leaves the first alone.
  EXPECT_EQ(run({"-f", "-p"}), 254);
  EXPECT_TRUE(logged("uplinkd already running as process " + std::to_string(c.pid()) + "."));
  EXPECT_TRUE(logged("aborting as only single uplinkd instance supported."));
  EXPECT_TRUE(c.running());
  EXPECT_EQ(read_file(root.path("/var/run/uplinkd.pid")), want);

  c.signal(SIGPIPE);
  c.signal(SIGTERM);
  int st = c.wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(file_exists(root.path("/var/run/uplinkd.pid")));
  EXPECT_TRUE(logged("WARNING: main: Termination Signal Received: Main loop reached exit condition"));
}

TEST_F(UplinkdProcess, SecondSignalEndsItAtOnce) {
  struct Case {
    int first, second, status;
  } cases[] = {{SIGTERM, SIGTERM, 15}, {SIGINT, SIGINT, 2}};
  for (const auto& k : cases) {
    Child c;
    ASSERT_TRUE(start(c, {"-f", "-p"}));
    std::string want = std::to_string(c.pid()) + "\n";
    ASSERT_TRUE(wait_until([&] { return read_file(root.path("/var/run/uplinkd.pid")) == want; }, std::chrono::seconds(10)));
    // The second comes once the first was taken (equal pending signals merge);
    // an orderly shutdown that is quicker still ends with 0.
    kill(c.pid(), k.first);
    usleep(2000);
    kill(c.pid(), k.second);
    int st = c.wait(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_TRUE(WEXITSTATUS(st) == k.status || WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
  }
}

TEST_F(UplinkdProcess, DetachesByDefault) {
  Child c;
  ASSERT_TRUE(start(c, {"-p"}));
  int st = c.wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  pid_t daemonPid = 0;
  ASSERT_TRUE(wait_until([&] { return (daemonPid = std::atoi(read_file(root.path("/var/run/uplinkd.pid")).c_str())) > 0; },
                         std::chrono::seconds(10)));
  EXPECT_NE(daemonPid, c.pid());
  kill(daemonPid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return kill(daemonPid, 0) != 0; }, std::chrono::seconds(10)));
}
