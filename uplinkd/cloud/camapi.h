// Cloud synchronisation over the REST API. Log tag "camapi".
//
// One synchronisation gets an API token when none is stored, sends the
// camera document (status, transmit files, request resets) with PUT to
// "https://<apiHost>/camapi/v3/camera/<IMEI>" (or by MQTT while the MQTT
// client runs), and processes the cloud's reply, repeating the document
// while transmit files remain.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// camapi_testSeam() = {}).
struct CamapiTestSeam {
  CamapiTestSeam();
  void (*data_stopCall)();
  bool (*cell_isClockValid)();
  // Adds "status" to the document.
  int (*statusReport)(json_object* document);
  bool (*mqtt_isStopped)();
  bool (*mqtt_isStopRequested)();
  int (*mqtt_send)(json_object* document, const camapiContext& record);
  bool (*mqtt_isConfigured)();
  int (*mqtt_keepAlive)();
  void (*mqtt_reconnect)();
  // The daily synchronisation's position.
  int (*acquireGpsPosition)(int seconds);
  int (*gpsManager_stop)();
  // SD card: its state as the ISP reports it (4 not yet known, 1 with the
  // ISP; -1 unread) and the request for it (false: announce the need).
  int (*sdcard_getState)();
  int (*sdcard_request)(bool force);
  // The MCU's watchdog time-out.
  int (*setWatchdogTimeout)(int seconds);
  // The reply's configuration, update requests and uploads.
  int (*config_setConfigObject)(json_object* config, json_object* iot);
  void (*camapi_processUpdate)(const char* url, json_object* requests, const char* token,
                               camapi_postAction* postAction);
  int (*camapiRequests_processPreviews)(json_object* uploads, int* sent);
};
CamapiTestSeam& camapi_testSeam();
