/*
 * Acts as the Modem's end of the link at frame level. Sending has two stages: a frame is built in
 * a scratch area with counter_, then stuffed into the bytes for the wire. Receiving feeds single
 * bytes to the state machine in rx_, which lives on between calls, so a frame cut off by one
 * time-out can be completed by the next receive().
 */
#include "tests/support/modem_peer.h"


namespace testsupport {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> ModemPeer::frame_bytes(const zel_Modem2ISP& msg) {
  // Static buffers are shared by every ModemPeer in the process, so calls must not overlap across
  // threads; the returned vector is a copy.
  static std::uint8_t area[ZEL_UPLINK_TX_AREA];
  static std::uint8_t out[ZEL_UPLINK_TX_STUFFED_MAX];
  const char* err = nullptr;
  ssize_t size = zel_uplink_build_frame(&counter_, msg, area, sizeof area, &err);
  if (size < 0) return {};
  ssize_t n = zel_uplink_stuff(area, static_cast<std::size_t>(size), out, sizeof out);
  if (n < 0) return {};
  return std::vector<std::uint8_t>(out, out + n);
}

bool ModemPeer::send_payload(const std::vector<std::uint8_t>& payload) {
  static std::uint8_t area[ZEL_UPLINK_TX_AREA];
  static std::uint8_t out[ZEL_UPLINK_TX_STUFFED_MAX];
  ssize_t size = zel_uplink_frame(&counter_, payload.data(), payload.size(), area, sizeof area);
  if (size < 0) return false;
  ssize_t n = zel_uplink_stuff(area, static_cast<std::size_t>(size), out, sizeof out);
  return n > 0 && send_bytes(std::vector<std::uint8_t>(out, out + n));
}

bool ModemPeer::send(const zel_Modem2ISP& msg) {
  std::vector<std::uint8_t> bytes = frame_bytes(msg);
  return !bytes.empty() && send_bytes(bytes);
}

bool ModemPeer::receive(zel_ISP2Modem* out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::uint8_t b = 0;
  while (read_byte_before(fd(), &b, deadline) == 1) {
    zel_uplink_rx_event ev = zel_uplink_rx_step(rx_, b);
    if (ev == zel_uplink_rx_event::overflow || ev == zel_uplink_rx_event::broken) ++dropped_;
    if (ev != zel_uplink_rx_event::frame) continue;
    const std::uint8_t* payload = nullptr;
    std::size_t n = 0;
    const char* err = nullptr;
    if (zel_uplink_check_frame(rx_.area.data(), rx_.len, &payload, &n) == zel_uplink_check::ok &&
        zel_decode(payload, n, out, &err)) {
      return true;
    }
    ++dropped_;
  }
  return false;
}

bool ModemPeer::silent(std::chrono::milliseconds timeout) {
  zel_ISP2Modem m;
  // Whatever arrives is consumed: a decoded message is lost to later receive() calls, and bad
  // frames still raise dropped_.
  return !receive(&m, timeout);
}

}  // namespace testsupport
