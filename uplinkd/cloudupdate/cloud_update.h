// The cloud's requests besides camera commands: "update" (a signed script
// downloaded and run after the reply, then a reboot), "updateModem" (a
// signed modem firmware package, then a reboot into recovery), "updateSim"
// (a bounded wait), "log" (the SD log uploaded), "apnList" and the HD media
// uploads ("pictures", "hdVideos"). Log tag "camapi_update".
//
// A finished request raises its bit in requestUpdateReset once (the next
// camera document reports and clears it). Server names never become paths
// or shell words: downloads go to fixed files created afresh
// (O_EXCL|O_NOFOLLOW, mode 0600), and a partial or unverified download is
// deleted. Hosts, paths and headers never reach the log.
#pragma once

#include <json-c/json.h>

#include "uplinkd/cloud/camapi.h"

inline constexpr const char* kOtaScriptPath = "/tmp/uplinkd_ota.run";
inline constexpr const char* kFotaFolder = "/usrdata/cache/fota";
inline constexpr const char* kFotaPackagePath = "/usrdata/cache/fota/ipth_package.bin";
inline constexpr const char* kFotaRestartLevel = "/sys/bus/msm_subsys/devices/subsys1/restart_level";
inline constexpr const char* kLogFolder = "/media/sdcard/";
inline constexpr int kUpdateSimMaxMinutes = 30;
inline constexpr int kRebootReasonUpdate = 5;
inline constexpr int kRebootReasonFota = 6;

// Serves the requests in order: update, updateModem, updateSim, log,
// apnList, then the HD media uploads. A successful update download sets
// *postAction.
void camapi_processUpdate(const char* url, json_object* requests, const char* token, camapi_postAction* postAction);
// The "update" request. 0 done or skipped (not newer), 1 failed.
int camapi_downloadOta(json_object* update, camapi_postAction* postAction);
// The post action: runs the verified script, then asks for reboot reason 5.
void camapi_runUpdateScript();
// Uploads the HD media requested under name ("pictures" or "hdVideos") and
// sends the results. 0, 11, 70, or 902 without a content array.
int camapi_sendUploadResults(const char* url, json_object* requests, const char* token, const char* name);

// Deletes everything below the host folder (never the folder itself);
// refuses an empty path or "/". 0, or 1 when something stayed.
int cloudUpdate_removeContents(const char* hostFolder);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// cloudUpdate_testSeam() = {}).
struct CloudUpdateTestSeam {
  CloudUpdateTestSeam();
  // The MCU's watchdog time-out and the status LED.
  int (*setWatchdogTimeout)(int seconds);
  int (*statusLedUI_setState)(int state);
  void (*powerManagement_requestReboot)(int reason, bool recovery);
  // The results go by MQTT while it is connected.
  bool (*mqtt_isConnected)();
  int (*mqtt_send)(json_object* document, const camapiContext& record);
};
CloudUpdateTestSeam& cloudUpdate_testSeam();
