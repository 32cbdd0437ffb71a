#include "uplinkd/sync/server_sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/simtime.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/decoding.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/power/power_management.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/simcard/simcard.h"

namespace {

constexpr const char* kTag = "serverSync";
constexpr int kAwaitSeconds = 60;
constexpr int kSimAndDataSeconds = 295;
constexpr int kSdTries = 15;
constexpr int kMqttStartSeconds = 30;
// Status answers are resent 6 times 2 s apart: wait no longer for one.
constexpr int kStatusAckSeconds = 15;

std::atomic<bool> g_run{true};
std::atomic<bool> g_test{false};
std::mutex g_typeMutex;
int g_syncType = kSyncNone;
bool g_inProgress = false;
// A synchronisation runs: a sync type that comes now is the ISP's repeat of
// the one that started it (its answer was late or lost), not a new one.
bool g_running = false;
// Guards the current status and the journal, which gets one entry for each status sent.
std::mutex g_statusMutex;
int g_syncStatus = kSyncNone;
std::vector<int> g_journal;
// Seconds left before await_sync gives up. Atomic, because serverSync_setAwaitTimeout can change
// it during the countdown.
std::atomic<std::int32_t> g_await{kAwaitSeconds};
std::mutex g_startMutex;
std::thread g_thread;
bool g_started = false;
// Nobody ever wakes this: lab mode and the watchdog test sleep on it.
std::mutex g_freezeMutex;
std::condition_variable g_freeze;

// Sleeps in device seconds; serverSync_stop ends it at once (the daemon's
// shutdown leaves half a second).
std::mutex g_sleepMutex;
std::condition_variable g_wake;
void sleep_ms(std::int64_t ms) {
  std::unique_lock<std::mutex> lock(g_sleepMutex);
  g_wake.wait_for(lock, std::chrono::milliseconds(platform::scaled_ms(ms)), [] { return !g_run.load(); });
}
void sleep_s(int s) { sleep_ms(s * 1000LL); }

// False when the card stays mounted here (and so is not given back).
bool unmount(bool giveBack, bool force) {
  const int rc = serverSync_testSeam().sdcard_unmount(giveBack, force);
  if (rc == 0 || (rc == 2 && !giveBack)) return true;
  log_write(kTag, LOG_ERROR, "SD Card not unmounted (%d): the synchronisation keeps it", rc);
  return false;
}

bool in_progress() {
  std::lock_guard<std::mutex> lock(g_typeMutex);
  return g_inProgress;
}

bool sd_mounted() { return util_mount_find("/proc/mounts", "/media/sdcard", false) != 0; }

[[noreturn]] void freeze() {
  std::unique_lock<std::mutex> lock(g_freezeMutex);
  for (;;) g_freeze.wait(lock);
}

// The ISP answered the last status, or it was given up (bounded).
void wait_status_ack() {
  // 15 * 10 polls of 100 ms make 15 device seconds at most; a stop ends the wait early.
  for (int i = 0; g_run.load() && i < kStatusAckSeconds * 10 && !binding_acknowledged(kBindSyncStatus); ++i) {
    sleep_ms(100);
  }
}
// A status was sent since the start (its answer may still be due).
std::atomic<bool> g_statusSent{false};

void request_with_timer(int number) { binding_request(number); }

// Phase A: true when a synchronisation is wanted.
bool await_sync() {
  ServerSyncTestSeam& s = serverSync_testSeam();
  if (!g_test.load()) {
    while (g_run.load() && s.healthMonitor_isCheckDone() == 0) sleep_s(1);
  }
  g_await.store(kAwaitSeconds);
  while (!in_progress() && g_await.load() > 0) {
    g_await.fetch_sub(1);
    sleep_s(1);
    if (!g_run.load()) break;
    if (powerManagement_getSleepAfterDelay()) g_await.store(kAwaitSeconds);
  }
  if (!g_run.load()) return false;
  if (!in_progress() && !mqtt_getPending()) {
    log_write(kTag, LOG_ERROR, "sync await timeout; try recover");
    unmount(false, false);
    s.powerManagement_requestReboot(kRebootReasonSyncAwait, false);
    return false;
  }
  return true;
}

// Phase B, one synchronisation. Its final status when it sent one itself
// (an early end), otherwise -1 with the cloud result in *result.
int run_sync(int* result) {
  ServerSyncTestSeam& s = serverSync_testSeam();
  device_isp_sendRebootDone();
  int type;
  {
    std::lock_guard<std::mutex> lock(g_typeMutex);
    type = g_syncType;
    g_inProgress = false;
  }
  serverSync_sendSyncStatus(kSyncSearchingSignal);
  mqtt_setInstantMode(false);
  if (!sd_mounted()) s.sdcard_request(false);
  request_with_timer(kBindCameraStatus);
  request_with_timer(kBindFuelGauge);

  int left = kSimAndDataSeconds;
  while (g_run.load() && left > 0 && !s.sim_isReady()) {
    sleep_s(1);
    --left;
  }
  if (s.sim_isSimInvalid()) {
    log_write(kTag, LOG_WARNING, "Unable to do sync without a valid sim card.");
    unmount(true, true);
    serverSync_sendSyncStatus(kSyncError);
    return kSyncError;
  }
  if (!config_isCellularEnabled()) {
    log_write(kTag, LOG_INFO, "Cellular feature disabled. Quit server sync process.");
    unmount(true, true);
    serverSync_sendSyncStatus(kSyncInProgress);
    wait_status_ack();
    serverSync_sendSyncStatus(kSyncSuccessful);
    return kSyncSuccessful;
  }
  if (config_isLabMode()) {
    log_write(kTag, LOG_INFO, "Lab mode. Camera will stay active.");
    serverSync_sendSyncStatus(kSyncInProgress);
    i2cMessages_setMainStateWatchdog(0);
    freeze();
  }
  while (!data_isConnected()) {
    if (left <= 0 || !g_run.load()) {
      log_write(kTag, LOG_WARNING, "No stable signal available. Stop server communication process.");
      unmount(true, true);
      serverSync_sendSyncStatus(kSyncError);
      return kSyncError;
    }
    sleep_s(1);
    --left;
  }
  if (config_isInstantModeEnabled()) {
    if (s.mqtt_isConfigured()) {
      serverSync_startMqtt();
      log_write(kTag, LOG_WARNING, "Mqtt configured and ready to use");
    } else {
      log_write(kTag, LOG_WARNING, "Mqtt not configured yet");
    }
  }
  serverSync_sendSyncStatus(kSyncInProgress);
  // The timer runs in any case: a clock that becomes valid later still
  // reaches the camera.
  if (s.cell_isClockValid())
    request_with_timer(kBindDateTime);
  else
    binding_arm(kBindDateTime);
  for (int i = 0; g_run.load() && i < 5 && !binding_acknowledged(kBindDateTime); ++i) sleep_s(2);

  if (!g_test.load()) {
    for (int tries = kSdTries; g_run.load() && tries > 0 && !sd_mounted(); --tries) {
      if (tries == 15 || tries == 10 || tries == 5) {
        s.sdcard_request(true);
        std::fprintf(stderr, "[SYNC] Requesting SDCard access\n");
      }
      sleep_s(2);
      std::fprintf(stderr, "[SYNC] SDCard not mounted, retries left: %d\n", tries - 1);
    }
  }
  if (g_test.load() || sd_mounted()) std::fprintf(stderr, "[SYNC] SDCard mounted successfully\n");
  if (config_isDisableMcuWdt()) {
    log_write(kTag, LOG_INFO, "Disabling MCU's main state watchdog timeout");
    i2cMessages_setMainStateWatchdog(0);
  }
  if (config_isTestMcuWdt()) {
    log_write(kTag, LOG_CRITICAL, "Freeze until mcu reboot");
    freeze();
  }
  *result = s.camapi_sync(type);

  std::int64_t start = platform::mono_ms();
  bool told = false;
  while (s.config_isDecoding()) {
    if (!told && platform::mono_ms() - start >= config_getDecryptionMaxTime() * 1000LL) {
      s.fileHelper_setInterrupt(1);
      told = true;
    }
    sleep_s(1);
  }
  mqtt_setBusy(0);
  int mounted = util_mount_find("/proc/mounts", "/media/sdcard", false);
  log_write(kTag, LOG_DEBUG, "mountState: %d", mounted);
  if (mounted != 0 && !unmount(true, true)) {
    // The ISP waits for a card it cannot have: the synchronisation failed.
    serverSync_sendSyncStatus(kSyncError);
    return kSyncError;
  }
  if (config_isInstantModeEnabled() && s.mqtt_isConfigured() && mqtt_isStopped()) {
    serverSync_startMqtt();
  }
  return -1;
}

}  // namespace

ServerSyncTestSeam::ServerSyncTestSeam()
    : healthMonitor_isCheckDone(::healthMonitor_isCheckDone),
      powerManagement_requestReboot(::powerManagement_requestReboot),
      sdcard_request(::sdcard_request),
      sdcard_unmount(::sdcard_unmount),
      sim_isReady(::sim_isReady),
      sim_isSimInvalid(::sim_isSimInvalid),
      cell_isClockValid(::cell_isClockValid),
      config_isDecoding(::config_isDecoding),
      fileHelper_setInterrupt(::fileHelper_setInterrupt),
      mqtt_isConfigured(::mqtt_isConfigured),
      mqtt_start(::mqtt_start),
      mqtt_isConnected(::mqtt_isConnected),
      camapi_sync(::camapi_sync) {}

ServerSyncTestSeam& serverSync_testSeam() {
  static ServerSyncTestSeam seam;
  return seam;
}

bool serverSync_step() {
  if (!await_sync()) return g_run.load();
  // A synchronisation the ISP's sync type started runs until its final
  // status is sent.
  struct Running {
    explicit Running(bool on) { set(on); }
    ~Running() { set(false); }
    static void set(bool on) {
      std::lock_guard<std::mutex> lock(g_typeMutex);
      g_running = on;
    }
  } running(in_progress());
  // One outcome per synchronisation: the early ends send their own final
  // status; otherwise the cloud's result decides.
  int finalSent = -1;
  int result = -1;
  while (g_run.load() && (in_progress() || mqtt_getPending())) {
    result = -1;
    finalSent = run_sync(&result);
  }
  if (mqtt_takeSyncDone()) {
    std::lock_guard<std::mutex> lock(g_typeMutex);
    g_inProgress = true;
    return g_run.load();
  }
  mqtt_setInstantMode(true);
  std::fprintf(stderr, "[SYNC] CamAPI and MQTT synchronization completed\n");
  if (finalSent >= 0) return g_run.load();
  if (result == 0) {
    log_write(kTag, LOG_INFO, "Sync successful!\n");
    serverSync_sendSyncStatus(kSyncSuccessful);
  } else {
    log_write(kTag, LOG_ERROR, "Sync failed!\n");
    serverSync_sendSyncStatus(kSyncError);
  }
  return g_run.load();
}

int serverSync_start() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_started) {
    log_write(kTag, LOG_WARNING, "Server Sync routine thread already created");
    return 0;
  }
  if (serverSync_initBindings() != 0) return 1;
  g_run.store(true);
  try {
    g_thread = std::thread([] {
      while (serverSync_step()) {
      }
    });
  } catch (...) {
    log_write(kTag, LOG_ERROR, "Fail to create Server Sync routine thread");
    return 1;
  }
  g_started = true;
  log_write(kTag, LOG_INFO, "Server Sync routine thread created successfully");
  return 0;
}

void serverSync_stop() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  {
    // g_run is cleared under the mutex the sleeps use. Otherwise the change could fall between a
    // sleeper's check and its wait, and the wake-up would be lost.
    std::lock_guard<std::mutex> sleeping(g_sleepMutex);
    g_run.store(false);
  }
  g_wake.notify_all();
  if (g_started && g_thread.joinable()) g_thread.join();
  g_started = false;
}

void serverSync_setSyncType(int type) {
  bool repeat = false;
  {
    std::lock_guard<std::mutex> lock(g_typeMutex);
    repeat = g_running;
    if (!repeat && type >= 0 && type < 5 && !g_inProgress) {
      g_syncType = type;
      g_inProgress = true;
    }
  }
  if (repeat) {
    log_write(kTag, LOG_INFO, "Sync type %d repeated during the synchronisation: no other one", type);
    return;
  }
  // The card is checked on the first synchronisation after installation.
  sdcard_setFirstSyncCheck(type == 0);
}

// Asks for a run of type 1, but leaves a request that is already waiting with its own type.
void serverSync_requestUpload() {
  std::lock_guard<std::mutex> lock(g_typeMutex);
  if (g_inProgress) return;
  g_syncType = 1;
  g_inProgress = true;
}

int serverSync_getSyncType() {
  std::lock_guard<std::mutex> lock(g_typeMutex);
  return g_syncType;
}

int serverSync_getSyncStatus() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  return g_syncStatus;
}

void serverSync_sendSyncStatus(int status) {
  if (status < 0 || status >= kSyncNone) return;
  // The link frames the status current when it sends: a new status waits
  // (bounded) for the answer to the last, so that every one reaches the ISP.
  // Never on the link's own thread: the answer is processed there.
  if (g_statusSent.load() && !taskList_isRunningHere()) wait_status_ack();
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_statusSent.store(true);
  g_syncStatus = status;
  g_journal.push_back(status);
  binding_request(kBindSyncStatus);
}

bool serverSync_isStatusPending() {
  if (binding_acknowledged(kBindCameraStatus) && binding_acknowledged(kBindFuelGauge)) return false;
  // Otherwise pending while a resend timer still runs (a silent ISP ends it
  // after its tries).
  auto running = [](int number) {
    tarnlib_resend* t = binding_timer(number);
    return t != nullptr && t->timer.running.load() != 0;
  };
  if (running(kBindCameraStatus)) return true;
  return running(kBindFuelGauge);
}

bool serverSync_isEnding() {
  {
    std::lock_guard<std::mutex> lock(g_typeMutex);
    if (g_running) return true;
  }
  if (!g_statusSent.load() || binding_acknowledged(kBindSyncStatus)) return false;
  tarnlib_resend* t = binding_timer(kBindSyncStatus);
  return t != nullptr && t->timer.running.load() != 0;
}

bool serverSync_startMqtt() {
  ServerSyncTestSeam& s = serverSync_testSeam();
  s.mqtt_start();
  for (int i = 0; g_run.load() && i < kMqttStartSeconds && !s.mqtt_isConnected(); ++i) sleep_s(1);
  return s.mqtt_isConnected();
}

void serverSync_setTestMode(bool on) { g_test.store(on); }
void serverSync_setAwaitTimeout(std::int32_t seconds) { g_await.store(seconds); }

void serverSync_resetForTest() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  std::lock_guard<std::mutex> lock2(g_typeMutex);
  g_syncType = kSyncNone;
  g_inProgress = false;
  g_running = false;
  g_syncStatus = kSyncNone;
  g_journal.clear();
  g_statusSent.store(false);
  g_run.store(true);
  g_test.store(false);
}

std::vector<int> serverSync_statusJournal() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  return g_journal;
}
