// The status store (what the ISP reports about its batteries and itself)
// and the "status" object of the camera document. Log tag "status".
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>


struct binding_battery;

inline constexpr std::size_t kStatusBatteries = 6;
inline constexpr std::int32_t kTemperatureFailed = 255;
inline constexpr std::size_t kStatusRemoveKeysMax = 8192;

inline constexpr const char* kBattLocationNames[] = {"TRAY1", "TRAY2", "EXTERNAL", "INTERNAL"};

struct status_battery {
  std::int32_t location;  // 0 TRAY1, 1 TRAY2, 2 EXTERNAL, 3 INTERNAL
  std::int32_t type;      // 0 AA, 1 AA_LIT, 2 M-PAK-C2, 3 USB, 4 SOLAR
  std::uint32_t percentage;
  std::int32_t voltage;
};

struct status_batteryValues {
  std::int32_t activePowerSource;
  std::int32_t count;  // 0..6
  status_battery entries[kStatusBatteries];
};

// The radio registration as the cellular module reports it.
struct status_registration {
  std::int32_t mcc;
  std::int32_t mnc;
  char type[16];  // radio technology name
  std::int64_t cellId;
  std::int64_t lac;
};

// ---- store ----------------------------------------------------------------------

status_batteryValues status_getBatteryValues();
// Percentage of the active entry; 0 without one.
std::uint32_t status_getBatteryLevel();
void status_setTemperature(std::int32_t fahrenheit);
void status_setInstallDate(std::int64_t epoch);
// The fuel-gauge message: entries beyond six are dropped.
void status_setFuelGauge(std::uint32_t activeSource, const binding_battery* batteries, std::size_t count);
// The camera status message; an install epoch of 0 keeps the stored one.
void status_setCameraStatus(std::int32_t fahrenheit, std::int32_t installEpoch);

// ---- report ---------------------------------------------------------------------

// Adds "status" to object: 0, or 902 without an object.
int statusReport(json_object* object);

// Parses text, deletes each listed key and copies the JSON text to
// destination (kStatusRemoveKeysMax + 1 bytes). destination, or nullptr for
// a missing argument, a text that does not parse or a result that does not
// fit (never a cut text).
char* status_removeKeys(const char* text, char* destination, const char* const* keys, std::size_t count);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// status_testSeam() = {}).
struct StatusTestSeam {
  StatusTestSeam();
  int (*cell_getSignalBars)();
  // false while no network was seen.
  bool (*cell_getRegistration)(status_registration* out);
  // RSRP on LTE, else RSSI.
  int (*sim_getRsrp)();
  bool (*sim_getImsi)(char* out, std::size_t size);
  // The ICCID of the current SIM.
  bool (*sim_getIccid)(char* out, std::size_t size);
  // A new array of the SIM slots.
  json_object* (*sim_toJson)();
  // 0 with the hash text.
  int (*apn_getListHash)(char* out, std::size_t size);
  // 0 with the card's total and used space in MiB.
  int (*sdcard_getSpace)(std::uint64_t* sizeMiB, std::uint64_t* usedMiB);
  int (*sdcard_getState)();
};
StatusTestSeam& status_testSeam();

void status_resetForTest();
