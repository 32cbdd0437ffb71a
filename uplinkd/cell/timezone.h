// The local time zone, from the registration's country code or the
// network's time. Log tag "Datetime".
//
// The zone is never set with setenv("TZ") while other threads run: the
// offset goes to the date module, which computes local time from it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kUtcOffsetUnset = 99;
inline constexpr std::size_t kTzTextSize = 10;

// Hours east of UTC of a country code from the time-zone table; false when
// the code is not listed or does not start with '2'.
bool tz_hoursForMcc(const char* mcc, int* hours);
// The offset text for a listed country code at `epoch`: "-0<h>:00" (TZ's
// inverted sign), one hour more in daylight saving time where the country
// keeps it. false when the code gives none.
bool tz_offsetForMcc(const char* mcc, std::int64_t epoch, char* out, std::size_t size);
// The offset text for a network zone in quarter hours: the inverted sign,
// "hh:mm".
void tz_offsetForQuarters(std::int32_t quarters, char* out, std::size_t size);
// Sets the zone "UTC<offset>": 0, or 14 when it does not fit in 10 bytes
// or does not read as an offset.
int tz_apply(const char* offset);
// "UTC-01:00" after tz_apply, "" before.
void tz_currentText(char* out, std::size_t size);
// Back to no zone (tests).
void tz_reset();

// 99 while no zone is set; otherwise the TZ text's hours, negative when it
// holds '-' ("UTC-01:00" gives -1).
int getUtcOffsetHours();

// Sets the zone as the cellular thread does once connected: the country
// code's zone and the NTP time, else the network's zone (12 tries 5 s
// apart).
void tz_setFromNetwork(const char* mcc, std::uint32_t nwClient);

// The NTP server setting: the first line of "/etc/ntp_server" (device
// path), else "pool.ntp.org"; false when it is not a plain host name.
bool tz_ntpServer(char* out, std::size_t size);
bool tz_isValidHostName(const char* host);
// Runs "ntpd -nNqp <host>" without a shell, ended after 30 s: its exit
// status, or -1.
int tz_runNtp(const char* host);
