// The camera configuration message (member 51), filled from config_t.
#include <cstring>
#include <memory>

#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"

namespace {

constexpr const char* kTag = "messageHandlerGetCameraConfiguration";

// Index of the text among the names compared over `width` characters; -1.
int text_index(const char* text, const char* const* names, int count, std::size_t width) {
  // Callers send the returned index as it is, so the order of each name table fixes the values the
  // ISP receives.
  for (int i = 0; i < count; ++i) {
    // Both texts end at their terminator, so with a width beyond the name only the whole name
    // matches: at width 12 "videos" is not "video".
    if (std::strncmp(text, names[i], width) == 0) return i;
  }
  return -1;
}

// Sends the table position, so "timelapse" gives 2. An unknown mode is logged and goes out as 0.
std::uint32_t capture_mode(const char* mode) {
  static const char* const kModes[] = {"photo", "video", "timelapse", "hybrid"};
  int i = text_index(mode, kModes, 4, 12);
  if (i >= 0) return static_cast<std::uint32_t>(i);
  log_write(kTag, LOG_WARNING, "captureMode unknown: %s. Sends captureMode photo.", mode);
  return 0;
}

// Unlike the other mappers this returns a configured number, not an index: the level picks which
// of three stored values goes out. An unknown level is logged and then shares the medium return.
std::uint32_t pir_sensitivity(const config_t& c) {
  const char* level = c.sensitivity.level;
  if (std::strcmp(level, "high") == 0) return c.sensitivity.high;
  if (std::strcmp(level, "low") == 0) return c.sensitivity.low;
  if (std::strcmp(level, "medium") != 0) {
    log_write(kTag, LOG_WARNING, "sensitivity level unknown: %s. Sends medium sensitivity value.", level);
  }
  return c.sensitivity.medium;
}

std::uint32_t date_format(const char* text) {
  static const char* const kFormats[] = {"mdy", "dmy"};
  int i = text_index(text, kFormats, 2, sizeof config_t::dateFormat);
  if (i >= 0) return static_cast<std::uint32_t>(i);
  log_write(kTag, LOG_WARNING, "dateFormat unknown: %s. Sends mdy.", text);
  return 0;
}

std::uint32_t time_format(std::uint8_t format) {
  if (format == 12) return 0;
  if (format == 24) return 1;
  log_write(kTag, LOG_WARNING, "timeFormat unknown: %d. Setting 12H\n", format);
  return 0;
}

// The position serves only the log text. Any value but 0 and 1, negative ones included, becomes 0.
std::uint32_t power_source(int position, std::int32_t value) {
  if (value == 0 || value == 1) return static_cast<std::uint32_t>(value);
  log_write(kTag, LOG_WARNING, "powerSource #%d unknown: %d. Setting AUTO\n", position, value);
  return 0;
}

std::uint32_t photo_resolution(const char* quality) {
  static const char* const kQualities[] = {"normal", "high"};
  int i = text_index(quality, kQualities, 2, 8);
  if (i >= 0) return static_cast<std::uint32_t>(i);
  log_write(kTag, LOG_WARNING, "photoResolution unknown: %s. Setting normal\n", quality);
  return 0;
}

// The fall-back is 1, not 0 as in the neighbouring mappers, so a method of 3 or -1 is sent as 1.
std::uint32_t resize_method(std::int32_t method) {
  if (method >= 0 && method <= 2) return static_cast<std::uint32_t>(method);
  log_write(kTag, LOG_ERROR, "Invalid picture resize method. Setting Lanczos");
  return 1;
}

// Compares whole strings and falls back silently: an unknown LED pattern goes out as solid with no
// log line.
std::uint32_t named(const char* text, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(text, names[i]) == 0) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

}  // namespace

// A null message or a size other than the whole struct is refused before anything is written.
// After that, unknown settings are replaced by the mappers' defaults instead of failing the build.
bool messageHandlerGetCameraConfiguration(zel_Modem2ISP* m, std::size_t size) {
  if (m == nullptr || size != sizeof(zel_Modem2ISP)) return false;
  // Every setting but instantModeActive is read from this one copy, so the fields below belong to
  // the same state of the configuration.
  auto copy = std::make_unique<config_t>(config_copy());
  const config_t& c = *copy;
  // nanopb encodes the union member this tag selects, so it must match the payload member filled
  // below.
  m->which_payload = zel_Modem2ISP_get_camera_configuration_response_tag;
  zel_GetCameraConfigurationResponse& r = m->payload.get_camera_configuration_response;
  r.captureMode = capture_mode(c.captureMode);
  r.detectionDelay = static_cast<std::uint32_t>(c.motionDelay);
  r.timelapseDelay = static_cast<std::uint32_t>(c.timelapseDelay);
  r.multishot = c.multiShot;
  r.pirSensitivity = pir_sensitivity(c);
  r.videoLength = static_cast<std::uint32_t>(c.videoLength);
  r.syncTime.hour = static_cast<std::uint32_t>(c.transmitTime.hour);
  r.syncTime.minute = static_cast<std::uint32_t>(c.transmitTime.minute);
  // With transmitUser off the stored frequency is ignored and 1 is sent.
  r.syncFrequency = c.transmitUser ? c.transmitFreq : 1;
  r.detectionSchedule_count = 0;
  // A weekDay of 0 ends the list, so entries behind a gap are not sent: weekDays 2, 5, 0, 3 give a
  // count of 2. The bound is tested first to keep the index inside the array.
  for (std::size_t i = 0; i < kConfigScheduleEntries && c.detectionSchedule[i].weekDay != 0; ++i) {
    const config_scheduleEntry& s = c.detectionSchedule[i];
    r.detectionSchedule[i] = {s.weekDay, {s.startHour, s.startMinute}, {s.endHour, s.endMinute}};
    r.detectionSchedule_count = static_cast<pb_size_t>(i + 1);
  }
  r.instantSchedule_count = 0;
  r.dateFormat = date_format(c.dateFormat);
  r.timeFormat = time_format(c.timeFormat);
  r.powerSources[0] = power_source(0, c.batteryType);
  r.powerSources[1] = power_source(1, c.batteryTypeSecondTray);
  r.cellular = c.transmitUser;
  r.photoResolution = photo_resolution(c.quality);
  r.smallPicWidth = c.smallPicWidth;
  // nanopb leaves out an optional submessage whose has flag is false, and the three quality values
  // with it.
  r.has_jpegQuality = true;
  r.jpegQuality.jpegQualityFactorDay = c.image.quality.qFactorDay;
  r.jpegQuality.jpegQualityFactorNight = c.image.quality.qFactorNight;
  r.jpegQuality.ResizeMethod = resize_method(c.image.quality.resizeMethod);
  r.cap_on_nxt_sync = c.capture;
  r.minFreeSpaceSDCard = static_cast<std::uint32_t>(c.minimumSDCardFreeSpaceMB);
  r.instantModeActive = config_isInstantModeEnabled() ? 1 : 0;
  r.temperatureUnit = std::strcmp(c.tempUnit, "C") == 0 ? 1 : 0;
  static const char* const kPatterns[] = {"solid", "strobe"};
  static const char* const kClosings[] = {"singleCycle", "earlyClose", "resetTimer"};
  r.warningLEDConfig.active = c.warningLED.active;
  r.warningLEDConfig.durationController.duration = static_cast<std::uint32_t>(c.warningLED.duration);
  r.warningLEDConfig.durationController.maxTimeMultiplicator =
      static_cast<std::uint32_t>(c.warningLED.maxTimeMultiplicator);
  r.warningLEDConfig.pattern = named(c.warningLED.pattern, kPatterns, 2);
  r.warningLEDConfig.closingMechanism = named(c.warningLED.closingMechanism, kClosings, 3);
  r.pauseCameraConfig.epoch = c.pauseCamera.startTime;
  r.pauseCameraConfig.duration = static_cast<std::uint32_t>(c.pauseCamera.duration);
  r.irGlow = std::strcmp(c.irIntensity, "noglow") == 0 ? 0 : 1;
  // Inverted: 0 stands for blinking enabled. The 19 characters reach past the 16 of the text and
  // its terminator, so only the exact text matches.
  r.wdLEDStatus = std::strncmp(c.wdLEDStatus, "blinking_enabled", 19) == 0 ? 0 : 1;
  const config_batteryProtections& p = c.batteryProtections;
  r.batteryProtections_count = 0;
  // A zero or negative count sends no entries, and a count above the array size is cut to it.
  for (std::int32_t i = 0; i < p.count && i < static_cast<std::int32_t>(kConfigBatteryProtections); ++i) {
    const config_batteryProtection& e = p.entries[i];
    zel_BatteryProtection& out = r.batteryProtections[i];
    out.type = static_cast<std::uint32_t>(e.type);
    // A bad type keeps its entry: type 7 goes out as 0 with its limits unchanged. The signed value
    // is tested because -1 is already 4294967295 in out.type.
    if (e.type < 0 || e.type > 4) {
      log_write(kTag, LOG_ERROR, "Invalid battery type %d. Setting AA", e.type);
      out.type = 0;
    }
    out.enabled = e.enabled;
    out.low = static_cast<std::uint32_t>(e.low);
    out.high = static_cast<std::uint32_t>(e.high);
    out.unit = static_cast<std::uint32_t>(e.unit);
    if (e.unit != 0 && e.unit != 1) {
      log_write(kTag, LOG_ERROR, "Invalid battery protection unit %d. Setting PERCENT", e.unit);
      out.unit = 0;
    }
    r.batteryProtections_count = static_cast<pb_size_t>(i + 1);
  }
  return true;
}
