/*
 * Translates between the link engine's byte payloads and the zel message structs through a table
 * of three functions. Outgoing, encode has the record's builder fill a cleared message and
 * serializes it; incoming, decode fills one shared struct, whose payload tag tag_to_index then
 * turns into a subscription index. Both directions reuse static storage, so calls must stay on one
 * thread and a decoded message lasts only until the next decode.
 */
#include "uplinkd/link/zel_codec.h"

#include <cstring>

#include "protocol/zel.h"

namespace {

struct TagIndex {
  pb_size_t tag;
  std::uint8_t index;
};

constexpr TagIndex kMap[] = {
    {zel_ISP2Modem_get_device_version_response_tag, kIdxDeviceVersion},
    {zel_ISP2Modem_get_device_model_request_tag, kIdxDeviceModel},
    {zel_ISP2Modem_get_camera_configuration_request_tag, kIdxCameraConfiguration},
    {zel_ISP2Modem_get_camera_status_response_tag, kIdxCameraStatus},
    {zel_ISP2Modem_get_camera_sd_card_control_response_tag, kIdxSdCardControl},
    {zel_ISP2Modem_get_camera_sd_card_format_response_tag, kIdxSdCardFormat},
    {zel_ISP2Modem_return_camera_sd_card_control_response_tag, kIdxReturnSdCardControl},
    {zel_ISP2Modem_set_server_sync_type_request_tag, kIdxServerSyncType},
    {zel_ISP2Modem_send_server_sync_status_response_tag, kIdxServerSyncStatus},
    {zel_ISP2Modem_set_server_instant_query_response_tag, kIdxInstantQuery},
    {zel_ISP2Modem_set_server_next_action_request_tag, kIdxServerNextAction},
    {zel_ISP2Modem_set_rtc_date_time_response_tag, kIdxRtcDateTime},
    {zel_ISP2Modem_get_fuel_gauge_values_response_tag, kIdxFuelGauge},
    {zel_ISP2Modem_get_crypto_password_request_tag, kIdxCryptoPassword},
    {zel_ISP2Modem_modem_reboot_done_response_tag, kIdxModemRebootDone},
};

// Main thread only: the link engine decodes and dispatches one at a time.
zel_ISP2Modem g_received;

// Requires the exact struct size, which is what decode reports as its length, and searches kMap
// linearly. A payload tag without an entry gives false and leaves the index unchanged.
bool tag_to_index(const zel_ISP2Modem* message, std::size_t size, std::uint8_t* index) {
  if (message == nullptr || index == nullptr || size != sizeof(zel_ISP2Modem)) return false;
  for (const TagIndex& e : kMap) {
    if (e.tag == message->which_payload) {
      *index = e.index;
      return true;
    }
  }
  return false;
}

bool encode(std::uint8_t* payload, std::uint16_t* length, std::uint16_t maxLength, binding_t* record) {
  if (payload == nullptr || length == nullptr || maxLength == 0 || record == nullptr) return false;
  *length = 0;
  static zel_Modem2ISP message;  // main thread only
  // The message is static, so fields from the previous record would be sent again wherever this
  // builder leaves them unset.
  std::memset(&message, 0, sizeof message);
  // The length is already 0 here, so a missing or refusing builder, like a failed encoding, leaves
  // no stale size behind.
  if (record->builder == nullptr || !record->builder(&message, sizeof message)) return false;
  const char* err = nullptr;
  ssize_t n = zel_encode(message, payload, maxLength, &err);
  if (n < 0) return false;
  *length = static_cast<std::uint16_t>(n);
  return true;
}

// The length goes in as the payload's byte count and comes out as the size of the decoded struct.
// Once the arguments pass, both outputs are set even if decoding fails, so only the return value
// tells whether the message may be used.
bool decode(const std::uint8_t* payload, std::uint16_t* length, const zel_ISP2Modem** message) {
  if (payload == nullptr || length == nullptr || *length == 0 || message == nullptr) return false;
  const char* err = nullptr;
  bool ok = zel_decode(payload, *length, &g_received, &err);
  *message = &g_received;
  *length = sizeof g_received;
  return ok;
}

const zelCodec kCodec = {tag_to_index, encode, decode};

}  // namespace

const zelCodec* getZelCodec() { return &kCodec; }
