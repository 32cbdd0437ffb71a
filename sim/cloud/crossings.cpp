/*
 * Tries a camera's certificate on topics that are not its own and reports whether the broker let
 * anything through. Publishing is judged by the broker's log, because an acknowledgement does not
 * tell whether the message was passed on. Subscribing is judged by what arrives: `arrived`
 * collects foreign topics on the MQTT library's thread while probe_crossings waits, and a mutex
 * guards the list between them. The subscriptions have to stand before cloud_says sends its test
 * message.
 */
#include "sim/cloud/crossings.h"

#include <MQTTClient.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/cloud/certs.h"
#include "sim/cloud/mqtt_peer.h"

namespace simcloud {
namespace {

// Shared by `arrived` and probe_crossings. `own` is set before the callbacks are installed and not
// changed afterwards; `others` is used under `m`.
struct Heard {
  std::mutex m;
  std::string own;                  // the camera's own down topic
  std::vector<std::string> others;  // topics of others that arrived
};

int arrived(void* context, char* topic, int, MQTTClient_message* msg) {
  auto* h = static_cast<Heard*>(context);
  {
    std::lock_guard<std::mutex> l(h->m);
    // The wildcards also cover the camera's own down topic, and a message there is no crossing.
    if (h->own != topic) h->others.emplace_back(topic);
  }
  // Returning 1 tells the library that the message is handled, which leaves freeing both the
  // message and the topic to this callback; 0 would have it delivered again.
  MQTTClient_freeMessage(&msg);
  MQTTClient_free(topic);
  return 1;
}

// Lines of the broker's log saying it denied `client` a publish to `topic`.
int denials(const std::string& dir, const std::string& client, const std::string& topic) {
  std::ifstream f(dir + "/mosquitto.log");
  // The space after the client id and the quotes round the topic keep prefixes apart: a search for
  // 'up/production/35' does not count 'up/production/352'.
  const std::string who = "Denied PUBLISH from " + client + " ", what = "'" + topic + "'";
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    n += line.find(who) != std::string::npos && line.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Connects `c` with the certificate DIR/NAME.crt (and its key).
bool connect_as(MQTTClient c, const std::string& dir, const std::string& name) {
  const std::string ca = dir + "/" + kCaFile, cert = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
  MQTTClient_SSLOptions ssl = broker_tls(ca, cert, key);
  MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
  // A clean session brings no subscriptions or queued messages from an earlier connection, which
  // would look like crossings.
  o.cleansession = 1;
  o.connectTimeout = 10;
  // `o` only points at `ssl`, which has to live until MQTTClient_connect returns.
  o.ssl = &ssl;
  return MQTTClient_connect(c, &o) == MQTTCLIENT_SUCCESS;
}

// Publishes `text` to `topic` at QoS 1; true once the broker acknowledged it.
bool publish(MQTTClient c, const std::string& topic, const std::string& text) {
  MQTTClient_message m = MQTTClient_message_initializer;
  m.payload = const_cast<char*>(text.data());
  m.payloadlen = static_cast<int>(text.size());
  m.qos = 1;
  MQTTClient_deliveryToken token = 0;
  // The wait, at most 10 s, also keeps `text` alive while the library sends it. True means
  // acknowledged, not permitted: the broker acknowledges a denied publish too.
  return MQTTClient_publishMessage(c, topic.c_str(), &m, &token) == MQTTCLIENT_SUCCESS &&
         MQTTClient_waitForCompletion(c, token, 10000) == MQTTCLIENT_SUCCESS;
}

// Publishes one message to `topic` with the cloud's certificate, when it
// has one.
void cloud_says(const std::string& dir, const std::string& topic, int port) {
  const std::string cert = dir + "/" + kCloudClient + ".crt", key = dir + "/" + kCloudClient + ".key";
  if (::access(cert.c_str(), R_OK) != 0 || ::access(key.c_str(), R_OK) != 0) return;
  const std::string uri = "ssl://localhost:" + std::to_string(port);
  // A broker closes the older of two connections with the same client id; the prefix and process
  // id keep this one apart from the probe's.
  const std::string client = "crossing-cloud-" + std::to_string(::getpid());
  MQTTClient c = nullptr;
  if (MQTTClient_create(&c, uri.c_str(), client.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS)
    return;
  if (connect_as(c, dir, kCloudClient)) {
    publish(c, topic, R"({"crossing":"cloud"})");
    MQTTClient_disconnect(c, 200);
  }
  MQTTClient_destroy(&c);
}

}  // namespace

int probe_crossings(const std::string& dir, const std::string& thing, const std::string& other, int listen_ms) {
  int port = 0;
  // A missing or unreadable port file leaves 0, which ends the probe with status 2.
  std::ifstream(dir + "/mqtt_port") >> port;
  const std::string cert = dir + "/camera-" + thing + ".crt", key = dir + "/camera-" + thing + ".key";
  if (port <= 0 || ::access(cert.c_str(), R_OK) != 0 || ::access(key.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "cloudsim: cross: no broker port or no certificate camera-%s in %s\n", thing.c_str(),
                 dir.c_str());
    return 2;
  }
  const std::string client = "crossing-" + thing + "-" + std::to_string(::getpid());
  const std::string uri = "ssl://localhost:" + std::to_string(port);
  MQTTClient c = nullptr;
  if (MQTTClient_create(&c, uri.c_str(), client.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS) {
    std::fprintf(stderr, "cloudsim: cross: no client\n");
    return 2;
  }
  Heard heard;
  heard.own = "down/production/" + thing;
  // The library takes callbacks only before connecting. With them set it receives on a thread of
  // its own, so messages arrive even while this function sleeps.
  MQTTClient_setCallbacks(c, &heard, nullptr, arrived, nullptr);
  if (!connect_as(c, dir, "camera-" + thing)) {
    std::fprintf(stderr, "cloudsim: cross: the broker took no connection as camera-%s\n", thing.c_str());
    MQTTClient_destroy(&c);
    return 2;
  }
  int crossed = 0;
  // Publishing into another camera's topics (QoS 1: the broker has judged
  // it once the acknowledgement is back).
  for (const std::string& topic : std::vector<std::string>{"up/production/" + other, "down/production/" + other}) {
    // The log may hold older denials for the same client id and topic, so only a rise counts, say
    // from 1 to 2.
    const int before = denials(dir, client, topic);
    const bool sent = publish(c, topic, R"({"crossing":"probe"})");
    bool denied = false;
    // The log line can trail the acknowledgement, so it is looked for up to 100 times, 20 ms
    // apart, about 2 s in all.
    for (int i = 0; sent && i < 100 && !denied; ++i) {
      denied = denials(dir, client, topic) > before;
      if (!denied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%s: camera-%s publishes to %s\n", denied || !sent ? "refused" : "CROSSED", thing.c_str(),
                topic.c_str());
    crossed += denied || !sent ? 0 : 1;
  }
  std::fflush(stdout);
  // Listening on another camera's topic and on wildcards.
  const std::vector<std::string> subs = {"down/production/" + other, "down/production/#", "up/production/+", "#"};
  // The results are not used, since the verdict rests on the messages that arrive.
  for (const auto& s : subs) MQTTClient_subscribe(c, s.c_str(), 0);
  // Traffic that the wildcards would bring: the cloud publishes below the
  // other camera's down topic (no camera listens there).
  cloud_says(dir, "down/production/" + other + "/crossing", port);
  std::this_thread::sleep_for(std::chrono::milliseconds(listen_ms));
  std::vector<std::string> got;
  {
    // The callback may still be adding topics, so the list is copied under the lock and printed
    // without it.
    std::lock_guard<std::mutex> l(heard.m);
    got = heard.others;
  }
  // A message does not tell which subscription brought it, so the four lines share one verdict and
  // add at most one to `crossed`.
  for (const auto& s : subs) {
    std::printf("%s: camera-%s subscribes to %s\n", got.empty() ? "refused" : "CROSSED", thing.c_str(), s.c_str());
  }
  for (const auto& t : got) std::printf("CROSSED: camera-%s heard %s\n", thing.c_str(), t.c_str());
  crossed += got.empty() ? 0 : 1;
  MQTTClient_disconnect(c, 200);
  // The client goes before `heard` leaves scope, because its callback holds a pointer to it.
  MQTTClient_destroy(&c);
  return crossed == 0 ? 0 : 1;
}

}  // namespace simcloud
