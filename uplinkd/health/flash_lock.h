// The health monitor's lock files: one raw byte each, no newline.
//
//   "/usrdata/flashLock/isp.lock", ".../mcu.lock"    flash attempts started
//                                                    and not completed
//   "/usrdata/rebootLock/isp.lock", ".../mcu.lock"   non-zero: the device's
//                                                    status check fails
//   "/usrdata/flashLock/recovery.lock"               recovery reboots asked
//                                                    for in a row
#pragma once

inline constexpr const char* kFlashLockFolder = "/usrdata/flashLock";
inline constexpr const char* kFlashLockIsp = "/usrdata/flashLock/isp.lock";
inline constexpr const char* kFlashLockMcu = "/usrdata/flashLock/mcu.lock";
inline constexpr const char* kRebootLockIsp = "/usrdata/rebootLock/isp.lock";
inline constexpr const char* kRebootLockMcu = "/usrdata/rebootLock/mcu.lock";
inline constexpr const char* kRecoveryLock = "/usrdata/flashLock/recovery.lock";

inline constexpr int kDeviceIsp = 1;
inline constexpr int kDeviceMcu = 2;

// The count a lock file holds: a missing one (not a regular file) 0, an
// empty one 1, otherwise its first byte. 0 with *count, or 1 when the file
// is there and cannot be read (*count 0).
int healthMonitor_readLock(const char* path, int* count);
// Deletes the file when it is a regular file, then syncs. 0, or 1.
int healthMonitor_removeLock(const char* path);
// Adds one to the count of `path` (tag `tag`), staying at 255. 0, or 1.
int healthMonitor_countLock(const char* path, const char* tag);
// Counts one flash attempt of a device (1 ISP, 2 MCU). 0, or 1 (902 for
// another device).
int healtMonitorFlashLock(int device);
