/*
 * Writes one timestamped text line per reboot and keeps those lines until they can reach the SD
 * card. A write first moves waiting lines to the card, then picks a file by what is mounted,
 * builds the line in a fixed buffer and appends it. One mutex covers both the move and the write,
 * so the move cannot interleave with a new line. Device paths go through platform::path() before
 * each file call, while log messages show the unmapped path.
 */
#include "camhub/control/reboot_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "camhub/control/app_log.h"
#include "platform/devroot.h"
#include "platform/fd.h"
#include "platform/simtime.h"

// Indexed by position in reboot_log_write(), not searched by number, so row i must stay the row
// for reason i.
const RebootReasonRow reboot_reason_table[kRebootReasons] = {
    {"load", 0},           {"memory", 1},          {"uptime", 2},          {"daemon missing", 3},
    {"manual", 4},         {"firmware update", 5}, {"fota", 6},            {"sync timeout", 7},
    {"system recovery", 8}, {"sd update", 9},      {"unknown", 10},        {"uptime watchdog", 11},
    {"wdm triggered", 12}, {"Initial boot", 13},   {"cap error reboot", 14},
};

const char* const reboot_source_names[3] = {"ISP", "Modem", "MCU"};

namespace {

constexpr const char* kCardLog = "/sdcard/primary/reboot_log.txt";
constexpr const char* kConfigLog = "/config/reboot_log.txt";
constexpr const char* kTmpLog = "/tmp/reboot_log.txt";
// Longest line in bytes, newline included; the line buffer adds one byte for the NUL.
constexpr std::size_t kLineMax = 127;

// Recursive because reboot_log_write() holds it while calling collect_reboot_logs(), which locks
// it again.
std::recursive_mutex g_mutex;

int default_card_mounted() { return is_mounted("/sdcard/primary"); }

}  // namespace

// Callers compare the result with 1, so any other value counts as not mounted.
std::atomic<CardMountedFn> reboot_log_card_mounted{default_card_mounted};

std::time_t local_epoch_now() { return platform::local_epoch(); }

int is_mounted(const char* mount_point) {
  std::ifstream f(platform::path("/proc/mounts"));
  if (!f) {
    app_log(MOD_LOG, LVL_ERR, "cannot open /proc/mounts , %s", std::strerror(errno));
    return 0;
  }
  std::string line;
  while (std::getline(f, line)) {
    std::size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    std::size_t b = line.find(' ', a + 1);
    // Compares the whole second field: in "proc /proc proc rw" a is 4 and b is 10, so the 5
    // characters from index 5, "/proc", are tested. A longer path with the same beginning does not
    // match.
    if (line.compare(a + 1, b == std::string::npos ? std::string::npos : b - a - 1, mount_point) == 0) return 1;
  }
  return 0;
}

int write_reboot_line(const char* path, const char* text, std::time_t epoch, int form) {
  std::tm tm{};
  char when[64] = "";
  // The epochs are wall-clock time counted as UTC: shown without a shift.
  if (gmtime_r(&epoch, &tm) != nullptr) std::strftime(when, sizeof when, "[%Y/%m/%d %H:%M:%S]", &tm);
  char line[kLineMax + 1];
  int n = form == REBOOT_LINE_BANNER ? std::snprintf(line, sizeof line, "******** %s - %s ********\n", when, text)
                                     : std::snprintf(line, sizeof line, "%s - %s\n", when, text);
  if (n < 0) return -1;
  // snprintf returns the length it wanted, not what it stored: for n = 200, len becomes 127 and
  // the newline goes to line[126].
  std::size_t len = std::min(static_cast<std::size_t>(n), kLineMax);
  line[len - 1] = '\n';  // a cut line still ends its line
  std::string mapped = platform::path(path);
  // O_APPEND keeps earlier lines, and O_NOFOLLOW makes the open fail if the file itself is a
  // symbolic link.
  platform::UniqueFd fd(::open(mapped.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    app_log(MOD_LOG, LVL_ERR, "Could not open \"%s\" to write log, %s", path, std::strerror(errno));
    return -1;
  }
  bool ok = platform::write_all(fd.get(), line, len);
  ::fsync(fd.get());
  // Replaces the newline with a NUL so that the log message stays on one line.
  line[len - 1] = '\0';
  app_log(MOD_LOG, LVL_DEBUG, "wrtie reboot log: \"%s\" to \"%s\"", line, path);
  return ok ? 0 : -1;
}

bool append_log_file(const char* source, const char* destination) {
  std::string src = platform::path(source);
  // A missing source counts as success, as there is nothing to move.
  if (::access(src.c_str(), F_OK) != 0) return true;
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    app_log(MOD_LOG, LVL_ERR, "Could not open source file \"%s\" to append log: %s", source, std::strerror(errno));
    return false;
  }
  std::string dst = platform::path(destination);
  platform::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    app_log(MOD_LOG, LVL_ERR, "Cannot open destination file \"%s\" to append log: %s", destination,
            std::strerror(errno));
    return false;
  }
  app_log(MOD_LOG, LVL_DEBUG, "Appending reboot logs from %s to %s", source, destination);
  char buf[kLineMax];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A false result makes collect_reboot_logs() keep the source file for a later attempt.
    if (!platform::write_all(out.get(), buf, static_cast<std::size_t>(n))) {
      app_log(MOD_LOG, LVL_ERR, "Failed to write to destination file \"%s\": %s", destination, std::strerror(errno));
      return false;
    }
  }
  ::fsync(out.get());
  app_log(MOD_LOG, LVL_DEBUG, "Logs appended successfully from %s to %s", source, destination);
  return true;
}

void collect_reboot_logs() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  bool waiting = false;
  for (const char* src : {kConfigLog, kTmpLog}) waiting = waiting || ::access(platform::path(src).c_str(), F_OK) == 0;
  if (!waiting || reboot_log_card_mounted.load()() != 1) return;
  for (const char* src : {kConfigLog, kTmpLog}) {
    std::string mapped = platform::path(src);
    if (::access(mapped.c_str(), F_OK) != 0) continue;
    // The source is removed only after append_log_file() returns true; unlinking earlier could
    // lose the only copy.
    if (append_log_file(src, kCardLog)) ::unlink(mapped.c_str());
  }
  ::sync();
}

int reboot_log_write(int source, int reason, std::time_t epoch) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // Runs before the new line is written, so older waiting lines come first in the card's file.
  collect_reboot_logs();
  const char* path;
  if (reboot_log_card_mounted.load()() == 1) {
    path = kCardLog;
    app_log(MOD_LOG, LVL_DEBUG, "reboot log: Primary path selected");
  } else if (is_mounted("/config")) {
    path = kConfigLog;
    app_log(MOD_LOG, LVL_DEBUG, "reboot log: config path selected");
  } else {
    path = kTmpLog;
    app_log(MOD_LOG, LVL_DEBUG, "reboot log: tmp path selected");
  }
  const char* src = source >= 0 && source < 3 ? reboot_source_names[source] : "ISP";
  const char* why = reason >= 0 && reason < kRebootReasons ? reboot_reason_table[reason].text : "unknown";
  // Tests the raw source: source 7 with reason 13 is written as an ordinary "ISP - Initial boot"
  // line, not as the banner.
  if (source == REBOOT_SRC_ISP && reason == REBOOT_INITIAL_BOOT) {
    return write_reboot_line(path, "Initial boot", epoch, REBOOT_LINE_BANNER);
  }
  char text[kLineMax + 1];
  // Source 2 and reason 9 give "MCU - sd update"; with epoch 0 the file gets "[1970/01/01
  // 00:00:00] - MCU - sd update".
  std::snprintf(text, sizeof text, "%s - %s", src, why);
  return write_reboot_line(path, text, epoch, REBOOT_LINE_ORDINARY);
}
