#include "uplinkd/status/status.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/simcard/simcard.h"
#include "uplinkd/status/location.h"

namespace {

constexpr const char* kTag = "status";

// Guards the three values below. It is not recursive and the public functions take it themselves,
// so code that holds it must not call them.
std::mutex g_mutex;
status_batteryValues g_batteries{};
// Starts as the failed value, so a report made before the first reading carries no temperature.
std::int32_t g_temperature = kTemperatureFailed;
// Epoch seconds; 0 means not known yet, and statusReport then tries to fill it from the clock.
std::int64_t g_installDate = 0;

// The value comes from a link message and indexes a four-entry table, so the range is tested
// first: -1 or 4 gives "unknown".
const char* location_name(std::int32_t v) {
  return v >= 0 && v < 4 ? kBattLocationNames[v] : "unknown";
}
const char* type_name(std::int32_t v) { return v >= 0 && v < 5 ? kBatteryTypeNames[v] : "unknown"; }

// Limits a level for the report while the store keeps the raw value: 130 is logged and sent as
// 100.
std::uint32_t reported_percentage(std::uint32_t p) {
  if (p <= 100) return p;
  log_write(kTag, LOG_ERROR, "status: Battery level out of range: %d%%. Set to %d%%", static_cast<int>(p), 100);
  return 100;
}

// json-c passes ownership of v to o here, so callers must not release v afterwards.
void add(json_object* o, const char* key, json_object* v) { json_object_object_add(o, key, v); }

void add_batteries(json_object* status, const status_batteryValues& b) {
  std::uint32_t sum[3] = {0, 0, 0}, n[3] = {0, 0, 0};
  json_object* sources = json_object_new_array();
  for (std::int32_t i = 0; i < b.count; ++i) {
    const status_battery& e = b.entries[i];
    std::uint32_t p = reported_percentage(e.percentage);
    // The two trays share group 0; external is group 1 and internal group 2. A location outside
    // these gets -1: it is listed in powerSources but counts in no average.
    int group = e.location == 0 || e.location == 1 ? 0 : e.location == 2 ? 1 : e.location == 3 ? 2 : -1;
    if (group >= 0) {
      sum[group] += p;
      ++n[group];
    }
    json_object* s = json_object_new_object();
    add(s, "location", json_object_new_string(location_name(e.location)));
    add(s, "type", json_object_new_string(type_name(e.type)));
    add(s, "percentage", json_object_new_int64(p));
    add(s, "voltage", json_object_new_int(e.voltage));
    json_object_array_add(sources, s);
  }
  json_object* averages = json_object_new_array();
  // Whole-number average of the limited levels: trays at 50 and 75 give 125 / 2 = 62. A group
  // without entries gives 0, which also avoids a division by zero.
  for (int g = 0; g < 3; ++g) json_object_array_add(averages, json_object_new_int64(n[g] != 0 ? sum[g] / n[g] : 0));
  add(status, "batteries", averages);
  // The index is stored as received and can point past the entries, so it is checked before use.
  // Without an active entry the type falls back to a fixed name, while activePowerSource still
  // goes out unchanged.
  bool active = b.activePowerSource >= 0 && b.activePowerSource < b.count;
  add(status, "batteryType",
      json_object_new_string(active ? type_name(b.entries[b.activePowerSource].type) : "M-PAK-C2"));
  add(status, "activePowerSource", json_object_new_int(b.activePowerSource));
  add(status, "powerSources", sources);
}

void add_signal(json_object* status) {
  json_object* s = json_object_new_object();
  StatusTestSeam& seam = status_testSeam();
  status_registration reg{};
  if (!seam.cell_getRegistration(&reg)) reg = status_registration{};
  char imsi[32] = "";
  if (!seam.sim_getImsi(imsi, sizeof imsi)) imsi[0] = '\0';
  add(s, "bar", json_object_new_int(seam.cell_getSignalBars()));
  add(s, "mnc", json_object_new_int(reg.mnc));
  add(s, "type", json_object_new_string(reg.type));
  add(s, "mcc", json_object_new_int(reg.mcc));
  add(s, "dBm", json_object_new_int(seam.sim_getRsrp()));
  add(s, "imsi", json_object_new_string(imsi));
  add(s, "cellid", json_object_new_int64(reg.cellId));
  add(s, "lac", json_object_new_int64(reg.lac));
  add(status, "signal", s);
}

void add_notifications(json_object* status, const status_batteryValues& b) {
  json_object* list = json_object_new_array();
  bool low = true;
  for (std::int32_t i = 0; i < b.count; ++i) low = low && b.entries[i].percentage < 15;
  if (low) json_object_array_add(list, json_object_new_string("low_battery"));
  const char* sd = nullptr;
  switch (status_testSeam().sdcard_getState()) {
    case 2: sd = "bad_sd_format"; break;
    case 3: sd = "sd_card_one_partition"; break;
    case 4:
    case 5: sd = "missing_sd_card"; break;
    default: break;
  }
  if (sd != nullptr) json_object_array_add(list, json_object_new_string(sd));
  if (json_object_array_length(list) > 0) {
    add(status, "notifications", list);
  } else {
    json_object_put(list);
  }
}

}  // namespace

// Returns a copy, so the caller can read it without the lock while a new message replaces the
// store.
status_batteryValues status_getBatteryValues() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_batteries;
}

std::uint32_t status_getBatteryLevel() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto& b = g_batteries;
  if (b.activePowerSource < 0 || b.activePowerSource >= b.count) return 0;
  return b.entries[b.activePowerSource].percentage;
}

void status_setTemperature(std::int32_t fahrenheit) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_temperature = fahrenheit;
}

void status_setInstallDate(std::int64_t epoch) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installDate = epoch;
}

void status_setFuelGauge(std::uint32_t activeSource, const binding_battery* batteries, std::size_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Clears everything first, so that a shorter message leaves none of the previous batteries
  // behind.
  g_batteries = status_batteryValues{};
  g_batteries.activePowerSource = static_cast<std::int32_t>(activeSource);
  // A null list gives zero entries whatever count says; otherwise a count of 8 is cut to 6, the
  // size of the array.
  std::size_t n = batteries != nullptr ? std::min(count, kStatusBatteries) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    g_batteries.entries[i] = {static_cast<std::int32_t>(batteries[i].location),
                              static_cast<std::int32_t>(batteries[i].type), batteries[i].percentage,
                              static_cast<std::int32_t>(batteries[i].voltage)};
  }
  g_batteries.count = static_cast<std::int32_t>(n);
}

void status_setCameraStatus(std::int32_t fahrenheit, std::int32_t installEpoch) {
  // The lock is taken once in each setter, so a report in between can pair the new temperature
  // with the old date. Holding g_mutex around these calls would deadlock.
  status_setTemperature(fahrenheit);
  if (installEpoch != 0) status_setInstallDate(installEpoch);
}

int statusReport(json_object* object) {
  if (object == nullptr) return ERR_INVALID;
  status_batteryValues batteries;
  std::int32_t temperature;
  std::int64_t installDate;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installDate == 0) {
      // Fixed at "now" only while the clock is set: an unset clock would
      // keep a date of 1970 for good.
      std::int64_t now = date_now(false);
      if (date_isClockValid(now)) g_installDate = now;
    }
    batteries = g_batteries;
    temperature = g_temperature;
    installDate = g_installDate;
  }
  json_object* status = json_object_new_object();
  char text[64];
  add(status, "model", json_object_new_string(getModelName()));
  add(status, "version", json_object_new_string(getFirmwareVersion()));
  if (date_formatIso(text, sizeof text) != ERR_NONE) text[0] = '\0';
  add(status, "lastUpdate", json_object_new_string(text));
  add_batteries(status, batteries);
  add_signal(status);
  std::uint64_t size = 0, used = 0;
  if (status_testSeam().sdcard_getSpace(&size, &used) != ERR_NONE) size = used = 0;
  json_object* memory = json_object_new_object();
  add(memory, "size", json_object_new_int64(static_cast<std::int64_t>(size)));
  add(memory, "used", json_object_new_int64(static_cast<std::int64_t>(used)));
  add(status, "memory", memory);
  if (temperature != kTemperatureFailed) {
    // A failed reading is left out rather than sent as a plausible 123 °C.
    json_object* t = json_object_new_object();
    bool fahrenheit = config_getTempUnit() == 2;
    add(t, "value", json_object_new_int(fahrenheit ? temperature : util_fahrenheitToCelsius(temperature)));
    add(t, "unit", json_object_new_string(fahrenheit ? "F" : "C"));
    add(status, "temperature", t);
  }
  char iccid[32] = "";
  if (!status_testSeam().sim_getIccid(iccid, sizeof iccid)) iccid[0] = '\0';
  add(status, "sim", json_object_new_string(iccid));
  if (installDate == 0 || date_formatUtc(static_cast<std::time_t>(installDate), text, sizeof text) != ERR_NONE) {
    text[0] = '\0';
  }
  add(status, "installDate", json_object_new_string(text));
  add(status, "modemFirmware", json_object_new_string(modem_getFirmwareRevision()));
  json_object* capability = json_object_new_object();
  add(capability, "hdRequest", json_object_new_boolean(1));
  add(capability, "video", json_object_new_boolean(1));
  add(capability, "iot", json_object_new_boolean(1));
  add(status, "capability", capability);
  add_notifications(status, batteries);
  location_fromGps(status);
  if (config_isQLocatorEnabled()) location_fromQuecLocator(status);
  char hash[64];
  if (status_testSeam().apn_getListHash(hash, sizeof hash) == ERR_NONE)
    add(status, "apnListHash", json_object_new_string(hash));
  json_object* simList = status_testSeam().sim_toJson();
  add(status, "sims", simList != nullptr ? simList : json_object_new_array());
  add(object, "status", status);
  return ERR_NONE;
}

char* status_removeKeys(const char* text, char* destination, const char* const* keys, std::size_t count) {
  if (text == nullptr || destination == nullptr || (keys == nullptr && count > 0)) return nullptr;
  json_object* root = json_tokener_parse(text);
  if (root == nullptr || !json_object_is_type(root, json_type_object)) {
    // json_object_put accepts null, so a failed parse and a root that is no object can share this
    // exit.
    json_object_put(root);
    return nullptr;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] != nullptr) json_object_object_del(root, keys[i]);
  }
  // The returned text belongs to root, so it has to be measured and copied before root is
  // released.
  const char* out = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  char* result = nullptr;
  // A text of exactly 8192 characters still fits, with its terminator in byte 8193. A longer one
  // leaves destination untouched.
  if (std::strlen(out) <= kStatusRemoveKeysMax) {
    std::snprintf(destination, kStatusRemoveKeysMax + 1, "%s", out);
    result = destination;
  }
  json_object_put(root);
  return result;
}

namespace {

bool cell_registration(status_registration* out) {
  if (out == nullptr) return false;
  cell_state s = cell_getState();
  if (s.mcc[0] == '\0') return false;
  out->mcc = std::atoi(s.mcc);
  out->mnc = std::atoi(s.mnc);
  std::snprintf(out->type, sizeof out->type, "%s", s.radioTech);
  out->cellId = s.cellId;
  out->lac = s.areaCode;
  return true;
}
bool current_iccid(char* out, std::size_t size) { return sim_getSlotIccid(3, out, size); }
int card_space(std::uint64_t* size, std::uint64_t* used) {
  sdcard_space s{};
  sdcard_getSpace(&s);
  *size = s.sizeMiB;
  *used = s.usedMiB;
  return ERR_NONE;
}
int card_state() {
  int s = kSdUnknown;
  sdcard_getState(&s);
  return s;
}

}  // namespace

StatusTestSeam::StatusTestSeam()
    : cell_getSignalBars(::cell_getSignalBars),
      cell_getRegistration(cell_registration),
      sim_getRsrp(::sim_getRsrp),
      sim_getImsi(::sim_getImsi),
      sim_getIccid(current_iccid),
      sim_toJson(::sim_toJson),
      apn_getListHash(::apn_getListHash),
      sdcard_getSpace(card_space),
      sdcard_getState(card_state) {}

StatusTestSeam& status_testSeam() {
  static StatusTestSeam seam;
  return seam;
}

// Puts the store back to its starting values; functions set in status_slots() stay in place.
void status_resetForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_batteries = status_batteryValues{};
  g_temperature = kTemperatureFailed;
  g_installDate = 0;
}
