/*
 * Reads the kernel command line at boot, turns its "name=number" tags and the bracketed list at
 * its end into a BootCmdline, and copies the accepted values into the shared state rt. When the
 * values show a damaged tag partition, the partition is rewritten from an image and the current
 * settings are stored in it again. boot_tags_load has to run before the two reboot checks, because
 * it sets the flags and keeps the epochs they use. The checks run once /config is mounted; each
 * writes at most one reboot-log line and then clears its mark. The install-time comparison at the
 * end stands apart from this.
 */
#include "camhub/control/boot_tags.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/records.h"
#include "platform/devroot.h"

namespace {

constexpr std::size_t kCmdlineMax = 4095;
constexpr std::int32_t kKestModelMax = 9;  // camera model indexes 0-9

// Boot values kept from the command line for the checks after the mount.
std::int64_t g_wdm_epoch = -1;
// For both epochs -1 means that the tag gave none, and the check then takes the current time.
std::int64_t g_cap_error_epoch = -1;

// Characters that may stand directly before a tag name.
bool is_boundary(char c) { return c == ' ' || c == ';' || c == ']' || c == '\t' || c == '\n'; }

// Position just after "name=" at the start of a word or an entry.
std::size_t find_tag(std::string_view s, std::string_view name) {
  std::string key(name);
  key += '=';
  // Goes on past hits inside a longer name. In "xmultishot=2 multishot=3" the hit at 1 follows an
  // 'x' and is passed over; the one at 13 follows a blank, so 13 + 10 = 23 is returned, the place
  // of the "3". The "=" in the key keeps wdm_reboot apart from wdm_rebootEpoch.
  for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
    if (at == 0 || is_boundary(s[at - 1])) return at + key.size();
  }
  return std::string_view::npos;
}

// The decimal number at `at` as atoi reads it (0 when there is none).
std::int64_t number_at(std::string_view s, std::size_t at) {
  // A string_view has no terminator for strtoll to stop at, so the number is copied out first.
  // Twenty characters are enough for any 64-bit value; a larger one is held by strtoll at the
  // limit of its range.
  std::string digits;
  std::size_t i = at;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) digits += s[i++];
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits.size() < 20) digits += s[i++];
  return std::strtoll(digits.c_str(), nullptr, 10);
}

// Limits the value instead of cutting off its upper bits: 5,000,000,000 becomes 2,147,483,647, not
// some unrelated number.
std::int32_t clamp32(std::int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
}

// A tag without digits counts as present with the value 0: "tagbk=" gives true and 0. tag_scan
// differs here and returns false for such a tag. *out is left alone when the tag is missing.
bool tag_number(std::string_view s, std::string_view name, std::int64_t* out) {
  std::size_t at = find_tag(s, name);
  if (at == std::string_view::npos) return false;
  *out = number_at(s, at);
  return true;
}

// "name=%d" read from the text up to the next ";": true when a number was read.
bool tag_scan(std::string_view s, std::string_view name, std::int32_t* out) {
  std::size_t at = find_tag(s, name);
  if (at == std::string_view::npos) return false;
  std::size_t end = s.find(';', at);
  // Cut at the ";" so that the scan cannot run on into the next entry.
  std::string item(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  int v = 0;
  if (std::sscanf(item.c_str(), "%d", &v) != 1) return false;
  *out = v;
  return true;
}

// The boot value list: only a last word of the form "[...]".
void parse_value_list(std::string_view s, std::int32_t* values) {
  // Trims the end so that the list is found in spite of the newline that closes the command line.
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0'))
    s.remove_suffix(1);
  // The list must not contain blanks. "[3, 1]" ends in the word "1]", which does not open with a
  // bracket, so the whole list is ignored and the values stay as they were.
  std::size_t blank = s.find_last_of(" \t\n");
  std::string_view word = blank == std::string_view::npos ? s : s.substr(blank + 1);
  if (word.size() < 2 || word.front() != '[' || word.back() != ']') return;
  word = word.substr(1, word.size() - 2);
  int index = 0;
  std::size_t start = 0;
  // At most kBootValues items are read and further ones are ignored. A shorter list leaves the
  // remaining values untouched. An empty item still takes its place as 0: "[3,,1]" gives 3, 0, 1.
  while (index < kBootValues && start <= word.size()) {
    std::size_t comma = word.find(',', start);
    std::string_view item = word.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The item's number is its digits and "-" signs, wherever they stand.
    std::string digits;
    // Other characters are dropped, so "ev:-2" reads as -2.
    for (char c : item) {
      if (((c >= '0' && c <= '9') || c == '-') && digits.size() < 20) digits += c;
    }
    values[index++] = clamp32(std::strtoll(digits.c_str(), nullptr, 10));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Runs "<bootkeep> --set <token> <param> <value>" with the mapped program path.
int bootkeep_set(const char* token, const char* param, long long value) {
  // The path is checked here because it becomes part of a shell command; token and param are fixed
  // words from the callers.
  char prog[PATH_MAX];
  if (shell_path("/system/bin/bootkeep", prog, sizeof prog) != 0) {
    app_log(MOD_MAIN, LVL_ERR, "bootkeep: device path not usable in a command");
    return -1;
  }
  return run_shellf("%s --set %s %s %lld", prog, token, param, value);
}

// Reads one "%lu" epoch from a device file: 0 read, -1 no number, -2 no file.
int read_epoch_file(const char* path, std::int64_t* out) {
  std::FILE* f = std::fopen(platform::path(path).c_str(), "r");
  // errno still holds the reason from fopen, and reboot_check puts it into its message.
  if (f == nullptr) return -2;
  unsigned long long v = 0;  // the same width on every processor
  int n = std::fscanf(f, "%llu", &v);
  std::fclose(f);
  if (n != 1) return -1;
  *out = static_cast<std::int64_t>(v);
  return 0;
}

// What differs between the two reboot checks, so that reboot_check can serve both. The members
// refer to the caller's flag and epoch and must not outlive the call. The checks fill it by
// position, so the order of the fields matters.
struct MarkCheck {
  Flag& flag;
  std::int64_t& tag_epoch;
  const char* file;
  int reason;
  const char* from_tag;
  const char* from_config;
  const char* file_name;  // in "Could not open %s file (%s): %s"
  const char* read_failed;
  const char* param;
  const char* tag_clock_failed;  // the tag had no epoch and the clock fails
};

// Now for a reboot-log line; 0 after logging `failed` (MCU_UART) when the
// clock cannot be read.
std::time_t now_for_log(int level, const char* failed) {
  // local_epoch_now reports failure as -1. It is turned into 0, so the reboot-log line is still
  // written, with epoch 0.
  std::time_t t = local_epoch_now();
  if (t == static_cast<std::time_t>(-1)) {
    app_log(MOD_MCU_UART, level, "%s", failed);
    return 0;
  }
  return t;
}

std::time_t now_for_file_mark() { return now_for_log(LVL_INFO, "Could not fetch correct time for reboot log."); }

// Reports one kind of reboot from either of two marks: the flag from the command line, or a file
// in /config. The flag wins, and its branch removes the file as well, so one reboot does not give
// a second line at the next start.
void reboot_check(const MarkCheck& m) {
  std::string file = platform::path(m.file);
  if (m.flag != 0) {
    app_log(MOD_MAIN, LVL_INFO, "%s", m.from_tag);
    // The line is written before the mark is cleared. If power fails in between, the mark is still
    // there at the next boot and the reboot is not lost.
    reboot_log_write(REBOOT_SRC_ISP, m.reason,
                     m.tag_epoch >= 0 ? static_cast<std::time_t>(m.tag_epoch) : now_for_log(LVL_ERR, m.tag_clock_failed));
    bootkeep_set("tovi", m.param, 0);
    ::unlink(file.c_str());
    return;
  }
  if (::access(file.c_str(), F_OK) != 0) return;
  app_log(MOD_MAIN, LVL_INFO, "%s", m.from_config);
  {
    // Held just for the flag, and released before the clock, the file and the log are used.
    SemLock lock(state_sem);
    m.flag = 1;
  }
  // Serves as the fallback and is replaced when the file yields an epoch. A file that exists but
  // cannot be opened or holds no number therefore still gives a line with the current time.
  std::time_t when = now_for_file_mark();
  std::int64_t epoch = 0;
  int r = read_epoch_file(m.file, &epoch);
  if (r == -2) {
    app_log(MOD_MAIN, LVL_ERR, "Could not open %s file (%s): %s", m.file_name, m.file, std::strerror(errno));
  } else if (r == -1) {
    app_log(MOD_MAIN, LVL_ERR, "%s", m.read_failed);
  } else {
    when = static_cast<std::time_t>(epoch);
  }
  reboot_log_write(REBOOT_SRC_ISP, m.reason, when);
  ::unlink(file.c_str());
}

}  // namespace

BootCmdline boot_cmdline_parse(const char* text, std::size_t size) {
  BootCmdline c;
  // The text may lack a terminator, so the search for one stops at size.
  std::string_view s(text, strnlen(text, size));
  std::int64_t a = 0, b = 0, d = 0;
  // All or nothing: if one of the three tags is missing, repair_present and the three values keep
  // their defaults.
  if (tag_number(s, "tagbk", &a) && tag_number(s, "riscv_fw", &b) && tag_number(s, "sensor_setting_fw", &d)) {
    c.repair_present = true;
    c.tagbk = clamp32(a);
    c.riscv_fw = clamp32(b);
    c.sensor_setting_fw = clamp32(d);
  }
  std::int64_t v = 0;
  if (tag_number(s, "tovi_glow", &v)) c.irIntesity = clamp32(v);
  // Any number other than 1 counts as no reboot. The epoch is looked up only when the mark is set,
  // so a leftover epoch tag alone has no effect.
  if (tag_number(s, "wdm_reboot", &v)) c.wdm_reboot = v == 1;
  if (c.wdm_reboot) c.wdm_epoch_present = tag_number(s, "wdm_rebootEpoch", &c.wdm_epoch);
  if (tag_number(s, "cap_error_reboot", &v)) c.cap_error_reboot = v == 1;
  if (c.cap_error_reboot) c.cap_error_epoch_present = tag_number(s, "cap_error_rebootEpoch", &c.cap_error_epoch);
  std::int64_t w[5];
  // The warning light settings are taken over only as a complete set of five. Numbers out of range
  // are brought into it by config_clamp, whereas time_format and multishot below are rejected when
  // they do not fit.
  if (tag_number(s, "warn_active", &w[0]) && tag_number(s, "warn_duration", &w[1]) &&
      tag_number(s, "warn_mtm", &w[2]) && tag_number(s, "warn_pattern", &w[3]) &&
      tag_number(s, "warn_closemech", &w[4])) {
    c.warn_active = w[0] != 0 ? 1 : 0;
    c.warn_duration = config_clamp(CFG_WARNING_LIGHT_DURATION, w[1]);
    c.warn_mtm = config_clamp(CFG_WARNING_LIGHT_MAX_TIME_MULTIPLICATOR, w[2]);
    c.warn_pattern = config_clamp(CFG_WARNING_LIGHT_PATTERN, w[3]);
    c.warn_closemech = config_clamp(CFG_WARNING_LIGHT_CLOSING_MECHANISM, w[4]);
  }
  if (tag_number(s, "quality_mode", &v)) c.quality_mode = clamp32(v);
  std::int32_t n = 0;
  // The range is part of being present: kest_model=12 is treated like a missing tag, and the model
  // already in rt stays.
  c.kest_model_present = tag_scan(s, "kest_model", &n) && n >= 0 && n <= kKestModelMax;
  if (c.kest_model_present) c.kest_model = n;
  c.time_format_present = tag_scan(s, "time_format", &n) && config_value_ok(CFG_TIME_FORMAT, n);
  if (c.time_format_present) c.time_format = n;
  c.multishot_present = tag_scan(s, "multishot", &n) && config_value_ok(CFG_MULTISHOT, n);
  if (c.multishot_present) c.multishot = n;
  parse_value_list(s, c.values);
  return c;
}

void boot_tags_load() {
  std::string text;
  {
    std::ifstream f(platform::path("/proc/cmdline"), std::ios::binary);
    if (f) {
      // Files in /proc do not report a usable size, so the buffer gets the full limit and is cut
      // to what was read. If the file cannot be opened the text stays empty and the parser's
      // defaults apply.
      text.resize(kCmdlineMax);
      f.read(text.data(), static_cast<std::streamsize>(kCmdlineMax));
      text.resize(static_cast<std::size_t>(f.gcount()));
    }
  }
  BootCmdline c = boot_cmdline_parse(text.data(), text.size());
  {
    SemLock lock(state_sem);
    // Fields without a "present" flag are overwritten on each load, with the default when their
    // tag was missing. The last three keep their earlier value unless the command line gave a
    // valid one.
    rt->irIntesity = c.irIntesity;
    rt->wdm_reboot = c.wdm_reboot ? 1 : 0;
    rt->cap_error_reboot = c.cap_error_reboot ? 1 : 0;
    rt->warn_active = static_cast<std::uint8_t>(c.warn_active);
    rt->warn_duration = c.warn_duration;
    rt->warn_mtm = c.warn_mtm;
    rt->warn_pattern = c.warn_pattern;
    rt->warn_closemech = c.warn_closemech;
    rt->quality_mode = c.quality_mode;
    if (c.kest_model_present) rt->kest_model = c.kest_model;
    if (c.time_format_present) rt->time_format = c.time_format;
    if (c.multishot_present) rt->multishot = c.multishot;
  }
  // The reboot-log lines of the marks are written by the checks, once
  // /config (and perhaps the card) is mounted.
  g_wdm_epoch = -1;
  // Reset first, so a repeated load cannot leave an epoch from the earlier one.
  g_cap_error_epoch = -1;
  if (c.wdm_reboot) {
    if (c.wdm_epoch_present) {
      g_wdm_epoch = c.wdm_epoch;
    } else {
      app_log(MOD_MCU_UART, LVL_INFO, "parse wdm: Could not fetch correct reboot epoch from tag.");
    }
  }
  if (c.cap_error_reboot) {
    if (c.cap_error_epoch_present) {
      g_cap_error_epoch = c.cap_error_epoch;
    } else {
      app_log(MOD_MCU_UART, LVL_INFO, "parse cap_error: Could not fetch correct reboot epoch from tag.");
    }
  }

  static const char* const names[kBootValues] = {"boot_reason",  "cap_mode",      "tag_corrupt", "exp_reuse",
                                                 "prev_ir_mode", "last_ev_value", "adc"};
  // Narrowed to the widths that rt receives further down, so the log shows what is really stored:
  // an adc of 70000 appears as 70000 - 65536 = 4464.
  std::int32_t stored[kBootValues] = {c.values[0],
                                      static_cast<std::uint8_t>(c.values[1]),
                                      static_cast<std::uint8_t>(c.values[2]),
                                      static_cast<std::uint8_t>(c.values[3]),
                                      c.values[4],
                                      c.values[5],
                                      static_cast<std::uint16_t>(c.values[6])};
  char line[256];
  std::size_t len = 0;
  for (int i = 0; i < kBootValues && len < sizeof line; ++i) {
    int n = std::snprintf(line + len, sizeof line - len, "%s : %d , ", names[i], stored[i]);
    // snprintf returns the length it wanted, so len is held at 255. The remaining size is then
    // never below 1 and the subtraction cannot wrap.
    if (n > 0) len = std::min(sizeof line - 1, len + static_cast<std::size_t>(n));
  }
  if (len < sizeof line) {
    int n = std::snprintf(line + len, sizeof line - len, "irIntesity : %d , ", c.irIntesity);
    if (n > 0) len = std::min(sizeof line - 1, len + static_cast<std::size_t>(n));
  }
  // Each entry ends in " , ", so this cuts off the last comma and the blank after it.
  if (len >= 2) line[len - 2] = '\0';
  app_log(MOD_MAIN, LVL_INFO, "%s ", line);

  rt->boot_reason = stored[0];
  rt->cap_mode = static_cast<std::uint8_t>(stored[1]);
  rt->tag_corrupt = static_cast<std::uint8_t>(stored[2]);
  rt->exp_reuse = static_cast<std::uint8_t>(stored[3]);
  rt->prev_ir_mode = stored[4];
  rt->last_ev_value = stored[5];
  rt->adc = static_cast<std::uint16_t>(stored[6]);

  // Either the flag from the value list or a non-zero number in one of the three repair tags is
  // enough to start the rewrite.
  if (rt->tag_corrupt == 1 || c.tagbk != 0 || c.riscv_fw != 0 || c.sensor_setting_fw != 0) {
    app_log(MOD_MAIN, LVL_INFO, "Tag partition is corrupted");
    char mtd[PATH_MAX], image[PATH_MAX];
    if (shell_path("/dev/mtd1", mtd, sizeof mtd) == 0 && shell_path("/system/opt/tag/tag.bin", image, sizeof image) == 0) {
      // Flash has to be erased before it is written, and && keeps flashcp from running after a
      // failed erase.
      run_shellf("flash_eraseall %s && flashcp %s %s", mtd, image, mtd);
    } else {
      app_log(MOD_MAIN, LVL_ERR, "Tag partition: device path not usable in a command");
    }
    {
      SemLock lock(state_sem);
      rt->tag_reflashed = 1;
    }
    app_log(MOD_MAIN, LVL_INFO, "Tag partition reflashed");
    std::uint32_t cap_mode = rt->cap_mode;
    std::int32_t prev_ir = rt->prev_ir_mode;
    std::int32_t multishot = rt->multishot;
    // The image has replaced the tags on the partition, so the settings of this boot are stored
    // again from rt. Values out of range are swapped for a fixed one: cap_mode 5 becomes 0,
    // prev_ir_mode -1 becomes 1, multishot 4 becomes 1.
    bootkeep_set("tovi", "cap_mode", cap_mode < 2 ? cap_mode : 0);
    bootkeep_set("tovi", "prev_ir_mode", prev_ir >= 0 && prev_ir < 2 ? prev_ir : 1);
    bootkeep_set("tovi", "multishot", multishot >= 1 && multishot <= 3 ? multishot : 1);
    bootkeep_set("tovi", "kest_model", static_cast<std::uint32_t>(rt->kest_model.load()));
    bootkeep_set("tovi", "time_format", static_cast<std::uint32_t>(rt->time_format.load()));
  }
}

void wdm_reboot_check() {
  // The flag goes in by reference, so when only the file in /config shows the reboot, the check
  // sets rt->wdm_reboot for later readers.
  reboot_check({rt->wdm_reboot, g_wdm_epoch, "/config/wdm_file", REBOOT_WDM_TRIGGERED,
                "WDM was triggered last boot (from tag).", "WDM was triggered last boot (from config).",
                "WDM", "Failed to read epoch from WDM file, using current time.",
                "wdm_reboot", "parse wdm: Could not fetch correct time for reboot log."});
}

void cap_error_reboot_check() {
  reboot_check({rt->cap_error_reboot, g_cap_error_epoch, "/config/cap_error_file", REBOOT_CAP_ERROR,
                "Cap error was triggered last boot (from tag).", "Cap error was triggered last boot (from config).",
                "CAP ERROR",
                "Failed to read epoch from CAP ERROR file, using current time.", "cap_error_reboot",
                "parse cap_error: Could not fetch correct time for reboot log."});
}

// True when at most 15 minutes have passed since the install time. A clock that stands before it
// gives a negative difference and is true as well.
bool log_install_time_difference() {
  std::time_t rtc = rt != nullptr ? static_cast<std::time_t>(pSysInfo->rtc_epoch.load()) : 0;
  std::tm now_tm{};
  localtime_r(&rtc, &now_tm);
  std::tm inst{};
  {
    // Keeps the six fields from being changed halfway through the copy.
    SemLock lock(config_sem);
    const InstallClock& ic = pSysInfo->install_clock;
    // struct tm counts years from 1900 and months from 0: January 2024 becomes 124 and 0.
    inst.tm_year = ic.year - 1900;
    inst.tm_mon = ic.month - 1;
    inst.tm_mday = ic.day;
    inst.tm_hour = ic.hour;
    inst.tm_min = ic.minute;
    inst.tm_sec = ic.second;
  }
  // Both sides are local clock fields, and timegm reads both as if they were UTC, so no time zone
  // rule enters the difference. Installed at 12:00:00, a clock at 12:10:30 gives 10.5 minutes and
  // true; 12:20:00 gives 20 and false.
  double minutes = static_cast<double>(timegm(&now_tm) - timegm(&inst)) / 60.0;
  app_log(MOD_MAIN, LVL_INFO, "Difference b/w install time and current : %f", minutes);
  return minutes <= 15.0;
}
