/*
 * Checks the MCU and the ISP once on a background thread, reflashes a device whose version or lock
 * file calls for it, and tries resets and flashes until the ISP answers or a reboot is requested.
 * healthMonitor_init must set up the device records before healthMonitor_start will create the
 * thread. The version and status steps read lock files before asking a device, so an interrupted
 * flash is noticed after a restart. Flashes hold the health lock, which other code can take
 * through the lock functions. healthMonitor_stop ends the whole process when the check does not
 * finish in time.
 */
#include "uplinkd/health/health_monitor.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"
#include "uplinkd/health/devices.h"
#include "uplinkd/health/flash_lock.h"
#include "uplinkd/link/device_version.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTagMonitor = "HealthMonitor";
constexpr const char* kTagLogic = "HealthMonitor_Logic";
constexpr const char* kTagAccessor = "HealthMonitor_Accessor";
constexpr int kRecoveryPasses = 5;
constexpr int kMcuRepairTries = 3;
constexpr int kLockRetryLimit = 3;

// Filled by position: version check, status check, reset, flash, revision id, force flag. Swapping
// two functions of the same type would still compile, so keep the order.
deviceOps_t g_ispRecord{device_isp_validateVersion, device_isp_requestStatus, device_isp_resetUnmounted,
                        device_isp_flashUnmounted,  device_isp_sendRevId,     0};
deviceOps_t g_mcuRecord{device_mcu_validateVersion, device_mcu_requestStatus, device_mcu_resetUnmounted,
                        device_mcu_flashUnmounted,  i2cMessages_sendRevId,    0};

// Null until healthMonitor_initDevices; healthMonitor_checkDevices tests both before the steps use
// them.
deviceOps_t* g_isp = nullptr;
deviceOps_t* g_mcu = nullptr;
std::atomic<std::uint8_t> g_ready{0};
// Set once a thread was created and kept after it ends, so that healthMonitor_isCheckDone can tell
// a finished check from one that was not started.
std::atomic<std::uint8_t> g_started{0};
std::atomic<int> g_running{0};
std::atomic<bool> g_stopping{false};
std::mutex g_startMutex;
// The health lock: a flag under a mutex, so a wait can be bounded on the
// device clock.
std::mutex g_healthMutex;
std::condition_variable g_healthFree;
// Not tied to a thread: one thread may set the flag and another clear it, which a std::mutex would
// not allow.
bool g_healthHeld = false;

// Both devices' names, files and texts.
struct Device {
  int id;
  const char* name;       // "ISP", "MCU"
  const char* lower;      // "isp", "mcu"
  const char* flashLock;
  const char* rebootLock;
  // A function instead of a pointer, because g_isp and g_mcu are still null when kIsp and kMcu are
  // built.
  deviceOps_t* (*record)();
};
const Device kIsp{kDeviceIsp, "ISP", "isp", kFlashLockIsp, kRebootLockIsp, [] { return g_isp; }};
const Device kMcu{kDeviceMcu, "MCU", "mcu", kFlashLockMcu, kRebootLockMcu, [] { return g_mcu; }};

bool complete(const deviceOps_t* r) {
  return r != nullptr && r->validateVersion != nullptr && r->requestStatus != nullptr && r->reset != nullptr &&
         r->flash != nullptr && r->sendRevId != nullptr;
}

// Non-zero asks the caller to flash. A lock count of 1 to 3 stands for flash attempts that did not
// complete and asks for another without a version check. At 0, and from 4 on, the force flag and
// then the device's own version check decide.
int version_step(const Device& d) {
  log_write(kTagAccessor, LOG_INFO, "Validating %s Version", d.name);
  int count = 0;
  if (healthMonitor_readLock(d.flashLock, &count) != ERR_NONE) {
    log_write(kTagAccessor, LOG_WARNING, "Error while checking flashLock; continue;");
    count = 0;
  }
  if (count >= 1 && count <= kLockRetryLimit) {
    log_write(kTagAccessor, LOG_WARNING, "Lock found with %d tries, reflashing %s", count, d.id == kDeviceIsp ? "isp" : "MCU");
    return ERR_INVALID;
  }
  if (count > kLockRetryLimit) {
    log_write(kTagAccessor, LOG_WARNING, "Retries out of limit; skip flashing %s", d.id == kDeviceIsp ? "isp" : "MCU");
  }
  if (d.record()->forceFlash != 0) {
    log_write(kTagAccessor, LOG_WARNING, "forceUpdate enabled; Forcing %s reflash", d.name);
    return ERR_INVALID;
  }
  return d.record()->validateVersion();
}

// A non-zero reboot lock fails the check without asking the device. The reboot steps delete the
// lock, so the device's own answer counts again after a reset was tried.
int status_step(const Device& d) {
  log_write(kTagAccessor, LOG_INFO, "Requesting %s Status", d.name);
  int count = 0;
  if (healthMonitor_readLock(d.rebootLock, &count) != ERR_NONE) count = 0;
  if (count != 0) return ERR_UNDEFINED;
  return d.record()->requestStatus();
}

int isp_reboot_step() {
  log_write(kTagAccessor, LOG_INFO, "Rebooting ISP");
  // Both locks go, because the ISP's reset operation resets the MCU as well.
  healthMonitor_removeLock(kRebootLockIsp);
  healthMonitor_removeLock(kRebootLockMcu);
  return g_isp->reset();
}

int mcu_reboot_step() {
  log_write(kTagAccessor, LOG_INFO, "Rebooting MCU");
  healthMonitor_removeLock(kRebootLockMcu);
  return g_mcu->reset();
}

int flash_step(const Device& d) {
  log_write(kTagAccessor, LOG_INFO, "Flashing %s", d.name);
  return d.record()->flash();
}

void send_monitor(const char* message) {
  // The + 1 sends the terminating zero along with the text.
  health_testSeam().pipes_send2Monitor(message, std::strlen(message) + 1);
}

// The attempt is counted on disk before flashing and the lock file is removed only after success,
// so a flash cut short leaves a count that version_step finds next time. One call counts once,
// however many attempts it makes. The caller must not hold the health lock already, since waiting
// for it again on the same thread would never end.
int flash_with_lock(const Device& d, int attempts) {
  healthMonitor_lock();
  if (healtMonitorFlashLock(d.id) != ERR_NONE) {
    log_write(kTagLogic, LOG_ERROR, "Unable to add %s lock file; continuing anyway", d.lower);
  }
  send_monitor(d.id == kDeviceIsp ? "flash isp" : "flash mcu");
  int rc = ERR_UNDEFINED;
  for (int i = 0; i < attempts; ++i) {
    rc = flash_step(d);
    if (rc == ERR_NONE) break;
  }
  if (rc == ERR_NONE && healthMonitor_removeLock(d.flashLock) != ERR_NONE) {
    log_write(kTagLogic, LOG_ERROR, "Unable to rm %s lock file; continuing anyway", d.lower);
  }
  send_monitor("flash done");
  healthMonitor_unlock();
  return rc;
}

// A reboot with reason 8, unless the reboots asked for in a row reached
// their limit.
void request_recovery() {
  int count = 0;
  healthMonitor_readLock(kRecoveryLock, &count);
  if (count >= kMaxRecoveryReboots) {
    log_write(kTagAccessor, LOG_CRITICAL, "System recovery requested %d times in a row; no further reboot", count);
    return;
  }
  // Counted before the reboot is requested, so the count is already stored when the system goes
  // down.
  healthMonitor_countLock(kRecoveryLock, kTagAccessor);
  log_write(kTagAccessor, LOG_INFO, "Requesting system recovery");
  health_testSeam().powerManagement_requestReboot(kRecoveryRebootReason, false);
}

// Never returns 0, so a caller that passes the result on cannot report success.
int give_up(int rc) {
  log_write(kTagLogic, LOG_ERROR, "Unable to recover, taking more aggressive measures.");
  request_recovery();
  return rc != ERR_NONE ? rc : ERR_UNDEFINED;
}

// Recovery passes; 0 once the ISP answers, else the error that ends the check.
int recover() {
  log_write(kTagLogic, LOG_WARNING, "Devices are not healthy. Starting recovery.");
  int rc = ERR_UNDEFINED;
  // Pass 0 resets the ISP. Each later pass asks the MCU first: a healthy MCU means the ISP is
  // flashed, a failing one is repaired instead and the ISP is left alone in that pass. Every pass
  // that gets to its end asks the ISP again and stops at the first answer.
  for (int p = 0; p < kRecoveryPasses; ++p) {
    if (g_stopping.load()) return ERR_INTR;
    if (p == 0) {
      rc = isp_reboot_step();
      if (rc != ERR_NONE) log_write(kTagLogic, LOG_WARNING, "Rebooting the device failed with error: %s", errorToString(rc));
    } else if (status_step(kMcu) != ERR_NONE) {
      int mcu = ERR_UNDEFINED;
      // Up to three repairs: one reset, then two flashes, each followed by a status check.
      for (int k = 0; k < kMcuRepairTries; ++k) {
        if (k == 0) {
          rc = mcu_reboot_step();
          if (rc != ERR_NONE) log_write(kTagLogic, LOG_WARNING, "Rebooting the device failed with error: %s", errorToString(rc));
        } else {
          rc = flash_with_lock(kMcu, 1);
          if (rc != ERR_NONE) log_write(kTagLogic, LOG_WARNING, "Flashing the device failed with error: %s", errorToString(rc));
        }
        mcu = status_step(kMcu);
        if (mcu == ERR_NONE) break;
      }
      // With the MCU still failing, further passes are skipped and a reboot is requested at once.
      if (mcu != ERR_NONE) return give_up(mcu);
    } else {
      rc = flash_with_lock(kIsp, kIspFlashAttempts);
      if (rc != ERR_NONE) log_write(kTagLogic, LOG_ERROR, "Flashing the device failed with error: %s", errorToString(rc));
    }
    // Replaces the result of the reset or flash: only the ISP's answer decides whether the pass
    // helped.
    rc = status_step(kIsp);
    if (rc == ERR_NONE) return ERR_NONE;
  }
  return give_up(rc);
}

void thread_main() {
  healthMonitor_checkDevices();
  // Must come last, as healthMonitor_stop and healthMonitor_join take 0 to mean that the check is
  // over.
  g_running.store(0);
}


}  // namespace

deviceOps_t* healthMonitor_ispRecord() { return &g_ispRecord; }
deviceOps_t* healthMonitor_mcuRecord() { return &g_mcuRecord; }

HealthTestSeam& health_testSeam() {
  static HealthTestSeam seam;
  return seam;
}

int healthMonitor_initDevices(deviceOps_t* isp, deviceOps_t* mcu) {
  // Both records are tested before either is stored, so a refused call leaves the earlier pair in
  // place.
  if (!complete(isp) || !complete(mcu)) return ERR_DEPENDENCY;
  g_isp = isp;
  g_mcu = mcu;
  return ERR_NONE;
}

// Bit 0 of flags forces an ISP flash and bit 1 an MCU flash, so 3 forces both. Clearing g_started
// allows a new start after an earlier check has ended.
int healthMonitor_init(std::uint32_t flags) {
  g_ready.store(0);
  g_started.store(0);
  g_ispRecord.forceFlash = (flags & 1u) != 0 ? 1 : 0;
  g_mcuRecord.forceFlash = (flags & 2u) != 0 ? 1 : 0;
  int rc = healthMonitor_initDevices(&g_ispRecord, &g_mcuRecord);
  if (rc == ERR_NONE) g_ready.store(1);
  return rc;
}

int healthMonitor_start() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_ready.load() == 0) return ERR_DEPENDENCY;
  if (g_started.load() != 0 || g_running.load() != 0) {
    log_write(kTagMonitor, LOG_WARNING, "Health Monitor handler thread already created");
    return ERR_ACCES;
  }
  // Set before the thread exists: a short check could otherwise store its 0 first and this 1 would
  // then stay for good.
  g_running.store(1);
  try {
    // Detached: the daemon's shutdown does not wait for a check.
    std::thread(thread_main).detach();
  } catch (...) {
    // Without this, later starts would be refused and healthMonitor_join would never return.
    g_running.store(0);
    log_write(kTagMonitor, LOG_ERROR, "Fail to create Health Monitor thread");
    return ERR_SRCH;
  }
  log_write(kTagMonitor, LOG_INFO, "Health Monitor thread created successfully");
  g_started.store(1);
  return ERR_NONE;
}

int healthMonitor_isCheckDone() { return g_running.load() == 1 ? 0 : g_started.load(); }

// Asks the check to end and gives it 250 ms of real time, polled every 5 ms. The flag is read only
// between steps, so a check in the middle of a flash or a long sleep can outlast the wait.
void healthMonitor_stop() {
  g_stopping.store(true);
  i2c_shutdown();
  std::int64_t until = platform::real_mono_us() + 250000;
  while (g_running.load() != 0 && platform::real_mono_us() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (g_running.load() == 0) return;
  log_write(kTagMonitor, LOG_WARNING, "Health check still running at shutdown");
  // _exit skips the flushing of stdio buffers as well as static destructors, which the detached
  // thread could still need, so the buffers are flushed by hand.
  std::fflush(nullptr);
  _exit(0);
}

void healthMonitor_join() {
  while (g_running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int healthMonitor_timedLock(long seconds, long nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000L) return ERR_INVALID;
  // 1 s and 500000000 ns become 1500000 microseconds of device time, which scaled_us converts for
  // the real wait. A wait of zero tests the flag once and returns.
  std::int64_t device_us = static_cast<std::int64_t>(seconds) * 1000000 + nanoseconds / 1000;
  std::unique_lock<std::mutex> lock(g_healthMutex);
  if (!g_healthFree.wait_for(lock, std::chrono::microseconds(platform::scaled_us(device_us)),
                             [] { return !g_healthHeld; })) {
    return ERR_TIMEDOUT;
  }
  g_healthHeld = true;
  return ERR_NONE;
}

int healthMonitor_lock() {
  std::unique_lock<std::mutex> lock(g_healthMutex);
  // The predicate is tested again after each wake-up, so a spurious one cannot take a lock that is
  // still held.
  g_healthFree.wait(lock, [] { return !g_healthHeld; });
  g_healthHeld = true;
  return ERR_NONE;
}

int healthMonitor_unlock() {
  {
    std::lock_guard<std::mutex> lock(g_healthMutex);
    // Notices a release without a lock, but does not check who took it.
    if (!g_healthHeld) return ERR_INVALID;
    g_healthHeld = false;
  }
  g_healthFree.notify_one();
  return ERR_NONE;
}

int healthMonitor_flashIsp() { return flash_with_lock(kIsp, kIspFlashAttempts); }
int healthMonitor_flashMcu() { return flash_with_lock(kMcu, 1); }

int healthMonitor_checkDevices() {
  if (g_isp == nullptr || g_mcu == nullptr) return ERR_DEPENDENCY;
  bool flashed = false;
  // The MCU comes first. A failed MCU flash does not by itself start recovery; the check goes on
  // to the ISP.
  if (version_step(kMcu) != ERR_NONE) {
    int rc = healthMonitor_flashMcu();
    if (rc != ERR_NONE) log_write(kTagLogic, LOG_WARNING, "Flashing the device failed with error: %s", errorToString(rc));
    flashed = true;
    // Cleared after a failed flash too; the lock file left behind then asks for the next attempt.
    config_clearForceFlashMcu(false);
  }
  if (g_stopping.load()) return ERR_INTR;
  bool ispFlashFailed = false;
  if (version_step(kIsp) != ERR_NONE) {
    int rc = healthMonitor_flashIsp();
    if (rc != ERR_NONE) {
      log_write(kTagLogic, LOG_ERROR, "Flashing the device failed with error: %s", errorToString(rc));
      ispFlashFailed = true;
    }
    flashed = true;
    config_clearForceFlashIsp(false);
  }
  bool ispFailed = ispFlashFailed;
  // After a failed ISP flash the status query is skipped and recovery starts directly.
  if (!ispFlashFailed) {
    log_write(kTagLogic, LOG_INFO, "Validating devices sanity");
    ispFailed = status_step(kIsp) != ERR_NONE;
  }
  if (g_stopping.load()) return ERR_INTR;
  if (ispFailed) {
    int rc = recover();
    if (rc != ERR_NONE) return rc;
  }
  log_write(kTagLogic, LOG_INFO, "sendRevId");
  int rc = g_mcu->sendRevId();
  if (rc != ERR_NONE) return give_up(rc);
  log_write(kTagLogic, LOG_INFO, "All devices are responding.\n ISP Version: %s\n MCU Version: %s",
            getDeviceVersion_isp().c_str(), getDeviceVersion_mcu().c_str());
  // A flash made above is followed by a reboot request, which counts towards the limit. A check
  // that gets here without one deletes the count, so only reboots in a row add up.
  if (flashed) {
    request_recovery();
  } else {
    healthMonitor_removeLock(kRecoveryLock);
  }
  return ERR_NONE;
}

void healthMonitor_resetForTest() {
  // Waits for a running check first, as it still uses the pointers and flags reset below.
  healthMonitor_join();
  g_ready.store(0);
  g_started.store(0);
  g_running.store(0);
  g_stopping.store(false);
  g_isp = nullptr;
  g_mcu = nullptr;
  g_ispRecord.forceFlash = 0;
  g_mcuRecord.forceFlash = 0;
  health_testSeam() = {};
}
