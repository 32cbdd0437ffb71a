// uplinkd's MQTT client against a real mosquitto (mutual TLS, loopback,
// port chosen at run time) with cloudsim as the cloud on it. The slots the
// client calls are filled with recorders: the wakelock counts, every
// message handed to the reply processing, every instant request.
#pragma once

#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "sim/cloud/certs.h"
#include "sim/common/control.h"
#include "tests/support/broker.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/config/config.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/sync/server_sync.h"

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
  mqtt_slotTable& s = mqtt_slots();
  s.lowPowerMode_lockWakelock.set(+[] { rec().locks++; });
  s.lowPowerMode_releaseWakelock.set(+[] { rec().releases++; });
  s.lowPowerMode_startMqttDelay.set(+[] {});
  s.lowPowerMode_cancelMqttDelay.set(+[] {});
  s.lowPowerMode_isWakeHold.set(+[] { return rec().hold.load(); });
  s.camapi_processInstant.set(+[](json_object* o, bool*) {
    {
      std::lock_guard<std::mutex> lock(rec().m);
      Seen seen;
      seen.text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
      seen.atMs = platform::mono_ms();
      rec().instant.push_back(seen);
    }
    json_object_put(o);
    return 0;
  });
  s.camapi_instantRequest.set(+[](json_object* o, const camapiContext* r, int mode) {
    Seen seen;
    seen.text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    seen.atMs = platform::mono_ms();
    seen.hasRecord = r != nullptr;
    if (r != nullptr) seen.record = *r;
    seen.mode = mode;
    std::lock_guard<std::mutex> lock(rec().m);
    rec().requests.push_back(seen);
    return 1;
  });
  s.cameraCommands_parseRequests.set(+[](json_object*, int) { return rec().commands.load(); });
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
// test's broker, with its TLS files in the device root.
inline void configure(const testsupport::TempDeviceRoot& root, const std::string& cloudDir) {
  config_resetForTest();
  config_setDefaults();
  testsupport::write_file(root.path(kClientCertPath),
                          testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".crt"));
  testsupport::write_file(root.path(kClientKeyPath),
                          testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".key"));
  testsupport::write_file(root.path(kServerCaPath), testsupport::read_file(cloudDir + "/" + simcloud::kCaFile));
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

class BrokerTest : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    world = root.path("/world");
    mkdir(world.c_str(), 0755);
    cloudDir = world + "/cloud";
    ASSERT_TRUE(broker.start(cloudDir)) << testsupport::read_file(cloudDir + "/mosquitto.out");
    ASSERT_TRUE(cloud.start({testsupport::build_path("sim/cloud/cloudsim"), "--world", world, "--mqtt-port",
                             std::to_string(broker.port()), "--mqtt-up", kUp, "--mqtt-down", kDown},
                            {}, root.path("/cloudsim.log")));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(cloudDir + "/control"); },
                                        std::chrono::seconds(30)))
        << testsupport::read_file(root.path("/cloudsim.log"));
    ASSERT_TRUE(cloud_connected());
    modemsim::reset();
    modemsim::set_value("datacall", "up");
    serverSync_resetForTest();
    mqtt_resetForTest();
    clear_recorders();
    fill_recorders();
    configure(root, cloudDir);
    mqtt_setPort(broker.port());
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "uplinkd log:\n%s\n", log_text().c_str());
    mqtt_resetForTest();
    // Every wakelock taken was given back.
    EXPECT_EQ(rec().locks.load(), rec().releases.load());
    cloud.stop();
    broker.stop();
    RootTest::TearDown();
  }
  std::string ctl(const std::string& line) {
    std::string out;
    EXPECT_EQ(simctl::request(cloudDir + "/control", line, out), 0) << line << ": " << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool cloud_connected() {
    return testsupport::wait_until(
        [&] {
          std::string out;
          return simctl::request(cloudDir + "/control", "mqtt connected", out) == 0 && out == "yes\n";
        },
        std::chrono::seconds(30));
  }
  // Starts the client and waits for its subscription.
  bool connect() {
    if (mqtt_start() != 0) return false;
    return testsupport::wait_until([] { return mqtt_isConnected(); }, std::chrono::seconds(30));
  }
  // The document the cloud received as number n (1 first).
  std::string cloud_document(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "/mqtt/%04d.json", n);
    return testsupport::read_file(cloudDir + name);
  }
  int cloud_count() { return std::stoi(ctl("mqtt count")); }
  bool wait_instant(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(30)) {
    return testsupport::wait_until([&] { return instant_seen().size() >= n; }, t);
  }
  static int send(const char* text, const camapiContext& record = camapiContext{}) {
    json_object* o = json_tokener_parse(text);
    int r = mqtt_send(o, record);
    json_object_put(o);
    return r;
  }

  std::string world, cloudDir;
  testsupport::Broker broker;
  testsupport::Child cloud;
};

}  // namespace mqtttest
