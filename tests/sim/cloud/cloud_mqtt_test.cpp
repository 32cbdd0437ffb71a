// cloudsim's MQTT side serving many cameras on one broker (mosquitto,
// mutual TLS): topics with a '+' level give each camera its own answers and
// requests; a document is answered as the camera route answers it and kept
// with the camera documents; the cloud makes camera client certificates.
#include <MQTTClient.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/cloud/certs.h"
#include "sim/common/control.h"
#include "tests/support/broker.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testsupport::read_file;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A camera on the broker: its own certificate, subscribed to its down topic.
class Camera {
 public:
  Camera(const std::string& dir, int port, const std::string& thing) : thing_(thing) {
    std::string why;
    EXPECT_TRUE(simcloud::make_client_cert(dir, "camera-" + thing, &why)) << why;
    ca_ = dir + "/" + simcloud::kCaFile;
    cert_ = dir + "/camera-" + thing + ".crt";
    key_ = dir + "/camera-" + thing + ".key";
    EXPECT_EQ(MQTTClient_create(&c_, ("ssl://localhost:" + std::to_string(port)).c_str(), thing.c_str(),
                                MQTTCLIENT_PERSISTENCE_NONE, nullptr),
              MQTTCLIENT_SUCCESS);
    MQTTClient_setCallbacks(c_, this, nullptr, &Camera::arrived, nullptr);
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    ssl.trustStore = ca_.c_str();
    ssl.keyStore = cert_.c_str();
    ssl.privateKey = key_.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.cleansession = 1;
    o.ssl = &ssl;
    EXPECT_EQ(MQTTClient_connect(c_, &o), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(MQTTClient_subscribe(c_, ("down/production/" + thing).c_str(), 0), MQTTCLIENT_SUCCESS);
  }
  ~Camera() {
    MQTTClient_disconnect(c_, 200);
    MQTTClient_destroy(&c_);
  }
  void publish(const std::string& text) { publish_to("up/production/" + thing_, text); }
  // A message (QoS 1, so the broker has taken or dropped it on return) to
  // any topic.
  void publish_to(const std::string& topic, const std::string& text) {
    MQTTClient_message m = MQTTClient_message_initializer;
    m.payload = const_cast<char*>(text.data());
    m.payloadlen = static_cast<int>(text.size());
    m.qos = 1;
    MQTTClient_deliveryToken token = 0;
    ASSERT_EQ(MQTTClient_publishMessage(c_, topic.c_str(), &m, &token), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_waitForCompletion(c_, token, 10000), MQTTCLIENT_SUCCESS);
  }
  // The broker's answer to a subscription: the QoS granted (0), or 0x80
  // when refused; -1 without an answer.
  int subscribe(const std::string& topic) {
    char* topics[] = {const_cast<char*>(topic.c_str())};
    int qos[] = {0};
    int rc = MQTTClient_subscribeMany(c_, 1, topics, qos);
    return rc == MQTTCLIENT_SUCCESS || rc == 0x80 ? qos[0] : -1;
  }
  // The next message on its topic ("" after a while without one).
  std::string next(std::chrono::milliseconds wait = 20s) {
    std::string out;
    testsupport::wait_until(
        [&] {
          std::lock_guard<std::mutex> l(m_);
          if (got_.empty()) return false;
          out = got_.front();
          got_.pop_front();
          return true;
        },
        wait);
    return out;
  }

 private:
  static int arrived(void* self, char* topic, int, MQTTClient_message* msg) {
    auto* c = static_cast<Camera*>(self);
    {
      std::lock_guard<std::mutex> l(c->m_);
      // The payload has no terminating zero, so its length must be given.
      c->got_.emplace_back(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    }
    // Returning 1 tells Paho the message was handled, which makes the callback responsible for
    // freeing both message and topic.
    MQTTClient_freeMessage(&msg);
    MQTTClient_free(topic);
    return 1;
  }
  std::string thing_, ca_, cert_, key_;
  MQTTClient c_ = nullptr;
  std::mutex m_;
  std::deque<std::string> got_;
};

class CloudMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    world_ = root_.path("/world");
    dir_ = world_ + "/cloud";
    ::mkdir(world_.c_str(), 0755);
    ::mkdir(dir_.c_str(), 0755);
    // The world's broker: each camera certificate only its own topics.
    ASSERT_TRUE(broker_.start(dir_, true)) << read_file(dir_ + "/mosquitto.out");
    ASSERT_TRUE(cloud_.start({testsupport::build_path("sim/cloud/cloudsim"), "--world", world_, "--mqtt-port",
                              std::to_string(broker_.port()), "--mqtt-up", "up/production/+", "--mqtt-down",
                              "down/production/+"},
                             {}, root_.path("/cloudsim.log")));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          std::string out;
          return simctl::request(dir_ + "/control", "mqtt connected", out) == 0 && out == "yes\n";
        },
        30s))
        << read_file(root_.path("/cloudsim.log"));
  }
  void TearDown() override {
    cloud_.stop();
    broker_.stop();
  }
  int ctl(const std::string& line, std::string* out = nullptr) {
    std::string o;
    int r = simctl::request(dir_ + "/control", line, o);
    if (out != nullptr) *out = o;
    return r;
  }

  testsupport::TempDeviceRoot root_;
  std::string world_, dir_;
  testsupport::Broker broker_;
  testsupport::Child cloud_;
};

TEST_F(CloudMqtt, EachCameraGetsItsOwnAnswersAndRequests) {
  Camera a(dir_, broker_.port(), "111"), b(dir_, broker_.port(), "222");
  a.publish(R"({"messageId":7,"uploads":[{"name":"PICT0001.JPG","size":3}]})");
  const std::string reply = a.next();
  // The camera route's answer: an upload endpoint of this cloud for this
  // camera (its thing name), and the id.
  EXPECT_NE(reply.find("\"messageId\":7"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"path\":\"\\/upload\\/PICT0001.JPG?camera=111\""), std::string::npos) << reply;
  EXPECT_EQ(b.next(1s), "") << "the other camera heard it";
  b.publish(R"({"messageId":9})");
  EXPECT_NE(b.next().find("\"messageId\":9"), std::string::npos);
  EXPECT_EQ(a.next(1s), "");
  // Both kept, as MQTT records (with their topics) and as camera documents.
  EXPECT_NE(read_file(dir_ + "/documents/0001.json").find("PICT0001.JPG"), std::string::npos);
  EXPECT_NE(read_file(dir_ + "/documents/0002.json").find("\"messageId\":9"), std::string::npos);
  EXPECT_EQ(read_file(dir_ + "/mqtt/topics.log"), "0001 up/production/111\n0002 up/production/222\n");

  // A request to the camera named, with its keys; without a name, to the
  // one heard last.
  ASSERT_EQ(ctl("instant pauseCamera 111 startTime=1800000000 duration=60 note=x"), 0);
  EXPECT_EQ(a.next(), R"({"requests":{"pauseCamera":{"execute":true,"startTime":1800000000,"duration":60,"note":"x"}}})");
  EXPECT_EQ(b.next(1s), "");
  ASSERT_EQ(ctl("instant takePhoto"), 0);
  EXPECT_EQ(b.next(), R"({"requests":{"takePhoto":{"execute":true}}})");
  EXPECT_EQ(a.next(1s), "");
}

// A camera's certificate reaches its own topics only: what it publishes to
// another camera's up or down topic is refused by the broker (and reaches
// neither the cloud nor the other camera); a subscription to another's
// topic or a wildcard brings it nothing of the others (the broker's ACL
// checks read access on every message it would deliver).
TEST_F(CloudMqtt, ACameraReachesOnlyItsOwnTopics) {
  Camera a(dir_, broker_.port(), "111"), b(dir_, broker_.port(), "222");
  struct Crossing {
    const char* name;
    std::string topic;  // published to, or subscribed to when `subscribe`
    bool subscribe;
  } crossings[] = {
      {"into the other's up topic", "up/production/222", false},
      {"into the other's down topic, as the cloud", "down/production/222", false},
      {"into a topic of nobody", "up/production/333", false},
      {"the other's down topic", "down/production/222", true},
      {"every camera's down topics", "down/production/#", true},
      {"one level of down topics", "down/production/+", true},
      {"everything", "#", true},
      {"the cameras' up topics", "up/production/+", true},
  };
  for (const auto& c : crossings) {
    SCOPED_TRACE(c.name);
    if (c.subscribe) {
      EXPECT_NE(a.subscribe(c.topic), -1);
    } else {
      a.publish_to(c.topic, R"({"messageId":5,"requests":{"factoryReset":{"execute":true}}})");
    }
  }
  // The cloud's request to the other camera reaches it alone, and first:
  // the forged one never did.
  ASSERT_EQ(ctl("instant takePhoto 222"), 0);
  EXPECT_EQ(b.next(), R"({"requests":{"takePhoto":{"execute":true}}})");
  EXPECT_EQ(b.next(1s), "");
  b.publish(R"({"messageId":9})");
  EXPECT_NE(b.next().find("\"messageId\":9"), std::string::npos);
  EXPECT_EQ(a.next(1s), "") << "a camera heard the other's messages";
  // Its own topics still work: the cloud heard only what it sent there.
  EXPECT_EQ(a.subscribe("down/production/111"), 0);
  a.publish(R"({"messageId":8})");
  EXPECT_NE(a.next().find("\"messageId\":8"), std::string::npos);
  EXPECT_EQ(read_file(dir_ + "/mqtt/topics.log"), "0001 up/production/222\n0002 up/production/111\n");
  EXPECT_GE(broker_.log_count("Denied PUBLISH from 111"), 3) << broker_.log();

  // The fleet's probe makes the same crossings and finds each refused.
  ASSERT_TRUE(testsupport::write_file(dir_ + "/mqtt_port", std::to_string(broker_.port()) + "\n"));
  const std::string out = root_.path("/cross.out");
  testsupport::Child probe;
  ASSERT_TRUE(probe.start({testsupport::build_path("sim/cloud/cloudsim"), "cross", dir_, "111", "222"}, {}, out));
  // While it listens, the other camera and the cloud talk.
  ASSERT_TRUE(testsupport::wait_until([&] { return count(read_file(out), "publishes to") == 2; }, 30s));
  std::this_thread::sleep_for(200ms);
  b.publish(R"({"messageId":10})");
  EXPECT_NE(b.next().find("\"messageId\":10"), std::string::npos);
  const int st = probe.wait(60s);
  const std::string said = read_file(out);
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
  EXPECT_EQ(count(said, "refused: camera-111 "), 6) << said;
  EXPECT_EQ(count(said, "CROSSED"), 0) << said;
}

TEST_F(CloudMqtt, MakesCameraClientCertificatesForPlainNamesOnly) {
  std::string out;
  ASSERT_EQ(ctl("client-cert camera-352099001761481", &out), 0) << out;
  EXPECT_NE(read_file(dir_ + "/camera-352099001761481.crt").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(read_file(dir_ + "/camera-352099001761481.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // Covers a parent folder, a leading dot, a slash, no name at all and one word too many.
  for (const char* bad : {"client-cert ../x", "client-cert .hidden", "client-cert a/b", "client-cert", "client-cert a b"}) {
    EXPECT_EQ(ctl(bad, &out), 1) << bad;
  }
  // Taken literally, "../x" would have put the file here, one level above the cloud's folder.
  EXPECT_FALSE(testsupport::file_exists(world_ + "/x.crt"));
}

}  // namespace
