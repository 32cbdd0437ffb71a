// The MCU's side of the link frame on the ISP's serial line.
//
// Reading (frames from the ISP): offsets 1 to 5 come as they are, so the
// length bytes may hold any value; the payload and the two check bytes are
// unstuffed (0xAF, then the byte XOR 0xAF). A frame is good when its stop
// byte is 0xAD and the sum of offsets 1 to 5, the payload and both check
// bytes is 0 modulo 256 (so both check orders pass). A raw 0xDE inside the
// payload or check field means the frame was cut short; the parser gives it
// up and starts the next frame there.
//
// Writing (frames to the ISP): DE 01 00 00, the length either in offset 4
// (little-endian, as the ISP writes) or in offset 5 alone (the ISP reader
// takes both), the payload and check field stuffed, AD. Towards the ISP a
// payload holds at most 99 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simmcu {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStart = 0xDE;
constexpr std::uint8_t kStop = 0xAD;
constexpr std::uint8_t kEscape = 0xAF;
constexpr std::size_t kMaxToIsp = 99;     // the ISP's reader limit
constexpr std::size_t kMaxFromIsp = 1024;  // this firmware's receive buffer

struct RxFrame {
  bool good = false;
  std::string error;  // why a frame was refused
  Bytes payload;      // unstuffed
  Bytes raw;          // as received, start byte included
};

class FrameParser {
 public:
  // Feeds one byte. Returns true when a frame ended (good or refused);
  // it is then in frame(). Bytes outside a frame are counted as noise.
  bool feed(std::uint8_t b);
  const RxFrame& frame() const { return frame_; }
  bool in_frame() const { return state_ != State::Idle; }
  // Gives up a frame whose bytes stopped coming. True when one was open.
  bool abandon(const char* why);
  std::uint64_t noise() const { return noise_; }

 private:
  enum class State { Idle, Header, Body, Stop };
  void begin();
  bool finish(bool good, std::string error);

  State state_ = State::Idle;
  Bytes header_;   // offsets 1..5
  Bytes body_;     // payload + 2 check bytes, unstuffed
  Bytes raw_;
  std::size_t len_ = 0;
  bool escaped_ = false;
  RxFrame frame_;
  std::uint64_t noise_ = 0;
};

enum class CheckOrder { ZeroFirst, ChecksumFirst };  // 00 c (as the ISP) or c 00

struct FrameStyle {
  bool length_in_offset5 = false;
  CheckOrder check = CheckOrder::ZeroFirst;
  bool bad_checksum = false;
  std::uint8_t stop = kStop;
};

// Link checksum over offsets 1..5 and the payload.
std::uint8_t link_checksum(const std::uint8_t* header5, const Bytes& payload);

// A whole stuffed frame. The caller keeps the payload within kMaxToIsp
// (the writer does not check, so that tests can send too long a frame).
Bytes build_frame(const Bytes& payload, const FrameStyle& style);

std::string hex(const Bytes& b);

}  // namespace simmcu
