// The uplinkd program as a real process: command line, pid file, signals,
// start-up and shutdown order, test mode. The order tests run
// hooked_uplinkd, the daemon with module hooks that note their calls.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/uplinkd/logcat_shim.h"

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
  bool start(Child& c, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string& program = "uplinkd/uplinkd") {
    std::vector<std::string> argv{build_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // The shutdown alarm is 0.5 s of device time: at a quarter speed a
    // loaded machine still stops every module within it (a test's own
    // SIM_SPEED comes later and wins).
    std::vector<std::string> all{"DEVICE_ROOT=" + root.root(), "SIM_SPEED=0.25"};
    all.insert(all.end(), env.begin(), env.end());
    return c.start(argv, all, out);
  }
  bool start_hooked(Child& c, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return start(c, args, env, "tests/uplinkd/daemon/hooked_uplinkd");
  }
  // Exit status of a child that ended normally, -1 otherwise.
  static int exit_status(Child& c, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    int st = c.wait(timeout);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::vector<std::string> hooks() { return lines(read_file(root.path("/hooks.txt"))); }
  bool hooked(const std::string& entry) {
    for (const auto& h : hooks()) {
      if (h == entry) return true;
    }
    return false;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool logged(const std::string& text) { return read_file(root.path("/usrdata/logs/kestlogs.txt")).find(text) != std::string::npos; }

  // Detached daemons are no children of Child: a test hands their pids
  // over, and whatever is left (also one only named in the pid files when
  // an assertion stopped the test first) is ended here by its pid.
  void TearDown() override {
    for (const char* f : {"/hooked.pid", "/var/run/uplinkd.pid"}) {
      pid_t p = static_cast<pid_t>(std::atoi(read_file(root.path(f)).c_str()));
      if (p > 0) detached.push_back(p);
    }
    for (pid_t p : detached) end_detached(p);
  }
  // True for a live process of this test's device root.
  bool ours(pid_t pid) const {
    std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    return env.find(std::string("DEVICE_ROOT=") + root.root() + '\0') != std::string::npos;
  }
  void end_detached(pid_t pid) {
    if (pid <= 0 || pid == getpid() || !ours(pid)) return;
    kill(pid, SIGTERM);
    if (!wait_until([&] { return !ours(pid); }, std::chrono::seconds(10))) kill(pid, SIGKILL);
  }

  TempDeviceRoot root;
  std::string out;
  std::vector<pid_t> detached;
};

const char* kUsage =
    "Usage: uplinkd [-fhv]\n    -f, --foreground\n        Run in foreground (default: run in background)\n"
    "    -h, --help\n        Show usage information then exit with success.\n"
    "    -i, --force-flash-isp\n        uplinkd will flash ISP without checking version\n"
    "    -m, --force-flash-mcu\n        uplinkd will flash MCU without checking version\n"
    "    -t, --test\n        Test execution then exit with result.\n"
    "    -p, --pidfile\n        Enable using a pid file.\n"
    "    -v, --version\n        Show version information then exit with success.\n";

// The build's identity, with the stand-in modem's default ADC reading.
const char* kVersion = "Version: 1.6.0-5-gf6b5e88\nModel: RQZ\nModule: EG91NA\nHW Rev ID: 5\n";

}  // namespace

TEST_F(UplinkdProcess, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
    bool starts;  // detaches and runs until SIGTERM (run with the module hooks)
  } cases[] = {
      {{"-h"}, 0, kUsage, false},
      {{"--help", "-v", "-t"}, 0, kUsage, false},
      {{"-x", "-i", "--help"}, 0, kUsage, false},
      {{"-v"}, 0, kVersion, false},
      {{"--version", "-i"}, 0, kVersion, false},
      {{"-x"}, 0, "", true},
      {{}, 0, "", true},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    unlink(out.c_str());
    unlink(root.path("/usrdata/logs/kestlogs.txt").c_str());
    unlink(root.path("/hooks.txt").c_str());
    unlink(root.path("/hooked.pid").c_str());
    if (!c.starts) {
      EXPECT_EQ(run(c.args), c.status) << name;
    } else {
      // The parent leaves at once; the detached daemon runs the whole
      // start-up and, on SIGTERM, the whole shutdown.
      Child h;
      ASSERT_TRUE(start_hooked(h, c.args));
      EXPECT_EQ(exit_status(h), c.status) << name;
      EXPECT_TRUE(wait_until([&] { return hooked("healthMonitor_start"); }, std::chrono::seconds(30))) << name;
      pid_t daemon = std::atoi(read_file(root.path("/hooked.pid")).c_str());
      ASSERT_GT(daemon, 0) << name;
      detached.push_back(daemon);
      EXPECT_NE(daemon, h.pid());
      kill(daemon, SIGTERM);
      EXPECT_TRUE(wait_until([&] { return kill(daemon, 0) != 0; }, std::chrono::seconds(30))) << name;
      EXPECT_TRUE(logged("WARNING: main: Termination Signal Received: Main loop reached exit condition")) << name;
      EXPECT_EQ(hooks().back(), "uartModem_close") << name;
    }
    EXPECT_EQ(read_file(out), c.output) << name;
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

TEST_F(UplinkdProcess, DetachesByDefault) {
  Child c;
  ASSERT_TRUE(start(c, {"-p"}));
  int st = c.wait(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  pid_t daemonPid = 0;
  ASSERT_TRUE(wait_until([&] { return (daemonPid = std::atoi(read_file(root.path("/var/run/uplinkd.pid")).c_str())) > 0; },
                         std::chrono::seconds(10)));
  detached.push_back(daemonPid);
  EXPECT_NE(daemonPid, c.pid());
  kill(daemonPid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return kill(daemonPid, 0) != 0; }, std::chrono::seconds(10)));
}

// The hardware revision id of the version block is the stand-in modem's ADC
// channel 1, read through its state file; -v opens no other SDK client.
TEST_F(UplinkdProcess, VersionReadsTheModem) {
  struct Case {
    std::string state;
    std::string hwRev;
    std::string journal;
  } cases[] = {
      {"", "5", "ql_adc_show(1) = 1000\n"},
      {"adc.1=99\n", "1", "ql_adc_show(1) = 99\n"},
      {"adc.1=100\n", "2", "ql_adc_show(1) = 100\n"},
      {"# top of the scale\nadc.1=3505\n", "15", "ql_adc_show(1) = 3505\n"},
      {"adc.1=\n", "0", "ql_adc_show(1) = -1\n"},
      {"fail.ql_adc_show=1:-5\n", "0", "ql_adc_show(1) = -5\n"},
  };
  for (const auto& k : cases) {
    unlink(out.c_str());
    unlink(root.path("/var/sim/modem.journal").c_str());
    ASSERT_TRUE(write_file(root.path("/var/sim/modem.state"), k.state));
    EXPECT_EQ(run({"-v"}), 0) << k.state;
    EXPECT_EQ(read_file(out), "Version: 1.6.0-5-gf6b5e88\nModel: RQZ\nModule: EG91NA\nHW Rev ID: " + k.hwRev + "\n") << k.state;
    EXPECT_EQ(read_file(root.path("/var/sim/modem.journal")), k.journal) << k.state;
  }
}

// "-h" loads nothing; "-v" loads the configuration first and starts nothing.
TEST_F(UplinkdProcess, HelpAndVersionStartNothing) {
  Child h;
  ASSERT_TRUE(start_hooked(h, {"-v", "-h"}));
  EXPECT_EQ(exit_status(h), 0);
  EXPECT_FALSE(file_exists(root.path("/hooks.txt")));
  Child v;
  ASSERT_TRUE(start_hooked(v, {"-v"}));
  EXPECT_EQ(exit_status(v), 0);
  EXPECT_EQ(hooks(), (std::vector<std::string>{"config_load", "forceFlashFlags"}));
}

// The whole start-up and shutdown through the hooks, with the identity read
// from the stand-in modem and the IMEI handed to the crypto module.
TEST_F(UplinkdProcess, StartAndStopOrder) {
  ASSERT_TRUE(write_file(root.path("/var/sim/modem.state"), "imei=490154203237518\nfirmware=EG91NAXGAR07A08M4G\n"));
  ASSERT_TRUE(write_file(root.path("/proc/mounts"),
                         "ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n"));
  Child c;
  ASSERT_TRUE(start_hooked(c, {"-f"}));
  ASSERT_TRUE(wait_until([&] { return hooked("healthMonitor_start"); }, std::chrono::seconds(30)));
  c.signal(SIGTERM);
  EXPECT_EQ(exit_status(c), 0);
  EXPECT_EQ(hooks(), (std::vector<std::string>{
                         "config_load", "forceFlashFlags", "uartModem_open", "uart_open", "registerHandlers",
                         "pipes_start", "gpsManager_start", "healthMonitor_init 0", "i2c_open", "statusLedUI_start",
                         "cell_start", "crypto_init 490154203237518", "serverSync_start", "timer_start",
                         "powerManagement_start", "sdcard_init", "healthMonitor_start", "sdcard_unmount",
                         "powerManagement_stop", "timer_stop", "pipes_stop", "serverSync_stop", "cell_stop",
                         "statusLedUI_stop", "uart_close", "uartModem_close"}));
  EXPECT_EQ(lines(read_file(root.path("/var/sim/modem.journal"))),
            (std::vector<std::string>{"ql_adc_show(1) = 1000", "QL_MCM_DM_Client_Init() = 0",
                                      "QL_MCM_DM_GetSerialNumbers(1) = 0", "QL_MCM_DM_GetFirmware(1) = 0"}));
  EXPECT_TRUE(logged("WARNING: main: Found SDCard still mounted on shutdown, attempt to unmount"));
}

// A health monitor that cannot be set up or started ends the daemon with 1
// and the error text; nothing after it starts and nothing is stopped.
TEST_F(UplinkdProcess, HealthMonitorFailure) {
  struct Case {
    std::vector<std::string> env;
    std::string last;
    std::string text;
  } cases[] = {
      {{"HOOK_HM_INIT=902", "HOOK_FLASH_FLAGS=3"}, "healthMonitor_init 3",
       "ERROR: main: Unable to initialize Device Health             Monitoring thread, reason: Invalid arguments."},
      {{"HOOK_HM_START=16"}, "healthMonitor_start",
       "ERROR: main: Unable to start Device Health             Monitoring thread, reason: Busy."},
  };
  for (const auto& k : cases) {
    unlink(root.path("/hooks.txt").c_str());
    Child c;
    ASSERT_TRUE(start_hooked(c, {"-f"}, k.env));
    EXPECT_EQ(exit_status(c), 1) << k.last;
    auto h = hooks();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back(), k.last);
    EXPECT_TRUE(logged(k.text)) << k.text;
  }
}

// Test mode runs one sync and exits with its outcome; it does not detach
// (the caller gets the result), starts neither the monitor pipes nor the
// health monitor, and stops its modules however it ends.
TEST_F(UplinkdProcess, TestMode) {
  const std::vector<std::string> started{
      "config_load", "forceFlashFlags", "uartModem_open", "uart_open", "registerHandlers", "gpsManager_start",
      "healthMonitor_init 0", "i2c_open", "statusLedUI_start", "cell_start", "crypto_init 352099001761481",
      "serverSync_start", "timer_start", "powerManagement_start", "sdcard_init", "sdcard_manage 0",
      "serverSync_setSyncType 1", "serverSync_setTest 1"};
  const std::vector<std::string> stopped{"powerManagement_stop", "timer_stop", "serverSync_stop", "cell_stop",
                                         "statusLedUI_stop", "uart_close", "uartModem_close"};
  struct Case {
    std::string syncStatus;
    int exit;
    std::string output;
    int polls;
  } cases[] = {
      {"2", 0, "Test Success: Sync with server completed.\n", 1},
      {"3", 1, "Test Error: Failed to sync with server!\n", 1},
      {"1", 1, "Test Error: Timeout while syncing with server!\n", 90},
  };
  for (const auto& k : cases) {
    unlink(root.path("/hooks.txt").c_str());
    unlink(out.c_str());
    Child c;
    ASSERT_TRUE(start_hooked(c, {"--test"}, {"HOOK_SYNC_STATUS=" + k.syncStatus, "SIM_SPEED=100"}));
    EXPECT_EQ(exit_status(c), k.exit) << k.syncStatus;
    EXPECT_EQ(read_file(out), k.output);
    std::vector<std::string> want = started;
    for (int i = 0; i < k.polls; ++i) want.push_back("serverSync_getStatus");
    want.insert(want.end(), stopped.begin(), stopped.end());
    EXPECT_EQ(hooks(), want) << k.syncStatus;
  }
}

// The real daemon's test mode without a network: the 90 s wait for the
// sync runs out and it ends with status 1 once its threads are stopped.
TEST_F(UplinkdProcess, TestModeTimeOutEndsCleanly) {
  Child c;
  ASSERT_TRUE(start(c, {"--test"}, {"SIM_SPEED=100"}));
  EXPECT_EQ(exit_status(c, std::chrono::seconds(120)), 1) << read_file(out);
  EXPECT_NE(read_file(out).find("Test Error: Timeout while syncing with server!\n"), std::string::npos) << read_file(out);
}

// The alarm ends the process 0.5 s (scaled by SIM_SPEED) after the first
// signal wherever it stands: in a start-up step that never returns (reached
// before the signal), or in a shutdown that hangs (SIM_SPEED=0.05 stretches
// the alarm to 10 s, so that the shutdown surely reaches the hanging step
// first).
TEST_F(UplinkdProcess, AlarmEndsAHangingProcess) {
  struct Case {
    std::string stall, speed;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"sdcard_init", "1", std::chrono::milliseconds(450)},
      {"cell_stop", "0.05", std::chrono::milliseconds(9500)},
  };
  for (const auto& k : cases) {
    unlink(root.path("/hooks.txt").c_str());
    unlink(root.path("/stalled").c_str());
    Child c;
    ASSERT_TRUE(start_hooked(c, {"-f"}, {"HOOK_STALL=" + k.stall, "SIM_SPEED=" + k.speed}));
    std::string before = k.stall == "sdcard_init" ? "sdcard_init" : "healthMonitor_start";
    ASSERT_TRUE(wait_until([&] { return hooked(before); }, std::chrono::seconds(60)));
    auto sent = std::chrono::steady_clock::now();
    c.signal(SIGTERM);
    EXPECT_EQ(exit_status(c), 14) << k.stall;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, k.atLeast) << k.stall;
    EXPECT_TRUE(file_exists(root.path("/stalled"))) << k.stall;
    EXPECT_EQ(hooks().back(), k.stall);
  }
}

// A second signal of the same kind ends the process at once with its number;
// one of each kind leaves it to the alarm, armed by the first signal only.
// The process stalls in a start-up step before the first signal; the test
// sends the second once the first was counted (a second later when the
// alarm is to go on), and SIM_SPEED=0.1 stretches the alarm to 5 s so that
// it cannot come in between.
TEST_F(UplinkdProcess, SecondSignal) {
  struct Case {
    int first, second, exit;
    std::string counted;  // the stalled process saw both signals
  } cases[] = {
      {SIGTERM, SIGTERM, 15, ""},
      {SIGINT, SIGINT, 2, ""},
      {SIGTERM, SIGINT, 14, "term=1 int=1\n"},
      {SIGINT, SIGTERM, 14, "term=1 int=1\n"},
  };
  for (const auto& k : cases) {
    unlink(root.path("/stalled").c_str());
    unlink(root.path("/signals").c_str());
    unlink(root.path("/alarms").c_str());
    Child c;
    ASSERT_TRUE(start_hooked(c, {"-f"}, {"HOOK_STALL=sdcard_init", "SIM_SPEED=0.1"}));
    ASSERT_TRUE(wait_until([&] { return read_file(root.path("/signals")) == "term=0 int=0\n"; },
                           std::chrono::seconds(60)));
    c.signal(k.first);
    std::string firstSeen = k.first == SIGTERM ? "term=1 int=0\n" : "term=0 int=1\n";
    ASSERT_TRUE(wait_until([&] { return read_file(root.path("/signals")) == firstSeen; }, std::chrono::seconds(60)));
    if (!k.counted.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
    c.signal(k.second);
    if (!k.counted.empty()) {
      EXPECT_TRUE(wait_until([&] { return read_file(root.path("/signals")) == k.counted; }, std::chrono::seconds(60)));
    }
    EXPECT_EQ(exit_status(c), k.exit) << k.first << " " << k.second;
    if (k.counted.empty()) continue;
    // The second signal leaves the alarm as the first one set it.
    std::vector<long long> ends;
    for (const auto& l : lines(read_file(root.path("/alarms")))) ends.push_back(std::atoll(l.substr(l.rfind(' ') + 1).c_str()));
    ASSERT_EQ(ends.size(), 3u) << read_file(root.path("/alarms"));
    EXPECT_EQ(ends[0], -1);
    EXPECT_GT(ends[1], 0);
    EXPECT_LT(std::llabs(ends[2] - ends[1]), 200) << "the alarm was set again";
  }
}

// Of simultaneous starts with the pid file exactly one runs; the others end
// with 254. A pid file naming a live process that is not an instance still
// stops a start.
TEST_F(UplinkdProcess, SimultaneousStartsLeaveOneInstance) {
  const std::string pidFile = root.path("/var/run/uplinkd.pid");
  for (int round = 0; round < 3; ++round) {
    Child c[3];
    for (auto& k : c) ASSERT_TRUE(start(k, {"-f", "-p"}));
    ASSERT_TRUE(wait_until([&] { return !c[0].running() + !c[1].running() + !c[2].running() >= 2; },
                           std::chrono::seconds(60)))
        << "round " << round;
    int running = 0;
    Child* survivor = nullptr;
    for (auto& k : c) {
      if (k.running()) {
        ++running;
        survivor = &k;
      } else {
        EXPECT_EQ(exit_status(k), 254) << "round " << round;
      }
    }
    ASSERT_EQ(running, 1) << "round " << round;
    EXPECT_EQ(read_file(pidFile), std::to_string(survivor->pid()) + "\n");
    survivor->signal(SIGTERM);
    EXPECT_EQ(exit_status(*survivor), 0);
    EXPECT_FALSE(file_exists(pidFile));
  }
  unlink(root.path("/usrdata/logs/kestlogs.txt").c_str());
  ASSERT_TRUE(write_file(pidFile, std::to_string(getpid()) + "\n"));
  EXPECT_EQ(run({"-f", "-p"}), 254);
  EXPECT_TRUE(logged("ERROR: main: uplinkd already running as process " + std::to_string(getpid()) + "."));
  EXPECT_TRUE(logged("ERROR: main: aborting as only single uplinkd instance supported."));
}

// Every exit after the logcat start ends the three captures (child processes
// that would outlive the daemon) and removes the pid file: the early returns
// of main and the exits from signal context (alarm, second signal). For the
// signal cases the process stalls in a start-up step; SIM_SPEED=0.2
// stretches the alarm to 2.5 s, so that the second signal comes first.
TEST_F(UplinkdProcess, EarlyExitsEndTheLogcatCaptures) {
  logcat_shim::Shim shim = logcat_shim::install(root);
  ASSERT_FALSE(shim.bin.empty());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<int> signals;
    int exit;
  } cases[] = {
      {{"-f", "-p"}, {"HOOK_HM_INIT=902"}, {}, 1},
      {{"-f", "-p"}, {"HOOK_HM_START=16"}, {}, 1},
      {{"--test", "-p"}, {"HOOK_SYNC_STATUS=2", "SIM_SPEED=100"}, {}, 0},
      {{"--test", "-p"}, {"HOOK_SYNC_STATUS=3", "SIM_SPEED=100"}, {}, 1},
      {{"--test", "-p"}, {"HOOK_SYNC_STATUS=1", "SIM_SPEED=100"}, {}, 1},
      {{"-f", "-p"}, {"HOOK_STALL=sdcard_init", "SIM_SPEED=0.2"}, {SIGTERM}, 14},
      {{"-f", "-p"}, {"HOOK_STALL=sdcard_init", "SIM_SPEED=0.2"}, {SIGTERM, SIGTERM}, 15},
  };
  for (const auto& k : cases) {
    std::string name = k.env[0] + " signals " + std::to_string(k.signals.size());
    for (pid_t pid : logcat_shim::captures(shim)) unlink((shim.pids + "/" + std::to_string(pid)).c_str());
    unlink(root.path("/signals").c_str());
    std::vector<std::string> env = k.env;
    env.push_back("HOOK_AWAIT_FILES=" + shim.pids + ":3");
    Child c;
    ASSERT_TRUE(start_hooked(c, k.args, env));
    if (!k.signals.empty()) {
      ASSERT_TRUE(wait_until([&] { return read_file(root.path("/signals")) == "term=0 int=0\n"; },
                             std::chrono::seconds(60)));
      c.signal(k.signals[0]);
    }
    if (k.signals.size() > 1) {
      ASSERT_TRUE(wait_until([&] { return read_file(root.path("/signals")) == "term=1 int=0\n"; },
                             std::chrono::seconds(60)));
      c.signal(k.signals[1]);
    }
    EXPECT_EQ(exit_status(c), k.exit) << name;
    auto pids = logcat_shim::captures(shim);
    EXPECT_EQ(pids.size(), 3u) << name;
    for (pid_t pid : pids) {
      EXPECT_TRUE(wait_until([&] { return logcat_shim::ended(pid); }, std::chrono::seconds(10)))
          << name << ": capture " << pid << " outlived the daemon";
    }
    EXPECT_FALSE(file_exists(root.path("/var/run/uplinkd.pid"))) << name;
    logcat_shim::end_leftovers(shim);
  }
}

// Signals that do not end the daemon (SIGPIPE), sent to each of its threads
// while they sit in their blocking calls (the main loop's wait, the tick
// thread's select), end nothing: the daemon runs on, logs no failure, and the
// first SIGTERM still ends it through the orderly shutdown.
TEST_F(UplinkdProcess, SignalsWhileThreadsBlock) {
  Child c;
  ASSERT_TRUE(start_hooked(c, {"-f"}));
  auto threads = [&] {
    std::vector<pid_t> tids;
    if (DIR* d = opendir(("/proc/" + std::to_string(c.pid()) + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) tids.push_back(std::atoi(e->d_name));
      }
      closedir(d);
    }
    return tids;
  };
  ASSERT_TRUE(wait_until([&] { return hooked("healthMonitor_start"); }, std::chrono::seconds(30)));
  for (int round = 0; round < 20; ++round) {
    for (pid_t tid : threads()) syscall(SYS_tgkill, c.pid(), tid, SIGPIPE);
    c.signal(SIGPIPE);
    usleep(5000);
  }
  usleep(200000);
  EXPECT_TRUE(c.running());
  c.signal(SIGTERM);
  EXPECT_EQ(exit_status(c), 0);
  EXPECT_TRUE(logged("WARNING: main: Termination Signal Received: Main loop reached exit condition"));
  EXPECT_FALSE(logged("ERROR")) << read_file(root.path("/usrdata/logs/kestlogs.txt"));
  EXPECT_EQ(hooks().back(), "uartModem_close") << "the whole shutdown ran";
}
