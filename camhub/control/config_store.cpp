/*
 * Keeps the camera's settings as "name=value" lines in two files, a primary and a backup, each
 * headed by a magic number and a CRC over the text. Loading checks the header, parses the text
 * over a set of defaults and copies the result into SysInfo, and on request into the modem's
 * record. Saving runs the other way: record to ConfigValues, to text, to file image, to both
 * files. ConfigValues is the hub between the records and the text, and config_key_table supplies
 * the names, limits and defaults. config_load has to run before saves can be judged, because it
 * sets config_origin, which config_file_save consults.
 */
#include "camhub/control/config_store.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "camhub/control/app_log.h"
#include "platform/atomic_file.h"
#include "platform/devroot.h"
#include "platform/fd.h"

// Set by config_load and read by config_file_save. Only CONFIG_ORIGIN_DEFAULTS blocks a save; the
// initial CONFIG_ORIGIN_NONE does not.
std::atomic<std::uint8_t> config_origin{CONFIG_ORIGIN_NONE};

// Rows are indexed by ConfigKey, so their order must match that enum, with the password last. The
// columns are name, check, low limit, high limit, refusal text and default. A row whose check can
// fail needs a refusal text, because log_parse prints it with "%s". The row number is also a bit
// number in the 32-bit `seen` mask, which leaves no room beyond 32 rows.
const ConfigKeyInfo config_key_table[kConfigKeys] = {
    {"capture_mode", CHECK_RANGE, 0, 3, "Config:Invalid value for capture mode", 0},
    {"multishot", CHECK_RANGE, 1, 3, "Config:Invalid value for multishot", 1},
    {"video_length", CHECK_RANGE, 15, 60, "Config:Invalid value for video length", 15},
    {"sync_frequency", CHECK_RANGE, 0, 12, "Config:Invalid value for sync frequency", 6},
    {"date_format", CHECK_RANGE, 0, 1, "Config:Invalid value for date format ", 0},
    {"time_format", CHECK_RANGE, 0, 1, "Config:Invalid value for time format", 0},
    {"cellular", CHECK_RANGE, 0, 1, "Config:Invalid value for cellular", 1},
    {"resolution", CHECK_RANGE, 0, 1, "Config:Invalid value for resolution", 0},
    {"detection_delay", CHECK_ANY, 0, 0, nullptr, 10},
    {"timelapse_delay", CHECK_ANY, 0, 0, nullptr, 3600},
    {"pir_sensitivity", CHECK_ANY, 0, 0, nullptr, 20},
    {"power_sources[0]", CHECK_RANGE, 0, 1, "Config:Invalid value for Power Source", 0},
    {"power_sources[1]", CHECK_RANGE, 0, 1, "Config:Invalid value for Power Source", 0},
    {"min_free_space_sdcard", CHECK_ANY, 0, 0, nullptr, 100},
    {"preview_width", CHECK_ANY, 0, 0, nullptr, 960},
    {"jpeg_quality_day", CHECK_ANY, 0, 0, nullptr, 50},
    {"jpeg_quality_night", CHECK_ANY, 0, 0, nullptr, 50},
    {"cap_on_nxt_sync", CHECK_NONZERO_FLAG, 0, 1, nullptr, 0},
    {"resizeMethod", CHECK_ANY, 0, 0, nullptr, 1},
    {"instantModeActive", CHECK_RANGE, 0, 1, "Config:Invalid value for InstantModeActive", 0},
    {"kest_model", CHECK_NON_NEGATIVE, 0, INT32_MAX, "Config:Invalid value for Kest_Model_f", 0},
    {"temperatureUnit", CHECK_RANGE, 0, 1, "Config:Invalid value for TemperatureUnit", 0},
    {"warning_light_stat", CHECK_RANGE, 0, 1, "Config:Invalid value for warning_light_stat", 0},
    {"warning_light_duration", CHECK_NON_NEGATIVE, 0, INT32_MAX, "Config:Invalid value for warning_light_duration",
     15},
    {"warning_light_maxTimeMultiplicator", CHECK_NON_NEGATIVE, 0, INT32_MAX,
     "Config:Invalid value for warning_light_maxTimeMultiplicator", 5},
    {"warning_light_pattern", CHECK_RANGE, 0, 1, "Config:Invalid value for warning_light_pattern", 0},
    {"warning_light_closingMechanism", CHECK_RANGE, 0, 2, "Config:Invalid value for warning_light_closingMechanism",
     0},
    {"validation_active", CHECK_RANGE, 0, 1, "Config:Invalid value for ValidationActive", 1},
    {"sdformat_active", CHECK_RANGE, 0, 1, "Config:Invalid value for FormatActive", 1},
    {"wdLEDStatus", CHECK_WHOLE_RANGE, 0, 1, "Config: Invalid value for wdLEDStatus", 1},
    {"encrypt_password", CHECK_TEXT, 0, 0, nullptr, 0},
};

namespace {

// Stored low byte first, so a sound file begins with the bytes 34 12 CD AB.
constexpr std::uint32_t kMagic = 0xABCD1234u;
// Four bytes of magic number, then four bytes of CRC; the text starts at offset 8.
constexpr std::size_t kHeader = 8;
// Limit for text being written. The parser does not apply it; reading is bounded by kFileReadMax
// instead.
constexpr std::size_t kTextMax = 1023;
// The longest line written here is well below this: a 31-character password gives 17 + 31
// characters and a newline, 49 in all.
constexpr std::size_t kLineMax = 79;
// Files are small; anything much larger is not ours.
constexpr std::size_t kFileReadMax = 64 * 1024;
// The index is the `which` argument used throughout: 0 is the primary, 1 the backup.
constexpr const char* kPaths[2] = {"/config/cam.cfg", "/config/cam_backup.cfg"};

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number that would
// pass or fail a check by accident.
std::int32_t to_int32(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Base-10 conversion as the device's libc gives it (32-bit long).
std::int32_t convert(const char* s) { return to_int32(std::strtoll(s, nullptr, 10)); }

// Lookup table for the bit-reflected CRC-32 polynomial. Entry i is the byte i after eight
// shift-and-xor steps, so crc32_update can handle a whole byte with one lookup. It is built at
// compile time and needs no start-up call.
struct Crc32Table {
  std::uint32_t t[256];
  constexpr Crc32Table() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr Crc32Table kCrcTable;

// Appends the low byte first, whatever the CPU's own byte order, so get_le32 reads back the same
// number.
void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads four bytes from `at` without a bounds check; the caller must have made sure that the
// string holds at + 4 bytes.
std::uint32_t get_le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string mapped(int which) { return platform::path(kPaths[which]); }

// Reads a whole (small) file. false when it cannot be opened or is too big.
bool read_small_file(const std::string& path, std::string* out, bool* too_big) {
  *too_big = false;
  // Binary mode keeps the bytes as they are, which the CRC depends on.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->clear();
  char buf[4096];
  // The last block is usually short, which makes read() fail although bytes arrived; the gcount()
  // test still takes them in. An empty file ends the loop at once and gives true with an empty
  // string.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    out->append(buf, static_cast<std::size_t>(f.gcount()));
    // Tested after each block, so an oversized file is given up at most 4096 bytes past the limit.
    // A file of exactly 65536 bytes is accepted.
    if (out->size() > kFileReadMax) {
      *too_big = true;
      return false;
    }
  }
  return true;
}

// Writes a whole file image to `which` (temporary file, sync, rename, 0600).
int write_config_file(int which, const std::string& image) {
  return platform::write_file_atomic(mapped(which).c_str(), image.data(), image.size(), 0600);
}

// Copies one file over the other, as bytes, whole.
int copy_config_file(int from, int to) {
  // The bytes are not checked here. config_load calls this only with a source file that it has
  // just verified and parsed.
  std::string image;
  bool too_big = false;
  if (!read_small_file(mapped(from), &image, &too_big)) return -1;
  return write_config_file(to, image);
}

// Runs after parsing even when the text was refused, so it also reports the values read before the
// bad line. The `seen` bits keep defaults from being logged as if they had come from the file.
void log_parse(const ConfigParseResult& r, const ConfigValues& v) {
  // The values the device reports as it reads them.
  if (r.seen & (1u << CFG_MIN_FREE_SPACE_SDCARD))
    app_log(MOD_CONF_SET, LVL_INFO, "Free space sd threshold(minFreeSpaceSDCard) =%d",
            v.number[CFG_MIN_FREE_SPACE_SDCARD]);
  if (r.seen & (1u << CFG_PREVIEW_WIDTH))
    app_log(MOD_CONF_SET, LVL_INFO, "preview_width for photo preview jpeg : %d", v.number[CFG_PREVIEW_WIDTH]);
  if (r.seen & (1u << CFG_JPEG_QUALITY_DAY))
    app_log(MOD_CONF_SET, LVL_INFO, "quality factor for JPEG compression (Day) : %d", v.number[CFG_JPEG_QUALITY_DAY]);
  if (r.seen & (1u << CFG_JPEG_QUALITY_NIGHT))
    app_log(MOD_CONF_SET, LVL_INFO, "quality factor for JPEG compression (Night) : %d",
            v.number[CFG_JPEG_QUALITY_NIGHT]);
  if (r.seen & (1u << CFG_WD_LED_STATUS))
    app_log(MOD_CONF_SET, LVL_DEBUG, "Config: wdLEDStatus: %d", v.number[CFG_WD_LED_STATUS]);
  // A negative bad_key means that no key's value was refused. A line without "=" also ends here,
  // so it fails the parse without a message from this function.
  if (r.bad_key < 0) return;
  // A wdLEDStatus that is not a whole number is logged with what the lenient conversion made of
  // it: "abc" shows as 0.
  if (r.bad_key == CFG_WD_LED_STATUS && r.not_a_number) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Invalid value %d for wdLEDStatus", static_cast<int>(r.bad_value));
  } else {
    app_log(MOD_CONF_SET, LVL_ERR, "%s", config_key_table[r.bad_key].bad_text);
  }
}

}  // namespace

// ------------------------------------------------------------------ limits

bool config_value_ok(ConfigKey key, std::int64_t value) {
  // The password is the last key and holds text, so using it as the upper bound admits just the
  // numeric keys and keeps the table index valid.
  if (key < 0 || key >= CFG_ENCRYPT_PASSWORD) return false;
  // Needed ahead of the per-key checks: CHECK_ANY and CHECK_NON_NEGATIVE would otherwise accept
  // numbers that do not fit the 32-bit storage.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  const ConfigKeyInfo& k = config_key_table[key];
  switch (k.check) {
    case CHECK_RANGE:
    case CHECK_WHOLE_RANGE:
      return value >= k.lo && value <= k.hi;
    case CHECK_NON_NEGATIVE:
      return value >= 0;
    case CHECK_NONZERO_FLAG:
      return value == 0 || value == 1;
    case CHECK_ANY:
      return true;
    case CHECK_TEXT:
      return false;
  }
  // Reached only if a row holds a check value outside the enum.
  return false;
}

// Brings a number to the nearest one that config_value_ok accepts for the key: video_length 90
// becomes 60 and 5 becomes 15. A key that is not numeric gives 0.
std::int32_t config_clamp(ConfigKey key, std::int64_t value) {
  if (key < 0 || key >= CFG_ENCRYPT_PASSWORD) return 0;
  const ConfigKeyInfo& k = config_key_table[key];
  switch (k.check) {
    case CHECK_RANGE:
    case CHECK_WHOLE_RANGE:
      // Both comparisons are made in 64 bits before narrowing, so a huge input lands on a limit
      // instead of wrapping into the range.
      return value < k.lo ? k.lo : value > k.hi ? k.hi : static_cast<std::int32_t>(value);
    case CHECK_NON_NEGATIVE:
      return value < 0 ? 0 : to_int32(value);
    case CHECK_NONZERO_FLAG:
      return value != 0 ? 1 : 0;
    case CHECK_ANY:
    case CHECK_TEXT:
      return to_int32(value);
  }
  return 0;
}

// Accepts what can be stored on one line and read back unchanged: printable ASCII, which excludes
// the newline, up to kConfigPasswordMax characters. An empty password is accepted, null is not.
bool config_password_ok(const char* password) {
  if (password == nullptr) return false;
  std::size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(password); *p != 0; ++p, ++n) {
    // n is the index of the current character, so with a limit of 31 the 32nd character arrives
    // with n == 31 and is refused.
    if (*p < 0x20 || *p > 0x7E || n >= kConfigPasswordMax) return false;
  }
  return true;
}

// --------------------------------------------------------------- the text

ConfigValues config_defaults() {
  // Zeroing the whole struct also clears the password bytes after the terminator, which are later
  // copied along as a full array.
  ConfigValues v{};
  for (int i = 0; i < kConfigNumbers; ++i) v.number[i] = config_key_table[i].def;
  v.password[0] = '\0';
  return v;
}

// Overwrites only the keys found in the text, so the caller's starting values stand for absent
// ones; when a key is repeated the last line wins. Parsing stops at the first bad line, but values
// stored before it remain changed. A caller that needs all or nothing must parse into a copy, as
// parse_into does.
ConfigParseResult config_parse_text(const char* text, std::size_t size, ConfigValues& values) {
  ConfigParseResult r;
  std::size_t pos = 0;
  while (pos < size) {
    // One read of at most 79 characters, up to and with its newline.
    std::size_t len = 0;
    // A longer line is not dropped but cut: 100 characters are read as 79 and then 21, and the
    // second piece is judged as a line of its own.
    while (pos + len < size && len < kLineMax) {
      if (text[pos + len++] == '\n') break;
    }
    std::string line(text + pos, len);
    pos += len;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The split is at the first "=", so a password may itself contain that character.
    std::size_t eq = line.find('=');
    // A blank line has no "=" either and fails the whole text.
    if (eq == std::string::npos) {
      r.status = -1;
      return r;
    }
    std::string key = line.substr(0, eq);
    std::string val = line.substr(eq + 1);
    int k = 0;
    while (k < kConfigKeys && key != config_key_table[k].name) ++k;
    // An unknown name is no error, so a file with additional keys still loads.
    if (k == kConfigKeys) continue;  // not ours: skipped
    const ConfigKeyInfo& info = config_key_table[k];
    if (info.check == CHECK_TEXT) {
      // An overlong password is cut to fit the array and its terminator. Its characters are not
      // checked here; config_password_ok does that where the result is used for saving.
      std::size_t n = std::min(val.size(), kConfigPasswordMax);
      std::memcpy(values.password, val.data(), n);
      values.password[n] = '\0';
      r.seen |= 1u << k;
      continue;
    }
    // Lenient conversion: "12abc" gives 12, and an empty or non-numeric value gives 0. Whether
    // that 0 passes depends on the key: capture_mode takes it, multishot with its lower limit of 1
    // does not.
    std::int32_t v = convert(val.c_str());
    bool ok = true;
    switch (info.check) {
      case CHECK_RANGE:
        // As unsigned numbers, negative values become very large: -1 turns into 4294967295 and
        // fails the upper limit. This works because the limits in the table are not negative.
        ok = static_cast<std::uint32_t>(v) >= static_cast<std::uint32_t>(info.lo) &&
             static_cast<std::uint32_t>(v) <= static_cast<std::uint32_t>(info.hi);
        break;
      case CHECK_NON_NEGATIVE:
        ok = v >= 0;
        break;
      case CHECK_NONZERO_FLAG:
        // Cannot fail: any number other than 0 is stored as 1.
        v = v != 0 ? 1 : 0;
        break;
      case CHECK_WHOLE_RANGE: {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a leftover value
        // would make a good number look bad.
        errno = 0;
        long long w = std::strtoll(val.c_str(), &end, 10);
        // Unlike the lenient conversion, this demands that the number reach the end of the text:
        // "1" passes, while "1x", "1 " and an empty value do not.
        bool whole = !val.empty() && end != val.c_str() && *end == '\0' && errno == 0 && w >= INT32_MIN &&
                     w <= INT32_MAX;
        if (!whole) {
          r.not_a_number = true;
          ok = false;
        } else {
          // Testing the upper limit is enough: the low limit of this check's row is 0, and
          // negative numbers become large when unsigned.
          ok = static_cast<std::uint32_t>(v) <= static_cast<std::uint32_t>(info.hi);
        }
        break;
      }
      case CHECK_ANY:
      case CHECK_TEXT:
        break;
    }
    // v is still the converted number here, so the log can show it. The refused key keeps the
    // value it had before this line.
    if (!ok) {
      r.status = -1;
      r.bad_key = k;
      r.bad_value = v;
      return r;
    }
    values.number[k] = v;
    r.seen |= 1u << k;
  }
  return r;
}

// Writes every key in table order, the password last. An empty string means refusal; it cannot be
// mistaken for a result, since a formatted text has at least the key names.
std::string config_format_text(const ConfigValues& values) {
  // Checked first because a newline inside the password would start a new line and corrupt the
  // format.
  if (!config_password_ok(values.password)) return {};
  std::string text;
  char line[128];
  for (int k = 0; k < kConfigNumbers; ++k) {
    std::snprintf(line, sizeof line, "%s=%d\n", config_key_table[k].name, values.number[k]);
    text += line;
  }
  std::snprintf(line, sizeof line, "%s=%s\n", config_key_table[CFG_ENCRYPT_PASSWORD].name, values.password);
  text += line;
  if (text.size() > kTextMax) return {};
  return text;
}

// Starts from the caller's crc and inverts nothing before or after, so results differ from the
// common CRC-32 with its inversions. From 0, the single byte 0x01 gives 0x77073096. Feeding a
// result into the next call continues over further data, and a length of 0 returns crc unchanged.
std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) crc = kCrcTable.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The CRC covers the text alone, not the magic number, and verify_and_read must compute it over
// the same bytes.
std::string config_file_image(const std::string& text) {
  std::string image;
  put_le32(image, kMagic);
  put_le32(image, crc32_update(0, text.data(), text.size()));
  image += text;
  return image;
}

// ------------------------------------------------------- records <-> values

ConfigValues config_values_from(const SysInfo& si, const ModemCameraConfig& mcc, int source) {
  // Source 0 takes the settings from SysInfo, any other number takes them from the modem's record.
  // Nothing is checked against the limits here.
  ConfigValues v{};
  auto& n = v.number;
  if (source == 0) {
    n[CFG_CAPTURE_MODE] = si.capture_mode;
    n[CFG_MULTISHOT] = si.multishot;
    n[CFG_VIDEO_LENGTH] = si.video_length;
    n[CFG_SYNC_FREQUENCY] = static_cast<std::int32_t>(si.sync_frequency.load());
    n[CFG_DATE_FORMAT] = static_cast<std::int32_t>(si.date_format.load());
    n[CFG_TIME_FORMAT] = static_cast<std::int32_t>(si.time_format.load());
    n[CFG_CELLULAR] = si.cellular;
    n[CFG_RESOLUTION] = static_cast<std::int32_t>(si.resolution.load());
    n[CFG_DETECTION_DELAY] = si.detection_delay;
    n[CFG_TIMELAPSE_DELAY] = si.timelapse_delay;
    n[CFG_PIR_SENSITIVITY] = si.pir_sensitivity;
    n[CFG_POWER_SOURCE_0] = static_cast<std::int32_t>(si.power_sources[0].load());
    n[CFG_POWER_SOURCE_1] = static_cast<std::int32_t>(si.power_sources[1].load());
    n[CFG_MIN_FREE_SPACE_SDCARD] = si.min_free_space_sdcard;
    n[CFG_PREVIEW_WIDTH] = si.preview_width;
    n[CFG_JPEG_QUALITY_DAY] = si.jpeg_quality_day;
    n[CFG_JPEG_QUALITY_NIGHT] = si.jpeg_quality_night;
    n[CFG_CAP_ON_NXT_SYNC] = si.cap_on_nxt_sync;
    n[CFG_RESIZE_METHOD] = si.resizeMethod;
    n[CFG_TEMPERATURE_UNIT] = si.temperatureUnit;
    n[CFG_WARNING_LIGHT_STAT] = si.warning_light_stat;
    n[CFG_WARNING_LIGHT_DURATION] = si.warning_light_duration;
    n[CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR] = si.warning_light_maxTimeMultiplicator;
    n[CFG_WARNING_LIGHT_PATTERN] = si.warning_light_pattern;
    n[CFG_WARNING_LIGHT_CLOSING_MECHANISM] = si.warning_light_closingMechanism;
    n[CFG_VALIDATION_ACTIVE] = si.validation_active;
    n[CFG_SDFORMAT_ACTIVE] = si.sdformat_active;
    n[CFG_WD_LED_STATUS] = si.wdLEDStatus;
    // Copies the full array, so the source array must be at least as large; the static_assert in
    // previous_password ties the two sizes together.
    std::memcpy(v.password, si.encrypt_password, sizeof v.password);
  } else {
    n[CFG_CAPTURE_MODE] = mcc.captureMode;
    n[CFG_MULTISHOT] = mcc.multishot;
    n[CFG_VIDEO_LENGTH] = mcc.videoLength;
    n[CFG_SYNC_FREQUENCY] = mcc.syncFrequency;
    n[CFG_DATE_FORMAT] = mcc.dateFormat;
    n[CFG_TIME_FORMAT] = mcc.timeFormat;
    n[CFG_CELLULAR] = mcc.cellular;
    n[CFG_RESOLUTION] = mcc.photoResolution;
    n[CFG_DETECTION_DELAY] = mcc.detectionDelay;
    n[CFG_TIMELAPSE_DELAY] = mcc.timelapseDelay;
    n[CFG_PIR_SENSITIVITY] = mcc.pirSensitivity;
    n[CFG_POWER_SOURCE_0] = mcc.powerSources[0];
    n[CFG_POWER_SOURCE_1] = mcc.powerSources[1];
    n[CFG_MIN_FREE_SPACE_SDCARD] = mcc.minFreeSpaceSDCard;
    n[CFG_PREVIEW_WIDTH] = mcc.smallPicWidth;
    n[CFG_JPEG_QUALITY_DAY] = mcc.jpegQualityFactorDay;
    n[CFG_JPEG_QUALITY_NIGHT] = mcc.jpegQualityFactorNight;
    n[CFG_CAP_ON_NXT_SYNC] = mcc.cap_on_nxt_sync;
    n[CFG_RESIZE_METHOD] = mcc.ResizeMethod;
    n[CFG_TEMPERATURE_UNIT] = mcc.temperatureUnit;
    n[CFG_WARNING_LIGHT_STAT] = mcc.warningLed.active;
    n[CFG_WARNING_LIGHT_DURATION] = mcc.warningLed.duration;
    n[CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR] = mcc.warningLed.maxTimeMultiplicator;
    n[CFG_WARNING_LIGHT_PATTERN] = mcc.warningLed.pattern;
    n[CFG_WARNING_LIGHT_CLOSING_MECHANISM] = mcc.warningLed.closingMechanism;
    n[CFG_VALIDATION_ACTIVE] = mcc.validation_active;
    n[CFG_SDFORMAT_ACTIVE] = mcc.sdformat_active;
    n[CFG_WD_LED_STATUS] = mcc.wdLEDStatus;
    std::memcpy(v.password, mcc.password, sizeof v.password);
  }
  // Always from SysInfo.
  n[CFG_INSTANT_MODE_ACTIVE] = si.instantModeActive;
  // config_values_to_modem_config writes neither this nor instantModeActive, so even a save from
  // the modem's record keeps SysInfo's present values for both.
  n[CFG_KEST_MODEL] = si.kest_model;
  // The source array may be full without a terminator; forcing one keeps the later string
  // functions inside the array.
  v.password[sizeof v.password - 1] = '\0';
  return v;
}

// Sets all stored settings but leaves install_clock alone; config_load resets that itself when it
// falls back to defaults.
void config_values_to_sysinfo(const ConfigValues& v, SysInfo& si) {
  const auto& n = v.number;
  auto u = [](std::int32_t x) { return static_cast<std::uint32_t>(x); };
  // Narrows to 8 bits, which loses nothing for parsed values: the keys it is used on are limited
  // to 0 and 1.
  auto u8 = [](std::int32_t x) { return static_cast<std::uint8_t>(x); };
  si.capture_mode = n[CFG_CAPTURE_MODE];
  si.multishot = n[CFG_MULTISHOT];
  si.video_length = n[CFG_VIDEO_LENGTH];
  si.sync_frequency = u(n[CFG_SYNC_FREQUENCY]);
  si.date_format = u(n[CFG_DATE_FORMAT]);
  si.time_format = u(n[CFG_TIME_FORMAT]);
  si.cellular = u8(n[CFG_CELLULAR]);
  si.resolution = u(n[CFG_RESOLUTION]);
  si.detection_delay = n[CFG_DETECTION_DELAY];
  si.timelapse_delay = n[CFG_TIMELAPSE_DELAY];
  si.pir_sensitivity = n[CFG_PIR_SENSITIVITY];
  si.power_sources[0] = u(n[CFG_POWER_SOURCE_0]);
  si.power_sources[1] = u(n[CFG_POWER_SOURCE_1]);
  si.min_free_space_sdcard = n[CFG_MIN_FREE_SPACE_SDCARD];
  si.preview_width = n[CFG_PREVIEW_WIDTH];
  si.jpeg_quality_day = n[CFG_JPEG_QUALITY_DAY];
  si.jpeg_quality_night = n[CFG_JPEG_QUALITY_NIGHT];
  si.cap_on_nxt_sync = u8(n[CFG_CAP_ON_NXT_SYNC]);
  si.resizeMethod = n[CFG_RESIZE_METHOD];
  si.instantModeActive = n[CFG_INSTANT_MODE_ACTIVE];
  si.kest_model = n[CFG_KEST_MODEL];
  si.temperatureUnit = n[CFG_TEMPERATURE_UNIT];
  si.warning_light_stat = u8(n[CFG_WARNING_LIGHT_STAT]);
  si.warning_light_duration = n[CFG_WARNING_LIGHT_DURATION];
  si.warning_light_maxTimeMultiplicator = n[CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR];
  si.warning_light_pattern = n[CFG_WARNING_LIGHT_PATTERN];
  si.warning_light_closingMechanism = n[CFG_WARNING_LIGHT_CLOSING_MECHANISM];
  si.validation_active = u8(n[CFG_VALIDATION_ACTIVE]);
  si.sdformat_active = u8(n[CFG_SDFORMAT_ACTIVE]);
  si.wdLEDStatus = n[CFG_WD_LED_STATUS];
  std::memcpy(si.encrypt_password, v.password, sizeof si.encrypt_password);
  si.encrypt_password[sizeof si.encrypt_password - 1] = '\0';
}

// The counterpart for the modem's record. It leaves out instantModeActive and kest_model, which
// config_values_from takes from SysInfo.
void config_values_to_modem_config(const ConfigValues& v, ModemCameraConfig& mcc) {
  const auto& n = v.number;
  mcc.captureMode = n[CFG_CAPTURE_MODE];
  mcc.multishot = n[CFG_MULTISHOT];
  mcc.videoLength = n[CFG_VIDEO_LENGTH];
  mcc.syncFrequency = n[CFG_SYNC_FREQUENCY];
  mcc.dateFormat = n[CFG_DATE_FORMAT];
  mcc.timeFormat = n[CFG_TIME_FORMAT];
  mcc.cellular = n[CFG_CELLULAR];
  mcc.photoResolution = n[CFG_RESOLUTION];
  mcc.detectionDelay = n[CFG_DETECTION_DELAY];
  mcc.timelapseDelay = n[CFG_TIMELAPSE_DELAY];
  mcc.pirSensitivity = n[CFG_PIR_SENSITIVITY];
  mcc.powerSources[0] = n[CFG_POWER_SOURCE_0];
  mcc.powerSources[1] = n[CFG_POWER_SOURCE_1];
  mcc.minFreeSpaceSDCard = n[CFG_MIN_FREE_SPACE_SDCARD];
  mcc.smallPicWidth = n[CFG_PREVIEW_WIDTH];
  mcc.jpegQualityFactorDay = n[CFG_JPEG_QUALITY_DAY];
  mcc.jpegQualityFactorNight = n[CFG_JPEG_QUALITY_NIGHT];
  mcc.cap_on_nxt_sync = n[CFG_CAP_ON_NXT_SYNC];
  mcc.ResizeMethod = n[CFG_RESIZE_METHOD];
  mcc.temperatureUnit = n[CFG_TEMPERATURE_UNIT];
  mcc.warningLed.active = n[CFG_WARNING_LIGHT_STAT];
  mcc.warningLed.duration = n[CFG_WARNING_LIGHT_DURATION];
  mcc.warningLed.maxTimeMultiplicator = n[CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR];
  mcc.warningLed.pattern = n[CFG_WARNING_LIGHT_PATTERN];
  mcc.warningLed.closingMechanism = n[CFG_WARNING_LIGHT_CLOSING_MECHANISM];
  mcc.validation_active = static_cast<std::uint8_t>(n[CFG_VALIDATION_ACTIVE]);
  mcc.sdformat_active = static_cast<std::uint8_t>(n[CFG_SDFORMAT_ACTIVE]);
  mcc.wdLEDStatus = n[CFG_WD_LED_STATUS];
  std::memcpy(mcc.password, v.password, sizeof mcc.password);
  mcc.password[sizeof mcc.password - 1] = '\0';
}

// ----------------------------------------------------------------- files

int config_partition_mounted() {
  // If the mount list cannot be read, the answer is "not mounted", which makes config_load use
  // defaults and block saves.
  std::ifstream f(platform::path("/proc/mounts"));
  if (!f) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Could not open pipe for output");
    return 0;
  }
  std::string line;
  while (std::getline(f, line)) {
    // Only the first field, the device, is compared, so a mount point or option that contains the
    // same name does not count.
    std::string device = line.substr(0, line.find(' '));
    if (device.find("mtdblock6") != std::string::npos) return 1;
  }
  return 0;
}

namespace {

// Reads and checks a file; on success `text` holds its text.
int verify_and_read(int which, std::string* text) {
  std::string path = mapped(which);
  if (::access(path.c_str(), F_OK) != 0) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: file not accessible");
    return -1;
  }
  std::string image;
  bool too_big = false;
  if (!read_small_file(path, &image, &too_big)) {
    app_log(MOD_CONF_SET, LVL_ERR, too_big ? "Config: failed to calculate CRC" : "Config: cant open file");
    return -1;
  }
  // The size is tested in two steps so that the log tells a file too short for the magic number
  // from one that ends within the CRC.
  if (image.size() < 4) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: file Magic Number Read Failed");
    return -1;
  }
  if (get_le32(image, 0) != kMagic) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: file Magic Number missmatch");
    return -1;
  }
  if (image.size() < kHeader) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: failed to read CRC");
    return -1;
  }
  if (crc32_update(0, image.data() + kHeader, image.size() - kHeader) != get_le32(image, 4)) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: file CRC missmatch");
    return -1;
  }
  *text = image.substr(kHeader);
  return 0;
}

// Parses a text into SysInfo; SysInfo changes only when it is accepted.
int parse_into(const std::string& text, SysInfo& si) {
  // Starting from defaults, not from SysInfo, means that a key missing in the file gets its
  // default rather than the value in use.
  ConfigValues v = config_defaults();
  ConfigParseResult r = config_parse_text(text.data(), text.size(), v);
  // Must come before the status test, or a refused text would leave no message about its bad
  // value.
  log_parse(r, v);
  if (r.status != 0) return -1;
  config_values_to_sysinfo(v, si);
  return 0;
}

// Verifies and parses one file into SysInfo.
int load_one(int which, SysInfo& si) {
  std::string text;
  if (verify_and_read(which, &text) != 0) return -1;
  return parse_into(text, si);
}

}  // namespace

// Checks the header and the CRC but does not parse, so a file that passes here may still be
// refused for its values.
int config_file_verify(int which) {
  if (which != 0 && which != 1) return -1;
  std::string text;
  return verify_and_read(which, &text);
}

// Skips the 8 header bytes without comparing them; the magic number and CRC are the business of
// config_file_verify. SysInfo stays unchanged on failure.
int config_file_parse(int which, SysInfo& si) {
  if (which != 0 && which != 1) return -1;
  std::string image;
  bool too_big = false;
  if (!read_small_file(mapped(which), &image, &too_big)) {
    app_log(MOD_CONF_SET, LVL_ERR, "Cant open config file");
    return -1;
  }
  if (image.size() < kHeader) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config file fseek failed");
    return -1;
  }
  return parse_into(image.substr(kHeader), si);
}

namespace {

// The password the files hold now: the first sound file's, else the one
// loaded at start (SysInfo), else none. Read without logging.
void previous_password(const SysInfo& si, ConfigValues& v) {
  // The primary comes first, and the backup is consulted only if the primary is damaged, does not
  // parse or holds an unusable password.
  for (int which : {0, 1}) {
    std::string image;
    bool too_big = false;
    if (!read_small_file(mapped(which), &image, &too_big) || image.size() < kHeader ||
        get_le32(image, 0) != kMagic ||
        crc32_update(0, image.data() + kHeader, image.size() - kHeader) != get_le32(image, 4)) {
      continue;
    }
    ConfigValues saved = config_defaults();
    // A sound file without a password line yields the empty default, which is accepted, so the
    // search ends there with no password.
    if (config_parse_text(image.data() + kHeader, image.size() - kHeader, saved).status == 0 &&
        config_password_ok(saved.password)) {
      std::memcpy(v.password, saved.password, sizeof v.password);
      return;
    }
  }
  static_assert(sizeof v.password == sizeof si.encrypt_password);
  std::memcpy(v.password, si.encrypt_password, sizeof v.password);
  v.password[sizeof v.password - 1] = '\0';
  // With this last step v.password passes config_password_ok whichever way it was found, so
  // config_format_text will not refuse it.
  if (!config_password_ok(v.password)) v.password[0] = '\0';
}

}  // namespace

// Returns 0 only if the primary was written with the password asked for. -1 can therefore also
// mean that the other values were saved and just the password was refused.
int config_file_save(const SysInfo& si, const ModemCameraConfig& mcc, int source) {
  // Without this, defaults chosen because the partition was not mounted could be written over the
  // user's settings once it is.
  if (config_origin.load() == CONFIG_ORIGIN_DEFAULTS) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: not loaded from the configuration partition: save refused");
    return -1;
  }
  ConfigValues v = config_values_from(si, mcc, source);
  // A password that cannot be stored costs only itself: the other values are
  // saved with the previous password, and the caller hears of the refusal.
  bool password_refused = !config_password_ok(v.password);
  if (password_refused) {
    app_log(MOD_CONF_SET, LVL_ERR,
            "Config: password not saved (only printable characters, at most 31): the previous one is kept");
    previous_password(si, v);
  }
  std::string text = config_format_text(v);
  if (text.empty()) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to write configuration");
    return -1;
  }
  std::string image = config_file_image(text);
  // The primary is written first; if that fails, the backup is not touched and still holds the
  // earlier settings.
  if (write_config_file(0, image) != 0) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config:Cant open config file");
    return -1;
  }
  app_log(MOD_CONF_SET, LVL_INFO, "Config: Successfully saved configuration in file");
  // A failure here is only logged, since the primary already holds the new values. The next
  // config_load rewrites the backup if it no longer verifies.
  if (write_config_file(1, image) != 0) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to copy new configuration to backup file");
  }
  return password_refused ? -1 : 0;
}

// Tries the primary, then the backup, then defaults, and repairs the file that failed from the one
// that worked. It returns 0 on every path; config_origin tells whether the partition was there.
// `mcc` may be null when the modem's record is not wanted.
int config_load(SysInfo& si, ModemCameraConfig* mcc) {
  if (config_partition_mounted() == 0) {
    // The files may be there once it is mounted: nothing is written now.
    app_log(MOD_CONF_SET, LVL_ERR,
            "Config: configuration partition not mounted: built-in defaults in use, saves refused");
    config_origin = CONFIG_ORIGIN_DEFAULTS;
    config_values_to_sysinfo(config_defaults(), si);
    si.install_clock = InstallClock{};
    // Source 0 reads SysInfo, so the modem's record is filled from the values just stored there.
    if (mcc != nullptr) config_values_to_modem_config(config_values_from(si, *mcc, 0), *mcc);
    return 0;
  }
  // Must precede the save further down: after an earlier call without the partition, config_origin
  // would still make config_file_save refuse.
  config_origin = CONFIG_ORIGIN_PARTITION;
  if (load_one(0, si) == 0) {
    // A backup that verifies is left as it is, even if its settings differ from the primary's.
    if (config_file_verify(1) != 0) copy_config_file(0, 1);
  } else {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to load primary configuration");
    if (load_one(1, si) == 0) {
      copy_config_file(1, 0);
    } else {
      app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to load both backup configurations");
      app_log(MOD_CONF_SET, LVL_ERR, "Config: Creating config files with defaults");
      config_values_to_sysinfo(config_defaults(), si);
      si.install_clock = InstallClock{};
      // Only fills the parameter: with source 0 the save reads its values from SysInfo.
      ModemCameraConfig unused{};
      if (config_file_save(si, unused, 0) != 0) {
        app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to create config files with defaults");
      }
    }
  }
  if (mcc != nullptr) config_values_to_modem_config(config_values_from(si, *mcc, 0), *mcc);
  return 0;
}

// Puts the defaults into the modem's record and saves from there with source 1. SysInfo is not
// changed, and instantModeActive and kest_model are saved with its present values. The default
// password is empty, which is valid, so the stored one is cleared. If the save fails, the record
// still holds the defaults.
int config_reset_defaults(const SysInfo& si, ModemCameraConfig& mcc) {
  config_values_to_modem_config(config_defaults(), mcc);
  if (config_file_save(si, mcc, 1) != 0) {
    app_log(MOD_CONF_SET, LVL_ERR, "Config: Failed to create config files with defaults");
    return -1;
  }
  return 0;
}
