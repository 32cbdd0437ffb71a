// Reboot log: one line per reboot cause, appended to "reboot_log.txt" on the
// SD card ("/sdcard/primary"), or while the card is not mounted to
// "/config/reboot_log.txt" (or "/tmp/reboot_log.txt" without /config); the
// waiting lines move to the card's file at the next write with the card
// mounted, or when collect_reboot_logs() is called (FIRSTBOOT, card mount).
// Safe to call from any thread: writes are serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

enum RebootSource : int { REBOOT_SRC_ISP = 0, REBOOT_SRC_MODEM = 1, REBOOT_SRC_MCU = 2 };

enum RebootReason : int {
  REBOOT_LOAD = 0,
  REBOOT_MEMORY = 1,
  REBOOT_UPTIME = 2,
  REBOOT_DAEMON_MISSING = 3,
  REBOOT_MANUAL = 4,
  REBOOT_FIRMWARE_UPDATE = 5,
  REBOOT_FOTA = 6,
  REBOOT_SYNC_TIMEOUT = 7,
  REBOOT_SYSTEM_RECOVERY = 8,
  REBOOT_SD_UPDATE = 9,
  REBOOT_UNKNOWN = 10,
  REBOOT_UPTIME_WATCHDOG = 11,
  REBOOT_WDM_TRIGGERED = 12,
  REBOOT_INITIAL_BOOT = 13,
  REBOOT_CAP_ERROR = 14,
};
constexpr int kRebootReasons = 15;

struct RebootReasonRow {
  const char* text;
  int number;
};
extern const RebootReasonRow reboot_reason_table[kRebootReasons];
extern const char* const reboot_source_names[3];

// Decides whether the SD card's primary partition is mounted (1). The SD
// card service points it at its own state when it checks the card; until
// then it reads "/proc/mounts".
using CardMountedFn = int (*)();
extern std::atomic<CardMountedFn> reboot_log_card_mounted;

// Appends the line for `source` (0-2) and `reason` (0-14; any other value
// is written as "unknown") at time `epoch` (a wall-clock epoch counted as
// UTC). 0, or -1 when no file could be written (logged).
int reboot_log_write(int source, int reason, std::time_t epoch);

// Moves the waiting lines to the card's file when the card is mounted
// (asked only when lines are waiting, so it is cheap to call often).
void collect_reboot_logs();

enum RebootLineForm : int { REBOOT_LINE_ORDINARY = 0, REBOOT_LINE_BANNER = 1 };
// Appends one line "[%Y/%m/%d %H:%M:%S] - text" (or the banner form) to the
// device path `path`. 0, or -1 when the file cannot be opened.
int write_reboot_line(const char* path, const char* text, std::time_t epoch, int form);

// 1 when a line of "/proc/mounts" has `mount_point` as its mount point.
int is_mounted(const char* mount_point);

// Appends device file `source` to `destination`; true when all of it was
// appended (or there was nothing to append).
bool append_log_file(const char* source, const char* destination);

// Now as a wall-clock epoch counted as UTC (local time read as UTC), the
// form the reboot marks use.
std::time_t local_epoch_now();
