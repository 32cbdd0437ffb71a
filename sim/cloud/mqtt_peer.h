// The cloud's MQTT side in cloudsim: a client of the world's broker (with
// the cloud's own client certificate) that reads what the camera publishes
// on its "up" topic, answers each document carrying a "messageId" with that
// id on the camera's "down" topic (unless told to stay silent; with the
// keys its answer function gives: cloudsim's camera reply) and pushes
// requests there on command. What the camera published is kept in
// DIR/mqtt/NNNN.json and counted.
#pragma once

#include <MQTTClient.h>

#include <functional>
#include <string>
#include <vector>

namespace simcloud {

// The TLS options of a client of the world's broker: the cloud's CA, the
// client's certificate and key (the strings must outlive the options),
// server certificate checked, TLS 1.2.
MQTTClient_SSLOptions broker_tls(const std::string& ca, const std::string& cert, const std::string& key);

struct MqttPeerOptions {
  std::string dir;   // the cloud folder (certificates, records)
  int port = 0;      // the broker's loopback port
  std::string up;    // the camera publishes here
  std::string down;  // the camera subscribes here
  // The answer's keys for a document with a "messageId" (the cloud's
  // camera reply, given the document's text and the thing it came from);
  // none: the id alone.
  std::function<std::string(const std::string& document, const std::string& thing)> answer;
};

// Starts the client thread (it connects, and reconnects, by itself).
bool mqttPeer_start(const MqttPeerOptions& options, std::string* why);
void mqttPeer_stop();

// With a '+' level in both topics (e.g. "up/production/+" and
// "down/production/+") it serves many cameras: each answer goes to the down
// topic of the camera it answers (the level the camera's up topic has at
// the '+'), a push to the camera named or the one heard last. The topic of
// each record is listed in DIR/mqtt/topics.log ("NNNN TOPIC").
//
// Control words (after the control socket's split):
//   instant NAME [CAMERA] [KEY=VALUE]...
//                                {"requests":{"NAME":{"execute":true}}}, with
//                                the keys added to NAME's object (a whole
//                                number as a number, else a text)
//   mqtt silent on|off           answer documents with their id, or not
//   mqtt reply JSON              keys added to every answer
//   mqtt send TEXT...            TEXT as it is (any bytes but newlines)
//   mqtt big N                   a JSON object of about N bytes without id
//   mqtt count                   documents received so far
//   mqtt last                    the last one
//   mqtt connected               "yes" or "no"
// true when the words were ours (the result in *ok, output in out).
bool mqttPeer_control(const std::vector<std::string>& words, std::string& out, bool* ok);

}  // namespace simcloud
