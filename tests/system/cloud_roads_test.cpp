// Whole-camera roads that start in the cloud, through scripts/run-sim:
// - a changed camera configuration in the cloud's reply reaches uplinkd's
//   file, camhub's cam.cfg and boot tags, and the MCU;
// - an update of uplinkd published by the cloud: signed, it is downloaded,
//   verified, installed through the world's opkg, the Modem's reboot is
//   asked of the monitoring process (which ends uplinkd, as the reboot
//   does), uplinkd comes back with the next wake and reports it; with a
//   wrong or no signature it is refused and the wake ends as usual;
// - the same for the modem firmware package, kept for the recovery and
//   followed by a reboot into recovery.
// Each case is a world of its own; the worlds of a test run side by side.
// Checked from what the worlds kept.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using camhubtest::count;
using camhubtest::grep;
using camhubtest::in_order;
using camhubtest::lines_of;
using testsupport::file_exists;
using testsupport::read_file;

constexpr const char* kVersion = "1.7.0-1";
constexpr const char* kCameraConfigToMcu = "rx 42 zel_ISP2MCU_set_camera_configuration_request_tag";
constexpr const char* kAsleep = "note power off (ready to sleep)";

// One run of scripts/run-sim in its own world, started at once and waited
// for later, so that several worlds run side by side.
struct World {
  testsupport::TempDeviceRoot root;
  testsupport::Child child;
  std::string world = root.path("/world");
  int status = -1;
  std::string output;

  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "-u", "DEVICE_ROOT", testsupport::source_path("scripts/run-sim"),
                                     "--speed", "5", "--seconds", "240"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--build", testsupport::build_path(""), "--world", world});
    ASSERT_TRUE(child.start(argv, {}, root.path("/run-sim.out")));
  }
  void finish() {
    const int st = child.wait(420s);
    status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    output = read_file(root.path("/run-sim.out"));
  }
  std::string file(const std::string& rel) const { return read_file(world + "/" + rel); }
  // A boot tag of the ISP, as bootkeep reads it back.
  std::string tag(const std::string& name) {
    const std::string out = root.path("/tag.out");
    testsupport::write_file(out, "");
    testsupport::Child c;
    c.start({testsupport::build_path("tools/bootkeep/bootkeep"), "--get", "tovi", name}, {"DEVICE_ROOT=" + world + "/isp"},
            out);
    c.wait(30s);
    return read_file(out);
  }
  // cam.cfg's text, after its magic and CRC.
  std::string cam_cfg() const {
    const std::string f = file("isp/config/cam.cfg");
    return f.size() > 8 ? f.substr(8) : "";
  }
  // The camera documents the cloud kept, in order.
  std::vector<std::string> documents() const {
    std::vector<std::string> out;
    for (int n = 1; n < 100; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "cloud/documents/%04d.json", n);
      if (!file_exists(world + "/" + name)) break;
      out.push_back(file(name));
    }
    return out;
  }
  // uplinkd's log: on the card while the Modem held it, then its flash.
  std::string uplinkd_log() const { return file("card/p1/log.txt") + file("modem/usrdata/logs/kestlogs.txt"); }
};

bool skipped_under_tsan() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

TEST(CloudRoads, ACloudConfigurationReachesCamhubTheBootTagsAndTheMcu) {
  if (skipped_under_tsan()) GTEST_SKIP() << "a world sync outlasts its real-time bounds under TSan";
  // The scenario's change (captureMode video, multiShot 2, timeLapse 1800,
  // motionDelay 30) and one key more; and a value the camera bounds (a
  // multishot of 5 is kept as 1), which the run must count as not arrived.
  World changed, bounded;
  changed.start({"config-change", "--cloud-config", "smallPicWidth=640"});
  bounded.start({"config-change", "--cloud-config", "multiShot=5"});
  changed.finish();
  bounded.finish();

  ASSERT_EQ(changed.status, 0) << changed.output;
  // Before the change the camera shot photos, 3 at a time (its tags said so).
  const std::string conf = changed.file("modem/etc/uplinkd_conf.json");
  for (const char* kv : {"\"captureMode\":\"video\"", "\"multiShot\":2", "\"timelapseDelay\":1800", "\"motionDelay\":30",
                         "\"smallPicWidth\":640"}) {
    EXPECT_NE(conf.find(kv), std::string::npos) << kv << "\n" << conf;
  }
  const std::string cfg = changed.cam_cfg();
  for (const char* kv : {"capture_mode=1\n", "multishot=2\n", "timelapse_delay=1800\n", "detection_delay=30\n",
                         "preview_width=640\n"}) {
    EXPECT_NE(cfg.find(kv), std::string::npos) << kv << "\n" << cfg;
  }
  EXPECT_EQ(changed.file("isp/config/cam_backup.cfg"), changed.file("isp/config/cam.cfg"));
  EXPECT_EQ(changed.tag("cap_mode"), "Token=tovi Param=cap_mode Value=1\n");
  EXPECT_EQ(changed.tag("multishot"), "Token=tovi Param=multishot Value=2\n");
  // The MCU got it during the sync, before it cut the power.
  const auto t = lines_of(changed.file("mcu/transcript"));
  EXPECT_TRUE(in_order(t, {"note modem power on", kCameraConfigToMcu, kAsleep})) << changed.file("mcu/transcript");
  const auto mcu = lines_of(changed.file("mcu/state"));
  EXPECT_EQ(grep(mcu, "capture_mode 1").size(), 1u);
  EXPECT_EQ(grep(mcu, "timelapse_delay 1800").size(), 1u);
  EXPECT_EQ(grep(mcu, "detection_delay 30").size(), 1u);
  // The timeline shows the configuration's way, in order.
  EXPECT_TRUE(in_order(lines_of(changed.output), {"camera configuration from the Modem",
                                                   "camera configuration sent to the MCU", "power cut: (ready to sleep)"}))
      << changed.output;

  // Bounded: uplinkd kept 5, the camera 1; the run says so and fails.
  EXPECT_EQ(bounded.status, 1) << bounded.output;
  EXPECT_NE(bounded.file("modem/etc/uplinkd_conf.json").find("\"multiShot\":5"), std::string::npos);
  EXPECT_NE(bounded.cam_cfg().find("multishot=1\n"), std::string::npos) << bounded.cam_cfg();
  const auto said = grep(lines_of(bounded.output), "cam.cfg multishot ");
  ASSERT_EQ(said.size(), 1u) << bounded.output;
  EXPECT_NE(said[0].find("\"1\"   (wanted \"5\")"), std::string::npos) << said[0];
  EXPECT_NE(bounded.output.find("the cloud's configuration did not arrive"), std::string::npos);
  // Everything else of it arrived.
  EXPECT_NE(bounded.cam_cfg().find("timelapse_delay=1800\n"), std::string::npos);
}

TEST(CloudRoads, RefusesAnUpdateVersionOrConfigurationKeyItCannotUse) {
  const std::vector<std::vector<std::string>> refused = {
      {"--update", "1.7"},
      {"--update", "1.7.0-1;reboot"},
      {"--update", "../1.7.0-1"},
      {"--cloud-config", "multiShot"},
      {"--cloud-config", "=5"},
      {"--cloud-config", "multi shot=5"},
      {"--update-modem", "--update", "1.7.0-1"},  // one update road at a time
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    World r;
    r.start(args);
    r.finish();
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_FALSE(file_exists(r.world)) << "a world was laid out";
  }
}

// The daily wake (camera state 3, SYNCDAILY): uplinkd's daily sync acquires
// the Modem stand-in's GPS fix and the camera document carries it. With the
// fix taken away, or another one, the run says which check failed and ends
// with exit 1 and one line.
struct DailyCase {
  const char* name;
  const char* setup;   // changes the fix before the wake, or null
  int status;          // run-sim's exit status
  const char* gps;     // run-sim's verdict on uplinkd's GPS lines
  const char* document;  // its verdict on the camera document's position
};

TEST(CloudRoads, TheDailyWakeSyncsAndItsDocumentCarriesTheGpsPosition) {
  if (skipped_under_tsan()) GTEST_SKIP() << "a world sync outlasts its real-time bounds under TSan";
  const DailyCase cases[] = {
      {"fix", nullptr, 0, "yes", "yes"},
      {"no fix", "sed -i /^gps.fix=/d $WORLD/modem/var/sim/modem.state", 1, "NO", "NO"},
      {"another fix", "sed -i s/^gps.fix=.*/gps.fix=10.5,20.25/ $WORLD/modem/var/sim/modem.state", 1, "yes", "NO"},
  };
  std::vector<std::unique_ptr<World>> worlds;
  for (const DailyCase& c : cases) {
    worlds.push_back(std::make_unique<World>());
    std::vector<std::string> args = {"daily-sync"};
    if (c.setup != nullptr) args.insert(args.end(), {"--setup", c.setup});
    worlds.back()->start(args);
  }
  for (auto& w : worlds) w->finish();
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const DailyCase& c = cases[i];
    const World& w = *worlds[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(w.status, c.status) << w.output;
    const auto out = lines_of(w.output);
    // The wake always ends asleep; its verdict is the checks'.
    EXPECT_EQ(grep(out, "power cut: (ready to sleep)").size(), 1u) << w.output;
    EXPECT_EQ(grep(out, "camhub: SYNCDAILY, then sync statuses 0, 1, 2    yes").size(), 1u) << w.output;
    EXPECT_EQ(grep(out, std::string("uplinkd: the daily sync's GPS acquisition        ") + c.gps).size(), 1u)
        << w.output;
    EXPECT_EQ(grep(out, std::string("a camera document with the position              ") + c.document).size(), 1u)
        << w.output;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), c.status == 0 ? "scenario daily-sync --sync: ended with ready-to-sleep and the power cut"
                                        : "scenario daily-sync: the daily synchronisation did not reach its end")
        << w.output;
    // Nothing captured, nothing uploaded.
    EXPECT_EQ(count(w.file("isp/tmp/app.log"), "State changes from STATE_INIT to STATE_SYNCDAILY"), 1u);
    EXPECT_EQ(w.file("cloud/requests.log").find("PUT /upload/"), std::string::npos);
  }
  // The fix's way, in uplinkd's log and in the document.
  const World& fix = *worlds[0];
  EXPECT_TRUE(in_order(lines_of(fix.file("modem/usrdata/logs/kestlogs.txt") + fix.file("card/p1/log.txt")),
                       {"messageHandlerSyncType: Daily Server Sync", "camapi: Daily sync entering ManageGPSAcquisition()",
                        "gpsManager: Wait until stable GPS position. Max 280 seconds.", "gpsManager: Position received",
                        "camapi: Daily sync completed ManageGPSAcquisition()"}))
      << fix.uplinkd_log();
  const auto docs = fix.documents();
  ASSERT_FALSE(docs.empty());
  EXPECT_NE(docs.back().find("\"position\":{\"type\":\"Point\",\"coordinates\":[-73.25,45.5]}"), std::string::npos)
      << docs.back();
}

struct UpdateCase {
  const char* name;
  bool modem;             // the modem firmware (--update-modem), else uplinkd (--update)
  const char* signature;  // run-sim's word after the option: "", "bad", "nosig"
  const char* setup;      // a fault of the cloud, or null
  int status;             // run-sim's exit status
  const char* answer;     // the cloud's status for the download
  const char* refusal;    // uplinkd's line for a refused one, or null
};

TEST(CloudRoads, AnUpdateFromTheCloudIsInstalledOnlyWhenItsSignatureVerifies) {
  if (skipped_under_tsan()) GTEST_SKIP() << "a world sync outlasts its real-time bounds under TSan";
  const char* kBadSignature = "signature: Signature of the downloaded file does not verify";
  const UpdateCase cases[] = {
      {"signed", false, "", nullptr, 0, "200", nullptr},
      {"bad signature", false, "bad", nullptr, 0, "200", kBadSignature},
      {"no signature", false, "nosig", nullptr, 0, "200", "signature: No signature for the downloaded file"},
      // Signed, but the download fails: the road does not reach its end.
      {"download answered 500", false, "", "$BUILD/sim/common/simctl $WORLD/cloud/control always download status 500",
       1, "500", "camapi_update: File transfer failed"},
      {"modem firmware, signed", true, "", nullptr, 0, "200", nullptr},
      {"modem firmware, bad signature", true, "bad", nullptr, 0, "200", kBadSignature},
  };
  std::vector<std::unique_ptr<World>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::make_unique<World>());
    std::vector<std::string> args = {"detection"};
    if (c.modem) {
      args.push_back("--update-modem");
    } else {
      args.insert(args.end(), {"--update", kVersion});
    }
    if (*c.signature != '\0') args.push_back(c.signature);
    if (c.setup != nullptr) args.insert(args.end(), {"--setup", c.setup});
    runs.back()->start(args);
  }
  for (auto& r : runs) r->finish();

  const std::string package = std::string("/tmp/uplinkd_") + kVersion + "_armhf.ipk";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const UpdateCase& c = cases[i];
    World& r = *runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::string served = c.modem ? "ipth_package.bin" : std::string("uplinkd_") + kVersion + ".run";
    const std::string kept = c.modem ? "/modem/usrdata/cache/fota/ipth_package.bin" : "/modem/tmp/uplinkd_ota.run";
    const std::string request = c.modem ? "updateModem" : "update";
    const std::string download = "GET /download/" + served + " " + c.answer;
    const std::string tools = r.file("modem/var/sim/tools.journal");
    const std::string monitor = r.file("modem/var/sim/monitor.journal");
    const auto requests = lines_of(r.file("cloud/requests.log"));
    const auto docs = r.documents();
    const std::string app = r.file("isp/tmp/app.log");
    const auto t = lines_of(r.file("mcu/transcript"));
    const std::string log = r.uplinkd_log();
    const std::string reported = "\"" + request + "\":{\"execute\":false}";
    ASSERT_FALSE(docs.empty()) << r.output;
    // The first document asks nothing of the update; the file was asked for once.
    EXPECT_EQ(docs[0].find("\"" + request + "\""), std::string::npos) << docs[0];
    EXPECT_EQ(grep(requests, download).size(), 1u) << r.file("cloud/requests.log");
    if (c.refusal == nullptr) {
      if (c.modem) {
        // Kept whole for the recovery, nothing installed here; the reboot
        // into recovery asked once.
        EXPECT_EQ(r.file(kept.substr(1)), r.file("cloud/files/" + served));
        EXPECT_GT(r.file(kept.substr(1)).size(), 4096u);
        EXPECT_EQ(count(tools, "opkg install"), 0u) << tools;
        EXPECT_EQ(count(monitor, "got \"sysReboot recovery\" (18 bytes)"), 1u) << monitor;
        EXPECT_EQ(count(monitor, "got \"sysReboot"), 1u) << monitor;
        EXPECT_TRUE(in_order(lines_of(log), {"camapi_update: FOTA: Update modem", "rebootState: Entered reboot state",
                                             "powerManagement: ModHasRebooted file created"}));
      } else {
        // Installed by its script, the package file being where it put it.
        EXPECT_EQ(count(tools, "opkg install " + package), 1u) << tools;
        EXPECT_EQ(count(tools, "opkg install "), 1u) << tools;
        EXPECT_NE(r.file("modem/var/sim/tools.state").find(std::string("version.uplinkd=") + kVersion + "\n"),
                  std::string::npos);
        EXPECT_TRUE(file_exists(r.world + "/modem" + package));
        EXPECT_EQ(r.file(kept.substr(1)), r.file("cloud/files/" + served));
        // The reboot asked once, after the script ran; the reply's uploads
        // were not served (the post action ends the reply).
        EXPECT_GE(count(monitor, "got \"rebootAuto\" (11 bytes)"), 1u) << monitor;
        EXPECT_EQ(count(monitor, "got \"sysReboot"), 0u) << monitor;
        EXPECT_TRUE(in_order(lines_of(log), {"update: Update script output:", "rebootState: Entered reboot state",
                                             "powerManagement: ModHasRebooted file created"}));
        std::size_t at = 0;
        while (at < requests.size() && requests[at] != download) ++at;
        ASSERT_LT(at + 1, requests.size());
        EXPECT_EQ(requests[at + 1].rfind("PUT /camapi/v3/camera/", 0), 0u) << requests[at + 1];
        EXPECT_TRUE(file_exists(r.world + "/cloud/uploads/PICT0004.JPG"));
      }
      // The next wake: camhub hears of the Modem's reboot and why, the
      // camera document reports the request done, and the cloud stops asking.
      EXPECT_EQ(grep(t, "note power on").size(), 2u);
      EXPECT_EQ(grep(t, kAsleep).size(), 2u);
      // The Modem rebooted as asked: the monitoring process sent uplinkd its
      // end (the power cut may come before it is gone), and both came back
      // with the Modem's power at the next wake.
      const std::string ask = c.modem ? "sysReboot recovery" : "rebootAuto";
      EXPECT_TRUE(in_order(lines_of(monitor), {"started pid=", "got \"" + ask + "\"", "reboot (" + ask + ")",
                                               "ending uplinkd pid=", "started pid="}))
          << monitor;
      EXPECT_EQ(count(monitor, "started pid="), 2u) << monitor;
      // (A loaded machine may add a reboot for a sync that waited too long.)
      EXPECT_EQ(count(app, "due to fota"), c.modem ? 1u : 0u);
      EXPECT_EQ(count(app, "due to firmware update"), c.modem ? 0u : 1u);
      EXPECT_FALSE(file_exists(r.world + "/modem/usrdata/ModHasRebooted.req"));  // read back at that wake
      ASSERT_GE(docs.size(), 2u);
      EXPECT_NE(docs.back().find(reported), std::string::npos) << docs.back();
      EXPECT_NE(r.output.find("updated, rebooted, reported"), std::string::npos) << r.output;
    } else {
      // Refused and deleted: nothing installed, nothing run, no reboot.
      EXPECT_EQ(count(log, c.refusal), 1u) << log;
      EXPECT_EQ(count(log, "camapi_update: Downloaded file refused: its signature does not verify; deleted"),
                *c.signature != '\0' ? 1u : 0u);
      EXPECT_EQ(count(tools, "opkg install"), 0u) << tools;
      EXPECT_EQ(r.file("modem/var/sim/tools.state").find("version.uplinkd="), std::string::npos);
      if (c.status != 0) {
        EXPECT_NE(r.output.find("did not reach its end"), std::string::npos) << r.output;
      }
      EXPECT_FALSE(file_exists(r.world + kept));
      EXPECT_EQ(count(monitor, "got \"sysReboot"), 0u) << monitor;
      EXPECT_EQ(count(log, "Update script"), 0u);
      EXPECT_EQ(count(log, "FOTA: Update modem"), 0u);
      // No reboot for an update (one for a sync that waited too long on a
      // loaded machine may come).
      const std::string record = r.file("modem/usrdata/ModHasRebooted.req");
      EXPECT_EQ(record.substr(record.find(',') + 1), record.empty() ? "" : "7") << record;
      // The wake went on as usual: its photos uploaded, asleep once.
      for (const char* name : {"PICT0001.JPG", "PICT0002.JPG", "PICT0003.JPG"}) {
        EXPECT_TRUE(file_exists(r.world + "/cloud/uploads/" + name)) << name;
      }
      EXPECT_EQ(grep(t, "note power on").size(), 1u);
      EXPECT_EQ(grep(t, kAsleep).size(), 1u);
      EXPECT_EQ(count(monitor, "started pid="), 1u) << monitor;
      EXPECT_EQ(count(app, "due to firmware update"), 0u);
      EXPECT_EQ(count(app, "due to fota"), 0u);
      // Not done: no document reports it.
      for (const auto& d : docs) EXPECT_EQ(d.find(reported), std::string::npos) << d;
    }
  }
}

}  // namespace
