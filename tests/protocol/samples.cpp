/*
 * Fills protocol messages with fixed test data, one overload per link direction. Each overload
 * clears the message, checks the tag against that direction's tag table, selects the matching
 * payload and fills it through small helpers shared between directions. The full flag switches
 * strings, lists and a few single values between a small variant and a larger one, while other
 * payloads are the same in both. Nothing depends on the clock, on random data or on earlier calls,
 * so equal arguments give equal field values.
 */
#include "tests/protocol/samples.h"

#include <cstdio>

namespace zeltest {
namespace {

// Midnight UTC. A fixed time keeps the samples the same from run to run; other times are offsets
// from it, such as kEpoch + 3600 for 01:00 that day and kEpoch - 86400 for the day before.
constexpr int32_t kEpoch = 1767225600;  // 2026-01-01

// Linear search of the direction's table. It makes the overloads refuse a tag that belongs to
// another direction instead of returning an empty message for it.
bool known(zel_direction d, pb_size_t tag) {
  for (const auto& e : zel_tags(d))
    if (e.tag == tag) return true;
  return false;
}

// Writes the entries and the count together, because nanopb encodes only as many array elements as
// the count says. There is no bounds check here, so list must have room for 28 entries. The small
// variant gives {0, 6:30, 18:00}, {1, 7:30, 19:00} and {2, 8:30, 20:00}; the full one repeats {7,
// 23:59, 23:59}.
void schedule(zel_ScheduleEntry* list, pb_size_t* count, bool full) {
  *count = full ? 28 : 3;
  for (uint32_t i = 0; i < *count; ++i)
    list[i] = {static_cast<uint32_t>(full ? 7 : i % 8), {full ? 23u : 6u + i, full ? 59u : 30u},
               {full ? 23u : 18u + i, full ? 59u : 0u}};
}

// The caller's array must hold 10 entries. In the full variant the first value runs 0 to 4 twice,
// and since 5 is odd each value occurs once with true and once with false: entry 0 is {0, true,
// ...} and entry 5 is {0, false, ...}.
void protections(zel_BatteryProtection* list, pb_size_t* count, bool full) {
  *count = full ? 10 : 2;
  for (uint32_t i = 0; i < *count; ++i)
    list[i] = {i % 5, i % 2 == 0, full ? 11800u : 20u, full ? 16800u : 80u, full ? 1u : 0u};
}

// Serves both the MCU2ISP and the ISP2Modem response, so a change here alters the samples of both
// links. The small variant's batteries are {0, 0, 57, 6100} and {1, 1, 58, 6101}; the full one has
// six, each ending in 100 and 16800.
void fuel(zel_GetFuelGaugeValuesResponse* f, bool full) {
  f->isValid = true;
  f->activePowerSource = 1;
  f->batteries_count = full ? 6 : 2;
  for (uint32_t i = 0; i < f->batteries_count; ++i)
    f->batteries[i] = {i % 4, i % 5, full ? 100u : 57u + i, full ? 16800u : 6100u + i};
}

// The array reference accepts only 32-byte fields, so another size fails to compile. The full
// string has 31 characters and with its terminator fills the field exactly; s is ignored in that
// case.
void text(char (&out)[32], bool full, const char* s) {
  if (full)
    std::snprintf(out, sizeof out, "%s", "0123456789abcdefghijklmnopqrstu");
  else
    std::snprintf(out, sizeof out, "%s", s);
}

}  // namespace

// Returns false for a tag outside this direction, leaving *m zeroed rather than untouched. A
// listed tag without a case below still returns true, with its payload all zero.
bool sample(zel_ISP2MCU* m, pb_size_t tag, bool full) {
  *m = zel_ISP2MCU{};
  if (!known(zel_direction::isp2mcu, tag)) return false;
  // Must name the same member that the switch fills: the payload members share storage, and the
  // encoder picks one by this tag.
  m->which_payload = tag;
  auto& p = m->payload;
  switch (tag) {
    // The braced lists here and below are positional, so reordering fields in the message
    // definition can shift values silently where the types still convert.
    case zel_ISP2MCU_get_adc_monitoring_values_request_tag:
      p.get_adc_monitoring_values_request = {true, false, true};
      break;
    case zel_ISP2MCU_set_camera_configuration_request_tag:
      p.set_camera_configuration_request = {3, 30, 600, {21, 45}, 4, {0, 2}, {kEpoch, 86400}};
      break;
    case zel_ISP2MCU_set_camera_detection_schedule_request_tag:
      schedule(p.set_camera_detection_schedule_request.detectionSchedule,
               &p.set_camera_detection_schedule_request.detectionSchedule_count, full);
      break;
    case zel_ISP2MCU_set_camera_instant_schedule_request_tag:
      schedule(p.set_camera_instant_schedule_request.instantSchedule,
               &p.set_camera_instant_schedule_request.instantSchedule_count, full);
      break;
    case zel_ISP2MCU_set_battery_protection_request_tag:
      protections(p.set_battery_protection_request.batteryProtections,
                  &p.set_battery_protection_request.batteryProtections_count, full);
      break;
    case zel_ISP2MCU_set_pir_configuration_request_tag:
      p.set_pir_configuration_request.pirSensitivity = 173;
      break;
    case zel_ISP2MCU_set_modem_power_state_request_tag:
      p.set_modem_power_state_request.on = true;
      break;
    case zel_ISP2MCU_set_rtc_date_time_request_tag:
      p.set_rtc_date_time_request = {true, kEpoch};
      break;
    case zel_ISP2MCU_set_status_led_request_tag:
      p.set_status_led_request = {zel_LedColour_LED_RED, true, 250};
      break;
    default:
      break;  // members without fields
  }
  return true;
}

bool sample(zel_MCU2ISP* m, pb_size_t tag, bool full) {
  *m = zel_MCU2ISP{};
  if (!known(zel_direction::mcu2isp, tag)) return false;
  m->which_payload = tag;
  auto& p = m->payload;
  switch (tag) {
    case zel_MCU2ISP_get_device_info_response_tag:
      text(p.get_device_info_response.version, full, "MCU 2.14.3");
      break;
    case zel_MCU2ISP_get_adc_monitoring_values_response_tag:
      // The flag before {12, 7} follows full, so the two variants differ in that flag alone.
      p.get_adc_monitoring_values_response = {true, {6, 42}, full, {12, 7}, true, {812, 0}};
      break;
    case zel_MCU2ISP_get_camera_state_response_tag:
      p.get_camera_state_response.cameraState = zel_CameraState_CAPTUREDETECTION;
      break;
    case zel_MCU2ISP_get_day_night_status_response_tag:
      p.get_day_night_status_response = {true, true};
      break;
    case zel_MCU2ISP_get_fuel_gauge_value_response_tag:
      fuel(&p.get_fuel_gauge_value_response, full);
      break;
    case zel_MCU2ISP_set_pir_configuration_response_tag:
      p.set_pir_configuration_response.result = 1;
      break;
    case zel_MCU2ISP_mcu_wdm_triggered_response_tag:
      p.mcu_wdm_triggered_response = {true, true, static_cast<uint32_t>(kEpoch)};
      break;
    case zel_MCU2ISP_get_rtc_date_time_response_tag:
      p.get_rtc_date_time_response = {true, kEpoch + 3600};
      break;
    case zel_MCU2ISP_get_rtc_install_date_time_response_tag:
      p.get_rtc_install_date_time_response = {true, kEpoch - 86400};
      break;
    // Listed tags without a case keep the zeroed payload and count as valid samples.
    default:
      break;
  }
  return true;
}

bool sample(zel_ISP2Modem* m, pb_size_t tag, bool full) {
  *m = zel_ISP2Modem{};
  if (!known(zel_direction::isp2modem, tag)) return false;
  m->which_payload = tag;
  auto& p = m->payload;
  switch (tag) {
    case zel_ISP2Modem_get_device_version_response_tag:
      text(p.get_device_version_response.ispVersion, full, "ISP 4.1.0");
      text(p.get_device_version_response.mcuVersion, full, "MCU 2.14.3");
      break;
    case zel_ISP2Modem_get_camera_sd_card_control_response_tag:
      p.get_camera_sd_card_control_response.result = zel_SdControlResult_SD_LENT_ONE_PARTITION;
      break;
    case zel_ISP2Modem_get_camera_status_response_tag:
      // Only the second value depends on full: 68 in the small variant, 255 in the full one.
      p.get_camera_status_response = {kEpoch, full ? 255 : 68};
      break;
    case zel_ISP2Modem_get_fuel_gauge_values_response_tag:
      fuel(&p.get_fuel_gauge_values_response, full);
      break;
    case zel_ISP2Modem_set_server_sync_type_request_tag:
      p.set_server_sync_type_request.syncType = zel_SyncType_SYNC_TYPE_DAILY;
      break;
    case zel_ISP2Modem_set_server_next_action_request_tag:
      p.set_server_next_action_request.nextAction = zel_NextAction_UPLOAD;
      break;
    case zel_ISP2Modem_set_server_instant_query_response_tag:
      p.set_server_instant_query_response = {zel_QueryType_QUERY_CAPTURE_VIDEO, true, false};
      break;
    default:
      break;
  }
  return true;
}

bool sample(zel_Modem2ISP* m, pb_size_t tag, bool full) {
  *m = zel_Modem2ISP{};
  if (!known(zel_direction::modem2isp, tag)) return false;
  m->which_payload = tag;
  auto& p = m->payload;
  switch (tag) {
    case zel_Modem2ISP_get_device_model_response_tag:
      p.get_device_model_response.model = 7;
      break;
    case zel_Modem2ISP_get_camera_sd_card_format_request_tag:
      p.get_camera_sd_card_format_request = {5, true, false};
      break;
    // The braces give the reference c its own scope; without them the later case labels would jump
    // past its initialisation, which does not compile.
    case zel_Modem2ISP_get_camera_configuration_response_tag: {
      auto& c = p.get_camera_configuration_response;
      c.captureMode = 3;
      c.detectionDelay = 30;
      c.timelapseDelay = 3600;
      c.multishot = 3;
      c.pirSensitivity = 173;
      c.videoLength = 20;
      c.syncTime = {21, 45};
      c.syncFrequency = 12;
      // Both schedules and the battery protections below grow with full, giving 28 + 28 + 10 list
      // entries against 3 + 3 + 2.
      schedule(c.detectionSchedule, &c.detectionSchedule_count, full);
      schedule(c.instantSchedule, &c.instantSchedule_count, full);
      c.dateFormat = 1;
      c.timeFormat = 1;
      c.powerSources[0] = 0;
      c.powerSources[1] = 3;
      c.cellular = true;
      c.photoResolution = 1;
      c.smallPicWidth = 640;
      // nanopb leaves out an optional submessage whose has_ flag is false, so without this line
      // the three values below would not be encoded.
      c.has_jpegQuality = true;
      c.jpegQuality = {90, 75, 1};
      c.cap_on_nxt_sync = full;
      c.minFreeSpaceSDCard = 512;
      c.instantModeActive = 1;
      c.temperatureUnit = 1;
      c.warningLEDConfig = {true, {30, 4}, 1, 2};
      c.pauseCameraConfig = {kEpoch, 7 * 86400};
      c.irGlow = 1;
      c.wdLEDStatus = 0;
      protections(c.batteryProtections, &c.batteryProtections_count, full);
      break;
    }
    case zel_Modem2ISP_modem_reboot_done_request_tag:
      p.modem_reboot_done_request = {true, static_cast<uint32_t>(kEpoch), 10};
      break;
    case zel_Modem2ISP_set_rtc_date_time_request_tag:
      p.set_rtc_date_time_request = {true, kEpoch};
      break;
    case zel_Modem2ISP_send_server_sync_status_request_tag:
      p.send_server_sync_status_request = {zel_SyncStatus_SUCCESSFUL, 5};
      break;
    case zel_Modem2ISP_set_server_instant_query_request_tag:
      p.set_server_instant_query_request.queryType = zel_QueryType_QUERY_FORMATSDCARD;
      break;
    case zel_Modem2ISP_get_crypto_password_response_tag:
      text(p.get_crypto_password_response.password, full, "k3y-Of-the-day");
      break;
    default:
      break;
  }
  return true;
}

}  // namespace zeltest
