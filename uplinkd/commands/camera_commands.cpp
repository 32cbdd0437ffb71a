#include "uplinkd/commands/camera_commands.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/commands/camapi_requests.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/status/location.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTag = "cameraCommands";
constexpr const char* kProcTag = "cameraCommandsProcessor";
constexpr int kDefaultWaitLimit = 300;
constexpr std::int64_t kTransitionGuardMs = 5000;

std::mutex g_mutex;
std::array<cameraCommand_t, kCmdCount> g_commands{};
// The Modem-side work of a request ran; cleared by a new request.
std::array<bool, kCmdCount> g_workDone{};
// Unprocessed answers to the GPS query of the current request.
int g_gpsUnprocessed = 0;
std::atomic<int> g_waitLimit{kDefaultWaitLimit};

std::mutex g_gpsMutex;
cameraCommands_gpsOutcome g_gps{kCmdResultNone, false, false, ""};

// apnList is served by the cloud's update requests, never by the ISP.
bool waits_for_isp(int i) { return i != kCmdApnList; }

// Either flag can end this state: a confirmation clears requested, while cameraCommands_markDone
// sets done and leaves requested alone.
bool pending(const cameraCommand_t& c) { return c.requested && !c.done; }

json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// Only a JSON true counts; the string "true" or the number 1 does not start a command.
bool execute_of(json_object* command) {
  json_object* e = member(command, "execute");
  return e != nullptr && json_object_is_type(e, json_type_boolean) && json_object_get_boolean(e) != 0;
}

// Copies text into the record's message; false (message emptied) when it
// does not fit.
bool set_message(cameraCommand_t& c, const char* text) {
  std::size_t n = std::strlen(text);
  if (n >= sizeof c.message) {
    c.message[0] = '\0';
    return false;
  }
  std::memcpy(c.message, text, n + 1);
  return true;
}

int gps_action(json_object* object) { return location_fromGps(object); }

// The caller holds g_mutex.
void clear_records() {
  for (auto& c : g_commands) c = cameraCommand_t{false, false, kCmdResultNone, "", nullptr};
  // The GPS record is the only one given an action. The other functions here leave that field
  // alone, so it lasts until the records are cleared again.
  g_commands[kCmdUpdateGps].action = gps_action;
  g_workDone.fill(false);
  g_gpsUnprocessed = 0;
}

// cameraCommands_confirm with the mutex held.
void confirm_locked(int index, bool done, std::int32_t result) {
  cameraCommand_t& c = g_commands[index];
  // An answer to a command that is not requested, such as a repeated one, changes nothing and so
  // keeps the result and message already recorded.
  if (!c.requested) return;
  c.requested = false;
  c.done = done;
  c.result = result;
  // One byte larger than the message: a text cut to fill this buffer is still too long for
  // set_message, which then empties the message and does not keep a truncated one.
  char text[sizeof c.message + 1];
  int n = std::snprintf(text, sizeof text, "Received confirmation for %s instant request", kCommandNames[index]);
  if (n < 0 || !set_message(c, text)) log_write(kProcTag, LOG_ERROR, "Request message too long");
}

// A null message leaves the record's text as it was when the command is chosen.
struct Choice {
  int index;
  const char* message;
};
// The order in which pending commands go to the ISP.
constexpr Choice kPriority[] = {
    {kCmdFormatSd, "Execute format SD instant request"},
    {kCmdFactoryReset, "Execute factoryReset instant request"},
    {kCmdUpdateStatus, "Execute updateStatus instant request"},
    {kCmdTakePhoto, "Execute takePhoto instant request"},
    {kCmdTakeVideo, "Execute takeVideo instant request"},
    {kCmdHdPhotos, "Execute getHDPhoto instant request"},
    {kCmdHdVideos, "Execute getHDVideo instant request"},
    {kCmdPauseCamera, "Execute Pause instant request"},
    {kCmdUpdateGps, nullptr},
};

void run_gps() {
  gpsManager_start();
  acquireGpsPosition(kGpsAcquireSeconds);
}

}  // namespace

int commands_watchdog(int seconds) {
  return i2cMessages_resetWatchdogTimer(static_cast<std::uint8_t>(seconds < 0 ? 0 : seconds > 255 ? 255 : seconds));
}
int commands_firstBoot() {
  std::uint8_t v = 0;
  return i2cMessages_isModemFirstBoot(&v) == 0 ? v : -1;
}

CameraCommandsTestSeam::CameraCommandsTestSeam()
    : lowPowerMode_getRequestPowerSave(::lowPowerMode_getRequestPowerSave),
      lowPowerMode_isAutosleep(::lowPowerMode_isAutosleep),
      lowPowerMode_msSinceTransition(::lowPowerMode_msSinceTransition),
      lowPowerMode_wakeSystem(::lowPowerMode_wakeSystem),
      firstBoot(::commands_firstBoot),
      setWatchdogTimeout(::commands_watchdog),
      statusLedUI_setState(::statusLedUI_setState),
      mqtt_processPending(::mqtt_processPending),
      mqtt_stop(::mqtt_stop) {}

CameraCommandsTestSeam& cameraCommands_testSeam() {
  static CameraCommandsTestSeam seam;
  return seam;
}

void cameraCommands_init() {
  std::fprintf(stderr, "[CAMAPI] Initializing commandStatuses...\n");
  std::lock_guard<std::mutex> lock(g_mutex);
  clear_records();
}

// The mutex is not recursive: between lock and unlock a caller must not call functions here that
// take it themselves, such as cameraCommands_snapshot or cameraCommands_confirm.
void cameraCommands_lock() { g_mutex.lock(); }
void cameraCommands_unlock() { g_mutex.unlock(); }
// Points at the live records, so it is to be used only between cameraCommands_lock and
// cameraCommands_unlock; cameraCommands_snapshot gives a copy that needs no lock.
cameraCommand_t* cameraCommands_getStatuses() { return g_commands.data(); }

std::array<cameraCommand_t, kCmdCount> cameraCommands_snapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_commands;
}

void cameraCommands_setWaitLimit(int seconds) { g_waitLimit.store(seconds > 0 ? seconds : kDefaultWaitLimit); }

// Rewrites both flags of every record but skip: a command absent from requests becomes neither
// requested nor done, so an older result is no longer reported. *anyRequested is only ever raised,
// so the caller sets it to false first.
int cameraCommands_parse(json_object* requests, bool* anyRequested, int skip) {
  if (requests == nullptr || anyRequested == nullptr) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kCmdCount; ++i) {
    if (i == skip) continue;
    cameraCommand_t& c = g_commands[i];
    c.requested = execute_of(member(requests, kCommandNames[i]));
    c.done = false;
    if (c.requested) {
      // Lets selectInstantRequest run the Modem-side work again for the new request.
      g_workDone[i] = false;
      if (i == kCmdUpdateGps) g_gpsUnprocessed = 0;
      if (waits_for_isp(i)) *anyRequested = true;
    }
  }
  return ERR_NONE;
}

// Only looks: no record changes. It tells whether the object holds a command for the ISP that
// cameraCommands_parse would then mark.
bool cameraCommands_parseRequests(json_object* object, int skip) {
  json_object* requests = member(object, "requests");
  if (requests == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  bool any = false;
  for (int i = 0; i < kCmdCount; ++i) {
    if (i == skip || !waits_for_isp(i)) continue;
    json_object* command = member(requests, kCommandNames[i]);
    if (!execute_of(command)) continue;
    // A pause needs a startTime, and one equal to the start of the configured pause is the same
    // pause sent again, so neither case counts as new work.
    if (i == kCmdPauseCamera) {
      json_object* start = member(command, "startTime");
      if (start == nullptr) continue;
      if (config_jsonToInt64(start) == config_getPauseStartLocal()) {
        log_write(kTag, LOG_INFO, "Pause already running. Skip");
        continue;
      }
    }
    any = true;
  }
  return any;
}

bool cameraCommands_prepareIsp(json_object* object, int skip) {
  json_object* requests = member(object, "requests");
  if (requests == nullptr) return false;
  bool any = false;
  if (cameraCommands_parse(requests, &any, skip) != ERR_NONE) return false;
  CameraCommandsTestSeam& s = cameraCommands_testSeam();
  bool powerSave = s.lowPowerMode_getRequestPowerSave();
  std::fprintf(stderr, "[CAMAPI] PrepareISP getRequestPowerSave() == %d\n", powerSave ? 1 : 0);
  bool asleep = powerSave && s.lowPowerMode_isAutosleep();
  if (!asleep) std::fprintf(stderr, "[CAMAPI] PrepareISP Device is already awake!\n");
  if (s.lowPowerMode_msSinceTransition() < kTransitionGuardMs) {
    std::fprintf(stderr, "[CAMAPI] PrepareISP Wake-up too fast!\n");
    platform::sleep_ms(5000);
  }
  if (asleep) {
    s.lowPowerMode_wakeSystem();
  }
  platform::sleep_ms(1000);
  // A failed read counts as no first boot.
  bool firstBoot = s.firstBoot() == 1;
  platform::sleep_ms(1000);
  if (any && (!config_isInstantModeEnabled() || firstBoot)) {
    log_write(kTag, LOG_WARNING, "Camera not ready for commands (instant mode %s, first boot %d)",
              config_isInstantModeEnabled() ? "on" : "off", firstBoot ? 1 : 0);
    cameraCommands_setNotReady();
    return false;
  }
  return any;
}

bool cameraCommands_hasPending() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kCmdCount; ++i)
    if (waits_for_isp(i) && pending(g_commands[i])) return true;
  return false;
}

// Blocks the calling thread while the ISP's answers are confirmed from elsewhere. g_mutex is taken
// only for each check, which leaves room for those confirmations between polls.
int cameraCommands_processRequests() {
  std::fprintf(stderr, "[CAMPI] Entering cameraCommands_processRequests()\n");
  // Read once, so a change of the limit during the wait applies to the next call.
  int limit = g_waitLimit.load();
  int waited = 0;
  while (cameraCommands_hasPending() && waited < limit) {
    platform::sleep_ms(1000);
    ++waited;
  }
  // Asked again because the last command may finish in the final second: with a limit of 300,
  // waited can be 300 and the result still be ERR_NONE.
  bool left = cameraCommands_hasPending();
  std::fprintf(stderr, "[CAMAPI] Leaving cameraCommands_processRequests()\n");
  log_write(kTag, LOG_INFO, "cameraCommands processed in %d seconds", waited);
  if (left) {
    log_write(kTag, LOG_WARNING, "ISP did not finish the commands within %d seconds", limit);
    return ERR_TIMEDOUT;
  }
  return ERR_NONE;
}

// Ends the wait for commands left pending. requested stays set, so a later confirmation is still
// accepted and replaces the failure.
void cameraCommands_markDone() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& c : g_commands) {
    if (!pending(c)) continue;
    c.done = true;
    c.result = kCmdResultFailed;
  }
}

void cameraCommands_setNotReady() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& c : g_commands) {
    if (!c.requested) continue;
    c.done = true;
    c.result = kCmdResultNone;
    // Unlike cameraCommands_markDone, this clears requested, so a late answer from the ISP cannot
    // replace the not-ready message.
    c.requested = false;
    set_message(c, kNotReadyMessage);
  }
}

// Records an outcome directly, without a request having been parsed first. Both flags are set, so
// the command is reported but never pending.
void cameraCommands_setStatus(int index, bool success, const char* text) {
  if (index < 0 || index >= kCmdCount) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  cameraCommand_t& c = g_commands[index];
  c.requested = true;
  c.done = true;
  c.result = success ? kCmdResultSucceeded : kCmdResultFailed;
  if (!set_message(c, text != nullptr ? text : "")) log_write(kProcTag, LOG_ERROR, "Request message too long");
}

void cameraCommands_confirm(int index, bool done, std::int32_t result) {
  if (index < 0 || index >= kCmdCount) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  confirm_locked(index, done, result);
}

// Guards cameraCommands_confirm: an index out of range or a result of 0 is logged and leaves the
// records alone.
void confirmInstantRequest(int index, bool done, std::int32_t result) {
  if (index >= 0 && index < kCmdCount && result != 0) {
    cameraCommands_confirm(index, done, result);
    return;
  }
  log_write(kProcTag, LOG_ERROR, "Invalid instant request confirmation: index %d, result %d", index,
            static_cast<int>(result));
}

// Takes no lock itself, because selectInstantRequest calls it with g_mutex held. For a live
// record, other callers need cameraCommands_lock around it.
void setInstantRequestMessage(cameraCommand_t* record, const char* text) {
  if (record == nullptr || text == nullptr) return;
  log_write(kProcTag, LOG_INFO, "Set command message to: %s", text);
  if (!set_message(*record, text)) log_write(kProcTag, LOG_ERROR, "Request message too long");
}

void cameraCommands_notifyIsp() { binding_request(kBindInstantQuery); }

// Reports every done record and leaves the flags as they are, so a second call before the next
// parse reports the same results again. With nothing done, the document is left untouched.
int cameraCommands_buildResults(json_object* document) {
  if (document == nullptr) return ERR_INVALID;
  std::array<cameraCommand_t, kCmdCount> records = cameraCommands_snapshot();
  json_object* requests = nullptr;
  for (int i = 0; i < kCmdCount; ++i) {
    const cameraCommand_t& c = records[i];
    if (!c.done) continue;
    if (requests == nullptr) requests = json_object_new_object();
    json_object* result = json_object_new_object();
    json_object_object_add(result, "message", json_object_new_string(c.message));
    // Every result other than kCmdResultSucceeded is reported as false, including the
    // kCmdResultNone of a command refused as not ready; its message tells the difference.
    json_object_object_add(result, "success", json_object_new_boolean(c.result == kCmdResultSucceeded ? 1 : 0));
    json_object* command = json_object_new_object();
    json_object_object_add(command, "result", result);
    // The action runs without the command mutex (it may take a while).
    if (c.action != nullptr) c.action(command);
    json_object_object_add(requests, kCommandNames[i], command);
  }
  if (requests == nullptr) return ERR_SRCH;  // 3: nothing to report
  json_object_object_add(document, "requests", requests);
  return ERR_NONE;
}

int selectInstantRequest() {
  int chosen = kCmdNone;
  bool work = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Choice& choice : kPriority) {
      cameraCommand_t& c = g_commands[choice.index];
      if (!pending(c)) continue;
      chosen = choice.index;
      if (choice.message != nullptr) setInstantRequestMessage(&c, choice.message);
      if (chosen == kCmdPauseCamera) confirm_locked(chosen, true, kCmdResultSucceeded);
      work = !g_workDone[chosen];
      g_workDone[chosen] = true;
      break;
    }
  }
  if (!work) return chosen;
  switch (chosen) {
    case kCmdFormatSd:
      // A card the Modem could not unmount is not handed over to format.
      if (sdcard_unmount(true, true) != 0) {
        log_write(kTag, LOG_ERROR, "Format SD not possible: the card could not be unmounted");
        cameraCommands_confirm(kCmdFormatSd, true, kCmdResultFailed);
      }
      break;
    case kCmdFactoryReset:
      executeFactoryReset();
      break;
    case kCmdUpdateGps:
      run_gps();
      break;
    default:
      break;
  }
  return chosen;
}

void onInstantRequestResult(int index, bool processed, int result) {
  CameraCommandsTestSeam& s = cameraCommands_testSeam();
  s.setWatchdogTimeout(10);
  bool mqttAnswered = s.mqtt_processPending(index) == 1;
  {
    std::lock_guard<std::mutex> lock(g_gpsMutex);
    g_gps.mqttAnswered = mqttAnswered;
  }
  if (!processed && index == kCmdUpdateGps) {
    // The link's own retry count does not cover the GPS query.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (++g_gpsUnprocessed >= kGpsQueryRetries) {
      log_write(kProcTag, LOG_WARNING, "GPS query not processed after %d answers; taken as done", g_gpsUnprocessed);
      processed = true;
    }
  }
  if (!processed) return;
  std::fprintf(stderr, "request result from ISP, executed: %d, result: %d\n\n", 1, result);
  if ((index >= 0 && index <= 5) || index == kCmdHdPhotos || index == kCmdHdVideos) {
    std::fprintf(stderr, "Received finished query: %d, from ISP. Continuing processes\n\n", index);
  } else if (index == kCmdUpdateGps) {
    std::fprintf(stderr, "Ignore/GPS process completed\n\n");
    cameraCommands_gpsOutcome gps = cameraCommands_getGpsOutcome();
    result = gps.result;
    std::lock_guard<std::mutex> lock(g_mutex);
    cameraCommand_t& c = g_commands[kCmdUpdateGps];
    if (c.requested) {
      // Done with the GPS outcome: the confirmation below keeps its text.
      c.requested = false;
      c.done = true;
      c.result = gps.result;
      if (!set_message(c, gps.text)) log_write(kProcTag, LOG_ERROR, "Request message too long");
    }
  } else {
    std::fprintf(stderr, "Bad request ID to manage execution\n\n");
    return;
  }
  confirmInstantRequest(index, true, result);
  if (mqttAnswered) return;
  bool gpsDone = false;
  {
    std::lock_guard<std::mutex> lock(g_gpsMutex);
    gpsDone = g_gps.done;
  }
  if (gpsDone) {
    platform::sleep_ms(5000);
    {
      std::lock_guard<std::mutex> lock(g_gpsMutex);
      g_gps.done = false;
    }
    serverSync_sendSyncStatus(kSyncSuccessful);
  }
}

// Maps the outcome for the report but returns the raw code. ERR_TIMEDOUT counts as a success
// because a cached position exists; ERR_NODATA means there is none and counts as a failure.
int acquireGpsPosition(int seconds) {
  serverSync_setAwaitTimeout(kGpsSyncAwaitSeconds);
  int rc = gpsManager_acquire(seconds);
  std::int32_t result = kCmdResultFailed;
  const char* text = "GPS acquisition failure";
  if (rc == ERR_NONE) {
    result = kCmdResultSucceeded;
    text = "GPS acquisition succeeded";
  } else if (rc == ERR_TIMEDOUT) {
    result = kCmdResultSucceeded;
    text = "GPS acquisition timeout; returning cached position";
  } else if (rc == ERR_NODATA) {
    text = "GPS acquisition timeout; no cached position available";
  }
  // Locked only once the acquisition is over, so readers of the outcome are not held up during it.
  // mqttAnswered is left alone, as onInstantRequestResult owns it.
  std::lock_guard<std::mutex> lock(g_gpsMutex);
  g_gps.result = result;
  std::snprintf(g_gps.text, sizeof g_gps.text, "%s", text);
  g_gps.done = true;
  return rc;
}

cameraCommands_gpsOutcome cameraCommands_getGpsOutcome() {
  std::lock_guard<std::mutex> lock(g_gpsMutex);
  return g_gps;
}

void executeFactoryReset() {
  CameraCommandsTestSeam& s = cameraCommands_testSeam();
  s.statusLedUI_setState(2);
  s.mqtt_stop();
  config_factoryReset();
  util_deleteFile(kSimPrioPath);
  util_deleteFile(kSimDataPath);
  platform::sleep_ms(5000);
  s.statusLedUI_setState(3);
}

void cameraCommands_start() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    clear_records();
  }
}

void cameraCommands_resetForTest() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    clear_records();
  }
  {
    std::lock_guard<std::mutex> lock(g_gpsMutex);
    g_gps = cameraCommands_gpsOutcome{kCmdResultNone, false, false, ""};
  }
  g_waitLimit.store(kDefaultWaitLimit);
  cameraCommands_testSeam() = {};
}
