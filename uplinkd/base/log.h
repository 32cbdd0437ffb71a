// The log of uplinkd: one file of lines "[time]LEVEL: tag: message\r\n",
// on flash ("/usrdata/logs/kestlogs.txt") or, while the SD card is mounted
// on the Modem, on the card ("/media/sdcard/log.txt"). The link
// "/usrdata/logs/kest.log" always points at the current file. Every line is
// written with one open, write, fsync and close under one mutex, so lines
// of different threads never interleave and every line survives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
  LOG_EMERGENCY = 0,
  LOG_ALERT = 1,
  LOG_CRITICAL = 2,
  LOG_ERROR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};

// Device paths of the log files.
inline constexpr const char* kLogFlashPath = "/usrdata/logs/kestlogs.txt";
inline constexpr const char* kLogSdPath = "/media/sdcard/log.txt";
inline constexpr const char* kLogLinkPath = "/usrdata/logs/kest.log";

// 0 written; 16 dropped (level above the threshold or logging disabled);
// 1 the log file cannot be opened; 902 level >= 8 or a message that is empty
// or longer than 4095 characters (nothing is written).
int log_write(const char* tag, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Name of a level ("WARNING"); "" for other values.
const char* log_levelName(int level);

// Threshold: lines above it are dropped. 4 until the configuration sets it.
void log_setLevel(int level);
int log_getLevel();
// Sets the threshold from a level name (any case) or number text.
void string2severity(const char* text, std::size_t length);

// Where the SD log size limit comes from (the configuration's log size
// multiplier); 20 until one is set.
void log_setSizeMultiplierSource(int (*source)());

int log_init();
// The card is mounted on the Modem: its mount is checked first (19 not
// mounted, 13 read-only; logging stays on flash), the flash log is appended
// to the SD log, which is trimmed to its size limit, the flash log emptied
// and logging moved to the card. Dump requests on the card are served.
int log_onMountSD();
int log_onMountError();
int log_onUnmountSD();
// Back to the flash log, silently. Returns 1.
int log_resetLink();
void log_disableFile();
void log_enable();
int log_dumpQuectelLogs();
// Clears the module's log buffer and starts the three background captures
// into "/var/volatile/log"; 0, or 1 when a step failed (the rest are not
// started). log_stopLogcat ends only the captures started here.
int log_startLogcat();
int log_stopLogcat();
// Sends SIGTERM to the running captures; async-signal-safe, for the exits
// that end the process from a signal handler (the captures are not reaped).
void log_endLogcatFromSignal();

// Current log file (device path).
void log_currentPath(char* out, std::size_t size);
