// The health monitor: once per start, on its own thread, checks that the ISP
// and the MCU run the installed firmware and answer, and repairs them
// (reset, reflash, and as a last resort a system reboot with reason 8).
//
// Recovery reboots asked for in a row are counted in
// "/usrdata/flashLock/recovery.lock"; after 3 the monitor logs CRITICAL
// and asks for no more, so a fault that a reboot cannot cure does not
// reboot the camera for ever. A check that ends healthy with nothing
// flashed clears the count.
#pragma once

#include <cstdint>

#include "uplinkd/power/pipes.h"
#include "uplinkd/power/power_management.h"

struct deviceOps_t {
  int (*validateVersion)();
  int (*requestStatus)();
  int (*reset)();
  int (*flash)();
  int (*sendRevId)();
  std::uint8_t forceFlash;
};

inline constexpr int kRecoveryRebootReason = 8;
inline constexpr int kMaxRecoveryReboots = 3;
inline constexpr int kIspFlashAttempts = 4;

// Bit 0 forces an ISP reflash, bit 1 an MCU reflash. 0, or 901.
int healthMonitor_init(std::uint32_t flags);
int healthMonitor_initDevices(deviceOps_t* isp, deviceOps_t* mcu);
// 0 started; 901 not ready; 13 already created; 3 not created.
int healthMonitor_start();
// 0 while the check runs (and when it never started), 1 once done.
int healthMonitor_isCheckDone();
// 0 locked, 80 time-out, 902 other failure.
int healthMonitor_timedLock(long seconds, long nanoseconds);
int healthMonitor_lock();
// 0, or 902 when the lock is not held.
int healthMonitor_unlock();
// The check itself (the thread's body): 0, or the error that ended it.
int healthMonitor_checkDevices();
// Flash with the health lock held and the attempt counted.
int healthMonitor_flashIsp();
int healthMonitor_flashMcu();
// The daemon's shutdown: the check stops at its next step; one that does
// not end within 250 ms must not run on into the process's exit (the
// statics it uses are being destroyed), so the process ends here, with
// status 0 as the shutdown would.
void healthMonitor_stop();
// Waits until a started check has ended.
void healthMonitor_join();

// The built-in device records.
deviceOps_t* healthMonitor_ispRecord();
deviceOps_t* healthMonitor_mcuRecord();

// Test seam: the calls into the power manager and the monitoring process's
// pipe that tests replace. Holds the real functions; only tests assign to it
// (and put it back with health_testSeam() = {}).
struct HealthTestSeam {
  // The monitor state byte: set once the ISP has sent a known sync type.
  int (*pipes_getMonitorState)() = ::pipes_getMonitorState;
  void (*pipes_setMonitorState)(int state) = ::pipes_setMonitorState;
  void (*powerManagement_requestReboot)(int reason, bool recovery) = ::powerManagement_requestReboot;
  // A message to the monitoring process ("flash isp", "flash done", ...):
  // 0 sent.
  int (*pipes_send2Monitor)(const char* message, std::size_t length) = ::pipes_send2Monitor;
};
HealthTestSeam& health_testSeam();

// Tests: back to the state before init (the thread must have ended), the
// test seam's real functions back.
void healthMonitor_resetForTest();
