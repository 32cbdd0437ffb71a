// The simulated MCU's power control in a thread of a test (the test is the
// ISP on its pty), with stand-in programs for the ISP and the Modem, and the
// Modem's side of the register map.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/power.h"
#include "sim/mcu/regs.h"
#include "tests/sim/mcu/mcu_fixture.h"

namespace mcupowertest {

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

inline void modem_power(PowerFixture& p, bool on) {
  zel_ISP2MCU m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_set_modem_power_state_request_tag;
  m.payload.set_modem_power_state_request.on = on;
  p.f.send(m);
  zel_MCU2ISP a;
  zel_rx_info info;
  ASSERT_EQ(p.f.receive(a, info), 0);
  EXPECT_EQ(a.which_payload, zel_MCU2ISP_set_modem_power_state_response_tag);
}

inline pid_t modem_pid(PowerFixture& p) {
  const std::string line = read_file(p.base + "/modem-started");
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
}

inline bool noted(PowerFixture& p, const std::string& what) {
  return p.f.cmd("transcript 200").find("note " + what) != std::string::npos;
}


}  // namespace mcupowertest
