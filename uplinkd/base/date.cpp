/*
 * Turns clock readings into text, text into epoch seconds, and epochs into local broken-down time.
 * The three local formats share one path: the wall clock is read, converted to local time, printed
 * and checked for length, and a failure in any of these steps leaves an empty string. Local
 * conversion uses an offset held in two atomics while one is set, and the system's time zone
 * otherwise. The checks on the date accept nothing up to the end of May 2022.
 */
#include "uplinkd/base/date.h"

#include <atomic>
#include <cstdio>

#include "platform/simtime.h"
#include "uplinkd/base/errors.h"

namespace {

constexpr std::int64_t kClockValidAfter = 1654041599;  // 2022-05-31 23:59:59 UTC

std::atomic<bool> g_haveOffset{false};
std::atomic<int> g_offset{0};

bool local_now(std::tm* out) {
  std::time_t now = platform::wall_time();
  if (now == static_cast<std::time_t>(-1)) return false;
  return date_localTime(now, out);
}

int finish(int n, char* buffer, std::size_t size) {
  // snprintf returns the length the full text needs without its terminator, so n equal to size is
  // already cut: a 19-character log time needs a buffer of 20.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = '\0';
    return ERR_PERM;
  }
  return ERR_NONE;
}

// Formats the local time with six numbers: year, month, day, hour, minute, second.
enum class LocalFormat { iso, log, compact };

int format_local(LocalFormat kind, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return ERR_INVALID;
  std::tm t{};
  if (!local_now(&t)) {
    buffer[0] = '\0';
    return ERR_PERM;
  }
  int y = t.tm_year + 1900, mo = t.tm_mon + 1;
  int n = -1;
  switch (kind) {
    case LocalFormat::iso:
      n = std::snprintf(buffer, size, "%4d-%02d-%02dT%02d:%02d:%02d.000Z", y, mo, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec);
      break;
    case LocalFormat::log:
      n = std::snprintf(buffer, size, "%4d/%02d/%02d %02d:%02d:%02d", y, mo, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      break;
    case LocalFormat::compact:
      n = std::snprintf(buffer, size, "%4d%02d%02d-%02d%02d%02d", y, mo, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      break;
  }
  return finish(n, buffer, size);
}

}  // namespace

int date_formatIso(char* buffer, std::size_t size) { return format_local(LocalFormat::iso, buffer, size); }
int date_formatLog(char* buffer, std::size_t size) { return format_local(LocalFormat::log, buffer, size); }
int date_formatCompact(char* buffer, std::size_t size) { return format_local(LocalFormat::compact, buffer, size); }

int date_formatUtc(std::time_t epoch, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return ERR_INVALID;
  std::tm t{};
  if (gmtime_r(&epoch, &t) == nullptr) {
    buffer[0] = '\0';
    return ERR_PERM;
  }
  return finish(std::snprintf(buffer, size, "%4d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec),
                buffer, size);
}

int date_parse(const char* text, std::time_t* epoch) {
  if (text == nullptr || epoch == nullptr) return ERR_INVALID;
  int v[6] = {0, 0, 0, 0, 0, 0};
  // The starred sets skip separators without storing or counting them, so "2024-05-06" gives n = 3
  // and the time stays 00:00:00.
  int n = std::sscanf(text, "%d%*[-/:]%d%*[-/:]%d %d%*[-/:]%d%*[-/:]%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  // A missing day would roll the date back into the month before.
  if (n < 3) return ERR_PERM;
  if (v[0] < 1900 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 23 ||
      v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 60) {
    return ERR_PERM;
  }
  std::tm t{};
  t.tm_year = v[0] - 1900;
  t.tm_mon = v[1] - 1;
  t.tm_mday = v[2];
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  std::time_t r = timegm(&t);
  if (r == static_cast<std::time_t>(-1)) return ERR_PERM;
  *epoch = r;
  return ERR_NONE;
}

std::int64_t date_now(bool asLocal) {
  std::time_t now = platform::wall_time();
  if (now == static_cast<std::time_t>(-1)) return -1;
  if (!asLocal) return now;
  std::tm t{};
  if (!date_localTime(now, &t)) return -1;
  return static_cast<std::int64_t>(timegm(&t));
}

void date_setUtcOffset(int secondsEast) {
  // The offset is stored before the flag, so a thread that sees the flag set for the first time
  // cannot still read the initial offset of 0.
  g_offset = secondsEast;
  g_haveOffset = true;
}

void date_clearUtcOffset() { g_haveOffset = false; }

bool date_localTime(std::time_t epoch, std::tm* out) {
  if (g_haveOffset.load()) {
    std::time_t shifted = epoch + g_offset.load();
    return gmtime_r(&shifted, out) != nullptr;
  }
  return localtime_r(&epoch, out) != nullptr;
}

bool date_isClockValid(std::int64_t epoch) { return epoch > kClockValidAfter; }

std::uint8_t date_isDst(std::int64_t epoch) {
  if (epoch <= kClockValidAfter) return 255;
  std::time_t e = static_cast<std::time_t>(epoch);
  std::tm t{};
  if (!date_localTime(e, &t)) return 255;
  int month = t.tm_mon + 1;
  if (month >= 4 && month <= 9) return 1;
  // Date of the Sunday on or before this day. March and October have 31 days, so their last Sunday
  // falls on 25 to 31. In March 2024, Saturday the 30th gives 30 - 6 = 24 and winter time; Sunday
  // the 31st gives 31 - 0 = 31 and summer time.
  int fromLastSunday = t.tm_mday - t.tm_wday;
  if (month == 3) return fromLastSunday >= 25 ? 1 : 0;
  if (month == 10) return fromLastSunday < 25 ? 1 : 0;
  return 0;
}
