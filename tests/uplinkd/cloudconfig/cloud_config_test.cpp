// The cloud's config and iot objects, the SD card request files and the
// pause request.
#include "uplinkd/cloudconfig/cloud_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/config.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class CloudConfig : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
    cloudConfig_resetForTest();
    // No media decryption in this process.
    cloudConfig_testSeam().config_startDecoding = +[](bool, bool) { return -1; };
    config_setDefaults();
    util_setUtcOffsetSource(nullptr);
    mkdir(root.path("/media").c_str(), 0755);
    mkdir(root.path("/media/sdcard").c_str(), 0755);
  }
  void TearDown() override {
    cloudConfig_resetForTest();
    util_setUtcOffsetSource(nullptr);
    RootTest::TearDown();
  }
  // Applies {"config": text} from the cloud.
  void apply(const std::string& text, const std::string& iot = "") {
    json_object* c = json_tokener_parse(text.c_str());
    ASSERT_NE(c, nullptr) << text;
    json_object* i = iot.empty() ? nullptr : json_tokener_parse(iot.c_str());
    EXPECT_EQ(config_setConfigObject(c, i), 0);
    json_object_put(c);
    json_object_put(i);
  }
  void card(const char* name, const std::string& text) {
    ASSERT_TRUE(write_file(root.path(std::string("/media/sdcard/") + name), text));
  }
};

struct Case {
  const char* name;
  const char* config;
  std::function<void(config_t&)> prepare;  // before the apply
  std::function<void(const config_t&)> check;
  const char* logged;  // a text the log must hold once, or ""
};

TEST_F(CloudConfig, ObjectsToFields) {
  const Case cases[] = {
      {"absent ssl resets host", "{}", [](config_t& c) { std::strcpy(c.apiHost, "staging.example.com"); },
       [](const config_t& c) { EXPECT_STREQ(c.apiHost, config_getDefaultApiHost()); }, ""},
      {"empty ssl keeps host", R"({"ssl": {}})", [](config_t& c) { std::strcpy(c.apiHost, "staging.example.com"); },
       [](const config_t& c) { EXPECT_STREQ(c.apiHost, "staging.example.com"); }, ""},
      {"host with port", R"({"ssl": {"host": "api-2.example.com:8443"}})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.apiHost, "api-2.example.com:8443"); }, ""},
      {"host with a path refused", R"({"ssl": {"host": "evil.com/x?y"}})",
       [](config_t& c) { std::strcpy(c.apiHost, "a.example.com"); },
       [](const config_t& c) { EXPECT_STREQ(c.apiHost, "a.example.com"); }, "Refused API host"},
      {"host with a bad port refused", R"({"ssl": {"host": "a.com:99999"}})",
       [](config_t& c) { std::strcpy(c.apiHost, "a.example.com"); },
       [](const config_t& c) { EXPECT_STREQ(c.apiHost, "a.example.com"); }, "Refused API host"},
      {"absent formatSdCard sets both", "{}", [](config_t& c) { c.formatSdCard = {false, false}; },
       [](const config_t& c) {
         EXPECT_TRUE(c.formatSdCard.validation_active);
         EXPECT_TRUE(c.formatSdCard.sdformat_active);
       },
       ""},
      {"formatSdCard members", R"({"formatSdCard": {"sdformat_active": false}})",
       [](config_t& c) { c.formatSdCard = {false, true}; },
       [](const config_t& c) {
         EXPECT_FALSE(c.formatSdCard.validation_active);
         EXPECT_FALSE(c.formatSdCard.sdformat_active);
       },
       ""},
      {"absent keepAlive gives 4", "{}", [](config_t& c) { c.keepAliveInterval = 9; },
       [](const config_t& c) { EXPECT_EQ(c.keepAliveInterval, 4); }, ""},
      {"keepAlive 21 gives 4", R"({"keepAliveInterval": 21})", nullptr,
       [](const config_t& c) { EXPECT_EQ(c.keepAliveInterval, 4); }, ""},
      {"keepAlive 20 kept", R"({"keepAliveInterval": 20})", nullptr,
       [](const config_t& c) { EXPECT_EQ(c.keepAliveInterval, 20); }, ""},
      {"AA_LIT both trays", R"({"batteryType": "AA_LIT"})", nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.batteryType, 1);
         EXPECT_EQ(c.batteryTypeSecondTray, 1);
       },
       ""},
      {"AA then AA_LIT", R"({"batteryType": "AA", "batteryTypeSecondTray": "AA_LIT"})", nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.batteryType, 0);
         EXPECT_EQ(c.batteryTypeSecondTray, 1);
       },
       ""},
      {"unknown captureMode silent", R"({"captureMode": "burst"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.captureMode, "photo"); }, ""},
      {"captureMode hybrid", R"({"captureMode": "hybrid"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.captureMode, "hybrid"); }, ""},
      {"unknown dateFormat", R"({"dateFormat": "ymd"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.dateFormat, "mdy"); }, "Received unknown dateFormat value: ymd"},
      {"dateFormat dmy", R"({"dateFormat": "dmy"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.dateFormat, "dmy"); }, ""},
      {"unknown quality", R"({"quality": "ultra"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.quality, "normal"); }, "Received unknown quality value: ultra"},
      {"quality high", R"({"quality": "high"})", nullptr, [](const config_t& c) { EXPECT_STREQ(c.quality, "high"); },
       ""},
      {"temperature unit first letter", R"({"temperatureUnit": "Celsius"})", nullptr,
       [](const config_t& c) { EXPECT_STREQ(c.tempUnit, "C"); }, ""},
      {"text cuts", R"({"sensitivity": {"level": "mediumhighest"}, "irIntensity": "nolowglowX",
         "wdLEDStatus": "blinking_disabled_plus", "warningLED": {"pattern": "fastblinking_x",
         "closingMechanism": "doubleCycleXY"}})",
       nullptr,
       [](const config_t& c) {
         EXPECT_STREQ(c.sensitivity.level, "mediumhi");
         EXPECT_STREQ(c.irIntensity, "nolowgl");
         EXPECT_STREQ(c.wdLEDStatus, "blinking_disabled_");
         EXPECT_STREQ(c.warningLED.pattern, "fastblinkin");
         EXPECT_STREQ(c.warningLED.closingMechanism, "doubleCycle");
       },
       ""},
      {"coercions", R"({"motionDelay": "42", "videoLength": "abc", "capture": 1, "transmitAuto": null,
         "transmitUser": [], "cellular": "yes", "multiShot": 3.9})",
       [](config_t& c) { c.transmitUser = true; },
       [](const config_t& c) {
         EXPECT_EQ(c.motionDelay, 42);
         EXPECT_EQ(c.videoLength, 0);
         EXPECT_TRUE(c.capture);
         EXPECT_FALSE(c.transmitAuto);
         EXPECT_FALSE(c.transmitUser);
         EXPECT_TRUE(c.cellular);
         EXPECT_EQ(c.multiShot, 3);
       },
       ""},
      {"numbers beyond 32 bits clamp", R"({"minimumSDCardFreeSpaceMB": 99999999999})", nullptr,
       [](const config_t& c) { EXPECT_EQ(c.minimumSDCardFreeSpaceMB, 2147483647); }, ""},
      {"renamed keys", R"({"timeLapse": 600, "transmitTime": {"hour": 5}, "smallPicWidth": 640})", nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.timelapseDelay, 600);
         EXPECT_EQ(c.transmitTime.hour, 5);
         EXPECT_EQ(c.transmitTime.minute, 0);
         EXPECT_EQ(c.smallPicWidth, 640);
       },
       ""},
      {"qFactor clamps", R"({"image": {"quality": {"qFactorDay": 256, "qFactorNight": 150}, "transmit": {"maxSize": 7}}})",
       nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.image.quality.qFactorDay, 1);
         EXPECT_EQ(c.image.quality.qFactorNight, 100);
         EXPECT_EQ(c.image.transmit.maxSize, 7);
         EXPECT_EQ(c.image.transmit.minSize, 1);
       },
       ""},
      {"atomic flags", R"({"gps": false, "qLocator": true, "instantMode": true})", nullptr,
       [](const config_t& c) {
         EXPECT_FALSE(c.gps);
         EXPECT_TRUE(c.qLocator);
         EXPECT_TRUE(c.instantMode);
       },
       ""},
      {"service flags from the cloud", R"({"labMode": true, "forceFlashMcu": true, "testMcuMainStateWDT": true})",
       nullptr,
       [](const config_t& c) {
         EXPECT_TRUE(c.labMode);
         EXPECT_TRUE(c.forceFlashMcu);
         EXPECT_TRUE(c.testMcuMainStateWDT);
       },
       ""},
      {"signal threshold members", R"({"signalThreshold": {"dbDeltaLTE": 7}})", nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.signalThreshold.dbDeltaLTE, 7);
         EXPECT_EQ(c.signalThreshold.dbThresholdLTE, -101);
       },
       ""},
      {"schedule replaced", R"({"detectionSchedule": [{"weekDay": 2, "startTime": {"hour": 1, "minute": 2},
         "endTime": {"hour": 3, "minute": 4}}]})",
       [](config_t& c) { c.detectionSchedule[5] = {7, 1, 1, 2, 2}; },
       [](const config_t& c) {
         EXPECT_EQ(c.detectionSchedule[0].weekDay, 2u);
         EXPECT_EQ(c.detectionSchedule[0].endMinute, 4u);
         EXPECT_EQ(c.detectionSchedule[5].weekDay, 0u);
       },
       ""},
      {"bad battery protections keep the old", R"({"batteryProtections": [{"type": "AA", "enabled": true,
         "low": 1, "high": 2, "unit": "PERCENT"}, {"type": "NOPE"}]})",
       [](config_t& c) {
         c.batteryProtections.count = 1;
         c.batteryProtections.entries[0] = {3, true, 10, 20, 1};
       },
       [](const config_t& c) {
         EXPECT_EQ(c.batteryProtections.count, 1);
         EXPECT_EQ(c.batteryProtections.entries[0].type, 3);
         EXPECT_EQ(c.batteryProtections.entries[0].low, 10);
       },
       "batteryProtections refused"},
      {"pause with milliseconds", R"({"pauseCamera": {"startTime": 1700000000000, "duration": 30}})", nullptr,
       [](const config_t& c) {
         EXPECT_EQ(c.pauseCamera.startTime, 1700000000);
         EXPECT_EQ(c.pauseCamera.duration, 30);
       },
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config_setDefaults();
    if (k.prepare) config_update(k.prepare);
    clear_log();
    apply(k.config);
    k.check(config_copy());
    if (*k.logged != '\0') {
      EXPECT_EQ(log_count(k.logged), 1) << log_text();
    } else {
      EXPECT_EQ(log_count("WARNING"), 0) << log_text();
    }
  }
}

TEST_F(CloudConfig, AppliedObjectIsSaved) {
  apply(R"({"motionDelay": 77, "ssl": {"host": "h.example.com"}})");
  config_resetForTest();
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(config_copy().motionDelay, 77);
  EXPECT_STREQ(config_copy().apiHost, "h.example.com");
}

TEST_F(CloudConfig, LogLevel) {
  struct {
    const char* value;
    int level;
  } const cases[] = {{R"("warning")", 4}, {R"("WARNING")", 4}, {"2", 2}, {R"("informational")", 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    log_setLevel(LOG_WARNING);
    apply(std::string(R"({"logLevel": )") + k.value + "}");
    EXPECT_EQ(log_getLevel(), k.level);
    EXPECT_EQ(config_copy().logLevel, k.level);
  }
  log_setLevel(LOG_DEBUG);
  apply("{}");
  EXPECT_EQ(config_copy().logLevel, LOG_DEBUG);
  EXPECT_EQ(log_count("config_setConfigObject Leaving logLevel to 7"), 1);
}

TEST_F(CloudConfig, PauseTimeGetsTheZoneShift) {
  util_setUtcOffsetSource([] { return -5; });
  apply(R"({"pauseCamera": {"startTime": 1700000000, "duration": 2}})");
  EXPECT_EQ(config_copy().pauseCamera.startTime, 1700000000 + 5 * 3600);
}

// The decryption run starts before encryption turns off, seeing old and new.
bool g_seenOld, g_seenNew, g_fieldAtCall;
int record_decoding(bool oldValue, bool newValue) {
  g_seenOld = oldValue;
  g_seenNew = newValue;
  g_fieldAtCall = config_get()->encryption;
  return 0;
}

TEST_F(CloudConfig, DecodingHookBeforeEncryptionTurnsOff) {
  config_update([](config_t& c) { c.encryption = true; });
  cloudConfig_testSeam().config_startDecoding = record_decoding;
  apply(R"({"encryption": false})");
  EXPECT_TRUE(g_seenOld);
  EXPECT_FALSE(g_seenNew);
  EXPECT_TRUE(g_fieldAtCall);
  EXPECT_FALSE(config_copy().encryption);
  EXPECT_EQ(log_count("Encryption config changed to decryption. Process starting"), 1);
}

TEST_F(CloudConfig, IotPemsWrittenAndValidFlagsRecomputed) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n";
  json_object* iot = json_object_new_object();
  json_object_object_add(iot, "endpoint", json_object_new_string("mqtt.example.com"));
  json_object* thing = json_object_new_object();
  json_object_object_add(thing, "thingName", json_object_new_string("cam-1"));
  json_object_object_add(iot, "thing", thing);
  json_object_object_add(iot, "publish", json_object_new_string("up"));
  json_object_object_add(iot, "subscribe", json_object_new_string("down"));
  json_object_object_add(iot, "connectTimeout", json_object_new_int(33));
  json_object* c = json_object_new_object();
  json_object_object_add(c, "certificatePem", json_object_new_string(cert.c_str()));
  json_object* pair = json_object_new_object();
  json_object_object_add(pair, "PrivateKey", json_object_new_string(key.c_str()));
  json_object_object_add(c, "keyPair", pair);
  json_object_object_add(iot, "cert", c);
  json_object_object_add(iot, "ca", json_object_new_string(std::string(9000, 'x').c_str()));
  json_object* config = json_object_new_object();
  EXPECT_EQ(config_setConfigObject(config, iot), 0);
  config_t now = config_copy();
  EXPECT_STREQ(now.endpoint, "mqtt.example.com");
  EXPECT_STREQ(now.thingName, "cam-1");
  EXPECT_STREQ(now.pub, "up");
  EXPECT_STREQ(now.sub, "down");
  EXPECT_EQ(now.connectTimeout, 33);
  EXPECT_EQ(read_file(root.path(kClientCertPath)), cert);
  EXPECT_EQ(read_file(root.path(kClientKeyPath)), key);
  EXPECT_TRUE(now.clientCert.valid);
  EXPECT_TRUE(now.clientKey.valid);
  EXPECT_FALSE(now.clientCert.changed);
  // A CA above its size is refused whole, never cut into a broken file.
  EXPECT_FALSE(file_exists(root.path(kServerCaPath)));
  EXPECT_FALSE(now.serverCa.valid);
  json_object_put(config);
  json_object_put(iot);
}

TEST_F(CloudConfig, NoConfigObjectRefused) { EXPECT_NE(config_setConfigObject(nullptr, nullptr), 0); }

// ---- SD card request files ----

TEST_F(CloudConfig, OnceFileAppliedAndRemoved) {
  card("CONFIG.REQ", R"({"config": {"motionDelay": 31}})");
  EXPECT_EQ(config_readSdRequest(), 0);
  EXPECT_EQ(config_copy().motionDelay, 31);
  EXPECT_FALSE(file_exists(root.path(kConfigRequestOnce)));
}

TEST_F(CloudConfig, OnceFileRemovedEvenWhenUnparsable) {
  card("CONFIG.REQ", "{not json");
  EXPECT_EQ(config_readSdRequest(), 0);
  EXPECT_EQ(config_copy().motionDelay, 10);
  EXPECT_FALSE(file_exists(root.path(kConfigRequestOnce)));
}

TEST_F(CloudConfig, PersistentFileReappliedAndKept) {
  card("CONFIGPR.REQ", R"({"config": {"motionDelay": 12}})");
  config_readSdRequest();
  config_update([](config_t& c) { c.motionDelay = 99; });
  config_readSdRequest();
  EXPECT_EQ(config_copy().motionDelay, 12);
  EXPECT_TRUE(file_exists(root.path(kConfigRequestAlways)));
}

TEST_F(CloudConfig, OnceFileWinsOverPersistent) {
  card("CONFIG.REQ", R"({"config": {"motionDelay": 1}})");
  card("CONFIGPR.REQ", R"({"config": {"videoLength": 2}})");
  config_readSdRequest();
  EXPECT_EQ(config_copy().motionDelay, 1);
  EXPECT_EQ(config_copy().videoLength, 15);
}

TEST_F(CloudConfig, OversizeFileNotApplied) {
  std::string text = R"({"config": {"motionDelay": 5}, "pad": ")" + std::string(4096, 'p') + "\"}";
  card("CONFIG.REQ", text);
  config_readSdRequest();
  EXPECT_EQ(config_copy().motionDelay, 10);
  EXPECT_FALSE(file_exists(root.path(kConfigRequestOnce)));
  EXPECT_EQ(log_count("longer than 4096 bytes"), 1);
}

TEST_F(CloudConfig, DirectoryOfThatNameSkipped) {
  ASSERT_EQ(mkdir(root.path(kConfigRequestOnce).c_str(), 0755), 0);
  card("CONFIGPR.REQ", R"({"config": {"motionDelay": 8}})");
  config_readSdRequest();
  EXPECT_EQ(config_copy().motionDelay, 8);
  EXPECT_TRUE(util_isDirectory(kConfigRequestOnce));
}

TEST_F(CloudConfig, TrustSettingsRefusedFromTheCard) {
  config_update([](config_t& c) { std::strcpy(c.apiHost, "staging.example.com"); });
  card("CONFIG.REQ", R"({"config": {"motionDelay": 3, "ssl": {"host": "evil.example.com"}, "labMode": true,
    "forceFlashIsp": true, "disableMcuMainStateWDT": true},
    "iot": {"endpoint": "evil.example.com", "ca": "-----BEGIN CERTIFICATE-----\nx\n"}})");
  config_readSdRequest();
  config_t c = config_copy();
  EXPECT_EQ(c.motionDelay, 3);
  EXPECT_STREQ(c.apiHost, "staging.example.com");
  EXPECT_FALSE(c.labMode);
  EXPECT_FALSE(c.forceFlashIsp);
  EXPECT_FALSE(c.disableMcuMainStateWDT);
  EXPECT_STREQ(c.endpoint, "");
  EXPECT_FALSE(file_exists(root.path(kServerCaPath)));
  for (const char* key : {"ssl", "iot", "labMode", "forceFlashIsp", "disableMcuMainStateWDT"}) {
    EXPECT_EQ(log_count(std::string("Refused from the SD card: ") + key), 1) << key;
  }
}

TEST_F(CloudConfig, FactoryResetReadsTheCard) {
  card("CONFIG.REQ", R"({"config": {"motionDelay": 44}})");
  config_update([](config_t& c) { c.videoLength = 3; });
  EXPECT_EQ(config_factoryReset(), 0);
  EXPECT_EQ(config_copy().motionDelay, 44);
  EXPECT_EQ(config_copy().videoLength, 15);
}

// ---- pause requests ----

json_object* parse(const char* text) { return json_tokener_parse(text); }

TEST_F(CloudConfig, PauseMergedIntoTheReplysConfig) {
  json_object* reply = parse(R"({"config": {"motionDelay": 6, "ssl": {"host": "s.example.com"}},
    "iot": {"endpoint": "e"}, "requests": {"pauseCamera": {"execute": true, "startTime": 1700000000000,
    "duration": 60}, "update": {"value": "x"}}})");
  EXPECT_EQ(config_pauseRequest(reply), reply);
  json_object* pause = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(json_object_object_get(reply, "config"), "pauseCamera", &pause));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(pause, "startTime")), 1700000000);
  EXPECT_EQ(json_object_get_int(json_object_object_get(pause, "duration")), 60);
  // Nothing else of the reply is lost.
  EXPECT_EQ(json_object_get_int(json_object_object_get(json_object_object_get(reply, "config"), "motionDelay")), 6);
  EXPECT_TRUE(json_object_object_get_ex(reply, "iot", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(json_object_object_get(reply, "requests"), "update", nullptr));
  json_object_put(reply);
}

TEST_F(CloudConfig, PauseWithoutConfigSetsOnlyThePause) {
  config_update([](config_t& c) {
    std::strcpy(c.apiHost, "staging.example.com");
    c.keepAliveInterval = 9;
    c.formatSdCard = {false, false};
  });
  json_object* reply = parse(R"({"requests": {"pauseCamera": {"execute": true, "startTime": 1700000100,
    "duration": 5}}})");
  config_pauseRequest(reply);
  config_t c = config_copy();
  EXPECT_EQ(c.pauseCamera.startTime, 1700000100);
  EXPECT_EQ(c.pauseCamera.duration, 5);
  EXPECT_STREQ(c.apiHost, "staging.example.com");
  EXPECT_EQ(c.keepAliveInterval, 9);
  EXPECT_FALSE(c.formatSdCard.sdformat_active);
  EXPECT_FALSE(json_object_object_get_ex(reply, "config", nullptr));
  json_object_put(reply);
}

TEST_F(CloudConfig, PauseCases) {
  struct {
    const char* name;
    const char* reply;
    bool merged;
  } const cases[] = {
      {"no requests", R"({"config": {}})", false},
      {"not executed", R"({"config": {}, "requests": {"pauseCamera": {"execute": false, "startTime": 5}}})", false},
      {"first start", R"({"config": {}, "requests": {"pauseCamera": {"execute": true, "startTime": 1000}}})", true},
      {"same start again", R"({"config": {}, "requests": {"pauseCamera": {"execute": true, "startTime": 1000}}})",
       false},
      {"new start", R"({"config": {}, "requests": {"pauseCamera": {"execute": true, "startTime": 2000}}})", true},
      {"no start", R"({"config": {}, "requests": {"pauseCamera": {"execute": true}}})", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json_object* reply = parse(k.reply);
    config_pauseRequest(reply);
    EXPECT_EQ(json_object_object_get_ex(json_object_object_get(reply, "config"), "pauseCamera", nullptr), k.merged);
    json_object_put(reply);
  }
}

TEST(ApiHost, Forms) {
  struct {
    const char* host;
    bool ok;
  } const cases[] = {{"api.example.com", true}, {"a-b.c:443", true}, {"10.0.0.1:8080", true},
                     {"", false},                {":443", false},     {"a.com:", false},
                     {"a.com:0", false},         {"a.com:65536", false}, {"a b.com", false},
                     {"a.com/", false},          {"a.com;x", false},  {"user@a.com", false},
                     {"a.com:12:3", false}};
  for (const auto& k : cases) EXPECT_EQ(config_isValidApiHost(k.host), k.ok) << k.host;
}

}  // namespace
