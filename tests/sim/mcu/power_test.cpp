// Power control of the simulated MCU: a wake prepares the boot values and
// starts the ISP's programs in its device root; ready-to-sleep is answered
// and then the power is cut (the programs ended by their ids); the MCU's
// values outlast the wakes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/mcu/power.h"
#include "sim/mcu/regs.h"
#include "tests/sim/mcu/mcu_fixture.h"

namespace {

using testsupport::read_file;
using namespace std::chrono_literals;

struct PowerFixture {
  std::string base = make_base();
  std::unique_ptr<simmcu::Power> power;
  SimFixture f{[this](simmcu::Sim& sim) {
    simmcu::PowerOptions o;
    o.isp_root = base + "/isp";
    o.programs = {base + "/isp-prog"};
    o.bootloader = base + "/bootloader";
    o.log_dir = base + "/logs";
    o.modem_program = base + "/modem-prog";
    o.modem_root = base + "/modem";
    power = std::make_unique<simmcu::Power>(sim, o);
    power->install();
  }};

  PowerFixture() { power->start(); }
  ~PowerFixture() {
    power->stop();
    testsupport::remove_tree(base);
  }

  static std::string make_base() {
    char t[] = "/tmp/mcupower.XXXXXX";
    std::string b = mkdtemp(t);
    // The ISP program notes its device root and pid, then runs until the
    // power goes; the boot loader notes its arguments.
    testsupport::write_file(b + "/isp-prog",
                            "#!/bin/sh\necho \"$DEVICE_ROOT $$\" >> " + b + "/started\nexec sleep 600\n");
    testsupport::write_file(b + "/modem-prog",
                            "#!/bin/sh\necho \"$DEVICE_ROOT $* $$\" >> " + b + "/modem-started\nexec sleep 600\n");
    ::chmod((b + "/modem-prog").c_str(), 0755);
    testsupport::write_file(b + "/bootloader", "#!/bin/sh\necho \"$DEVICE_ROOT $*\" >> " + b + "/boots\n");
    ::chmod((b + "/isp-prog").c_str(), 0755);
    ::chmod((b + "/bootloader").c_str(), 0755);
    ::mkdir((b + "/isp").c_str(), 0755);
    ::mkdir((b + "/logs").c_str(), 0755);
    return b;
  }
  std::vector<std::string> started() {
    std::vector<std::string> out;
    std::string t = read_file(base + "/started");
    for (std::size_t at = 0; at < t.size();) {
      std::size_t nl = t.find('\n', at);
      out.push_back(t.substr(at, nl - at));
      at = nl == std::string::npos ? t.size() : nl + 1;
    }
    return out;
  }
  pid_t last_pid() {
    auto s = started();
    return s.empty() ? -1 : static_cast<pid_t>(std::stol(s.back().substr(s.back().rfind(' ') + 1)));
  }
  bool power_is(const std::string& state) { return f.cmd("power").rfind(state, 0) == 0; }
  // The ISP asks for ready-to-sleep and gets its answer.
  void ready_to_sleep() {
    f.send_member(zel_ISP2MCU_isp_ready_to_sleep_request_tag);
    zel_MCU2ISP a;
    zel_rx_info info;
    ASSERT_EQ(f.receive(a, info), 0);
    EXPECT_EQ(a.which_payload, zel_MCU2ISP_isp_ready_to_sleep_response_tag);
  }
};

// The Modem's power follows the ISP's requests: on starts its program in
// the Modem's root (foreground), off ends it; a repeated on starts no second.
TEST(McuPower, ModemPowerRequestsStartAndEndTheModemProgram) {
  PowerFixture p;
  auto modem_power = [&](bool on) {
    zel_ISP2MCU m = zel_ISP2MCU_init_zero;
    m.which_payload = zel_ISP2MCU_set_modem_power_state_request_tag;
    m.payload.set_modem_power_state_request.on = on;
    p.f.send(m);
    zel_MCU2ISP a;
    zel_rx_info info;
    ASSERT_EQ(p.f.receive(a, info), 0);
    EXPECT_EQ(a.which_payload, zel_MCU2ISP_set_modem_power_state_response_tag);
  };
  modem_power(true);
  ASSERT_TRUE(testsupport::wait_until([&] { return !read_file(p.base + "/modem-started").empty(); }, 10s));
  modem_power(true);
  const std::string line = read_file(p.base + "/modem-started");
  ASSERT_EQ(line.rfind(p.base + "/modem -f ", 0), 0u) << line;
  const pid_t pid = static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  EXPECT_EQ(::kill(pid, 0), 0);
  modem_power(false);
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
               {"first", "1", "--reason 0"}, {"instant", "7", "--reason 0"}};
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

}  // namespace

namespace {

// The Modem's side of the register map: raw packets to its socket.
struct ModemBus {
  simmcu::Registers regs;
  std::string path;
  explicit ModemBus(PowerFixture& p) : path(p.base + "/i2c-2") {
    EXPECT_EQ(regs.start(path), 0);
    p.power->watch_modem(regs);
  }
  ~ModemBus() { regs.stop(); }
  void send(std::vector<std::uint8_t> pkt) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd.get(), pkt.data(), pkt.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt.size()));
    std::uint8_t ans[16];
    ASSERT_GE(::recv(fd.get(), ans, sizeof ans, 0), 4);
  }
  // 0x20 := v (1 enters low power, 0 leaves it).
  void low_power(std::uint8_t v) { send({'W', 0x26, 0, 2, 0, 0x20, v}); }
  void wake_pin(std::uint8_t level) { send({'G', 41, 0, level, 0}); }
};

void modem_power(PowerFixture& p, bool on) {
  zel_ISP2MCU m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_set_modem_power_state_request_tag;
  m.payload.set_modem_power_state_request.on = on;
  p.f.send(m);
  zel_MCU2ISP a;
  zel_rx_info info;
  ASSERT_EQ(p.f.receive(a, info), 0);
  EXPECT_EQ(a.which_payload, zel_MCU2ISP_set_modem_power_state_response_tag);
}

pid_t modem_pid(PowerFixture& p) {
  const std::string line = read_file(p.base + "/modem-started");
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
}

bool noted(PowerFixture& p, const std::string& what) {
  return p.f.cmd("transcript 200").find("note " + what) != std::string::npos;
}

}  // namespace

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
  EXPECT_TRUE(noted(p, "modem woke the MCU"));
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
    EXPECT_EQ(p.f.cmd("modem sleep-wait 1500"), "sleep-wait 1500");
    modem_power(p, true);
    ASSERT_TRUE(testsupport::wait_until([&] { return modem_pid(p) > 0; }, 10s));
    const pid_t pid = modem_pid(p);
    modem_power(p, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::kill(pid, 0), 0) << "ended before its wait";
    if (enters) {
      bus.low_power(1);
      ASSERT_TRUE(testsupport::wait_until([&] { return noted(p, "modem stays powered (low power)"); }, 10s));
      std::this_thread::sleep_for(2500ms);
      EXPECT_EQ(::kill(pid, 0), 0);
    } else {
      EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(pid, 0) != 0; }, 20s));
      EXPECT_TRUE(noted(p, "modem power off"));
      EXPECT_FALSE(noted(p, "modem stays powered"));
    }
  }
}
