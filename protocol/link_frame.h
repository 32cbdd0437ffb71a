// zel link frames: the framing of every serial link (ISP-MCU, ISP-Modem).
//
// Unstuffed frame:
//   DE | 01 type | counter | 00 | length lo | length hi | payload (n) | check 2 | AD
// The check field holds c = -(sum of offsets 1..5 and the payload) mod 256
// and a 0x00: "00 c" from the ISP, "c 00" from the Modem. Stuffing turns
// DE, AD and AF into AF (b ^ AF). Towards and from the Modem every byte from
// offset 1 through the check field is stuffed; on the MCU link only the
// payload and the check field are (offsets 1..5 travel as they are).
//
// What this offers:
// - zel_checksum, zel_stuff: the checksum and the stuffing of a byte run.
// - Writers of the ISP (camhub, wdmd): zel_isp_frame() frames an encoded
//   payload by the link's rule; zel_isp_build() encodes a zel_ISP2MCU
//   (MCU rule) or zel_ISP2Modem (Modem rule) into an encoding buffer and
//   frames it, into a zel_tx (buffers sized for the worst case).
//   zel_write_frame() writes a whole frame in one write() and tcdrain()s.
// - Readers of the ISP: zel_mcu_receive() and zel_modem_receive() read one
//   frame, byte by byte, from a zel_byte_source after its start byte, and
//   decode it into a zel_MCU2ISP / zel_Modem2ISP. They return 0 when a
//   message was decoded and 1 when the frame was dropped, fill a zel_rx_info
//   (reason and the values the link's log lines need) and report their log
//   lines through a zel_log_sink. A byte source that yields nothing (the
//   UART's 0.5 s time-out) ends the frame at once: it is dropped. A raw 0xDE
//   that cannot belong to the frame (where the link stuffs, as type or stop
//   byte, or as an unstuffed length byte that would pass the limit) is the
//   start of the next frame: the broken frame is dropped (info.restarts
//   counts it) and reading starts over there.
// - The simulated MCU: zel_mcu_side_receive() reads an ISP frame into a
//   zel_ISP2MCU by the same rule; zel_mcu_side_build() encodes a
//   zel_MCU2ISP into ZEL_MCU_READ_LIMIT bytes and frames it by the MCU rule.
// - The Modem's side (uplinkd) is in protocol/uplink_frame.h.
// Everything works in fixed buffers; nothing allocates.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/zel.h"

inline constexpr uint8_t ZEL_START = 0xDE;
inline constexpr uint8_t ZEL_STOP = 0xAD;
inline constexpr uint8_t ZEL_ESCAPE = 0xAF;
inline constexpr uint8_t ZEL_FRAME_TYPE = 0x01;
// Offsets 1..5 and the check field.
inline constexpr size_t ZEL_FRAME_OVERHEAD = 7;

// Encoding buffers of the writers.
inline constexpr size_t ZEL_ENC_CAMHUB_MCU = 910;
inline constexpr size_t ZEL_ENC_WDMD_MCU = 128;
inline constexpr size_t ZEL_ENC_CAMHUB_MODEM = 256;
// Largest payload length the ISP readers accept.
inline constexpr size_t ZEL_MCU_READ_LIMIT = 99;
inline constexpr size_t ZEL_MODEM_READ_LIMIT = 2249;

// Longest stuffed frame for a payload of n bytes.
constexpr size_t zel_stuffed_max(size_t n) { return 2 * (n + ZEL_FRAME_OVERHEAD) + 2; }

enum class zel_link { mcu, modem };

// (0 - sum of the bytes) mod 256.
uint8_t zel_checksum(const uint8_t* bytes, size_t n, uint8_t sum = 0);
// Link checksum of a frame: offsets 1..5 and the payload.
uint8_t zel_frame_checksum(const uint8_t head[5], const uint8_t* payload, size_t n);

// Stuffs n bytes into out (room for 2n). Returns the bytes written.
size_t zel_stuff(const uint8_t* in, size_t n, uint8_t* out);

// Frames an encoded payload as the ISP writes it (counter 0, check field
// 00 c) by the link's stuffing rule. Returns the frame length, or -1 when
// out (cap bytes) cannot hold zel_stuffed_max(n) or n exceeds 0xFFFF.
ssize_t zel_isp_frame(zel_link link, const uint8_t* payload, size_t n, uint8_t* out, size_t cap);

// Encoding buffer and frame buffer of a writer.
template <size_t EncCap>
struct zel_tx {
  std::array<uint8_t, EncCap> enc{};
  std::array<uint8_t, zel_stuffed_max(EncCap)> frame{};
  size_t enc_len = 0;
  size_t frame_len = 0;
};
using zel_camhub_mcu_tx = zel_tx<ZEL_ENC_CAMHUB_MCU>;
using zel_wdmd_tx = zel_tx<ZEL_ENC_WDMD_MCU>;
using zel_camhub_modem_tx = zel_tx<ZEL_ENC_CAMHUB_MODEM>;

// Encodes msg into enc[0..enc_cap) and frames it into frame[0..frame_cap).
// 0 with *enc_len and *frame_len set, or -1 with *err set to nanopb's error
// text or "(none)" (nothing is framed then).
int zel_isp_build(const zel_ISP2MCU& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                  uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err);
int zel_isp_build(const zel_ISP2Modem& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                  uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err);

// The simulated MCU's writer: as the ISP's MCU writer, with an encoding
// buffer of ZEL_MCU_READ_LIMIT bytes (what camhub accepts).
int zel_mcu_side_build(const zel_MCU2ISP& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                       uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err);
using zel_mcu_side_tx = zel_tx<ZEL_MCU_READ_LIMIT>;
inline int zel_mcu_side_build(const zel_MCU2ISP& msg, zel_mcu_side_tx& tx, const char** err) {
  return zel_mcu_side_build(msg, tx.enc.data(), tx.enc.size(), &tx.enc_len, tx.frame.data(),
                            tx.frame.size(), &tx.frame_len, err);
}

template <typename Msg, size_t EncCap>
int zel_isp_build(const Msg& msg, zel_tx<EncCap>& tx, const char** err) {
  return zel_isp_build(msg, tx.enc.data(), tx.enc.size(), &tx.enc_len, tx.frame.data(),
                       tx.frame.size(), &tx.frame_len, err);
}

// Writes the whole frame with one write() and, when drain is set, waits
// with tcdrain() until it has left. Returns what write() returned.
ssize_t zel_write_frame(int fd, const uint8_t* frame, size_t len, bool drain = true);

// "%02x " for each byte into out (NUL-terminated, cut to cap). Returns the
// length written.
size_t zel_hex(char* out, size_t cap, const uint8_t* bytes, size_t n);

// ---------------------------------------------------------------- reading

// Where a reader gets its bytes.
struct zel_byte_source {
  // 1: *b holds the next byte; 0: nothing arrived in time; -1: error.
  int (*read)(void* ctx, uint8_t* b);
  void* ctx;
};

// A source reading one byte per read() from a descriptor (a UART set to
// return after 0.5 s without data). EINTR is retried.
zel_byte_source zel_fd_source(int fd);

enum class zel_log_level { err, info, debug };

// Receives the reader's log lines as finished texts (no newline added).
struct zel_log_sink {
  void (*line)(void* ctx, zel_log_level level, const char* text);
  void* ctx;
};

enum class zel_rx_reason {
  decoded,            // a message was decoded
  missing_byte,       // the source yielded nothing (time-out or error)
  restarted,          // a raw start byte broke the frame; the next one was read
  length_over_limit,  // the length field exceeds the reader's limit
  bad_check,          // stop byte or check value wrong
  decode_failed,      // the payload did not decode
};

struct zel_rx_info {
  zel_rx_reason reason = zel_rx_reason::missing_byte;
  uint8_t frame_type = 0;
  uint8_t counter = 0;     // offset 2 ("protocol version" in the log texts)
  uint8_t reserved = 0;    // offset 3 ("seq number")
  uint8_t len_byte[2]{};   // offsets 4 and 5
  unsigned length = 0;     // payload length as the reader took it
  uint8_t crc[2]{};        // the two check bytes
  unsigned received_check = 0;
  uint8_t checksum = 0;    // computed over offsets 1..5 and the payload
  uint8_t stop = 0;
  const char* error = nullptr;  // nanopb's text when decoding failed
  pb_size_t tag = 0;            // which_payload when decoded
  unsigned restarts = 0;        // frames dropped at a raw start byte before this one
  bool secret = false;          // the payload dump was left out of the log
};

// Reads one frame from the MCU (after its 0xDE). 0: *msg decoded; 1: dropped.
// sink and info may be null.
int zel_mcu_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_MCU2ISP* msg,
                    zel_rx_info* info);
// Reads one frame from the Modem (after its 0xDE). 0: decoded; 1: dropped.
int zel_modem_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_Modem2ISP* msg,
                      zel_rx_info* info);
// The simulated MCU's reader of ISP frames: MCU rule, limit 910, the length
// always little-endian (the ISP writes it so).
int zel_mcu_side_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_ISP2MCU* msg,
                         zel_rx_info* info);
