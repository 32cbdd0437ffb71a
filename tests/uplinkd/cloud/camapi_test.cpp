#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "sim/cloud/certs.h"
#include "tests/uplinkd/cloud/cloud_fixture.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/files/file_helper.h"

namespace {

// The slots take plain function pointers, which cannot capture, so the count has to live outside
// the fixture.
std::atomic<int> g_stopCalls{0};
void count_stop() { ++g_stopCalls; }

class Camapi : public cloudtest::CloudTest {
 protected:
  // Scripts a table case's fault on `route`: "" none, "!ACTION" for every
  // request, otherwise for the next one.
  void fault(const char* route, const char* action) {
    if (*action == '!')
      ctl(std::string("always ") + route + " " + (action + 1));
    else if (*action != '\0')
      ctl(std::string("next ") + route + " " + action);
  }
  void SetUp() override {
    CloudTest::SetUp();
    g_stopCalls = 0;
    camapi_testSeam().data_stopCall = count_stop;
  }
  void TearDown() override {
    CloudTest::TearDown();
  }
  // A document without uploads.
  int put_status_document() {
    json_object* doc = json_tokener_parse("{\"status\": {\"battery\": 80}}");
    camapiContext context{false, 0, false, false};
    int r = putCamera(context, doc);
    json_object_put(doc);
    return r;
  }
};

// Keeps the client's result apart from libcurl's, because many refusals happen after a transfer
// that libcurl counts as successful.
struct TokenCase {
  const char* name;
  const char* fault;  // cloudsim "next token ..." or ""
  int result;
  bool stored;
  int curlResult;
};

// A token is stored only from a successful reply with a usable string under "token"; a 500 is
// refused even though its body holds one. Everything else gives ERR_AGAIN. The body of 2000000
// bytes passes the limit of 1048576, so receiving is broken off and libcurl reports a write error.
TEST_F(Camapi, TokenTable) {
  const TokenCase cases[] = {
      {"ok", "", ERR_NONE, true, CURLE_OK},
      {"no token key", "notoken", ERR_AGAIN, false, CURLE_OK},
      {"not JSON", "malformed", ERR_AGAIN, false, CURLE_OK},
      {"token with a 500", "status 500 {\"token\":\"abc\"}", ERR_AGAIN, false, CURLE_OK},
      {"token not a string", "status 200 {\"token\":12}", ERR_AGAIN, false, CURLE_OK},
      {"empty token", "status 200 {\"token\":\"\"}", ERR_AGAIN, false, CURLE_OK},
      {"65 characters", "oversize 65", ERR_AGAIN, false, CURLE_OK},
      // libcurl retries once on a fresh connection after a dropped one.
      {"no response", "!close", ERR_AGAIN, false, CURLE_GOT_NOTHING},
      {"oversized body", "oversize 2000000", ERR_AGAIN, false, CURLE_WRITE_ERROR},
      {"redirect to http", "redirect http://127.0.0.1:1/x", ERR_AGAIN, false, CURLE_UNSUPPORTED_PROTOCOL},
      {"redirect to file", "redirect file:///etc/passwd", ERR_AGAIN, false, CURLE_UNSUPPORTED_PROTOCOL},
      {"time-out", "delay 8000", ERR_AGAIN, false, CURLE_OPERATION_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so a token found afterwards can only come from this reply.
    config_setS3Token("");
    fault("token", c.fault);
    EXPECT_EQ(camapi_getToken(), c.result);
    EXPECT_EQ(curlHelper_lastResult(), c.curlResult);
    EXPECT_EQ(config_getS3Token(), c.stored ? "test-token-1" : "");
    // A bad reply or a slow server does not show that the connection is broken, so the data call
    // stays up.
    EXPECT_EQ(g_stopCalls.load(), 0);
    // Removes an "always" fault, which would otherwise spoil the following cases.
    ctl("clear");
  }
  EXPECT_GE(log_count("Reply longer than 1048576 bytes refused"), 1);
  EXPECT_GE(log_count("Get token failed: -1"), 6);
}

// The count is 2 because the redirected request goes to the same route as the first.
TEST_F(Camapi, TokenFollowsAnHttpsRedirect) {
  ctl("next token redirect " + base() + "/camapi/v3/token/other");
  EXPECT_EQ(camapi_getToken(), ERR_NONE);
  EXPECT_EQ(count("token"), 2);
}

// Six requests are the first one and five followed redirects; the next redirect ends the transfer.
TEST_F(Camapi, RedirectsAreBounded) {
  ctl("always token redirect " + base() + "/camapi/v3/token/again");
  EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
  EXPECT_EQ(curlHelper_lastResult(), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(count("token"), 6);
}

// A refused connection counts as unrecoverable and closes the data call once. The injected text
// then turns the next failure into a lookup time-out, and the count must stay at 1.
TEST_F(Camapi, ConnectionRefusedClosesTheDataCall) {
  cloud.stop();
  EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
  EXPECT_EQ(curlHelper_lastResult(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(g_stopCalls.load(), 1);
  EXPECT_EQ(log_count("Curl: unrecoverable error; closing dataCall"), 1);
  // A DNS lookup time-out is no reason to close it.
  curlHelper_injectErrorText("Resolving timed out: lookup timed out");
  EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
  EXPECT_EQ(g_stopCalls.load(), 1);
}

TEST_F(Camapi, UntrustedServerIsRefused) {
  // Another world's CA in uplinkd's bundle: the server's certificate does
  // not verify.
  std::string why;
  ASSERT_TRUE(simcloud::make_certs(root.path("/other"), &why)) << why;
  ASSERT_TRUE(testsupport::write_file(root.path("/etc/ssl/certs/ca-certificates.crt"),
                                      testsupport::read_file(root.path("/other/ca.crt"))));
  // The helper is initialised again after the bundle was replaced, so that the following transfer
  // works with the new CA.
  curlHelper_init(camapi_onCurlFatal);
  EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
  EXPECT_NE(curlHelper_lastResult(), CURLE_OK);
  // Verification fails during the TLS handshake, before any request and its contents are sent.
  EXPECT_EQ(count("token"), 0);
}

// A certificate of the trusted CA that names another host: refused.
TEST_F(Camapi, ServerNamingAnotherHostIsRefused) {
  cloud.stop();
  std::string why;
  ASSERT_TRUE(simcloud::make_server_cert_for(world + "/cloud", "other.example", &why)) << why;
  unlink((world + "/cloud/port").c_str());
  ASSERT_TRUE(cloud.start({testsupport::build_path("sim/cloud/cloudsim"), "--world", world}, {},
                          root.path("/cloudsim2.log")));
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::read_file(world + "/cloud/port").empty(); },
                                      std::chrono::seconds(30)));
  port = std::stoi(testsupport::read_file(world + "/cloud/port"));
  for (const std::string& host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    set_api_host(host + ":" + std::to_string(port));
    curlHelper_init(camapi_onCurlFatal);
    EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
    EXPECT_EQ(curlHelper_lastResult(), CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_EQ(count("token"), 0);
}

// The value is placed into a URL, so a path, user part, query or fragment would change where
// requests go. A port, if given, must lie within 1 and 65535: both 0 and 65536 are refused.
TEST_F(Camapi, ApiHostMustBeHostAndPort) {
  const struct {
    const char* host;
    bool ok;
  } cases[] = {{"api.example.com", true}, {"localhost:8443", true},  {"127.0.0.1:1", true},
               {"", false},               {"host/path", false},       {"user@host", false},
               {"host:0", false},         {"host:65536", false},      {"host:", false},
               {"a b", false},            {"host:80/x", false},       {"-host", false},
               {"host?x=1", false},       {"host#f", false},          {"h:1:2", false}};
  for (const auto& c : cases) EXPECT_EQ(camapi_isValidApiHost(c.host), c.ok) << c.host;
  // A host that fails the check gives an empty camera URL and ERR_INVALID, and nothing reaches the
  // server.
  set_api_host("127.0.0.1:" + std::to_string(port) + "/evil");
  EXPECT_EQ(camapi_getToken(), ERR_INVALID);
  EXPECT_EQ(camapi_cameraUrl(), "");
  EXPECT_EQ(count("token"), 0);
}

struct PutCase {
  const char* name;
  const char* fault;
  int result;
  bool tokenKept;
  bool notJson;  // warned as a reply that is not JSON
};

TEST_F(Camapi, PutStatusTable) {
  const PutCase cases[] = {
      {"200 JSON", "", ERR_NONE, true, false},
      {"200 not JSON", "status 200 <html>", ERR_NONE, true, true},
      {"204", "status 204", ERR_NONE, true, false},
      {"401", "status 401", ERR_ACCES, false, false},
      {"403", "status 403", ERR_ACCES, false, false},
      {"400", "status 400", ERR_COMM, true, false},
      {"500", "status 500", ERR_COMM, true, false},
      {"no response", "!close", ERR_COMM, true, false},
      {"redirect to http", "redirect http://127.0.0.1:1/", ERR_COMM, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_setS3Token("test-token-1");
    fault("camera", c.fault);
    int warned = log_count("is not JSON: taken as a reply without keys");
    EXPECT_EQ(put_status_document(), c.result);
    EXPECT_EQ(config_getS3Token(), c.tokenKept ? "test-token-1" : "");
    EXPECT_EQ(log_count("is not JSON: taken as a reply without keys") - warned, c.notJson ? 1 : 0);
    ctl("clear");
  }
  EXPECT_EQ(log_count("WARNING: curl_helper: Reply of 6 bytes is not JSON: taken as a reply without keys"), 1);
  std::string last = ctl("last camera");
  EXPECT_NE(last.find("PUT /camapi/v3/camera/352099001761481\n"), std::string::npos) << last;
  EXPECT_NE(last.find("header Authorization: Bearer test-token-1\n"), std::string::npos) << last;
  EXPECT_NE(last.find("header Content-Type: application/json\n"), std::string::npos) << last;
  EXPECT_NE(last.find("body {\"status\":{\"battery\":80}}"), std::string::npos) << last;
  // The token was emptied and saved: the next PUT fetches one first.
  config_setS3Token("");
  EXPECT_EQ(count("token"), 0);
  EXPECT_EQ(put_status_document(), ERR_NONE);
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(log_count("test-token-1"), 0) << "the bearer token reached the log";
}

// The reset bits ask the server to switch off its pending requests. If they were cleared before
// the server had accepted the document, a failed PUT would lose that message and the requests
// would stay on.
TEST_F(Camapi, ResetBitsClearedOnlyAfterDelivery) {
  config_setS3Token("test-token-1");
  config_raiseRequestUpdateReset(1 | 4);
  ctl("next camera status 500");
  camapiContext context{false, 0, false, false};
  EXPECT_EQ(camapi_sendCameraDocument(context), ERR_COMM);
  // 1 | 4 is 5, and both bits must survive the 500. The second, successful PUT clears them.
  EXPECT_EQ(config_getRequestUpdateReset() & 5, 5);
  EXPECT_EQ(camapi_sendCameraDocument(context), ERR_NONE);
  EXPECT_EQ(config_getRequestUpdateReset() & 5, 0);
  std::string last = ctl("last camera");
  EXPECT_NE(last.find("\"requests\":{\"update\":{\"execute\":false},\"updateModem\":{\"execute\":false}}"),
            std::string::npos)
      << last;
}

// The reply keeps trickling in, so the connection is never idle; the low-speed limit has to end
// it, and libcurl reports that with its time-out code. The limit is set before the helper is
// initialised again.
TEST_F(Camapi, SlowDripIsAborted) {
  curlHelper_setLowSpeedTime(1);
  curlHelper_init(camapi_onCurlFatal);
  ctl("next token drip 300");
  EXPECT_EQ(camapi_getToken(), ERR_AGAIN);
  EXPECT_EQ(curlHelper_lastResult(), CURLE_OPERATION_TIMEDOUT);
}

// Server-given transfers.
class Transfer : public Camapi {
 protected:
  // Sends the five bytes of the test photo. The result is 1 for success, 0 for a failed transfer
  // and -2 for a verb or header that is refused; -100 is kept for a photo that cannot be opened,
  // so it cannot be mistaken for any of them.
  int upload(const std::string& url, const char* verb, const char* headers_json = nullptr) {
    FILE* f = std::fopen(root.path("/photo.jpg").c_str(), "rb");
    if (f == nullptr) return -100;
    json_object* headers = headers_json != nullptr ? json_tokener_parse(headers_json) : nullptr;
    int r = curlHelper_uploadFile(url.c_str(), verb, f, 5, headers);
    // Releasing a null object does nothing in json-c, so the case without headers needs no check.
    json_object_put(headers);
    std::fclose(f);
    return r;
  }
  void SetUp() override {
    Camapi::SetUp();
    ASSERT_TRUE(testsupport::write_file(root.path("/photo.jpg"), "JPEG!"));
  }
};

TEST_F(Transfer, UploadSucceedsOnlyOn2xx) {
  EXPECT_EQ(upload(base() + "/upload/PICT0001.JPG", "PUT", "[{\"name\":\"Content-Type\",\"value\":\"image/jpeg\"}]"), 1);
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/PICT0001.JPG"), "JPEG!");
  const std::string last = ctl("last upload");
  EXPECT_NE(last.find("header Content-Type: image/jpeg\n"), std::string::npos);
  // The body goes with the request: no wait for "100 Continue".
  EXPECT_EQ(last.find("header Expect"), std::string::npos) << last;
  // libcurl sends a body that met a dropped connection once more on a fresh one.
  const char* refusals[] = {"status 403", "status 404", "status 500", "!close", "status 302"};
  for (const char* refusal : refusals) {
    fault("upload", refusal);
    EXPECT_EQ(upload(base() + "/upload/PICT0002.JPG", "PUT"), 0) << refusal;
    ctl("clear");
  }
  EXPECT_FALSE(testsupport::file_exists(world + "/cloud/uploads/PICT0002.JPG"));
}

// Verbs and headers end up as lines of the request, so CR, LF, NUL, blanks or a colon in a name
// could add or alter lines; they give -2. URLs that are not https give 0, like other failed
// transfers.
TEST_F(Transfer, SafetyTable) {
  const std::string file = root.path("/stolen");
  const struct {
    const char* name;
    std::string url;
    const char* verb;
    const char* headers;
    int result;
  } cases[] = {
      {"http URL", "http://127.0.0.1:" + std::to_string(port) + "/upload/A.JPG", "PUT", nullptr, 0},
      {"file URL", "file://" + file, "PUT", nullptr, 0},
      {"verb with CR LF", base() + "/upload/A.JPG", "PUT\r\nX-Evil: 1", nullptr, -2},
      {"verb with a blank", base() + "/upload/A.JPG", "PUT /x", nullptr, -2},
      {"empty verb", base() + "/upload/A.JPG", "", nullptr, -2},
      {"header value with CR LF", base() + "/upload/A.JPG", "PUT", "[{\"name\":\"X\",\"value\":\"a\\r\\nHost: evil\"}]", -2},
      {"header value with NUL", base() + "/upload/A.JPG", "PUT", "[{\"name\":\"X\",\"value\":\"a\\u0000b\"}]", -2},
      {"header name with a colon", base() + "/upload/A.JPG", "PUT", "[{\"name\":\"X: y\",\"value\":\"a\"}]", -2},
      {"header without value", base() + "/upload/A.JPG", "PUT", "[{\"name\":\"X\"}]", -2},
      {"header line too long", base() + "/upload/A.JPG", "PUT",
       nullptr, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = c.headers != nullptr ? c.headers : "";
    // The table holds C strings, so the long value is built here: 4100 characters, enough to pass
    // the limit for one header line.
    if (std::string(c.name) == "header line too long")
      headers = "[{\"name\":\"X\",\"value\":\"" + std::string(4100, 'v') + "\"}]";
    EXPECT_EQ(upload(c.url, c.verb, headers.empty() ? nullptr : headers.c_str()), c.result);
  }
  EXPECT_FALSE(testsupport::file_exists(file));
  EXPECT_EQ(count("upload"), 0);
  // The server can supply any URL, so a bad one must not count as a broken connection.
  EXPECT_EQ(g_stopCalls.load(), 0) << "a bad server-given URL closed the data call";
}

// The body may be written only once the status is known to be 2xx; otherwise an error page would
// be stored as firmware.
TEST_F(Transfer, DownloadWritesOnly2xxBodies) {
  ASSERT_TRUE(testsupport::write_file(world + "/cloud/files/fw.bin", "FIRMWARE"));
  const std::string out = root.path("/fw.bin");
  FILE* f = std::fopen(out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(curlHelper_downloadFile((base() + "/download/fw.bin").c_str(), "GET", f, nullptr), 1);
  // Closing writes out the buffered data, so the file must be closed before it is read.
  std::fclose(f);
  EXPECT_EQ(testsupport::read_file(out), "FIRMWARE") << curlHelper_lastResult() << " " << curlHelper_getHttpCode() << log_text();
  // Opening for writing empties the file, so whatever is found after the two failing downloads
  // would come from them.
  f = std::fopen(out.c_str(), "wb");
  ctl("next download status 500 <html>error page</html>");
  EXPECT_EQ(curlHelper_downloadFile((base() + "/download/fw.bin").c_str(), "GET", f, nullptr), 0);
  EXPECT_EQ(curlHelper_downloadFile((base() + "/download/missing.bin").c_str(), "GET", f, nullptr), 0);
  std::fclose(f);
  EXPECT_EQ(testsupport::read_file(out), "") << "an error page was written as the download";
}

TEST_F(Camapi, SyncTable) {
  auto connect = [](bool up) { modemsim::set_value("datacall", up ? "up" : "down"); };
  camapi_testSeam().statusReport = +[](json_object* doc) {
    json_object_object_add(doc, "status", json_object_new_object());
    return 0;
  };
  EXPECT_EQ(camapi_sync(4), ERR_INVALID);
  connect(false);
  EXPECT_EQ(camapi_sync(1), ERR_NETDOWN);
  EXPECT_EQ(count("token"), 0);
  connect(true);
  EXPECT_EQ(camapi_sync(0), ERR_NONE);
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(count("camera"), 1);
  // A token reset ends the synchronisation; the next one fetches a token.
  ctl("next camera status 403");
  EXPECT_EQ(camapi_sync(0), ERR_ACCES);
  EXPECT_EQ(camapi_sync(0), ERR_NONE);
  EXPECT_EQ(count("token"), 2);
  // Token replies without "token": nine attempts, then the last error.
  config_setS3Token("");
  ctl("always token notoken");
  EXPECT_EQ(camapi_sync(0), ERR_AGAIN);
  EXPECT_EQ(count("token"), 2 + 9);
  ctl("clear");
  // No response to the document is a failed synchronisation.
  ctl("always camera close");
  EXPECT_EQ(camapi_sync(0), ERR_COMM);
}

// Atomic because the synchronisation thread and the test thread both use them; they are global
// because the slot functions cannot capture.
std::atomic<int> g_published{0};
std::atomic<bool> g_mqttDown{false}, g_stopAsked{false};

// A document published over MQTT: the synchronisation lasts until its reply
// is processed (on the MQTT thread), or until MQTT goes down by itself; a
// stop that was asked for (a factory reset's) does not end the wait.
TEST_F(Camapi, SyncOverMqttLastsUntilItsReplyIsProcessed) {
  camapi_testSeam().statusReport = +[](json_object* doc) {
    json_object_object_add(doc, "status", json_object_new_object());
    return 0;
  };
  camapi_testSeam().mqtt_isStopped = +[] { return g_mqttDown.load(); };
  camapi_testSeam().mqtt_isStopRequested = +[] { return g_stopAsked.load(); };
  camapi_testSeam().mqtt_send = +[](json_object*, const camapiContext&) {
    ++g_published;
    return 0;
  };
  enum End { kReply, kLost, kStopAskedThenReply };
  for (End end : {kReply, kLost, kStopAskedThenReply}) {
    SCOPED_TRACE(end);
    g_published = 0;
    g_mqttDown = false;
    g_stopAsked = false;
    std::atomic<bool> done{false};
    std::atomic<int> result{-100};
    std::thread sync([&] {
      result = camapi_sync(1);
      done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([] { return g_published.load() == 1; }, std::chrono::seconds(30)));
    if (end == kLost) {
      g_mqttDown = true;
    } else {
      if (end == kStopAskedThenReply) {
        g_mqttDown = true;
        g_stopAsked = true;
      }
      platform::sleep_ms(40000);  // device time
      EXPECT_FALSE(done.load()) << "ended before its reply";
      // The reply: nothing to upload, no commands.
      EXPECT_EQ(camapi_processInstant(json_tokener_parse("{}"), nullptr), ERR_NONE);
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }, std::chrono::seconds(30)));
    sync.join();
    EXPECT_EQ(result.load(), ERR_NONE);
    EXPECT_EQ(count("camera"), 0) << "the document went by MQTT";
  }
}

}  // namespace

namespace {

// The reply's configuration is logged without its secrets.
TEST_F(Camapi, ReplyConfigurationIsLoggedWithoutSecrets) {
  json_object* reply = json_tokener_parse(
      "{\"config\":{\"motionDelay\":7,\"ssl\":{\"key\":\"PRIVATEKEY\"},\"s3token\":\"tok-9\","
      "\"apn\":{\"name\":\"m2m\",\"password\":\"Hunter2\"}}}");
  ASSERT_NE(reply, nullptr);
  camapiContext context{false, 1, false, false};
  EXPECT_EQ(camapi_processServerReply(context, reply), ERR_NONE);
  EXPECT_EQ(log_count("objConfig from Server: {\"motionDelay\":7,\"apn\":{\"name\":\"m2m\"}}"), 1) << log_text();
  for (const char* secret : {"Hunter2", "PRIVATEKEY", "tok-9"}) EXPECT_EQ(log_count(secret), 0) << secret;
}

// Names from the server must stay inside the upload folder. The list tries a parent path, an
// absolute path, a wildcard that would match the waiting photo, a directory and an empty name.
TEST_F(Transfer, ServerGivenNamesAreBareNames) {
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/secret"), "keep"));
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/TRANSMIT/PICT0001.JPG"), "\xFF\xD8jpeg"));
  const char* names[] = {"../secret", "/media/sdcard/secret", "PICT*.JPG", "..", ""};
  for (const char* name : names) {
    json_object* reply = json_object_new_object();
    json_object* uploads = json_object_new_array();
    json_object* u = json_object_new_object();
    // Each added object passes to its parent, so the whole reply hangs together under one owner.
    json_object_object_add(u, "name", json_object_new_string(name));
    json_object_object_add(u, "host", json_object_new_string(base().c_str()));
    json_object_object_add(u, "path", json_object_new_string("/upload/x"));
    json_object_object_add(u, "verb", json_object_new_string("PUT"));
    json_object_array_add(uploads, u);
    json_object_object_add(reply, "uploads", uploads);
    camapiContext context{false, 1, false, false};
    EXPECT_NE(camapi_processServerReply(context, reply), 0) << name;
  }
  EXPECT_EQ(count("upload"), 0);
  // A refused name must have no side effect: the file outside the folder keeps its contents, and
  // the waiting photo is neither sent nor removed.
  EXPECT_EQ(testsupport::read_file(root.path("/media/sdcard/secret")), "keep");
  EXPECT_TRUE(testsupport::file_exists(root.path("/media/sdcard/TRANSMIT/PICT0001.JPG")));
}

}  // namespace

namespace {

testsupport::CallLog g_sync;

// Synchronisations with transmit files on the card.
class CamapiSync : public Camapi {
 protected:
  void SetUp() override {
    Camapi::SetUp();
    g_sync.clear();
    const std::string bin = root.path("/var/sim/bin");
    unlink((bin + "/jpegoptim").c_str());
    ASSERT_TRUE(testsupport::write_file(bin + "/jpegoptim", "#!/bin/sh\nexit 0\n"));
    chmod((bin + "/jpegoptim").c_str(), 0755);
    config_update([](config_t& c) {
      c.transmitUser = true;
      c.transmitAuto = true;
    });
    camapi_testSeam().statusReport = +[](json_object* doc) {
      json_object_object_add(doc, "status", json_object_new_object());
      return 0;
    };
    modemsim::set_value("datacall", "up");
  }
  void TearDown() override {
    modemsim::set_value("datacall", "down");
    Camapi::TearDown();
  }
  // TRANSMIT/PICT<i>.JPG on the device.
  std::string photo(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "PICT%04d.JPG", i);
    return root.path(std::string(kTransmitFolder) + name);
  }
  // Transmit photos PICT0001.JPG.. (the later, the newer).
  void add_photos(int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string path = photo(i);
      ASSERT_TRUE(testsupport::write_file(path, "\xFF\xD8\xFF\xE0" + path + std::string(2000, 'p')));
      timespec t[2] = {{1000 + i, 0}, {1000 + i, 0}};
      utimensat(AT_FDCWD, path.c_str(), t, 0);
    }
  }
  // The names listed in camera document n (1-based).
  std::vector<std::string> listed(int n) {
    char file[64];
    std::snprintf(file, sizeof file, "/cloud/documents/%04d.json", n);
    json_object* doc = json_tokener_parse(testsupport::read_file(world + file).c_str());
    std::vector<std::string> names;
    json_object* uploads = nullptr;
    if (json_object_object_get_ex(doc, "uploads", &uploads)) {
      for (std::size_t i = 0; i < json_object_array_length(uploads); ++i) {
        json_object* name = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(uploads, i), "name", &name);
        names.push_back(json_object_get_string(name));
      }
    }
    json_object_put(doc);
    return names;
  }
  int transmit_left() {
    int n = 0;
    for (int i = 1; i <= 20; ++i) n += testsupport::file_exists(photo(i)) ? 1 : 0;
    return n;
  }
};

// While transmit files remain the next documents follow, each listing as
// many as the adapted picture count allows: 5 sent of 5 raise it to 10.
TEST_F(CamapiSync, NextDocumentsWhileTransmitFilesRemain) {
  add_photos(12);
  config_setUploadPictureCount(5);
  EXPECT_EQ(camapi_sync(1), ERR_NONE);
  EXPECT_EQ(count("camera"), 2);
  EXPECT_EQ(listed(1).size(), 5u);
  EXPECT_EQ(listed(1).front(), "PICT0012.JPG") << "the newest first";
  EXPECT_EQ(listed(2).size(), 7u);
  EXPECT_EQ(count("upload"), 12);
  EXPECT_EQ(transmit_left(), 0);
  EXPECT_EQ(config_getUploadPictureCount(), 12);
  EXPECT_FALSE(camapi_isMoreFilesPending());
}

// The picture count after uploads: all sent, the larger of sent + 5 and the
// count (at most 50); a failure, the number sent (at least 5).
TEST_F(CamapiSync, PictureCountAdaptsToTheUploads) {
  const struct {
    const char* name;
    int photos;
    int countBefore;
    const char* fault;
    int countAfter;
  } cases[] = {
      {"3 sent, count 20 stays", 3, 20, "", 20},
      {"3 sent, count 5 becomes 8", 3, 5, "", 8},
      {"8 sent, count 10 becomes 13", 8, 10, "", 13},
      {"upload refused: the number sent, at least 5", 3, 20, "always upload status 500", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl("clear");
    if (*c.fault != '\0') ctl(c.fault);
    add_photos(c.photos);
    config_setUploadPictureCount(c.countBefore);
    camapi_sync(1);
    EXPECT_EQ(config_getUploadPictureCount(), c.countAfter);
    for (int i = 1; i <= 20; ++i) unlink(photo(i).c_str());
  }
}

// A test-button synchronisation lists exactly one file, the newest; the
// others wait for the next synchronisation.
TEST_F(CamapiSync, TestButtonSyncListsOneFile) {
  add_photos(4);
  config_setUploadPictureCount(50);
  EXPECT_EQ(camapi_sync(3), ERR_NONE);
  EXPECT_EQ(count("camera"), 1);
  EXPECT_EQ(listed(1), (std::vector<std::string>{"PICT0004.JPG"}));
  EXPECT_EQ(count("upload"), 1);
  EXPECT_EQ(transmit_left(), 3);
  EXPECT_FALSE(camapi_isMoreFilesPending());
}

std::atomic<bool> g_running{false};
std::atomic<int> g_keepAliveResult{0};

// The daily synchronisation: the MQTT keep-alive in instant mode with MQTT
// running, then the position (280 s at most) between its two lines; the GPS
// is stopped once the synchronisation is over.
TEST_F(CamapiSync, DailySyncKeepAliveAndPosition) {
  CamapiTestSeam& s = camapi_testSeam();
  s.acquireGpsPosition = +[](int seconds) {
    g_sync.add("gps " + std::to_string(seconds));
    return 0;
  };
  s.gpsManager_stop = +[] {
    g_sync.add("gps stop");
    return 0;
  };
  s.mqtt_keepAlive = +[] {
    g_sync.add("keep-alive");
    return g_keepAliveResult.load();
  };
  s.mqtt_isConfigured = +[] { return true; };
  s.mqtt_isStopped = +[] { return !g_running.load(); };
  // Published: MQTT then goes down, which ends the wait for the reply.
  s.mqtt_send = +[](json_object*, const camapiContext&) {
    g_sync.add("published");
    g_running = false;
    return 0;
  };
  const struct {
    const char* name;
    bool instant, running;
    int keepAlive;
    std::vector<std::string> calls;
    int warnings;
  } cases[] = {
      {"instant mode, MQTT running", true, true, 0, {"keep-alive", "gps 280", "published", "gps stop"}, 0},
      {"keep-alive fails", true, true, -1, {"keep-alive", "gps 280", "published", "gps stop"}, 1},
      {"MQTT stopped", true, false, 0, {"gps 280", "gps stop"}, 0},
      {"instant mode off", false, true, 0, {"gps 280", "published", "gps stop"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_sync.clear();
    clear_log();
    config_update([&](config_t& cfg) { cfg.instantMode = c.instant; });
    g_running = c.running;
    g_keepAliveResult = c.keepAlive;
    EXPECT_EQ(camapi_sync(2), ERR_NONE);
    EXPECT_EQ(g_sync.all(), c.calls);
    EXPECT_EQ(log_count("WARNING: camapi: Failed to send a MQTT Keep-alive during the daily sync"), c.warnings);
    const std::string text = log_text();
    std::size_t entering = text.find("INFO: camapi: Daily sync entering ManageGPSAcquisition()");
    std::size_t completed = text.find("INFO: camapi: Daily sync completed ManageGPSAcquisition()");
    ASSERT_NE(entering, std::string::npos);
    ASSERT_NE(completed, std::string::npos);
    EXPECT_LT(entering, completed);
  }
  // Other types do not acquire a position; the GPS is stopped all the same.
  g_sync.clear();
  g_running = false;
  EXPECT_EQ(camapi_sync(1), ERR_NONE);
  EXPECT_EQ(g_sync.all(), (std::vector<std::string>{"gps stop"}));
}

std::atomic<int> g_cardState{0};

// Before the uploads: a card state not yet known is waited for (5 times
// 2 s at most), a card with the ISP is asked for (then 5 s); after them
// the MCU's watchdog time-out is set to 10.
TEST_F(CamapiSync, CardWaitBeforeTheUploadsAndWatchdogAfter) {
  CamapiTestSeam& s = camapi_testSeam();
  s.sdcard_getState = +[] { return g_cardState.load(); };
  s.sdcard_request = +[](bool force) {
    g_sync.add("sdcard_request " + std::to_string(force ? 1 : 0));
    return 0;
  };
  s.setWatchdogTimeout = +[](int seconds) {
    g_sync.add("watchdog " + std::to_string(seconds));
    return 0;
  };
  const struct {
    int state;
    int waits;
    std::vector<std::string> calls;
    std::int64_t minMs;
  } cases[] = {
      {4, 5, {"watchdog 10"}, 10000},
      {1, 0, {"sdcard_request 0", "watchdog 10"}, 5000},
      {0, 0, {"watchdog 10"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    g_sync.clear();
    clear_log();
    g_cardState = c.state;
    add_photos(1);
    std::int64_t start = platform::mono_ms();
    EXPECT_EQ(camapi_sync(1), ERR_NONE);
    EXPECT_GE(platform::mono_ms() - start, c.minMs);
    EXPECT_EQ(g_sync.all(), c.calls);
    EXPECT_EQ(log_count("Wait for sd card to be ready before camapi_doSync"), c.waits);
    EXPECT_EQ(transmit_left(), 0);
  }
  // Without uploads: no wait, and the watchdog time-out all the same.
  g_sync.clear();
  g_cardState = 4;
  clear_log();
  EXPECT_EQ(camapi_sync(1), ERR_NONE);
  EXPECT_EQ(g_sync.all(), (std::vector<std::string>{"watchdog 10"}));
  EXPECT_EQ(log_count("Wait for sd card"), 0);
}

}  // namespace
