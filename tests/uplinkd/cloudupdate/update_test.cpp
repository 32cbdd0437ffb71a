// The cloud's update requests against cloudsim on loopback HTTPS: version
// checks, signed downloads (good, bad and missing signatures), server names
// that must not become paths, failed transfers, the modem firmware, the log
// upload, the upload results and the post action's reboot.
#include "uplinkd/cloudupdate/cloud_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "sim/cloud/update_sign.h"
#include "tests/uplinkd/cloud/cloud_fixture.h"
#include "uplinkd/cloudupdate/signature.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"

namespace {

// The fixture prepares a device tree and installs the simulator's public key, so a test can serve
// a signed file, build a request element for it and pass the JSON to camapi_processUpdate. The
// slots for reboot, LED and watchdog write into g_calls, which shows what the update code asked of
// the device. process hands back the post action without running it; one test runs it by hand, and
// the end-to-end test leaves that to camapi_sendCameraDocument. What reached the cloud is read
// from the simulator's counters and its upload folder.
testsupport::CallLog g_calls;
// requestUpdateReset as it was when a reboot was asked for.
std::int32_t g_resetAtReboot = -1;
void record(const std::string& c) { g_calls.add(c); }

class Update : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    for (const char* d : {"/tmp", "/etc/uplinkd", "/usrdata/cache", "/media", "/media/sdcard", "/media/sdcard/DCIM"})
      mkdir(root.path(d).c_str(), 0755);
    mkdir((world + "/cloud/files").c_str(), 0755);
    ASSERT_TRUE(testsupport::write_file(root.path(updateSignature_keyFile()),
                                        testsupport::read_file(world + "/cloud/" + simcloud::kUpdatePublicKey)));
    config_setS3Token("test-token-1");
    config_clearRequestUpdateReset(0xF);
    g_calls.clear();
    g_resetAtReboot = -1;
    cameraCommands_resetForTest();
    CloudUpdateTestSeam& s = cloudUpdate_testSeam();
    s.powerManagement_requestReboot = +[](int reason, bool recovery) {
      g_resetAtReboot = config_getRequestUpdateReset();
      record("reboot " + std::to_string(reason) + (recovery ? " recovery" : ""));
    };
    s.statusLedUI_setState = +[](int state) {
      record("led " + std::to_string(state));
      return 0;
    };
    s.setWatchdogTimeout = +[](int seconds) {
      record("watchdog " + std::to_string(seconds));
      return 0;
    };
  }
  void TearDown() override {
    cloudUpdate_testSeam() = {};
    CloudTest::TearDown();
  }
  static std::vector<std::string> calls() { return g_calls.all(); }
  // A file the cloud serves at /download/NAME; its signature.
  std::string serve(const std::string& name, const std::string& data) {
    EXPECT_TRUE(testsupport::write_file(world + "/cloud/files/" + name, data));
    return simcloud::sign_file(world + "/cloud/" + simcloud::kUpdateKey, world + "/cloud/files/" + name);
  }
  std::string element(const std::string& name, const std::string& file, const std::string& signature,
                      const std::string& hostText = "") {
    std::string e = "{\"name\":\"" + name + "\",\"host\":\"" + (hostText.empty() ? base() : hostText) +
                    "\",\"path\":\"/download/" + file + "\",\"verb\":\"GET\"";
    if (!signature.empty()) e += ",\"signature\":\"" + signature + "\"";
    return e + "}";
  }
  // Serves the requests; the post action left.
  camapi_postAction process(const std::string& requests) {
    json_object* o = json_tokener_parse(requests.c_str());
    EXPECT_NE(o, nullptr) << requests;
    camapi_postAction post = nullptr;
    std::string url = camapi_cameraUrl();
    camapi_processUpdate(url.c_str(), o, "test-token-1", &post);
    json_object_put(o);
    return post;
  }
  std::string ota() { return root.path(kOtaScriptPath); }
};

const char* kScript = "#!/bin/sh\necho updated\n";

// The running version is 1.6.0-5. A version that is not higher, or cannot be read, settles the
// request without a download: the reset bit is raised and no post action is left. 1.6.0-6 is
// fetched, and a good signature gives both script and post action. A failed transfer or a bad
// signature leaves the bit clear and no script behind.
TEST_F(Update, UpdateTable) {
  const std::string sig = serve("fw.sh", kScript);
  const std::string otherSig = serve("other.sh", "#!/bin/sh\necho other\n");
  const struct {
    const char* name;
    std::string value;  // "" none
    std::string signature;
    std::string host;  // "" cloudsim
    const char* fault;  // cloudsim "next download ..."
    // Counts what reached the simulator, not what was kept: the status 500 row is a download,
    // while the refused connection on port 1 is none.
    bool downloaded;
    bool post;
    bool resetBit;
  } cases[] = {
      {"same version", "1.6.0-5", sig, "", "", false, false, true},
      {"older version", "1.5.9-9", sig, "", "", false, false, true},
      {"unreadable version", "latest", sig, "", "", false, false, true},
      {"newer, good signature", "1.6.0-6", sig, "", "", true, true, true},
      {"no version, good signature", "", sig, "", "", true, true, true},
      {"newer, another file's signature", "2.0.0-0", otherSig, "", "", true, false, false},
      {"newer, signature not base64", "2.0.0-0", "!!!", "", "", true, false, false},
      {"newer, no signature", "2.0.0-0", "", "", "", true, false, false},
      {"newer, server error", "2.0.0-0", sig, "", "status 500 oops", true, false, false},
      {"newer, connection refused", "2.0.0-0", sig, "https://127.0.0.1:1", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good row leaves its reset bit and its script behind, and either would falsify the next
    // row, so both are removed first.
    config_clearRequestUpdateReset(0xF);
    ::unlink(ota().c_str());
    if (*c.fault != '\0') ctl(std::string("next download ") + c.fault);
    // The counter runs on through the whole test, so each row compares the difference.
    int before = count("download");
    std::string req = "{\"update\":{\"execute\":true,";
    if (!c.value.empty()) req += "\"value\":\"" + c.value + "\",";
    req += "\"content\":[" + element("fw.sh", "fw.sh", c.signature, c.host) + "]}}";
    camapi_postAction post = process(req);
    EXPECT_EQ(count("download") - before, c.downloaded ? 1 : 0);
    EXPECT_EQ(post != nullptr, c.post);
    EXPECT_EQ((config_getRequestUpdateReset() & kResetUpdate) != 0, c.resetBit);
    if (c.post) {
      EXPECT_EQ(testsupport::read_file(ota()), kScript);
    } else {
      EXPECT_FALSE(testsupport::file_exists(ota())) << "a refused or partial download was left";
    }
    ctl("clear");
  }
  EXPECT_TRUE(calls().empty() || calls()[0] == "watchdog 30");
  for (const auto& c : calls()) EXPECT_EQ(c.find("reboot"), std::string::npos) << "a download asked for a reboot";
  EXPECT_GE(log_count("Skipping OTA process since new version 1.6.0-5, is not higher than current 1.6.0-5-gf6b5e88"), 1);
  EXPECT_GE(log_count("WARNING: camapi_update: File transfer failed"), 1);
  EXPECT_EQ(log_count("SIGNED"), 0);
}

// The name only decides whether an element is taken. An empty name, a dot name or one with a slash
// is refused before any request is made. Names with shell characters are accepted, but the data
// goes to the fixed script path and no file is created under the given name.
TEST_F(Update, ServerNamesNeverBecomePaths) {
  const std::string sig = serve("fw.sh", kScript);
  // A link planted where the download goes must not be written through.
  ASSERT_TRUE(testsupport::write_file(root.path("/etc/keep"), "keep"));
  // The link stands at the script path itself, so a download that opened the path for writing
  // through the link would overwrite /etc/keep.
  ASSERT_EQ(symlink(root.path("/etc/keep").c_str(), ota().c_str()), 0);
  const struct {
    const char* name;
    bool taken;
  } names[] = {{"/", false},        {".", false},         {"..", false},          {"../etc/keep", false},
               {"/tmp/x", false},   {"", false},          {"cell2mon", true},     {"a;reboot", true},
               {"$(reboot)", true}, {"x y|z", true},      {"`touch pwned`", true}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    int before = count("download");
    json_object* name = json_object_new_string(n.name);
    // json-c adds the quotes and escapes. The text belongs to the JSON object, so it is copied
    // into a string before the object is released.
    std::string quoted = json_object_to_json_string(name);
    json_object_put(name);
    std::string el = element("N", "fw.sh", sig);
    // Replaces the three characters of the quoted placeholder. The first match is the name because
    // element() writes that member first.
    el.replace(el.find("\"N\""), 3, quoted);
    camapi_postAction post = process("{\"update\":{\"execute\":true,\"value\":\"9.0.0-0\",\"content\":[" + el + "]}}");
    EXPECT_EQ(count("download") - before, n.taken ? 1 : 0);
    EXPECT_EQ(post != nullptr, n.taken);
  }
  EXPECT_EQ(testsupport::read_file(root.path("/etc/keep")), "keep");
  for (const char* p : {"/tmp/cell2mon", "/tmp/a;reboot", "/tmp/$(reboot)", "/tmp/x y|z", "/tmp/`touch pwned`"})
    EXPECT_FALSE(testsupport::file_exists(root.path(p))) << p;
  EXPECT_EQ(testsupport::read_file(ota()), kScript);
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a link that was still there and report the
  // regular file behind it.
  ASSERT_EQ(lstat(ota().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask holds the group and other bits: mode 0700 leaves 0, while 0755 would leave 0055 and
  // fail.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the downloaded script is readable by others";
}

TEST_F(Update, PostActionRunsTheScriptThenReboots) {
  const std::string marker = root.path("/ran");
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing script" : "script");
    g_calls.clear();
    // The script appends to the marker, so two runs leave two lines and a script run twice by one
    // post action would show as a third.
    std::string script = "#!/bin/sh\necho run >> '" + marker + "'\necho done\n" + (fails ? "exit 3\n" : "");
    const std::string sig = serve("fw.sh", script);
    camapi_postAction post = process("{\"update\":{\"execute\":true,\"value\":\"9.0.0-0\",\"content\":[" +
                                     element("fw.sh", "fw.sh", sig) + "]}}");
    ASSERT_NE(post, nullptr);
    post();
    // The script that exits with 3 gives the same sequence: a failure is logged, but the reboot is
    // still requested and the LED is still set back to 0.
    EXPECT_EQ(calls(), (std::vector<std::string>{"watchdog 30", "led 1", "reboot 5", "led 0"}));
  }
  EXPECT_EQ(testsupport::read_file(marker), "run\nrun\n");
  EXPECT_EQ(log_count("ERROR: update: Update script execution failed: -1"), 1);
}

TEST_F(Update, CloudAsksUntilTheDocumentResetsIt) {
  camapi_testSeam().camapi_processUpdate = camapi_processUpdate;
  camapi_testSeam().statusReport = +[](json_object* doc) {
    json_object_object_add(doc, "status", json_object_new_object());
    return 0;
  };
  serve("fw.sh", kScript);
  ctl("update 9.0.0-0 fw.sh");
  camapiContext context{false, 0, false, true};
  EXPECT_EQ(camapi_sendCameraDocument(context), 0);
  std::vector<std::string> c = calls();
  ASSERT_FALSE(c.empty()) << log_text();
  EXPECT_EQ(c.back(), "led 0");
  EXPECT_NE(std::find(c.begin(), c.end(), "reboot 5"), c.end());
  EXPECT_NE(config_getRequestUpdateReset() & kResetUpdate, 0);
  // The next document reports the reset; the cloud stops asking.
  context = camapiContext{false, 0, false, true};
  EXPECT_EQ(camapi_sendCameraDocument(context), 0);
  EXPECT_NE(ctl("last camera").find("\"requests\":{\"update\":{\"execute\":false}}"), std::string::npos);
  EXPECT_EQ(config_getRequestUpdateReset() & kResetUpdate, 0);
  EXPECT_EQ(count("download"), 1);
  context = camapiContext{false, 0, false, true};
  EXPECT_EQ(camapi_sendCameraDocument(context), 0);
  EXPECT_EQ(count("download"), 1);
  // A badly signed update is fetched and refused: no reboot.
  g_calls.clear();
  ctl("update 9.0.0-0 fw.sh bad");
  context = camapiContext{false, 0, false, true};
  EXPECT_EQ(camapi_sendCameraDocument(context), 0);
  EXPECT_EQ(count("download"), 2);
  c = calls();
  EXPECT_EQ(std::find(c.begin(), c.end(), "reboot 5"), c.end());
  EXPECT_FALSE(testsupport::file_exists(ota()));
}

TEST_F(Update, ModemFirmware) {
  const std::string package(300000, 'F');
  const std::string sig = serve("fota.bin", package);
  const std::string folder = root.path(kFotaFolder);
  std::string sys;
  // mkdir creates one level at a time, so the path grows with each part: /sys, then /sys/bus, and
  // so on.
  for (const char* part : {"/sys", "/bus", "/msm_subsys", "/devices", "/subsys1"}) mkdir(root.path(sys += part).c_str(), 0755);
  ASSERT_TRUE(testsupport::write_file(root.path(kFotaRestartLevel), "1"));
  // The bad signature has to come first. The calls are not cleared between the rounds, so a reboot
  // recorded by the good one would still be found in the bad one.
  for (bool good : {false, true}) {
    SCOPED_TRACE(good ? "good signature" : "bad signature");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/old").c_str(), 0755);
    // The junk lies one level down, so emptying the folder has to descend into directories as
    // well.
    ASSERT_TRUE(testsupport::write_file(folder + "/old/junk", "x"));
    std::string el = element("", "fota.bin", good ? sig : serve("x.bin", "other"));
    process("{\"updateModem\":{\"execute\":true,\"content\":[" + el + "]}}");
    EXPECT_FALSE(testsupport::file_exists(folder + "/old/junk")) << "the folder was not emptied";
    EXPECT_EQ(testsupport::file_exists(root.path(kFotaPackagePath)), good);
    std::vector<std::string> c = calls();
    EXPECT_EQ(std::find(c.begin(), c.end(), "reboot 6 recovery") != c.end(), good);
  }
  EXPECT_EQ(testsupport::read_file(root.path(kFotaPackagePath)), package);
  // The reset was saved before the reboot.
  EXPECT_NE(g_resetAtReboot & kResetUpdateModem, 0);
  // The value in memory would be lost with the reboot, so the saved file is checked too. SetUp
  // cleared the bits, hence 4 is this request's bit alone.
  EXPECT_NE(testsupport::read_file(root.path(kConfigPath)).find("\"requestUpdateReset\":4"), std::string::npos);
  // A failed transfer leaves no partial package and asks for no reboot.
  g_calls.clear();
  ctl("always download close");
  // The signature is the good one, so only the broken transfer can account for the missing package
  // and reboot.
  process("{\"updateModem\":{\"execute\":true,\"content\":[" + element("", "fota.bin", sig) + "]}}");
  EXPECT_FALSE(testsupport::file_exists(root.path(kFotaPackagePath)));
  for (const auto& c : calls()) EXPECT_EQ(c.find("reboot"), std::string::npos);
}

// Of the four elements only log.txt and its rotated log.txt.1 are sent. other.txt fails by its
// name, and x/log.txt fails although a file exists at that place.
TEST_F(Update, LogUpload) {
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/log.txt"), "the log"));
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/log.txt.1"), "older log"));
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/other.txt"), "other"));
  mkdir(root.path("/media/sdcard/x").c_str(), 0755);
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/x/log.txt"), "nested"));
  auto up = [&](const std::string& name, const std::string& as) {
    // The query value and the header value are markers: the test later searches the log for both
    // to prove that upload credentials are not written there.
    return "{\"name\":\"" + name + "\",\"host\":\"" + base() + "\",\"path\":\"/upload/" + as +
           "?X-Sig=SIGNED\",\"verb\":\"PUT\",\"headers\":[{\"name\":\"x-token\",\"value\":\"HEADERSECRET\"}]}";
  };
  process("{\"log\":{\"execute\":true,\"content\":[" + up("x/log.txt", "a") + "," + up("other.txt", "b") + "," +
          up("log.txt", "c") + "," + up("log.txt.1", "d") + "]}}");
  EXPECT_EQ(count("upload"), 2);
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/c"), "the log");
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/d"), "older log");
  // Two files, one request: the bit is raised, not toggled back.
  EXPECT_EQ(config_getRequestUpdateReset(), kResetLog);
  EXPECT_EQ(log_count("SIGNED"), 0);
  EXPECT_EQ(log_count("HEADERSECRET"), 0);
  // Nothing sent: no reset.
  config_clearRequestUpdateReset(0xF);
  ctl("always upload status 500");
  process("{\"log\":{\"execute\":true,\"content\":[" + up("log.txt", "e") + "]}}");
  EXPECT_EQ(config_getRequestUpdateReset(), 0);
  EXPECT_GE(log_count("WARNING: camapi_update: Log file transfer failed"), 1);
}

TEST_F(Update, UploadResults) {
  const std::time_t t = 1750000000;
  mkdir(root.path("/media/sdcard/TRANSMIT").c_str(), 0755);
  mkdir(root.path("/media/sdcard/DCIM/100DSCIM").c_str(), 0755);
  ASSERT_TRUE(testsupport::write_file(root.path("/media/sdcard/DCIM/100DSCIM/PICT0004.JPG"), "\xFF\xD8hd"));
  timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, root.path("/media/sdcard/DCIM/100DSCIM/PICT0004.JPG").c_str(), ts, 0);
  const std::string req = "{\"pictures\":{\"content\":[{\"name\":\"PICT0004.JPG\",\"date\":\"2025-06-15T15:06:40.000Z\","
                          "\"host\":\"" + base() + "\",\"path\":\"/upload/hd4\",\"verb\":\"PUT\"}]}}";
  json_object* o = json_tokener_parse(req.c_str());
  std::string url = camapi_cameraUrl();
  EXPECT_EQ(camapi_sendUploadResults(url.c_str(), o, "test-token-1", "hdVideos"), 902);
  EXPECT_EQ(camapi_sendUploadResults(url.c_str(), o, "test-token-1", "pictures"), 0);
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/hd4"), "\xFF\xD8hd");
  EXPECT_NE(ctl("last camera").find("body {\"requests\":{\"pictures\":{\"result\":[{\"name\":\"PICT0004.JPG\",\"date\":"
                                    "\"2025-06-15T15:06:40.000Z\",\"success\":true,\"message\":\"\"}]}}}"),
            std::string::npos);
  ctl("next camera status 500");
  EXPECT_EQ(camapi_sendUploadResults(url.c_str(), o, "test-token-1", "pictures"), 70);
  ctl("always camera close");
  EXPECT_EQ(camapi_sendUploadResults(url.c_str(), o, "test-token-1", "pictures"), 11);
  ctl("clear");
  // Over MQTT when it is connected; its failure is 70.
  cloudUpdate_testSeam().mqtt_isConnected = +[] { return true; };
  cloudUpdate_testSeam().mqtt_send = +[](json_object*, const camapiContext&) { return -1; };
  int documents = count("camera");
  EXPECT_EQ(camapi_sendUploadResults(url.c_str(), o, "test-token-1", "pictures"), 70);
  EXPECT_EQ(count("camera"), documents);
  json_object_put(o);
}

// An empty path, the root and null must each give an error, so that a badly built path cannot
// empty the whole device. For an accepted folder the contents go and the folder itself stays.
TEST_F(Update, EmptyingRefusesTheRoot) {
  EXPECT_NE(cloudUpdate_removeContents(""), 0);
  EXPECT_NE(cloudUpdate_removeContents("/"), 0);
  EXPECT_NE(cloudUpdate_removeContents(nullptr), 0);
  const std::string d = root.path("/usrdata/cache/fota");
  mkdir(d.c_str(), 0755);
  ASSERT_TRUE(testsupport::write_file(root.path("/etc/outside"), "keep"));
  ASSERT_EQ(symlink(root.path("/etc").c_str(), (d + "/link").c_str()), 0);
  EXPECT_EQ(cloudUpdate_removeContents(d.c_str()), 0);
  EXPECT_TRUE(testsupport::file_exists(d));
  EXPECT_EQ(testsupport::read_file(root.path("/etc/outside")), "keep") << "a link was followed";
}

}  // namespace
