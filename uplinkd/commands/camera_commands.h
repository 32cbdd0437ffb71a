// Camera commands: the ten commands the cloud can ask for (in a server
// reply or an MQTT message), which of them goes to the ISP next as an
// instant query, the work the Modem does itself for a command, the ISP's
// results and the "requests" results object of the camera document. Log
// tags "cameraCommands" and "cameraCommandsProcessor".
//
// Every record access goes through the command mutex, which is never held
// while the Modem does the work of a command. A command's Modem-side work
// (unmount for a format, the factory reset, the GPS fix) runs once per
// request, however often the ISP asks for the query again.
#pragma once

#include <json-c/json.h>

#include <array>
#include <cstdint>

#include "uplinkd/sdcard/update.h"    // kSimPrioPath
#include "uplinkd/simcard/simcard.h"  // kSimDataPath

enum : int {
  kCmdTakePhoto = 0,
  kCmdTakeVideo = 1,
  kCmdFormatSd = 2,
  kCmdPauseCamera = 3,
  kCmdUpdateStatus = 4,
  kCmdFactoryReset = 5,
  kCmdUpdateGps = 6,
  kCmdHdPhotos = 7,
  kCmdHdVideos = 8,
  kCmdApnList = 9,
  kCmdCount = 10,
  // No command pending; also the "skip none" index.
  kCmdNone = 11,
};

inline constexpr const char* kCommandNames[kCmdCount] = {"takePhoto",    "takeVideo",  "formatSD", "pauseCamera",
                                                          "updateStatus", "factoryReset", "updateGPS", "hdPhotos",
                                                          "hdVideos",     "apnList"};
inline constexpr const char* kNotReadyMessage = "Camera not ready. Try again later.";
inline constexpr int kGpsAcquireSeconds = 280;
inline constexpr int kGpsSyncAwaitSeconds = 300;
// Answers "not processed" taken for the GPS query before it counts as done.
inline constexpr int kGpsQueryRetries = 3;

enum : int { kCmdResultNone = 0, kCmdResultFailed = 1, kCmdResultSucceeded = 2 };

struct cameraCommand_t {
  bool requested;
  bool done;
  std::int32_t result;
  char message[256];
  // Adds extra data to the command's results object (updateGPS only).
  int (*action)(json_object* object);
};

void cameraCommands_init();
void cameraCommands_lock();
void cameraCommands_unlock();
// The records; read them while holding the lock.
cameraCommand_t* cameraCommands_getStatuses();
// A copy of the records taken under the lock.
std::array<cameraCommand_t, kCmdCount> cameraCommands_snapshot();

// For every index but `skip`: requested := "execute" of the command's
// object, done := false; *anyRequested when one is requested. 0, 902 for no
// object.
int cameraCommands_parse(json_object* requests, bool* anyRequested, int skip);
// True when the object's "requests" has a command to execute (other than
// `skip`); a pause counts only with a "startTime" other than the stored
// pause start. Changes nothing.
bool cameraCommands_parseRequests(json_object* object, int skip);
// Parses the object's commands, wakes the Modem and the ISP and checks that
// the camera can run them. True when commands wait for the ISP; false when
// there are none or they were all answered "not ready".
bool cameraCommands_prepareIsp(json_object* object, int skip);
bool cameraCommands_hasPending();
// Waits in 1 s steps while a command is pending, at most
// cameraCommands_setWaitLimit seconds (300). 0 when none is pending any
// more, 80 on the time-out.
int cameraCommands_processRequests();
void cameraCommands_setWaitLimit(int seconds);
void cameraCommands_markDone();
void cameraCommands_setNotReady();
void cameraCommands_setStatus(int index, bool success, const char* text);
void cameraCommands_confirm(int index, bool done, std::int32_t result);
void confirmInstantRequest(int index, bool done, std::int32_t result);
void setInstantRequestMessage(cameraCommand_t* record, const char* text);
// Queues the instant query for the ISP.
void cameraCommands_notifyIsp();
// Adds "requests" (the done commands' results) to the document: 0, or 3
// when no command is done (nothing added); 902 without a document.
int cameraCommands_buildResults(json_object* document);

// The next request for the ISP (0..8, 11 none), with its Modem-side work
// done.
int selectInstantRequest();
// The ISP's answer to the last selected request.
void onInstantRequestResult(int index, bool processed, int result);
// 0, 80 cached position, 61 nothing cached, other failures.
int acquireGpsPosition(int seconds);
void executeFactoryReset();

// The GPS outcome of the last acquisition.
struct cameraCommands_gpsOutcome {
  std::int32_t result;
  bool done;
  bool mqttAnswered;
  char text[128];
};
cameraCommands_gpsOutcome cameraCommands_getGpsOutcome();

// Fills the slots of other modules that reach this one.
void cameraCommands_start();

// The MCU registers: the watchdog time-out (0..255 s) and the first boot
// flag (1 first boot, 0 not, -1 the register could not be read).
int commands_watchdog(int seconds);
int commands_firstBoot();

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (cameraCommands_resetForTest puts it
// back).
struct CameraCommandsTestSeam {
  CameraCommandsTestSeam();
  // Low-power mode: a power-save request is set, autosleep is active, the
  // device ms since the last power transition, and waking the system.
  bool (*lowPowerMode_getRequestPowerSave)();
  bool (*lowPowerMode_isAutosleep)();
  std::int64_t (*lowPowerMode_msSinceTransition)();
  int (*lowPowerMode_wakeSystem)();
  int (*firstBoot)();
  int (*setWatchdogTimeout)(int seconds);
  int (*statusLedUI_setState)(int state);
  // MQTT: hands the queued instant requests over (1 processed), stops the
  // client.
  int (*mqtt_processPending)(int mode);
  void (*mqtt_stop)();
};
CameraCommandsTestSeam& cameraCommands_testSeam();

// Tests: the records cleared, the GPS outcome and the done-once marks
// forgotten, the wait limit back to 300 s, the test seam back to the real
// functions.
void cameraCommands_resetForTest();
