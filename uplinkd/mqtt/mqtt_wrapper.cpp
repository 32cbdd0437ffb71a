// The Paho side of the MQTT client: the handle, its callbacks, connect,
// subscribe, publish, disconnect and the forced keep-alive.
#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/mqtt/mqtt_internal.h"

namespace mqttpriv {
namespace {

constexpr const char* kTag = "mqttWrapper";
constexpr const char* kCbTag = "mqttCallbacks";
constexpr int kDisconnectTimeoutMs = 3000;

// A shared hold on the handle for a library callback; gives up while the
// handle is being destroyed (the library may be waiting for this thread).
struct CallbackHold {
  std::shared_lock<std::shared_mutex> lock;
  bool held = false;
  CallbackHold() {
    Controller& c = controller();
    lock = std::shared_lock<std::shared_mutex>(c.handleMutex, std::defer_lock);
    while (!c.destroying.load()) {
      if (lock.try_lock()) {
        held = c.client != nullptr;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

void on_subscribe_success(void*, MQTTAsync_successData*) {
  controller().subscribed.store(1);
  log_write(kCbTag, LOG_INFO, "MQTT subscription done");
}

void on_subscribe_failure(void*, MQTTAsync_failureData* response) {
  log_write(kCbTag, LOG_ERROR, "Failed MQTT subscription: %d", response != nullptr ? response->code : 0);
  controller().failed.store(1);
}

// Subscribes the subscribe topic; the caller holds the handle.
void subscribe(MQTTAsync client) {
  std::string topic = config_getSubscribeTopic();
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = on_subscribe_success;
  opts.onFailure = on_subscribe_failure;
  int rc = MQTTAsync_subscribe(client, topic.c_str(), 0, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    log_write(kCbTag, LOG_ERROR, "Failed to attempt MQTT subscription: %d", rc);
    controller().failed.store(1);
  }
}

// The library reports each failed automatic reconnection here too and goes
// on retrying: only a client that never connected has failed for good.
void on_connect_failure(void*, MQTTAsync_failureData* response) {
  log_write(kCbTag, LOG_ERROR, "Failed MQTT connection: %d; message: %s", response != nullptr ? response->code : 0,
            response != nullptr && response->message != nullptr ? response->message : "");
  if (!controller().everConnected.load()) controller().failed.store(1);
}

// Every successful connection, the first and each automatic one: the
// subscription is made here, so a broker that forgot the session (a
// restart without persistence) sends the requests again.
void on_connected(void*, char*) {
  Controller& c = controller();
  c.disconnected.store(0);
  c.everConnected.store(true);
  log_write(kCbTag, LOG_INFO, "MQTT (re)connected");
  mqtt_testSeam().lowPowerMode_cancelMqttDelay();
  if (c.lostLock.exchange(false)) wake_release();
  CallbackHold hold;
  if (hold.held) {
    c.subscribed.store(0);
    subscribe(c.client);
  }
}

void on_connection_lost(void*, char*) {
  Controller& c = controller();
  if (!c.lostLock.exchange(true)) wake_lock();
  c.subscribed.store(0);
  c.disconnected.store(1);
  log_write(kCbTag, LOG_ERROR, "Lost MQTT connection");
  mqtt_testSeam().lowPowerMode_startMqttDelay();
}

int on_message(void*, char* topicName, int, MQTTAsync_message* message) {
  wake_lock();
  mqttController_onMessage(static_cast<const char*>(message->payload),
                           message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  return 1;
}

void on_publish_failure(void*, MQTTAsync_failureData* response) {
  log_write(kCbTag, LOG_ERROR, "Failed to publish MQTT message: %d", response != nullptr ? response->code : 0);
  controller().failed.store(1);
}

void on_disconnect_success(void*, MQTTAsync_successData*) {
  log_write(kCbTag, LOG_INFO, "Successfully MQTT disconnected");
  controller().subscribed.store(0);
  controller().disconnected.store(1);
}

void on_disconnect_failure(void*, MQTTAsync_failureData* response) {
  log_write(kCbTag, LOG_ERROR, "Failed MQTT disconnection: %d", response != nullptr ? response->code : 0);
  controller().subscribed.store(0);
  controller().disconnected.store(1);
}

// The wait of one forced keep-alive, shared with the library's callbacks
// (one may come after the waiter gave up): the last of the two frees it.
struct KeepAliveWait {
  std::mutex m;
  std::condition_variable cv;
  int result = 1;  // 1 while unanswered
  std::atomic<int> refs{2};
  void finish(int r) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (result == 1) result = r;
    }
    cv.notify_all();
    drop();
  }
  void drop() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

void on_ka_success(void* context, MQTTAsync_successData*) { static_cast<KeepAliveWait*>(context)->finish(0); }
void on_ka_failure(void* context, MQTTAsync_failureData*) { static_cast<KeepAliveWait*>(context)->finish(-1); }

}  // namespace

int wrapper_create(const std::string& uri, const std::string& clientId) {
  Controller& c = controller();
  std::unique_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client != nullptr) return MQTTASYNC_SUCCESS;
  c.uri = uri;
  // The files are fixed device paths: set once per handle, so the library
  // never sees them change under a reconnection.
  const char* cert = config_getClientCertPath();
  const char* key = config_getClientKeyPath();
  const char* ca = config_getServerCaPath();
  c.clientCert = cert != nullptr ? platform::path(cert) : "";
  c.clientKey = key != nullptr ? platform::path(key) : "";
  c.serverCa = ca != nullptr ? platform::path(ca) : "";
  MQTTAsync h = nullptr;
  int rc = MQTTAsync_create(&h, c.uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc == MQTTASYNC_SUCCESS) c.client = h;
  return rc;
}

int wrapper_setCallbacks() {
  Controller& c = controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client == nullptr) return MQTTASYNC_FAILURE;
  int rc = MQTTAsync_setCallbacks(c.client, &c, on_connection_lost, on_message, nullptr);
  if (rc == MQTTASYNC_SUCCESS) rc = MQTTAsync_setConnected(c.client, &c, on_connected);
  return rc;
}

int wrapper_connect() {
  Controller& c = controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client == nullptr) return MQTTASYNC_FAILURE;
  int keepAlive = mqtt_keepAliveSeconds(config_getKeepAliveInterval());
  log_write(kTag, LOG_INFO, "MQTT Keep-alive = %d", keepAlive);
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  ssl.trustStore = c.serverCa.c_str();
  ssl.keyStore = c.clientCert.c_str();
  ssl.privateKey = c.clientKey.c_str();
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;

  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = keepAlive;
  opts.cleansession = 0;
  opts.maxInflight = config_getMaxInFlightMessages();
  opts.connectTimeout = config_getConnectTimeout();
  opts.retryInterval = 0;
  opts.automaticReconnect = 1;
  opts.minRetryInterval = config_getMinRetryInterval();
  opts.maxRetryInterval = config_getMaxRetryInterval();
  opts.ssl = &ssl;
  opts.onFailure = on_connect_failure;
  opts.context = &c;
  return MQTTAsync_connect(c.client, &opts);
}

int wrapper_disconnect() {
  Controller& c = controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client == nullptr) return MQTTASYNC_FAILURE;
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
  opts.timeout = kDisconnectTimeoutMs;
  opts.onSuccess = on_disconnect_success;
  opts.onFailure = on_disconnect_failure;
  opts.context = &c;
  return MQTTAsync_disconnect(c.client, &opts);
}

void wrapper_destroy() {
  Controller& c = controller();
  c.destroying.store(true);
  MQTTAsync h = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(c.handleMutex);
    h = c.client;
    c.client = nullptr;
  }
  // Nobody reaches the handle any more.
  if (h != nullptr) MQTTAsync_destroy(&h);
  // A client that is gone waits for no reconnection.
  if (c.lostLock.exchange(false)) wake_release();
  c.subscribed.store(0);
  c.disconnected.store(1);
  c.destroying.store(false);
}

int wrapper_publish(const std::string& topic, const std::string& text) {
  Controller& c = controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client == nullptr) return MQTTASYNC_FAILURE;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onFailure = on_publish_failure;
  opts.context = &c;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(text.data());
  msg.payloadlen = static_cast<int>(text.size());
  msg.qos = 0;
  msg.retained = 0;
  return MQTTAsync_sendMessage(c.client, topic.c_str(), &msg, &opts);
}

int wrapper_forceKeepAlive(int timeout_ms) {
  Controller& c = controller();
  std::shared_lock<std::shared_mutex> lock(c.handleMutex);
  if (c.client == nullptr) return -1;
  return mqttWrapper_forceKeepAlive(c.client, timeout_ms);
}

}  // namespace mqttpriv

int mqttWrapper_forceKeepAlive(MQTTAsync client, int timeout_ms) {
  if (client == nullptr || !MQTTAsync_isConnected(client)) return -1;
  // A filter of our own below the subscribe topic, never subscribed: the
  // broker answers its UNSUBSCRIBE all the same, and the real subscription
  // (whose retained messages a new SUBSCRIBE would bring back) is untouched.
  std::string filter = config_getSubscribeTopic() + "/ka";
  auto* wait = new mqttpriv::KeepAliveWait;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = mqttpriv::on_ka_success;
  opts.onFailure = mqttpriv::on_ka_failure;
  opts.context = wait;
  int rc = MQTTAsync_unsubscribe(client, filter.c_str(), &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    // No callback will come.
    delete wait;
    return -1;
  }
  int result;
  {
    std::unique_lock<std::mutex> l(wait->m);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::scaled_ms(timeout_ms));
    wait->cv.wait_until(l, until, [&] { return wait->result != 1; });
    result = wait->result == 1 ? -2 : wait->result;
  }
  wait->drop();
  return result;
}
