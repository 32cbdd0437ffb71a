// zel link frames on the Modem's side (uplinkd).
//
// - Building: zel_uplink_build_frame() encodes a zel_Modem2ISP straight
//   behind offset 5 of the transmit area (area[0] is offset 1): type 01,
//   the low byte of the 16-bit frame counter (starting at 0x8000, rising
//   by one per frame built), 00, the length, the payload (at most 2242
//   bytes) and the check field "c 00". The frame size is n + 7.
// - Sending: zel_uplink_stuff() puts 0xDE, every frame byte stuffed and
//   0xAD into an output buffer, ready for one write().
// - Receiving: zel_uplink_rx_step() is the receive thread's state machine,
//   fed one byte at a time; it unstuffs a frame into the 175-byte receive
//   area between a start and a stop byte. A raw 0xDE always starts a new
//   frame (a frame broken off by it is dropped); a frame that outgrows the
//   area is dropped and the receiver waits for the next start byte.
// - Checking: zel_uplink_check_frame() accepts a received frame when the sum
//   of its bytes is 0 mod 256, its type is 01 and its size is the length + 7.
// The payload then goes to zel_decode() (protocol/zel.h) as a zel_ISP2Modem.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/link_frame.h"

// Unstuffed frame from offset 1 through the check field.
inline constexpr size_t ZEL_UPLINK_TX_AREA = 2249;
inline constexpr size_t ZEL_UPLINK_RX_AREA = 175;
inline constexpr size_t ZEL_UPLINK_TX_PAYLOAD_MAX = ZEL_UPLINK_TX_AREA - ZEL_FRAME_OVERHEAD;  // 2242
inline constexpr size_t ZEL_UPLINK_RX_PAYLOAD_MAX = ZEL_UPLINK_RX_AREA - ZEL_FRAME_OVERHEAD;  // 168
inline constexpr uint16_t ZEL_UPLINK_COUNTER_START = 0x8000;
// Longest stuffed frame from the transmit area.
inline constexpr size_t ZEL_UPLINK_TX_STUFFED_MAX = 2 * ZEL_UPLINK_TX_AREA + 2;

// Frames an encoded payload (n bytes) into area[0..cap): returns the frame
// size n + 7 and raises *counter, or -1 when it does not fit (counter kept).
ssize_t zel_uplink_frame(uint16_t* counter, const uint8_t* payload, size_t n, uint8_t* area,
                         size_t cap);

// Encodes msg behind offset 5 of area (at most cap - 7 payload bytes) and
// completes the frame. Returns the frame size and raises *counter, or -1 with
// *err set to nanopb's error text or "(none)".
ssize_t zel_uplink_build_frame(uint16_t* counter, const zel_Modem2ISP& msg, uint8_t* area,
                               size_t cap, const char** err);

// 0xDE, every byte of frame[0..size) stuffed, 0xAD. Returns the length, or -1
// when out (cap bytes) cannot hold 2 * size + 2.
ssize_t zel_uplink_stuff(const uint8_t* frame, size_t size, uint8_t* out, size_t cap);

struct zel_uplink_rx {
  std::array<uint8_t, ZEL_UPLINK_RX_AREA> area{};
  size_t len = 0;         // bytes in area
  bool in_frame = false;
  bool escaped = false;
  unsigned dropped = 0;   // frames given up (overflow or broken off)
};

enum class zel_uplink_rx_event {
  none,      // byte taken, nothing complete yet (or ignored outside a frame)
  frame,     // a frame is complete in area[0..len); handle it before the next step
  overflow,  // the frame outgrew the area and was dropped
  broken,    // a raw 0xDE broke the frame off; a new frame starts with it
};

zel_uplink_rx_event zel_uplink_rx_step(zel_uplink_rx& rx, uint8_t b);

enum class zel_uplink_check { ok, too_short, bad_sum, bad_type, bad_size };

// Checks a received frame (offset 1 through the check field). On ok sets
// *payload and *n.
zel_uplink_check zel_uplink_check_frame(const uint8_t* frame, size_t size,
                                        const uint8_t** payload, size_t* n);
