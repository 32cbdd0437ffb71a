// uplinkd's MQTT client against a real mosquitto (mutual TLS, loopback,
// port chosen at run time) with cloudsim as the cloud on it, and the
// recorders of mqtt_recorder.h in the client's slots.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include "platform/modem/modem_sim.h"
#include "sim/cloud/certs.h"
#include "sim/common/control.h"
#include "tests/support/broker.h"
#include "tests/uplinkd/mqtt/mqtt_recorder.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/sync/server_sync.h"

namespace mqtttest {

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
    configure(root, testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".crt"),
              testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".key"),
              testsupport::read_file(cloudDir + "/" + simcloud::kCaFile));
    mqtt_setPort(broker.port());
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "uplinkd log:\n%s\n", log_text().c_str());
    mqtt_resetForTest();
    // Every wakelock taken was given back.
    EXPECT_EQ(rec().locks.load(), rec().releases.load());
    mqtt_testSeam() = {};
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
