// Date and time texts of uplinkd. The current time comes from the device's
// wall clock (platform::wall_time); local time is UTC plus the offset set
// with date_setUtcOffset, or follows TZ while none is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Local time as "%4d-%02d-%02dT%02d:%02d:%02d.000Z".
// 902 without buffer or size; 1 when the clock cannot be read or the text
// does not fit (the buffer is then emptied).
int date_formatIso(char* buffer, std::size_t size);
// Local time as "%4d/%02d/%02d %02d:%02d:%02d" (the time of every log line).
int date_formatLog(char* buffer, std::size_t size);
// Local time as "%4d%02d%02d-%02d%02d%02d" (file name stamps).
int date_formatCompact(char* buffer, std::size_t size);
// `epoch` in UTC as "%4d-%02d-%02d %02d:%02d:%02d"; same codes.
int date_formatUtc(std::time_t epoch, char* buffer, std::size_t size);

// Reads "year-month-day hour:minute:second" ("-", "/" or ":" between the
// numbers; missing time numbers are 0) as UTC into *epoch.
// 0; 902 for no text or no output; 1 when the text holds no complete date
// or a number is out of range.
int date_parse(const char* text, std::time_t* epoch);

// Epoch seconds; with asLocal the local wall-clock time read as if it were
// UTC. -1 when the clock cannot be read.
std::int64_t date_now(bool asLocal);

// True after 2022-06-01 00:00:00 UTC.
bool date_isClockValid(std::int64_t epoch);

// Local time from now on is UTC + `secondsEast` (the network's time zone;
// no TZ change while other threads convert times).
void date_setUtcOffset(int secondsEast);
void date_clearUtcOffset();
// Local broken-down time of `epoch`; false when it cannot be computed.
bool date_localTime(std::time_t epoch, std::tm* out);

// Daylight saving flag of the local date of `epoch`: 255 before
// 2022-06-01; 1 from the last Sunday of March to the day before the last
// Sunday of October; otherwise 0.
std::uint8_t date_isDst(std::int64_t epoch);
