// Shared state of the MQTT client's files (not for other modules).
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "uplinkd/cloud/camapi.h"

namespace mqttpriv {

// One published message awaiting its reply.
struct MessageOut_t {
  std::uint32_t messageId = 0;
  std::string text;  // the JSON text without "messageId"
  bool hasRecord = false;
  camapiContext record;
  std::int64_t deadlineMs = 0;  // device ms
};

// One received message awaiting processing.
struct MessageIn_t {
  json_object* object = nullptr;
  bool hasRecord = false;
  camapiContext record;
  bool hasMessageId = false;
};

struct Controller {
  // The library's handle: read under a shared lock by every user, replaced
  // (destroyed) under the exclusive lock only.
  std::shared_mutex handleMutex;
  MQTTAsync client = nullptr;
  std::atomic<bool> destroying{false};
  // Texts the connect options point at, alive as long as the handle.
  std::string uri, clientCert, clientKey, serverCa;

  std::atomic<std::uint8_t> disconnected{1};
  std::atomic<std::uint8_t> subscribed{0};
  std::atomic<std::uint8_t> failed{0};
  // The wakelock taken by a lost connection, released by the reconnection.
  std::atomic<bool> lostLock{false};
  std::atomic<bool> everConnected{false};

  std::mutex outMutex;
  std::deque<MessageOut_t> out;
  std::uint32_t lastId = 0;

  std::mutex inMutex;
  std::deque<MessageIn_t> in;
};

Controller& controller();

bool busy();
void set_pending(bool on);

void wake_lock();
void wake_release();

// Paho side (mqtt_wrapper.cpp).
int wrapper_create(const std::string& uri, const std::string& clientId);
int wrapper_setCallbacks();
int wrapper_connect();
int wrapper_disconnect();
void wrapper_destroy();
// 0 published, else the library's code.
int wrapper_publish(const std::string& topic, const std::string& text);
int wrapper_forceKeepAlive(int timeout_ms);

}  // namespace mqttpriv

// Sends a control packet that the broker must answer on the current
// connection (an UNSUBSCRIBE of a filter never subscribed) and waits for the
// answer up to timeout_ms (device time): 0 answered, -1 no connection or a
// refused packet, -2 no answer in time. Never from a library callback.
int mqttWrapper_forceKeepAlive(MQTTAsync client, int timeout_ms);
