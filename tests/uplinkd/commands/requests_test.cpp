// The cloud's upload requests and camera commands against cloudsim on
// loopback HTTPS: transmit files and HD media sent (decrypted), names that
// leave TRANSMIT refused, three failed transfers ending the list, secrets
// kept out of the log, and a reply's commands carried through the link's
// instant queries to the results document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "protocol/zel.h"
#include "tests/support/isp_peer.h"
#include "tests/uplinkd/cloud/cloud_fixture.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/commands/camapi_requests.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/file_helper.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/link/uart.h"
#include "uplinkd/link/zel_codec.h"

namespace {

constexpr const char* kSignature = "X-Sig=SIGNEDSECRET42";
constexpr const char* kHeaderSecret = "HEADERSECRET77";

class Requests : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_TRUE(testsupport::write_file(root.path("/proc/mounts"),
                                        "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n"
                                        "/dev/sda1 /media/sdcard vfat rw,relatime 0 0\n"));
    for (const char* d : {"/media", "/media/sdcard", "/media/sdcard/TRANSMIT", "/media/sdcard/DCIM",
                          "/media/sdcard/DCIM/100DSCIM"})
      mkdir(root.path(d).c_str(), 0755);
    ASSERT_EQ(crypto_derivePassword(modemsim::kDefaultImei), 1);
    config_setS3Token("test-token-1");
    config_update([](config_t& c) { c.instantMode = true; });
    bindings_reset();
    registerHandlers(getZelCodec(), nullptr);
    cameraCommands_resetForTest();
    cameraCommands_start();
  }
  void TearDown() override {
    cameraCommands_resetForTest();
    bindings_reset();
    CloudTest::TearDown();
  }
  // A JPEG-looking file; encrypted as the camera leaves it when asked.
  std::string add_file(const std::string& devicePath, bool encrypt, std::time_t mtime = 0) {
    std::string data = "\xFF\xD8\xFF\xE0" + devicePath + std::string(2000, 'p');
    const std::string path = root.path(devicePath);
    EXPECT_TRUE(testsupport::write_file(path, data));
    if (encrypt) {
      EXPECT_EQ(crypto_encodeFile(path.c_str()), 1);
    }
    if (mtime != 0) {
      timespec t[2] = {{mtime, 0}, {mtime, 0}};
      utimensat(AT_FDCWD, path.c_str(), t, 0);
    }
    return data;
  }
  // An upload element as the cloud gives it, with a signed path and a
  // secret header.
  json_object* element(const std::string& name, const char* date = nullptr) {
    json_object* u = json_object_new_object();
    json_object_object_add(u, "name", json_object_new_string(name.c_str()));
    json_object_object_add(u, "host", json_object_new_string(base().c_str()));
    json_object_object_add(u, "path", json_object_new_string(("/upload/up-" + std::to_string(++uploads_) + "?" + kSignature).c_str()));
    json_object_object_add(u, "verb", json_object_new_string("PUT"));
    json_object* hs = json_tokener_parse((std::string("[{\"name\":\"x-amz-security-token\",\"value\":\"") + kHeaderSecret + "\"}]").c_str());
    json_object_object_add(u, "headers", hs);
    if (date != nullptr) json_object_object_add(u, "date", json_object_new_string(date));
    return u;
  }
  json_object* list(const std::vector<json_object*>& elements) {
    json_object* a = json_object_new_array();
    for (json_object* e : elements) json_object_array_add(a, e);
    return a;
  }
  std::string uploaded(int n) { return testsupport::read_file(world + "/cloud/uploads/up-" + std::to_string(n)); }
  bool in_transmit(const std::string& name) { return testsupport::file_exists(root.path(std::string(kTransmitFolder) + name)); }
  static std::string iso(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return b;
  }
  void expect_no_secrets() {
    EXPECT_EQ(log_count("SIGNEDSECRET42"), 0) << "a signed URL reached the log";
    EXPECT_EQ(log_count(kHeaderSecret), 0) << "a header reached the log";
    EXPECT_EQ(log_count("/upload/up-"), 0) << "an endpoint path reached the log";
  }
  int uploads_ = 0;
};

TEST_F(Requests, PreviewsAreSentDecryptedAndRemoved) {
  std::string plain = add_file("/media/sdcard/TRANSMIT/PICT0001.JPG", false);
  std::string secret = add_file("/media/sdcard/TRANSMIT/VID0002.TGZ", true);
  json_object* ups = list({element("PICT0001.JPG"), element("VID0002.TGZ")});
  int sent = -1;
  EXPECT_EQ(camapiRequests_processPreviews(ups, &sent), 0);
  json_object_put(ups);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(uploaded(1), plain);
  EXPECT_EQ(uploaded(2), secret) << "the encrypted file was not sent decrypted";
  EXPECT_FALSE(in_transmit("PICT0001.JPG"));
  EXPECT_FALSE(in_transmit("VID0002.TGZ"));
  EXPECT_FALSE(in_transmit("VID0002.TGZ.tmp"));
  EXPECT_NE(ctl("last upload").find(std::string("header x-amz-security-token: ") + kHeaderSecret), std::string::npos);
  EXPECT_EQ(log_count("[CAMAPI] File transfer succeeded: VID0002.TGZ"), 1);
  expect_no_secrets();
}

TEST_F(Requests, NamesOutsideTransmitAreRefused) {
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/secret"), "keep"));
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/PICT0003.JPG"), "keep too"));
  add_file("/media/sdcard/TRANSMIT/PICT0001.JPG", false);
  ASSERT_EQ(symlink("../secret", root.path("/media/sdcard/TRANSMIT/PICT0009.JPG").c_str()), 0);
  mkdir(root.path("/media/sdcard/TRANSMIT/PICT0008.JPG").c_str(), 0755);
  const std::string absolute = root.path("/media/sdcard/secret");
  const char* names[] = {"../secret",    "../PICT0003.JPG", "/media/sdcard/secret", absolute.c_str(), "..", ".", "",
                         "PICT0001.JPG/", "PICT*.JPG",      "PICT000?.JPG",        "secret",         "PICT0009.JPG",
                         "PICT0008.JPG", "PICT0001.JPG.tmp", "./PICT0001.JPG"};
  for (const char* name : names) {
    json_object* ups = list({element(name)});
    int sent = -1;
    EXPECT_EQ(camapiRequests_processPreviews(ups, &sent), 1) << name;
    EXPECT_EQ(sent, 0) << name;
    json_object_put(ups);
  }
  EXPECT_EQ(count("upload"), 0);
  EXPECT_EQ(testsupport::read_file(root.path("/media/sdcard/secret")), "keep");
  EXPECT_EQ(testsupport::read_file(root.path("/media/sdcard/PICT0003.JPG")), "keep too");
  EXPECT_TRUE(in_transmit("PICT0001.JPG"));
  struct stat st{};
  EXPECT_EQ(lstat(root.path("/media/sdcard/TRANSMIT/PICT0009.JPG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The refused names did not stop the list: a good name after them is sent.
  json_object* ups = list({element("../secret"), element("PICT0001.JPG")});
  int sent = -1;
  EXPECT_EQ(camapiRequests_processPreviews(ups, &sent), 1);
  json_object_put(ups);
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(in_transmit("PICT0001.JPG"));
}

TEST_F(Requests, ThreeFailedTransfersStopTheList) {
  std::string first = add_file("/media/sdcard/TRANSMIT/PICT0001.JPG", false);
  add_file("/media/sdcard/TRANSMIT/PICT0002.JPG", true);
  add_file("/media/sdcard/TRANSMIT/PICT0003.JPG", false);
  // The first upload is answered normally, the next three fail.
  ctl("next upload delay 1");
  for (int i = 0; i < 3; ++i) ctl("next upload status 500");
  json_object* ups = list({element("PICT0001.JPG"), element("PICT0002.JPG"), element("PICT0003.JPG")});
  int sent = -1;
  EXPECT_EQ(camapiRequests_processPreviews(ups, &sent), 70);
  json_object_put(ups);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(count("upload"), 4);
  EXPECT_EQ(uploaded(1), first);
  EXPECT_FALSE(in_transmit("PICT0001.JPG")) << "a file sent before the failure stays removed";
  EXPECT_TRUE(in_transmit("PICT0002.JPG"));
  EXPECT_FALSE(in_transmit("PICT0002.JPG.tmp"));
  EXPECT_TRUE(in_transmit("PICT0003.JPG"));
  EXPECT_EQ(log_count("[CAMAPI] File transfer failed (communication): PICT0002.JPG"), 1);
  EXPECT_EQ(log_count("Request upload failed (PICT0002.JPG)"), 3);
  expect_no_secrets();
}

TEST_F(Requests, HdMedia) {
  const std::time_t t = 1750000000;
  std::string photo = add_file("/media/sdcard/DCIM/100DSCIM/PICT0005.JPG", true, t);
  std::string video = add_file("/media/sdcard/DCIM/100DSCIM/VID0007.MP4", false, t + 100);
  std::string when = iso(t);
  // Off by 2 minutes: not the same capture.
  std::string late = iso(t + 120);
  json_object* photos = list({element("PICT0005.JPG", when.c_str()), element("PICT0006.JPG", when.c_str()),
                              element("PICT0005.JPG", late.c_str()), element("PICT0005.JPG", "2025-06-15 15:06:40"),
                              element("../PICT0005.JPG", when.c_str()), element("PICT0005.JPG")});
  json_object* results = json_object_new_array();
  EXPECT_EQ(camapiRequests_process(photos, results, false), 0);
  std::string r = json_object_to_json_string_ext(results, JSON_C_TO_STRING_PLAIN);
  EXPECT_EQ(r, "[{\"name\":\"PICT0005.JPG\",\"date\":\"" + when + "\",\"success\":true,\"message\":\"\"},"
               "{\"name\":\"PICT0006.JPG\",\"date\":\"" + when + "\",\"success\":false,\"message\":\"unavailable\"},"
               "{\"name\":\"PICT0005.JPG\",\"date\":\"" + late + "\",\"success\":false,\"message\":\"unavailable\"}]");
  EXPECT_EQ(uploaded(1), photo) << "the HD photo was not sent decrypted";
  EXPECT_EQ(count("upload"), 1);
  EXPECT_EQ(crypto_isEncoded(root.path("/media/sdcard/DCIM/100DSCIM/PICT0005.JPG").c_str()), 1)
      << "the card's HD file must stay as it was";
  EXPECT_FALSE(testsupport::file_exists(root.path("/media/sdcard/DCIM/100DSCIM/PICT0005.JPG.tmp")));
  EXPECT_EQ(log_count("Date format of requested file PICT0005.JPG is invalid: 2025-06-15 15:06:40"), 1);
  json_object_put(photos);
  json_object_put(results);
  // Videos: the MP4 behind a Video Package name.
  json_object* videos = list({element("VID0007.TGZ", iso(t + 100).c_str())});
  results = json_object_new_array();
  EXPECT_EQ(camapiRequests_process(videos, results, true), 0);
  EXPECT_EQ(json_object_array_length(results), 1u);
  EXPECT_EQ(uploaded(7), video);
  json_object_put(videos);
  json_object_put(results);
  EXPECT_EQ(camapiRequests_process(nullptr, results, false), 902);
  expect_no_secrets();
}

TEST_F(Requests, HdListStopsOnACommunicationFailure) {
  const std::time_t t = 1750000000;
  add_file("/media/sdcard/DCIM/100DSCIM/PICT0001.JPG", false, t);
  add_file("/media/sdcard/DCIM/100DSCIM/PICT0002.JPG", false, t);
  add_file("/media/sdcard/DCIM/100DSCIM/PICT0003.JPG", false, t);
  ctl("next upload delay 1");
  for (int i = 0; i < 3; ++i) ctl("next upload status 503");
  std::string when = iso(t);
  json_object* photos = list({element("PICT0001.JPG", when.c_str()), element("PICT0002.JPG", when.c_str()),
                              element("PICT0003.JPG", when.c_str())});
  json_object* results = json_object_new_array();
  EXPECT_EQ(camapiRequests_process(photos, results, false), 0);
  EXPECT_EQ(count("upload"), 4);
  ASSERT_EQ(json_object_array_length(results), 1u) << "results collected before the failure remain";
  json_object* name = nullptr;
  json_object_object_get_ex(json_object_array_get_idx(results, 0), "name", &name);
  EXPECT_STREQ(json_object_get_string(name), "PICT0001.JPG");
  json_object_put(photos);
  json_object_put(results);
}

TEST_F(Requests, RequestsAndUploadsAreLoggedWithoutSecrets) {
  std::string reply = std::string("{\"requests\":{\"takePhoto\":{\"execute\":true},\"update\":{\"execute\":true,"
                                  "\"value\":\"2.0.1\",\"content\":[{\"name\":\"fw.sh\",\"host\":\"https://h\","
                                  "\"path\":\"/fw?") + kSignature + "\",\"verb\":\"GET\",\"headers\":[{\"name\":\"a\",\"value\":\"" +
                      kHeaderSecret + "\"}]}]},\"log\":{\"execute\":true,\"content\":{\"path\":\"/l?" + kSignature + "\"}}}}";
  json_object* o = json_tokener_parse(reply.c_str());
  ASSERT_NE(o, nullptr);
  json_object* ups = list({element("PICT0001.JPG")});
  json_object_object_add(o, "uploads", ups);
  camapiRequests_getRequests(o);
  camapiRequests_getUploads(o);
  json_object_put(o);
  EXPECT_EQ(log_count("ObjRequest from Server: {\"takePhoto\":{\"execute\":true},\"update\":{\"execute\":true,"
                      "\"value\":\"2.0.1\"},\"log\":{\"execute\":true}}"),
            1)
      << log_text();
  EXPECT_EQ(log_count("objUpload from Server: [{\"name\":\"PICT0001.JPG\",\"verb\":\"PUT\"}]"), 1) << log_text();
  expect_no_secrets();
  EXPECT_EQ(log_count("127.0.0.1:" + std::to_string(port)), 0);
  json_object* none = json_tokener_parse("{\"config\":{}}");
  camapiRequests_getRequests(none);
  json_object_put(none);
  EXPECT_EQ(log_count("No request from Server"), 1);
}

// The link on a pseudo-terminal: one thread plays the daemon's main thread
// (the task list sends queued records and dispatches answers), another the
// ISP, which answers every instant query as processed.
class IspLoop {
 public:
  IspLoop() {
    ok_ = isp_.open() == 0 && uart_open() == 0;
    registerHandlers(getZelCodec(), getLinkIoTable());
    ok_ = ok_ && tarnlib_subscribe(kIdxInstantQuery, binding_record(kBindInstantQuery));
    main_ = std::thread([this] {
      while (!stop_) {
        taskList_runAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    peer_ = std::thread([this] {
      while (!stop_) {
        zel_Modem2ISP m;
        if (!isp_.receive(&m, std::chrono::milliseconds(100))) continue;
        if (m.which_payload != zel_Modem2ISP_set_server_instant_query_request_tag) continue;
        std::uint32_t type = m.payload.set_server_instant_query_request.queryType;
        {
          std::lock_guard<std::mutex> lock(m_);
          queries_.push_back(type);
        }
        zel_ISP2Modem a{};
        a.which_payload = zel_ISP2Modem_set_server_instant_query_response_tag;
        a.payload.set_server_instant_query_response = {type, true, true};
        isp_.send(a);
      }
    });
  }
  ~IspLoop() {
    stop_ = true;
    peer_.join();
    main_.join();
    uart_close();
  }
  bool ok() const { return ok_; }
  std::vector<std::uint32_t> queries() {
    std::lock_guard<std::mutex> lock(m_);
    return queries_;
  }

 private:
  bool ok_ = false;
  testsupport::IspPeer isp_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::uint32_t> queries_;
  std::thread main_;
  std::thread peer_;
};

TEST_F(Requests, ReplyCommandsReachTheIspAndTheirResultsTheCloud) {
  json_object* reply =
      json_tokener_parse("{\"requests\":{\"takePhoto\":{\"execute\":true},\"formatSD\":{\"execute\":true}}}");
  std::vector<std::uint32_t> queries;
  {
    IspLoop isp;
    ASSERT_TRUE(isp.ok());
    camapiContext context{false, 1, false, false};
    EXPECT_EQ(camapi_processServerReply(context, reply), 0);
    queries = isp.queries();
  }
  EXPECT_EQ(queries, (std::vector<std::uint32_t>{zel_QueryType_QUERY_FORMATSDCARD, zel_QueryType_QUERY_CAPTURE_PHOTO}));
  std::string last = ctl("last camera");
  EXPECT_NE(last.find("body {\"requests\":{\"takePhoto\":{\"result\":{\"message\":\"Received confirmation for takePhoto "
                      "instant request\",\"success\":true}},\"formatSD\":{\"result\":{\"message\":\"Received "
                      "confirmation for formatSD instant request\",\"success\":true}}}}"),
            std::string::npos)
      << last;
  EXPECT_EQ(count("camera"), 1);
}

TEST_F(Requests, CommandsOfACameraNotReadyAreAnsweredAtOnce) {
  config_update([](config_t& c) { c.instantMode = false; });
  json_object* reply = json_tokener_parse("{\"requests\":{\"takeVideo\":{\"execute\":true}}}");
  std::vector<std::uint32_t> queries;
  {
    IspLoop isp;
    ASSERT_TRUE(isp.ok());
    camapiContext context{false, 1, false, false};
    EXPECT_EQ(camapi_processServerReply(context, reply), 0);
    queries = isp.queries();
  }
  EXPECT_TRUE(queries.empty());
  EXPECT_NE(ctl("last camera").find("body {\"requests\":{\"takeVideo\":{\"result\":{\"message\":\"Camera not ready. "
                                    "Try again later.\",\"success\":false}}}}"),
            std::string::npos);
}

TEST_F(Requests, SilentIspEndsTheWaitAsFailed) {
  cameraCommands_setWaitLimit(5);
  json_object* reply = json_tokener_parse("{\"requests\":{\"updateStatus\":{\"execute\":true}}}");
  camapiContext context{false, 1, false, false};
  std::int64_t start = platform::mono_ms();
  EXPECT_EQ(camapi_processServerReply(context, reply), 0);
  EXPECT_GE(platform::mono_ms() - start, 5000);
  EXPECT_NE(ctl("last camera").find("\"updateStatus\":{\"result\":{\"message\":\"\",\"success\":false}}"),
            std::string::npos)
      << ctl("last camera");
}

std::atomic<int> g_reconnects{0};

TEST_F(Requests, KeepAliveChangeOverMqttReconnects) {
  camapi_testSeam().config_setConfigObject = config_setConfigObject;
  camapi_testSeam().mqtt_reconnect = +[] { ++g_reconnects; };
  const struct {
    bool instant;
    int interval;
    int reconnects;
  } cases[] = {{true, 7, 1}, {true, 7, 0}, {false, 9, 0}, {true, 9, 0}, {true, 11, 1}};
  std::int32_t start = config_getKeepAliveInterval();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    ASSERT_NE(c.interval, start);
    g_reconnects = 0;
    std::string text = "{\"config\":{\"keepAliveInterval\":" + std::to_string(c.interval) + "}}";
    camapiContext context{c.instant, 1, false, false};
    EXPECT_EQ(camapi_processServerReply(context, json_tokener_parse(text.c_str())), 0);
    EXPECT_EQ(config_getKeepAliveInterval(), c.interval);
    EXPECT_EQ(g_reconnects.load(), c.reconnects);
  }
}

}  // namespace
