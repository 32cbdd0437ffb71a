// Recorders for the slots uplinkd's MQTT client calls: the wakelock counts,
// every message handed to the reply processing, every instant request; and
// the configuration of a camera of the "production" environment.
#pragma once

#include <json-c/json.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/simtime.h"
#include "tests/support/test_support.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mqtt/mqtt.h"

namespace mqtttest {

inline constexpr const char* kThing = "cam-test-1";
inline constexpr const char* kUp = "cam/production/up";
inline constexpr const char* kDown = "cam/production/down";

struct Seen {
  std::string text;  // the message as JSON text
  std::int64_t atMs = 0;  // device ms
  bool hasRecord = false;
  camapiContext record;
  int mode = 0;
};

struct Recorder {
  std::mutex m;
  std::vector<Seen> instant;   // camapi_processInstant
  std::vector<Seen> requests;  // camapi_instantRequest
  std::atomic<int> locks{0}, releases{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> commands{false};
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

inline void fill_recorders() {
  MqttTestSeam& s = mqtt_testSeam();
  s.lowPowerMode_lockWakelock = +[] { rec().locks++; };
  s.lowPowerMode_unlockWakelock = +[] { rec().releases++; };
  s.lowPowerMode_startMqttDelay = +[] {};
  s.lowPowerMode_cancelMqttDelay = +[] {};
  s.lowPowerMode_isSleepAllowed = +[] { return rec().hold.load(); };
  s.camapi_processInstant = +[](json_object* o, bool*) {
    {
      std::lock_guard<std::mutex> lock(rec().m);
      Seen seen;
      seen.text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
      seen.atMs = platform::mono_ms();
      rec().instant.push_back(seen);
    }
    json_object_put(o);
    return 0;
  };
  s.camapi_instantRequest = +[](json_object* o, const camapiContext* r, int mode) {
    Seen seen;
    seen.text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    seen.atMs = platform::mono_ms();
    seen.hasRecord = r != nullptr;
    if (r != nullptr) seen.record = *r;
    seen.mode = mode;
    std::lock_guard<std::mutex> lock(rec().m);
    rec().requests.push_back(seen);
    return 1;
  };
  s.cameraCommands_parseRequests = +[](json_object*, int) { return rec().commands.load(); };
}

inline void clear_recorders() {
  std::lock_guard<std::mutex> lock(rec().m);
  rec().instant.clear();
  rec().requests.clear();
  rec().locks = 0;
  rec().releases = 0;
  rec().hold = false;
  rec().commands = false;
}

inline std::vector<Seen> instant_seen() {
  std::lock_guard<std::mutex> lock(rec().m);
  return rec().instant;
}
inline std::vector<Seen> requests_seen() {
  std::lock_guard<std::mutex> lock(rec().m);
  return rec().requests;
}

// A value of a JSON text's top level, as JSON text ("" when absent).
inline std::string field(const std::string& text, const char* key) {
  json_object* o = json_tokener_parse(text.c_str());
  json_object* v = nullptr;
  std::string out;
  if (o != nullptr && json_object_object_get_ex(o, key, &v)) out = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return out;
}

// The configuration of a camera of the "production" environment on the
// test's broker, with its TLS files (PEM texts) in the device root.
inline void configure(const testsupport::TempDeviceRoot& root, const std::string& cert, const std::string& key,
                      const std::string& ca) {
  config_resetForTest();
  config_setDefaults();
  testsupport::write_file(root.path(kClientCertPath), cert);
  testsupport::write_file(root.path(kClientKeyPath), key);
  testsupport::write_file(root.path(kServerCaPath), ca);
  config_update([](config_t& c) {
    std::snprintf(c.endpoint, sizeof c.endpoint, "%s", "localhost");
    std::snprintf(c.thingName, sizeof c.thingName, "%s", kThing);
    std::snprintf(c.pub, sizeof c.pub, "%s", kUp);
    std::snprintf(c.sub, sizeof c.sub, "%s", kDown);
    std::snprintf(c.apiHost, sizeof c.apiHost, "%s", "127.0.0.1:1");
    c.keepAliveInterval = 1;
    c.connectTimeout = 5;
    c.minRetryInterval = 1;
    c.maxRetryInterval = 2;
  });
  config_recomputeTlsValid();
}

}  // namespace mqtttest
