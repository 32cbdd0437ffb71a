/*
 * Checks the configuration store from key=value text up to the two files on disk. Values are
 * formatted to text, put behind an 8-byte header with a magic number and a CRC, saved to a main
 * and a backup file, and read back through the loader. A load does more than read: it also
 * rewrites a missing or damaged copy, so the order of file checks and loads matters in these
 * tests. Saves take their values from SysInfo (source 0) or from ModemCameraConfig (source 1). The
 * log and config_origin outlive a single test, so the fixture resets them; the tests of CRC,
 * parser and limits need no files.
 */
#include "camhub/control/config_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "platform/atomic_file.h"
#include "platform/devroot.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDeviceRoot;
using testsupport::write_file;

constexpr const char* kMain = "/config/cam.cfg";
constexpr const char* kBackup = "/config/cam_backup.cfg";
// The /config line is what makes the partition count as mounted; without it a load falls back to
// the defaults and writes nothing.
constexpr const char* kMounted = "rootfs / rootfs rw 0 0\n/dev/mtdblock6 /config jffs2 rw 0 0\n";

// Passwords are compared as strings, so leftover bytes after the terminator do not count as a
// difference.
bool same(const ConfigValues& a, const ConfigValues& b) {
  return std::memcmp(a.number, b.number, sizeof a.number) == 0 && std::strcmp(a.password, b.password) == 0;
}

// Source 0 reads from SysInfo, so an all-zero ModemCameraConfig is enough here.
ConfigValues values_of(const SysInfo& si) {
  ModemCameraConfig unused{};
  return config_values_from(si, unused, 0);
}

// The exact bytes a save of these values puts on disk, so a test can plant a valid file or compare
// one byte for byte.
std::string image_of(const ConfigValues& v) { return config_file_image(config_format_text(v)); }

// A configuration other than the defaults.
ConfigValues sample(int seed) {
  // Every seed in use gives a different video length and password, so a result can be traced to
  // one sample. For example, seed 1 gives capture mode 2, length 21, delay 31 and "pass 1"; seed 2
  // gives 3, 22, 32 and "pass 2".
  ConfigValues v = config_defaults();
  v.number[CFG_CAPTURE_MODE] = 1 + seed % 3;
  v.number[CFG_VIDEO_LENGTH] = 20 + seed;
  v.number[CFG_DETECTION_DELAY] = 30 + seed;
  v.number[CFG_CELLULAR] = 0;
  std::snprintf(v.password, sizeof v.password, "pass %d", seed);
  return v;
}

// Each test gets its own device root with a mounted, empty configuration partition and a newly
// opened log.
class ConfigStore : public ::testing::Test {
 protected:
  // The log is closed before it is opened, so that one left open by an earlier test does not keep
  // pointing into that test's root.
  void SetUp() override {
    app_log_close();
    app_log_open();
    // Only the parents of the path are made: this creates /config itself, and "x" is never
    // written.
    ASSERT_EQ(platform::make_parents(dr.path("/config/x")), 0);
    // The configuration partition is mounted, and nothing was loaded yet.
    put("/proc/mounts", kMounted);
    // This state is global, and an earlier test may have left it at a loaded or refused state.
    // From NONE a save is accepted, which the tests that save before any load depend on.
    config_origin = CONFIG_ORIGIN_NONE;
  }
  // Closed here because the device root goes away with the fixture.
  void TearDown() override { app_log_close(); }
  std::string log() {
    app_log_close();
    return read_file(dr.path("/tmp/app.log"));
  }
  // A failed ASSERT here leaves only this helper; the test is marked as failed but runs on.
  void put(const char* abs, const std::string& bytes) { ASSERT_TRUE(write_file(dr.path(abs), bytes)); }
  std::string get(const char* abs) { return read_file(dr.path(abs)); }
  // Starts from a zeroed SysInfo, so what it returns comes from the load alone. It may also change
  // the files, because the loader restores a bad copy.
  ConfigValues load() {
    SysInfo si{};
    EXPECT_EQ(config_load(si, nullptr), 0);
    return values_of(si);
  }
  // A save of a new password alone (source 1) stores `loaded` with that
  // password.
  void expect_password_save_keeps(const SysInfo& si, ModemCameraConfig& mcc, ConfigValues loaded) {
    // The caller's mcc keeps the new password afterwards, while `loaded` is a copy and serves as
    // the expected result. All other values must already be in mcc, since source 1 writes them
    // from there.
    std::strcpy(mcc.password, "new secret");
    ASSERT_EQ(config_file_save(si, mcc, 1), 0);
    std::strcpy(loaded.password, "new secret");
    EXPECT_TRUE(same(load(), loaded));
  }
  TempDeviceRoot dr;
};

TEST(ConfigCrc, KnownValues) {
  // This is not the zlib CRC-32, which gives 0x352441C2 for "abc", so a library routine cannot
  // simply replace it.
  EXPECT_EQ(crc32_update(0, "abc", 3), 0xCA6598D0u);
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  // Continued over pieces gives the same.
  EXPECT_EQ(crc32_update(crc32_update(0, "a", 1), "bc", 2), 0xCA6598D0u);
}

TEST_F(ConfigStore, NoFilesGiveDefaultsAndBothFiles) {
  SysInfo si{};
  // A stale year is planted so that the zero expected below shows that the load cleared the clock.
  si.install_clock.year = 2024;
  ModemCameraConfig mcc{};
  EXPECT_EQ(config_load(si, &mcc), 0);
  EXPECT_TRUE(same(values_of(si), config_defaults()));
  EXPECT_EQ(si.install_clock.year, 0);
  std::string main = get(kMain);
  // The header must be there before the text is cut out, because substr throws when its start lies
  // past the end.
  ASSERT_GE(main.size(), 8u);
  EXPECT_EQ(main.substr(0, 4), std::string("\x34\x12\xCD\xAB", 4));
  // Bytes 4 to 7 hold the CRC and the text starts at 8. The four lines are 15, 12, 16 and 17
  // characters long, which makes the 60.
  EXPECT_EQ(main.substr(8, 60), "capture_mode=0\nmultishot=1\nvideo_length=15\nsync_frequency=6\n");
  EXPECT_EQ(main.substr(main.size() - 18), "encrypt_password=\n");
  EXPECT_EQ(get(kBackup), main);
  // The files hold a password, so neither copy may be readable by group or others.
  for (const char* f : {kMain, kBackup}) {
    struct stat st {};
    ASSERT_EQ(stat(dr.path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::string l = log();
  EXPECT_NE(l.find("Config: Failed to load primary configuration"), std::string::npos);
  EXPECT_NE(l.find("Config: Creating config files with defaults"), std::string::npos);
  // The Modem configuration now holds what was loaded.
  EXPECT_EQ(mcc.multishot, 1);
  // These are default values that a zeroed ModemCameraConfig would not have, so they show that the
  // load filled it.
  EXPECT_EQ(mcc.videoLength, 15);
  EXPECT_EQ(mcc.validation_active, 1);
  EXPECT_EQ(mcc.wdLEDStatus, 1);
}

TEST_F(ConfigStore, EveryKeyRoundTripsAtItsLimits) {
  // Edge 0 puts every number at its lowest allowed value and edge 1 at its highest, once for each
  // save source.
  for (int edge = 0; edge < 2; ++edge) {
    for (int source = 0; source < 2; ++source) {
      ConfigValues v = config_defaults();
      for (int k = 0; k < kConfigNumbers; ++k) {
        const ConfigKeyInfo& info = config_key_table[k];
        // Keys with CHECK_ANY take the whole 32-bit range instead of the table's lo and hi.
        std::int32_t lo = info.check == CHECK_ANY ? INT32_MIN : info.lo;
        std::int32_t hi = info.check == CHECK_ANY ? INT32_MAX : info.hi;
        v.number[k] = edge == 0 ? lo : hi;
      }
      // The long password is of the maximum length and contains '=', a leading space and brackets.
      // It survives only if the line is split at the first '=' and nothing is trimmed.
      std::strcpy(v.password, edge == 0 ? "" : " a=b;c [x] ~!@#$%^&*()_+{}|:<>?");
      ASSERT_EQ(std::strlen(v.password), edge == 0 ? 0u : 31u);
      SysInfo si{};
      ModemCameraConfig mcc{};
      // Both structures get the same values, so the expected result is the same whichever source
      // is saved, including the two fields that source 1 still takes from SysInfo.
      config_values_to_sysinfo(v, si);
      config_values_to_modem_config(v, mcc);
      ASSERT_EQ(config_file_save(si, mcc, source), 0);
      EXPECT_EQ(get(kMain), get(kBackup));
      EXPECT_TRUE(same(load(), v)) << "edge " << edge << " source " << source;
    }
  }
}

TEST_F(ConfigStore, SourceOneKeepsInstantModeAndModelFromSysInfo) {
  SysInfo si{};
  config_values_to_sysinfo(config_defaults(), si);
  // SysInfo otherwise holds the defaults while mcc holds sample(2), so any further field taken
  // from the wrong side would show up in the comparison.
  si.instantModeActive = 1;
  si.kest_model = 4;
  ModemCameraConfig mcc{};
  config_values_to_modem_config(sample(2), mcc);
  ASSERT_EQ(config_file_save(si, mcc, 1), 0);
  ConfigValues want = sample(2);
  want.number[CFG_INSTANT_MODE_ACTIVE] = 1;
  want.number[CFG_KEST_MODEL] = 4;
  EXPECT_TRUE(same(load(), want));
}

// The file of a configuration from the Modem, written out key by key by
// hand (not by our writer), with a distinct value in each field.
const char* const kGoldenText =
    "capture_mode=2\n"
    "multishot=3\n"
    "video_length=45\n"
    "sync_frequency=12\n"
    "date_format=1\n"
    "time_format=0\n"
    "cellular=0\n"
    "resolution=1\n"
    "detection_delay=11\n"
    "timelapse_delay=2222\n"
    "pir_sensitivity=33\n"
    "power_sources[0]=1\n"
    "power_sources[1]=0\n"
    "min_free_space_sdcard=444\n"
    "preview_width=640\n"
    "jpeg_quality_day=55\n"
    "jpeg_quality_night=66\n"
    "cap_on_nxt_sync=1\n"
    "resizeMethod=7\n"
    "instantModeActive=1\n"
    "kest_model=6\n"
    "temperatureUnit=1\n"
    "warning_light_stat=1\n"
    "warning_light_duration=17\n"
    "warning_light_maxTimeMultiplicator=4\n"
    "warning_light_pattern=0\n"
    "warning_light_closingMechanism=2\n"
    "validation_active=0\n"
    "sdformat_active=1\n"
    "wdLEDStatus=0\n"
    "encrypt_password=golden pw\n";

TEST_F(ConfigStore, ModemConfigurationSavesFieldByField) {
  ModemCameraConfig mcc{};
  mcc.captureMode = 2;
  mcc.multishot = 3;
  mcc.videoLength = 45;
  mcc.syncFrequency = 12;
  mcc.dateFormat = 1;
  mcc.timeFormat = 0;
  mcc.cellular = 0;
  mcc.photoResolution = 1;
  mcc.detectionDelay = 11;
  mcc.timelapseDelay = 2222;
  mcc.pirSensitivity = 33;
  mcc.powerSources[0] = 1;
  mcc.powerSources[1] = 0;
  mcc.minFreeSpaceSDCard = 444;
  mcc.smallPicWidth = 640;
  mcc.jpegQualityFactorDay = 55;
  mcc.jpegQualityFactorNight = 66;
  mcc.cap_on_nxt_sync = 1;
  mcc.ResizeMethod = 7;
  mcc.temperatureUnit = 1;
  mcc.warningLed.active = 1;
  mcc.warningLed.duration = 17;
  mcc.warningLed.maxTimeMultiplicator = 4;
  mcc.warningLed.pattern = 0;
  mcc.warningLed.closingMechanism = 2;
  mcc.validation_active = 0;
  mcc.sdformat_active = 1;
  mcc.wdLEDStatus = 0;
  std::strcpy(mcc.password, "golden pw");
  SysInfo si{};
  si.instantModeActive = 1;  // these two always come from SysInfo
  si.kest_model = 6;
  // Decoys: SysInfo says 1 and 20 where the Modem side says 2 and 45, so a value taken from the
  // wrong structure changes the file.
  si.capture_mode = 1;       // and nothing else does
  si.video_length = 20;
  ASSERT_EQ(config_file_save(si, mcc, 1), 0);
  const std::string main = get(kMain);
  ASSERT_GE(main.size(), 8u);
  EXPECT_EQ(main.substr(0, 4), std::string("\x34\x12\xCD\xAB", 4));
  // Comparing the whole text also fixes the order and spelling of the keys, which a round trip
  // through our own writer and parser would not notice.
  EXPECT_EQ(main.substr(8), kGoldenText);
}

TEST_F(ConfigStore, LoadFillsEveryFieldFromItsKey) {
  put(kMain, config_file_image(kGoldenText));
  put(kBackup, config_file_image(kGoldenText));
  SysInfo si{};
  ModemCameraConfig mcc{};
  ASSERT_EQ(config_load(si, &mcc), 0);
  // One row per key that both structures hold. The rows copy values, not references, so the table
  // has to be built after the load; 64-bit members take the differing field types.
  struct Field {
    const char* name;
    std::int64_t sysinfo, modem, want;
  };
  const Field fields[] = {
      {"capture_mode", si.capture_mode, mcc.captureMode, 2},
      {"multishot", si.multishot, mcc.multishot, 3},
      {"video_length", si.video_length, mcc.videoLength, 45},
      {"sync_frequency", si.sync_frequency, mcc.syncFrequency, 12},
      {"date_format", si.date_format, mcc.dateFormat, 1},
      {"time_format", si.time_format, mcc.timeFormat, 0},
      {"cellular", si.cellular, mcc.cellular, 0},
      {"resolution", si.resolution, mcc.photoResolution, 1},
      {"detection_delay", si.detection_delay, mcc.detectionDelay, 11},
      {"timelapse_delay", si.timelapse_delay, mcc.timelapseDelay, 2222},
      {"pir_sensitivity", si.pir_sensitivity, mcc.pirSensitivity, 33},
      {"power_sources[0]", si.power_sources[0], mcc.powerSources[0], 1},
      {"power_sources[1]", si.power_sources[1], mcc.powerSources[1], 0},
      {"min_free_space_sdcard", si.min_free_space_sdcard, mcc.minFreeSpaceSDCard, 444},
      {"preview_width", si.preview_width, mcc.smallPicWidth, 640},
      {"jpeg_quality_day", si.jpeg_quality_day, mcc.jpegQualityFactorDay, 55},
      {"jpeg_quality_night", si.jpeg_quality_night, mcc.jpegQualityFactorNight, 66},
      {"cap_on_nxt_sync", si.cap_on_nxt_sync, mcc.cap_on_nxt_sync, 1},
      {"resizeMethod", si.resizeMethod, mcc.ResizeMethod, 7},
      {"temperatureUnit", si.temperatureUnit, mcc.temperatureUnit, 1},
      {"warning_light_stat", si.warning_light_stat, mcc.warningLed.active, 1},
      {"warning_light_duration", si.warning_light_duration, mcc.warningLed.duration, 17},
      {"warning_light_maxTimeMultiplicator", si.warning_light_maxTimeMultiplicator,
       mcc.warningLed.maxTimeMultiplicator, 4},
      {"warning_light_pattern", si.warning_light_pattern, mcc.warningLed.pattern, 0},
      {"warning_light_closingMechanism", si.warning_light_closingMechanism, mcc.warningLed.closingMechanism, 2},
      {"validation_active", si.validation_active, mcc.validation_active, 0},
      {"sdformat_active", si.sdformat_active, mcc.sdformat_active, 1},
      {"wdLEDStatus", si.wdLEDStatus, mcc.wdLEDStatus, 0},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.sysinfo, f.want) << "SysInfo " << f.name;
    EXPECT_EQ(f.modem, f.want) << "ModemCameraConfig " << f.name;
  }
  // These two are checked apart from the table, which pairs each SysInfo field with a
  // ModemCameraConfig field; here only the SysInfo side is looked at.
  EXPECT_EQ(si.instantModeActive.load(), 1);
  EXPECT_EQ(si.kest_model.load(), 6);
  EXPECT_STREQ(si.encrypt_password, "golden pw");
  EXPECT_STREQ(mcc.password, "golden pw");
}

TEST_F(ConfigStore, LoadTable) {
  const std::string good_a = image_of(sample(1));
  const std::string good_b = image_of(sample(2));
  // Only the stored CRC is wrong: the text itself would load.
  std::string bad_crc = good_a;
  // Byte 4 is the first byte of the stored CRC, right after the magic number.
  bad_crc[4] ^= 1;
  std::string bad_magic = good_a;
  bad_magic[0] = 0;
  std::string truncated = good_a.substr(0, good_a.size() / 2);  // CRC of the whole text
  auto with_line = [](const std::string& line) {
    // The CRC is computed over the text with the extra line, so a refusal comes from that line and
    // not from the checksum. With video_length=70 the file also holds a valid video_length=21
    // further up, and is still refused as a whole.
    std::string t = config_format_text(sample(1));
    return config_file_image(t + line);
  };
  // Which values the load must deliver: those of the main file, those of the backup, the defaults,
  // or those of a main file that also carries an unknown key.
  enum From { A, B, DEFAULTS, A_WITH_UNKNOWN };
  struct Case {
    const char* name;
    const char* main;  // nullptr: missing
    const char* backup;
    From from;
  };
  const std::string unknown = with_line("colour=blue\n");
  const std::string video70 = with_line("video_length=70\n");
  const std::string capture_neg = with_line("capture_mode=-1\n");
  const std::string no_eq = with_line("garbage\n");
  const std::string short_file = "\x34\x12\xCD";
  const Case cases[] = {
      {"both good", good_a.c_str(), good_b.c_str(), A},
      {"main missing", nullptr, good_b.c_str(), B},
      {"main bad magic", bad_magic.c_str(), good_b.c_str(), B},
      {"main bad CRC", bad_crc.c_str(), good_b.c_str(), B},
      {"main truncated", truncated.c_str(), good_b.c_str(), B},
      {"main shorter than the magic", short_file.c_str(), good_b.c_str(), B},
      {"main video_length 70", video70.c_str(), good_b.c_str(), B},
      {"main capture_mode -1", capture_neg.c_str(), good_b.c_str(), B},
      {"main line without =", no_eq.c_str(), good_b.c_str(), B},
      {"main unknown key", unknown.c_str(), good_b.c_str(), A_WITH_UNKNOWN},
      {"backup missing", good_a.c_str(), nullptr, A},
      {"backup bad magic", good_a.c_str(), bad_magic.c_str(), A},
      {"both bad", bad_crc.c_str(), truncated.c_str(), DEFAULTS},
      {"both missing", nullptr, nullptr, DEFAULTS},
      {"both refused values", video70.c_str(), capture_neg.c_str(), DEFAULTS},
  };
  for (const auto& c : cases) {
    // The previous row's load has written files, so both are removed to make a nullptr entry
    // really mean a missing file.
    unlink(dr.path(kMain).c_str());
    unlink(dr.path(kBackup).c_str());
    if (c.main != nullptr) put(kMain, std::string(c.main, c.main == short_file.c_str() ? 3 : std::strlen(c.main)));
    if (c.backup != nullptr) put(kBackup, c.backup);
    // Images hold no NUL, so strlen gives their size.
    ConfigValues want = c.from == B ? sample(2) : c.from == DEFAULTS ? config_defaults() : sample(1);
    // This load also does the repair that the file checks below look at, so it has to come before
    // them.
    EXPECT_TRUE(same(load(), want)) << c.name;
    std::string main = get(kMain);
    std::string backup = get(kBackup);
    if (c.from == A_WITH_UNKNOWN) {
      EXPECT_EQ(main, unknown) << c.name;  // a good main file is kept as it is
    } else {
      // A good main file stays as it is, a bad one is replaced by the backup's content, and with
      // neither usable the defaults are written.
      EXPECT_EQ(main, c.from == A ? good_a : c.from == B ? good_b : image_of(config_defaults())) << c.name;
    }
    // In the remaining rows the backup must end up equal to the main file. For "backup missing",
    // for example, it is created again from good_a.
    if (c.from == A_WITH_UNKNOWN || (c.main != nullptr && c.from == A && c.backup != nullptr &&
                                     std::string(c.backup) == good_b)) {
      continue;  // both good: the backup is left alone
    }
    EXPECT_EQ(backup, main) << c.name;
  }
}

TEST_F(ConfigStore, RefusedFileLeavesSysInfoUnchanged) {
  // The valid capture_mode=2 comes before the refused line. As sample(5) has capture mode 3, a
  // parser that stored values into SysInfo line by line would be caught.
  put(kMain, config_file_image("capture_mode=2\nvideo_length=70\n"));
  SysInfo si{};
  config_values_to_sysinfo(sample(5), si);
  // File number 0 is the main file and 1 the backup.
  EXPECT_EQ(config_file_parse(0, si), -1);
  EXPECT_TRUE(same(values_of(si), sample(5)));
  EXPECT_NE(log().find("CONF_SET : ERR : Config:Invalid value for video length"), std::string::npos);
}

// Feeds text straight to the parser, without header or files. A refused value names its key in
// bad_key, while a malformed line gives status -1 with bad_key -1.
TEST(ConfigParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    int key;           // key checked, or -1
    // Checked for failed texts too: in "line without =" multishot=2 is stored before the bad line
    // is met. So the parser changes its output even when it fails, and callers must not use the
    // values before looking at the status.
    std::int32_t value;
    int bad_key;
  } cases[] = {
      {"video_length 70", "video_length=70\n", -1, -1, 0, CFG_VIDEO_LENGTH},
      {"capture_mode -1 fails unsigned", "capture_mode=-1\n", -1, -1, 0, CFG_CAPTURE_MODE},
      {"multishot 0", "multishot=0\n", -1, -1, 0, CFG_MULTISHOT},
      {"kest_model -1", "kest_model=-1\n", -1, -1, 0, CFG_KEST_MODEL},
      {"kest_model large", "kest_model=99999\n", 0, CFG_KEST_MODEL, 99999, -1},
      {"text reads as 0", "detection_delay=abc\n", 0, CFG_DETECTION_DELAY, 0, -1},
      {"any keeps negatives", "pir_sensitivity=-7\n", 0, CFG_PIR_SENSITIVITY, -7, -1},
      {"cap_on_nxt_sync stored as 1", "cap_on_nxt_sync=5\n", 0, CFG_CAP_ON_NXT_SYNC, 1, -1},
      {"wdLEDStatus x", "wdLEDStatus=x\n", -1, -1, 0, CFG_WD_LED_STATUS},
      {"wdLEDStatus 2", "wdLEDStatus=2\n", -1, -1, 0, CFG_WD_LED_STATUS},
      {"wdLEDStatus CRLF", "wdLEDStatus=1\r\n", -1, -1, 0, CFG_WD_LED_STATUS},
      {"wdLEDStatus 0", "wdLEDStatus=0\n", 0, CFG_WD_LED_STATUS, 0, -1},
      {"CRLF elsewhere reads the number", "multishot=2\r\n", 0, CFG_MULTISHOT, 2, -1},
      {"unknown key skipped", "colour=blue\nmultishot=3\n", 0, CFG_MULTISHOT, 3, -1},
      {"line without =", "multishot=2\nnothing\n", -1, CFG_MULTISHOT, 2, -1},
      {"empty line", "\n", -1, -1, 0, -1},
      {"80-character line splits", "detection_delay=" + std::string(64, '1') + "\n", -1, -1, 0, -1},
      {"no final newline keeps the last character", "multishot=3", 0, CFG_MULTISHOT, 3, -1},
      {"missing keys keep the defaults", "multishot=2\n", 0, CFG_WD_LED_STATUS, 1, -1},
      {"huge value saturates", "timelapse_delay=99999999999\n", 0, CFG_TIMELAPSE_DELAY, INT32_MAX, -1},
  };
  for (const auto& c : cases) {
    // Each row starts from the defaults, so a key missing from its text must still show its
    // default.
    ConfigValues v = config_defaults();
    ConfigParseResult r = config_parse_text(c.text.data(), c.text.size(), v);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.bad_key, c.bad_key) << c.name;
    if (c.key >= 0) {
      EXPECT_EQ(v.number[c.key], c.value) << c.name;
    }
  }
}

TEST(ConfigParse, PasswordIsCutTo31Characters) {
  // The parser shortens an overlong password and still reports success, whereas config_password_ok
  // refuses one of 32 characters before a save.
  std::string text = "encrypt_password=" + std::string(40, 'p') + "\n";
  ConfigValues v = config_defaults();
  EXPECT_EQ(config_parse_text(text.data(), text.size(), v).status, 0);
  EXPECT_EQ(std::string(v.password), std::string(31, 'p'));
}

TEST(ConfigLimits, WhatTheLinkMayStoreTheLoaderAccepts) {
  for (int k = 0; k < kConfigNumbers; ++k) {
    const ConfigKeyInfo& info = config_key_table[k];
    // The probes are 64-bit so that lo - 1 and hi + 1 cannot overflow at the 32-bit ends. 1 << 32
    // would become 0 if it were narrowed before the check, and could then pass as a valid value.
    for (std::int64_t x : {std::int64_t{INT32_MIN}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                           std::int64_t{2}, std::int64_t{info.lo} - 1, std::int64_t{info.lo},
                           std::int64_t{info.hi}, std::int64_t{info.hi} + 1, std::int64_t{INT32_MAX},
                           std::int64_t{1} << 32}) {
      std::int32_t c = config_clamp(static_cast<ConfigKey>(k), x);
      EXPECT_TRUE(config_value_ok(static_cast<ConfigKey>(k), c)) << info.name << " " << x;
      // Clamping must not touch a value that is already allowed.
      if (config_value_ok(static_cast<ConfigKey>(k), x)) {
        EXPECT_EQ(c, x) << info.name;
      }
      // The clamped number is sent through the parser as a file line, which ties the limits used
      // for storing to those used for loading.
      std::string line = std::string(info.name) + "=" + std::to_string(c) + "\n";
      ConfigValues v = config_defaults();
      EXPECT_EQ(config_parse_text(line.data(), line.size(), v).status, 0) << line;
      EXPECT_EQ(v.number[k], c) << line;
    }
  }
}

TEST(ConfigLimits, Passwords) {
  EXPECT_TRUE(config_password_ok(""));
  EXPECT_TRUE(config_password_ok(std::string(31, 'x').c_str()));
  EXPECT_FALSE(config_password_ok(std::string(32, 'x').c_str()));
  // A line break would end the password line, and the rest would be read as a key of its own, here
  // multishot=3. Other control characters and bytes outside ASCII are refused as well.
  for (const char* bad : {"a\nmultishot=3", "a\rb", "tab\there", "\x7f", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(config_password_ok(bad)) << bad;
  }
}

// A password that cannot be stored is refused alone: the other values are
// saved with the previous password, and the save reports -1.
TEST_F(ConfigStore, RefusedPasswordKeepsThePreviousOneAndSavesTheRest) {
  // The rows cover where the previous password is looked for: the main file, then the backup, then
  // SysInfo.
  struct Row {
    const char* what;
    bool saved_before;    // sample(1) saved first ("pass 1")
    bool damage_primary;  // then the primary file damaged
    const char* bad;
    const char* kept;
  };
  const Row rows[] = {
      {"line break, from the saved file", true, false, "x\ncellular=1", "pass 1"},
      {"non-printable, from the backup", true, true, "x\x7f", "pass 1"},
      {"tab, no file: the one loaded at start", false, false, "tab\there", "loaded"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(dr.path(kMain).c_str());
    unlink(dr.path(kBackup).c_str());
    SysInfo si{};
    // Differs from "pass 1", so the first two rows show that a password from a file wins over the
    // one in SysInfo.
    std::strcpy(si.encrypt_password, "loaded");
    ModemCameraConfig mcc{};
    if (r.saved_before) {
      config_values_to_modem_config(sample(1), mcc);
      ASSERT_EQ(config_file_save(si, mcc, 1), 0);
    }
    // Seven bytes are less than the header, so the previous password can only come from the
    // backup.
    if (r.damage_primary) put(kMain, "garbage");
    // The old log is removed so that the checks below see only what this row's refused save and
    // the load after it write.
    app_log_close();
    unlink(dr.path("/tmp/app.log").c_str());

    config_values_to_modem_config(sample(2), mcc);
    std::strcpy(mcc.password, r.bad);
    // -1 reports the password alone; the files are written all the same, and the log has the
    // success line too.
    EXPECT_EQ(config_file_save(si, mcc, 1), -1);
    ConfigValues want = sample(2);
    std::strcpy(want.password, r.kept);
    // Compared before load(), which could otherwise repair a difference between the copies and
    // hide it.
    EXPECT_EQ(get(kBackup), get(kMain));
    EXPECT_TRUE(same(load(), want));
    std::string l = log();
    EXPECT_NE(l.find("Config: password not saved (only printable characters, at most 31): the previous one is kept"),
              std::string::npos);
    EXPECT_NE(l.find("Config: Successfully saved configuration in file"), std::string::npos);
    EXPECT_EQ(l.find("cellular=1"), std::string::npos);  // the password is never logged
    // The trailing space matters: the expected message contains "password", which "pass " does not
    // match, while a logged "pass 1" would.
    EXPECT_EQ(l.find("pass "), std::string::npos);
    EXPECT_EQ(l.find("tab\t"), std::string::npos);
  }
}

TEST_F(ConfigStore, PasswordSaveAfterLoadKeepsTheConfiguration) {
  put(kMain, image_of(sample(3)));
  put(kBackup, image_of(sample(3)));
  SysInfo si{};
  ModemCameraConfig mcc{};
  // Passing mcc is essential: the load fills it, so the later save from source 1 writes the loaded
  // values instead of zeros.
  ASSERT_EQ(config_load(si, &mcc), 0);
  // The Modem sends only the password; the link saves from ModemCameraConfig.
  expect_password_save_keeps(si, mcc, sample(3));
}

TEST_F(ConfigStore, ResetDefaultsWritesDefaultsButKeepsSysInfo) {
  SysInfo si{};
  config_values_to_sysinfo(sample(4), si);
  // The model is the one value here that must survive a reset in the file as well, so it is set to
  // something other than its default.
  si.kest_model = 2;
  ModemCameraConfig mcc{};
  ASSERT_EQ(config_reset_defaults(si, mcc), 0);
  EXPECT_TRUE(same(values_of(si), [] {
    ConfigValues v = sample(4);
    v.number[CFG_KEST_MODEL] = 2;
    return v;
  }()));
  ConfigValues want = config_defaults();
  want.number[CFG_KEST_MODEL] = 2;
  EXPECT_TRUE(same(load(), want));
  // ModemCameraConfig does take the defaults, unlike SysInfo, which still holds sample(4) with a
  // video length of 24.
  EXPECT_EQ(mcc.videoLength, 15);
}

TEST_F(ConfigStore, AWiderModeIsNarrowed) {
  put(kMain, image_of(sample(1)));
  // Set with chmod after writing, because the umask could have narrowed a mode given at creation.
  chmod(dr.path(kMain).c_str(), 0666);
  SysInfo si{};
  config_values_to_sysinfo(sample(1), si);
  ModemCameraConfig mcc{};
  ASSERT_EQ(config_file_save(si, mcc, 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(dr.path(kMain).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Set only in the forked child, so the parent's count stays at 0 and its own loads and saves are
// never interrupted.
int g_kill_at = 0;
int g_steps = 0;
void kill_hook(const char*, int) {
  // SIGKILL cannot be caught, so no cleanup code runs. Data already handed to the kernel survives,
  // so this checks the order of the write steps and not the loss of unsynced data.
  if (++g_steps == g_kill_at) raise(SIGKILL);
}

TEST_F(ConfigStore, PowerCutAtEveryStepLeavesAUsableCopy) {
  const ConfigValues old_v = sample(1);
  const ConfigValues new_v = sample(2);
  // A full save of both files passes the hook 12 times. The 13th round therefore runs to its end
  // and shows that no step was left out.
  for (int kill_at = 1; kill_at <= 13; ++kill_at) {
    // Both copies go back to the old values, since the round before has left new ones.
    put(kMain, image_of(old_v));
    put(kBackup, image_of(old_v));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_at = kill_at;
      platform::atomic_write_step_hook = kill_hook;
      SysInfo si{};
      ModemCameraConfig mcc{};
      config_values_to_sysinfo(new_v, si);
      // _exit skips the exit handlers and the flushing of output buffers that the child inherited
      // from the test process.
      _exit(config_file_save(si, mcc, 0) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    bool killed = WIFSIGNALED(st);
    EXPECT_EQ(killed, kill_at <= 12) << kill_at;
    // Run in the parent as the next start-up would be; it also repairs the copies that are
    // verified below.
    ConfigValues got = load();
    EXPECT_TRUE(same(got, old_v) || same(got, new_v)) << "cut at step " << kill_at;
    // From the fifth step on the new main file is in place, so falling back to the old values
    // would mean a finished write was lost.
    if (kill_at >= 5) {
      EXPECT_TRUE(same(got, new_v)) << "cut at step " << kill_at;
    }
    // Both copies are whole files again (one may still be the older one).
    EXPECT_EQ(config_file_verify(0), 0) << kill_at;
    EXPECT_EQ(config_file_verify(1), 0) << kill_at;
  }
}

// Start-up went on without the configuration partition: the defaults are
// used, but no file is written, and no save (a password alone from the
// Modem) may put them over the real files once the partition is there.
TEST_F(ConfigStore, WithoutThePartitionNothingIsSavedUntilItIsLoaded) {
  put("/proc/mounts", "rootfs / rootfs rw 0 0\n");
  SysInfo si{};
  ModemCameraConfig mcc{};
  // A missing partition is not an error for the caller: the load still returns 0 and delivers
  // usable values.
  EXPECT_EQ(config_load(si, &mcc), 0);
  EXPECT_EQ(config_origin.load(), CONFIG_ORIGIN_DEFAULTS);
  EXPECT_TRUE(same(values_of(si), config_defaults()));
  EXPECT_FALSE(testsupport::file_exists(dr.path(kMain)));
  EXPECT_FALSE(testsupport::file_exists(dr.path(kBackup)));
  EXPECT_EQ(mcc.videoLength, 15);

  // The partition appears with the real files.
  put("/proc/mounts", kMounted);
  const std::string real = image_of(sample(3));
  put(kMain, real);
  put(kBackup, real);
  std::strcpy(mcc.password, "new secret");
  // mcc holds the defaults plus a new password at this point, so an accepted save would replace
  // the real settings with defaults.
  EXPECT_EQ(config_file_save(si, mcc, 1), -1);
  // A reset is refused by the same rule, although defaults are just what it would write.
  EXPECT_EQ(config_reset_defaults(si, mcc), -1);
  EXPECT_EQ(get(kMain), real);
  EXPECT_EQ(get(kBackup), real);
  EXPECT_NE(log().find("Config: not loaded from the configuration partition: save refused"), std::string::npos);

  // Loaded from the partition: saves keep what was loaded.
  ASSERT_EQ(config_load(si, &mcc), 0);
  // A successful load from the partition is what lifts the refusal; the partition being mounted
  // was not enough.
  EXPECT_EQ(config_origin.load(), CONFIG_ORIGIN_PARTITION);
  expect_password_save_keeps(si, mcc, sample(3));
}

TEST_F(ConfigStore, PartitionMountedFromProcMounts) {
  ::unlink(dr.path("/proc/mounts").c_str());
  // A mount table that cannot be read counts as not mounted.
  EXPECT_EQ(config_partition_mounted(), 0);
  // Other mounted partitions must not be taken for /config.
  put("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 /sdcard/primary vfat rw 0 0\n");
  EXPECT_EQ(config_partition_mounted(), 0);
  put("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/mtdblock6 /config jffs2 rw 0 0\n");
  EXPECT_EQ(config_partition_mounted(), 1);
}

}  // namespace
