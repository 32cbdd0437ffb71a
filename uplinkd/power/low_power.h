// Low-power mode of the Modem (log tag "lowPowerMode"): the module's sleep
// through the SDK's low-power API (wake callback, one wakelock, autosleep),
// the MCU's wake pin 41 and the MCU registers written around sleep, and
// the 30 s MQTT re-connection delay.
//
// Lock order: the MQTT delay mutex, then the autosleep mutex, then the LPM
// mutex (never the reverse).
#pragma once

#include <cstdint>

inline constexpr int kMcuWakePin = 41;
inline constexpr int kMqttDelayMs = 30000;
inline constexpr int kTransitionMinSeconds = 5;
inline constexpr const char* kWakelockName = "/usrdata/zel_ql_lpm";

// 0 (also when already initialised), or 1.
int lowPowerMode_init();
void lowPowerMode_lockWakelock();
void lowPowerMode_unlockWakelock();
void lowPowerMode_enableAutosleep();
int lowPowerMode_exitSleep();
// Request-power-save := 0, then lowPowerMode_exitSleep.
int lowPowerMode_wakeSystem();
// Prepares the MCU and lets the module suspend: 0, or 70 when the MCU
// cannot be told (the caller powers down instead).
int lowPowerMode_enterSleep();

void lowPowerMode_startMqttDelay();
void lowPowerMode_cancelMqttDelay();
bool lowPowerMode_isMqttDelayRunning();

void lowPowerMode_setRequestPowerSave(bool value);
bool lowPowerMode_getRequestPowerSave();
void lowPowerMode_setWokenByMcu(bool value);
bool lowPowerMode_isWokenByMcu();
bool lowPowerMode_isAutosleep();
bool lowPowerMode_isWakelockHeld();
void lowPowerMode_allowSleep(bool value);
bool lowPowerMode_isSleepAllowed();
void lowPowerMode_setSleepAfterDelay(bool value);
bool lowPowerMode_getSleepAfterDelay();

// 1 when at least 5 s (device time) have passed since the last transition
// (which then becomes now), else 0.
int lowPowerMode_transitionAllowed();
// Device milliseconds since the last transition.
std::int64_t lowPowerMode_msSinceTransition();
// The last transition is now.
void lowPowerMode_markTransition();

// 0, or the GPIO error.
int lowPowerMode_setMcuWakePin(int level);
const char* lowPowerMode_errorText(std::int32_t code);

// The wake callback given to the SDK.
void lowPowerMode_wakeCallback(int wakeupIn);

// Tests: back to the state before initialisation.
void lowPowerMode_resetForTest();
