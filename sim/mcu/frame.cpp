/*
 * Turns the serial byte stream into frames and builds frames for the other direction. The parser
 * is a state machine fed one byte at a time: it collects five plain header bytes, then unstuffs
 * the body until the announced length plus two check bytes is reached, then judges the stop byte
 * and the sum. Each frame that ends, good or refused, replaces the previous result, so the caller
 * must take it before feeding further bytes.
 */
#include "sim/mcu/frame.h"

#include <cstdio>

#include "protocol/link_frame.h"

namespace simmcu {

void FrameParser::begin() {
  state_ = State::Header;
  header_.clear();
  body_.clear();
  raw_.assign(1, kStart);
  len_ = 0;
  escaped_ = false;
}

bool FrameParser::finish(bool good, std::string error) {
  frame_.good = good;
  frame_.error = std::move(error);
  frame_.raw = raw_;
  frame_.payload.clear();
  // Only the Stop state reports a good frame, and by then body_ holds at least the two check
  // bytes, so cutting them off stays in range.
  if (good) frame_.payload.assign(body_.begin(), body_.end() - 2);
  state_ = State::Idle;
  return true;
}

bool FrameParser::abandon(const char* why) {
  if (state_ == State::Idle) return false;
  return finish(false, why);
}

bool FrameParser::feed(std::uint8_t b) {
  switch (state_) {
    case State::Idle:
      if (b == kStart) {
        begin();
      } else {
        noise_++;
      }
      return false;
    case State::Header:
      raw_.push_back(b);
      header_.push_back(b);
      if (header_.size() == 5) {
        // Low byte first: 05 00 means 5, while 00 05 means 1280 and is refused as over 1024. The
        // rest of a refused frame then counts as noise until the next start byte.
        len_ = static_cast<std::size_t>(header_[3]) | (static_cast<std::size_t>(header_[4]) << 8);
        if (len_ > kMaxFromIsp) return finish(false, "length " + std::to_string(len_) + " over the limit");
        state_ = State::Body;
      }
      return false;
    case State::Body:
      if (b == kStart && !escaped_) {
        // A start byte cannot be part of a stuffed field: the frame was cut
        // short, and a new one begins here.
        finish(false, "cut short by a start byte");
        // begin() clears raw_, so it has to come after finish() has copied the cut frame; the
        // result is reported while the new frame is already open.
        begin();
        return true;
      }
      raw_.push_back(b);
      if (escaped_) {
        body_.push_back(static_cast<std::uint8_t>(b ^ kEscape));
        escaped_ = false;
      } else if (b == kEscape) {
        escaped_ = true;
      } else {
        body_.push_back(b);
      }
      // Counts unstuffed bytes, so an escape pair adds one; an empty payload still waits for its
      // two check bytes.
      if (body_.size() == len_ + 2) state_ = State::Stop;
      return false;
    case State::Stop: {
      if (b == kStart) {
        finish(false, "stop byte missing");
        begin();
        return true;
      }
      raw_.push_back(b);
      unsigned sum = 0;
      for (std::uint8_t x : header_) sum += x;
      for (std::uint8_t x : body_) sum += x;
      if (b != kStop) {
        char e[48];
        std::snprintf(e, sizeof e, "stop byte %02x", b);
        return finish(false, e);
      }
      if ((sum & 0xFF) != 0) return finish(false, "checksum");
      return finish(true, "");
    }
  }
  return false;
}

std::uint8_t link_checksum(const std::uint8_t* header5, const Bytes& payload) {
  return zel_frame_checksum(header5, payload.data(), payload.size());
}

Bytes build_frame(const Bytes& payload, const FrameStyle& style) {
  std::size_t n = payload.size();
  std::uint8_t hdr[5] = {0x01, 0x00, 0x00, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
  // One byte cannot hold 256 or more, so such lengths keep the two-byte form even when this style
  // is asked for.
  if (style.length_in_offset5 && n < 256) {
    hdr[3] = 0x00;
    hdr[4] = static_cast<std::uint8_t>(n);
  }
  std::uint8_t c = link_checksum(hdr, payload);
  if (style.bad_checksum) c = static_cast<std::uint8_t>(c + 1);
  Bytes out;
  // Room for the worst case, in which every payload and check byte is doubled by stuffing.
  out.reserve(2 * (n + 7) + 2);
  out.push_back(kStart);
  out.insert(out.end(), hdr, hdr + 5);
  // 0xDE becomes AF 71, 0xAD becomes AF 02 and 0xAF becomes AF 00, so neither a start nor a stop
  // byte shows up inside the stuffed part.
  auto stuffed = [&out](std::uint8_t b) {
    if (b == kStart || b == kStop || b == kEscape) {
      out.push_back(kEscape);
      out.push_back(static_cast<std::uint8_t>(b ^ kEscape));
    } else {
      out.push_back(b);
    }
  };
  for (std::uint8_t b : payload) stuffed(b);
  if (style.check == CheckOrder::ZeroFirst) {
    stuffed(0x00);
    stuffed(c);
  } else {
    stuffed(c);
    stuffed(0x00);
  }
  out.push_back(style.stop);
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
    s += x;
  }
  return s;
}

}  // namespace simmcu
