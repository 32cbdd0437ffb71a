// The status store and the "status" object.
#include "uplinkd/status/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "tests/uplinkd/modem_root_test.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/status/location.h"

namespace {

// The slot stub set in SetUp captures nothing, so the SD card state it returns lives here. SetUp
// puts it back to 0, a state that adds no notification.
int g_sdState = 0;

class Status : public uplinkdtest::ModemRootTest {
 protected:
  void SetUp() override {
    ModemRootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
    status_resetForTest();
    location_resetForTest();
    g_sdState = 0;
    // No cellular, SIM or card modules and no MCU in this process: their
    // parts of the report are empty.
    StatusTestSeam& s = status_testSeam();
    s.cell_getSignalBars = [] { return 0; };
    s.cell_getRegistration = [](status_registration*) { return false; };
    s.sim_getRsrp = [] { return 0; };
    s.sim_getImsi = [](char*, std::size_t) { return false; };
    s.sim_getIccid = [](char*, std::size_t) { return false; };
    s.sim_toJson = []() -> json_object* { return nullptr; };
    s.apn_getListHash = [](char*, std::size_t) { return 1; };
    s.sdcard_getSpace = [](std::uint64_t*, std::uint64_t*) { return 1; };
    s.sdcard_getState = [] { return g_sdState; };
    location_testSeam().setWatchdogTimeout = [](int) { return 0; };
  }
  void TearDown() override {
    status_testSeam() = {};
    location_testSeam() = {};
    RootTest::TearDown();
  }
  // The "status" object of a report.
  json_object* report() {
    json_object* o = json_object_new_object();
    EXPECT_EQ(statusReport(o), 0);
    json_object* s = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(o, "status", &s));
    json_object_get(s);
    json_object_put(o);
    return s;
  }
  static std::string text(json_object* o, const char* key) {
    json_object* v = json_object_object_get(o, key);
    return v != nullptr ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN) : "(none)";
  }
};

// One fuel gauge reading and the report texts expected from it, written as text() returns them.
struct BatteryCase {
  const char* name;
  // An index into entries, not a location code: with active 1 and entries at locations 0 and 3,
  // the type comes from the entry at location 3. It may lie past the end.
  std::uint32_t active;
  // Each entry is location code, type code, percentage and voltage; {1, 1, 60, 1400} is reported
  // as TRAY2, AA_LIT, 60 and 1400.
  std::vector<binding_battery> entries;
  // Three levels: the mean of the entries at locations 0 and 1, then location 2, then location 3.
  // Levels of 80 and 60 in the two trays give 70; a tray without an entry does not pull the mean
  // down, so 80 alone stays 80.
  const char* batteries;
  // The type of the active entry. With no entry at that index the report falls back to "M-PAK-C2".
  const char* type;
  // nullptr leaves powerSources unchecked for the case.
  const char* sources;
  const char* notifications;
  int errors;  // out-of-range lines
};

TEST_F(Status, BatteryTable) {
  const BatteryCase cases[] = {
      {"two trays and external", 0, {{0, 0, 80, 1500}, {1, 1, 60, 1400}, {2, 4, 0, 0}}, "[70,0,0]", "\"AA\"",
       R"([{"location":"TRAY1","type":"AA","percentage":80,"voltage":1500},)"
       R"({"location":"TRAY2","type":"AA_LIT","percentage":60,"voltage":1400},)"
       R"({"location":"EXTERNAL","type":"SOLAR","percentage":0,"voltage":0}])",
       "(none)", 0},
      {"active index one", 1, {{0, 0, 80, 1}, {3, 3, 40, 2}}, "[80,0,40]", "\"USB\"", nullptr, "(none)", 0},
      {"above 100 sent as 100", 0, {{2, 2, 130, 1}}, "[0,100,0]", "\"M-PAK-C2\"",
       R"([{"location":"EXTERNAL","type":"M-PAK-C2","percentage":100,"voltage":1}])", "(none)", 1},
      {"no entries", 0, {}, "[0,0,0]", "\"M-PAK-C2\"", "[]", R"(["low_battery"])", 0},
      {"active beyond the entries", 5, {{0, 1, 50, 1}}, "[50,0,0]", "\"M-PAK-C2\"", nullptr, "(none)", 0},
      {"all below 15", 0, {{0, 0, 14, 1}, {1, 0, 3, 1}}, "[8,0,0]", "\"AA\"", nullptr, R"(["low_battery"])", 0},
      // The boundary: 14 % is low, 15 % is not, for one source or any of them.
      {"one at 14", 0, {{0, 0, 14, 1}}, "[14,0,0]", "\"AA\"", nullptr, R"(["low_battery"])", 0},
      {"one at 15", 0, {{0, 0, 15, 1}}, "[15,0,0]", "\"AA\"", nullptr, "(none)", 0},
      {"14 and 15", 0, {{0, 0, 14, 1}, {1, 0, 15, 1}}, "[14,0,0]", "\"AA\"", nullptr, "(none)", 0},
      {"unknown codes", 0, {{9, 7, 50, 1}}, "[0,0,0]", "\"unknown\"",
       R"([{"location":"unknown","type":"unknown","percentage":50,"voltage":1}])", "(none)", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clear_log();
    status_setFuelGauge(k.active, k.entries.data(), k.entries.size());
    json_object* s = report();
    EXPECT_EQ(text(s, "batteries"), k.batteries);
    EXPECT_EQ(text(s, "batteryType"), k.type);
    EXPECT_EQ(text(s, "activePowerSource"), std::to_string(k.active));
    if (k.sources != nullptr) {
      EXPECT_EQ(text(s, "powerSources"), k.sources);
    }
    EXPECT_EQ(text(s, "notifications"), k.notifications);
    EXPECT_EQ(log_count("status: Battery level out of range: 130%. Set to 100%"), k.errors);
    json_object_put(s);
  }
}

TEST_F(Status, MoreThanSixEntriesDropped) {
  // Nine equal entries, so the level must be 50 whichever six are kept.
  std::vector<binding_battery> many(9, binding_battery{0, 0, 50, 1});
  status_setFuelGauge(0, many.data(), many.size());
  EXPECT_EQ(status_getBatteryValues().count, 6);
  EXPECT_EQ(status_getBatteryLevel(), 50u);
}

TEST_F(Status, SdNotifications) {
  // A level of 50 keeps the low battery notice out, so the loop sees only what the card state
  // adds.
  const binding_battery half[] = {{0, 0, 50, 1}};
  status_setFuelGauge(0, half, 1);
  struct {
    int state;
    const char* notifications;
  } const cases[] = {{0, "(none)"},
                     {1, "(none)"},
                     {2, R"(["bad_sd_format"])"},
                     {3, R"(["sd_card_one_partition"])"},
                     {4, R"(["missing_sd_card"])"},
                     {5, R"(["missing_sd_card"])"}};
  for (const auto& k : cases) {
    g_sdState = k.state;
    json_object* s = report();
    EXPECT_EQ(text(s, "notifications"), k.notifications) << k.state;
    json_object_put(s);
  }
  // With both causes present the two notices share one array, the battery's first.
  const binding_battery low[] = {{0, 0, 5, 1}};
  status_setFuelGauge(0, low, 1);
  g_sdState = 4;
  json_object* s = report();
  EXPECT_EQ(text(s, "notifications"), R"(["low_battery","missing_sd_card"])");
  json_object_put(s);
}

TEST_F(Status, Temperature) {
  // The store takes Fahrenheit and the report converts: (77 - 32) * 5 / 9 = 25. Changing only the
  // unit afterwards gives 77 again from the same stored reading.
  status_setTemperature(77);
  config_update([](config_t& c) { std::strcpy(c.tempUnit, "C"); });
  json_object* s = report();
  EXPECT_EQ(text(s, "temperature"), R"({"value":25,"unit":"C"})");
  json_object_put(s);
  config_update([](config_t& c) { std::strcpy(c.tempUnit, "F"); });
  s = report();
  EXPECT_EQ(text(s, "temperature"), R"({"value":77,"unit":"F"})");
  json_object_put(s);
  // A failed reading is not sent as a temperature.
  status_setTemperature(kTemperatureFailed);
  s = report();
  EXPECT_EQ(text(s, "temperature"), "(none)");
  json_object_put(s);
}

TEST_F(Status, InstallDateFixedOnceAndKept) {
  status_setCameraStatus(70, 1700000000);
  json_object* s = report();
  EXPECT_EQ(text(s, "installDate"), "\"2023-11-14 22:13:20\"");
  json_object_put(s);
  // An epoch of 0 carries no date and must not wipe the one already stored.
  status_setCameraStatus(70, 0);
  s = report();
  EXPECT_EQ(text(s, "installDate"), "\"2023-11-14 22:13:20\"");
  json_object_put(s);
}

TEST_F(Status, BindingsReachTheStore) {
  const binding_battery b[] = {{1, 1, 42, 7}};
  bindings_testSeam().status_setFuelGauge(0, b, 1);
  EXPECT_EQ(status_getBatteryLevel(), 42u);
  EXPECT_EQ(status_getBatteryValues().entries[0].voltage, 7);
}

// The values all differ, so a swapped field, such as mcc for mnc, shows in the golden text.
bool registration(status_registration* r) {
  *r = {302, 610, "LTE", 123456, 789};
  return true;
}

TEST_F(Status, GoldenObject) {
  StatusTestSeam& s = status_testSeam();
  s.cell_getSignalBars = [] { return 3; };
  s.cell_getRegistration = registration;
  s.sim_getRsrp = [] { return -95; };
  s.sim_getImsi = [](char* out, std::size_t n) { return std::snprintf(out, n, "302610123456789") > 0; };
  s.sim_getIccid = [](char* out, std::size_t n) { return std::snprintf(out, n, "8930261012345678901") > 0; };
  s.sim_toJson = [] { return json_tokener_parse(R"([{"sim":"8930","priority":1}])"); };
  s.apn_getListHash = [](char* out, std::size_t n) { return std::snprintf(out, n, "abc123") > 0 ? 0 : 1; };
  s.sdcard_getSpace = [](std::uint64_t* size, std::uint64_t* used) {
    *size = 30000;
    *used = 1200;
    return 0;
  };
  ASSERT_EQ(gps_writePositionFile(45.5, -73.5), 0);
  const binding_battery b[] = {{0, 1, 80, 1500}, {2, 4, 60, 5000}};
  status_setFuelGauge(1, b, 2);
  status_setCameraStatus(77, 1700000000);
  json_object* st = report();
  // The times are now: check their form, then replace them.
  std::string last = json_object_get_string(json_object_object_get(st, "lastUpdate"));
  EXPECT_EQ(last.size(), 24u) << last;
  EXPECT_EQ(last.substr(19), ".000Z");
  json_object_object_add(st, "lastUpdate", json_object_new_string("T"));
  json_object* coords = json_object_array_get_idx(json_object_object_get(st, "coordinates"), 0);
  ASSERT_NE(coords, nullptr);
  json_object_object_add(coords, "dateTime", json_object_new_string("T"));
  std::string golden =
      R"({"model":"RQZ","version":"1.6.0-5-gf6b5e88","lastUpdate":"T","batteries":[80,60,0],)"
      R"("batteryType":"SOLAR","activePowerSource":1,"powerSources":[)"
      R"({"location":"TRAY1","type":"AA_LIT","percentage":80,"voltage":1500},)"
      R"({"location":"EXTERNAL","type":"SOLAR","percentage":60,"voltage":5000}],)"
      R"("signal":{"bar":3,"mnc":610,"type":"LTE","mcc":302,"dBm":-95,"imsi":"302610123456789",)"
      R"("cellid":123456,"lac":789},"memory":{"size":30000,"used":1200},)"
      R"("temperature":{"value":77,"unit":"F"},"sim":"8930261012345678901",)"
      R"("installDate":"2023-11-14 22:13:20","modemFirmware":"EG91NAXGAR07A07M4G",)"
      R"("capability":{"hdRequest":true,"video":true,"iot":true},)"
      R"("coordinates":[{"dateTime":"T","latitude":"N45 30.000000","longitude":"W73 30.000000",)"
      R"("position":{"type":"Point","coordinates":[-73.5,45.5]}}],)"
      R"("apnListHash":"abc123","sims":[{"sim":"8930","priority":1}]})";
  EXPECT_EQ(json_object_to_json_string_ext(st, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE), golden);
  json_object_put(st);
}

// The position file stays in place throughout, so only the firmware name, read again by
// modem_readFirmware, can make the coordinates disappear.
TEST_F(Status, NoGpsModuleNoCoordinates) {
  ASSERT_TRUE(modemsim::set_value("firmware", "EG91EXGAR08A01M1G"));
  ASSERT_EQ(modem_readFirmware(), 0);
  ASSERT_EQ(gps_writePositionFile(1.0, 2.0), 0);
  json_object* s = report();
  // Shows that the stored position is usable before the firmware changes; otherwise the missing
  // key below would prove nothing.
  EXPECT_NE(text(s, "coordinates"), "(none)");
  json_object_put(s);
  ASSERT_TRUE(modemsim::set_value("firmware", "EG91EGAR08A01M1G"));
  ASSERT_EQ(modem_readFirmware(), 0);
  s = report();
  EXPECT_EQ(text(s, "coordinates"), "(none)");
  json_object_put(s);
  // Without the module both calls return 19.
  EXPECT_EQ(gpsManager_start(), 19);
  EXPECT_EQ(gpsManager_acquire(1), 19);
}

TEST_F(Status, NoObject) { EXPECT_EQ(statusReport(nullptr), 902); }

TEST(StatusRemoveKeys, Cases) {
  // Room for the longest result and its terminating null.
  static char out[kStatusRemoveKeysMax + 1];
  // A key that the document lacks is passed over and does not make the call fail.
  const char* keys[] = {"s3token", "ssl", "absent"};
  EXPECT_STREQ(status_removeKeys(R"({"a":1,"s3token":"x","ssl":{"host":"h"}})", out, keys, 3), R"({"a":1})");
  EXPECT_EQ(status_removeKeys("{broken", out, keys, 3), nullptr);
  EXPECT_EQ(status_removeKeys(nullptr, out, keys, 3), nullptr);
  EXPECT_EQ(status_removeKeys("{}", nullptr, keys, 3), nullptr);
  // The value alone fills the limit, and the 8 characters around it push the result past what out
  // may hold, so the call must return nullptr.
  std::string big = R"({"a":")" + std::string(kStatusRemoveKeysMax, 'x') + "\"}";
  std::strcpy(out, "kept");
  EXPECT_EQ(status_removeKeys(big.c_str(), out, keys, 3), nullptr);
}

}  // namespace
