// Cloud synchronisation over the REST API. Log tag "camapi".
//
// One synchronisation gets an API token when none is stored, sends the
// camera document (status, transmit files, request resets) with PUT to
// "https://<apiHost>/camapi/v3/camera/<IMEI>" (or by MQTT while the MQTT
// client runs), and processes the cloud's reply, repeating the document
// while transmit files remain. Modules of later builds are reached through
// camapi_slots().
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uplinkd/base/slot.h"

// Work a reply leaves for after its processing (an update script).
using camapi_postAction = void (*)();

struct camapiContext {
  bool instant = false;
  std::int32_t syncType = 4;
  bool sentOverMqtt = false;
  bool processReply = false;
};

// One synchronisation: 0 when the camera document exchange succeeded,
// otherwise the last error code (11 try again, 13 token reset, 70 transfer
// or server error, 1 no token); 902 for a sync type above 3.
int camapi_sync(std::int32_t syncType);
// 0 stored, 11 try again, 70 fatal transfer error, 902 URL too long or an
// API host that is not host[:port].
int camapi_getToken();
// "https://<apiHost>/camapi/v3/camera/<IMEI>"; "" when the host is not a
// plain host[:port] or the URL would not fit in 2048 bytes.
std::string camapi_cameraUrl();
int camapi_sendCameraDocument(camapiContext& context);
// Sends any document; takes no ownership of it.
int putCamera(camapiContext& context, json_object* document);
// Processes and releases the reply.
int camapi_processServerReply(const camapiContext& context, json_object* reply);
int camapi_putConfigFlag(const char* key, bool value);
// A message from MQTT (a reply, an instant request or the publish
// time-out's empty object); takes the message. *onHold is set when camera
// commands must wait for the regular event in progress.
int camapi_processInstant(json_object* message, bool* onHold);
// For the MQTT client while an instant request is answered: 1 when the
// message holds commands (other than `skip`), which are then prepared for
// the ISP; 0 otherwise. The message stays the caller's.
int camapi_instantRequest(json_object* message, int skip, const std::uint32_t* callerRecord);
void camapi_onCurlFatal();

// host[:port]: letters, digits, '-' and '.', and a port 1..65535.
bool camapi_isValidApiHost(const std::string& host);

bool camapi_isExchangeActive();
bool camapi_isMoreFilesPending();

// Tests: the pause between attempts, in device ms (default 5000).
void camapi_setRetrySleepMs(std::int64_t ms);

struct camapi_slotTable {
  // Cellular network.
  uplinkd_slot<void()> data_stopCall{"data_stopCall"};
  uplinkd_slot<bool()> cell_isClockValid{"cell_isClockValid"};
  // Status report: adds "status" to the document.
  uplinkd_slot<int(json_object*)> statusReport{"statusReport"};
  // MQTT client (stopped when empty: the document goes by HTTP).
  uplinkd_slot<bool()> mqtt_isStopped{"mqtt_isStopped"};
  uplinkd_slot<bool()> mqtt_isStopRequested{"mqtt_isStopRequested"};
  uplinkd_slot<bool()> mqtt_isKeepAliveInProgress{"mqtt_isKeepAliveInProgress"};
  uplinkd_slot<int(json_object*, const camapiContext&)> mqtt_send{"mqtt_send"};
  uplinkd_slot<bool()> mqtt_isConfigured{"mqtt_isConfigured"};
  uplinkd_slot<int()> mqtt_keepAlive{"mqtt_keepAlive"};
  // The daily synchronisation's position.
  uplinkd_slot<int(int seconds)> acquireGpsPosition{"acquireGpsPosition"};
  uplinkd_slot<int()> gpsManager_stop{"gpsManager_stop"};
  // SD card: its state (4 not yet known, 1 with the ISP) and the request
  // for it (0: announce the need); the MCU's watchdog time-out.
  uplinkd_slot<int()> sdcard_getState{"sdcard_getState"};
  uplinkd_slot<int(int)> sdcard_request{"sdcard_request"};
  uplinkd_slot<int(int seconds)> setWatchdogTimeout{"setWatchdogTimeout"};
  // Server sync thread.
  uplinkd_slot<bool()> serverSync_isStatusPending{"serverSync_isStatusPending"};
  uplinkd_slot<void(int)> serverSync_sendSyncStatus{"serverSync_sendSyncStatus"};
  // Power.
  uplinkd_slot<void(int)> powerManagement_setRequestPowerSave{"powerManagement_setRequestPowerSave"};
  uplinkd_slot<void(int)> lowPowerMode_allowSleep{"lowPowerMode_allowSleep"};
  // Media decryption: interrupted while commands run.
  uplinkd_slot<void(int)> fileHelper_setInterrupt{"fileHelper_setInterrupt"};
  // MQTT: the server sync is busy with commands; the wake-hold flag of the
  // low-power mode.
  uplinkd_slot<void(int)> mqtt_setBusy{"mqtt_setBusy"};
  uplinkd_slot<void()> mqtt_reconnect{"mqtt_reconnect"};
  uplinkd_slot<bool()> lowPowerMode_isSleepAllowed{"lowPowerMode_isSleepAllowed"};
  // The reply's parts.
  uplinkd_slot<int(json_object* config, json_object* iot)> config_setConfigObject{"config_setConfigObject"};
  // Serves the reply's update requests; may set a post action.
  uplinkd_slot<void(const char* url, json_object* requests, const char* token, camapi_postAction* postAction)>
      camapi_processUpdate{"camapi_processUpdate"};
  // Uploads the server-given entries; the number sent in *sent; 0 when
  // all went. Empty: the transmit files named by the entries are sent
  // (decrypted) and each is removed once its upload got a 2xx.
  uplinkd_slot<int(json_object* uploads, int* sent)> camapiRequests_processPreviews{"camapiRequests_processPreviews"};
};
camapi_slotTable& camapi_slots();
