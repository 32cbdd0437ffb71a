// The simulated MCU in a thread of a test, the test being the ISP on the
// slave of its pty.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/serial.h"
#include "protocol/link_frame.h"
#include "sim/common/control.h"
#include "sim/mcu/sim.h"
#include "tests/support/test_support.h"

// The simulator in a thread of the test; the test is the ISP on the slave.
struct SimFixture {
  testsupport::TempDeviceRoot dr;
  std::unique_ptr<simmcu::Sim> sim;
  std::thread th;
  platform::UniqueFd isp;

  // `before_open` runs with the simulator made and not yet open (to add
  // modules such as power control).
  explicit SimFixture(const std::function<void(simmcu::Sim&)>& before_open = {}) {
    simmcu::Options o;
    o.dir = dr.root() + "/world/mcu";
    o.link = dr.root() + "/dev/ttyS1";
    sim = std::make_unique<simmcu::Sim>(o);
    if (before_open) before_open(*sim);
    if (sim->open() != 0) {
      ADD_FAILURE() << sim->error();
      return;
    }
    th = std::thread([this] { sim->run(); });
    isp.reset(platform::serial_open("/dev/ttyS1", O_RDWR | O_NOCTTY));
    platform::SerialSettings s;
    s.two_stop_bits = true;
    platform::serial_configure(isp.get(), s);
  }
  ~SimFixture() {
    sim->stop();
    if (th.joinable()) th.join();
  }
  std::string cmd(const std::string& line) {
    std::string out;
    bool ok = sim->command(simctl::split_words(line), out);
    EXPECT_TRUE(ok) << line << ": " << out;
    return out;
  }
  void send(const zel_ISP2MCU& m) {
    zel_camhub_mcu_tx tx;
    const char* err = nullptr;
    ASSERT_EQ(zel_isp_build(m, tx, &err), 0);
    ASSERT_EQ(::write(isp.get(), tx.frame.data(), tx.frame_len), static_cast<ssize_t>(tx.frame_len));
  }
  void send_member(pb_size_t tag) {
    zel_ISP2MCU m = zel_ISP2MCU_init_zero;
    m.which_payload = tag;
    send(m);
  }
  // The next frame from the simulator within `ms` (generous: it returns as
  // soon as the frame is there): 0 decoded, 1 dropped, -1 nothing came.
  int receive(zel_MCU2ISP& msg, zel_rx_info& info, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::uint8_t b = 0;
      ssize_t r = ::read(isp.get(), &b, 1);
      if (r == 1 && b == ZEL_START) return zel_mcu_receive(zel_fd_source(isp.get()), nullptr, &msg, &info);
    }
    return -1;
  }
};

