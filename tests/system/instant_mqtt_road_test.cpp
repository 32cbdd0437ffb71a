// A cloud command over MQTT while the Modem sleeps: scripts/run-sim
// instant-mqtt lays out a world whose cloud has its broker (mosquitto,
// mutual TLS), the test-button wake syncs with instant mode on, the real
// uplinkd enters low power and the simulated MCU keeps it powered while the
// ISP sleeps; cloudsim then publishes the command to the camera's thing, the
// Modem wakes and drives its wake pin, the MCU wakes the ISP for an instant
// request, the real camhub runs the query, and the camera sleeps again.
// Checked, per command, from what the world kept.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using camhubtest::count;
using camhubtest::grep;
using camhubtest::in_order;
using camhubtest::lines_of;
using testsupport::read_file;

constexpr const char* kImei = "352099001761481";

struct World {
  std::string dir, output, transcript, app_log, conf, mosquitto_log, journal;
  int status = -1;
};

// The command's successful result in one of the cloud's camera documents.
bool result_in_cloud(const std::string& world, const std::string& command) {
  for (int i = 1; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/cloud/documents/%04d.json", i);
    const std::string doc = read_file(world + name);
    if (doc.empty()) break;
    const std::size_t at = doc.find("\"" + command + "\":{\"result\":{");
    if (at == std::string::npos) continue;
    const std::string result = doc.substr(at, doc.find('}', at) - at);
    if (result.find("\"success\":true") != std::string::npos) return true;
  }
  return false;
}

struct Row {
  const char* command;
  int query;  // the instant query type camhub answers
  // The Modem powers down at the end instead of sleeping again.
  bool powers_down;
  // What the command left in the world besides the common road.
  std::function<void(const World&)> effect;
};

// A failed case's parameter in gtest's lines: the command's name.
void PrintTo(const Row& r, std::ostream* os) { *os << r.command; }

class InstantMqttRoad : public ::testing::TestWithParam<Row> {
 protected:
  World run(const std::string& command) {
    World w;
    w.dir = root_.path("/world");
    testsupport::Child c;
    EXPECT_TRUE(c.start({"env", "-u", "DEVICE_ROOT", testsupport::source_path("scripts/run-sim"),
                         "instant-mqtt", "--command", command, "--speed", "5", "--seconds", "240", "--build",
                         testsupport::build_path(""), "--world", w.dir},
                        {}, root_.path("/run-sim.out")));
    w.status = c.wait(300s);
    w.output = read_file(root_.path("/run-sim.out"));
    w.transcript = read_file(w.dir + "/mcu/transcript");
    w.app_log = read_file(w.dir + "/isp/tmp/app.log");
    w.conf = read_file(w.dir + "/modem/etc/uplinkd_conf.json");
    w.mosquitto_log = read_file(w.dir + "/cloud/mosquitto.log");
    w.journal = read_file(w.dir + "/modem/var/sim/modem.journal");
    return w;
  }

  testsupport::TempDeviceRoot root_;
};

TEST_P(InstantMqttRoad, TheSleepingCameraWakesForTheCommandAndSleepsAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a road of minutes with real-time bounds: not run under TSan";
#endif
  const Row& row = GetParam();
  World w = run(row.command);
  ASSERT_TRUE(w.status != -1 && WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.output;
  const auto t = lines_of(w.transcript);

  // The timeline: one clock (UTC, to the millisecond) in order, a marker
  // between the two wakes, the camera states the MCU answered decoded.
  std::vector<std::string> timeline;
  bool in_timeline = false;
  for (const std::string& l : lines_of(w.output)) {
    if (l == "== timeline (UTC)") {
      in_timeline = true;
    } else if (in_timeline && l.empty()) {
      break;
    } else if (in_timeline) {
      ASSERT_GT(l.size(), 25u) << l;
      EXPECT_EQ(l[23], 'Z') << l;
      if (!timeline.empty()) EXPECT_LE(timeline.back().substr(0, 24), l.substr(0, 24)) << "out of order: " << l;
      timeline.push_back(l);
    }
  }
  EXPECT_TRUE(in_order(timeline, {"wake: power on reason=test", "MCU: camera state 6 (test button)",
                                  "power cut: (ready to sleep)", "---- wake 2", "wake: power on reason=instant",
                                  "MCU: camera state 7 (instant request)", "power cut: (ready to sleep)"}))
      << w.output;

  // Two wakes, the second the MCU's for the Modem's request; the Modem was
  // started once and slept through the ISP's power-off.
  EXPECT_EQ(grep(t, "note power on reason=").size(), 2u) << w.transcript;
  EXPECT_EQ(grep(t, "note modem power on pid=").size(), 1u) << w.transcript;
  EXPECT_TRUE(in_order(t, {"note power on reason=test", "note modem low power on", "note modem stays powered (low power)",
                           "note power off (ready to sleep)", "note modem woke the MCU",
                           "note power on reason=instant camera_state=7", "note modem low power off",
                           "note power off (ready to sleep)"}))
      << w.transcript;
  // The Modem really slept (autosleep on) and, unless the command ended
  // instant mode, sleeps again.
  EXPECT_GE(count(w.journal, "Ql_Autosleep_Enable(1) = 0"), row.powers_down ? 1u : 2u) << w.journal;
  EXPECT_EQ(count(w.journal, "Ql_Powerdown("), row.powers_down ? 1u : 0u) << w.journal;
  EXPECT_EQ(grep(t, "note modem low power on").size(), row.powers_down ? 1u : 2u) << w.transcript;

  // Over the broker: the camera with its own certificate, and the command
  // pushed to its topic alone.
  EXPECT_EQ(count(w.mosquitto_log, std::string("as ") + kImei + " (p2, c0, k240, u'camera-" + kImei + "')"), 1u)
      << w.mosquitto_log;
  EXPECT_GE(count(w.mosquitto_log, std::string("Received PUBLISH from cloudsim (d0, q0, r0, m0, 'down/production/") +
                                       kImei + "'"),
            2u)
      << w.mosquitto_log;

  // camhub ran the query in its instant state and answered it processed.
  const auto app = lines_of(w.app_log);
  EXPECT_TRUE(in_order(app, {"to STATE_POWERDOWN", "to STATE_INSTANTREQUEST",
                             "queryType : " + std::to_string(row.query) + " queryProcessed : 1"}))
      << w.app_log;
  row.effect(w);
}

const Row kRows[] = {
    {"takePhoto", 0, false,
     [](const World& w) {
       // The instant photo went up as well as the test-button one.
       EXPECT_TRUE(testsupport::file_exists(w.dir + "/cloud/uploads/PICT0001.JPG")) << w.output;
       EXPECT_TRUE(testsupport::file_exists(w.dir + "/cloud/uploads/PICT0002.JPG")) << w.output;
       EXPECT_TRUE(result_in_cloud(w.dir, "takePhoto")) << w.output;
     }},
    {"formatSD", 2, false,
     [](const World& w) {
       EXPECT_TRUE(in_order(lines_of(w.app_log), {"to STATE_INSTANTREQUEST", "SD Format Success"})) << w.app_log;
       EXPECT_TRUE(result_in_cloud(w.dir, "formatSD")) << w.output;
     }},
    {"pauseCamera", 6, false,
     [](const World& w) {
       // The pause reached the MCU.
       EXPECT_EQ(count(read_file(w.dir + "/mcu/state"), "pause_duration 3600"), 1u);
       EXPECT_TRUE(result_in_cloud(w.dir, "pauseCamera")) << w.output;
     }},
    {"factoryReset", 3, true,
     [](const World& w) {
       // The Modem's settings are the factory's: no instant mode, no IoT
       // identity, no token (its cloud is now the product's own).
       EXPECT_NE(w.conf.find("\"instantMode\":false"), std::string::npos) << w.conf;
       EXPECT_NE(w.conf.find("\"thingName\":\"\""), std::string::npos) << w.conf;
       EXPECT_NE(w.conf.find("\"s3token\":\"\""), std::string::npos) << w.conf;
       EXPECT_FALSE(result_in_cloud(w.dir, "factoryReset"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Commands, InstantMqttRoad, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.command); });

}  // namespace
