/*
 * Gives the frame tests their wire bytes and runs the readers over them. Bytes come from hex text,
 * from the real frame writers (uplink_wire, isp_wire) or from make_frame, which checks nothing and
 * so can build broken frames. read_link pulls bytes from a MemSource and calls a reader after a
 * start byte, while read_uplink pushes bytes one by one into a receiver state and checks each
 * frame that completes. Sources and sinks hold a raw pointer to the MemSource or LogLines that
 * made them, so that object must stay alive and in place.
 */
#include "tests/protocol/frame_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zeltest {

// Bytes must be set apart by spaces: "DE01" would parse as one number and keep just its low byte,
// 01.
Bytes hex(const char* text) {
  Bytes out;
  const char* p = text;
  while (*p) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 16);
    // No digit was read, so p would not advance and the loop would not end.
    if (end == p) throw std::runtime_error("bad hex");
    out.push_back(static_cast<uint8_t>(v));
    p = end;
  }
  return out;
}

std::string to_hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

zel_byte_source MemSource::source() {
  zel_byte_source s;
  s.ctx = this;
  s.read = [](void* ctx, uint8_t* b) -> int {
    auto* m = static_cast<MemSource*>(ctx);
    if (m->pos >= m->bytes.size()) return 0;
    *b = m->bytes[m->pos++];
    return 1;
  };
  return s;
}

zel_log_sink LogLines::sink() {
  zel_log_sink s;
  s.ctx = this;
  s.line = [](void* ctx, zel_log_level, const char* text) {
    static_cast<LogLines*>(ctx)->lines.emplace_back(text);
  };
  return s;
}

bool LogLines::contains(const std::string& text) const {
  for (const auto& l : lines)
    if (l == text) return true;
  return false;
}

std::string LogLines::all() const {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

namespace {

template <typename Msg, typename Reader>
std::vector<Received> read_link(MemSource& src, LogLines* log, Reader reader) {
  std::vector<Received> out;
  zel_byte_source s = src.source();
  zel_log_sink sink{};
  if (log) sink = log->sink();
  uint8_t b;
  // The reader takes over after the start byte and reads from the same MemSource, so this loop
  // resumes wherever the reader stopped.
  while (s.read(s.ctx, &b) == 1) {
    if (b != ZEL_START) continue;
    Msg msg{};
    Received r{};
    r.result = reader(s, log ? &sink : nullptr, &msg, &r.info);
    r.tag = msg.which_payload;
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<Received> read_mcu_link(MemSource& src, LogLines* log) {
  return read_link<zel_MCU2ISP>(src, log, zel_mcu_receive);
}

std::vector<Received> read_modem_link(MemSource& src, LogLines* log) {
  return read_link<zel_Modem2ISP>(src, log, zel_modem_receive);
}

UplinkResult read_uplink(const Bytes& wire) {
  UplinkResult r;
  zel_uplink_rx rx;
  for (uint8_t b : wire) {
    if (zel_uplink_rx_step(rx, b) != zel_uplink_rx_event::frame) continue;
    const uint8_t* p = nullptr;
    size_t n = 0;
    zel_uplink_check c = zel_uplink_check_frame(rx.area.data(), rx.len, &p, &n);
    // p is copied out at once, since the next frame is received into the same rx.
    if (c == zel_uplink_check::ok)
      r.payloads.emplace_back(p, p + n);
    else
      r.rejected.push_back(c);
  }
  r.dropped = rx.dropped;
  return r;
}

Bytes unknown_field_payload(size_t n, uint8_t last) {
  // Field 2000, wire type 2 (key 82 7D), its length and the filler.
  Bytes p{0x82, 0x7D};
  // A payload of 130 bytes still has a one-byte length (127); 173 gives 170, too big, so the
  // length takes two bytes and body becomes 169, written A9 01.
  size_t body = n - 3;
  if (body > 127) {
    body = n - 4;
    p.push_back(static_cast<uint8_t>(0x80 | (body & 0x7F)));
    p.push_back(static_cast<uint8_t>(body >> 7));
  } else {
    p.push_back(static_cast<uint8_t>(body));
  }
  p.resize(n, 0x11);
  // With n = 3 the last byte is the zero length itself and must stay.
  if (body > 0) p.back() = last;
  return p;
}

Bytes payload_with_checksum(size_t n, uint8_t counter, uint8_t c) {
  Bytes p = unknown_field_payload(n, 0);
  const uint8_t head[5] = {1, counter, 0, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
  // With last byte 0 the checksum is c0; each unit added lowers it by one.
  uint8_t c0 = zel_frame_checksum(head, p.data(), p.size());
  // Needs n >= 4, as with 3 this would overwrite the length byte.
  p.back() = static_cast<uint8_t>(c0 - c);
  return p;
}

Bytes make_frame(uint8_t type, uint8_t counter, uint8_t len_lo, uint8_t len_hi, const Bytes& payload,
                 uint8_t crc0, uint8_t crc1, uint8_t stop, bool stuff_head) {
  Bytes out{ZEL_START};
  uint8_t buf[2];
  auto put = [&](uint8_t b, bool stuff) {
    if (stuff) {
      size_t k = zel_stuff(&b, 1, buf);
      out.insert(out.end(), buf, buf + k);
    } else {
      out.push_back(b);
    }
  };
  for (uint8_t b : {type, counter, uint8_t{0}, len_lo, len_hi}) put(b, stuff_head);
  for (uint8_t b : payload) put(b, true);
  put(crc0, true);
  put(crc1, true);
  out.push_back(stop);
  return out;
}

Bytes uplink_wire(uint16_t counter, const Bytes& payload) {
  std::vector<uint8_t> area(ZEL_UPLINK_TX_AREA);
  ssize_t size = zel_uplink_frame(&counter, payload.data(), payload.size(), area.data(), area.size());
  if (size < 0) throw std::runtime_error("uplink frame");
  Bytes out(ZEL_UPLINK_TX_STUFFED_MAX);
  ssize_t len = zel_uplink_stuff(area.data(), static_cast<size_t>(size), out.data(), out.size());
  out.resize(static_cast<size_t>(len));
  return out;
}

Bytes isp_wire(zel_link link, const Bytes& payload) {
  // Sized for the worst case, then cut to what was written.
  Bytes out(zel_stuffed_max(payload.size()));
  ssize_t len = zel_isp_frame(link, payload.data(), payload.size(), out.data(), out.size());
  if (len < 0) throw std::runtime_error("isp frame");
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace zeltest
