// Configuration store: "/config/cam.cfg", its copy "/config/cam_backup.cfg"
// and the built-in defaults.
//
// File: the magic 0xABCD1234 (little-endian), the CRC of the text
// (little-endian), then the text: one "key=value\n" line per key, in the
// order of config_key_table, at most 1023 bytes. Both files are written
// whole (temporary file, sync, rename), mode 0600, and always hold the same
// bytes after a save. The password is stored in the file but never logged.
//
// Every caller holds config_sem around config_load, config_file_save and
// config_reset_defaults.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "camhub/control/records.h"

// ------------------------------------------------------------ the key table

enum ConfigKey : int {
  CFG_CAPTURE_MODE,
  CFG_MULTISHOT,
  CFG_VIDEO_LENGTH,
  CFG_SYNC_FREQUENCY,
  CFG_DATE_FORMAT,
  CFG_TIME_FORMAT,
  CFG_CELLULAR,
  CFG_RESOLUTION,
  CFG_DETECTION_DELAY,
  CFG_TIMELAPSE_DELAY,
  CFG_PIR_SENSITIVITY,
  CFG_POWER_SOURCE_0,
  CFG_POWER_SOURCE_1,
  CFG_MIN_FREE_SPACE_SDCARD,
  CFG_PREVIEW_WIDTH,
  CFG_JPEG_QUALITY_DAY,
  CFG_JPEG_QUALITY_NIGHT,
  CFG_CAP_ON_NXT_SYNC,
  CFG_RESIZE_METHOD,
  CFG_INSTANT_MODE_ACTIVE,
  CFG_KEST_MODEL,
  CFG_TEMPERATURE_UNIT,
  CFG_WARNING_LIGHT_STAT,
  CFG_WARNING_LIGHT_DURATION,
  CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR,
  CFG_WARNING_LIGHT_PATTERN,
  CFG_WARNING_LIGHT_CLOSING_MECHANISM,
  CFG_VALIDATION_ACTIVE,
  CFG_SDFORMAT_ACTIVE,
  CFG_WD_LED_STATUS,
  CFG_ENCRYPT_PASSWORD,
};
constexpr int kConfigKeys = 31;
constexpr int kConfigNumbers = 30;  // every key but the password

// How the parser checks a value.
enum ConfigCheck : int {
  CHECK_RANGE,         // lo..hi, compared unsigned (a negative value fails)
  CHECK_NON_NEGATIVE,  // 0 or more, signed
  CHECK_ANY,           // whatever the conversion gives
  CHECK_NONZERO_FLAG,  // any; stored as 1 when not 0
  CHECK_WHOLE_RANGE,   // a whole decimal number, lo..hi unsigned
  CHECK_TEXT,          // the password
};

struct ConfigKeyInfo {
  const char* name;
  ConfigCheck check;
  std::int32_t lo, hi;
  const char* bad_text;  // logged (ERR) for a refused value
  std::int32_t def;      // the built-in default
};

extern const ConfigKeyInfo config_key_table[kConfigKeys];

// The limits the parser applies, for every writer of the configuration (the
// Modem link): a value for which config_value_ok is true is one the loader
// accepts. config_clamp gives the nearest accepted value.
bool config_value_ok(ConfigKey key, std::int64_t value);
std::int32_t config_clamp(ConfigKey key, std::int64_t value);

// Longest password the file holds.
constexpr std::size_t kConfigPasswordMax = 31;
// A password the file can hold: printable ASCII (0x20-0x7E), at most 31
// characters. Anything else (a line break in particular) is refused.
bool config_password_ok(const char* password);

// ------------------------------------------------- the file text as values

// The values of one configuration file, in key order.
struct ConfigValues {
  std::int32_t number[kConfigNumbers];
  char password[32];
};

// The built-in defaults.
ConfigValues config_defaults();

// Result of parsing a text.
struct ConfigParseResult {
  int status = 0;          // 0 every line accepted, -1 refused
  int bad_key = -1;        // key of a refused value (its bad_text logs it), or -1
  bool not_a_number = false;  // wdLEDStatus was not a whole number
  std::int64_t bad_value = 0;
  std::uint32_t seen = 0;  // bit per key accepted
};

// Parses the text of a file (the bytes after the 8-byte header) into
// `values`, which should hold the defaults beforehand (keys missing from
// the text keep them). Lines are read as the device reads them: at most 79
// characters each, the newline dropped; a line without "=" or with a
// refused value ends the parse with status -1; unknown keys are skipped.
ConfigParseResult config_parse_text(const char* text, std::size_t size, ConfigValues& values);

// The text for `values`, 31 lines. Empty when the password cannot be
// stored (config_password_ok) or the text would exceed 1023 bytes.
std::string config_format_text(const ConfigValues& values);

// CRC-32 (reflected, polynomial 0xEDB88320) continued over `bytes`, with
// no initial or final inversion: crc32_update(0, "abc", 3) == 0xCA6598D0.
std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t length);

// Header and text: the bytes of a whole file.
std::string config_file_image(const std::string& text);

// ----------------------------------------------------- records and files

// Values of SysInfo (source 0), or of ModemCameraConfig with
// instantModeActive and kest_model from SysInfo (source 1). Caller holds
// config_sem.
ConfigValues config_values_from(const SysInfo& si, const ModemCameraConfig& mcc, int source);
// Stores every configuration field of `values` into SysInfo.
void config_values_to_sysinfo(const ConfigValues& values, SysInfo& si);
// Stores them into ModemCameraConfig (SysInfo-only keys are skipped).
void config_values_to_modem_config(const ConfigValues& values, ModemCameraConfig& mcc);

// 1 when "/proc/mounts" lists the configuration partition (mtdblock6).
int config_partition_mounted();

// 0 when the file (0 "/config/cam.cfg", 1 "/config/cam_backup.cfg") exists
// and its magic and CRC are right, else -1 (logged).
int config_file_verify(int which);

// Parses the file into SysInfo: 0 when every line was accepted. Keys the
// file lacks take their defaults. A refused file leaves SysInfo unchanged
// and gives -1.
int config_file_parse(int which, SysInfo& si);

// Writes "/config/cam.cfg" and then "/config/cam_backup.cfg" from SysInfo
// (source 0) or ModemCameraConfig (source 1). 0 when the main file was
// saved (a failed backup is logged; config_load repairs it), -1 otherwise
// (both files then unchanged; also while config_origin is
// CONFIG_ORIGIN_DEFAULTS). A password that cannot be stored
// (config_password_ok) is refused alone: the other values are saved with
// the previous password (that of the saved file, else SysInfo's), the
// refusal is logged without the value, and the result is -1.
int config_file_save(const SysInfo& si, const ModemCameraConfig& mcc, int source);

// Where the configuration in SysInfo came from. CONFIG_ORIGIN_DEFAULTS:
// config_load found the configuration partition not mounted, so SysInfo
// holds the built-in defaults, and config_file_save refuses every save
// (logged) until a load from the partition, so that a later save (a password
// alone from the Modem) never puts defaults over the real files. Before any
// load (CONFIG_ORIGIN_NONE) saves are allowed: the factory writes the
// partition so.
enum ConfigOrigin : std::uint8_t {
  CONFIG_ORIGIN_NONE = 0,
  CONFIG_ORIGIN_PARTITION = 1,
  CONFIG_ORIGIN_DEFAULTS = 2,
};
extern std::atomic<std::uint8_t> config_origin;

// Loads the main file, else the backup (restoring the main file from it),
// else the defaults (writing both files). Always 0. Without the mounted
// partition (config_partition_mounted) it puts the defaults into SysInfo
// and touches no file. When `mcc` is given it is filled from the loaded
// configuration, so that a later save from it keeps what was loaded.
int config_load(SysInfo& si, ModemCameraConfig* mcc);

// Puts the defaults into ModemCameraConfig and saves them (source 1).
// SysInfo is not changed. 0 or -1.
int config_reset_defaults(const SysInfo& si, ModemCameraConfig& mcc);

