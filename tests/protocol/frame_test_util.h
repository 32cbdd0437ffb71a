// Helpers of the frame tests: byte sources over memory, a collecting log
// sink, the link thread's loop and hand-made payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"

namespace zeltest {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char* text);  // "DE 01 00" -> bytes
std::string to_hex(const Bytes& b);

// Yields the bytes, then "nothing arrived" forever.
struct MemSource {
  Bytes bytes;
  size_t pos = 0;
  zel_byte_source source();
};

struct LogLines {
  std::vector<std::string> lines;
  zel_log_sink sink();
  bool contains(const std::string& text) const;
  std::string all() const;
};

struct Received {
  int result;
  zel_rx_info info;
  pb_size_t tag;
};

// The ISP link thread: bytes other than 0xDE are skipped; after a 0xDE the
// reader runs. Ends when the source is empty.
std::vector<Received> read_mcu_link(MemSource& src, LogLines* log = nullptr);
std::vector<Received> read_modem_link(MemSource& src, LogLines* log = nullptr);

// uplinkd's receive thread and link task over a byte run: the payloads of
// the frames that passed the check, and the check results of the others.
struct UplinkResult {
  std::vector<Bytes> payloads;
  std::vector<zel_uplink_check> rejected;
  unsigned dropped = 0;  // overflow or broken off
};
UplinkResult read_uplink(const Bytes& wire);

// A payload of exactly n bytes (n >= 3) that decodes to which_payload 0:
// one unknown length-delimited field. `last` sets its last byte.
Bytes unknown_field_payload(size_t n, uint8_t last = 0x11);
// Same, with the last byte chosen so that the link checksum of a frame
// with the given counter byte comes out as c.
Bytes payload_with_checksum(size_t n, uint8_t counter, uint8_t c);

// A frame put together by hand: offsets 1..5, payload, check bytes, stop;
// stuffs offsets 1..5 when `stuff_head`, payload and check always.
Bytes make_frame(uint8_t type, uint8_t counter, uint8_t len_lo, uint8_t len_hi, const Bytes& payload,
                 uint8_t crc0, uint8_t crc1, uint8_t stop = ZEL_STOP, bool stuff_head = false);

// uplinkd's frame of a payload, with the given counter, stuffed for the wire.
Bytes uplink_wire(uint16_t counter, const Bytes& payload);
// The ISP's frame of a payload by the link's rule.
Bytes isp_wire(zel_link link, const Bytes& payload);

}  // namespace zeltest
