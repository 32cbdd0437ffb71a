// zel messages: the generated structures and descriptors of zel.proto plus
// what every program needs around them.
//
// - zel_direction names the four top-level messages (one per link
//   direction); the member number of the oneof is the message tag.
// - zel_tag_name(direction, tag) gives the generated tag name for logs
//   ("zel_ISP2MCU_timelapse_response_tag"), "UNKNOWN" for other tags;
//   zel_tags(direction) lists every member of a direction.
// - zel_frame_is_secret(direction, tag) says whether a message carries a
//   secret (the media password) and must never be hex-dumped into a log;
//   zel_payload_is_secret() says the same of an encoded payload.
// - zel_encode / zel_decode: nanopb encoding into a fixed buffer and
//   decoding (the message is zeroed first) with nanopb's error text, or
//   "(none)" when nanopb gave none.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/zel.pb.h"

enum class zel_direction { isp2mcu, mcu2isp, isp2modem, modem2isp };

struct zel_tag_entry {
  pb_size_t tag;
  const char* name;
};

// Every member of the direction's top-level message, by ascending tag.
std::span<const zel_tag_entry> zel_tags(zel_direction d);

// Generated tag name of a member, "UNKNOWN" when the direction has none.
const char* zel_tag_name(zel_direction d, pb_size_t tag);

// Descriptor of the direction's top-level message.
const pb_msgdesc_t* zel_fields(zel_direction d);

// True for members whose content must not reach a log (the media password).
bool zel_frame_is_secret(zel_direction d, pb_size_t tag);

// True for a direction that has a secret member at all.
bool zel_direction_has_secret(zel_direction d);

// True when the encoded top-level payload may carry a secret member: one of
// its fields is a secret member, or it cannot be parsed far enough to tell
// (only for directions that have a secret member at all).
bool zel_payload_is_secret(zel_direction d, const uint8_t* payload, size_t n);

// Encodes `msg` into out[0..cap). Returns the encoded length, or -1 with
// *err set to nanopb's error text ("(none)" when it gave none).
ssize_t zel_encode(const zel_ISP2MCU& msg, uint8_t* out, size_t cap, const char** err);
ssize_t zel_encode(const zel_MCU2ISP& msg, uint8_t* out, size_t cap, const char** err);
ssize_t zel_encode(const zel_ISP2Modem& msg, uint8_t* out, size_t cap, const char** err);
ssize_t zel_encode(const zel_Modem2ISP& msg, uint8_t* out, size_t cap, const char** err);

// Zeroes *msg and decodes the payload into it. true on success; false with
// *err set as above.
bool zel_decode(const uint8_t* payload, size_t n, zel_ISP2MCU* msg, const char** err);
bool zel_decode(const uint8_t* payload, size_t n, zel_MCU2ISP* msg, const char** err);
bool zel_decode(const uint8_t* payload, size_t n, zel_ISP2Modem* msg, const char** err);
bool zel_decode(const uint8_t* payload, size_t n, zel_Modem2ISP* msg, const char** err);
