// Waits for the rest of a frame at a high SIM_SPEED (200 here: the MCU's
// 1 s gap is 5 ms of real time): a frame whose bytes pause longer than the
// divided wait, but well inside what a loaded host may be late, is taken
// whole, by the simulated MCU and by the ISP's reader; a frame whose rest
// never comes is still given up.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/simtime.h"
#include "protocol/link_frame.h"
#include "sim/mcu/frame.h"
#include "tests/sim/mcu/mcu_fixture.h"

namespace {

using namespace std::chrono_literals;

void write_split(int fd, const std::uint8_t* frame, std::size_t len, std::size_t first, std::chrono::milliseconds pause) {
  ASSERT_EQ(::write(fd, frame, first), static_cast<ssize_t>(first));
  std::this_thread::sleep_for(pause);
  ASSERT_EQ(::write(fd, frame + first, len - first), static_cast<ssize_t>(len - first));
}

TEST(FrameWait, TheSimulatedMcuWaitsOutAPauseInsideAFrame) {
  ASSERT_GE(platform::sim_speed(), 100.0) << "run with SIM_SPEED=200";
  SimFixture f;
  zel_ISP2MCU m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_get_rtc_date_time_request_tag;
  zel_camhub_mcu_tx tx;
  const char* err = nullptr;
  ASSERT_EQ(zel_isp_build(m, tx, &err), 0);
  // Paused 100 and 250 ms (20 and 50 device seconds) after its third byte:
  // taken and answered.
  for (auto pause : {100ms, 250ms}) {
    SCOPED_TRACE(std::to_string(pause.count()) + " ms");
    write_split(f.isp.get(), tx.frame.data(), tx.frame_len, 3, pause);
    zel_MCU2ISP a;
    zel_rx_info info;
    ASSERT_EQ(f.receive(a, info), 0);
    EXPECT_EQ(a.which_payload, zel_MCU2ISP_get_rtc_date_time_response_tag);
  }
  // Its rest after 1.5 s, past the floor: the frame was given up, and the
  // rest is no frame.
  write_split(f.isp.get(), tx.frame.data(), tx.frame_len, 3, 1500ms);
  zel_MCU2ISP a;
  zel_rx_info info;
  EXPECT_EQ(f.receive(a, info, 1000), -1);
  EXPECT_NE(f.cmd("transcript 10").find("bytes stopped coming"), std::string::npos) << f.cmd("transcript 10");
}

TEST(FrameWait, TheIspReaderWaitsOutAPauseInsideAFrame) {
  platform::PtyPair pty;
  ASSERT_EQ(platform::pty_open(pty), 0);
  ASSERT_EQ(platform::serial_configure(pty.slave.get(), platform::mcu_link_settings()), 0);
  zel_MCU2ISP m = zel_MCU2ISP_init_zero;
  m.which_payload = zel_MCU2ISP_get_rtc_date_time_response_tag;
  m.payload.get_rtc_date_time_response.isValid = true;
  m.payload.get_rtc_date_time_response.epoch = 1800000000;
  zel_mcu_side_tx tx;
  const char* err = nullptr;
  ASSERT_EQ(zel_mcu_side_build(m, tx, &err), 0);
  std::thread writer([&] { write_split(pty.master.get(), tx.frame.data(), tx.frame_len, 2, 200ms); });
  std::uint8_t b = 0;
  ASSERT_EQ(::read(pty.slave.get(), &b, 1), 1);
  ASSERT_EQ(b, ZEL_START);
  zel_MCU2ISP got;
  zel_rx_info info;
  EXPECT_EQ(zel_mcu_receive(zel_fd_source(pty.slave.get()), nullptr, &got, &info), 0)
      << static_cast<int>(info.reason);
  EXPECT_EQ(got.payload.get_rtc_date_time_response.epoch, 1800000000);
  writer.join();
}

}  // namespace
