// Power control of the simulated MCU: a wake prepares the boot values and
// starts the ISP's programs in its device root; ready-to-sleep is answered
// and then the power is cut (the programs ended by their ids); the MCU's
// values outlast the wakes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/pty.h"
#include "tests/sim/mcu/power_fixture.h"

namespace {

using namespace mcupowertest;


// The Modem's power follows the ISP's requests: on starts its program in
// the Modem's root (foreground), off ends it; a repeated on starts no second.
TEST(McuPower, ModemPowerRequestsStartAndEndTheModemProgram) {
  PowerFixture p;
  modem_power(p, true);
  ASSERT_TRUE(testsupport::wait_until([&] { return !read_file(p.base + "/modem-started").empty(); }, 10s));
  modem_power(p, true);
  const std::string line = read_file(p.base + "/modem-started");
  ASSERT_EQ(line.rfind(p.base + "/modem -f ", 0), 0u) << line;
  const pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  EXPECT_EQ(::kill(pid, 0), 0);
  modem_power(p, false);
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }, 10s));
  EXPECT_TRUE(testsupport::wait_until([&] { return p.f.cmd("transcript 100").find("modem power off") != std::string::npos; }, 10s));
  // One start only.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(read_file(p.base + "/modem-started"), line);
}

TEST(McuPower, WakeBootsTheIspAndReadyToSleepCutsThePower) {
  PowerFixture p;
  p.f.cmd("set rtc_epoch 1800000000");
  p.f.cmd("set install_epoch 1700000123");
  EXPECT_TRUE(p.power_is("off wakes=0 cuts=0"));

  struct Wake {
    const char* trigger;
    const char* camera_state;
    const char* reason;
  } wakes[] = {{"pir", "4", "--reason 1"},   {"timelapse", "5", "--reason 0"}, {"test", "6", "--reason 0"},
               {"first", "1", "--reason 0"}, {"daily", "3", "--reason 0"}, {"instant", "7", "--reason 0"}};
  int n = 0;
  for (const auto& w : wakes) {
    SCOPED_TRACE(w.trigger);
    ++n;
    p.f.cmd(std::string("wake ") + w.trigger);
    ASSERT_TRUE(testsupport::wait_until([&] { return p.started().size() == static_cast<std::size_t>(n); }, 20s));
    EXPECT_EQ(p.f.cmd("get camera_state"), w.camera_state);
    EXPECT_EQ(p.started().back().substr(0, p.started().back().rfind(' ')), p.base + "/isp");
    EXPECT_NE(read_file(p.base + "/boots").find(p.base + "/isp boot " + w.reason), std::string::npos);
    // Only an instant-schedule wake powers the Modem with the ISP.
    const bool instant = std::string(w.trigger) == "instant";
    if (instant) {
      EXPECT_TRUE(testsupport::wait_until([&] { return !read_file(p.base + "/modem-started").empty(); }, 10s));
      EXPECT_EQ(p.f.cmd("get modem_power"), "1");
    } else {
      EXPECT_EQ(read_file(p.base + "/modem-started"), "");
    }
    const pid_t pid = p.last_pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return p.power_is("on wakes=" + std::to_string(n) + " cuts=" + std::to_string(n - 1)); }, 20s));
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(p.power_is("on"));
    std::string refused;
    EXPECT_FALSE(p.f.sim->command({"wake", "pir"}, refused));  // powered already
    p.ready_to_sleep();
    ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("off"); }, 20s));
    EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
    EXPECT_EQ(p.f.cmd("power"), "off wakes=" + std::to_string(n) + " cuts=" + std::to_string(n) + "\n");
  }
  // The clock and the install date are the MCU's: kept across the wakes.
  EXPECT_EQ(p.f.cmd("get install_epoch"), "1700000123");
  EXPECT_NE(read_file(p.f.dr.root() + "/world/mcu/transcript").find("note power off (ready to sleep)"),
            std::string::npos);
}

TEST(McuPower, ProgramThatEndsByItselfCountsAsPowerOff) {
  PowerFixture p;
  p.f.cmd("wake pir");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.last_pid() > 0; }, 20s));
  ::kill(p.last_pid(), SIGTERM);
  ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("off"); }, 20s));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_file(p.f.dr.root() + "/world/mcu/transcript").find("ended by itself") != std::string::npos; },
      5s));
  p.f.cmd("wake timelapse");  // the next wake works
  ASSERT_TRUE(testsupport::wait_until([&] { return p.started().size() == 2; }, 20s));
  p.f.cmd("cut");
  EXPECT_TRUE(testsupport::wait_until([&] { return p.power_is("off"); }, 20s));
}

// The simulated watchdog fired: the power is cycled and the ISP starts
// again for the same wake; the pid lists and the watchdog record follow.
TEST(McuPower, WatchdogResetCyclesThePower) {
  PowerFixture p;
  std::string refused;
  EXPECT_FALSE(p.f.sim->command({"watchdog", "reset"}, refused));  // nothing powered
  testsupport::write_file(p.base + "/isp/dev/watchdog", "open\ntimeout 5\nfeed\n");
  p.f.cmd("wake pir");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.last_pid() > 0; }, 20s));
  const pid_t first = p.last_pid();
  // The wake is complete once it is counted (the program may start sooner).
  ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("on wakes=1 cuts=0"); }, 20s));
  EXPECT_EQ(read_file(p.base + "/isp/var/sim/pids/isp-prog"), std::to_string(first) + "\n");
  p.f.cmd("watchdog reset");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.started().size() == 2; }, 20s));
  const pid_t second = p.last_pid();
  EXPECT_NE(second, first);
  ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("on wakes=2 cuts=1"); }, 20s));
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(first, 0) != 0; }, 5s));
  EXPECT_EQ(read_file(p.base + "/isp/var/sim/pids/isp-prog"), std::to_string(second) + "\n");
  EXPECT_EQ(read_file(p.base + "/isp/dev/watchdog"), "");
  EXPECT_NE(read_file(p.base + "/boots").find("boot --reason 1\n" + p.base + "/isp boot --reason 1"),
            std::string::npos);
  EXPECT_NE(read_file(p.f.dr.root() + "/world/mcu/transcript").find("power off (watchdog reset)"), std::string::npos);
}

// Every program ended by itself (wdmd after its trigger sequence): the
// processor stays powered, so its watchdog's reset still cycles it.
TEST(McuPower, WatchdogResetAfterEveryProgramEnded) {
  PowerFixture p;
  p.f.cmd("wake pir");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.last_pid() > 0; }, 20s));
  ::kill(p.last_pid(), SIGTERM);
  ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("off"); }, 20s));
  p.f.cmd("watchdog reset");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.started().size() == 2; }, 20s));
  EXPECT_TRUE(testsupport::wait_until([&] { return p.power_is("on wakes=2"); }, 5s));
  p.f.cmd("cut");
  EXPECT_TRUE(testsupport::wait_until([&] { return p.power_is("off"); }, 20s));
  std::string refused;
  EXPECT_FALSE(p.f.sim->command({"watchdog", "reset"}, refused));  // cut: nothing to reset
}

TEST(McuPower, StoppingTheSimulatorCutsThePower) {
  pid_t pid = -1;
  {
    PowerFixture p;
    p.f.cmd("wake test");
    ASSERT_TRUE(testsupport::wait_until([&] { return p.last_pid() > 0; }, 20s));
    pid = p.last_pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// What reached the ISP's UART while the ISP was off is gone at its power-up;
// what comes after is read.
TEST(McuPower, WakeEmptiesTheIspUarts) {
  PowerFixture p;
  platform::PtyPair modem;
  ASSERT_EQ(platform::pty_open(modem), 0);
  ::mkdir((p.base + "/isp/dev").c_str(), 0755);
  ASSERT_EQ(::symlink(modem.slave_path.c_str(), (p.base + "/isp/dev/ttyS0").c_str()), 0);
  ASSERT_EQ(::write(modem.master.get(), "stale", 5), 5);
  p.f.cmd("wake pir");
  ASSERT_TRUE(testsupport::wait_until([&] { return p.started().size() == 1; }, 20s));
  ASSERT_EQ(::write(modem.master.get(), "fresh", 5), 5);
  EXPECT_EQ(testsupport::read_until_quiet(modem.slave.get()), "fresh");
}

// A cut and a watchdog reset end every process the ISP started, not only
// its programs: a child and an orphan that keep writing stop before the
// "power off" note, and none is left.
TEST(McuPower, CutEndsEverythingTheIspStarted) {
  for (const char* how : {"cut", "watchdog reset"}) {
    SCOPED_TRACE(how);
    PowerFixture p;
    const std::string b = p.base;
    // A shell child writing, and a writer whose parent ended (an orphan).
    testsupport::write_file(b + "/isp-prog",
                            "#!/bin/sh\necho \"$DEVICE_ROOT $$\" >> " + b + "/started\n"
                            "[ -e " + b + "/child-pid ] && exec sleep 600\n"
                            "( while :; do echo x >> " + b + "/child-writes; done ) &\n"
                            "echo $! > " + b + "/child-pid\n"
                            "sh -c '( while :; do echo y >> " + b + "/orphan-writes; done ) & echo $! > " + b +
                            "/orphan-pid'\n"
                            "exec sleep 600\n");
    p.f.cmd("wake pir");
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return !read_file(b + "/orphan-pid").empty() && !read_file(b + "/orphan-writes").empty() &&
                     !read_file(b + "/child-writes").empty(); },
        20s));
    ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("on wakes=1"); }, 20s));
    const pid_t child = static_cast<pid_t>(std::stol(read_file(b + "/child-pid")));
    const pid_t orphan = static_cast<pid_t>(std::stol(read_file(b + "/orphan-pid")));
    p.f.cmd(how);
    const std::string note = std::string("power off (") + how + ")";
    ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, note); }, 20s));
    const std::size_t child_size = read_file(b + "/child-writes").size();
    const std::size_t orphan_size = read_file(b + "/orphan-writes").size();
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_NE(::kill(orphan, 0), 0);
    ::usleep(300 * 1000);
    EXPECT_EQ(read_file(b + "/child-writes").size(), child_size);
    EXPECT_EQ(read_file(b + "/orphan-writes").size(), orphan_size);
    if (testing::Test::HasFailure()) {  // the writers the cut missed
      ::kill(child, SIGKILL);
      ::kill(orphan, SIGKILL);
    }
  }
}

// The Modem's power-off ends what its program started as well.
TEST(McuPower, ModemPowerOffEndsEverythingTheModemStarted) {
  PowerFixture p;
  const std::string b = p.base;
  testsupport::write_file(b + "/modem-prog",
                          "#!/bin/sh\necho \"$DEVICE_ROOT $* $$\" >> " + b + "/modem-started\n"
                          "( while :; do echo x >> " + b + "/child-writes; done ) &\n"
                          "echo $! > " + b + "/child-pid\nexec sleep 600\n");
  modem_power(p, true);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !read_file(b + "/child-pid").empty() && !read_file(b + "/child-writes").empty(); }, 20s));
  const pid_t child = static_cast<pid_t>(std::stol(read_file(b + "/child-pid")));
  modem_power(p, false);
  ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem power off"); }, 20s));
  const std::size_t size = read_file(b + "/child-writes").size();
  EXPECT_NE(::kill(child, 0), 0);
  ::usleep(300 * 1000);
  EXPECT_EQ(read_file(b + "/child-writes").size(), size);
  if (testing::Test::HasFailure()) ::kill(child, SIGKILL);
}

}  // namespace
