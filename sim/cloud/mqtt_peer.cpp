#include "sim/cloud/mqtt_peer.h"

#include <MQTTClient.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "sim/cloud/certs.h"

namespace simcloud {
namespace {

struct Peer {
  // Set before the worker starts and only read afterwards, like uri, ca, cert and key at the end,
  // so reading them needs no lock.
  MqttPeerOptions opt;
  std::mutex m;  // everything below
  std::condition_variable cv;
  MQTTClient client = nullptr;
  // Atomic because on_lost clears it and the worker's shutdown reads it without the mutex.
  std::atomic<bool> connected{false};
  // While set, documents are still recorded but get no answer.
  bool silent = false;
  // Text of a JSON object whose keys are merged into each answer; empty for none.
  std::string replyExtra;
  std::deque<std::pair<std::string, std::string>> received;  // topic, payload; waiting for the worker
  std::string lastThing;  // the camera heard last (filters with '+')
  // Also numbers the stored files. It starts at 0 in each process, so a new run writes over
  // 0001.json.
  int count = 0;
  std::string last;
  std::atomic<bool> run{false};
  std::thread worker;
  std::string uri, ca, cert, key;
};

Peer g;

// Only flags the loss; the worker sees the flag and connects again.
void on_lost(void*, char*) {
  g.connected = false;
  g.cv.notify_all();
}

int on_message(void*, char* topic, int topicLen, MQTTClient_message* msg) {
  {
    std::lock_guard<std::mutex> lock(g.m);
    // The library gives a length of 0 unless the topic holds a NUL character.
    std::string t = topicLen > 0 ? std::string(topic, static_cast<std::size_t>(topicLen)) : std::string(topic);
    g.received.emplace_back(std::move(t),
                            std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
  }
  g.cv.notify_all();
  // Topic and payload are copied by now. Returning 1 tells the library the message was taken,
  // which makes freeing both the callback's duty.
  MQTTClient_freeMessage(&msg);
  MQTTClient_free(topic);
  return 1;
}

// Empty levels are kept: "a//b" gives "a", "" and "b", and an empty topic gives one empty level.
std::vector<std::string> levels(const std::string& topic) {
  std::vector<std::string> v(1);
  for (char c : topic) {
    if (c == '/') {
      v.emplace_back();
    } else {
      v.back() += c;
    }
  }
  return v;
}

// The camera a topic came from: its level where the "up" filter has '+'
// ("" for a filter without one).
std::string thing_of(const std::string& topic) {
  std::vector<std::string> f = levels(g.opt.up), t = levels(topic);
  // With the filter "cam/+/up", the topic "cam/c7/up" gives "c7". The other levels aren't
  // compared, as the broker delivers only what matches the filter.
  for (std::size_t i = 0; i < f.size() && i < t.size(); ++i)
    if (f[i] == "+") return t[i];
  return "";
}

// The "down" topic of a camera: the filter with its '+' level replaced.
std::string down_of(const std::string& thing) {
  std::vector<std::string> f = levels(g.opt.down);
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) out += (i > 0 ? "/" : "") + (f[i] == "+" ? thing : f[i]);
  return out;
}

bool per_camera() { return g.opt.down.find('+') != std::string::npos; }

// With g.m held. To the camera `thing` (down filters with '+'), else to
// the one "down" topic.
int publish_locked(const std::string& text, const std::string& thing = "") {
  // -1 means nothing was sent and differs from MQTTCLIENT_SUCCESS, which callers compare with.
  if (g.client == nullptr || !g.connected) return -1;
  // Without a named camera the message goes to the one heard last; if none was heard, a "down"
  // filter with '+' has no topic to send to.
  const std::string who = thing.empty() ? g.lastThing : thing;
  if (per_camera() && who.empty()) return -1;
  const std::string topic = per_camera() ? down_of(who) : g.opt.down;
  MQTTClient_message msg = MQTTClient_message_initializer;
  msg.payload = const_cast<char*>(text.data());
  msg.payloadlen = static_cast<int>(text.size());
  msg.qos = 0;
  msg.retained = 0;
  return MQTTClient_publishMessage(g.client, topic.c_str(), &msg, nullptr);
}

}  // namespace

MQTTClient_SSLOptions broker_tls(const std::string& ca, const std::string& cert, const std::string& key) {
  MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
  ssl.trustStore = ca.c_str();
  ssl.keyStore = cert.c_str();
  ssl.privateKey = key.c_str();
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;
  ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  return ssl;
}

namespace {

bool connect_locked() {
  if (g.client == nullptr &&
      MQTTClient_create(&g.client, g.uri.c_str(), "cloudsim", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
          MQTTCLIENT_SUCCESS)
    return false;
  MQTTClient_setCallbacks(g.client, nullptr, on_lost, on_message, nullptr);
  MQTTClient_SSLOptions ssl = broker_tls(g.ca, g.cert, g.key);
  MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
  o.keepAliveInterval = 30;
  o.cleansession = 1;
  o.connectTimeout = 5;
  o.ssl = &ssl;
  if (MQTTClient_connect(g.client, &o) != MQTTCLIENT_SUCCESS) return false;
  if (MQTTClient_subscribe(g.client, g.opt.up.c_str(), 0) != MQTTCLIENT_SUCCESS) {
    MQTTClient_disconnect(g.client, 100);
    return false;
  }
  g.connected = true;
  return true;
}

// Records one document and answers it.
void handle(const std::string& topic, const std::string& text) {
  std::lock_guard<std::mutex> lock(g.m);
  ++g.count;
  g.last = text;
  const std::string thing = thing_of(topic);
  if (!thing.empty()) g.lastThing = thing;
  char name[32];
  std::snprintf(name, sizeof name, "/mqtt/%04d.json", g.count);
  std::ofstream(g.opt.dir + name, std::ios::binary) << text << "\n";
  char number[16];
  std::snprintf(number, sizeof number, "%04d", g.count);
  std::ofstream(g.opt.dir + "/mqtt/topics.log", std::ios::app) << number << " " << topic << "\n";
  json_object* doc = json_tokener_parse(text.c_str());
  json_object* id = nullptr;
  if (!g.silent && doc != nullptr && json_object_object_get_ex(doc, "messageId", &id)) {
    json_object* reply = nullptr;
    if (g.opt.answer && json_object_is_type(doc, json_type_object)) reply = json_tokener_parse(g.opt.answer(text, thing).c_str());
    if (reply == nullptr || !json_object_is_type(reply, json_type_object)) {
      json_object_put(reply);
      reply = json_object_new_object();
    }
    if (json_object* extra = g.replyExtra.empty() ? nullptr : json_tokener_parse(g.replyExtra.c_str())) {
      json_object_object_foreach(extra, key, value) json_object_object_add(reply, key, json_object_get(value));
      json_object_put(extra);
    }
    json_object_object_add(reply, "messageId", json_object_get(id));
    publish_locked(json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN), thing);
    json_object_put(reply);
  }
  json_object_put(doc);
}

void work() {
  while (g.run.load()) {
    std::unique_lock<std::mutex> lock(g.m);
    if (!g.connected) {
      bool up = connect_locked();
      if (!up) {
        // The wait releases the mutex between attempts, and a stop ends it early.
        g.cv.wait_for(lock, std::chrono::milliseconds(200), [] { return !g.run.load(); });
        continue;
      }
    }
    // on_lost notifies without the mutex, so a wakeup can be missed; the timeout limits the delay
    // to 200 ms.
    g.cv.wait_for(lock, std::chrono::milliseconds(200),
                  [] { return !g.run.load() || !g.received.empty() || !g.connected; });
    while (!g.received.empty()) {
      auto [topic, t] = std::move(g.received.front());
      g.received.pop_front();
      // handle takes the same mutex, which isn't recursive. Messages can be queued meanwhile, and
      // the loop picks them up, even after a stop was asked for.
      lock.unlock();
      handle(topic, t);
      lock.lock();
    }
  }
  MQTTClient client = nullptr;
  {
    // With the handle taken out of g, a control word that comes during shutdown gets -1 from
    // publish_locked instead of using a destroyed client.
    std::lock_guard<std::mutex> lock(g.m);
    client = g.client;
    g.client = nullptr;
  }
  // Outside the lock: the library's receiving thread may be waiting for it.
  if (client != nullptr) {
    if (g.connected) MQTTClient_disconnect(client, 200);
    MQTTClient_destroy(&client);
  }
  g.connected = false;
}

std::string rest(const std::vector<std::string>& w, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
  return s;
}

}  // namespace

// True means the worker runs, not that the broker was reached; it keeps trying, so the broker may
// come up later. Must not be called again before mqttPeer_stop, since assigning to a running
// std::thread ends the process.
bool mqttPeer_start(const MqttPeerOptions& options, std::string* why) {
  if (!make_client_cert(options.dir, kCloudClient, why)) return false;
  mkdir((options.dir + "/mqtt").c_str(), 0755);
  g.opt = options;
  g.uri = "ssl://localhost:" + std::to_string(options.port);
  g.ca = options.dir + "/" + kCaFile;
  g.cert = options.dir + "/" + kCloudClient + ".crt";
  g.key = options.dir + "/" + kCloudClient + ".key";
  // Set before the thread starts, or its loop could end at once.
  g.run.store(true);
  g.worker = std::thread(work);
  return true;
}

void mqttPeer_stop() {
  // The exchange makes a second call, or one without a start, do nothing.
  if (!g.run.exchange(false)) return;
  g.cv.notify_all();
  if (g.worker.joinable()) g.worker.join();
}

// Returns false for words that belong to another handler, so the caller goes on looking; true
// means handled here, with the outcome in *ok.
bool mqttPeer_control(const std::vector<std::string>& w, std::string& out, bool* ok) {
  if (w.empty() || (w[0] != "mqtt" && w[0] != "instant")) return false;
  *ok = false;
  if (!g.run.load()) {
    out = "no MQTT broker given";
    return true;
  }
  std::lock_guard<std::mutex> lock(g.m);
  // "instant snap c7 count=3" sends {"requests":{"snap":{"execute":true,"count":3}}} to camera c7.
  // A word without '=' names the camera, and the last such word counts.
  if (w[0] == "instant" && w.size() >= 2) {
    json_object* o = json_object_new_object();
    json_object* reqs = json_object_new_object();
    json_object* cmd = json_object_new_object();
    json_object_object_add(cmd, "execute", json_object_new_boolean(1));
    std::string camera;
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::size_t eq = w[i].find('=');
      if (eq == std::string::npos) {
        camera = w[i];
        continue;
      }
      // KEY=VALUE: a whole number is a number, anything else a text.
      const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
      char* end = nullptr;
      long long n = std::strtoll(value.c_str(), &end, 10);
      // "12" is a number and "12a" a text. The empty value needs its own test, because strtoll
      // stops at its terminator just as after a whole number.
      const bool number = !value.empty() && *end == '\0';
      json_object_object_add(cmd, key.c_str(),
                             number ? json_object_new_int64(n) : json_object_new_string(value.c_str()));
    }
    json_object_object_add(reqs, w[1].c_str(), cmd);
    // Each add hands over ownership, so releasing o frees all three objects.
    json_object_object_add(o, "requests", reqs);
    *ok = publish_locked(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), camera) == MQTTCLIENT_SUCCESS;
    json_object_put(o);
    if (!*ok) out = g.connected && per_camera() && camera.empty() && g.lastThing.empty() ? "no camera heard yet" : "not connected";
    return true;
  }
  const std::string c = w.size() > 1 ? w[1] : "";
  if (c == "silent" && w.size() == 3) {
    g.silent = w[2] == "on";
    *ok = true;
  } else if (c == "reply" && w.size() >= 3) {
    // Parsed only to check it; handle parses the kept text again for each answer.
    json_object* o = json_tokener_parse(rest(w, 2).c_str());
    *ok = o != nullptr && json_object_is_type(o, json_type_object);
    json_object_put(o);
    if (*ok)
      g.replyExtra = rest(w, 2);
    else
      out = "not a JSON object";
  } else if (c == "send" && w.size() >= 3) {
    *ok = publish_locked(rest(w, 2)) == MQTTCLIENT_SUCCESS;
    if (!*ok) out = "not connected";
  } else if (c == "big" && w.size() == 3) {
    std::size_t n = std::strtoul(w[2].c_str(), nullptr, 10);
    // 1000 gives 988 x's; the test keeps a size below 12 from wrapping round to a huge one.
    std::string text = "{\"pad\":\"" + std::string(n > 12 ? n - 12 : 0, 'x') + "\"}";
    *ok = publish_locked(text) == MQTTCLIENT_SUCCESS;
    if (!*ok) out = "not connected";
  } else if (c == "count" && w.size() == 2) {
    out = std::to_string(g.count);
    *ok = true;
  } else if (c == "last" && w.size() == 2) {
    out = g.last;
    *ok = true;
  } else if (c == "connected" && w.size() == 2) {
    out = g.connected.load() ? "yes" : "no";
    *ok = true;
  } else {
    out = "unknown mqtt command";
  }
  return true;
}

}  // namespace simcloud
