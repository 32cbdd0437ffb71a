/*
 * Turns encoded messages into checksummed, byte-stuffed serial frames and reads such frames back
 * one byte at a time. Writing runs from zel_encode() through zel_isp_frame(), which picks the
 * stuffing rule by link. The three receive functions differ only in the settings they put into a
 * reader; receive() then repeats read_one() until a frame is decoded or dropped. Their caller must
 * already have consumed the first start byte. All state lives in the caller's buffers and on the
 * stack, but a byte source is consumed as it is read.
 */
#include "protocol/link_frame.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>


uint8_t zel_checksum(const uint8_t* bytes, size_t n, uint8_t sum) {
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  // Adding this value to the summed bytes gives 0 mod 256.
  return static_cast<uint8_t>(0u - sum);
}

uint8_t zel_frame_checksum(const uint8_t head[5], const uint8_t* payload, size_t n) {
  // The head's checksum is negated to get its plain sum back, which then seeds the sum over the
  // payload. Head 01 00 00 02 00 gives FD, negated 03; payload 10 20 brings the sum to 33, so the
  // result is CD.
  return zel_checksum(payload, n, static_cast<uint8_t>(0u - zel_checksum(head, 5)));
}

size_t zel_stuff(const uint8_t* in, size_t n, uint8_t* out) {
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    // DE becomes AF 71, AD becomes AF 02 and AF becomes AF 00. The output therefore never holds a
    // raw DE or AD, which is what lets a reader treat them as frame borders.
    if (b == ZEL_START || b == ZEL_STOP || b == ZEL_ESCAPE) {
      out[p++] = ZEL_ESCAPE;
      out[p++] = static_cast<uint8_t>(b ^ ZEL_ESCAPE);
    } else {
      out[p++] = b;
    }
  }
  return p;
}

ssize_t zel_isp_frame(zel_link link, const uint8_t* payload, size_t n, uint8_t* out, size_t cap) {
  // The room is checked once against the worst case, where every byte doubles, because the writes
  // below check nothing. A 3-byte payload needs cap 22 even if its frame comes out shorter. An
  // empty payload may be null.
  if (n > 0xFFFF || cap < zel_stuffed_max(n) || (n > 0 && !payload)) return -1;
  const uint8_t head[5] = {ZEL_FRAME_TYPE, 0x00, 0x00, static_cast<uint8_t>(n & 0xFF),
                           static_cast<uint8_t>(n >> 8)};
  // The checksum covers the unstuffed bytes. It can itself be DE, AD or AF, so the check field is
  // stuffed on both links.
  const uint8_t check[2] = {0x00, zel_frame_checksum(head, payload, n)};
  size_t p = 0;
  out[p++] = ZEL_START;
  if (link == zel_link::modem) {
    p += zel_stuff(head, sizeof head, out + p);
  } else {
    std::memcpy(out + p, head, sizeof head);
    p += sizeof head;
  }
  p += zel_stuff(payload, n, out + p);
  p += zel_stuff(check, sizeof check, out + p);
  out[p++] = ZEL_STOP;
  return static_cast<ssize_t>(p);
}

namespace {

// Shared by the three public builders. Both lengths are cleared first and set only after encoding
// and framing have succeeded, so a failed build never leaves the length of an earlier message
// behind.
template <typename Msg>
int build(zel_link link, const Msg& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
          uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err) {
  *enc_len = 0;
  *frame_len = 0;
  ssize_t n = zel_encode(msg, enc, enc_cap, err);
  if (n < 0) return -1;
  ssize_t f = zel_isp_frame(link, enc, static_cast<size_t>(n), frame, frame_cap);
  if (f < 0) {
    if (err) *err = "frame buffer too small";
    return -1;
  }
  *enc_len = static_cast<size_t>(n);
  *frame_len = static_cast<size_t>(f);
  return 0;
}

}  // namespace

int zel_isp_build(const zel_ISP2MCU& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                  uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err) {
  return build(zel_link::mcu, msg, enc, enc_cap, enc_len, frame, frame_cap, frame_len, err);
}

int zel_isp_build(const zel_ISP2Modem& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                  uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err) {
  return build(zel_link::modem, msg, enc, enc_cap, enc_len, frame, frame_cap, frame_len, err);
}

int zel_mcu_side_build(const zel_MCU2ISP& msg, uint8_t* enc, size_t enc_cap, size_t* enc_len,
                       uint8_t* frame, size_t frame_cap, size_t* frame_len, const char** err) {
  return build(zel_link::mcu, msg, enc, enc_cap, enc_len, frame, frame_cap, frame_len, err);
}

ssize_t zel_write_frame(int fd, const uint8_t* frame, size_t len, bool drain) {
  // A short count or -1 goes back to the caller without another try, so the caller must compare
  // the result with len.
  ssize_t w = ::write(fd, frame, len);
  if (drain) tcdrain(fd);
  return w;
}

size_t zel_hex(char* out, size_t cap, const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  if (cap == 0) return 0;
  size_t p = 0;
  // Takes a byte only if its three characters and the final NUL fit: cap 7 holds two bytes, with
  // the NUL at index 6.
  for (size_t i = 0; i < n && p + 3 < cap; ++i) {
    out[p++] = digits[bytes[i] >> 4];
    out[p++] = digits[bytes[i] & 0xF];
    out[p++] = ' ';
  }
  out[p] = '\0';
  return p;
}

zel_byte_source zel_fd_source(int fd) {
  zel_byte_source s;
  // The descriptor's number is stored in the pointer itself, so the source needs no storage that
  // must outlive it. The descriptor stays the caller's and must remain open while the source is
  // used.
  s.ctx = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  s.read = [](void* ctx, uint8_t* b) -> int {
    int d = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
    for (;;) {
      ssize_t r = ::read(d, b, 1);
      if (r == 1) return 1;
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes is the time-out of a port set to VMIN 0. Readers treat it and an error
      // alike, as a missing byte.
      return r == 0 ? 0 : -1;
    }
  };
  return s;
}

// ---------------------------------------------------------------- reading

namespace {

// The sender of the frame being read. It selects only the wording of log lines; stuffing and
// limits come from the other fields of reader.
enum class peer { mcu, modem, isp };

// Settings and result target of one receive call. It holds the byte source by reference, so it
// must not outlive that call.
struct reader {
  const zel_byte_source& src;
  const zel_log_sink* sink;
  peer who;
  zel_link link;
  zel_direction dir;
  size_t limit;
  bool len_from_byte5;  // offset 4 == 0: the length is offset 5 alone
  zel_rx_info* info;
};

[[gnu::format(printf, 3, 4)]] void logf(const reader& r, zel_log_level lvl, const char* fmt, ...) {
  if (!r.sink || !r.sink->line) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  // Texts longer than 255 characters are cut. The frame dump can be far longer and therefore
  // builds its own buffer.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  r.sink->line(r.sink->ctx, lvl, text);
}

// Result of reading one byte: a usable byte, nothing from the source, or a raw start byte that
// breaks the current frame.
enum class got { byte, missing, start };

got raw(const reader& r, uint8_t* b) {
  if (r.src.read(r.src.ctx, b) != 1) return got::missing;
  // Where the sender stuffs, a DE in the data arrives as AF 71, so a raw one can only open a new
  // frame.
  return *b == ZEL_START ? got::start : got::byte;
}

// A length byte that the MCU link sends unstuffed: a 0xDE there is data when
// the length it makes can be valid, else the start of the next frame.
got length_as_sent(const reader& r, uint8_t* b, bool de_is_data) {
  if (r.src.read(r.src.ctx, b) != 1) return got::missing;
  return *b == ZEL_START && !de_is_data ? got::start : got::byte;
}

// One byte, unstuffed; `what` names it in the escape line. With `masked`
// the byte's values are left out of the lines, as the dump leaves out a
// secret payload (whether the payload is secret is known only at its end).
got unstuffed(const reader& r, uint8_t* b, const char* what, bool masked = false) {
  got g = raw(r, b);
  // Testing g first matters: b is not set when the source yielded nothing.
  if (g != got::byte || *b != ZEL_ESCAPE) return g;
  logf(r, zel_log_level::info, "escape character received in %s", what);
  // The second half of an escape pair is also read with raw(), so a DE right after AF still
  // restarts the frame. It is not tested for another escape: AF 00 gives AF.
  g = raw(r, b);
  if (g != got::byte) return g;
  if (masked) {
    logf(r, zel_log_level::info, "buf read : **");
  } else {
    logf(r, zel_log_level::info, "buf read : %02x", *b);
  }
  *b = static_cast<uint8_t>(*b ^ ZEL_ESCAPE);
  if (masked) {
    logf(r, zel_log_level::info, "data after xor : **");
  } else {
    logf(r, zel_log_level::info, "data after xor : %02x", *b);
  }
  return got::byte;
}

// The high byte is printed first although it arrives second.
void log_length_bytes(const reader& r, uint8_t hi, uint8_t lo) {
  switch (r.who) {
    case peer::mcu:
      logf(r, zel_log_level::debug, "Payload byte received from MCU : payload[1] : %02x payload[0] : %02x", hi, lo);
      break;
    case peer::modem:
      logf(r, zel_log_level::debug, "Payload byte received from Modem : payload[1] : %02x payload[0] : %02x", hi, lo);
      break;
    case peer::isp:
      logf(r, zel_log_level::debug, "Payload byte received from ISP : payload[1] : %02x payload[0] : %02x", hi, lo);
      break;
  }
}

void log_over_limit(const reader& r, unsigned len) {
  switch (r.who) {
    case peer::mcu: logf(r, zel_log_level::err, "Error MCU Read payload size : %u", len); break;
    case peer::modem: logf(r, zel_log_level::err, "Error : Modem read payload size : %u", len); break;
    case peer::isp: logf(r, zel_log_level::err, "Error : ISP read payload size : %u", len); break;
  }
}

void log_crc_bytes(const reader& r, uint8_t c1, uint8_t c0) {
  switch (r.who) {
    case peer::mcu:
      logf(r, zel_log_level::debug, "CRC byte received from mcu : crc[1] : %02x crc[0] : %02x", c1, c0);
      break;
    case peer::modem:
      logf(r, zel_log_level::debug, "CRC byte received from modem: crc[1] : %02x crc[0] :%02x", c1, c0);
      break;
    case peer::isp:
      logf(r, zel_log_level::debug, "CRC byte received from isp : crc[1] : %02x crc[0] : %02x", c1, c0);
      break;
  }
}

// Prints from info, so received_check, checksum and stop must be filled in before the call.
void log_bad_check(const reader& r) {
  const zel_rx_info& i = *r.info;
  switch (r.who) {
    case peer::mcu:
      logf(r, zel_log_level::err, "Error : CRC mcu %02x : checksum isp : %02x : stop byte : %02x",
           i.received_check, i.checksum, i.stop);
      break;
    case peer::modem:
      logf(r, zel_log_level::err, "Error : CRC modem %02x : checksum isp : %02x : stop byte : %02x",
           i.received_check, i.checksum, i.stop);
      break;
    case peer::isp:
      logf(r, zel_log_level::err, "Error : CRC isp %02x : checksum mcu : %02x : stop byte : %02x",
           i.received_check, i.checksum, i.stop);
      break;
  }
}

// The count is of unstuffed bytes and includes the start byte: silence right after the start byte
// logs 1, and an escape pair adds only one.
void log_missing(const reader& r, size_t have) {
  switch (r.who) {
    case peer::mcu: logf(r, zel_log_level::err, "Error : MCU frame incomplete after %zu bytes", have); break;
    case peer::modem: logf(r, zel_log_level::err, "Error : Modem frame incomplete after %zu bytes", have); break;
    case peer::isp: logf(r, zel_log_level::err, "Error : ISP frame incomplete after %zu bytes", have); break;
  }
}

void log_restart(const reader& r, size_t have) {
  switch (r.who) {
    case peer::mcu: logf(r, zel_log_level::err, "Error : start byte inside MCU frame after %zu bytes", have); break;
    case peer::modem: logf(r, zel_log_level::err, "Error : start byte inside Modem frame after %zu bytes", have); break;
    case peer::isp: logf(r, zel_log_level::err, "Error : start byte inside ISP frame after %zu bytes", have); break;
  }
}

// "Data received from ... : " and the unstuffed frame; the payload of a
// secret message is left out.
template <size_t N>
void log_dump(const reader& r, const uint8_t* frame, size_t len, size_t n, bool secret) {
  if (!r.sink || !r.sink->line) return;
  // Room for the longest lead text (27 characters), three characters per frame byte, the carriage
  // return and the NUL, so a full frame is not cut.
  static constexpr size_t cap = 32 + 3 * N + 2;
  char text[cap];
  size_t p = 0;
  const char* lead = r.who == peer::mcu     ? "Data received from MCU : "
                     : r.who == peer::modem ? "Data received from MODEM : "
                                            : "Data received from ISP : ";
  p = static_cast<size_t>(std::snprintf(text, cap, "%s", lead));
  if (secret) {
    // The six bytes up to the length field and the check and stop bytes stay readable. Each
    // payload byte becomes "**", so the dump keeps its usual width.
    p += zel_hex(text + p, cap - p, frame, 6);
    for (size_t i = 0; i < n && p + 3 < cap; ++i) {
      text[p++] = '*';
      text[p++] = '*';
      text[p++] = ' ';
    }
    p += zel_hex(text + p, cap - p, frame + 6 + n, len - 6 - n);
  } else {
    p += zel_hex(text + p, cap - p, frame, len);
  }
  if (p + 1 < cap) text[p++] = '\r';
  text[p] = '\0';
  r.sink->line(r.sink->ctx, zel_log_level::debug, text);
}

// Tells receive() whether to stop or to read again. Done covers decoded and dropped frames alike;
// the separate result value tells them apart.
enum class outcome { done, restart };

// Reads the rest of one frame into frame[]; the start byte is already in.
template <size_t Limit, typename Msg>
outcome read_one(const reader& r, uint8_t (&frame)[Limit + 9], Msg* msg, int* result) {
  zel_rx_info& info = *r.info;
  size_t pos = 1;
  uint8_t b = 0;
  *result = 1;
  // Common exit for a byte that did not come. A start byte asks for a restart, anything else ends
  // the frame as missing_byte. The result is still 1 in both cases.
  auto fail = [&](got g) {
    if (g == got::start) {
      log_restart(r, pos);
      return outcome::restart;
    }
    info.reason = zel_rx_reason::missing_byte;
    log_missing(r, pos);
    return outcome::done;
  };
  got g = raw(r, &b);  // the type is never 0xDE
  if (g != got::byte) return fail(g);
  frame[pos++] = info.frame_type = b;
  if ((g = unstuffed(r, &b, "protocol version")) != got::byte) return fail(g);
  frame[pos++] = info.counter = b;
  if ((g = unstuffed(r, &b, "seq number")) != got::byte) return fail(g);
  frame[pos++] = info.reserved = b;
  for (int k = 0; k < 2; ++k) {
    if (r.link == zel_link::modem) {
      g = unstuffed(r, &b, "payload length");
    } else {
      // With limit 910 a low byte DE (222) can be a real length and is data, while a high byte DE
      // would mean at least 56832 and is a start byte. With limit 99 both are start bytes. The
      // last term covers the form in which offset 5 alone is the length.
      bool de_is_data = k == 0 ? r.limit >= 0xDE
                               : r.limit >= 0xDE00 || (r.len_from_byte5 && info.len_byte[0] == 0 && r.limit >= 0xDE);
      g = length_as_sent(r, &b, de_is_data);
    }
    if (g != got::byte) return fail(g);
    frame[pos++] = info.len_byte[k] = b;
  }
  log_length_bytes(r, info.len_byte[1], info.len_byte[0]);
  unsigned len = info.len_byte[0] | (unsigned{info.len_byte[1]} << 8);
  // With this setting the bytes 00 05 mean 5, not 1280, while 05 00 also gives 5 by the normal
  // rule.
  if (r.len_from_byte5 && info.len_byte[0] == 0) len = info.len_byte[1];
  info.length = len;
  // Must come before the payload loop, since frame[] has room for only Limit payload bytes. The
  // rest of an over-long frame is left unread in the source.
  if (len > r.limit) {
    info.reason = zel_rx_reason::length_over_limit;
    log_over_limit(r, len);
    return outcome::done;
  }
  // Decided by direction alone, because the escape lines are logged before the payload is complete
  // enough to judge.
  const bool masked = zel_direction_has_secret(r.dir);
  for (unsigned i = 0; i < len; ++i) {
    if ((g = unstuffed(r, &b, "payload", masked)) != got::byte) return fail(g);
    frame[pos++] = b;
  }
  if ((g = unstuffed(r, &b, "crc byte 0")) != got::byte) return fail(g);
  frame[pos++] = info.crc[0] = b;
  if ((g = unstuffed(r, &b, "crc byte 1")) != got::byte) return fail(g);
  frame[pos++] = info.crc[1] = b;
  log_crc_bytes(r, info.crc[1], info.crc[0]);
  // Accepts the check value in either position: "c 00" and "00 c" both give c. If both bytes are
  // nonzero the value is at least 257, which no 8-bit checksum can equal, so the frame is
  // rejected.
  info.received_check = info.crc[1] == 0 ? info.crc[0] : info.crc[0] * 256u + info.crc[1];
  // The stop byte travels unstuffed, so it is read without escape handling. A DE in its place
  // starts the next frame.
  if ((g = raw(r, &b)) != got::byte) return fail(g);
  frame[pos++] = info.stop = b;

  const uint8_t* payload = frame + 6;
  info.checksum = zel_frame_checksum(frame + 1, payload, len);
  // Must be known before the dump, which masks by it. The dump itself comes before the check, so a
  // frame with a bad checksum is logged too.
  info.secret = zel_payload_is_secret(r.dir, payload, len);
  log_dump<Limit + 9>(r, frame, pos, len, info.secret);
  if (info.stop != ZEL_STOP || info.received_check != info.checksum) {
    info.reason = zel_rx_reason::bad_check;
    log_bad_check(r);
    return outcome::done;
  }
  const char* err = nullptr;
  // Reached only with a matching checksum and stop byte, so damaged payloads are not passed to the
  // decoder.
  if (!zel_decode(payload, len, msg, &err)) {
    info.reason = zel_rx_reason::decode_failed;
    info.error = err;
    logf(r, zel_log_level::err, "Decoding failed: %s", err);
    return outcome::done;
  }
  info.reason = zel_rx_reason::decoded;
  info.tag = msg->which_payload;
  logf(r, zel_log_level::debug, "Decoded Message Tag : %d", static_cast<int>(msg->which_payload));
  *result = 0;
  return outcome::done;
}

template <size_t Limit, typename Msg>
int receive(const reader& base, Msg* msg, zel_rx_info* info) {
  zel_rx_info local;
  reader r = base;
  // The parsing code writes to info without testing it, so a null argument is replaced by a local
  // one.
  r.info = info ? info : &local;
  *r.info = zel_rx_info{};
  // Nine bytes beyond the payload: start, five header bytes, two check bytes and stop. Limit 99
  // gives 108.
  uint8_t frame[Limit + 9];
  frame[0] = ZEL_START;
  unsigned restarts = 0;
  for (;;) {
    int result = 1;
    outcome o = read_one<Limit>(r, frame, msg, &result);
    if (o == outcome::done) {
      r.info->restarts = restarts;
      return result;
    }
    // The start byte that broke the frame has been consumed and frame[0] still holds one, so
    // reading goes straight on with the type. The count is kept outside info because info is
    // cleared for the new frame.
    ++restarts;
    *r.info = zel_rx_info{};
  }
}

}  // namespace

int zel_mcu_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_MCU2ISP* msg,
                    zel_rx_info* info) {
  // The limit appears twice here and in the two readers below: the field bounds the length that is
  // accepted, the template argument sizes frame[]. Both must stay equal, or a long payload could
  // overrun the buffer.
  reader r{src, sink, peer::mcu, zel_link::mcu, zel_direction::mcu2isp, ZEL_MCU_READ_LIMIT, true, nullptr};
  return receive<ZEL_MCU_READ_LIMIT>(r, msg, info);
}

int zel_modem_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_Modem2ISP* msg,
                      zel_rx_info* info) {
  // This link stuffs its length bytes, so the test for an unstuffed DE is not used, and the length
  // is always low byte first.
  reader r{src, sink, peer::modem, zel_link::modem, zel_direction::modem2isp, ZEL_MODEM_READ_LIMIT,
           false, nullptr};
  return receive<ZEL_MODEM_READ_LIMIT>(r, msg, info);
}

int zel_mcu_side_receive(const zel_byte_source& src, const zel_log_sink* sink, zel_ISP2MCU* msg,
                         zel_rx_info* info) {
  // The peer is the ISP while the link rule is the MCU's, since this is the other end of the same
  // line. The limit equals the encoding buffer of the larger MCU writer, so whatever that writer
  // can encode is accepted.
  reader r{src, sink, peer::isp, zel_link::mcu, zel_direction::isp2mcu, ZEL_ENC_CAMHUB_MCU, false,
           nullptr};
  return receive<ZEL_ENC_CAMHUB_MCU>(r, msg, info);
}
