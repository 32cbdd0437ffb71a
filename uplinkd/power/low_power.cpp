/*
 * Moves the module between awake and suspended, and keeps the MCU in step through its wake pin and
 * I2C messages. One static object holds the state: atomic flags that the getters read without a
 * lock, and mutexes that keep the longer sequences whole. Going down tells the MCU first and turns
 * autosleep on near the end; coming up, from the SDK's wake callback or from a caller, takes the
 * wakelock first and then turns autosleep off. The MQTT delay also brings the module up, but
 * leaves the MCU's wake pin alone and restores autosleep when it ends.
 */
#include "uplinkd/power/low_power.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mcu/gpio.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/sync/server_sync.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

constexpr const char* kTag = "lowPowerMode";

struct LowPower {
  std::atomic<std::int32_t> initialised{0};
  // Set by init and used by the lock and unlock functions under lpmMutex; -1 until the wakelock
  // exists.
  int wakelock = -1;
  std::atomic<std::uint8_t> wakelockHeld{0};
  std::atomic<std::uint8_t> autosleep{0};
  std::atomic<std::uint8_t> wokenByMcu{0};
  std::atomic<std::uint8_t> requestPowerSave{0};
  // While this is 1, lowPowerMode_enterSleep pauses 5 s before it turns autosleep on. Written by
  // lowPowerMode_allowSleep and the test reset.
  std::atomic<std::uint8_t> wakeHold{0};
  std::atomic<std::uint8_t> sleepAfterDelay{0};
  std::atomic<std::uint8_t> mqttDelayRunning{0};
  // Remembers that autosleep was on when the MQTT delay began, so that the end of the delay can
  // restore it.
  std::atomic<std::uint8_t> reenableAutosleep{0};
  std::atomic<std::int64_t> lastTransitionMs{0};
  tarnlib_timer mqttDelay;
  std::mutex lpmMutex;
  std::mutex autosleepMutex;
  std::mutex mqttDelayMutex;
  std::mutex wokenMutex;
  std::mutex powerSaveMutex;
};
LowPower g;

// With the MQTT delay mutex held.
void reenable_autosleep_locked() {
  if (g.reenableAutosleep.load() != 0) {
    g.reenableAutosleep.store(0);
    lowPowerMode_enableAutosleep();
  }
}

void mqtt_delay_fired(tarnlib_timer*) {
  std::lock_guard<std::mutex> lock(g.mqttDelayMutex);
  // A cancel that got the mutex first has already cleared the flag and restored autosleep, so a
  // late expiry does nothing.
  if (g.mqttDelayRunning.load() == 0) return;
  g.mqttDelayRunning.store(0);
  log_write(kTag, LOG_WARNING, "MQTT re-connection delay is over");
  reenable_autosleep_locked();
}

}  // namespace

int lowPowerMode_init() {
  std::lock_guard<std::mutex> lock(g.lpmMutex);
  // A failure below leaves this flag at 0, so a later call runs the whole sequence again.
  if (g.initialised.load() != 0) return 0;
  int rc = QL_Lpm_Init(lowPowerMode_wakeCallback, 0);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "QL_LPM (low power mode) initialization failed(%d)", rc);
    return 1;
  }
  int fd = Ql_SLP_WakeLock_Create(kWakelockName, 20);
  if (fd < 0) {
    log_write(kTag, LOG_ERROR, "Failed to create LPM wakelock");
    return 1;
  }
  g.wakelock = fd;
  lowPowerMode_markTransition();
  // Set only once the wakelock exists; until then the lock and unlock functions return without
  // calling the SDK.
  g.initialised.store(1);
  log_write(kTag, LOG_INFO, "low power mode init successfully");
  std::fprintf(stderr, "[POWER] Power management initialization completed\n");
  return 0;
}

void lowPowerMode_lockWakelock() {
  std::lock_guard<std::mutex> lock(g.lpmMutex);
  // The wakelock is either held or not, never counted: after two locks a single unlock releases
  // it. The flag changes only when the SDK call succeeds, so a failed call is tried again next
  // time.
  if (g.initialised.load() == 0 || g.wakelockHeld.load() != 0) return;
  std::fprintf(stderr, "locking\twakeLock - prevent lowPower\r\n\n");
  if (Ql_SLP_WakeLock_Lock(g.wakelock) == 0) {
    g.wakelockHeld.store(1);
  } else {
    log_write(kTag, LOG_WARNING, "Failed to lock wakelock");
  }
}

void lowPowerMode_unlockWakelock() {
  std::lock_guard<std::mutex> lock(g.lpmMutex);
  if (g.initialised.load() == 0 || g.wakelockHeld.load() == 0) return;
  std::fprintf(stderr, "unlocking\twakeLock - enable lowPower\r\n\n");
  if (Ql_SLP_WakeLock_Unlock(g.wakelock) == 0) {
    g.wakelockHeld.store(0);
  } else {
    log_write(kTag, LOG_ERROR, "Failed to unlock wakelock, camera may fail to go back in lowPower");
  }
}

void lowPowerMode_enableAutosleep() {
  std::lock_guard<std::mutex> lock(g.autosleepMutex);
  // Set before the SDK call, because lowPowerMode_wakeCallback ignores a wake while this flag is
  // 0, and one may come as soon as autosleep is on.
  g.autosleep.store(1);
  QL_NW_ForbidInd(1);
  Ql_Autosleep_Enable(1);
}

int lowPowerMode_exitSleep() {
  std::fprintf(stderr, "[POWER] Exiting sleep power mode\n");
  {
    std::lock_guard<std::mutex> lock(g.autosleepMutex);
    // Taken while autosleep is still on, so that the module does not suspend again halfway
    // through.
    lowPowerMode_lockWakelock();
    QL_NW_ForbidInd(0);
    Ql_Autosleep_Enable(0);
    g.autosleep.store(0);
  }
  // Read without mqttDelayMutex, because lowPowerMode_startMqttDelay calls this function with that
  // mutex held and std::mutex is not recursive.
  if (g.mqttDelayRunning.load() == 0) {
    log_write(kTag, LOG_INFO, "System waking");
    lowPowerMode_setMcuWakePin(0);
    std::fprintf(stderr, "[POWER] MCU should wake\n");
  } else {
    log_write(kTag, LOG_INFO, "System waking, but not the MCU");
  }
  return 0;
}

int lowPowerMode_wakeSystem() {
  // Cleared first, otherwise the low-power state would still find the request and could go back to
  // sleep.
  lowPowerMode_setRequestPowerSave(false);
  return lowPowerMode_exitSleep();
}

int lowPowerMode_enterSleep() {
  std::int32_t minutes = config_getKeepAliveInterval();
  // Minutes become seconds with 6 on top: an interval of 5 gives 306.
  serverSync_setAwaitTimeout(minutes * 60 + 6);
  std::fprintf(stderr, "[POWER] Entering sleep power mode\n");
  log_write(kTag, LOG_INFO, "Preparing MCU for system sleep");
  // Dropped before the MCU hears of the sleep, so that an old wake is not taken for a new one
  // while a later wake stays recorded.
  lowPowerMode_setWokenByMcu(false);
  int rc = i2cMessages_setKeepAliveInterval(minutes);
  if (rc != 0) {
    log_write(kTag, LOG_CRITICAL, "Unable to notify MCU of keep alive interval: %s(%d). Power off instead",
              lowPowerMode_errorText(rc), rc);
    // Both failure returns come before the I2C bus is closed and autosleep is turned on, so the
    // caller can still power down in an orderly way.
    return ERR_COMM;
  }
  i2cMessages_sendRevId();
  rc = i2cMessages_transitionLowPower(true);
  if (rc != 0) {
    log_write(kTag, LOG_CRITICAL, "Unable to notify MCU to enter low power: %s(%d). Power off instead",
              lowPowerMode_errorText(rc), rc);
    return ERR_COMM;
  }
  i2c_close();
  lowPowerMode_setMcuWakePin(1);
  if (mqtt_getInstantMode()) mqtt_setInstantMode(false);
  std::fprintf(stderr, "[POWER] Put MCU to sleep\n");
  log_write(kTag, LOG_INFO, "System transitioning to sleep");
  if (g.wakeHold.load() != 0) platform::sleep_ms(5000);
  log_write(kTag, LOG_INFO, "System sleeping\r\n**********\r\n");
  lowPowerMode_enableAutosleep();
  // Locked so that the next call decides: with wakeHold at 0 it releases the lock and the module
  // may suspend, with 1 it keeps the lock and clears the flag.
  lowPowerMode_lockWakelock();
  lowPowerMode_allowSleep(false);
  return 0;
}

void lowPowerMode_startMqttDelay() {
  std::lock_guard<std::mutex> lock(g.mqttDelayMutex);
  // Set before lowPowerMode_exitSleep, which then does not wake the MCU.
  g.mqttDelayRunning.store(1);
  // Has to come before lowPowerMode_exitSleep clears autosleep. Only a 1 is stored here, so a
  // second start during a delay, when autosleep is already 0, keeps the record of the first.
  if (g.autosleep.load() != 0) g.reenableAutosleep.store(1);
  lowPowerMode_exitSleep();
  log_write(kTag, LOG_INFO, "Starting MQTT re-connection delay");
  tarnlib_timerInit(&g.mqttDelay, false, kMqttDelayMs, mqtt_delay_fired, 0, true);
  tarnlib_timerRegister(&g.mqttDelay);
  tarnlib_timerStart(&g.mqttDelay);
}

void lowPowerMode_cancelMqttDelay() {
  std::lock_guard<std::mutex> lock(g.mqttDelayMutex);
  if (g.mqttDelayRunning.load() == 0) return;
  g.mqttDelayRunning.store(0);
  tarnlib_timerStop(&g.mqttDelay);
  reenable_autosleep_locked();
}

bool lowPowerMode_isMqttDelayRunning() { return g.mqttDelayRunning.load() != 0; }

void lowPowerMode_setRequestPowerSave(bool value) {
  std::lock_guard<std::mutex> lock(g.powerSaveMutex);
  g.requestPowerSave.store(value ? 1 : 0);
}
bool lowPowerMode_getRequestPowerSave() { return g.requestPowerSave.load() != 0; }

void lowPowerMode_setWokenByMcu(bool value) {
  std::lock_guard<std::mutex> lock(g.wokenMutex);
  g.wokenByMcu.store(value ? 1 : 0);
}
bool lowPowerMode_isWokenByMcu() { return g.wokenByMcu.load() != 0; }
bool lowPowerMode_isAutosleep() { return g.autosleep.load() != 0; }
bool lowPowerMode_isWakelockHeld() { return g.wakelockHeld.load() != 0; }

void lowPowerMode_allowSleep(bool value) {
  // True releases the wakelock whatever the old value, since 1 is at least 0 or 1. False releases
  // it only if the old value was 0; going from 1 to 0 leaves it as it is and waits 1 s.
  std::uint8_t old = g.wakeHold.exchange(value ? 1 : 0);
  if ((value ? 1 : 0) >= old) {
    std::fprintf(stderr, "[POWER] Allowing device to use the sleep mode\n");
    lowPowerMode_unlockWakelock();
  } else {
    std::fprintf(stderr, "[POWER] Skiping transition to standby mode\n");
    platform::sleep_ms(1000);
  }
}
bool lowPowerMode_isSleepAllowed() { return g.wakeHold.load() != 0; }

void lowPowerMode_setSleepAfterDelay(bool value) { g.sleepAfterDelay.store(value ? 1 : 0); }
bool lowPowerMode_getSleepAfterDelay() { return g.sleepAfterDelay.load() != 0; }

int lowPowerMode_transitionAllowed() {
  // A refusal does not move the mark, so repeated calls cannot prolong the wait: 3000 or 4999 ms
  // after the mark gives 0, 5000 ms gives 1.
  if (lowPowerMode_msSinceTransition() >= kTransitionMinSeconds * 1000) {
    lowPowerMode_markTransition();
    return 1;
  }
  std::fprintf(stderr, "[POWER] Interval too short, device is not ready to transit into a new power mode!\n");
  return 0;
}

std::int64_t lowPowerMode_msSinceTransition() { return platform::mono_ms() - g.lastTransitionMs.load(); }
void lowPowerMode_markTransition() { g.lastTransitionMs.store(platform::mono_ms()); }

int lowPowerMode_setMcuWakePin(int level) {
  // The level is driven for 100 ms and the pin is then given back; callers in this file pass 0 to
  // wake the MCU and 1 for sleep. A failed release is logged but still returns 0.
  int rc = gpio_init(kMcuWakePin, kGpioOutput, level, kGpioPullNone);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Error init mcu wake pin: %s", lowPowerMode_errorText(rc));
    return rc;
  }
  platform::sleep_ms(100);
  i2c_lock();
  int drc = gpio_deinit(kMcuWakePin);
  i2c_unlock();
  if (drc != 0) log_write(kTag, LOG_ERROR, "Error deinit mcu wake pin: %s", lowPowerMode_errorText(drc));
  return 0;
}

const char* lowPowerMode_errorText(std::int32_t code) { return errorToString(code); }

void lowPowerMode_wakeCallback(int wakeupIn) {
  if (wakeupIn != 0 || g.autosleep.load() == 0) return;
  log_write(kTag, LOG_INFO, "Received wake-up signal from MCU");
  // Recorded before the wake itself, so that the low-power state finds the cause as soon as the
  // module is up.
  lowPowerMode_setWokenByMcu(true);
  lowPowerMode_exitSleep();
}

void lowPowerMode_resetForTest() {
  {
    std::lock_guard<std::mutex> lock(g.mqttDelayMutex);
    tarnlib_timerStop(&g.mqttDelay);
    g.mqttDelayRunning.store(0);
    g.reenableAutosleep.store(0);
  }
  // Only this object's fields go back. The SDK is not told to release the wakelock or to turn
  // autosleep off, and the next init creates a wakelock again.
  g.initialised.store(0);
  g.wakelock = -1;
  g.wakelockHeld.store(0);
  g.autosleep.store(0);
  g.wokenByMcu.store(0);
  g.requestPowerSave.store(0);
  g.wakeHold.store(0);
  g.sleepAfterDelay.store(0);
  g.lastTransitionMs.store(0);
}
