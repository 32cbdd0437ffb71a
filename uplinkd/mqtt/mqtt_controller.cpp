// The MQTT controller: the outgoing messages with their ids and deadlines,
// the incoming queue and its processing.
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/simtime.h"
#include "uplinkd/base/log.h"
#include "uplinkd/commands/camapi_requests.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/mqtt/mqtt_internal.h"
#include "uplinkd/sync/server_sync.h"

using mqttpriv::Controller;
using mqttpriv::MessageIn_t;
using mqttpriv::MessageOut_t;

namespace mqttpriv {

Controller& controller() {
  static Controller c;
  return c;
}

void wake_lock() { mqtt_testSeam().lowPowerMode_lockWakelock(); }
void wake_release() { mqtt_testSeam().lowPowerMode_unlockWakelock(); }

}  // namespace mqttpriv

namespace {

constexpr const char* kTag = "mqttController";
constexpr const char* kMsgTag = "mqttMessages";
constexpr const char* kPrivTag = "mqttPriv";

// The payload as a DEBUG line shows it: at most kMqttLogPayloadMax
// characters, control characters as '.'.
std::string log_form(const char* text, std::size_t length) {
  std::string s(text, std::min(length, kMqttLogPayloadMax));
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '.';
  // A 500-byte payload shows its first 160 characters and then "...(500 bytes)".
  if (length > kMqttLogPayloadMax) s += "...(" + std::to_string(length) + " bytes)";
  return s;
}

// The message's "messageId" as an id: 1 with *id set; 0 for a value that
// cannot be one (string, float, out of range); -1 without the key.
int message_id(json_object* object, std::uint32_t* id) {
  json_object* v = nullptr;
  // A missing key and an unusable value are kept apart because the caller treats the first as a
  // request from the cloud and the second as a reply that matches nothing.
  if (!json_object_object_get_ex(object, "messageId", &v)) return -1;
  if (!json_object_is_type(v, json_type_int)) return 0;
  std::int64_t n = json_object_get_int64(v);
  // json-c saturates at INT64_MAX and keeps larger numbers as unsigned.
  if (n < 1 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return 0;
  *id = static_cast<std::uint32_t>(n);
  return 1;
}

void process_instant(json_object* message) {
  bool onHold = false;
  mqtt_testSeam().camapi_processInstant(message, &onHold);
}

}  // namespace

// The message is listed before it is sent, so that a reply arriving on another thread during the
// publish already finds its entry. The object is borrowed and keeps the added "messageId".
int mqttController_publish(json_object* object, const camapiContext* record, std::uint32_t* usedId) {
  Controller& c = mqttpriv::controller();
  std::uint32_t id = 0;
  {
    MessageOut_t m;
    // This copy is taken before the id is added; the text that goes to the broker is made further
    // down.
    m.text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    m.hasRecord = record != nullptr;
    if (record != nullptr) m.record = *record;
    m.deadlineMs = platform::mono_ms() + kMqttResponseTimeoutMs;
    std::lock_guard<std::mutex> lock(c.outMutex);
    id = c.lastId + 1;
    // The 32-bit id wraps: after 4294967295 the sum is 0, which is not a valid id, so 1 follows.
    if (id == 0) id = 1;
    c.lastId = id;
    m.messageId = id;
    c.out.push_back(std::move(m));
  }
  // Added as a 64-bit number because ids above 2147483647 do not fit a signed 32-bit one.
  json_object_object_add(object, "messageId", json_object_new_int64(id));
  std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
  int rc = mqttpriv::wrapper_publish(config_getPublishTopic(), text);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Failed to attempt MQTT publish: %d", rc);
    std::lock_guard<std::mutex> lock(c.outMutex);
    // Searched by id, since other threads may have changed the list meanwhile. Left in place, the
    // entry would later expire and produce an empty reply on top of the -1.
    c.out.erase(std::remove_if(c.out.begin(), c.out.end(), [&](const MessageOut_t& m) { return m.messageId == id; }),
                c.out.end());
    return -1;
  }
  if (usedId != nullptr) *usedId = id;
  return 0;
}

void mqttController_onMessage(const char* payload, std::size_t length) {
  Controller& c = mqttpriv::controller();
  if (length > kMqttPayloadMax) {
    log_write(kMsgTag, LOG_ERROR, "Dropped MQTT message: %u bytes is too long", static_cast<unsigned>(length));
    mqttpriv::wake_release();
    return;
  }
  json_tokener* tok = json_tokener_new();
  json_object* object = tok != nullptr ? json_tokener_parse_ex(tok, payload, static_cast<int>(length)) : nullptr;
  bool whole = tok != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
               tok->char_offset == static_cast<int>(length);
  if (tok != nullptr) json_tokener_free(tok);
  if (object == nullptr || !whole || !json_object_is_type(object, json_type_object)) {
    log_write(kMsgTag, LOG_ERROR, "Dropped MQTT message: not a JSON object (%u bytes)", static_cast<unsigned>(length));
    json_object_put(object);
    mqttpriv::wake_release();
    return;
  }
  if (mqtt_getInstantMode()) {
    json_object_put(object);
    mqttpriv::wake_release();
    return;
  }
  MessageIn_t in;
  in.object = object;
  std::uint32_t id = 0;
  int idState = message_id(object, &id);
  in.hasMessageId = idState >= 0;
  if (idState == 1) {
    std::lock_guard<std::mutex> lock(c.outMutex);
    auto it = std::find_if(c.out.begin(), c.out.end(), [&](const MessageOut_t& m) { return m.messageId == id; });
    if (it != c.out.end()) {
      in.hasRecord = it->hasRecord;
      in.record = it->record;
      c.out.erase(it);
    }
  } else if (idState == 0) {
    log_write(kMsgTag, LOG_WARNING, "messageId is not an id: reply without a message");
  } else {
    log_write(kMsgTag, LOG_INFO, "No messageId found; Maybe an instant request.");
    // As JSON without its secrets (an APN list's passwords, TLS files).
    std::string shown = camapiRequests_redactedText(object);
    log_write(kMsgTag, LOG_DEBUG, "Incomming message: %s", log_form(shown.data(), shown.size()).c_str());
    if (serverSync_getSyncStatus() == kSyncInProgress) mqtt_setSyncDone(true);
  }
  std::lock_guard<std::mutex> lock(c.inMutex);
  c.in.push_back(in);
}

int mqttController_expire() {
  Controller& c = mqttpriv::controller();
  // Read once for the whole call: a message published by a handler in this loop gets a deadline
  // after it, so the loop comes to an end.
  std::int64_t now = platform::mono_ms();
  int n = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(c.outMutex);
      auto it = std::find_if(c.out.begin(), c.out.end(), [&](const MessageOut_t& m) { return m.deadlineMs <= now; });
      if (it == c.out.end()) break;
      // Erased before it is answered, and the lock ends with this block, because the handler may
      // publish and would need outMutex itself.
      c.out.erase(it);
    }
    ++n;
    mqttpriv::wake_lock();
    log_write(kTag, LOG_WARNING, "published message reach timeout without any response from server");
    process_instant(json_object_new_object());
    mqttpriv::wake_release();
  }
  return n;
}

void mqttPriv_processIncoming(int mode) {
  Controller& c = mqttpriv::controller();
  MqttTestSeam& s = mqtt_testSeam();
  for (;;) {
    if (s.lowPowerMode_isSleepAllowed()) return;
    MessageIn_t m;
    {
      std::lock_guard<std::mutex> lock(c.inMutex);
      if (c.in.empty()) return;
      m = c.in.front();
      c.in.pop_front();
    }
    if (mode == kMqttProcessMode) {
      if (!m.hasMessageId && mqttpriv::busy() && s.cameraCommands_parseRequests(m.object, 11)) {
        // The server sync thread fetches these requests itself.
        log_write(kPrivTag, LOG_INFO, "Instant request while synchronising: left to the sync");
        json_object_put(m.object);
        mqttpriv::set_pending(true);
      } else {
        std::fprintf(stderr, "[MQTT] Processing incoming message\n");
        process_instant(m.object);
      }
    } else {
      std::fprintf(stderr, "[MQTT] Received instant request while processing\n");
      s.camapi_instantRequest(m.object, m.hasRecord ? &m.record : nullptr, mode);
      json_object_put(m.object);
    }
    mqttpriv::wake_release();
  }
}

// Lets a test reach the wrap: with 4294967295 set, the next publish uses id 1.
void mqttController_setLastIdForTest(std::uint32_t last) {
  Controller& c = mqttpriv::controller();
  std::lock_guard<std::mutex> lock(c.outMutex);
  c.lastId = last;
}

std::size_t mqttController_outgoingCount() {
  Controller& c = mqttpriv::controller();
  std::lock_guard<std::mutex> lock(c.outMutex);
  return c.out.size();
}

std::size_t mqttController_incomingCount() {
  Controller& c = mqttpriv::controller();
  std::lock_guard<std::mutex> lock(c.inMutex);
  return c.in.size();
}
