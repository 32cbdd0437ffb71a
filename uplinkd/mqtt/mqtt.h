// The MQTT client of uplinkd: one TLS connection (mutual, TLS 1.2, server
// host name checked) to the cloud's IoT endpoint with Eclipse Paho's
// asynchronous C library. The camera publishes its documents with a
// "messageId" (1..4294967295, never 0) and the cloud answers with that id
// or pushes requests without one; both are queued and processed by the
// MQTT thread. Log tags "mqtt", "mqttCallbacks", "mqttController",
// "mqttMessages", "mqttPriv", "mqttWrapper", "mqtt_helper".
//
// Each published message has its own deadline (10 s, device time): a
// reply stops it and carries the message's caller record; an overdue one
// gets an empty reply, so every caller goes on.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "uplinkd/cloud/camapi.h"

inline constexpr int kMqttDefaultPort = 8883;
inline constexpr int kMqttProcessMode = 11;
inline constexpr std::int64_t kMqttResponseTimeoutMs = 10000;
inline constexpr std::int64_t kMqttLoopMs = 1111;
// Largest payload taken from the broker; a longer one is dropped.
inline constexpr std::size_t kMqttPayloadMax = 256 * 1024;
// Characters of a payload shown in a DEBUG line.
inline constexpr std::size_t kMqttLogPayloadMax = 160;

// ---- module -----------------------------------------------------------------

// Creates the connect thread once per run: 0, -2 when it cannot be created.
int mqtt_start();
// The connect thread's body: connects and runs the loop until a failure
// ends it. -1 URI too long, -3 create, -4 callbacks, -5 connect, -6
// controller or disconnect failure; 0 after a clean close.
int mqtt_init();
// Publishes the object (a "messageId" is added to it) with the caller
// record: 0, or -1.
int mqtt_send(json_object* object, const camapiContext& record);
// Subscribed, and neither disconnected nor failed.
bool mqtt_isConnected();
bool mqtt_isStopped();
bool mqtt_isStopRequested();
bool mqtt_isConfigured();
bool mqtt_isKeepAliveInProgress();
// 0 sent, 80 failed, 101 not configured.
int mqtt_keepAlive();
void mqtt_reconnect();
void mqtt_stop();
// 1 processed, 0 not (client stopped, or busy: pending set).
int mqtt_processPending(int mode);

void mqtt_setBusy(int busy);
bool mqtt_getPending();
void mqtt_setSyncDone(bool on);
bool mqtt_getSyncDone();
// Reports the request-during-sync flag and clears it.
bool mqtt_takeSyncDone();
void mqtt_setInstantMode(bool on);
bool mqtt_getInstantMode();

// The broker's port (8883 unless set; a test's broker runs elsewhere).
void mqtt_setPort(int port);
int mqtt_getPort();
// Time-out of one forced keep-alive, device ms (10000).
void mqtt_setKeepAliveTimeoutMs(int ms);

// The keep-alive of the CONNECT packet, in seconds, from the configured
// minutes: 60 per minute, within 1..65535 (the packet's 16 bits).
int mqtt_keepAliveSeconds(std::int32_t minutes);

// "camapi[-.]<env>.x.y" of the API host against the text between the
// publish topic's first and last separator. true when they agree.
bool mqtt_helper_checkEnvironment(const char* publishTopic, const char* apiHost);

// At start-up: on a host build, the simulated world's broker port
// (SIM_MQTT_PORT) when it is set.
void mqtt_setWorldPort();

// ---- controller (the MQTT thread's side) ------------------------------------

// Publishes with the next id (in *usedId): 0, or -1 when the publish failed.
int mqttController_publish(json_object* object, const camapiContext* record, std::uint32_t* usedId = nullptr);
// A payload from the broker (not NUL-terminated).
void mqttController_onMessage(const char* payload, std::size_t length);
// The overdue messages, each answered with an empty reply; their number.
int mqttController_expire();
// One pass of the loop: pending := 0, overdue messages, incoming list.
void mqttController_step();
int mqttController_run();
// Processes the incoming list with the mode.
void mqttPriv_processIncoming(int mode);

// ---- tests ------------------------------------------------------------------

// Next id is last + 1 (skipping 0).
void mqttController_setLastIdForTest(std::uint32_t last);
std::size_t mqttController_outgoingCount();
std::size_t mqttController_incomingCount();
// Forced keep-alive on the current handle: 0, -1, -2 (no handle: -1).
int mqtt_forceKeepAliveForTest(int timeout_ms);
// Ends the thread, closes and destroys the client, clears every list and
// flag (the thread can be started again).
void mqtt_resetForTest();

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// mqtt_testSeam() = {}).
struct MqttTestSeam {
  MqttTestSeam();
  // Low-power mode: the Modem's wakelock, the 30 s re-connection delay and
  // the wake-hold flag (incoming messages wait while it is set).
  void (*lowPowerMode_lockWakelock)();
  void (*lowPowerMode_unlockWakelock)();
  void (*lowPowerMode_startMqttDelay)();
  void (*lowPowerMode_cancelMqttDelay)();
  bool (*lowPowerMode_isSleepAllowed)();
  // A reply or request from the cloud; takes the object (and releases it).
  int (*camapi_processInstant)(json_object* message, bool* onHold);
  // An instant request during a command exchange; borrows the object.
  int (*camapi_instantRequest)(json_object* message, const camapiContext* record, int mode);
  // True when the object holds camera commands to run (skip: kCmdNone 11).
  bool (*cameraCommands_parseRequests)(json_object* object, int skip);
};
MqttTestSeam& mqtt_testSeam();
