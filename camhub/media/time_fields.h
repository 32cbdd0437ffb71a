// Clock fields and moon phase: an epoch broken into local date and time
// (with the product's 12/24-hour setting where the bar and the EXIF data
// need it) and the moon phase of a calendar date. No state of their own;
// every call converts into its own storage, so any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

// "AM"/"PM" and its terminator.
constexpr std::size_t kMeridiemSize = 4;

// The 12-hour rule: with time_format 0 an hour of 13 or more is given minus
// 12 (0 stays 0 with "AM", 12 stays 12 with "PM"); any other time_format
// keeps the 0-23 hour.
std::int32_t hour_by_time_format(std::int32_t hour24, std::uint32_t time_format);
// Back to 0-23 from a 12/24-hour hour and its meridiem (the EXIF time).
std::int32_t hour_24_from(std::int32_t hour, const char* meridiem, std::uint32_t time_format);

// Fields of `epoch` in local time, hour by the 12-hour rule of SysInfo's
// time_format.
void time_fields_from(std::int32_t epoch, std::int32_t* year, std::int32_t* month, std::int32_t* day,
                      std::int32_t* hour, std::int32_t* minute, std::int32_t* second,
                      char meridiem[kMeridiemSize]);

// Fields of the current time, always the 0-23 hour. Returns the number of
// bytes strftime wrote for the meridiem.
int time_fields_now(std::int32_t* hour, std::int32_t* minute, std::int32_t* second, std::int32_t* year,
                    std::int32_t* month, std::int32_t* day, char meridiem[kMeridiemSize]);

// Source nonzero: rtc_epoch minus multishot_left; 0: the current time. Hour
// by the 12-hour rule; the fields are copied into SysInfo's capture_clock
// under config_sem. Returns the epoch that was broken down.
std::int32_t capture_time_fields(std::int32_t* hour, std::int32_t* minute, std::int32_t* second,
                                 std::int32_t* year, std::int32_t* month, std::int32_t* day,
                                 char meridiem[kMeridiemSize], int source);

// Phase 0 (new moon) to 7 (waning crescent) of a date.
int moon_phase(std::int32_t year, std::int32_t month, std::int32_t day);
