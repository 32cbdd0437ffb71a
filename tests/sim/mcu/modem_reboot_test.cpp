// The Modem's reboot in the simulated MCU: a Modem program that ends after
// its monitor journaled a reboot comes up again while the Modem is powered;
// any other end leaves the Modem off until the ISP powers it again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "tests/sim/mcu/power_fixture.h"

namespace {

using namespace mcupowertest;

pid_t pid_of(const std::string& line) { return static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1))); }

std::size_t lines(const std::string& t) { return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')); }

TEST(McuModemReboot, OnlyAJournaledRebootStartsTheModemAgain) {
  struct Case {
    const char* name;
    const char* before;  // journal lines from before the program started
    const char* after;   // journal lines written before it ends
    bool off_in_boot;    // the ISP powers the Modem off while it boots
    bool restarted;
  } cases[] = {
      {"firmware update", "", "got \"rebootAuto\" (11 bytes)\nreboot (rebootAuto)\nending uplinkd pid=1\n", false, true},
      {"monitor's own", "", "announced reboot\nreboot (own)\n", false, true},
      {"reboot, then the daemon's power-down", "", "reboot (rebootAuto)\npower down (qlpowerdown)\n", false, true},
      {"power-down", "", "power down (qlpowerdown)\n", false, false},
      {"crash after an old reboot", "reboot (rebootAuto)\n", "", false, false},
      {"powered off while booting", "", "reboot (rebootAuto)\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerFixture p;
    const std::string journal = p.base + "/modem/var/sim/monitor.journal";
    ASSERT_EQ(platform::make_parents(journal), 0);
    ASSERT_TRUE(testsupport::write_file(journal, c.before));
    modem_power(p, true);
    ASSERT_TRUE(testsupport::wait_until([&] { return !read_file(p.base + "/modem-started").empty(); }, 10s));
    const std::string first = read_file(p.base + "/modem-started");
    ASSERT_TRUE(testsupport::write_file(journal, std::string(c.before) + c.after));
    ASSERT_EQ(::kill(pid_of(first), SIGTERM), 0);
    if (c.off_in_boot) {
      // Whether the power-off comes before the end is seen or during the
      // boot, the Modem stays off.
      modem_power(p, false);
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return p.f.cmd("transcript 100").find("modem power off") != std::string::npos; }, 10s));
    } else {
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return p.f.cmd("transcript 100").find("modem program ended by itself") != std::string::npos; }, 10s));
    }
    if (c.restarted) {
      ASSERT_TRUE(testsupport::wait_until([&] { return lines(read_file(p.base + "/modem-started")) == 2; }, 10s));
      const std::string again = read_file(p.base + "/modem-started");
      EXPECT_EQ(again.substr(again.find('\n') + 1).rfind(p.base + "/modem -f ", 0), 0u) << again;
      EXPECT_NE(p.f.cmd("transcript 100").find("modem rebooted pid=" + std::to_string(pid_of(again))),
                std::string::npos);
    } else {
      // Six times the boot's 10 s (device time) at SIM_SPEED 60.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(read_file(p.base + "/modem-started"), first);
      EXPECT_EQ(p.f.cmd("transcript 100").find("modem rebooted"), std::string::npos);
    }
  }
}

}  // namespace
