/*
 * Turns payloads into link frames and received bytes back into frames. On the way out, a message
 * is encoded into the transmit area, framed in place and then stuffed into a second buffer. On the
 * way in, bytes pass one by one through a state machine whose whole state is the caller's
 * zel_uplink_rx, and a completed frame is then checked before its payload is used.
 */
#include "protocol/uplink_frame.h"

ssize_t zel_uplink_frame(uint16_t* counter, const uint8_t* payload, size_t n, uint8_t* area,
                         size_t cap) {
  // The first test keeps the subtraction in the second from wrapping below zero; the last is the
  // limit of the two-byte length field.
  if (cap < ZEL_FRAME_OVERHEAD || n > cap - ZEL_FRAME_OVERHEAD || n > 0xFFFF) return -1;
  area[0] = ZEL_FRAME_TYPE;
  area[1] = static_cast<uint8_t>(*counter & 0xFF);
  area[2] = 0x00;
  area[3] = static_cast<uint8_t>(n & 0xFF);
  area[4] = static_cast<uint8_t>(n >> 8);
  // zel_uplink_build_frame() has already encoded the payload at this spot, so nothing is copied
  // then.
  if (n > 0 && payload != area + 5)
    for (size_t i = 0; i < n; ++i) area[5 + i] = payload[i];
  area[5 + n] = zel_frame_checksum(area, area + 5, n);
  area[6 + n] = 0x00;
  // Raised only once the frame is complete, so a refused payload uses up no number; 0xFFFF wraps
  // to 0.
  ++*counter;
  return static_cast<ssize_t>(n + ZEL_FRAME_OVERHEAD);
}

ssize_t zel_uplink_build_frame(uint16_t* counter, const zel_Modem2ISP& msg, uint8_t* area,
                               size_t cap, const char** err) {
  if (cap < ZEL_FRAME_OVERHEAD) {
    if (err) *err = "frame area too small";
    return -1;
  }
  ssize_t n = zel_encode(msg, area + 5, cap - ZEL_FRAME_OVERHEAD, err);
  if (n < 0) return -1;
  return zel_uplink_frame(counter, area + 5, static_cast<size_t>(n), area, cap);
}

ssize_t zel_uplink_stuff(const uint8_t* frame, size_t size, uint8_t* out, size_t cap) {
  if (cap < 2 * size + 2) return -1;
  size_t p = 0;
  out[p++] = ZEL_START;
  p += zel_stuff(frame, size, out + p);
  out[p++] = ZEL_STOP;
  return static_cast<ssize_t>(p);
}

zel_uplink_rx_event zel_uplink_rx_step(zel_uplink_rx& rx, uint8_t b) {
  if (b == ZEL_START) {
    // A raw start byte is always the start of a frame.
    bool broken = rx.in_frame;
    if (broken) ++rx.dropped;
    rx.in_frame = true;
    rx.escaped = false;
    rx.len = 0;
    return broken ? zel_uplink_rx_event::broken : zel_uplink_rx_event::none;
  }
  if (!rx.in_frame) return zel_uplink_rx_event::none;
  if (b == ZEL_STOP) {
    rx.in_frame = false;
    rx.escaped = false;
    return zel_uplink_rx_event::frame;
  }
  // An escape byte that follows another is data and falls through to be stored.
  if (b == ZEL_ESCAPE && !rx.escaped) {
    rx.escaped = true;
    return zel_uplink_rx_event::none;
  }
  if (rx.len >= rx.area.size()) {
    ++rx.dropped;
    rx.in_frame = false;
    rx.escaped = false;
    rx.len = 0;
    return zel_uplink_rx_event::overflow;
  }
  rx.area[rx.len++] = rx.escaped ? static_cast<uint8_t>(b ^ ZEL_ESCAPE) : b;
  rx.escaped = false;
  return zel_uplink_rx_event::none;
}

zel_uplink_check zel_uplink_check_frame(const uint8_t* frame, size_t size,
                                        const uint8_t** payload, size_t* n) {
  if (size < ZEL_FRAME_OVERHEAD) return zel_uplink_check::too_short;
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  if (sum != 0) return zel_uplink_check::bad_sum;
  if (frame[0] != ZEL_FRAME_TYPE) return zel_uplink_check::bad_type;
  // Low byte first: A8 00 gives 168, so size must be 175.
  size_t len = frame[3] | (size_t{frame[4]} << 8);
  if (size != len + ZEL_FRAME_OVERHEAD) return zel_uplink_check::bad_size;
  *payload = frame + 5;
  *n = len;
  return zel_uplink_check::ok;
}
