/*
 * Breaks epoch times into local calendar fields with an AM/PM marker, converts hours between 12-
 * and 24-hour form, and computes the moon phase. Both the current time and a given epoch go
 * through break_down; capture_time_fields also stores its result in pSysInfo->capture_clock under
 * config_sem.
 */
#include "camhub/media/time_fields.h"

#include <cstring>
#include <ctime>

#include "camhub/control/records.h"

namespace {

struct Fields {
  std::int32_t year, month, day, hour, minute, second;
  char meridiem[kMeridiemSize];
  int meridiem_len;
};

Fields break_down(time_t t) {
  Fields f{};
  struct tm tm {};
  localtime_r(&t, &tm);
  f.year = tm.tm_year + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  // strftime returns 0 when there is no marker or it does not fit, and the buffer is then
  // unspecified, hence the explicit empty string.
  f.meridiem_len = static_cast<int>(std::strftime(f.meridiem, sizeof f.meridiem, "%p", &tm));
  if (f.meridiem_len == 0) f.meridiem[0] = '\0';
  return f;
}

}  // namespace

// Format 0 is the 12-hour clock: 15 becomes 3, while 0 and 12 stay as they are.
std::int32_t hour_by_time_format(std::int32_t hour24, std::uint32_t time_format) {
  if (time_format == 0 && hour24 >= 13) return hour24 - 12;
  return hour24;
}

// Reverses hour_by_time_format: 3 with "PM" gives 15, and 12 with "AM" gives 0.
std::int32_t hour_24_from(std::int32_t hour, const char* meridiem, std::uint32_t time_format) {
  if (time_format != 0) return hour;
  if (std::strcmp(meridiem, "PM") == 0 && hour != 12) return hour + 12;
  if (std::strcmp(meridiem, "AM") == 0 && hour == 12) return 0;
  return hour;
}

void time_fields_from(std::int32_t epoch, std::int32_t* year, std::int32_t* month, std::int32_t* day,
                      std::int32_t* hour, std::int32_t* minute, std::int32_t* second,
                      char meridiem[kMeridiemSize]) {
  Fields f = break_down(static_cast<time_t>(epoch));
  *year = f.year;
  *month = f.month;
  *day = f.day;
  *hour = hour_by_time_format(f.hour, pSysInfo->time_format);
  *minute = f.minute;
  *second = f.second;
  std::memcpy(meridiem, f.meridiem, kMeridiemSize);
}

// Unlike time_fields_from, the hour stays in 24-hour form and the time pointers come before the
// date.
int time_fields_now(std::int32_t* hour, std::int32_t* minute, std::int32_t* second, std::int32_t* year,
                    std::int32_t* month, std::int32_t* day, char meridiem[kMeridiemSize]) {
  Fields f = break_down(std::time(nullptr));
  *hour = f.hour;
  *minute = f.minute;
  *second = f.second;
  *year = f.year;
  *month = f.month;
  *day = f.day;
  std::memcpy(meridiem, f.meridiem, kMeridiemSize);
  return f.meridiem_len;
}

std::int32_t capture_time_fields(std::int32_t* hour, std::int32_t* minute, std::int32_t* second,
                                 std::int32_t* year, std::int32_t* month, std::int32_t* day,
                                 char meridiem[kMeridiemSize], int source) {
  // Shots count down, so with rtc_epoch 1000 shot 3 gets 997 and shot 2 gets 998, one second
  // apart.
  const std::int32_t epoch = source != 0 ? pSysInfo->rtc_epoch - rt->multishot_left
                                         : static_cast<std::int32_t>(std::time(nullptr));
  time_fields_from(epoch, year, month, day, hour, minute, second, meridiem);
  SemLock lk(config_sem);
  ClockFields& c = pSysInfo->capture_clock;
  c.year = *year;
  c.month = *month;
  c.day = *day;
  c.hour = *hour;
  c.minute = *minute;
  c.second = *second;
  std::memcpy(c.meridiem, meridiem, sizeof c.meridiem);
  c.meridiem[sizeof c.meridiem - 1] = '\0';
  return epoch;
}

int moon_phase(std::int32_t year, std::int32_t month, std::int32_t day) {
  // January and February count as months 13 and 14 of the previous year, which puts the leap day
  // at the year's end.
  if (month < 3) {
    year -= 1;
    month += 12;
  }
  month += 1;
  const std::int32_t c = static_cast<std::int32_t>(month * 30.6);
  const std::int32_t e = static_cast<std::int32_t>(year * 365.25);
  const std::int32_t s = c + e + day;
  const double j = (s - 694039.09) / 29.53;
  const double f = j - static_cast<double>(static_cast<std::int64_t>(j));
  // Rounds to the nearest eighth of the cycle; 0.95 gives 8, which the mask wraps to 0. 21 January
  // 2000 gives a fraction of 0.518 and phase 4.
  return static_cast<int>(static_cast<std::int32_t>(f * 8.0 + 0.5) & 7);
}
