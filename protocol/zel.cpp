/*
 * Wraps nanopb for the four top-level messages: the public overloads only pick the descriptor and
 * hand over to one shared encoder or decoder. It also finds out whether an encoded payload holds
 * the secret member, without decoding it into a structure. The assertions at the end tie the
 * schema's largest messages to the buffers that carry them.
 */
#include "protocol/zel.h"

#include <pb_decode.h>
#include <pb_encode.h>

namespace {

const char* error_text(const char* e) { return e ? e : "(none)"; }

// Returns the bytes written; after a failure the start of out may already hold part of the
// message. Success clears *err, so an old text is not mistaken for a new one.
ssize_t encode(const pb_msgdesc_t* fields, const void* msg, uint8_t* out, size_t cap,
               const char** err) {
  pb_ostream_t os = pb_ostream_from_buffer(out, cap);
  if (!pb_encode(&os, fields, msg)) {
    if (err) *err = error_text(PB_GET_ERROR(&os));
    return -1;
  }
  if (err) *err = nullptr;
  return static_cast<ssize_t>(os.bytes_written);
}

// A failed decode can leave *msg partly filled, so callers must go by the result.
template <typename M>
bool decode(const pb_msgdesc_t* fields, const uint8_t* payload, size_t n, M* msg,
            const char** err) {
  *msg = M{};
  pb_istream_t is = pb_istream_from_buffer(payload, n);
  if (!pb_decode(&is, fields, msg)) {
    if (err) *err = error_text(PB_GET_ERROR(&is));
    return false;
  }
  if (err) *err = nullptr;
  return true;
}

}  // namespace

const char* zel_tag_name(zel_direction d, pb_size_t tag) {
  for (const zel_tag_entry& e : zel_tags(d))
    if (e.tag == tag) return e.name;
  return "UNKNOWN";
}

const pb_msgdesc_t* zel_fields(zel_direction d) {
  switch (d) {
    case zel_direction::isp2mcu: return zel_ISP2MCU_fields;
    case zel_direction::mcu2isp: return zel_MCU2ISP_fields;
    case zel_direction::isp2modem: return zel_ISP2Modem_fields;
    case zel_direction::modem2isp: return zel_Modem2ISP_fields;
  }
  // Reached only with a value outside the enumeration.
  return nullptr;
}

bool zel_frame_is_secret(zel_direction d, pb_size_t tag) {
  return d == zel_direction::modem2isp && tag == zel_Modem2ISP_get_crypto_password_response_tag;
}

bool zel_direction_has_secret(zel_direction d) { return d == zel_direction::modem2isp; }

// Walks the top-level fields, skipping over their contents, until the secret tag turns up.
// Whatever cannot be parsed counts as secret, so a damaged payload is withheld from logs too. An
// empty payload is not secret.
bool zel_payload_is_secret(zel_direction d, const uint8_t* payload, size_t n) {
  if (!zel_direction_has_secret(d)) return false;
  pb_istream_t is = pb_istream_from_buffer(payload, n);
  while (is.bytes_left > 0) {
    pb_wire_type_t wt;
    uint32_t tag = 0;
    bool eof = false;
    // Only a failure that nanopb reports as the end of the input means nothing secret was found.
    if (!pb_decode_tag(&is, &wt, &tag, &eof)) return !eof;
    // The range test comes before the narrowing cast: with a 16-bit pb_size_t, tag 65636 would
    // otherwise turn into 100.
    if (tag <= PB_SIZE_MAX && zel_frame_is_secret(d, static_cast<pb_size_t>(tag))) return true;
    // Without a known field length the position of the next tag is lost, so the rest cannot be
    // ruled out.
    if (!pb_skip_field(&is, wt)) return true;
  }
  return false;
}

ssize_t zel_encode(const zel_ISP2MCU& m, uint8_t* out, size_t cap, const char** err) {
  return encode(zel_ISP2MCU_fields, &m, out, cap, err);
}
ssize_t zel_encode(const zel_MCU2ISP& m, uint8_t* out, size_t cap, const char** err) {
  return encode(zel_MCU2ISP_fields, &m, out, cap, err);
}
ssize_t zel_encode(const zel_ISP2Modem& m, uint8_t* out, size_t cap, const char** err) {
  return encode(zel_ISP2Modem_fields, &m, out, cap, err);
}
ssize_t zel_encode(const zel_Modem2ISP& m, uint8_t* out, size_t cap, const char** err) {
  return encode(zel_Modem2ISP_fields, &m, out, cap, err);
}

bool zel_decode(const uint8_t* p, size_t n, zel_ISP2MCU* m, const char** err) {
  return decode(zel_ISP2MCU_fields, p, n, m, err);
}
bool zel_decode(const uint8_t* p, size_t n, zel_MCU2ISP* m, const char** err) {
  return decode(zel_MCU2ISP_fields, p, n, m, err);
}
bool zel_decode(const uint8_t* p, size_t n, zel_ISP2Modem* m, const char** err) {
  return decode(zel_ISP2Modem_fields, p, n, m, err);
}
bool zel_decode(const uint8_t* p, size_t n, zel_Modem2ISP* m, const char** err) {
  return decode(zel_Modem2ISP_fields, p, n, m, err);
}

// Size limits that the schema bounds.
#include "protocol/uplink_frame.h"
// Every zel_ISP2Modem camhub can send fits uplinkd's receive area.
static_assert(zel_ISP2Modem_size <= ZEL_UPLINK_RX_PAYLOAD_MAX);
static_assert(zel_ISP2Modem_size <= ZEL_ENC_CAMHUB_MODEM);
// wdmd's only message: member 103 (two key bytes, one length byte).
static_assert(zel_ISP2MCU_watchdog_notification_request_tag == 103);
// The key is 103 * 8 + 2 = 826, which needs two varint bytes (BA 06); one length byte is enough
// for a body of up to 127 bytes.
static_assert(3 + zel_WatchdogNotificationRequest_size <= ZEL_ENC_WDMD_MCU);
// The other directions are bounded by their content, not by the schema:
// with every uint32 at its maximum a full schedule list outgrows 910
// (zel_ISP2MCU_size) and a full configuration 2242 (zel_Modem2ISP_size);
// zel_MCU2ISP_size (six batteries) exceeds 99. Their encoders fail cleanly
// when a message does not fit.
