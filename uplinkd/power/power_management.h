// The power manager (log tag "powerManagement"): the power-state machine
// (init, main, lowPower, reboot, shutdown) stepped once a second by its own
// thread, and the reboot request any module can raise with a reason.
//
// The reboot goes through powerManagement_reboot and powerManagement_sysReboot,
// which hand it to the monitoring process over its pipe; nothing here calls
// the system's reboot.
#pragma once

#include <cstdint>

enum : std::uint8_t {
  POWER_EVENT_MAIN = 0,
  POWER_EVENT_LOW_POWER = 1,
  POWER_EVENT_REBOOT = 2,
  POWER_EVENT_SHUTDOWN = 3,
};

inline constexpr std::uint64_t kPowerInitTimeoutMs = 360000;
inline constexpr int kPowerRebootReasonOther = 10;
inline constexpr std::uint8_t kParkedBindingId = 0xFF;

enum class PowerState { None, Init, Main, LowPower, Reboot, Shutdown };

// 0 started; 1 the thread cannot be created; 3 already created.
int powerManagement_start();
void powerManagement_stop();

void powerManagement_requestReboot(int reason, bool recovery);
void powerManagement_clearReboot();
bool powerManagement_isRebootRequested();
bool powerManagement_isRecovery();
int powerManagement_getRebootReason();
void powerManagement_setRequestPowerSave(bool value);
bool powerManagement_getSleepAfterDelay();
void powerManagement_writeRebootedFile();

// "rebootAuto" to the monitoring process.
void powerManagement_reboot();
// "sysReboot <argument>" to the monitoring process.
void powerManagement_sysReboot(const char* argument);

// The thread's body in pieces: bind the machine and enter the init state;
// one step (the current state's run).
void powerManagement_begin();
std::int32_t powerManagement_step();
PowerState powerManagement_state();
// The wait before a wake is handled when the last transition was less
// than 5 s ago (at most four pauses of 2.5 s).
void lowPowerState_waitTransition();

// Tests: back to the start state (the thread must not run).
void powerManagement_resetForTest();
