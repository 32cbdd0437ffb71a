// The configuration record: defaults, the file's load and save, the two
// array forms, the TLS files and the accessors.
#include "uplinkd/config/config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/atomic_file.h"
#include "uplinkd/cell/timezone.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class Config : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
  }
  void TearDown() override {
    config_testSeam() = {};
    RootTest::TearDown();
  }
  void put_config(const std::string& text) { ASSERT_TRUE(write_file(root.path(kConfigPath), text)); }
  std::string file() { return read_file(root.path(kConfigPath)); }
  json_object* file_json() { return json_tokener_parse(file().c_str()); }
  // Loads a file holding `text` onto a fresh record.
  config_t load_text(const std::string& text) {
    config_resetForTest();
    put_config(text);
    EXPECT_EQ(config_load(), 0);
    return config_copy();
  }
};

void fill(char* out, std::size_t size, char c) {
  std::memset(out, c, size - 1);
  out[size - 1] = '\0';
}

// Every saved field set to a value unlike its default and its neighbours,
// texts at their longest.
void non_defaults(config_t& c) {
  c.capture = true;
  fill(c.captureMode, sizeof c.captureMode, 'm');
  fill(c.tempUnit, sizeof c.tempUnit, 'C');
  fill(c.dateFormat, sizeof c.dateFormat, 'd');
  c.motionDelay = 11;
  fill(c.apiHost, sizeof c.apiHost, 'h');
  c.gps = false;
  c.qLocator = true;
  c.instantMode = true;
  c.minimumSDCardFreeSpaceMB = 12;
  c.multiShot = 13;
  c.batteryType = 1;
  c.batteryTypeSecondTray = 7;
  fill(c.quality, sizeof c.quality, 'q');
  c.requestUpdateReset = 9;
  fill(c.sensitivity.level, sizeof c.sensitivity.level, 'l');
  c.sensitivity.high = 14;
  c.sensitivity.medium = 15;
  c.sensitivity.low = 16;
  c.smallPicWidth = 1017;
  fill(c.s3token, sizeof c.s3token, 't');
  c.timeFormat = 24;
  c.timelapseDelay = 18;
  c.transmitAuto = false;
  c.transmitFreq = 19;
  c.transmitTime = {20, 21};
  c.transmitUser = false;
  c.uploadPictureCount = 22;
  c.videoLength = 23;
  c.logSizeMultiplier = 24;
  c.logLevel = 7;
  for (std::size_t i = 0; i < kConfigScheduleEntries; ++i) {
    auto u = static_cast<std::uint32_t>(i);
    c.detectionSchedule[i] = {1 + u / 4, u % 12, u, 12 + u % 12, 59 - u};
  }
  fill(c.endpoint, sizeof c.endpoint, 'e');
  fill(c.thingName, sizeof c.thingName, 'n');
  fill(c.pub, sizeof c.pub, 'p');
  fill(c.sub, sizeof c.sub, 's');
  c.keepAliveInterval = 25;
  c.connectTimeout = 26;
  c.minRetryInterval = 27;
  c.maxRetryInterval = 28;
  c.maxInFlightMessages = 29;
  c.image.jpegOptim = {30, 31, 32};
  c.image.quality = {33, 34, 2};
  c.image.transmit = {35, 36, 37, 38, 39, 40};
  c.signalThreshold = {-41, 42, -43, 44, 24, 9};
  c.forceFlashIsp = true;
  c.forceFlashMcu = true;
  c.warningLED.active = true;
  c.warningLED.duration = 45;
  c.warningLED.maxTimeMultiplicator = 46;
  fill(c.warningLED.pattern, sizeof c.warningLED.pattern, 'a');
  fill(c.warningLED.closingMechanism, sizeof c.warningLED.closingMechanism, 'c');
  c.pauseCamera = {1700000047, 48};
  c.encryption = true;
  c.decryptionMaxTime = 49;
  c.formatSdCard = {false, false};
  fill(c.irIntensity, sizeof c.irIntensity, 'i');
  fill(c.wdLEDStatus, sizeof c.wdLEDStatus, 'w');
  for (int i = 0; i < 10; ++i) c.batteryProtections.entries[i] = {i % 5, i % 2 == 0, 100 + i, 200 + i, i % 2};
  c.batteryProtections.count = 10;
}

#define EXPECT_FIELD(f) EXPECT_EQ(a.f, b.f) << #f
#define EXPECT_TEXT(f) EXPECT_STREQ(a.f, b.f) << #f

void expect_saved_fields_equal(const config_t& a, const config_t& b) {
  EXPECT_FIELD(capture);
  EXPECT_TEXT(captureMode);
  EXPECT_TEXT(tempUnit);
  EXPECT_TEXT(dateFormat);
  EXPECT_FIELD(motionDelay);
  EXPECT_TEXT(apiHost);
  EXPECT_EQ(bool(a.gps), bool(b.gps));
  EXPECT_EQ(bool(a.qLocator), bool(b.qLocator));
  EXPECT_EQ(bool(a.instantMode), bool(b.instantMode));
  EXPECT_FIELD(minimumSDCardFreeSpaceMB);
  EXPECT_FIELD(multiShot);
  EXPECT_FIELD(batteryType);
  EXPECT_FIELD(batteryTypeSecondTray);
  EXPECT_TEXT(quality);
  EXPECT_FIELD(requestUpdateReset);
  EXPECT_TEXT(sensitivity.level);
  EXPECT_FIELD(sensitivity.high);
  EXPECT_FIELD(sensitivity.medium);
  EXPECT_FIELD(sensitivity.low);
  EXPECT_FIELD(smallPicWidth);
  EXPECT_TEXT(s3token);
  EXPECT_FIELD(timeFormat);
  EXPECT_FIELD(timelapseDelay);
  EXPECT_FIELD(transmitAuto);
  EXPECT_FIELD(transmitFreq);
  EXPECT_FIELD(transmitTime.hour);
  EXPECT_FIELD(transmitTime.minute);
  EXPECT_FIELD(transmitUser);
  EXPECT_FIELD(uploadPictureCount);
  EXPECT_FIELD(videoLength);
  EXPECT_FIELD(logSizeMultiplier);
  EXPECT_FIELD(logLevel);
  EXPECT_EQ(std::memcmp(a.detectionSchedule, b.detectionSchedule, sizeof a.detectionSchedule), 0);
  EXPECT_TEXT(endpoint);
  EXPECT_TEXT(thingName);
  EXPECT_TEXT(pub);
  EXPECT_TEXT(sub);
  EXPECT_FIELD(keepAliveInterval);
  EXPECT_FIELD(connectTimeout);
  EXPECT_FIELD(minRetryInterval);
  EXPECT_FIELD(maxRetryInterval);
  EXPECT_FIELD(maxInFlightMessages);
  EXPECT_FIELD(image.jpegOptim.dayTargetSize);
  EXPECT_FIELD(image.jpegOptim.nightTargetSize);
  EXPECT_FIELD(image.jpegOptim.triggerSize);
  EXPECT_FIELD(image.quality.qFactorDay);
  EXPECT_FIELD(image.quality.qFactorNight);
  EXPECT_FIELD(image.quality.resizeMethod);
  EXPECT_FIELD(image.transmit.maxSize);
  EXPECT_FIELD(image.transmit.minSize);
  EXPECT_FIELD(image.transmit.maxHDSize);
  EXPECT_FIELD(image.transmit.minHDSize);
  EXPECT_FIELD(image.transmit.maxHDVideoSize);
  EXPECT_FIELD(image.transmit.minHDVideoSize);
  EXPECT_FIELD(signalThreshold.dbThreshold3G);
  EXPECT_FIELD(signalThreshold.dbDelta3G);
  EXPECT_FIELD(signalThreshold.dbThresholdLTE);
  EXPECT_FIELD(signalThreshold.dbDeltaLTE);
  EXPECT_FIELD(signalThreshold.normThreshold);
  EXPECT_FIELD(signalThreshold.normDelta);
  EXPECT_FIELD(forceFlashIsp);
  EXPECT_FIELD(forceFlashMcu);
  EXPECT_FIELD(warningLED.active);
  EXPECT_FIELD(warningLED.duration);
  EXPECT_FIELD(warningLED.maxTimeMultiplicator);
  EXPECT_TEXT(warningLED.pattern);
  EXPECT_TEXT(warningLED.closingMechanism);
  EXPECT_FIELD(pauseCamera.startTime);
  EXPECT_FIELD(pauseCamera.duration);
  EXPECT_FIELD(encryption);
  EXPECT_FIELD(decryptionMaxTime);
  EXPECT_FIELD(formatSdCard.validation_active);
  EXPECT_FIELD(formatSdCard.sdformat_active);
  EXPECT_TEXT(irIntensity);
  EXPECT_TEXT(wdLEDStatus);
  ASSERT_EQ(a.batteryProtections.count, b.batteryProtections.count);
  for (int i = 0; i < a.batteryProtections.count; ++i) {
    const auto& x = a.batteryProtections.entries[i];
    const auto& y = b.batteryProtections.entries[i];
    EXPECT_TRUE(x.type == y.type && x.enabled == y.enabled && x.low == y.low && x.high == y.high && x.unit == y.unit)
        << "protection " << i;
  }
}

TEST_F(Config, NoFileWritesTheDefaultsOnOneOwnerOnlyLine) {
  log_setLevel(LOG_WARNING);
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(log_count("WARNING: config: No persisted config, using default values"), 1);
  EXPECT_EQ(log_getLevel(), 6) << "the defaults' log level applies";
  std::string text = file();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(root.path(kConfigPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* part : {"\"uploadPictureCount\":50", "\"timelapseDelay\":3600", "\"transmitFreq\":6",
                           "\"keepAliveInterval\":4", "\"decryptionMaxTime\":120", "\"captureMode\":\"photo\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // Keys in the file's order.
  const char* order[] = {"tempUnit", "batteryType", "batteryTypeSecondTray", "s3token", "requestUpdateReset",
                         "uploadPictureCount", "capture", "captureMode", "dateFormat", "forceFlashIsp",
                         "forceFlashMcu", "gps", "qLocator", "image", "instantMode", "minimumSDCardFreeSpaceMB",
                         "motionDelay", "multiShot", "quality", "sensitivity", "smallPicWidth", "ssl",
                         "timeFormat", "timelapseDelay", "transmitAuto", "transmitFreq", "transmitTime",
                         "transmitUser", "videoLength", "detectionSchedule", "logSizeMultiplier", "logLevel",
                         "warningLED", "formatSdCard", "encryption", "decryptionMaxTime", "endpoint", "thingName",
                         "pub", "sub", "keepAliveInterval", "connectTimeout", "minRetryInterval",
                         "maxRetryInterval", "maxInFlightMessages", "signalThreshold", "pauseCamera",
                         "irIntensity", "wdLEDStatus", "batteryProtections"};
  json_object* o = file_json();
  ASSERT_NE(o, nullptr);
  std::size_t k = 0;
  json_object_object_foreach(o, key, val) {
    (void)val;
    ASSERT_LT(k, std::size(order));
    EXPECT_STREQ(key, order[k]);
    ++k;
  }
  EXPECT_EQ(k, std::size(order));
  json_object_put(o);
}

TEST_F(Config, SaveThenLoadGivesEverySavedFieldAtMaximumLengthsAndFullArrays) {
  config_setDefaults();
  config_update([](config_t& c) { non_defaults(c); });
  config_t want = config_copy();
  ASSERT_EQ(config_saveToFile(), 0);
  std::string text = file();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  config_resetForTest();
  ASSERT_EQ(config_load(), 0);
  config_t got = config_copy();
  expect_saved_fields_equal(want, got);
  // Fields never saved are back at their defaults.
  EXPECT_TRUE(got.cellular);
  EXPECT_FALSE(got.labMode);
}

TEST_F(Config, NotSavedFieldsAndCellularReturnToDefaultsOnLoad) {
  config_setDefaults();
  config_update([](config_t& c) {
    c.cellular = false;
    c.labMode = true;
  });
  ASSERT_EQ(config_saveToFile(), 0);
  ASSERT_EQ(config_load(), 0);
  EXPECT_TRUE(config_copy().cellular);
  EXPECT_EQ(file().find("labMode"), std::string::npos);
  EXPECT_EQ(file().find("cellular"), std::string::npos);
}

// A power cut after each step of the write leaves the old file or the new
// one, whole, never a mix; from the rename on, the new one.
int g_cut_at = 0;
void cut_hook(const char*, int step) {
  if (step == g_cut_at) kill(getpid(), SIGKILL);
}

TEST_F(Config, PowerCutAtEachWriteStepLeavesOldOrNewFile) {
  config_setDefaults();
  ASSERT_EQ(config_saveToFile(), 0);
  const std::string old_text = file();
  for (int step = 1; step <= 7; ++step) {
    ASSERT_EQ(config_saveToFile(), 0);
    ASSERT_EQ(file(), old_text);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_cut_at = step;
      platform::atomic_write_step_hook = cut_hook;
      config_update([](config_t& c) { non_defaults(c); });
      _exit(config_saveToFile() == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WIFSIGNALED(st), step <= 6) << step;
    std::string now = file();
    json_object* o = json_tokener_parse(now.c_str());
    EXPECT_NE(o, nullptr) << "cut at step " << step;
    json_object_put(o);
    if (step < 5) {
      EXPECT_EQ(now, old_text) << "cut at step " << step;
    } else {
      EXPECT_NE(now.find("\"motionDelay\":11"), std::string::npos) << "cut at step " << step;
    }
    struct stat st2 {};
    ASSERT_EQ(stat(root.path(kConfigPath).c_str(), &st2), 0);
    EXPECT_EQ(st2.st_mode & 0777, 0600u);
    // Back to the old contents for the next round.
    ASSERT_TRUE(write_file(root.path(kConfigPath), old_text));
  }
}

struct LoadCase {
  const char* name;
  const char* text;
  bool (*check)(const config_t& c);
};

TEST_F(Config, LoadTable) {
  const LoadCase cases[] = {
      {"picture count 0", R"({"uploadPictureCount":0})", [](const config_t& c) { return c.uploadPictureCount == 50; }},
      {"picture count 3", R"({"uploadPictureCount":3})", [](const config_t& c) { return c.uploadPictureCount == 5; }},
      {"picture count 51", R"({"uploadPictureCount":51})", [](const config_t& c) { return c.uploadPictureCount == 50; }},
      {"picture count 20", R"({"uploadPictureCount":20})", [](const config_t& c) { return c.uploadPictureCount == 20; }},
      {"picture count 1", R"({"uploadPictureCount":1})", [](const config_t& c) { return c.uploadPictureCount == 5; }},
      {"picture count 4", R"({"uploadPictureCount":4})", [](const config_t& c) { return c.uploadPictureCount == 5; }},
      {"picture count 5", R"({"uploadPictureCount":5})", [](const config_t& c) { return c.uploadPictureCount == 5; }},
      {"picture count 50", R"({"uploadPictureCount":50})", [](const config_t& c) { return c.uploadPictureCount == 50; }},
      {"transmitFreq missing: its default", R"({})", [](const config_t& c) { return c.transmitFreq == 6; }},
      {"transmitFreq given", R"({"transmitFreq":3})", [](const config_t& c) { return c.transmitFreq == 3; }},
      {"picture count missing", R"({})", [](const config_t& c) { return c.uploadPictureCount == 50; }},
      {"qFactor 0", R"({"image":{"quality":{"qFactorDay":0,"qFactorNight":0}}})",
       [](const config_t& c) { return c.image.quality.qFactorDay == 1 && c.image.quality.qFactorNight == 1; }},
      {"qFactor 150", R"({"image":{"quality":{"qFactorDay":150}}})",
       [](const config_t& c) { return c.image.quality.qFactorDay == 100; }},
      {"qFactor 300", R"({"image":{"quality":{"qFactorDay":300}}})",
       [](const config_t& c) { return c.image.quality.qFactorDay == 44; }},
      {"multiShot truncated", R"({"multiShot":257})", [](const config_t& c) { return c.multiShot == 1; }},
      {"missing key with a default", R"({})",
       [](const config_t& c) { return std::strcmp(c.captureMode, "photo") == 0 && c.timelapseDelay == 3600; }},
      {"missing key without a default", R"({})",
       [](const config_t& c) { return c.motionDelay == 77 && std::strcmp(c.endpoint, "kept") == 0; }},
      {"a key of the wrong type counts as missing", R"({"timelapseDelay":"60","motionDelay":true})",
       [](const config_t& c) { return c.timelapseDelay == 3600 && c.motionDelay == 77; }},
      {"warningLED present: missing members take defaults", R"({"warningLED":{"durationController":{}}})",
       [](const config_t& c) {
         return !c.warningLED.active && c.warningLED.duration == 15 && c.warningLED.maxTimeMultiplicator == 5 &&
                std::strcmp(c.warningLED.pattern, "solid") == 0;
       }},
      {"warningLED missing: kept", R"({})", [](const config_t& c) { return c.warningLED.duration == 99; }},
      {"image present: missing members kept", R"({"image":{"quality":{}}})",
       [](const config_t& c) { return c.image.quality.qFactorDay == 88; }},
      {"signalThreshold clamped", R"({"signalThreshold":{"normThreshold":99,"normDelta":-3}})",
       [](const config_t& c) {
         return c.signalThreshold.normThreshold == 25 && c.signalThreshold.normDelta == 0 &&
                c.signalThreshold.dbThreshold3G == -101;
       }},
      {"pause start as text", R"({"pauseCamera":{"startTime":"2023-11-14 22:13:20","duration":5}})",
       [](const config_t& c) { return c.pauseCamera.startTime == 1700000000 && c.pauseCamera.duration == 5; }},
      {"non-JSON: defaults where there are defaults, others kept", "not json {",
       [](const config_t& c) {
         return c.timelapseDelay == 3600 && c.motionDelay == 77 && std::strcmp(c.endpoint, "kept") == 0;
       }},
      {"JSON that is not an object", "[1,2]", [](const config_t& c) { return c.timelapseDelay == 3600; }},
      {"empty file changes nothing", "", [](const config_t& c) { return c.timelapseDelay == 5 && c.motionDelay == 77; }},
  };
  for (const auto& k : cases) {
    config_resetForTest();
    config_setDefaults();
    config_update([](config_t& c) {
      c.motionDelay = 77;
      c.timelapseDelay = 5;
      std::strcpy(c.endpoint, "kept");
      c.warningLED.duration = 99;
      c.image.quality.qFactorDay = 88;
      c.transmitFreq = 19;
    });
    put_config(k.text);
    ASSERT_EQ(config_load(), 0);
    EXPECT_TRUE(k.check(config_copy())) << k.name;
  }
}

TEST_F(Config, FileLongerThanEightKilobytesIsReadWhole) {
  std::string token(64, 'k');
  std::string pad(9000, 'x');
  config_t c = load_text(R"({"padding":")" + pad + R"(","s3token":")" + token + R"(","motionDelay":33})");
  EXPECT_EQ(std::string(c.s3token), token);
  EXPECT_EQ(c.motionDelay, 33);
}

TEST_F(Config, FileAboveTheLimitIsRefusedAndLogged) {
  config_setDefaults();
  config_update([](config_t& c) { c.timelapseDelay = 5; });
  std::string pad(kConfigFileMax, 'x');
  put_config(R"({"motionDelay":33,"padding":")" + pad + "\"}");
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(config_copy().motionDelay, 10);
  EXPECT_EQ(config_copy().timelapseDelay, 5);
  EXPECT_EQ(log_count("ERROR: config: Config file unreadable or above"), 1);
  EXPECT_EQ(file().size(), kConfigFileMax + 31);  // left as it was
}

TEST_F(Config, UnreadableFileIsNeitherAppliedNorReplaced) {
  ASSERT_EQ(mkdir(root.path(kConfigPath).c_str(), 0700), 0);
  config_setDefaults();
  config_update([](config_t& c) { c.timelapseDelay = 5; });
  ASSERT_EQ(config_load(), 0);
  EXPECT_EQ(config_copy().timelapseDelay, 5);
  EXPECT_EQ(log_count("No persisted config"), 0);
  EXPECT_EQ(log_count("ERROR: config: Config file unreadable"), 1);
}

TEST_F(Config, PersistedConfigLogLineHidesTheSecrets) {
  load_text(R"({"s3token":"SECRET1","ssl":{"host":"SECRET2"},"endpoint":"SECRET3","thingName":"SECRET4","pub":"p1"})");
  std::string log = log_text();
  EXPECT_NE(log.find("INFO: config: Persisted config read: {\"pub\":\"p1\"}"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(Config, InstantModeChangeIsLoggedAndLogLevelApplied) {
  load_text(R"({"instantMode":true,"logLevel":3})");
  EXPECT_TRUE(config_isInstantModeEnabled());
  EXPECT_EQ(log_getLevel(), 3);
  log_setLevel(LOG_DEBUG);
  EXPECT_EQ(log_count("INFO: config: Setting instant mode to: 1"), 1);
}

// ---- detection schedule ----

struct ScheduleCase {
  const char* name;
  const char* array;
  int rc;
  std::vector<config_scheduleEntry> want;
};

TEST_F(Config, DetectionScheduleTable) {
  const ScheduleCase cases[] = {
      {"end before start", R"([{"weekDay":2,"startTime":{"hour":8,"minute":0},"endTime":{"hour":7,"minute":0}}])", 0, {}},
      {"all day off", R"([{"weekDay":2,"startTime":{"hour":24,"minute":30},"endTime":{"hour":7,"minute":0}}])", 0,
       {{2, 0, 0, 0, 1}}},
      {"end equal to start", R"([{"weekDay":3,"startTime":{"hour":8,"minute":5},"endTime":{"hour":8,"minute":5}}])", 0,
       {{3, 8, 5, 8, 5}}},
      {"minute 60", R"([{"weekDay":3,"startTime":{"hour":8,"minute":60},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"end hour 25", R"([{"weekDay":3,"startTime":{"hour":8,"minute":0},"endTime":{"hour":25,"minute":0}}])", 0, {}},
      // End hour 24 is stored as 0: from midnight it is accepted, later it ends before its start.
      {"end hour 24 from midnight", R"([{"weekDay":3,"startTime":{"hour":0,"minute":0},"endTime":{"hour":24,"minute":0}}])",
       0, {{3, 0, 0, 0, 0}}},
      {"end hour 24 after 08:00", R"([{"weekDay":3,"startTime":{"hour":8,"minute":0},"endTime":{"hour":24,"minute":0}}])",
       0, {}},
      {"weekDay 8", R"([{"weekDay":8,"startTime":{"hour":8,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"weekDay 0", R"([{"weekDay":0,"startTime":{"hour":8,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"weekDay missing", R"([{"startTime":{"hour":8,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"negative hour", R"([{"weekDay":1,"startTime":{"hour":-1,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"negative minute", R"([{"weekDay":1,"startTime":{"hour":1,"minute":0},"endTime":{"hour":9,"minute":-5}}])", 0, {}},
      {"negative weekDay", R"([{"weekDay":-7,"startTime":{"hour":1,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"hour as text", R"([{"weekDay":1,"startTime":{"hour":"8","minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"hour as fraction", R"([{"weekDay":1,"startTime":{"hour":8.5,"minute":0},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"minute missing", R"([{"weekDay":1,"startTime":{"hour":8},"endTime":{"hour":9,"minute":0}}])", 0, {}},
      {"no endTime", R"([{"weekDay":1,"startTime":{"hour":8,"minute":0}}])", 0, {}},
      {"null element ends the parse", R"([{"weekDay":1,"startTime":{"hour":8,"minute":0},"endTime":{"hour":9,"minute":0}},null])",
       1, {}},
      {"sorted by day, then end, then start",
       R"([{"weekDay":2,"startTime":{"hour":1,"minute":0},"endTime":{"hour":2,"minute":0}},
           {"weekDay":1,"startTime":{"hour":12,"minute":0},"endTime":{"hour":13,"minute":0}},
           {"weekDay":1,"startTime":{"hour":6,"minute":0},"endTime":{"hour":7,"minute":0}}])",
       0, {{1, 6, 0, 7, 0}, {1, 12, 0, 13, 0}, {2, 1, 0, 2, 0}}},
      {"a bad element among good ones",
       R"([{"weekDay":1,"startTime":{"hour":6,"minute":0},"endTime":{"hour":7,"minute":0}},
           {"weekDay":1,"startTime":{"hour":-6,"minute":0},"endTime":{"hour":7,"minute":0}}])",
       0, {{1, 6, 0, 7, 0}}},
  };
  for (const auto& k : cases) {
    config_scheduleEntry s[kConfigScheduleEntries]{};
    json_object* a = json_tokener_parse(k.array);
    ASSERT_NE(a, nullptr) << k.name;
    EXPECT_EQ(config_parseDetectionSchedule(a, s), k.rc) << k.name;
    json_object_put(a);
    for (std::size_t i = 0; i < kConfigScheduleEntries; ++i) {
      config_scheduleEntry want = i < k.want.size() ? k.want[i] : config_scheduleEntry{};
      EXPECT_EQ(std::memcmp(&s[i], &want, sizeof want), 0)
          << k.name << " entry " << i << ": " << s[i].weekDay << " " << s[i].startHour << ":" << s[i].startMinute
          << "-" << s[i].endHour << ":" << s[i].endMinute;
    }
  }
}

TEST_F(Config, EndBeforeStartLogsOneWarning) {
  config_scheduleEntry s[kConfigScheduleEntries]{};
  json_object* a =
      json_tokener_parse(R"([{"weekDay":2,"startTime":{"hour":8,"minute":0},"endTime":{"hour":7,"minute":0}}])");
  config_parseDetectionSchedule(a, s);
  json_object_put(a);
  EXPECT_EQ(log_count("WARNING: detectSched: end time is before start time in detectionSchedule entry 0"), 1);
  EXPECT_EQ(log_count("WARNING:"), 1);
}

TEST_F(Config, ThirtyScheduleElementsKeepTheFirstTwentyEight) {
  json_object* a = json_object_new_array();
  for (int i = 0; i < 30; ++i) {
    std::string e = "{\"weekDay\":" + std::to_string(1 + i % 7) + ",\"startTime\":{\"hour\":" + std::to_string(i / 7) +
                    ",\"minute\":0},\"endTime\":{\"hour\":23,\"minute\":59}}";
    json_object_array_add(a, json_tokener_parse(e.c_str()));
  }
  config_scheduleEntry s[kConfigScheduleEntries]{};
  ASSERT_EQ(config_parseDetectionSchedule(a, s), 0);
  json_object_put(a);
  // Elements 28 and 29 (weekDay 1 and 2, start hour 4) are not kept.
  for (const auto& e : s) EXPECT_TRUE(e.weekDay != 0 && e.startHour < 4) << e.weekDay << " " << e.startHour;
  json_object* out = json_object_new_array();
  ASSERT_EQ(config_detectionScheduleToJson(out, s), 0);
  EXPECT_EQ(json_object_array_length(out), 28u);
  json_object_put(out);
}

TEST_F(Config, ScheduleWriterStopsAtTheFirstFreeSlot) {
  config_scheduleEntry s[kConfigScheduleEntries]{};
  s[0] = {1, 2, 3, 4, 5};
  s[2] = {3, 0, 0, 1, 0};
  json_object* out = json_object_new_array();
  ASSERT_EQ(config_detectionScheduleToJson(out, s), 0);
  EXPECT_STREQ(json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN),
               R"([{"weekDay":1,"startTime":{"hour":2,"minute":3},"endTime":{"hour":4,"minute":5}}])");
  json_object_put(out);
}

// ---- battery protections ----

const char* kGoodProtection = R"({"type":"M-PAK-C2","enabled":true,"low":10,"high":90,"unit":"VOLTAGE"})";

struct ProtectionCase {
  const char* name;
  std::string array;
  int rc;
};

TEST_F(Config, BatteryProtectionsTable) {
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + kGoodProtection;
  eleven += "]";
  auto with = [](const std::string& second) { return std::string("[") + kGoodProtection + "," + second + "]"; };
  const ProtectionCase cases[] = {
      {"eleven elements", eleven, 14},
      {"unit AMP", with(R"({"type":"AA","enabled":true,"low":1,"high":2,"unit":"AMP"})"), 61},
      {"type unknown", with(R"({"type":"AAA","enabled":true,"low":1,"high":2,"unit":"PERCENT"})"), 61},
      {"type missing", with(R"({"enabled":true,"low":1,"high":2,"unit":"PERCENT"})"), 61},
      {"type null", with(R"({"type":null,"enabled":true,"low":1,"high":2,"unit":"PERCENT"})"), 902},
      {"unit null", with(R"({"type":"AA","enabled":true,"low":1,"high":2,"unit":null})"), 902},
      {"enabled missing", with(R"({"type":"AA","low":1,"high":2,"unit":"PERCENT"})"), 61},
      {"low missing", with(R"({"type":"AA","enabled":true,"high":2,"unit":"PERCENT"})"), 61},
      {"high missing", with(R"({"type":"AA","enabled":true,"low":1,"unit":"PERCENT"})"), 61},
      {"low negative", with(R"({"type":"AA","enabled":true,"low":-1,"high":2,"unit":"PERCENT"})"), 61},
      {"high as text", with(R"({"type":"AA","enabled":true,"low":1,"high":"2","unit":"PERCENT"})"), 61},
      {"low as fraction", with(R"({"type":"AA","enabled":true,"low":1.5,"high":2,"unit":"PERCENT"})"), 61},
      {"null element", with("null"), 61},
  };
  for (const auto& k : cases) {
    config_batteryProtections p{};
    p.entries[0] = {4, false, 1, 2, 0};
    p.entries[1] = {3, true, 3, 4, 1};
    p.count = 2;
    config_batteryProtections before = p;
    json_object* a = json_tokener_parse(k.array.c_str());
    ASSERT_NE(a, nullptr) << k.name;
    EXPECT_EQ(config_parseBatteryProtections(a, &p), k.rc) << k.name;
    json_object_put(a);
    // Nothing of a failed parse reaches the record.
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << k.name;
  }
}

TEST_F(Config, BatteryProtectionsParseAndWriteBack) {
  config_batteryProtections p{};
  json_object* a = json_tokener_parse(
      (std::string("[") + kGoodProtection + R"(,{"type":"SOLAR","enabled":false,"low":0,"high":5,"unit":"PERCENT"}])")
          .c_str());
  ASSERT_EQ(config_parseBatteryProtections(a, &p), 0);
  json_object_put(a);
  ASSERT_EQ(p.count, 2);
  EXPECT_TRUE(p.entries[0].type == 2 && p.entries[0].enabled && p.entries[0].low == 10 && p.entries[0].high == 90 &&
              p.entries[0].unit == 1);
  EXPECT_TRUE(p.entries[1].type == 4 && !p.entries[1].enabled && p.entries[1].high == 5 && p.entries[1].unit == 0);
  json_object* out = json_object_new_array();
  ASSERT_EQ(config_batteryProtectionsToJson(out, &p), 0);
  EXPECT_STREQ(json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN),
               R"([{"type":"M-PAK-C2","enabled":true,"low":10,"high":90,"unit":"VOLTAGE"},)"
               R"({"type":"SOLAR","enabled":false,"low":0,"high":5,"unit":"PERCENT"}])");
  json_object_put(out);
  EXPECT_EQ(config_batteryProtectionsToJson(nullptr, &p), 902);
  EXPECT_EQ(config_parseBatteryProtections(nullptr, &p), 902);
}

// ---- TLS files ----

TEST_F(Config, PemWrittenOnlyAfterTheConfigAndKeptWhenItsWriteFails) {
  config_setDefaults();
  config_update([](config_t& c) {
    std::strcpy(c.clientCert.pem, "-----BEGIN CERTIFICATE-----\nAAA\n");
    c.clientCert.changed = true;
    std::strcpy(c.clientKey.pem, "-----BEGIN RSA PRIVATE KEY-----\nBBB\n");
    c.clientKey.changed = true;
  });
  // The key's path is a folder: its write fails, the certificate's works.
  ASSERT_EQ(mkdir(root.path(kClientKeyPath).c_str(), 0700), 0);
  ASSERT_EQ(config_saveToFile(), 0);
  EXPECT_EQ(read_file(root.path(kClientCertPath)), "-----BEGIN CERTIFICATE-----\nAAA\n");
  struct stat st {};
  ASSERT_EQ(stat(root.path(kClientCertPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  config_t c = config_copy();
  EXPECT_FALSE(c.clientCert.changed);
  EXPECT_TRUE(c.clientKey.changed);
  EXPECT_EQ(log_count("ERROR: config: Unable to write /etc/iot-client-key.pem"), 1);
  // Next save, with the path free again, writes it.
  ASSERT_EQ(rmdir(root.path(kClientKeyPath).c_str()), 0);
  ASSERT_EQ(config_saveToFile(), 0);
  EXPECT_FALSE(config_copy().clientKey.changed);
  EXPECT_EQ(read_file(root.path(kClientKeyPath)), "-----BEGIN RSA PRIVATE KEY-----\nBBB\n");
  // The load finds both valid; the CA file is missing.
  ASSERT_EQ(config_load(), 0);
  EXPECT_STREQ(config_getClientCertPath(), kClientCertPath);
  EXPECT_STREQ(config_getClientKeyPath(), kClientKeyPath);
  EXPECT_EQ(config_getServerCaPath(), nullptr);
}

TEST_F(Config, FailedConfigWriteKeepsThePemPending) {
  config_setDefaults();
  config_update([](config_t& c) {
    std::strcpy(c.serverCa.pem, "-----BEGIN CERTIFICATE-----\n");
    c.serverCa.changed = true;
  });
  ASSERT_EQ(rmdir(root.path("/etc").c_str()), 0);
  EXPECT_NE(config_saveToFile(), 0);
  EXPECT_EQ(log_count("ERROR: config: Unable write config file: /etc/uplinkd_conf.json : Error "), 1);
  EXPECT_TRUE(config_copy().serverCa.changed);
  EXPECT_FALSE(file_exists(root.path(kServerCaPath)));
}

// ---- accessors ----

TEST_F(Config, PictureCountSetters) {
  config_setDefaults();
  struct {
    int current, raise, want;
  } raises[] = {{50, 10, 50}, {5, 10, 15}, {5, 48, 50}, {20, 0, 20}};
  for (auto r : raises) {
    config_setUploadPictureCount(r.current);
    config_raiseUploadPictureCount(r.raise);
    EXPECT_EQ(config_getUploadPictureCount(), r.want) << r.current << " + " << r.raise;
  }
  config_setUploadPictureCount(2);
  EXPECT_EQ(config_getUploadPictureCount(), 5);
  config_setUploadPictureCount(99);
  EXPECT_EQ(config_getUploadPictureCount(), 50);
}

TEST_F(Config, RequestResetBitsToggleSetAndClearAndAreSaved) {
  config_setDefaults();
  config_update([](config_t& c) { c.requestUpdateReset = 5; });
  config_setRequestUpdateReset(1);
  EXPECT_EQ(config_getRequestUpdateReset(), 4);
  config_setRequestUpdateReset(1);
  EXPECT_EQ(config_getRequestUpdateReset(), 5);
  EXPECT_NE(file().find("\"requestUpdateReset\":5"), std::string::npos);
  // A request owed twice stays owed; a clear of a clear bit changes nothing.
  config_raiseRequestUpdateReset(kResetLog);
  config_raiseRequestUpdateReset(kResetLog);
  EXPECT_EQ(config_getRequestUpdateReset(), 7);
  config_clearRequestUpdateReset(kResetLog | kResetUpdateSim);
  EXPECT_EQ(config_getRequestUpdateReset(), 5);
  EXPECT_NE(file().find("\"requestUpdateReset\":5"), std::string::npos);
}

TEST_F(Config, EnvironmentOfTheApiHost) {
  config_setDefaults();
  struct {
    const char* host;
    bool ok;
    const char* env;
  } cases[] = {{config_getDefaultApiHost(), true, "Prod"},
               {"api-staging.example.net", true, "Staging"},
               {"api-dev.example.net", true, "Dev"},
               {"api.dev.example.net", true, "Dev"},
               {"localhost:8443", false, "Unknown"}};
  for (auto k : cases) {
    config_update([&](config_t& c) { std::snprintf(c.apiHost, sizeof c.apiHost, "%s", k.host); });
    char env[16] = "";
    EXPECT_EQ(config_getEnvironment(env), k.ok) << k.host;
    EXPECT_STREQ(env, k.env) << k.host;
  }
  EXPECT_FALSE(config_getEnvironment(nullptr));
}

TEST_F(Config, SmallAccessors) {
  EXPECT_EQ(config_getLogSizeMultiplier(), 20);
  config_setDefaults();
  EXPECT_EQ(config_getLogSizeMultiplier(), 1);
  config_setS3Token(std::string(80, 'z').c_str());
  EXPECT_EQ(config_getS3Token(), std::string(64, 'z'));
  EXPECT_EQ(config_getTempUnit(), 2);
  config_update([](config_t& c) {
    std::strcpy(c.tempUnit, "C");
    c.signalThreshold.normThreshold = 40;
    c.signalThreshold.normDelta = -1;
    c.batteryProtections.count = 1;
    c.batteryProtections.entries[1].enabled = true;
    c.forceFlashMcu = true;
    c.pauseCamera.startTime = 1000;
  });
  EXPECT_EQ(config_getTempUnit(), 1);
  EXPECT_EQ(config_getNormThreshold(), 25);
  EXPECT_EQ(config_getNormDelta(), 0);
  // Only the first `count` entries count.
  EXPECT_FALSE(config_isBatteryProtectionEnabled());
  EXPECT_EQ(config_forceFlashFlags(), 2u);
  // The cellular module's offset: the network gave no zone here (99), so none.
  EXPECT_EQ(getUtcOffsetHours(), 99);
  EXPECT_EQ(config_getPauseStartLocal(), 1000);
  // With the zone: its hours, within the world's zones (-12..14).
  static int zone = 0;
  config_testSeam().getUtcOffsetHours = [] { return zone; };
  for (auto [hours, start] : {std::pair{2, 1000 + 7200}, {-5, 1000 - 18000}, {99, 1000}, {14, 1000 + 50400},
                              {15, 1000}, {-12, 1000 - 43200}, {-13, 1000}}) {
    zone = hours;
    EXPECT_EQ(config_getPauseStartLocal(), start) << hours;
  }
  config_testSeam() = {};
  json_object* o = json_tokener_parse(R"({"testMcuMainStateWDT":true,"a":1})");
  config_removeTestMcuWdt(o);
  EXPECT_STREQ(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), R"({"a":1})");
  json_object_put(o);
}

int g_sdRequests = 0;

TEST_F(Config, FactoryResetGoesBackToTheDefaultsAndSaves) {
  config_setDefaults();
  config_update([](config_t& c) { non_defaults(c); });
  ASSERT_EQ(config_saveToFile(), 0);
  config_testSeam().config_readSdRequest = [] {
    ++g_sdRequests;
    config_update([](config_t& c) { c.motionDelay = 42; });
    return 0;
  };
  ASSERT_EQ(config_factoryReset(), 0);
  config_testSeam() = {};
  EXPECT_EQ(g_sdRequests, 1);
  config_t c = config_copy();
  EXPECT_EQ(c.motionDelay, 42);
  EXPECT_EQ(c.timelapseDelay, 3600);
  EXPECT_STREQ(c.s3token, "");
  EXPECT_EQ(c.batteryProtections.count, 0);
  EXPECT_NE(file().find("\"motionDelay\":42"), std::string::npos);
  EXPECT_NE(file().find("\"s3token\":\"\""), std::string::npos);
  ASSERT_EQ(config_load(), 0);
  EXPECT_TRUE(config_isCellularEnabled());
}

int g_putCalls = 0;
std::string g_putKey;
bool g_putValue = true;
int put_fails(const char* key, bool value) {
  ++g_putCalls;
  g_putKey = key;
  g_putValue = value;
  return 1;
}

TEST_F(Config, ForceFlashClearPutsTheFlagToTheCloud) {
  config_setDefaults();
  config_testSeam().camapi_putConfigFlag = put_fails;
  config_update([](config_t& c) { c.forceFlashIsp = true; });
  config_clearForceFlashIsp(false);
  EXPECT_FALSE(config_getForceFlashIsp());
  EXPECT_EQ(g_putCalls, 1);
  EXPECT_EQ(g_putKey, "forceFlashIsp");
  EXPECT_FALSE(g_putValue);
  EXPECT_EQ(log_count("ERROR: config: Unable to disable forceFlashIsp"), 1);
  config_clearForceFlashIsp(false);
  EXPECT_EQ(g_putCalls, 1);
  config_update([](config_t& c) { c.forceFlashMcu = true; });
  config_clearForceFlashMcu(false);
  EXPECT_EQ(g_putCalls, 2);
  EXPECT_EQ(g_putKey, "forceFlashMcu");
  config_testSeam() = {};
}

}  // namespace
