// A detection wake that synchronises: scripts/run-sim detection --sync lays
// out a world with its cloud (cloudsim on a loopback port, trusted by the
// Modem), the simulated MCU wakes the ISP, the real camhub captures and
// finishes three photos, powers the Modem on, the real uplinkd borrows the
// card, gets its token, sends the camera document and uploads the transmit
// photos, and the camera goes to sleep. The cloud's reply changes the
// camera's configuration: it reaches uplinkd's file, crosses the link to
// camhub's cam.cfg and boot tags, and the MCU gets it. Checked from what the
// world kept.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using camhubtest::count;
using camhubtest::grep;
using camhubtest::lines_of;
using testsupport::read_file;

constexpr const char* kStatusLine = "zel_Modem2ISP_send_server_sync_status_request_tag : ";

std::string tag(const std::string& isp, const std::string& name, const std::string& out) {
  testsupport::Child c;
  c.start({testsupport::build_path("tools/bootkeep/bootkeep"), "--get", "tovi", name}, {"DEVICE_ROOT=" + isp}, out);
  c.wait(30s);
  return read_file(out);
}

TEST(SyncRoad, PhotosGoUpTheCloudsConfigurationComesDownAndTheCameraSleeps) {
#if defined(__SANITIZE_THREAD__)
  // Under TSan the finishing runs many times slower than the device clock:
  // the Modem's 60 s wait for the sync type runs out (host and ASan run it).
  GTEST_SKIP() << "sync road not run under TSan";
#endif
  testsupport::TempDeviceRoot root;
  const std::string world = root.path("/world");
  const std::string app = world + "/isp/tmp/app.log";
  testsupport::Child run;
  ASSERT_TRUE(run.start({"env", "-u", "DEVICE_ROOT", testsupport::source_path("scripts/run-sim"), "detection",
                         "--sync", "--speed", "5", "--seconds", "240", "--build", testsupport::build_path(""),
                         "--world", world, "--setup",
                         "$BUILD/sim/common/simctl $WORLD/cloud/control reply "
                         "'{\"config\": {\"timeLapse\": 1800, \"motionDelay\": 30, \"multiShot\": 2, "
                         "\"smallPicWidth\": 640}}'"},
                        {}, root.path("/run-sim.out")));
  const int st = run.wait(300s);
  const std::string out = read_file(root.path("/run-sim.out"));
  const std::string log = read_file(app);
  const std::string transcript = read_file(world + "/mcu/transcript");
  ASSERT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;

  // Asleep once, after the sync.
  auto t = lines_of(transcript);
  EXPECT_EQ(grep(t, "note power off").size(), 1u) << transcript;
  EXPECT_TRUE(camhubtest::in_order(t, {"note modem power on", "note modem power off",
                                       "note power off (ready to sleep)"}))
      << transcript;
  // Statuses 0, 1, 2 at the ISP, once each and in that order.
  auto lines = lines_of(log);
  for (const char* s : {"0", "1", "2", "3"}) {
    EXPECT_EQ(grep(lines, std::string(kStatusLine) + s).size(), std::string(s) == "3" ? 0u : 1u) << s << "\n" << log;
  }
  EXPECT_TRUE(camhubtest::in_order(lines, {std::string(kStatusLine) + "0", std::string(kStatusLine) + "1",
                                           std::string(kStatusLine) + "2", "to STATE_POWERDOWN"}));
  // The card lent once and taken back, nothing done to it that would harm
  // a real card.
  const std::string journal = read_file(world + "/card/journal");
  EXPECT_EQ(count(journal, "gadget: partition 1 lent to the Modem"), 1u) << journal;
  EXPECT_EQ(count(journal, "gadget: partition 1 taken back"), 1u) << journal;
  EXPECT_EQ(count(journal, "VIOLATION"), 0u) << journal;
  // One token, then the camera document listing the three photos, then
  // their uploads, each answered 2xx.
  const auto requests = lines_of(read_file(world + "/cloud/requests.log"));
  EXPECT_EQ(grep(requests, "GET /camapi/v3/token/").size(), 1u);
  EXPECT_GE(grep(requests, "PUT /camapi/v3/camera/").size(), 1u);
  const std::string doc = read_file(world + "/cloud/documents/0001.json");
  for (int n = 1; n <= 3; ++n) {
    const std::string name = "PICT000" + std::to_string(n) + ".JPG";
    EXPECT_NE(doc.find("\"" + name + "\""), std::string::npos) << doc;
    EXPECT_EQ(grep(requests, "PUT /upload/" + name + " 200").size(), 1u) << name;
    // Decrypted (the camera encrypted it with its media password) and gone
    // from the card.
    const std::string up = read_file(world + "/cloud/uploads/" + name);
    EXPECT_EQ(up.rfind("\xFF\xD8\xFF", 0), 0u) << name;
    EXPECT_FALSE(testsupport::file_exists(world + "/card/p1/TRANSMIT/" + name)) << name;
    EXPECT_TRUE(testsupport::file_exists(world + "/card/p1/DCIM/100DSCIM/" + name)) << name;
  }
  // The run names each upload, relative to the world.
  EXPECT_NE(out.find("\ncloud/uploads/PICT0001.JPG\n"), std::string::npos) << out;
  // The camera document carried the status report.
  EXPECT_NE(doc.find("\"status\":{"), std::string::npos) << doc;

  // The cloud's configuration: uplinkd's file, camhub's cam.cfg (and its
  // backup), the boot tags, and the MCU's camera configuration.
  const std::string conf = read_file(world + "/modem/etc/uplinkd_conf.json");
  const std::string host =
      "\"ssl\":{\"host\":\"127.0.0.1:" + std::to_string(std::stoi(read_file(world + "/cloud/port"))) + "\"}";
  EXPECT_NE(conf.find(host), std::string::npos) << conf;  // the cloud kept its own host
  for (const char* kv : {"\"timelapseDelay\":1800", "\"motionDelay\":30", "\"multiShot\":2", "\"smallPicWidth\":640"}) {
    EXPECT_NE(conf.find(kv), std::string::npos) << kv << "\n" << conf;
  }
  const std::string cfg = read_file(world + "/isp/config/cam.cfg");
  for (const char* kv : {"timelapse_delay=1800\n", "detection_delay=30\n", "multishot=2\n", "preview_width=640\n"}) {
    EXPECT_NE(cfg.find(kv), std::string::npos) << kv << "\n" << cfg;
  }
  EXPECT_EQ(read_file(world + "/isp/config/cam_backup.cfg"), cfg);
  EXPECT_EQ(tag(world + "/isp", "multishot", root.path("/tag.out")), "Token=tovi Param=multishot Value=2\n");
  EXPECT_TRUE(camhubtest::in_order(t, {"rx 42 zel_ISP2MCU_set_camera_configuration_request_tag",
                                       "note power off (ready to sleep)"}))
      << transcript;
  const auto mcu = lines_of(read_file(world + "/mcu/state"));
  EXPECT_EQ(grep(mcu, "timelapse_delay 1800").size(), 1u);
  EXPECT_EQ(grep(mcu, "detection_delay 30").size(), 1u);
}

}  // namespace
