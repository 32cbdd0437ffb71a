// Frames over a real pseudo-terminal: the ISP's writer and Modem reader on
// the slave side (set up as the UART is: 0.5 s read time-out), uplinkd's
// receiver and builder on the master side, with noise and broken frames
// between the frames in both directions.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/pty.h"
#include "platform/serial.h"
#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"
#include "tests/protocol/frame_test_util.h"
#include "tests/protocol/samples.h"

namespace {

using namespace zeltest;
using Clock = std::chrono::steady_clock;

void write_all(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = ::write(fd, b.data() + off, b.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Noise without a start byte, and the first half of a frame (a broken one).
Bytes noise(unsigned seed) {
  Bytes b;
  for (unsigned i = 0; i < 5 + seed % 7; ++i) {
    uint8_t v = static_cast<uint8_t>(seed * 31 + i * 17);
    b.push_back(v == ZEL_START ? 0x55 : v);
  }
  return b;
}
Bytes broken(const Bytes& frame) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)); }


TEST(PtyRoundTrip, IspAndModemFramesCrossWithNoise) {
  platform::PtyPair pty;
  ASSERT_EQ(platform::pty_open(pty), 0);
  platform::SerialSettings uart;
  uart.vmin = 0;
  uart.vtime = 5;
  ASSERT_EQ(platform::serial_configure(pty.slave.get(), uart), 0);
  const int isp = pty.slave.get();
  const int modem = pty.master.get();

  std::vector<pb_size_t> isp_sent, modem_sent;
  for (const auto& e : zel_tags(zel_direction::isp2modem)) isp_sent.insert(isp_sent.end(), {e.tag, e.tag});
  for (const auto& e : zel_tags(zel_direction::modem2isp)) modem_sent.insert(modem_sent.end(), {e.tag, e.tag});
  const auto deadline = Clock::now() + std::chrono::seconds(30);

  // Modem side: receive, then answer each frame with the next Modem2ISP sample.
  std::vector<pb_size_t> modem_got;
  std::thread uplink([&] {
    zel_uplink_rx rx;
    uint16_t counter = ZEL_UPLINK_COUNTER_START;
    size_t answered = 0;
    while (modem_got.size() < isp_sent.size() && Clock::now() < deadline) {
      pollfd p{modem, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::read(modem, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        if (zel_uplink_rx_step(rx, buf[i]) != zel_uplink_rx_event::frame) continue;
        const uint8_t* pl;
        size_t len;
        if (zel_uplink_check_frame(rx.area.data(), rx.len, &pl, &len) != zel_uplink_check::ok) continue;
        zel_ISP2Modem in;
        const char* err;
        if (!zel_decode(pl, len, &in, &err)) continue;
        modem_got.push_back(in.which_payload);
        if (answered >= modem_sent.size()) continue;
        zel_Modem2ISP out;
        sample(&out, modem_sent[answered], answered % 2 == 1);
        std::array<uint8_t, ZEL_UPLINK_TX_AREA> area;
        ssize_t size = zel_uplink_build_frame(&counter, out, area.data(), area.size(), &err);
        if (size < 0) continue;
        Bytes wire(ZEL_UPLINK_TX_STUFFED_MAX);
        wire.resize(static_cast<size_t>(zel_uplink_stuff(area.data(), static_cast<size_t>(size), wire.data(), wire.size())));
        Bytes junk = noise(static_cast<unsigned>(answered));
        Bytes cut = broken(wire);
        junk.insert(junk.end(), cut.begin(), cut.end());
        write_all(modem, junk);
        write_all(modem, wire);
        ++answered;
      }
    }
  });

  // ISP side: every ISP2Modem sample, with noise and a broken frame before it.
  for (size_t i = 0; i < isp_sent.size(); ++i) {
    zel_ISP2Modem m;
    ASSERT_TRUE(sample(&m, isp_sent[i], i % 2 == 1));
    zel_camhub_modem_tx tx;
    const char* err = nullptr;
    ASSERT_EQ(zel_isp_build(m, tx, &err), 0) << err;
    Bytes frame(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len));
    Bytes junk = noise(static_cast<unsigned>(i) + 100);
    Bytes cut = broken(frame);
    junk.insert(junk.end(), cut.begin(), cut.end());
    write_all(isp, junk);
    ASSERT_EQ(zel_write_frame(isp, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }

  // ISP side: the link thread's loop over the UART.
  std::vector<pb_size_t> isp_got;
  zel_byte_source src = zel_fd_source(isp);
  while (isp_got.size() < modem_sent.size() && Clock::now() < deadline) {
    uint8_t b;
    if (src.read(src.ctx, &b) != 1 || b != ZEL_START) continue;
    zel_Modem2ISP m;
    zel_rx_info info;
    if (zel_modem_receive(src, nullptr, &m, &info) == 0) isp_got.push_back(m.which_payload);
  }
  uplink.join();
  EXPECT_EQ(modem_got, isp_sent);
  EXPECT_EQ(isp_got, modem_sent);
}

}  // namespace
