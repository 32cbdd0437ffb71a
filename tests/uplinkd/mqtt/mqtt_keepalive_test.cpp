// The forced keep-alive on a real broker (running, stopped, killed) and
// the keep-alive's retries.
#include <gtest/gtest.h>

#include "tests/uplinkd/mqtt/mqtt_fixture.h"

namespace mqtttest {
namespace {

using std::chrono::seconds;
using testsupport::wait_until;

// Long enough for an answer from a loaded machine, in device ms.
constexpr int kAnswerMs = 3000000;

// Checks the keep-alive from both ends: by the client's return codes and log lines, and by
// counting SUBSCRIBE, UNSUBSCRIBE and connect lines in the broker's log. Each test gets its own
// broker, so these counts start from nothing.
class MqttKeepAliveTest : public BrokerTest {};

TEST_F(MqttKeepAliveTest, ForcedKeepAliveIsAnsweredStoppedOrLost) {
  ASSERT_TRUE(connect());
  const std::string unsub = std::string("Received UNSUBSCRIBE from ") + kThing;
  const std::string sub = std::string("Received SUBSCRIBE from ") + kThing;
  // The baseline: the one subscription made by connect().
  ASSERT_EQ(broker.log_count(sub), 1);
  EXPECT_EQ(mqtt_forceKeepAliveForTest(kAnswerMs), 0);
  // The ping appears at the broker as an UNSUBSCRIBE, so counting those lines counts pings.
  ASSERT_TRUE(wait_until([&] { return broker.log_count(unsub) == 1; }, seconds(30)));
  // Its own filter below the subscribe topic; the real topic is never
  // subscribed again.
  EXPECT_NE(broker.log().find(std::string(kDown) + "/ka"), std::string::npos);
  EXPECT_EQ(broker.log_count(sub), 1);

  // A stopped broker keeps the connection but answers nothing.
  broker.pause();
  // -2 is a timeout with the connection still up, unlike the -1 of a lost connection below. The
  // wait is short because no answer can come.
  EXPECT_EQ(mqtt_forceKeepAliveForTest(2000), -2);
  broker.resume();
  // Repeated until one succeeds, as the first tries after the pause may still fail.
  EXPECT_TRUE(wait_until([] { return mqtt_forceKeepAliveForTest(kAnswerMs) == 0; }, seconds(60)));

  broker.kill();
  EXPECT_TRUE(wait_until([] { return mqtt_forceKeepAliveForTest(kAnswerMs) == -1; }, seconds(60)));
  EXPECT_FALSE(mqtt_isConnected());
}

TEST_F(MqttKeepAliveTest, KeepAliveAndStopWhileRunning) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(mqtt_keepAlive(), 0);
  EXPECT_FALSE(mqtt_isKeepAliveInProgress());
  EXPECT_NE(log_text().find("MQTT keep alive sent with success."), std::string::npos);
  const std::string unsub = std::string("Received UNSUBSCRIBE from ") + kThing;
  ASSERT_TRUE(wait_until([&] { return broker.log_count(unsub) == 1; }, seconds(30)));
  // The stop pings once more, then the client counts as stopped.
  EXPECT_FALSE(mqtt_isStopped());
  mqtt_stop();
  EXPECT_TRUE(mqtt_isStopped());
  EXPECT_TRUE(mqtt_isStopRequested());
  // One UNSUBSCRIBE from mqtt_keepAlive and one from mqtt_stop.
  ASSERT_TRUE(wait_until([&] { return broker.log_count(unsub) == 2; }, seconds(30)));
  EXPECT_EQ(mqtt_processPending(3), 0);
}

TEST_F(MqttKeepAliveTest, KeepAliveWithoutBrokerGivesUpAfterTenAttempts) {
  ASSERT_TRUE(connect());
  broker.kill();
  ASSERT_TRUE(wait_until([] { return !mqtt_isConnected(); }, seconds(30)));
  // Of the ten failed attempts, the first nine each log a retry and a reconnect, and the tenth
  // logs the final failure; hence 9, 9 and 1 below.
  EXPECT_EQ(mqtt_keepAlive(), 80);
  EXPECT_EQ(log_count("Retry sending MQTT keep alive: 1 (1 is connection, 2 is timeout)"), 9);
  EXPECT_EQ(log_count("MQTT keep alive interval updated. Re-connecting to apply changes"), 9);
  EXPECT_EQ(log_count("Failed to send MQTT keep alive: -1"), 1);
  // SetUp left the data call up, so the loop ends by its attempts and not for want of a data
  // context.
  EXPECT_EQ(log_count("No active data context"), 0);
  EXPECT_FALSE(mqtt_isKeepAliveInProgress());
}

TEST_F(MqttKeepAliveTest, KeepAliveStopsWhenTheDataCallStaysDownForThreeMinutes) {
  ASSERT_TRUE(connect());
  broker.kill();
  ASSERT_TRUE(wait_until([] { return !mqtt_isConnected(); }, seconds(30)));
  // Taken down only after the client has noticed the loss, so the first attempt fails on the
  // connection.
  modemsim::set_value("datacall", "down");
  std::int64_t t0 = platform::mono_ms();
  EXPECT_EQ(mqtt_keepAlive(), 80);
  // Three minutes in device time, 3 * 60 * 1000 ms.
  EXPECT_GE(platform::mono_ms() - t0, 180000);
  // One retry is logged, then the wait for the data call ends the loop with the same result, 80,
  // as running out of attempts.
  EXPECT_EQ(log_count("Retry sending MQTT keep alive"), 1);
  EXPECT_EQ(log_count("No active data context. Stop keep alive"), 1);
}

TEST_F(MqttKeepAliveTest, ReconnectAppliesTheKeepAliveIntervalClampedToSixteenBits) {
  ASSERT_TRUE(connect());
  // Common to every connect line of this client, so counting it alone gives the number of
  // connects; adding a k field picks out one interval.
  const std::string as = std::string(" as ") + kThing + " (p2, c0, ";
  // One minute, a session kept by the broker (clean flag 0), the camera's
  // certificate as the user.
  EXPECT_EQ(broker.log_count(as + "k60, u'camera-client')"), 1) << broker.log();
  struct Case {
    std::int32_t minutes;
    // Minutes become seconds: 2 gives 120, 5000 would give 300000 and is cut to 65535, and 0 falls
    // back to 60.
    const char* field;
  } cases[] = {{2, "k120,"}, {5000, "k65535,"}, {0, "k60,"}};
  int connects = 1;
  for (const auto& c : cases) {
    config_update([&](config_t& cfg) { cfg.keepAliveInterval = c.minutes; });
    mqtt_reconnect();
    ++connects;
    EXPECT_TRUE(wait_until([&] { return broker.log_count(as) == connects; }, seconds(30))) << c.minutes;
    // k60 is found twice in the last case: the first connect used the configured one minute, and
    // the zero gives 60 again.
    EXPECT_EQ(broker.log_count(as + c.field), c.minutes == 0 ? 2 : 1) << c.minutes << "\n" << broker.log();
    EXPECT_TRUE(wait_until([] { return mqtt_isConnected(); }, seconds(30)));
  }
  // One line for each mqtt_reconnect call; the first connect logs none.
  EXPECT_EQ(log_count("MQTT keep alive interval updated. Re-connecting to apply changes"), 3);
}

TEST_F(MqttKeepAliveTest, KeepAliveOfAnUnconfiguredClientIsRefused) {
  // An empty endpoint is enough to make the client unconfigured; it was never started here.
  config_update([](config_t& c) { c.endpoint[0] = '\0'; });
  EXPECT_EQ(mqtt_keepAlive(), 101);
  EXPECT_EQ(log_count("Can't do mqtt ping. Service not up"), 1);
  EXPECT_EQ(broker.log_count(kThing), 0);
}

}  // namespace
}  // namespace mqtttest
