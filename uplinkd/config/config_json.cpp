/*
 * Turns the detection schedule and the battery protections from json-c trees into fixed-size
 * config_t arrays and back, on top of typed member readers that refuse a value of the wrong JSON
 * type. The two parsers treat bad input differently: the schedule drops a faulty element and
 * carries on, while the protections are taken whole or not at all. Schedule elements pass through
 * a packed integer key, so sorting the keys orders the entries. Nothing here takes the config
 * lock; the functions work on the pointers they are given.
 */
#include "uplinkd/config/config_json.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"

namespace configjson {

// The object handed out is borrowed: json_object_object_get_ex adds no reference, so it lives as
// long as its parent and must not be put. A JSON null arrives as a null pointer and fails the type
// test. On false, *out is untouched, so a default set beforehand survives.
bool get_object(json_object* o, const char* key, json_object** out) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_object)) {
    return false;
  }
  *out = v;
  return true;
}

// No conversion takes place: the string "5" or the number 5.0 is refused, although
// json_object_get_int64 alone would convert them. The range is left to the caller.
bool get_int(json_object* o, const char* key, std::int64_t* out) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int)) return false;
  *out = json_object_get_int64(v);
  return true;
}

bool get_bool(json_object* o, const char* key, bool* out) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_boolean)) {
    return false;
  }
  *out = json_object_get_boolean(v) != 0;
  return true;
}

// A text that does not fit is cut to size - 1 bytes plus the NUL and still counts as success:
// "abcdefgh" into 8 bytes gives "abcdefg".
bool get_text(json_object* o, const char* key, char* out, std::size_t size) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) {
    return false;
  }
  std::snprintf(out, size, "%s", json_object_get_string(v));
  return true;
}

// Unlike the plain reader, this writes out in both cases, and the default is cut to size in the
// same way.
void get_text_or(json_object* o, const char* key, char* out, std::size_t size, const char* def) {
  if (!get_text(o, key, out, size)) std::snprintf(out, size, "%s", def);
}

}  // namespace configjson

namespace {

constexpr const char* kSchedTag = "detectSched";
constexpr const char* kProtTag = "configParserPriv";

// Keeps absent and unusable apart because protection() logs them differently; the schedule code
// treats both as a reason to skip.
enum class Value { ok, missing, bad };

// An integer member within int32, as a plain int.
Value int_member(json_object* o, const char* key, int* out) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || v == nullptr) return Value::missing;
  if (!json_object_is_type(v, json_type_int)) return Value::bad;
  std::int64_t n = json_object_get_int64(v);
  // Checked before the cast, so 4294967297 is refused and not narrowed to 1.
  if (n < INT_MIN || n > INT_MAX) return Value::bad;
  *out = static_cast<int>(n);
  return Value::ok;
}

// Reads {"hour", "minute"} of a time member; false (with a WARNING) when a
// value is missing or not an integer.
bool time_member(json_object* element, const char* key, int i, int* hour, int* minute) {
  json_object* t = nullptr;
  // The hour may already be stored when the minute fails, so the outputs count only after true.
  if (!configjson::get_object(element, key, &t) || int_member(t, "hour", hour) != Value::ok ||
      int_member(t, "minute", minute) != Value::ok) {
    log_write(kSchedTag, LOG_WARNING, "Missing or non-integer %s in detectionSchedule config entry %d", key, i);
    return false;
  }
  return true;
}

// The packed key of one element, or 0 when it is skipped.
std::uint32_t schedule_key(json_object* e, int i) {
  int weekDay = 0;
  Value w = int_member(e, "weekDay", &weekDay);
  if (w != Value::ok || weekDay < 1 || weekDay > 7) {
    if (w == Value::ok) {
      log_write(kSchedTag, LOG_WARNING, "Invalid weekDay(%d) in detectionSchedule config entry %d", weekDay, i);
    } else {
      log_write(kSchedTag, LOG_WARNING, "Missing or non-integer weekDay in detectionSchedule config entry %d", i);
    }
    return 0;
  }
  int sh = 0, sm = 0;
  if (!time_member(e, "startTime", i, &sh, &sm)) return 0;
  // A start hour of 24 marks a day off. The start minute is then not range-checked, since it is
  // replaced below, but a valid endTime is still required.
  bool dayOff = sh == 24;
  if (dayOff) {
    log_write(kSchedTag, LOG_DEBUG, "Saw an all day off schedule for day: %d", i);
  } else if (sh < 0 || sh > 24) {
    log_write(kSchedTag, LOG_WARNING, "Invalid startTime hour(%d) in detectionScheduleconfig entry %d", sh, i);
    return 0;
  } else if (sm < 0 || sm > 59) {
    log_write(kSchedTag, LOG_WARNING, "Invalid startTime minute(%d) in detectionSchedule config entry %d", sm, i);
    return 0;
  }
  // With a null out pointer this merely tests for the key; an element without it is skipped before
  // time_member could log a warning.
  if (!json_object_object_get_ex(e, "endTime", nullptr)) return 0;
  int eh = 0, em = 0;
  if (!time_member(e, "endTime", i, &eh, &em)) return 0;
  if (eh < 0 || eh > 24) {
    log_write(kSchedTag, LOG_WARNING, "Invalid endTime hour(%d) in detectionScheduleconfig entry %d", eh, i);
    return 0;
  }
  if (em < 0 || em > 59) {
    log_write(kSchedTag, LOG_WARNING, "Invalid endTime minute(%d) in detectionSchedule config entry %d", em, i);
    return 0;
  }
  if (eh == 24) eh = 0;
  // A day off is stored as the one-minute window 00:00 to 00:01, so the marker hour 24 never
  // reaches the record.
  if (dayOff) {
    sh = 0;
    sm = 0;
    eh = 0;
    em = 1;
  }
  // Compared in minutes of the day: 08:30 to 17:45 is 510 against 1065 and passes. Equal times
  // pass too.
  if (eh * 60 + em < sh * 60 + sm) {
    log_write(kSchedTag, LOG_WARNING, "end time is before start time in detectionSchedule entry %d", i);
    return 0;
  }
  // Six bits hold each hour and minute, and weekDay sits on top. Day 2 from 08:30 to 17:45 gives
  // 2<<24 | 17<<18 | 45<<12 | 8<<6 | 30 = 38195742. As weekDay is at least 1, a valid key can't be
  // 0, which leaves 0 free to mean skipped.
  return static_cast<std::uint32_t>(weekDay) << 24 | static_cast<std::uint32_t>(eh) << 18 |
         static_cast<std::uint32_t>(em) << 12 | static_cast<std::uint32_t>(sh) << 6 | static_cast<std::uint32_t>(sm);
}

json_object* time_json(std::uint32_t hour, std::uint32_t minute) {
  json_object* t = json_object_new_object();
  json_object_object_add(t, "hour", json_object_new_int64(hour));
  json_object_object_add(t, "minute", json_object_new_int64(minute));
  return t;
}

// The match is exact and case-sensitive. The index found is what the record stores, so reordering
// a name table changes the meaning of stored values.
int name_index(const char* text, const char* const* names, int count) {
  for (int k = 0; k < count; ++k) {
    if (std::strcmp(text, names[k]) == 0) return k;
  }
  return -1;
}

// A named member (type or unit): its index, -1 (61) when missing or unknown,
// -2 (902) when null.
int named_member(json_object* e, const char* key, const char* const* names, int count, const char* what) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(e, key, &v)) {
    log_write(kProtTag, LOG_ERROR, "Field \"%s\" missing", key);
    return -1;
  }
  if (v == nullptr) return -2;
  const char* text = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
  int k = name_index(text, names, count);
  if (k < 0) log_write(kProtTag, LOG_ERROR, "Unknown %s: %s", what, text);
  return k;
}

// 0, 61 or 902 for one element into *out.
int protection(json_object* e, config_batteryProtection* out) {
  int type = named_member(e, "type", kBatteryTypeNames, 5, "battery type");
  // Tested before the general negative check, which would otherwise turn the null case into
  // ERR_NODATA.
  if (type == -2) return ERR_INVALID;
  if (type < 0) return ERR_NODATA;
  bool enabled = false;
  if (!configjson::get_bool(e, "enabled", &enabled)) {
    log_write(kProtTag, LOG_ERROR, "Field \"enabled\" missing");
    return ERR_NODATA;
  }
  int low = 0, high = 0;
  for (auto [key, value] : {std::pair<const char*, int*>{"low", &low}, {"high", &high}}) {
    Value r = int_member(e, key, value);
    if (r == Value::missing) {
      log_write(kProtTag, LOG_ERROR, "Field \"%s\" missing", key);
      return ERR_NODATA;
    }
    if (r == Value::bad || *value < 0) {
      log_write(kProtTag, LOG_ERROR, "Field \"%s\" is not an integer of 0 or more", key);
      return ERR_NODATA;
    }
  }
  int unit = named_member(e, "unit", kBatteryUnitNames, 2, "battery protection unit");
  if (unit == -2) return ERR_INVALID;
  if (unit < 0) return ERR_NODATA;
  *out = {type, enabled, low, high, unit};
  return ERR_NONE;
}

}  // namespace

int config_parseDetectionSchedule(json_object* array, config_scheduleEntry* schedule) {
  if (array == nullptr || schedule == nullptr || !json_object_is_type(array, json_type_array)) return ERR_INVALID;
  std::vector<std::uint32_t> keys;
  std::size_t n = json_object_array_length(array);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* e = json_object_array_get_idx(array, i);
    // Keys are collected first and unpacked at the end, so this early return has written nothing
    // to schedule.
    if (e == nullptr) return 1;
    if (!json_object_is_type(e, json_type_object)) {
      log_write(kSchedTag, LOG_WARNING, "detectionSchedule config entry %d is not an object", static_cast<int>(i));
      continue;
    }
    std::uint32_t key = schedule_key(e, static_cast<int>(i));
    // Once 28 keys are held, further valid elements are dropped without a log line; the limit
    // applies in array order, before sorting.
    if (key != 0 && keys.size() < kConfigScheduleEntries) keys.push_back(key);
  }
  // Orders by day, then end time, then start time: on one day 08:30 to 12:00 comes before 06:00 to
  // 17:45. Duplicates are kept and take a slot each.
  std::sort(keys.begin(), keys.end());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint32_t v = keys[k];
    // The shifts must mirror those in schedule_key. Slots past the last key aren't written, which
    // is why the caller has to clear the schedule first.
    schedule[k] = {v >> 24 & 0x7, v >> 6 & 0x3F, v & 0x3F, v >> 18 & 0x3F, v >> 12 & 0x3F};
  }
  return ERR_NONE;
}

int config_detectionScheduleToJson(json_object* array, const config_scheduleEntry* schedule) {
  if (array == nullptr || schedule == nullptr) return ERR_INVALID;
  // The first free slot ends the list, so entries must be contiguous from index 0; anything behind
  // a gap would not be written.
  for (std::size_t k = 0; k < kConfigScheduleEntries && schedule[k].weekDay != 0; ++k) {
    const config_scheduleEntry& s = schedule[k];
    json_object* e = json_object_new_object();
    json_object_object_add(e, "weekDay", json_object_new_int64(s.weekDay));
    json_object_object_add(e, "startTime", time_json(s.startHour, s.startMinute));
    json_object_object_add(e, "endTime", time_json(s.endHour, s.endMinute));
    // The array takes over the reference to e, so there is no put here.
    json_object_array_add(array, e);
  }
  return ERR_NONE;
}

int config_parseBatteryProtections(json_object* array, config_batteryProtections* record) {
  if (array == nullptr || record == nullptr || !json_object_is_type(array, json_type_array)) return ERR_INVALID;
  int n = static_cast<int>(json_object_array_length(array));
  if (n > static_cast<int>(kConfigBatteryProtections)) {
    log_write(kProtTag, LOG_ERROR, "Maximum batteryProtections elements is %d, got %d",
              static_cast<int>(kConfigBatteryProtections), n);
    return ERR_RANGE;
  }
  // Parsed into a copy: a bad element leaves the record as it was.
  config_batteryProtections next = *record;
  for (int i = 0; i < n; ++i) {
    json_object* e = json_object_array_get_idx(array, static_cast<std::size_t>(i));
    if (e == nullptr || !json_object_is_type(e, json_type_object)) {
      log_write(kProtTag, LOG_ERROR, "Element %d of batteryProtections is NULL", i);
      return ERR_NODATA;
    }
    int rc = protection(e, &next.entries[i]);
    if (rc != ERR_NONE) {
      log_write(kProtTag, LOG_ERROR, "Failed to parse batteryProtection item %s",
                json_object_to_json_string_ext(e, JSON_C_TO_STRING_PLAIN));
      return rc;
    }
  }
  // Entries from n upward keep their old contents and are ruled out by count alone. An empty array
  // therefore succeeds and sets count to 0.
  next.count = n;
  *record = next;
  return ERR_NONE;
}

int config_batteryProtectionsToJson(json_object* array, const config_batteryProtections* record) {
  if (array == nullptr || record == nullptr) return ERR_INVALID;
  // Keeps the loop inside entries even when the record holds a count outside 0 to 10.
  int count = std::clamp(record->count, 0, static_cast<int>(kConfigBatteryProtections));
  for (int i = 0; i < count; ++i) {
    const config_batteryProtection& p = record->entries[i];
    json_object* e = json_object_new_object();
    // An index outside the name table is written as "AA", and below any unit other than 1 becomes
    // "PERCENT", so the tables are never read out of bounds.
    json_object_object_add(e, "type", json_object_new_string(kBatteryTypeNames[p.type >= 0 && p.type < 5 ? p.type : 0]));
    json_object_object_add(e, "enabled", json_object_new_boolean(p.enabled));
    json_object_object_add(e, "low", json_object_new_int64(p.low));
    json_object_object_add(e, "high", json_object_new_int64(p.high));
    json_object_object_add(e, "unit", json_object_new_string(kBatteryUnitNames[p.unit == 1 ? 1 : 0]));
    json_object_array_add(array, e);
  }
  return ERR_NONE;
}
