// cloudsim: the cloud's REST API, over HTTPS on loopback.
//
//   cloudsim --world WORLD [--port N]     folder WORLD/cloud
//   cloudsim --dir DIR [--port N]         DIR inside SIM_WORLD or DEVICE_ROOT
//
// The cloud folder holds the test certificates are
// made there when missing (ca.crt is the CA the camera trusts), the chosen
// port is written to DIR/port and printed as "port N", and everything the
// camera sent is kept: DIR/requests.log (one line per request: method, path,
// status), DIR/documents/NNNN.json (camera documents) and DIR/uploads/NAME
// (uploaded files). Each camera's share of them is kept under its IMEI too:
// DIR/cameras/IMEI/requests.log, DIR/cameras/IMEI/documents/NNNN.json and
// DIR/cameras/IMEI/uploads/NAME (the upload endpoints a camera's document
// gets carry "?camera=IMEI"), so that one cloud serves a fleet; the flat
// folders are those of every camera (a fleet's same-named uploads replace
// each other there). The control socket DIR/control takes, one per line:
//
//   token TEXT                 the token to hand out (default "test-token-1")
//   auto_uploads on|off        answer listed "uploads" with upload endpoints
//   reply JSON                 keys merged into every camera reply (a "config"
//                              without "ssl" gets this cloud's own host, as
//                              the cloud's full configuration carries it)
//   next ROUTE ACTION...       one-shot fault for the next request of ROUTE
//   always ROUTE ACTION...     fault for every request of ROUTE
//   clear                      forget every fault
//   count ROUTE                requests seen on ROUTE
//   last ROUTE                 method, path, headers and body of the last one
//                              (of an upload: its size and file, kept on disk only)
//   memory                     "peak_kb N" and "rss_kb N": the cloud's peak and
//                              present resident memory
//   command NAME [IMEI]        ask for the camera command NAME
//                              ({"NAME":{"execute":true}} in "requests") in
//                              every camera reply (of camera IMEI only) until
//                              a document reports its "result"
//   update VERSION NAME [bad|nosig]
//                              ask for an update: DIR/files/NAME, signed with
//                              DIR/update_key.pem (or a wrong or no
//                              signature), in every camera reply until a
//                              document resets it ({"update":{"execute":false}})
//   update-modem NAME [bad|nosig]
//                              the same for the modem firmware package
//                              DIR/files/NAME ("updateModem", no version)
//
// ROUTE: token, camera, upload, download, any. ACTION: status N [BODY],
// delay MS, close (no response), malformed, redirect URL, drip MS (one byte
// of the reply every MS ms), oversize BYTES, notoken (a reply without
// "token"). SIGTERM or SIGINT ends it.
//
// With --mqtt-port N --mqtt-up TOPIC --mqtt-down TOPIC it also joins the
// broker on loopback port N as the cloud (mqtt_peer.h: "instant NAME" and
// the "mqtt ..." control words); "client-cert NAME" makes a broker client
// certificate DIR/NAME.crt and DIR/NAME.key of the cloud's CA (a camera's).
//
//   cloudsim broker-conf DIR PORT
//
// makes the broker's files in DIR and ends: the certificates, the cloud's
// client certificate, DIR/mosquitto.conf for loopback port PORT and the
// broker's ACL (each camera certificate only its own topics).
//
//   cloudsim cross DIR THING OTHER
//
// tries, with camera THING's certificate, the topics of camera OTHER and
// wildcards on the broker of DIR; one line per crossing, status 0 when
// every one was refused (crossings.h).
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <httplib.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/cloud/certs.h"
#include "sim/cloud/crossings.h"
#include "sim/cloud/update_sign.h"
#include "sim/common/world.h"
#include "sim/cloud/mqtt_peer.h"
#include "sim/common/control.h"
#include "sim/common/loop.h"

namespace {

struct Fault {
  std::vector<std::string> words;  // action and arguments
};

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
};

struct State {
  std::mutex m;
  std::string dir;
  int port = 0;
  std::string token = "test-token-1";
  bool autoUploads = true;
  std::string replyExtra;  // JSON object text
  std::map<std::string, std::deque<Fault>> next;
  std::map<std::string, Fault> always;
  std::map<std::string, int> count;
  std::map<std::string, Seen> last;
  int documents = 0;
  std::map<std::string, int> cameraDocuments;  // documents kept per camera
  std::string update;  // the "update" request (JSON), or ""
  std::string updateModem;  // the "updateModem" request (JSON), or ""
  std::vector<std::string> commands;  // camera commands asked for, not yet answered
  std::map<std::string, std::vector<std::string>> cameraCommands;  // the same, of one camera (IMEI)
};

State g;

bool bare_name(const std::string& n) {
  return !n.empty() && n.size() < 256 && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

// Counts the request and keeps it as the last of its route; `body` stands
// for the request's own body when given (an upload's is kept on disk only).
void record(const std::string& route, const httplib::Request& req, const std::string* body = nullptr) {
  std::lock_guard<std::mutex> lock(g.m);
  g.count[route]++;
  g.last[route] = Seen{req.method, req.path, body != nullptr ? *body : req.body, req.headers};
}

// The camera a request is of: the IMEI of a token or camera route, the
// "camera" parameter of an upload; "" when it names none (or not a bare name).
std::string camera_of(const httplib::Request& req) {
  std::string imei;
  if (req.path.rfind("/camapi/", 0) == 0 && req.matches.size() > 1)
    imei = req.matches[1];
  else if (req.has_param("camera"))
    imei = req.get_param_value("camera");
  return bare_name(imei) ? imei : "";
}

// The folder of a camera's share, made on first use. Called with g.m held.
std::string camera_dir(const std::string& imei, const char* sub) {
  std::string d = g.dir + "/cameras";
  mkdir(d.c_str(), 0755);
  d += "/" + imei;
  mkdir(d.c_str(), 0755);
  if (sub != nullptr) {
    d += sub;
    mkdir(d.c_str(), 0755);
  }
  return d;
}

void log_line(const httplib::Request& req, int status) {
  std::lock_guard<std::mutex> lock(g.m);
  std::string line = req.method + " " + req.path + " " + std::to_string(status < 0 ? 200 : status) + "\n";
  std::ofstream(g.dir + "/requests.log", std::ios::app) << line;
  if (std::string imei = camera_of(req); !imei.empty())
    std::ofstream(camera_dir(imei, nullptr) + "/requests.log", std::ios::app) << line;
}

bool take_fault(const std::string& route, Fault& f) {
  std::lock_guard<std::mutex> lock(g.m);
  for (const std::string& r : {route, std::string("any")}) {
    auto& q = g.next[r];
    if (!q.empty()) {
      f = q.front();
      q.pop_front();
      return true;
    }
    auto a = g.always.find(r);
    if (a != g.always.end()) {
      f = a->second;
      return true;
    }
  }
  return false;
}

// Closes the connection of `req` without an answer: its socket is the one
// whose peer is the request's remote port.
void drop_connection(const httplib::Request& req) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == req.remote_port)
      shutdown(fd, SHUT_RDWR);
  }
  closedir(d);
}

// Applies a fault; true when it produced the whole answer.
bool apply_fault(const std::string& route, const httplib::Request& req, httplib::Response& res) {
  Fault f;
  if (!take_fault(route, f) || f.words.empty()) return false;
  const std::string& a = f.words[0];
  auto arg = [&](std::size_t i) { return i < f.words.size() ? f.words[i] : std::string(); };
  if (a == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg(1).c_str())));
    return false;
  }
  if (a == "status") {
    res.status = std::atoi(arg(1).c_str());
    std::string body = arg(2);
    for (std::size_t i = 3; i < f.words.size(); ++i) body += " " + f.words[i];
    // These answers have no body (one would be read as the next answer).
    if (res.status != 204 && res.status != 304 && res.status >= 200) res.set_content(body.empty() ? "{}" : body, "application/json");
    return true;
  }
  if (a == "close") {
    drop_connection(req);
    res.status = 500;
    return true;
  }
  if (a == "malformed") {
    res.set_content("{\"token\": \"abc\", \"uploads\": [", "application/json");
    return true;
  }
  if (a == "notoken") {
    res.set_content("{\"tok\": \"abc\"}", "application/json");
    return true;
  }
  if (a == "redirect") {
    res.set_redirect(arg(1), 302);
    return true;
  }
  if (a == "drip") {
    long ms = std::atol(arg(1).c_str());
    res.set_content_provider(64, "application/json", [ms](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      char c = offset == 0 ? '{' : (offset == 63 ? '}' : ' ');
      sink.write(&c, 1);
      return true;
    });
    return true;
  }
  if (a == "oversize") {
    std::size_t n = std::strtoul(arg(1).c_str(), nullptr, 10);
    std::string body = "{\"token\": \"" + std::string(n, 'x') + "\"}";
    res.set_content(body, "application/json");
    return true;
  }
  res.status = 500;
  return true;
}

std::string self_host() { return "https://127.0.0.1:" + std::to_string(g.port); }

// An asked-for update (request `name`, JSON text `asked`) goes into the
// reply until the document resets it. Called with g.m held.
void add_update(json_object* doc, json_object* reply, const char* name, std::string& asked) {
  json_object *requests = nullptr, *update = nullptr, *execute = nullptr;
  if (json_object_object_get_ex(doc, "requests", &requests) && json_object_object_get_ex(requests, name, &update) &&
      json_object_object_get_ex(update, "execute", &execute) && !json_object_get_boolean(execute))
    asked.clear();
  json_object* ask = asked.empty() ? nullptr : json_tokener_parse(asked.c_str());
  if (ask == nullptr) return;
  json_object* into = nullptr;
  if (!json_object_object_get_ex(reply, "requests", &into)) {
    into = json_object_new_object();
    json_object_object_add(reply, "requests", into);
  }
  json_object_object_add(into, name, ask);
}

// The "update" request for DIR/files/NAME (w: update VERSION NAME [mode]),
// or the "updateModem" one (w: update-modem NAME [mode]).
bool make_update(const std::vector<std::string>& w, std::string& out) {
  const bool modem = w[0] == "update-modem";
  const std::size_t at = modem ? 1 : 2;
  const std::string& name = w[at];
  std::string mode = w.size() > at + 1 ? w[at + 1] : "";
  std::string sig = simcloud::sign_file(g.dir + "/" + simcloud::kUpdateKey, g.dir + "/files/" + name);
  if (!bare_name(name) || sig.empty()) {
    out = "cannot sign files/" + name;
    return false;
  }
  if (mode == "bad") sig[sig.size() / 2] = sig[sig.size() / 2] == 'A' ? 'B' : 'A';
  json_object* e = json_object_new_object();
  if (!modem) json_object_object_add(e, "name", json_object_new_string(name.c_str()));
  json_object_object_add(e, "host", json_object_new_string(self_host().c_str()));
  json_object_object_add(e, "path", json_object_new_string(("/download/" + name).c_str()));
  json_object_object_add(e, "verb", json_object_new_string("GET"));
  if (mode != "nosig") json_object_object_add(e, "signature", json_object_new_string(sig.c_str()));
  json_object* content = json_object_new_array();
  json_object_array_add(content, e);
  json_object* u = json_object_new_object();
  json_object_object_add(u, "execute", json_object_new_boolean(1));
  if (!modem) json_object_object_add(u, "value", json_object_new_string(w[1].c_str()));
  json_object_object_add(u, "content", content);
  (modem ? g.updateModem : g.update) = json_object_to_json_string_ext(u, JSON_C_TO_STRING_PLAIN);
  json_object_put(u);
  return true;
}

// The camera commands asked for go into the reply until a document carries
// their result. Called with g.m held.
void add_commands(json_object* doc, json_object* reply, const std::string& imei) {
  json_object* results = nullptr;
  std::vector<std::string>& own = g.cameraCommands[imei];
  if (json_object_object_get_ex(doc, "requests", &results)) {
    auto answered = [&](const std::string& name) {
      json_object* c = nullptr;
      return json_object_object_get_ex(results, name.c_str(), &c) && json_object_object_get_ex(c, "result", nullptr);
    };
    std::erase_if(g.commands, answered);
    std::erase_if(own, answered);
  }
  std::vector<std::string> asked = g.commands;
  for (const std::string& name : own)
    if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
  if (asked.empty()) return;
  json_object* into = nullptr;
  if (!json_object_object_get_ex(reply, "requests", &into)) {
    into = json_object_new_object();
    json_object_object_add(reply, "requests", into);
  }
  for (const std::string& name : asked) {
    json_object* ask = json_object_new_object();
    json_object_object_add(ask, "execute", json_object_new_boolean(1));
    json_object_object_add(into, name.c_str(), ask);
  }
}

void on_token(const httplib::Request& req, httplib::Response& res) {
  record("token", req);
  if (!apply_fault("token", req, res)) {
    std::lock_guard<std::mutex> lock(g.m);
    json_object* o = json_object_new_object();
    json_object_object_add(o, "token", json_object_new_string(g.token.c_str()));
    res.set_content(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN), "application/json");
    json_object_put(o);
  }
  log_line(req, res.status);
}

// Keeps a camera document (DIR/documents/NNNN.json, and in the camera's
// share when it names one). With g.m held.
void record_document_locked(const std::string& body, const std::string& imei) {
  char name[32];
  std::snprintf(name, sizeof name, "/documents/%04d.json", ++g.documents);
  std::ofstream(g.dir + name) << body << "\n";
  if (!imei.empty()) {
    char own[32];
    std::snprintf(own, sizeof own, "/%04d.json", ++g.cameraDocuments[imei]);
    std::ofstream(camera_dir(imei, "/documents") + own) << body << "\n";
  }
}

// The cloud's answer to a camera document, whichever way it came (HTTPS
// or MQTT). With g.m held; the caller releases it.
json_object* camera_reply_locked(json_object* doc, const std::string& imei) {
  json_object* reply = g.replyExtra.empty() ? nullptr : json_tokener_parse(g.replyExtra.c_str());
  if (reply == nullptr) reply = json_object_new_object();
  json_object* config = nullptr;
  if (json_object_object_get_ex(reply, "config", &config) && json_object_is_type(config, json_type_object) &&
      !json_object_object_get_ex(config, "ssl", nullptr)) {
    json_object* ssl = json_object_new_object();
    json_object_object_add(ssl, "host", json_object_new_string(("127.0.0.1:" + std::to_string(g.port)).c_str()));
    json_object_object_add(config, "ssl", ssl);
  }
  add_update(doc, reply, "update", g.update);
  add_update(doc, reply, "updateModem", g.updateModem);
  add_commands(doc, reply, imei);
  json_object* listed = nullptr;
  if (g.autoUploads && json_object_object_get_ex(doc, "uploads", &listed) &&
      json_object_is_type(listed, json_type_array)) {
    json_object* ups = json_object_new_array();
    for (std::size_t i = 0; i < json_object_array_length(listed); ++i) {
      json_object* n = nullptr;
      if (!json_object_object_get_ex(json_object_array_get_idx(listed, i), "name", &n)) continue;
      json_object* u = json_object_new_object();
      json_object_object_add(u, "name", json_object_get(n));
      json_object_object_add(u, "host", json_object_new_string(self_host().c_str()));
      std::string path = "/upload/" + std::string(json_object_get_string(n));
      if (!imei.empty()) path += "?camera=" + imei;
      json_object_object_add(u, "path", json_object_new_string(path.c_str()));
      json_object_object_add(u, "verb", json_object_new_string("PUT"));
      json_object* hs = json_object_new_array();
      json_object* h = json_object_new_object();
      json_object_object_add(h, "name", json_object_new_string("Content-Type"));
      json_object_object_add(h, "value", json_object_new_string("image/jpeg"));
      json_object_array_add(hs, h);
      json_object_object_add(u, "headers", hs);
      json_object_array_add(ups, u);
    }
    json_object_object_add(reply, "uploads", ups);
  }
  return reply;
}

// A document published over MQTT: kept and answered as the camera route
// answers it.
std::string mqtt_camera_reply(const std::string& body, const std::string& thing) {
  // A camera's thing name is its IMEI.
  const std::string imei = bare_name(thing) ? thing : "";
  json_object* doc = json_tokener_parse(body.c_str());
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g.m);
    record_document_locked(body, imei);
    json_object* reply = camera_reply_locked(doc, imei);
    text = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN);
    json_object_put(reply);
  }
  json_object_put(doc);
  return text;
}

void on_camera(const httplib::Request& req, httplib::Response& res) {
  record("camera", req);
  json_object* doc = json_tokener_parse(req.body.c_str());
  {
    std::lock_guard<std::mutex> lock(g.m);
    record_document_locked(req.body, camera_of(req));
  }
  if (!apply_fault("camera", req, res)) {
    std::lock_guard<std::mutex> lock(g.m);
    if (req.get_header_value("Authorization") != "Bearer " + g.token) {
      res.status = 401;
      res.set_content("{}", "application/json");
    } else {
      json_object* reply = camera_reply_locked(doc, camera_of(req));
      res.set_content(json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN), "application/json");
      json_object_put(reply);
    }
  }
  json_object_put(doc);
  log_line(req, res.status);
}

// An upload's body goes straight to a file as it arrives (a fleet's large
// uploads never sit in memory): DIR/uploads/NAME, and the same file under
// the camera's share (a hard link, so a later upload of the same name to
// the flat folder leaves the camera's own copy).
void on_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
  std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  const bool bare = bare_name(name);
  const std::string part = g.dir + "/uploads/.part-" + std::to_string(req.remote_port) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(&req));
  std::size_t size = 0;
  bool written = true;
  {
    std::ofstream out;
    if (bare) out.open(part, std::ios::binary | std::ios::trunc);
    content([&](const char* data, std::size_t n) {
      size += n;
      if (bare) written = static_cast<bool>(out.write(data, static_cast<std::streamsize>(n))) && written;
      return true;
    });
    if (bare) written = static_cast<bool>(out.flush()) && written;
  }
  const std::string kept = "(" + std::to_string(size) + " bytes" + (bare ? ", uploads/" + name : "") + ")";
  record("upload", req, &kept);
  if (!apply_fault("upload", req, res)) {
    if (!bare) {
      res.status = 400;
    } else if (!written) {
      res.status = 507;
    } else {
      std::lock_guard<std::mutex> lock(g.m);
      if (std::string imei = camera_of(req); !imei.empty()) {
        const std::string own = camera_dir(imei, "/uploads") + "/" + name;
        ::unlink(own.c_str());
        if (::link(part.c_str(), own.c_str()) != 0) res.status = 507;
      }
      if (res.status != 507 && ::rename(part.c_str(), (g.dir + "/uploads/" + name).c_str()) != 0) res.status = 507;
      if (res.status != 507) res.set_content("{}", "application/json");
    }
  }
  if (bare) ::unlink(part.c_str());
  log_line(req, res.status);
}

void on_download(const httplib::Request& req, httplib::Response& res) {
  record("download", req);
  std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  if (!apply_fault("download", req, res)) {
    std::ifstream f(g.dir + "/files/" + name, std::ios::binary);
    if (!bare_name(name) || !f) {
      res.status = 404;
    } else {
      std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      res.set_content(body, "application/octet-stream");
    }
  }
  log_line(req, res.status);
}

// "peak_kb N\nrss_kb N" from /proc/self/status (VmHWM, VmRSS).
std::string memory_figures() {
  std::ifstream f("/proc/self/status");
  std::string peak = "0", rss = "0";
  for (std::string line; std::getline(f, line);) {
    auto value = [&line] {
      std::size_t at = line.find_first_of("0123456789");
      return at == std::string::npos ? std::string("0") : line.substr(at, line.find(' ', at) - at);
    };
    if (line.rfind("VmHWM:", 0) == 0) peak = value();
    if (line.rfind("VmRSS:", 0) == 0) rss = value();
  }
  return "peak_kb " + peak + "\nrss_kb " + rss;
}

// A broker client certificate of this cloud's CA: "client-cert NAME" makes
// DIR/NAME.crt and DIR/NAME.key (CN=NAME) unless they exist.
bool client_cert(const std::vector<std::string>& w, std::string& out) {
  const bool plain = w.size() == 2 && !w[1].empty() && w[1].size() <= 64 && w[1][0] != '.' &&
                     w[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                         std::string::npos;
  if (!plain) {
    out = "usage: client-cert NAME (letters, digits, '.', '_', '-')";
    return false;
  }
  std::string why;
  if (!simcloud::make_client_cert(g.dir, w[1], &why)) {
    out = why;
    return false;
  }
  out = g.dir + "/" + w[1] + ".crt\n";
  return true;
}

bool control(const std::vector<std::string>& w, std::string& out) {
  if (w.empty()) {
    out = "empty command";
    return false;
  }
  if (bool ok = false; simcloud::mqttPeer_control(w, out, &ok)) return ok;
  if (w[0] == "client-cert") return client_cert(w, out);
  std::lock_guard<std::mutex> lock(g.m);
  const std::string& c = w[0];
  auto rest = [&](std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
    return s;
  };
  static const std::vector<std::string> routes = {"token", "camera", "upload", "download", "any"};
  auto known = [&](const std::string& r) { return std::find(routes.begin(), routes.end(), r) != routes.end(); };
  if (c == "token" && w.size() == 2) {
    g.token = w[1];
    return true;
  }
  if (c == "auto_uploads" && w.size() == 2) {
    g.autoUploads = w[1] == "on";
    return true;
  }
  if (c == "reply" && w.size() >= 2) {
    json_object* o = json_tokener_parse(rest(1).c_str());
    bool ok = o != nullptr && json_object_is_type(o, json_type_object);
    json_object_put(o);
    if (!ok) {
      out = "not a JSON object";
      return false;
    }
    g.replyExtra = rest(1);
    return true;
  }
  if ((c == "next" || c == "always") && w.size() >= 3 && known(w[1])) {
    Fault f{std::vector<std::string>(w.begin() + 2, w.end())};
    if (c == "next")
      g.next[w[1]].push_back(f);
    else
      g.always[w[1]] = f;
    return true;
  }
  if (c == "update" && w.size() >= 3) return make_update(w, out);
  if (c == "update-modem" && w.size() >= 2) return make_update(w, out);
  if (c == "command" && (w.size() == 2 || (w.size() == 3 && bare_name(w[2])))) {
    std::vector<std::string>& into = w.size() == 3 ? g.cameraCommands[w[2]] : g.commands;
    if (std::find(into.begin(), into.end(), w[1]) == into.end()) into.push_back(w[1]);
    return true;
  }
  if (c == "clear") {
    g.next.clear();
    g.always.clear();
    return true;
  }
  if (c == "count" && w.size() == 2) {
    out = std::to_string(g.count[w[1]]);
    return true;
  }
  if (c == "memory" && w.size() == 1) {
    // The cloud's own figures: peak and present resident memory.
    out = memory_figures();
    return true;
  }
  if (c == "last" && w.size() == 2) {
    auto it = g.last.find(w[1]);
    if (it == g.last.end()) {
      out = "none";
      return false;
    }
    out = it->second.method + " " + it->second.path + "\n";
    for (const auto& h : it->second.headers) out += "header " + h.first + ": " + h.second + "\n";
    out += "body " + it->second.body;
    return true;
  }
  out = "unknown command";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "cross") {
    // The deliberate crossings of the fleet's checks (crossings.h).
    return simcloud::probe_crossings(argv[2], argv[3], argv[4], 2000);
  }
  if (argc == 4 && std::string(argv[1]) == "broker-conf") {
    // The broker's files for a cloud folder: certificates and mosquitto.conf.
    if (!simworld::require_world("cloudsim")) return 1;
    std::string why;
    int bport = std::atoi(argv[3]);
    if (bport <= 0 || bport > 65535 || !simcloud::write_broker_conf(argv[2], bport, &why, true) ||
        !simcloud::make_client_cert(argv[2], simcloud::kCloudClient, &why)) {
      std::fprintf(stderr, "cloudsim: broker-conf: %s\n", why.empty() ? "bad port" : why.c_str());
      return 1;
    }
    return 0;
  }
  std::string dir;
  int port = 0;
  simcloud::MqttPeerOptions mqtt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--world") {
      setenv("SIM_WORLD", argv[i + 1], 1);
      dir = std::string(argv[i + 1]) + "/cloud";
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--mqtt-port") {
      mqtt.port = std::atoi(argv[i + 1]);
    } else if (a == "--mqtt-up") {
      mqtt.up = argv[i + 1];
    } else if (a == "--mqtt-down") {
      mqtt.down = argv[i + 1];
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: cloudsim --world WORLD | --dir DIR [--port N]\n");
    return 2;
  }
  if (!simworld::require_world("cloudsim")) return 1;
  simctl::block_stop_signals();
  std::string why;
  if (!simcloud::make_certs(dir, &why)) {
    std::fprintf(stderr, "cloudsim: %s\n", why.c_str());
    return 1;
  }
  if (!simcloud::make_update_key(dir, &why)) {
    std::fprintf(stderr, "cloudsim: %s\n", why.c_str());
    return 1;
  }
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/documents").c_str(), 0755);
  mkdir((dir + "/uploads").c_str(), 0755);
  g.dir = dir;
  httplib::SSLServer server((dir + "/" + simcloud::kServerCert).c_str(), (dir + "/" + simcloud::kServerKey).c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "cloudsim: bad certificate or key\n");
    return 1;
  }
  server.Get(R"(/camapi/v3/token/([^/]+))", on_token);
  server.Put(R"(/camapi/v3/camera/([^/]+))", on_camera);
  server.Put(R"(/upload/([^/]+))", on_upload);
  server.Post(R"(/upload/([^/]+))", on_upload);
  // Each answer goes out at once, not after the peer's delayed ACK.
  server.set_tcp_nodelay(true);
  server.Get(R"(/download/([^/]+))", on_download);
  if (port != 0) {
    if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
  }
  if (port <= 0) {
    std::fprintf(stderr, "cloudsim: cannot bind a loopback port\n");
    return 1;
  }
  g.port = port;
  {
    std::string tmp = dir + "/port.tmp";
    std::ofstream(tmp) << port << "\n";
    rename(tmp.c_str(), (dir + "/port").c_str());
  }
  simctl::ControlServer ctl;
  if (ctl.start(dir + "/control", control, &why) != 0) {
    std::fprintf(stderr, "cloudsim: control socket %s: %s\n", (dir + "/control").c_str(),
                 why.empty() ? std::strerror(errno) : why.c_str());
    return 1;
  }
  if (mqtt.port > 0) {
    mqtt.dir = dir;
    mqtt.answer = mqtt_camera_reply;
    if (mqtt.up.empty() || mqtt.down.empty() || !simcloud::mqttPeer_start(mqtt, &why)) {
      std::fprintf(stderr, "cloudsim: MQTT side: %s\n", why.empty() ? "--mqtt-up and --mqtt-down needed" : why.c_str());
      return 1;
    }
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  int rc = simctl::run_until_signal(
      [&] {
        server.listen_after_bind();
        return 0;
      },
      [&] { server.stop(); });
  ctl.stop();
  simcloud::mqttPeer_stop();
  return rc;
}
