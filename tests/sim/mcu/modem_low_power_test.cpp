// The simulated MCU and the Modem's low power (device time runs 60 times
// faster here: a keep-alive minute is a second): a sleeping Modem stays
// powered, its wake pin wakes the ISP for an instant request, the power-off
// waits for its low power, and the MCU wakes it for its keep-alives.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "tests/sim/mcu/power_fixture.h"

namespace {

using namespace mcupowertest;

// A Modem in low power sleeps through the ISP's power-off; its wake pin
// driven low then wakes the ISP for an instant request (state 7). Awake, the
// pin wakes nothing and the power-off ends the Modem.
TEST(McuPower, ModemInLowPowerStaysPoweredAndItsWakePinWakesTheIsp) {
  PowerFixture p;
  ModemBus bus(p);
  modem_power(p, true);
  ASSERT_TRUE(testsupport::wait_until([&] { return modem_pid(p) > 0; }, 10s));
  const pid_t pid = modem_pid(p);

  bus.wake_pin(0);  // awake: a wake pulse of its own start
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p.power_is("off")) << p.f.cmd("power");

  bus.low_power(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem low power on"); }, 10s));
  modem_power(p, false);
  ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem stays powered (low power)"); }, 10s));
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(p.f.cmd("modem"), "asleep sleep-wait=0\n");

  bus.wake_pin(1);  // going to sleep: nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(p.power_is("off"));
  bus.wake_pin(0);
  ASSERT_TRUE(testsupport::wait_until([&] { return p.power_is("on"); }, 10s)) << p.f.cmd("transcript 50");
  EXPECT_TRUE(testsupport::wait_until([&] { return noted(p, "modem woke the MCU"); }, 10s));
  EXPECT_TRUE(testsupport::wait_until([&] { return noted(p, "power on reason=instant camera_state=7"); }, 10s));
  EXPECT_EQ(p.f.cmd("get camera_state"), "7");
  // The same Modem, not a second one.
  EXPECT_EQ(modem_pid(p), pid);
  EXPECT_EQ(::kill(pid, 0), 0);

  bus.low_power(0);
  ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem low power off"); }, 10s));
  modem_power(p, false);
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }, 10s));
  EXPECT_TRUE(testsupport::wait_until([&] { return noted(p, "modem power off"); }, 10s));
}

// With a sleep wait the power-off waits for the Modem's low power: entered
// in time, the Modem stays; not entered, it is ended when the wait is over.
TEST(McuPower, SleepWaitGivesTheModemTimeToEnterLowPower) {
  for (bool enters : {true, false}) {
    SCOPED_TRACE(enters ? "enters low power" : "stays awake");
    PowerFixture p;
    ModemBus bus(p);
    EXPECT_EQ(p.f.cmd("modem sleep-wait 60000"), "sleep-wait 60000");
    modem_power(p, true);
    ASSERT_TRUE(testsupport::wait_until([&] { return modem_pid(p) > 0; }, 10s));
    const pid_t pid = modem_pid(p);
    modem_power(p, false);
    platform::sleep_ms(6000);
    EXPECT_EQ(::kill(pid, 0), 0) << "ended before its wait";
    if (enters) {
      bus.low_power(1);
      ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem stays powered (low power)"); }, 10s));
      platform::sleep_ms(90000);  // past the wait
      EXPECT_EQ(::kill(pid, 0), 0);
    } else {
      EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }, 20s));
      EXPECT_TRUE(testsupport::wait_until([&] { return noted(p, "modem power off"); }, 10s));
      EXPECT_FALSE(noted(p, "modem stays powered"));
    }
  }
}

// The Modem's wake line as the modem SDK stand-in listens for it.
struct WakeLine {
  platform::UniqueFd fd;
  explicit WakeLine(const std::string& modem_root) {
    const std::string p = modem_root + modemsim::kLpmWakeSocket;
    testsupport::write_file(modem_root + "/var/sim/.keep", "");
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << p;
  }
  // The levels received so far.
  std::string levels() {
    std::string out;
    char b[16];
    ssize_t n;
    while ((n = ::recv(fd.get(), b, sizeof b, MSG_DONTWAIT)) > 0) {
      for (ssize_t i = 0; i < n; ++i) out += static_cast<char>('0' + b[i]);
    }
    return out;
  }
};

// Asleep, the Modem is woken after the minutes it wrote to 0x21 (device
// time), with the status register at 1 (keep-alive); its wake pin then is
// its answer, no request for the ISP. Its next sleep starts the count again.
TEST(McuModemLowPower, TheMcuWakesTheSleepingModemForItsKeepAlives) {
  PowerFixture p;
  ModemBus bus(p);
  WakeLine line(p.base + "/modem");
  modem_power(p, true);
  ASSERT_TRUE(testsupport::wait_until([&] { return modem_pid(p) > 0; }, 10s));
  bus.send({'W', 0x26, 0, 2, 0, 0x21, 2});  // two minutes
  bus.low_power(1);
  const std::int64_t slept = platform::mono_ms();
  ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem keep-alive wake"); }, 30s));
  const std::int64_t after = platform::mono_ms() - slept;
  EXPECT_GE(after, 120000) << "woken before its interval";
  EXPECT_LT(after, 120000 + 600000) << "woken late";
  EXPECT_TRUE(testsupport::wait_until([&] { return line.levels() == "0"; }, 10s));
  EXPECT_EQ(bus.regs.value(0x20), 1) << "keep-alive status";
  bus.wake_pin(0);
  platform::sleep_ms(30000);
  EXPECT_TRUE(p.power_is("off")) << "the keep-alive woke the ISP";
  EXPECT_FALSE(noted(p, "modem woke the MCU"));
  // Back to sleep, and woken again.
  bus.low_power(1);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string t = p.f.cmd("transcript 200");
        return t.find("modem keep-alive wake") != t.rfind("modem keep-alive wake");
      },
      30s));
  EXPECT_EQ(line.levels(), "0");
}

}  // namespace
