// The MQTT client on a real broker: ids, replies, deadlines, requests,
// broker restarts and what the cloud may send that is not a request.
#include <gtest/gtest.h>

#include "tests/uplinkd/mqtt/mqtt_fixture.h"

namespace mqtttest {
namespace {

using std::chrono::seconds;
using testsupport::wait_until;

class MqttBrokerTest : public BrokerTest {};

TEST_F(MqttBrokerTest, IdsStartAtOneAndWrapPastTheLargestToOne) {
  ASSERT_TRUE(connect());
  ASSERT_EQ(send(R"({"status":{"battery":80}})"), 0);
  mqttController_setLastIdForTest(4294967294u);
  ASSERT_EQ(send(R"({"n":2})"), 0);
  ASSERT_EQ(send(R"({"n":3})"), 0);
  ASSERT_TRUE(wait_until([&] { return cloud_count() == 3; }, seconds(30)));
  EXPECT_EQ(field(cloud_document(1), "messageId"), "1");
  EXPECT_EQ(field(cloud_document(1), "status"), R"({"battery":80})");
  // Serialised unsigned, never negative; 0 is skipped.
  EXPECT_EQ(field(cloud_document(2), "messageId"), "4294967295");
  EXPECT_EQ(field(cloud_document(3), "messageId"), "1");
  EXPECT_EQ(field(cloud_document(3), "n"), "3");
  // The cloud answered all three; the two with id 1 were both outstanding.
  ASSERT_TRUE(wait_instant(3));
  EXPECT_EQ(mqttController_outgoingCount(), 0u);
}

TEST_F(MqttBrokerTest, ReplyCarriesItsMessagesRecordAndStopsItsDeadline) {
  ASSERT_TRUE(connect());
  // Incoming messages wait while the wake-hold is set: the test hands them
  // over itself, with a mode other than the loop's.
  rec().hold = true;
  mqttController_setLastIdForTest(6);
  camapiContext record{true, 2, true, false};
  ASSERT_EQ(send(R"({"doc":7})", record), 0);
  ASSERT_TRUE(wait_until([] { return mqttController_incomingCount() == 1; }, seconds(30)));
  EXPECT_EQ(mqttController_outgoingCount(), 0u);
  // A reply for an id that is not outstanding has no record.
  ctl(R"(mqtt send {"messageId":99})");
  ASSERT_TRUE(wait_until([] { return mqttController_incomingCount() == 2; }, seconds(30)));
  // Well past the deadline: no empty reply for the answered message.
  std::int64_t t0 = platform::mono_ms();
  ASSERT_TRUE(wait_until([&] { return platform::mono_ms() - t0 > kMqttResponseTimeoutMs + 3000; }, seconds(60)));
  EXPECT_TRUE(instant_seen().empty());
  rec().hold = false;
  EXPECT_EQ(mqtt_processPending(3), 1);
  std::vector<Seen> r = requests_seen();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(field(r[0].text, "messageId"), "7");
  ASSERT_TRUE(r[0].hasRecord);
  EXPECT_TRUE(r[0].record.instant);
  EXPECT_EQ(r[0].record.syncType, 2);
  EXPECT_TRUE(r[0].record.sentOverMqtt);
  EXPECT_FALSE(r[0].record.processReply);
  EXPECT_EQ(r[0].mode, 3);
  EXPECT_EQ(field(r[1].text, "messageId"), "99");
  EXPECT_FALSE(r[1].hasRecord);
  EXPECT_EQ(mqttController_incomingCount(), 0u);
}

TEST_F(MqttBrokerTest, EveryUnansweredMessageGetsItsOwnEmptyReplyAfterTenSeconds) {
  ASSERT_TRUE(connect());
  ctl("mqtt silent on");
  std::int64_t a = platform::mono_ms();
  ASSERT_EQ(send(R"({"doc":"a"})"), 0);
  ASSERT_TRUE(wait_until([&] { return platform::mono_ms() - a >= 4000; }, seconds(60)));
  std::int64_t b = platform::mono_ms();
  ASSERT_EQ(send(R"({"doc":"b"})"), 0);
  ASSERT_TRUE(wait_until([&] { return cloud_count() == 2; }, seconds(30)));
  // The cloud answers only the later message (id 2).
  ctl(R"(mqtt send {"messageId":2,"config":{}})");
  ASSERT_TRUE(wait_instant(2, seconds(60)));
  std::vector<Seen> seen = instant_seen();
  // The reply came first; the earlier message still got its empty reply,
  // not before its own ten seconds.
  EXPECT_EQ(field(seen[0].text, "messageId"), "2");
  EXPECT_EQ(seen[1].text, "{}");
  EXPECT_GE(seen[1].atMs - a, kMqttResponseTimeoutMs);
  EXPECT_LT(seen[0].atMs - b, kMqttResponseTimeoutMs);
  EXPECT_EQ(mqttController_outgoingCount(), 0u);
  // Nothing else comes.
  std::int64_t t0 = platform::mono_ms();
  ASSERT_TRUE(wait_until([&] { return platform::mono_ms() - t0 > kMqttResponseTimeoutMs + 2000; }, seconds(60)));
  EXPECT_EQ(instant_seen().size(), 2u);
  EXPECT_NE(log_text().find("published message reach timeout without any response from server"), std::string::npos);
}

TEST_F(MqttBrokerTest, RequestsWithoutIdReachTheReplyProcessing) {
  ASSERT_TRUE(connect());
  ctl("instant takePhoto");
  ASSERT_TRUE(wait_instant(1));
  EXPECT_EQ(instant_seen()[0].text, R"({"requests":{"takePhoto":{"execute":true}}})");
  EXPECT_FALSE(mqtt_getSyncDone());
  EXPECT_NE(log_text().find("No messageId found; Maybe an instant request."), std::string::npos);
  // During a synchronisation in progress, the request is remembered.
  serverSync_sendSyncStatus(kSyncInProgress);
  ctl("instant updateStatus");
  ASSERT_TRUE(wait_instant(2));
  EXPECT_TRUE(mqtt_takeSyncDone());
  EXPECT_FALSE(mqtt_getSyncDone());
  // A sync that completed drops what arrives (only the wakelock moves).
  mqtt_setInstantMode(true);
  int locks = rec().locks.load();
  ctl("instant formatSD");
  ASSERT_TRUE(wait_until([&] { return rec().locks.load() > locks; }, seconds(30)));
  ASSERT_TRUE(wait_until([&] { return rec().releases.load() == rec().locks.load(); }, seconds(30)));
  EXPECT_EQ(mqttController_incomingCount(), 0u);
  EXPECT_EQ(instant_seen().size(), 2u);
}

TEST_F(MqttBrokerTest, BrokerRestartLosesNothingThatComesAfter) {
  ASSERT_TRUE(connect());
  ASSERT_EQ(broker.log_count(std::string("Received SUBSCRIBE from ") + kThing), 1);
  broker.kill();
  ASSERT_TRUE(wait_until([] { return !mqtt_isConnected() && mqtt_isStopped(); }, seconds(30)));
  // The lost connection holds the wakelock until the client is back.
  EXPECT_EQ(rec().locks.load() - rec().releases.load(), 1);
  EXPECT_NE(log_text().find("Lost MQTT connection"), std::string::npos);
  ASSERT_TRUE(broker.restart());
  // The new broker has no session: the client subscribes again.
  ASSERT_TRUE(wait_until([] { return mqtt_isConnected(); }, seconds(60)));
  EXPECT_EQ(rec().locks.load(), rec().releases.load());
  ASSERT_TRUE(cloud_connected());
  ctl("instant takeVideo");
  ASSERT_TRUE(wait_instant(1));
  EXPECT_EQ(field(instant_seen()[0].text, "requests"), R"({"takeVideo":{"execute":true}})");
  ASSERT_EQ(send(R"({"after":"restart"})"), 0);
  ASSERT_TRUE(wait_instant(2));
  EXPECT_EQ(field(instant_seen()[1].text, "messageId"), "1");
  EXPECT_EQ(mqttController_outgoingCount(), 0u);
}

TEST_F(MqttBrokerTest, WhatIsNotARequestObjectIsDroppedAndTheClientGoesOn) {
  ASSERT_TRUE(connect());
  rec().hold = true;
  ctl("mqtt send not json at all");
  ctl("mqtt send [1,2,3]");
  ctl("mqtt send \"text\"");
  ctl(R"(mqtt send {"requests":{} trailing)");
  ctl(R"(mqtt send {"a":1} {"b":2})");
  ctl("mqtt big " + std::to_string(kMqttPayloadMax + 1000));
  // Objects with ids that cannot be ours are replies without a record.
  ctl(R"(mqtt send {"messageId":"1"})");
  ctl(R"(mqtt send {"messageId":99999999999999999999})");
  ctl(R"(mqtt send {"messageId":-5})");
  ctl(R"(mqtt send {"messageId":2.5})");
  ctl("mqtt big 200000");
  ctl("instant takePhoto");
  ASSERT_TRUE(wait_until([] { return mqttController_incomingCount() == 6; }, seconds(30)));
  EXPECT_EQ(log_count("Dropped MQTT message"), 6);
  rec().hold = false;
  ASSERT_TRUE(wait_instant(6));
  std::vector<Seen> seen = instant_seen();
  EXPECT_EQ(field(seen[0].text, "messageId"), R"("1")");
  EXPECT_EQ(field(seen[4].text, "pad").size(), 200000u - 12 + 2);
  EXPECT_EQ(field(seen[5].text, "requests"), R"({"takePhoto":{"execute":true}})");
  // The big payload's DEBUG line is cut.
  std::string log = log_text();
  EXPECT_EQ(log.find(std::string(1000, 'x')), std::string::npos);
  EXPECT_NE(log.find("(199998 bytes)"), std::string::npos);
  EXPECT_TRUE(mqtt_isConnected());
}

TEST_F(MqttBrokerTest, CertificatesOfAnotherAuthorityAreRefusedBothWays) {
  const std::string other = root.path("/other");
  std::string why;
  ASSERT_TRUE(simcloud::make_client_cert(other, "stranger", &why)) << why;
  const std::string cert = testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".crt");
  const std::string key = testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".key");
  const std::string ca = testsupport::read_file(cloudDir + "/" + simcloud::kCaFile);
  struct Case {
    const char* what;
    std::string cert, key, ca;
  } cases[] = {
      {"the broker's certificate checked against another CA", cert, key,
       testsupport::read_file(other + "/" + simcloud::kCaFile)},
      {"a client certificate the broker does not trust", testsupport::read_file(other + "/stranger.crt"),
       testsupport::read_file(other + "/stranger.key"), ca},
  };
  for (const auto& c : cases) {
    mqtt_resetForTest();
    configure(root, c.cert, c.key, c.ca);
    mqtt_setPort(broker.port());
    clear_log();
    ASSERT_TRUE(mqtt_isConfigured()) << c.what;
    ASSERT_EQ(mqtt_start(), 0);
    EXPECT_TRUE(wait_until([&] { return log_count("Failed MQTT connection") > 0; }, seconds(30))) << c.what;
    EXPECT_FALSE(mqtt_isConnected()) << c.what;
    EXPECT_TRUE(mqtt_isStopped()) << c.what;
  }
  EXPECT_EQ(broker.log_count(std::string("Received SUBSCRIBE from ") + kThing), 0);
  // The camera's own files connect.
  mqtt_resetForTest();
  configure(root, cert, key, ca);
  mqtt_setPort(broker.port());
  EXPECT_TRUE(connect());
}

// A broker whose certificate comes from the trusted CA but names another
// host than the endpoint: the client refuses it.
TEST_F(MqttBrokerTest, BrokerNamingAnotherHostIsRefused) {
  const std::string other = root.path("/other-host");
  mkdir(other.c_str(), 0755);
  for (const char* f : {simcloud::kCaFile, "ca.key"}) {
    ASSERT_TRUE(testsupport::write_file(other + "/" + f, testsupport::read_file(cloudDir + "/" + f)));
  }
  chmod((other + "/ca.key").c_str(), 0600);
  std::string why;
  ASSERT_TRUE(simcloud::make_server_cert_for(other, "other.example", &why)) << why;
  testsupport::Broker impostor;
  ASSERT_TRUE(impostor.start(other)) << testsupport::read_file(other + "/mosquitto.out");
  mqtt_setPort(impostor.port());
  clear_log();
  ASSERT_EQ(mqtt_start(), 0);
  EXPECT_TRUE(wait_until([&] { return log_count("Failed MQTT connection") > 0; }, seconds(30))) << log_text();
  EXPECT_FALSE(mqtt_isConnected());
  EXPECT_EQ(impostor.log_count(std::string("Received SUBSCRIBE from ") + kThing), 0);
  mqtt_resetForTest();
  impostor.stop();
  // The same client files against the broker that names its host connect.
  configure(root, testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".crt"),
            testsupport::read_file(cloudDir + "/" + simcloud::kCameraClient + ".key"),
            testsupport::read_file(cloudDir + "/" + simcloud::kCaFile));
  mqtt_setPort(broker.port());
  EXPECT_TRUE(connect());
}

}  // namespace
}  // namespace mqtttest
