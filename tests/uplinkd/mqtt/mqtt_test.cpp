// The MQTT client's checks and its message handling without a broker.
#include <gtest/gtest.h>

#include "tests/uplinkd/mqtt/mqtt_recorder.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/sync/server_sync.h"

namespace mqtttest {
namespace {

TEST(MqttEnvironment, TopicAndApiHostMustAgree) {
  struct Case {
    const char* topic;
    const char* host;
    bool ok;
  } cases[] = {
      {"cam/staging/up", "camapi-staging.example.com", true},
      {"cam/staging/up", "camapi.staging.example.com", true},
      {"dev-staging.up", "camapi-staging.example.com", true},
      // A host without the pattern is production.
      {"cam/production/up", "127.0.0.1:8443", true},
      {"cam/staging/up", "api.example.com", false},
      {"cam/staging/up", "camapi-staging.example", false},
      {"cam/dev/up", "camapi-staging.example.com", false},
      // From the first separator to the last.
      {"a/staging/x/up", "camapi-staging.example.com", false},
      {"a/production/x/up", "127.0.0.1", false},
      {"cam-production-up", "localhost", true},
      // No separator pair, an environment longer than 14 characters.
      {"production", "localhost", false},
      {"cam/", "localhost", false},
      {"c/productionxxxxx/u", "localhost", false},
      {"", "localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mqtt_helper_checkEnvironment(c.topic, c.host), c.ok) << c.topic << " " << c.host;
  EXPECT_FALSE(mqtt_helper_checkEnvironment(nullptr, "localhost"));
}

TEST(MqttKeepAliveSeconds, ClampedToTheConnectPacketsField) {
  struct Case {
    std::int32_t minutes;
    int seconds;
  } cases[] = {{0, 60}, {-3, 60}, {1, 60}, {4, 240}, {1092, 65520}, {1093, 65535}, {INT32_MAX, 65535}};
  for (const auto& c : cases) EXPECT_EQ(mqtt_keepAliveSeconds(c.minutes), c.seconds) << c.minutes;
}

class MqttLocalTest : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    mqtt_resetForTest();
    serverSync_resetForTest();
    clear_recorders();
    fill_recorders();
    configure(root, "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n",
              "-----BEGIN RSA PRIVATE KEY-----\nAA\n-----END RSA PRIVATE KEY-----\n",
              "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n");
  }
  void TearDown() override {
    mqtt_resetForTest();
    EXPECT_EQ(rec().locks.load(), rec().releases.load());
    mqtt_testSeam() = {};
    RootTest::TearDown();
  }
  // A message as the library's callback hands it over.
  static void arrive(const std::string& payload) {
    mqtt_testSeam().lowPowerMode_lockWakelock();
    mqttController_onMessage(payload.data(), payload.size());
  }
};

TEST_F(MqttLocalTest, ConfiguredOnlyWithEveryPart) {
  EXPECT_TRUE(mqtt_isConfigured());
  struct Case {
    void (*change)(config_t&);
    const char* line;
  } cases[] = {
      {[](config_t& c) { c.endpoint[0] = '\0'; }, "IoT endpoint in error: (null)"},
      {[](config_t& c) { c.thingName[0] = '\0'; }, "IoT thingName in error: (null)"},
      {[](config_t& c) { std::snprintf(c.pub, sizeof c.pub, "cam/staging/up"); }, "MQTT env is not valid"},
      {[](config_t& c) { c.sub[0] = '\0'; }, nullptr},
  };
  for (const auto& c : cases) {
    configure(root, "-----BEGIN CERTIFICATE-----\n", "-----BEGIN RSA PRIVATE KEY-----\n",
              "-----BEGIN CERTIFICATE-----\n");
    config_update(c.change);
    clear_log();
    EXPECT_FALSE(mqtt_isConfigured()) << (c.line != nullptr ? c.line : "sub");
    if (c.line != nullptr) {
      EXPECT_EQ(log_count(c.line), 1) << log_text();
    }
  }
  // A key that is not an RSA key, a missing CA.
  configure(root, "-----BEGIN CERTIFICATE-----\n", "-----BEGIN PRIVATE KEY-----\n", "-----BEGIN CERTIFICATE-----\n");
  EXPECT_FALSE(mqtt_isConfigured());
  configure(root, "-----BEGIN CERTIFICATE-----\n", "-----BEGIN RSA PRIVATE KEY-----\n", "");
  EXPECT_FALSE(mqtt_isConfigured());
}

TEST_F(MqttLocalTest, SendWithoutClientFails) {
  json_object* o = json_object_new_object();
  EXPECT_EQ(mqtt_send(o, camapiContext{}), -1);
  json_object_put(o);
  EXPECT_EQ(log_count("Unable to send mqtt message"), 1);
  EXPECT_TRUE(mqtt_isStopped());
  EXPECT_FALSE(mqtt_isConnected());
  EXPECT_EQ(mqtt_forceKeepAliveForTest(1000), -1);
}

TEST_F(MqttLocalTest, RequestsDuringABusySyncAreLeftToIt) {
  mqtt_setBusy(1);
  rec().commands = true;
  arrive(R"({"requests":{"takePhoto":{"execute":true}}})");
  // A reply is processed all the same.
  arrive(R"({"messageId":5,"config":{}})");
  EXPECT_FALSE(mqtt_getPending());
  mqttPriv_processIncoming(kMqttProcessMode);
  EXPECT_TRUE(mqtt_getPending());
  std::vector<Seen> seen = instant_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(field(seen[0].text, "messageId"), "5");
  // Without commands in it, a request is processed while busy too.
  rec().commands = false;
  arrive(R"({"requests":{}})");
  mqttPriv_processIncoming(kMqttProcessMode);
  EXPECT_EQ(instant_seen().size(), 2u);
  // Not busy: processed.
  mqtt_setBusy(0);
  rec().commands = true;
  arrive(R"({"requests":{"takeVideo":{"execute":true}}})");
  mqttPriv_processIncoming(kMqttProcessMode);
  EXPECT_EQ(instant_seen().size(), 3u);
}

TEST_F(MqttLocalTest, WakeHoldKeepsTheQueueAndOtherModesTakeTheRecord) {
  rec().hold = true;
  arrive(R"({"requests":{"formatSD":{"execute":true}}})");
  mqttPriv_processIncoming(kMqttProcessMode);
  EXPECT_EQ(mqttController_incomingCount(), 1u);
  EXPECT_TRUE(instant_seen().empty());
  rec().hold = false;
  mqttPriv_processIncoming(4);
  EXPECT_EQ(mqttController_incomingCount(), 0u);
  std::vector<Seen> r = requests_seen();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mode, 4);
  EXPECT_FALSE(r[0].hasRecord);
  EXPECT_TRUE(instant_seen().empty());
}

TEST_F(MqttLocalTest, DropModeChangesNothingButTheWakelock) {
  mqtt_setInstantMode(true);
  arrive(R"({"requests":{"takePhoto":{"execute":true}}})");
  EXPECT_EQ(mqttController_incomingCount(), 0u);
  EXPECT_EQ(rec().locks.load(), 1);
  EXPECT_EQ(rec().releases.load(), 1);
  EXPECT_FALSE(mqtt_getSyncDone());
  mqtt_setInstantMode(false);
  arrive(R"({"requests":{}})");
  EXPECT_EQ(mqttController_incomingCount(), 1u);
}

TEST_F(MqttLocalTest, PayloadsThatAreNotObjectsAreDropped) {
  const std::string huge(kMqttPayloadMax + 1, ' ');
  for (const std::string& p : {std::string(""), std::string("nul\0l", 5), std::string("[{}]"), std::string("42"),
                               std::string("{\"a\":"), std::string("{} {}"), std::string("{\"a\":1}\0x", 9), huge}) {
    arrive(p);
    EXPECT_EQ(mqttController_incomingCount(), 0u) << p.substr(0, 20);
    EXPECT_EQ(rec().locks.load(), rec().releases.load());
  }
  EXPECT_EQ(log_count("Dropped MQTT message"), 8);
}

// An instant request is logged without its secrets.
TEST_F(MqttLocalTest, IncomingMessagesAreLoggedWithoutSecrets) {
  arrive("{\"requests\":{\"apnList\":{\"execute\":true,\"values\":[{\"apn\":\"m2m.example\",\"password\":\"Hunter2\"}]}},"
         "\"config\":{\"ssl\":{\"key\":\"PRIVATEKEY\"},\"s3token\":\"tok-9\"}}");
  EXPECT_EQ(mqttController_incomingCount(), 1u);
  EXPECT_EQ(log_count("Incomming message: {\"requests\":{\"apnList\":{\"execute\":true,\"values\":[{\"apn\":\"m2m.example\"}]}}"),
            1)
      << log_text();
  for (const char* secret : {"Hunter2", "PRIVATEKEY", "tok-9"}) EXPECT_EQ(log_count(secret), 0) << secret;
}

TEST_F(MqttLocalTest, TheWorldsPort) {
  EXPECT_EQ(mqtt_getPort(), kMqttDefaultPort);
  setenv("SIM_MQTT_PORT", "18883", 1);
  mqtt_setWorldPort();
  unsetenv("SIM_MQTT_PORT");
  EXPECT_EQ(mqtt_getPort(), 18883);
  mqtt_setPort(0);
  EXPECT_EQ(mqtt_getPort(), kMqttDefaultPort);
}

}  // namespace
}  // namespace mqtttest
