/*
 * Runs the daemon's power states as a tarnlib state machine on one thread: start-up, normal
 * running, low power, reboot and shutdown. About once a second a step lets the current state look
 * at flags and post an event, and the transition tables say where that event leads. Reboot and
 * power-save requests are such flags, so other threads ask for a change and this thread carries it
 * out. Power-down goes through the modem SDK, while reboots are messages to the monitoring
 * process. Before the first state, the thread wakes the MCU and clears its low-power register.
 */
#include "uplinkd/power/power_management.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/config/config.h"
#include "uplinkd/health/devices.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/power/pipes.h"
#include "uplinkd/sync/server_sync.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

constexpr const char* kTag = "powerManagement";
// How long a reboot waits for a synchronisation to tell the ISP its end.
constexpr std::uint64_t kRebootSyncWaitMs = 120000;
// The records serverSync_start subscribes.
constexpr int kSyncRecords[] = {1, 2, 6, 8, 9, 11, 13, 14, 15};
constexpr std::size_t kSyncRecordCount = sizeof kSyncRecords / sizeof kSyncRecords[0];

struct PowerManager {
  // thread and created are used with the mutex held; the atomics may be read without it.
  std::thread thread;
  bool created = false;
  std::atomic<int> run{1};
  std::atomic<std::uint8_t> rebootRequested{0};
  std::atomic<std::uint8_t> recovery{0};
  std::atomic<std::int32_t> reason{kPowerRebootReasonOther};
  std::mutex mutex;
  tarnlib_timer initTimer;
  std::atomic<std::uint8_t> initFired{0};
  // Set as the routine's last act, so that powerManagement_stop can tell whether a join would
  // return promptly.
  std::atomic<bool> finished{false};
  std::uint64_t rebootEnteredMs = 0;  // tarnlib's clock
};
PowerManager g;

void init_timer_fired(tarnlib_timer*) { g.initFired.store(1); }

// ---- states ---------------------------------------------------------------------

std::int32_t init_entry() {
  log_write("initState", LOG_INFO, "Entered init state");
  // Cleared before the timer is armed, so that an earlier expiry does not count against this
  // start-up.
  g.initFired.store(0);
  tarnlib_timerInit(&g.initTimer, false, kPowerInitTimeoutMs, init_timer_fired, 0, true);
  tarnlib_timerRegister(&g.initTimer);
  tarnlib_timerStart(&g.initTimer);
  lowPowerMode_init();
  return 1;
}

std::int32_t init_run() {
  // The order decides when several conditions hold at once: a reboot request beats a finished
  // check, and a finished check beats the timeout.
  if (powerManagement_isRebootRequested()) {
    tarnlib_fsmPostEvent(POWER_EVENT_REBOOT);
  } else if (healthMonitor_isCheckDone() != 0) {
    tarnlib_fsmPostEvent(POWER_EVENT_MAIN);
  } else if (g.initFired.load() != 0) {
    tarnlib_fsmPostEvent(POWER_EVENT_SHUTDOWN);
  }
  return 1;
}

std::int32_t init_exit() {
  log_write("initState", LOG_INFO, "Exited init state");
  return 1;
}

std::int32_t main_entry() {
  log_write("mainState", LOG_INFO, "Entered Main state");
  return 1;
}

std::int32_t main_run() {
  if (powerManagement_isRebootRequested()) {
    tarnlib_fsmPostEvent(POWER_EVENT_REBOOT);
    return 1;
  }
  if (!lowPowerMode_getRequestPowerSave()) return 1;
  if (config_isInstantModeEnabled()) {
    if (lowPowerMode_isWakelockHeld()) {
      // The request stays set, so the next step tries again and succeeds once the wakelock has
      // been released.
      log_write("mainState", LOG_WARNING, "Cannot transition to sleep right now");
    } else {
      tarnlib_fsmPostEvent(POWER_EVENT_LOW_POWER);
    }
    return 1;
  }
  // Without instant mode, a power-save request means switching off.
  tarnlib_fsmPostEvent(POWER_EVENT_SHUTDOWN);
  return 1;
}

std::int32_t main_exit() {
  log_write("mainState", LOG_INFO, "Exited Main state");
  return 1;
}

std::int32_t low_entry() {
  log_write("lowPowerState", LOG_INFO, "Entered low power state");
  return 1;
}

// Status 1, or an unreadable status with the texts of a failed read.
void keep_alive_wake(bool readFailed) {
  // Handles a wake that needs no more than an MQTT keep-alive and then asks for sleep again,
  // without leaving the low-power state.
  lowPowerState_waitTransition();
  // Stays true for as long as the keep-alive takes; powerManagement_getSleepAfterDelay reports it
  // to others.
  lowPowerMode_setSleepAfterDelay(true);
  if (readFailed) {
    std::fprintf(stderr, "[POWER] Keep alive before going back in lowPower when failed to read event\n");
  } else {
    std::fprintf(stderr, "[POWER] Wake-up from MCU (keep-alive)\n");
  }
  // Releases the wakelock taken by the wake, and sets the flag that makes the next
  // lowPowerMode_enterSleep pause 5 s before autosleep.
  lowPowerMode_allowSleep(true);
  if (readFailed) {
    log_write("lowPowerState", LOG_WARNING, "Prepare lowPower in case no other instruction comes when I2C fails");
  } else {
    log_write("lowPowerState", LOG_INFO, "Start instant mode/ MQTT signal keep alive");
  }
  mqtt_keepAlive();
  // Released once more because an MQTT delay started in the meantime takes it again through
  // lowPowerMode_exitSleep, and low_run does not enter sleep while it is held.
  lowPowerMode_unlockWakelock();
  // Without this request, low_run would post POWER_EVENT_MAIN on its next step.
  lowPowerMode_setRequestPowerSave(true);
  lowPowerMode_setSleepAfterDelay(false);
}

void mcu_wake() {
  // Cleared before the status is read, so that a wake arriving during the handling stays set for
  // the next step.
  lowPowerMode_setWokenByMcu(false);
  log_write("lowPowerState", LOG_DEBUG, "Wake by MCU");
  std::uint8_t status = 0;
  int rc = i2cMessages_getInstantModeStatus(&status);
  if (rc != 0) {
    log_write("lowPowerState", LOG_ERROR, "Unable to fetch MCU instant mode status: %s(%d)",
              lowPowerMode_errorText(rc), rc);
    // Without a status the cause of the wake is unknown. It is treated as a keep-alive, which
    // neither shuts the system down nor leaves this state.
    keep_alive_wake(true);
    return;
  }
  switch (status) {
    case 0:
      std::fprintf(stderr, "[POWER] Ending instant mode (shutdown transition\n");
      log_write("lowPowerState", LOG_INFO, "End instant mode");
      tarnlib_fsmPostEvent(POWER_EVENT_SHUTDOWN);
      break;
    case 1:
      keep_alive_wake(false);
      break;
    case 2:
      lowPowerState_waitTransition();
      std::fprintf(stderr, "[POWER] Wake-up from MCU\n");
      log_write("lowPowerState", LOG_INFO, "Detection or sync starting, wait for ISP to dictate the next steps.");
      // If the request were still set, main_run would head straight back to low power or shut
      // down. The next call releases the wakelock, which would otherwise block a later move to low
      // power.
      lowPowerMode_setRequestPowerSave(false);
      lowPowerMode_allowSleep(true);
      tarnlib_fsmPostEvent(POWER_EVENT_MAIN);
      break;
    default:
      std::fprintf(stderr, "[POWER] Unknown instant mode status from mcu: %d\n", status);
      log_write("lowPowerState", LOG_WARNING, "Unknown instant mode status from mcu: %d", status);
      tarnlib_fsmPostEvent(POWER_EVENT_SHUTDOWN);
      break;
  }
}

std::int32_t low_run() {
  // Has to be checked first: a wake leaves the wakelock held, so the last check below would return
  // and the wake would go unhandled.
  if (lowPowerMode_isWokenByMcu()) {
    mcu_wake();
    return 1;
  }
  if (lowPowerMode_isMqttDelayRunning()) {
    log_write("lowPowerState", LOG_DEBUG, "Low power loop while MQTT is disconnected");
    return 1;
  }
  if (!lowPowerMode_getRequestPowerSave()) {
    log_write("lowPowerState", LOG_DEBUG, "Stop low power loop");
    tarnlib_fsmPostEvent(POWER_EVENT_MAIN);
    return 1;
  }
  // On the first step after Main both are normally off and sleep is entered. Later steps find
  // autosleep on and stop here until a wake or a cleared request.
  if (lowPowerMode_isAutosleep() || lowPowerMode_isWakelockHeld()) return 1;
  // Marked as the sleep begins, so that lowPowerState_waitTransition holds up the handling of a
  // wake that comes less than 5 s later.
  lowPowerMode_markTransition();
  if (lowPowerMode_enterSleep() != 0) {
    log_write("lowPowerState", LOG_ERROR, "Failed to enter lowPower. Transition to shutdown");
    tarnlib_fsmPostEvent(POWER_EVENT_SHUTDOWN);
  }
  return 1;
}

std::int32_t low_exit() {
  log_write("lowPowerState", LOG_INFO, "Exited low power state");
  log_write("lowPowerState", LOG_INFO, "Tell MCU to wake");
  platform::sleep_ms(500);
  // Sent on the way to Main and to Shutdown alike. A failure is logged and does not stop the
  // change of state.
  int rc = i2cMessages_transitionLowPower(false);
  if (rc != 0) {
    log_write("lowPowerState", LOG_CRITICAL, "On mode switched, can't notify MCU to exit instant: %s(%d).",
              lowPowerMode_errorText(rc), rc);
  }
  return 1;
}

std::int32_t reboot_entry() {
  log_write("rebootState", LOG_INFO, "Entered reboot state");
  g.rebootEnteredMs = tarnlib_clock();
  return 1;
}

std::int32_t reboot_run() {
  // The request is gone once an attempt further down has returned, or when another caller has
  // cleared it; either way the daemon goes on in Main.
  if (!powerManagement_isRebootRequested()) {
    tarnlib_fsmPostEvent(POWER_EVENT_MAIN);
    return 1;
  }
  // A reboot asked for during a synchronisation (an installed update) waits
  // until the ISP has its final status: parked, that status would never
  // reach it, and the ISP would wait for it while the Modem reboots.
  if (serverSync_isEnding() && tarnlib_clock() - g.rebootEnteredMs < kRebootSyncWaitMs) return 1;
  // Written before the MCU reset and the reboot message, since the process may be ended at any
  // time after those.
  powerManagement_writeRebootedFile();
  // Parked under an id that no message carries, so that none of them is
  // handled while the Modem goes down; restored when the monitoring
  // process has not ended the daemon.
  std::uint8_t saved[kSyncRecordCount] = {};
  for (std::size_t i = 0; i < kSyncRecordCount; ++i) {
    binding_t* r = binding_record(kSyncRecords[i]);
    if (r == nullptr) continue;
    saved[i] = r->id;
    r->id = kParkedBindingId;
  }
  device_mcu_reset();
  if (powerManagement_isRecovery()) {
    powerManagement_sysReboot("recovery");
  } else {
    powerManagement_reboot();
  }
  for (std::size_t i = 0; i < kSyncRecordCount; ++i) {
    binding_t* r = binding_record(kSyncRecords[i]);
    if (r != nullptr) r->id = saved[i];
  }
  // Reached while the daemon is still alive after the attempt. The next step then posts
  // POWER_EVENT_MAIN instead of rebooting again.
  powerManagement_clearReboot();
  return 1;
}

std::int32_t reboot_exit() {
  log_write("rebootState", LOG_INFO, "Exited reboot state");
  return 1;
}

std::int32_t shutdown_entry() {
  log_write("shutdownState", LOG_INFO, "Entered shutdown state");
  log_write("shutdownState", LOG_INFO, "System power down requested (%d)", 0);
  int locked = healthMonitor_timedLock(900, 15);
  // The length counts the ending NUL: 11 letters and 1.
  pipes_send2Monitor("qlpowerdown", 12);
  ::sync();
  Ql_Powerdown(0);
  // Only a lock that was obtained is given back; the power-down goes ahead without it as well.
  if (locked == 0) healthMonitor_unlock();
  return 1;
}

// Posts nothing, so the state does not end itself while the power-down takes effect.
std::int32_t shutdown_run() { return 1; }

std::int32_t shutdown_exit() {
  log_write("shutdownState", LOG_INFO, "Exited shutdown state");
  return 1;
}

// powerManagement_state tells the states apart by the addresses of these objects, so each state
// needs its own.
const tarnlib_fsmOps kInit{init_entry, init_run, init_exit};
const tarnlib_fsmOps kMain{main_entry, main_run, main_exit};
const tarnlib_fsmOps kLow{low_entry, low_run, low_exit};
const tarnlib_fsmOps kReboot{reboot_entry, reboot_run, reboot_exit};
const tarnlib_fsmOps kShutdown{shutdown_entry, shutdown_run, shutdown_exit};

// The counts in kStates have to match the lengths of these tables. Reboot can be entered from Init
// and Main only, so a request made during low power waits until the machine is back in Main.
const tarnlib_fsmTransition kInitTo[] = {
    {POWER_EVENT_REBOOT, &kReboot}, {POWER_EVENT_MAIN, &kMain}, {POWER_EVENT_SHUTDOWN, &kShutdown}};
const tarnlib_fsmTransition kMainTo[] = {
    {POWER_EVENT_LOW_POWER, &kLow}, {POWER_EVENT_REBOOT, &kReboot}, {POWER_EVENT_SHUTDOWN, &kShutdown}};
const tarnlib_fsmTransition kLowTo[] = {{POWER_EVENT_MAIN, &kMain}, {POWER_EVENT_SHUTDOWN, &kShutdown}};
const tarnlib_fsmTransition kRebootTo[] = {{POWER_EVENT_MAIN, &kMain}};
const tarnlib_fsmTransition kShutdownTo[] = {{POWER_EVENT_MAIN, &kMain}};

const tarnlib_fsmState kStates[] = {
    {&kInit, 3, kInitTo}, {&kMain, 3, kMainTo}, {&kLow, 2, kLowTo}, {&kReboot, 1, kRebootTo},
    {&kShutdown, 1, kShutdownTo},
};
const tarnlib_fsm kMachine{5, kStates};

// The MCU's low-power register is cleared on this thread, so that a
// silent MCU (up to 2.2 s of bus retries) never holds up the caller.
void clean_mcu_state() {
  // Comes first because it signals the MCU to wake through its pin, and the message below needs
  // the MCU listening.
  lowPowerMode_wakeSystem();
  int rc = i2cMessages_transitionLowPower(false);
  if (rc != 0) {
    log_write(kTag, LOG_CRITICAL, "On init power routine, MCU clean state failed: %s(%d).",
              lowPowerMode_errorText(rc), rc);
  }
}

void routine() {
  clean_mcu_state();
  // A stop may have come during the bus retries, in which case the machine is not started.
  if (g.run.load() == 1) powerManagement_begin();
  while (g.run.load() == 1) {
    if (powerManagement_step() == 0) break;
    // One second between steps, cut into tenths so that a stop is noticed within about 100 ms.
    for (int i = 0; i < 10 && g.run.load() == 1; ++i) platform::sleep_ms(100);
  }
  g.finished.store(true);
}

}  // namespace

int powerManagement_start() {
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.created) {
      log_write(kTag, LOG_WARNING, "Power manager routine thread already created");
      return 3;
    }
    g.run.store(1);
    // Reset before the thread exists: a value left from an earlier run would make
    // powerManagement_stop join a thread that is still at work.
    g.finished.store(false);
    try {
      g.thread = std::thread(routine);
    } catch (const std::system_error&) {
      log_write(kTag, LOG_ERROR, "Fail to create Power manager routine thread");
      return 1;
    }
    g.created = true;
  }
  log_write(kTag, LOG_INFO, "Power manager routine thread created successfully");
  return 0;
}

void powerManagement_stop() {
  g.run.store(0);
  // Held through the wait below. The routine may itself be waiting for this mutex in
  // powerManagement_clearReboot, so the wait has to be bounded; a plain join could hang for good.
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!g.thread.joinable()) return;
  // A step can sit in bus retries or a pipe write; the daemon does not
  // wait for more than a quarter of a second.
  std::int64_t end = platform::mono_ms() + 250;
  while (!g.finished.load() && platform::mono_ms() < end) platform::sleep_ms(10);
  if (g.finished.load()) {
    g.thread.join();
  } else {
    log_write(kTag, LOG_ERROR, "Problem joining pthread, exiting!");
    g.thread.detach();
  }
  g.created = false;
}

void powerManagement_requestReboot(int reason, bool recovery) {
  std::lock_guard<std::mutex> lock(g.mutex);
  // Recovery is only raised here, so a plain request after a recovery request keeps it, while the
  // reason is that of the latest request.
  if (recovery) g.recovery.store(1);
  g.rebootRequested.store(1);
  g.reason.store(reason);
}

void powerManagement_clearReboot() {
  std::lock_guard<std::mutex> lock(g.mutex);
  g.rebootRequested.store(0);
  g.recovery.store(0);
}

bool powerManagement_isRebootRequested() { return g.rebootRequested.load() != 0; }
bool powerManagement_isRecovery() { return g.recovery.load() != 0; }
int powerManagement_getRebootReason() { return g.reason.load(); }
void powerManagement_setRequestPowerSave(bool value) { lowPowerMode_setRequestPowerSave(value); }
bool powerManagement_getSleepAfterDelay() { return lowPowerMode_getSleepAfterDelay(); }

void powerManagement_writeRebootedFile() {
  std::FILE* f = std::fopen(platform::path(kModemRebootRecordPath).c_str(), "w");
  if (f == nullptr) {
    log_write(kTag, LOG_ERROR, "Problem creating uplinkd rebooted file: %s", std::strerror(errno));
    return;
  }
  // The file holds one record, the time, a comma and the reason without a newline; mode "w" has
  // dropped any earlier one.
  std::fprintf(f, "%" PRId64 ",%d", date_now(true), g.reason.load());
  std::fclose(f);
  log_write(kTag, LOG_INFO, "ModHasRebooted file created");
}

void powerManagement_reboot() {
  int locked = healthMonitor_timedLock(900, 15);
  if (locked != 0) {
    // The reboot goes ahead without the lock; the result is kept so that the end of the function
    // unlocks only what it locked.
    log_write(kTag, LOG_ERROR, "Cannot lock for flashing before reboot (%s)", lowPowerMode_errorText(locked));
  }
  ::sync();
  // Sent after the sync, as the monitoring process may bring the system down once it has this. The
  // 11 counts the ending NUL.
  if (pipes_send2Monitor("rebootAuto", 11) != 0) {
    log_write(kTag, LOG_CRITICAL, "Cannot send signal to monitoring for reboot (%s)",
              lowPowerMode_errorText(ERR_PIPE));
  }
  if (locked == 0) healthMonitor_unlock();
}

void powerManagement_sysReboot(const char* argument) {
  int locked = healthMonitor_timedLock(900, 15);
  ::sync();
  char text[256];
  int n = std::snprintf(text, sizeof text, "%s %s", "sysReboot", argument != nullptr ? argument : "");
  // snprintf returns the untruncated length, so it is capped at 255, and pipes_send2Monitor then
  // refuses anything above 80. "sysReboot recovery" goes out as 18 bytes, without the NUL.
  if (n > 0) pipes_send2Monitor(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
  if (locked == 0) healthMonitor_unlock();
}

void powerManagement_begin() {
  // Has to run before the first powerManagement_step; the routine calls the two in that order.
  tarnlib_fsmInit(&kMachine);
  tarnlib_fsmStart();
}

std::int32_t powerManagement_step() { return tarnlib_fsmRun(); }

PowerState powerManagement_state() {
  const tarnlib_fsmOps* c = tarnlib_fsmCurrent();
  if (c == &kInit) return PowerState::Init;
  if (c == &kMain) return PowerState::Main;
  if (c == &kLow) return PowerState::LowPower;
  if (c == &kReboot) return PowerState::Reboot;
  if (c == &kShutdown) return PowerState::Shutdown;
  return PowerState::None;
}

void lowPowerState_waitTransition() {
  // Refused tries do not move the mark: starting 1 s after the last transition, they come at about
  // 1, 3.5 and 6 s, and the third passes. After four refusals, about 10 s, the function returns
  // anyway.
  for (int i = 0; i < 4; ++i) {
    if (lowPowerMode_transitionAllowed() != 0) return;
    std::fprintf(stderr, "[POWER] Low power state triggering sleep/wake-up too fast!\n");
    platform::sleep_ms(2500);
  }
}

void powerManagement_resetForTest() {
  // Comes first so that the routine is told to end before its state is cleared. It leaves run at
  // 0, which is why run is set back to 1 below.
  powerManagement_stop();
  powerManagement_clearReboot();
  g.reason.store(kPowerRebootReasonOther);
  g.initFired.store(0);
  tarnlib_timerStop(&g.initTimer);
  g.run.store(1);
  tarnlib_fsmInit(nullptr);
}
