// The MQTT module: the connect thread, its loop, the flags and the calls of
// the other modules (send, keep-alive, reconnect, stop, pending requests).
#include "uplinkd/mqtt/mqtt.h"

#include <regex.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/simtime.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mqtt/mqtt_internal.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTag = "mqtt";
constexpr const char* kHelperTag = "mqtt_helper";
constexpr const char* kCtlTag = "mqttController";
constexpr std::size_t kUriMax = 512;
constexpr int kKeepAliveAttempts = 10;
// Shared by all attempts of one mqtt_keepAlive call, as its counter is not reset between them.
constexpr int kDataWaitLimitS = 180;
constexpr std::size_t kEnvMax = 14;

std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_keepAliveRunning{false};
std::atomic<bool> g_busy{false};
std::atomic<bool> g_pending{false};
std::atomic<bool> g_syncDone{false};
// While set, mqttController_onMessage discards every payload, replies to published messages
// included.
std::atomic<bool> g_dropMode{false};
std::atomic<int> g_port{kMqttDefaultPort};
std::atomic<int> g_keepAliveTimeoutMs{10000};

// The connect thread: created once per run (the start mutex guards it).
std::mutex g_startMutex;
// Stays true after the thread's function has returned, so a later mqtt_start creates no second
// thread; mqtt_resetForTest clears it.
bool g_created = false;
// Never destroyed while it runs: the daemon exits with the thread running.
std::thread* g_thread = nullptr;
// Ends the loop early (tests); the loop's pause waits on it.
std::mutex g_loopMutex;
std::condition_variable g_loopCv;
bool g_loopEnd = false;

// Sleeps one loop period (1111 ms of device time) or until g_loopEnd is set. The predicate also
// covers a flag set before the wait began.
void pause_loop() {
  std::unique_lock<std::mutex> lock(g_loopMutex);
  g_loopCv.wait_for(lock, std::chrono::microseconds(platform::scaled_us(kMqttLoopMs * 1000)),
                    [] { return g_loopEnd; });
}

bool loop_ended() {
  std::lock_guard<std::mutex> lock(g_loopMutex);
  return g_loopEnd;
}

void connect_thread() {
  int r = mqtt_init();
  if (r != 0) log_write(kTag, LOG_ERROR, "mqttConnect error: %d\n", r);
}

// Takes the handle lock shared, so readers do not block each other. The answer can be out of date
// once the lock is released.
bool has_client() {
  mqttpriv::Controller& c = mqttpriv::controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  return c.client != nullptr;
}

}  // namespace

namespace mqttpriv {
bool busy() { return g_busy.load(); }
void set_pending(bool on) { g_pending.store(on); }
}  // namespace mqttpriv

namespace {
// The mode is the command the ISP is answering (left out of the parse).
int instant_request(json_object* message, const camapiContext*, int mode) {
  return camapi_instantRequest(message, mode, nullptr);
}
}  // namespace

MqttTestSeam::MqttTestSeam()
    : lowPowerMode_lockWakelock(::lowPowerMode_lockWakelock),
      lowPowerMode_unlockWakelock(::lowPowerMode_unlockWakelock),
      lowPowerMode_startMqttDelay(::lowPowerMode_startMqttDelay),
      lowPowerMode_cancelMqttDelay(::lowPowerMode_cancelMqttDelay),
      lowPowerMode_isSleepAllowed(::lowPowerMode_isSleepAllowed),
      camapi_processInstant(::camapi_processInstant),
      camapi_instantRequest(instant_request),
      cameraCommands_parseRequests(::cameraCommands_parseRequests) {}

MqttTestSeam& mqtt_testSeam() {
  static MqttTestSeam seam;
  return seam;
}

// ---- flags --------------------------------------------------------------------

bool mqtt_isConnected() {
  mqttpriv::Controller& c = mqttpriv::controller();
  return c.subscribed.load() != 0 && c.disconnected.load() == 0 && c.failed.load() == 0 && has_client();
}
bool mqtt_isStopped() {
  // Not the opposite of mqtt_isConnected: with a client that is not yet subscribed and no stop
  // requested, both are false.
  return mqttpriv::controller().disconnected.load() != 0 || g_stopRequested.load() || !has_client();
}
bool mqtt_isStopRequested() { return g_stopRequested.load(); }
bool mqtt_isKeepAliveInProgress() { return g_keepAliveRunning.load(); }
void mqtt_setBusy(int busy) { g_busy.store(busy != 0); }
bool mqtt_getPending() { return g_pending.load(); }
void mqtt_setSyncDone(bool on) { g_syncDone.store(on); }
bool mqtt_getSyncDone() { return g_syncDone.load(); }
// Reads and clears in one atomic step, so a flag raised at the same moment is either returned now
// or kept for the next call.
bool mqtt_takeSyncDone() { return g_syncDone.exchange(false); }
void mqtt_setInstantMode(bool on) { g_dropMode.store(on); }
bool mqtt_getInstantMode() { return g_dropMode.load(); }
void mqtt_setPort(int port) { g_port.store(port > 0 && port <= 65535 ? port : kMqttDefaultPort); }
int mqtt_getPort() { return g_port.load(); }
void mqtt_setKeepAliveTimeoutMs(int ms) { g_keepAliveTimeoutMs.store(ms > 0 ? ms : 10000); }

int mqtt_keepAliveSeconds(std::int32_t minutes) {
  // Multiplied in 64 bits, so large minutes cannot overflow. 20 gives 1200, 1093 gives 65580 and
  // is cut to 65535, and zero or negative minutes give 60.
  std::int64_t s = 60LL * minutes;
  if (s < 1) return 60;
  if (s > 65535) return 65535;
  return static_cast<int>(s);
}

// ---- configuration --------------------------------------------------------------

bool mqtt_helper_checkEnvironment(const char* publishTopic, const char* apiHost) {
  regex_t topicRe, hostRe;
  // The match is the longest one, so the group runs from the first separator to the last:
  // "a/dev/b" yields "dev", but "a/b/c/d" yields "b/c".
  if (regcomp(&topicRe, "[-/.](.*)[-/.]", REG_EXTENDED) != 0) {
    log_write(kHelperTag, LOG_ERROR, "Could not compile regex\n");
    return false;
  }
  if (regcomp(&hostRe, "camapi[-.]([a-z]+)\\.[a-z]+\\.[a-z]+", REG_EXTENDED) != 0) {
    // The first pattern is already compiled and has to be freed on this early return.
    regfree(&topicRe);
    log_write(kHelperTag, LOG_ERROR, "Could not compile regex\n");
    return false;
  }
  regmatch_t m[2];
  const char* topic = publishTopic != nullptr ? publishTopic : "";
  bool ok = regexec(&topicRe, topic, 2, m, 0) == 0 && m[1].rm_so >= 0;
  // The host's environment when its pattern does not match: "camapi-dev.example.com" yields "dev",
  // while "camapi.example.com" has one label too few and stays "production".
  std::string topicEnv, hostEnv = "production";
  if (ok) topicEnv.assign(topic + m[1].rm_so, static_cast<std::size_t>(m[1].rm_eo - m[1].rm_so));
  if (!ok || topicEnv.size() > kEnvMax) {
    log_write(kHelperTag, LOG_ERROR, "Could not exec regex for topic: %s\n", topic);
    ok = false;
  } else {
    log_write(kHelperTag, LOG_DEBUG, "Regex worked: found topic: %s\n", topicEnv.c_str());
    const char* host = apiHost != nullptr ? apiHost : "";
    if (regexec(&hostRe, host, 2, m, 0) == 0 && m[1].rm_so >= 0)
      hostEnv.assign(host + m[1].rm_so, static_cast<std::size_t>(m[1].rm_eo - m[1].rm_so));
    // The topic's text has at most 14 characters here, so its terminator lies within the 15
    // compared: this is a test of the whole strings, and a longer host text that begins the same
    // differs.
    ok = std::strncmp(topicEnv.c_str(), hostEnv.c_str(), 15) == 0;
  }
  regfree(&topicRe);
  regfree(&hostRe);
  return ok;
}

bool mqtt_isConfigured() {
  std::string endpoint = config_getMqttEndpoint(), thing = config_getThingName();
  if (endpoint.empty()) {
    log_write(kTag, LOG_WARNING, "IoT endpoint in error: %s", "(null)");
    return false;
  }
  if (thing.empty()) {
    log_write(kTag, LOG_WARNING, "IoT thingName in error: %s", "(null)");
    return false;
  }
  std::string pub = config_getPublishTopic();
  // An empty publish topic fails here already, as the pattern needs two separators.
  if (!mqtt_helper_checkEnvironment(pub.c_str(), config_getApiHost().c_str())) {
    log_write(kTag, LOG_WARNING, "MQTT env is not valid");
    return false;
  }
  return !pub.empty() && !config_getSubscribeTopic().empty() && config_getClientCertPath() != nullptr &&
         config_getClientKeyPath() != nullptr && config_getServerCaPath() != nullptr;
}

// ---- thread -------------------------------------------------------------------------

int mqtt_start() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_created) return 0;
  try {
    {
      std::lock_guard<std::mutex> l(g_loopMutex);
      // Cleared before the thread is created; left over from an earlier reset it would end the new
      // loop before its first pass.
      g_loopEnd = false;
    }
    g_thread = new std::thread(connect_thread);
  } catch (const std::system_error& e) {
    log_write(kTag, LOG_ERROR, "Failed to create MQTT thread: %d", e.code().value());
    return -2;
  }
  // Set after the thread exists, so a start that failed with -2 can be tried again.
  g_created = true;
  log_write(kTag, LOG_INFO, "Created MQTT thread successfully");
  return 0;
}

// Runs on the connect thread and returns when the connection is over. The order is create,
// callbacks, connect, loop; once the client exists, a failure in a later step destroys it before
// returning.
int mqtt_init() {
  mqttpriv::Controller& c = mqttpriv::controller();
  char uri[kUriMax + 1];
  int n = std::snprintf(uri, sizeof uri, "ssl://%s:%d", config_getMqttEndpoint().c_str(), g_port.load());
  // snprintf returns the length the full text would have had, so a URI above 512 characters is
  // refused instead of being used cut off.
  if (n < 0 || static_cast<std::size_t>(n) > kUriMax) return -1;
  // The flags of an earlier run are cleared before the client exists. A failed flag left set would
  // end mqttController_run at its first test.
  c.failed.store(0);
  c.subscribed.store(0);
  c.everConnected.store(false);
  int rc = mqttpriv::wrapper_create(uri, config_getThingName());
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Failed to create MQTT client: %d", rc);
    return -3;
  }
  {
    std::lock_guard<std::mutex> lo(c.outMutex);
    std::lock_guard<std::mutex> li(c.inMutex);
    if (!c.out.empty() || !c.in.empty()) log_write("mqttPriv", LOG_ERROR, "List already exists and is not empty");
  }
  rc = mqttpriv::wrapper_setCallbacks();
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Failed to set MQTT callbacks: %d", rc);
    mqttpriv::wrapper_destroy();
    return -4;
  }
  log_write(kTag, LOG_INFO, "Attempting MQTT connection");
  rc = mqttpriv::wrapper_connect();
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Failed to attempt MQTT connection: %d\n", rc);
    mqttpriv::wrapper_destroy();
    return -5;
  }
  return mqttController_run();
}

void mqttController_step() {
  // Cleared before the queue is processed, because that processing can raise it again for a
  // request left to the sync; clearing it afterwards would lose that.
  g_pending.store(false);
  mqttController_expire();
  mqttPriv_processIncoming(kMqttProcessMode);
}

int mqttController_run() {
  mqttpriv::Controller& c = mqttpriv::controller();
  // Both conditions are tested before the pause, so when the loop is ended during a pause one more
  // step still runs.
  while (c.failed.load() == 0 && !loop_ended()) {
    pause_loop();
    mqttController_step();
  }
  // When the connection is already down there is nothing to disconnect and the client is destroyed
  // directly.
  if (c.disconnected.load() == 0) {
    log_write(kCtlTag, LOG_WARNING, "Closing MQTT");
    log_write(kCtlTag, LOG_INFO, "Attempting MQTT disconnection");
    int rc = mqttpriv::wrapper_disconnect();
    if (rc != 0) {
      log_write(kCtlTag, LOG_ERROR, "Failed to attempt MQTT disconnection: %d\n", rc);
      mqttpriv::wrapper_destroy();
      return -6;
    }
    // Waits at most 10 periods of 1111 ms, about 11 s of device time, and then goes on to destroy
    // the client whether or not the flag came.
    log_write(kCtlTag, LOG_WARNING, "Wait for disconnection to complete");
    // The library ends the disconnection within its time-out.
    for (int i = 0; i < 10 && c.disconnected.load() == 0; ++i) platform::sleep_ms(kMqttLoopMs);
    log_write(kCtlTag, LOG_WARNING, "disconnection completed");
  }
  // The client stays down until the daemon restarts.
  mqttpriv::wrapper_destroy();
  return 0;
}

// ---- calls of the other modules --------------------------------------------------------

int mqtt_send(json_object* object, const camapiContext& record) {
  // The tests run in this order so that the publish is not reached without an object or a client.
  // The object stays the caller's in both outcomes, with a "messageId" added once the publish has
  // been tried.
  if (object == nullptr || !has_client() || mqttController_publish(object, &record) < 0) {
    log_write(kTag, LOG_CRITICAL, "Unable to send mqtt message");
    return -1;
  }
  return 0;
}

// Blocks its caller for at least two seconds of device time, one after each half. The disconnect's
// result is not used, since the connect is tried either way.
void mqtt_reconnect() {
  log_write(kTag, LOG_INFO, "MQTT keep alive interval updated. Re-connecting to apply changes");
  mqttpriv::wrapper_disconnect();
  platform::sleep_ms(1000);
  int rc = mqttpriv::wrapper_connect();
  if (rc != 0) log_write(kTag, LOG_ERROR, "Failed to attempt MQTT connection: %d\n", rc);
  platform::sleep_ms(1000);
}

// Blocks until a forced keep-alive succeeds, 10 attempts are used up or the wait for data runs
// out. mqtt_isKeepAliveInProgress is true for that whole time.
int mqtt_keepAlive() {
  if (!mqtt_isConfigured()) {
    log_write(kTag, LOG_WARNING, "Can't do mqtt ping. Service not up");
    return 101;
  }
  mqtt_start();
  g_keepAliveRunning.store(true);
  std::fprintf(stderr, "[MQTT] Sending MQTT keep-alive\n");
  int r = -1;
  int waited = 0;
  bool noData = false;
  for (int attempt = 1; attempt <= kKeepAliveAttempts; ++attempt) {
    r = mqttpriv::wrapper_forceKeepAlive(g_keepAliveTimeoutMs.load());
    // The last attempt leaves here, so no re-connection or wait follows when no further try would
    // use it.
    if (r == 0 || attempt == kKeepAliveAttempts) break;
    log_write(kTag, LOG_WARNING, "Retry sending MQTT keep alive: %d (1 is connection, 2 is timeout)", -r);
    // Only a connection error re-connects; after a time-out (-2) the existing connection is tried
    // again.
    if (r == -1) mqtt_reconnect();
    // Counts seconds over the whole call: 100 s spent here after the first attempt leave 80 s for
    // the later ones.
    while (!data_isConnected()) {
      if (waited >= kDataWaitLimitS) {
        noData = true;
        break;
      }
      platform::sleep_ms(1000);
      ++waited;
    }
    if (noData) {
      log_write(kTag, LOG_ERROR, "No active data context. Stop keep alive");
      break;
    }
    platform::sleep_ms(1000);
  }
  g_keepAliveRunning.store(false);
  if (r != 0) {
    log_write(kTag, LOG_ERROR, "Failed to send MQTT keep alive: %d", r);
    return 80;
  }
  log_write(kTag, LOG_DEBUG, "MQTT keep alive sent with success.\n");
  return 0;
}

// The keep-alive goes out before the flag is set, and its result does not hold up the stop. The
// connection is not closed here: the flag makes mqtt_isStopped true, so mqtt_processPending does
// nothing from then on.
void mqtt_stop() {
  if (mqttpriv::controller().disconnected.load() == 0) mqttpriv::wrapper_forceKeepAlive(g_keepAliveTimeoutMs.load());
  g_stopRequested.store(true);
}

int mqtt_processPending(int mode) {
  if (mqtt_isStopped()) return 0;
  // While another module is busy the queue is left alone and only marked pending. Otherwise the
  // messages are processed on the caller's thread, not on the MQTT thread.
  if (g_busy.load()) {
    g_pending.store(true);
    return 0;
  }
  mqttPriv_processIncoming(mode);
  return 1;
}

int mqtt_forceKeepAliveForTest(int timeout_ms) { return mqttpriv::wrapper_forceKeepAlive(timeout_ms); }

void mqtt_resetForTest() {
  {
    // Set before the join below, which would otherwise wait on a loop that has no reason to end.
    std::lock_guard<std::mutex> l(g_loopMutex);
    g_loopEnd = true;
  }
  g_loopCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (g_thread != nullptr) {
      // The thread uses the client and the lists, so it must be gone before they are destroyed and
      // cleared.
      g_thread->join();
      delete g_thread;
      g_thread = nullptr;
    }
    g_created = false;
  }
  mqttpriv::wrapper_destroy();
  mqttpriv::Controller& c = mqttpriv::controller();
  {
    std::lock_guard<std::mutex> lock(c.outMutex);
    c.out.clear();
    // The next published message gets id 1 again.
    c.lastId = 0;
  }
  {
    std::lock_guard<std::mutex> lock(c.inMutex);
    // A queued message owns its JSON object and one wakelock release; dropping it has to settle
    // both, as processing it would.
    for (auto& m : c.in) {
      json_object_put(m.object);
      mqttpriv::wake_release();
    }
    c.in.clear();
  }
  c.failed.store(0);
  g_stopRequested.store(false);
  g_keepAliveRunning.store(false);
  g_busy.store(false);
  g_pending.store(false);
  g_syncDone.store(false);
  g_dropMode.store(false);
  g_port.store(kMqttDefaultPort);
  g_keepAliveTimeoutMs.store(10000);
}

void mqtt_setWorldPort() {
#if !defined(CAM_TARGET_PATHS)
  // The simulated world's broker runs on a port of its own.
  if (const char* port = std::getenv("SIM_MQTT_PORT"); port != nullptr) mqtt_setPort(std::atoi(port));
#endif
}
