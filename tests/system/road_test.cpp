// Whole wakes of the camera: scripts/run-sim lays out a world, the
// simulated MCU wakes the ISP (boot values, then the real camhub), the
// camera captures, finishes, powers down and asks for ready-to-sleep, and
// the MCU cuts the power. Checked from what the world kept: the camera's
// log, the MCU's transcript, the boot tags and the card.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"
#include "tests/system/run_sim.h"

namespace {

using camhubtest::count;
using camhubtest::grep;
using camhubtest::lines_of;
using testsupport::read_file;

// Under TSan the camera's finishing runs many times slower than the device
// clock: a Modem powered at the capture's start waits its 60 s (device
// time) for the sync type in vain and recovers. The roads with a Modem are
// the host and ASan builds' to judge.
#if defined(__SANITIZE_THREAD__)
#define SKIP_MODEM_ROAD_UNDER_TSAN() GTEST_SKIP() << "road with a Modem not run under TSan"
#else
#define SKIP_MODEM_ROAD_UNDER_TSAN() (void)0
#endif

struct Wake {
  int status = -1;  // run-sim's exit status
  std::string world;
  std::string app_log, transcript, output;
  std::vector<std::string> log_lines() const { return lines_of(app_log); }
};

class Road : public ::testing::Test {
 protected:
  // Runs one scenario in a fresh world under the test's device root.
  Wake run(const std::vector<std::string>& args, int limit_s = 240) {
    Wake r;
    r.world = root_.path("/world");
    // SIM_SPEED 5: the device-time bounds of start-up (9 s for the first
    // photo) leave room for a loaded or instrumented machine.
    std::vector<std::string> all = {"--speed", "5"};
    all.insert(all.end(), args.begin(), args.end());
    systest::RunSim run = systest::run_sim(all, r.world, root_.path("/run-sim.out"), limit_s);
    r.status = run.status;
    r.output = run.output;
    r.app_log = read_file(r.world + "/isp/tmp/app.log");
    r.transcript = read_file(r.world + "/mcu/transcript");
    return r;
  }
  std::string tag(const Wake& r, const std::string& name) {
    return systest::boot_tag(r.world, name, root_.path("/tag.out"));
  }
  // The camera's ERR lines other than the card service's umount of a
  // partition not yet mounted (the real card's first check does the same).
  static std::vector<std::string> unexpected_errors(const Wake& r) {
    std::vector<std::string> out;
    for (const auto& l : grep(r.log_lines(), " : ERR : ")) {
      if (l.find(" : MAIN : ERR : umount ") != std::string::npos && l.find("exit code [ 32 ]") != std::string::npos)
        continue;
      out.push_back(l);
    }
    return out;
  }
  // The wake ended with ready-to-sleep and the power cut, once.
  static void ended_asleep(const Wake& r) {
    EXPECT_EQ(r.status, 0) << r.output;
    auto t = lines_of(r.transcript);
    EXPECT_EQ(grep(t, "note power on").size(), 1u);
    EXPECT_EQ(grep(t, "note power off").size(), 1u);
    EXPECT_TRUE(camhubtest::in_order(t, {"note power on", "rx 101 zel_ISP2MCU_isp_ready_to_sleep_request_tag",
                                         "tx 111 zel_MCU2ISP_isp_ready_to_sleep_response_tag",
                                         "note power off (ready to sleep)"}))
        << r.transcript;
  }
  // Width and height from a JPEG's start-of-frame marker; {0, 0} when none.
  static std::pair<int, int> jpeg_size(const std::string& path) {
    const std::string d = read_file(path);
    for (std::size_t i = 2; i + 9 < d.size();) {
      if (static_cast<unsigned char>(d[i]) != 0xFF) return {0, 0};
      const unsigned char m = static_cast<unsigned char>(d[i + 1]);
      const std::size_t len = (static_cast<unsigned char>(d[i + 2]) << 8) | static_cast<unsigned char>(d[i + 3]);
      if (m >= 0xC0 && m <= 0xC2) {
        const int h = (static_cast<unsigned char>(d[i + 5]) << 8) | static_cast<unsigned char>(d[i + 6]);
        const int w = (static_cast<unsigned char>(d[i + 7]) << 8) | static_cast<unsigned char>(d[i + 8]);
        return {w, h};
      }
      i += 2 + len;
    }
    return {0, 0};
  }
  // What exiv2 reads of a photo's EXIF.
  std::string exif_of(const std::string& path) {
    const std::string out = root_.path("/exif.txt");
    testsupport::Child c;
    c.start({"exiv2", "-pa", path}, {}, out);
    c.wait(std::chrono::seconds(60));
    return read_file(out);
  }
  static std::size_t photos_taken(const Wake& r) { return grep(r.log_lines(), " : PHOTO_AV : INFO : EV : ").size(); }

  testsupport::TempDeviceRoot root_;
};

TEST_F(Road, DetectionWithMultishotThreeSleepsWithoutSync) {
  Wake r = run({"detection"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 3u) << r.app_log;
  auto lines = r.log_lines();
  EXPECT_TRUE(camhubtest::in_order(lines, {"Multishot No: 2", "Multishot No: 1", "Multishot ended"}));
  EXPECT_TRUE(camhubtest::in_order(lines, {"State changes from STATE_INIT to STATE_CAPTUREDETECTION",
                                           "to STATE_POWERDOWN", "ISP to MCU - MCU_REQ_SET_ISP_READY_TO_SLEEP"}));
  EXPECT_EQ(count(r.app_log, "MCU_REQ_SET_MODEM_POWER_STATE_ON"), 0u);  // installed long ago: no sync
  EXPECT_EQ(count(r.app_log, "Sending EVENT_CAP_ERROR"), 0u);
  EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
  // Three finished photos: full, HD and transmit sizes, each with the EXIF
  // of its place in the series (shot 3 was taken first and finished first).
  const std::string dcim = r.world + "/card/p1/DCIM/100DSCIM";
  EXPECT_EQ(grep(lines, "Time taken for photo imgfinish").size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.JPG", n);
    EXPECT_EQ(jpeg_size(dcim + "/PICT" + name), (std::pair<int, int>{1920, 1080})) << name;
    EXPECT_EQ(jpeg_size(dcim + "/HD" + name), (std::pair<int, int>{7680, 4320})) << name;
    EXPECT_EQ(jpeg_size(r.world + "/card/p1/TRANSMIT/PICT" + name), (std::pair<int, int>{960, 540})) << name;
    std::string exif = exif_of(dcim + "/PICT" + name);
    EXPECT_NE(exif.find("QUORVANE Camera"), std::string::npos) << exif;
    EXPECT_NE(exif.find("\"Sequence\":\"" + std::to_string(n) + "/3\""), std::string::npos) << exif;
  }
}

TEST_F(Road, TimelapseTakesOnePhoto) {
  Wake r = run({"timelapse"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 1u) << r.app_log;
  const std::string dcim = r.world + "/card/p1/DCIM/100DSCIM";
  EXPECT_EQ(jpeg_size(dcim + "/PICT0001.JPG"), (std::pair<int, int>{1920, 1080}));
  EXPECT_FALSE(testsupport::file_exists(dcim + "/PICT0002.JPG"));
  EXPECT_EQ(count(r.app_log, "Sending EVENT_CAP_ERROR"), 0u);
  EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
}

// The camera's side of a synchronisation, in the order of its log: the
// Modem told the sync type, its last status, the cloud's configuration to
// the MCU, SHUTDOWN and its answer, POWERDOWN.
void synced_to_powerdown(const Wake& r, const std::string& from, int sync_type, const std::string& last_status) {
  EXPECT_TRUE(camhubtest::in_order(
      r.log_lines(),
      {"State changes from " + from + " to STATE_SYNC",
       "SYNC : INFO : ISP to Modem - MODEM_REQ_SET_SERVER_SYNC_TYPE " + std::to_string(sync_type),
       "Modem to ISP - MODEM_RESP_SET_SERVER_SYNC_TYPE", "SERVER SYNC STATUS : " + last_status,
       "ISP to Modem - MODEM_REQ_GET_CAMERA_CONFIGURATION", "ISP to MCU - MCU_REQ_SET_PIR_CONFIG",
       "ISP to MCU - MCU_REQ_SET_CAMERA_CONFIG", "ISP to MCU - MCU_REQ_SET_BATTERY_PROTECTION",
       "ISP to MCU - MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE", "ISP to MCU - MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE",
       "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN",
       "Modem to ISP - MODEM_RESP_SET_SERVER_NEXT_ACTION", "State changes from STATE_SYNC to STATE_POWERDOWN",
       "ISP to MCU - MCU_REQ_SET_MODEM_POWER_STATE_OFF", "ISP to MCU - MCU_REQ_SET_ISP_READY_TO_SLEEP"}))
      << r.app_log;
  // The Modem powered once, off before the camera sleeps; the time-out
  // did not have to end it.
  EXPECT_TRUE(camhubtest::in_order(lines_of(r.transcript), {"note modem power on", "note modem power off",
                                                             "note power off (ready to sleep)"}))
      << r.transcript;
  EXPECT_EQ(count(r.app_log, "Timeout ! : No signal received"), 0u);
}

// The test button's capture asks for a synchronisation (test_capture): the
// wake goes on in SYNC with sync type 3; the Modem (real uplinkd, data call
// up, the world's cloud) uploads the photo and the camera sleeps.
TEST_F(Road, TestButtonPhotoSyncsAndTheCameraSleeps) {
  SKIP_MODEM_ROAD_UNDER_TSAN();
  Wake r = run({"test-button", "--seconds", "200"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 1u) << r.app_log;
  auto lines = r.log_lines();
  EXPECT_TRUE(camhubtest::in_order(lines, {"State changes from STATE_INIT to STATE_CAPTURETEST",
                                           "SYNC : INFO : ISP to MCU - MCU_REQ_SET_MODEM_POWER_STATE_ON",
                                           "CAP_TEST : INFO : EVENT_CAP_DONE"}))
      << r.app_log;
  synced_to_powerdown(r, "STATE_CAPTURETEST", 3, "SUCCESSFUL");
  EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::file_exists(r.world + "/cloud/uploads/PICT0001.JPG"));
  // The Modem powered down through its monitoring process, whose FIFOs were
  // there all along (uplinkd's log is on the card while it syncs).
  const std::string monitor = read_file(r.world + "/modem/var/sim/monitor.journal");
  EXPECT_NE(monitor.find("got \"qlpowerdown\" (12 bytes)\n"), std::string::npos) << monitor;
  for (const char* log : {"/modem/usrdata/logs/kestlogs.txt", "/card/p1/log.txt"}) {
    EXPECT_EQ(count(read_file(r.world + log), "ERROR: pipes: "), 0u) << log;
  }
}

// A detection wake whose capture asks for a synchronisation (sync frequency
// 0) while the Modem gets no data call: uplinkd ends its sync with ERROR,
// and the camera still takes the cloud's configuration chain to POWERDOWN.
TEST_F(Road, DetectionSyncWithoutADataCallEndsInErrorAndSleeps) {
  SKIP_MODEM_ROAD_UNDER_TSAN();
  Wake r = run({"detection", "--seconds", "200", "--setup",
                "DEVICE_ROOT=$WORLD/isp $BUILD/sim/bootloader/sim-factory-config --reset --set multishot=3 "
                "--set resolution=1 --set cellular=1 --set sync_frequency=0 && "
                "echo datacall=down > $WORLD/modem/var/sim/modem.state"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 3u) << r.app_log;
  synced_to_powerdown(r, "STATE_CAPTUREDETECTION", 1, "ERROR");
  EXPECT_EQ(count(r.app_log, "SERVER SYNC STATUS : SUCCESSFUL"), 0u);
  // The only error line is the status itself.
  auto errors = unexpected_errors(r);
  ASSERT_EQ(errors.size(), 1u) << r.app_log;
  EXPECT_NE(errors[0].find("SYNC : ERR : Modem to ISP - SERVER SYNC STATUS : ERROR"), std::string::npos);
}

// A new camera with a blank card and the format button held: the card is
// partitioned and formatted, its folders are made, it is lent to the Modem
// for the first synchronisation, and the wake ends asleep.
TEST_F(Road, FirstBootPreparesABlankCardAndAttemptsTheFirstSync) {
  SKIP_MODEM_ROAD_UNDER_TSAN();
  Wake r = run({"first-boot"}, 600);
  ended_asleep(r);
  auto lines = r.log_lines();
  EXPECT_TRUE(camhubtest::in_order(
      lines, {"State changes from STATE_INIT to STATE_FIRSTBOOT", "Format button pressed", "SD Format Success",
              "FIRSTBOOT : INFO : SYNCTYPE : FIRSTBOOT", "FIRSTBOOT : INFO : EVENT_MODEM_SVR_SYNC_STATUS : SEARCHINGSIGNAL",
              "USB MOUNTED TO MODEM", "FIRSTBOOT : INFO : ISP to MCU - MCU_REQ_SET_PIR_CONFIG",
              "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN",
              "State changes from STATE_FIRSTBOOT to STATE_POWERDOWN"}))
      << r.app_log;
  EXPECT_EQ(grep(lines, "FIRSTBOOT : INFO : ISP to MCU - MCU_REQ_WDM_DONE").size(), 1u);
  // The first synchronisation's card check: the Modem asks about the card
  // (and hands a blank one back at once, so a loan may repeat); every loan
  // ended with the card back, the last one before the power-down.
  EXPECT_GE(grep(lines, "FIRSTBOOT : INFO : EVENT_MODEM_REQ_SD_FORMAT").size(), 1u) << r.app_log;
  const auto lent = grep(lines, "USB MOUNTED TO MODEM");
  const auto back = grep(lines, "USB UNMOUNTED FROM MODEM");
  EXPECT_GE(back.size(), 1u);
  EXPECT_EQ(lent.size(), back.size());
  if (!lent.empty() && !back.empty()) {
    EXPECT_TRUE(camhubtest::in_order(lines, {lent.back(), back.back(), "State changes from STATE_FIRSTBOOT to STATE_POWERDOWN"}))
        << r.app_log;
  }
  const std::string table = read_file(r.world + "/card/table");
  EXPECT_EQ(lines_of(table).size(), 2u) << table;
  for (const char* d : {"p1/DCIM", "p1/TRANSMIT", "p2/DCIM", "p2/TRANSMIT"}) {
    struct stat sb {};
    EXPECT_EQ(::stat((r.world + "/card/" + d).c_str(), &sb), 0) << d;
  }
  EXPECT_NE(read_file(r.world + "/card/p1/reboot_log.txt").find("Initial boot"), std::string::npos);
}

// A cloud command through the real Modem: the cloud asks for a photo in its
// reply to the camera document, uplinkd passes it to camhub as one instant
// query during the sync, the photo is taken onto the secondary partition,
// moved, sent in the Modem's upload round, and the command's result reaches
// the cloud, which then stops asking.
TEST_F(Road, CloudPhotoCommandIsTakenUploadedAndReported) {
  SKIP_MODEM_ROAD_UNDER_TSAN();
  Wake r = run({"instant", "--command", "takePhoto"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 2u) << r.app_log;  // the test button's and the command's
  auto lines = r.log_lines();
  // Exactly one query reached the ISP and it was answered once, done.
  EXPECT_EQ(grep(lines, "zel_Modem2ISP_set_server_instant_query_request_tag").size(), 1u) << r.app_log;
  EXPECT_EQ(grep(lines, "queryType : ").size(), 1u);
  EXPECT_EQ(grep(lines, "queryType : 0 queryProcessed : 1 queryResult : 1").size(), 1u);
  EXPECT_TRUE(camhubtest::in_order(
      lines, {"State changes from STATE_CAPTURETEST to STATE_SYNC", "INST_REQ : INFO : QueryType : CAPTURE",
              "queryType : 0 queryProcessed : 1", "MOVE FILES FROM SEC TO PRI DONE",
              "MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD", "SERVER SYNC STATUS : SUCCESSFUL",
              "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN",
              "State changes from STATE_SYNC to STATE_POWERDOWN"}))
      << r.app_log;
  EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
  // The command's photo: on the card's primary partition and in the cloud.
  const std::string card = read_file(r.world + "/card/p1/DCIM/100DSCIM/PICT0002.JPG");
  const std::string sent = read_file(r.world + "/cloud/uploads/PICT0002.JPG");
  EXPECT_GT(card.size(), 1000u);
  ASSERT_GT(sent.size(), 2u);
  EXPECT_EQ(sent.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(jpeg_size(r.world + "/cloud/uploads/PICT0002.JPG"), (std::pair<int, int>{0, 0}));
  // The result in exactly one received document; the cloud asked until then.
  const std::string result =
      "\"takePhoto\":{\"result\":{\"message\":\"Received confirmation for takePhoto instant request\","
      "\"success\":true}}";
  int with_result = 0, documents = 0;
  for (int i = 1; i <= 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/cloud/documents/%04d.json", i);
    const std::string doc = read_file(r.world + name);
    if (doc.empty()) break;
    ++documents;
    if (doc.find(result) != std::string::npos) ++with_result;
  }
  EXPECT_EQ(with_result, 1) << r.output;
  EXPECT_EQ(documents, 3);  // the sync's, the results', the upload round's
  EXPECT_NE(r.output.find("0002.json: takePhoto"), std::string::npos) << r.output;
}

// An instant-schedule wake with a scripted Modem: camhub in its instant
// state answers each query once and synchronises; a photo query leaves its
// photo on the card.
TEST_F(Road, InstantQueriesAreAnsweredOnceAndTheWakeSyncs) {
  for (const char* query : {"4", "0"}) {
    SCOPED_TRACE(query);
    testsupport::remove_tree(root_.path("/world"));  // a fresh world for each wake
    Wake r = run({"instant-state", "--query", query});
    ended_asleep(r);
    const std::string modem = read_file(r.world + "/logs/modemscript.log");
    EXPECT_EQ(count(modem, std::string("instant query answer: type ") + query + " processed 1 result 1"), 1u) << modem;
    // A slow camera may see the query resent: the repeats of the query it
    // works on get no answer of their own; the one answer comes at its end.
    EXPECT_GE(count(modem, "tx zel_Modem2ISP_set_server_instant_query_request_tag"), 1u) << modem;
    EXPECT_EQ(count(modem, "instant query answer"), 1u) << modem;
    EXPECT_EQ(count(modem, "processed 1"), 1u) << modem;
    EXPECT_TRUE(camhubtest::in_order(r.log_lines(), {"State changes from STATE_INIT to STATE_INSTANTREQUEST",
                                                     "EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ query : ",
                                                     "State changes from STATE_INSTANTREQUEST to STATE_SYNC",
                                                     "SERVER SYNC STATUS : SUCCESSFUL",
                                                     "State changes from STATE_SYNC to STATE_POWERDOWN"}))
        << r.app_log;
    EXPECT_EQ(photos_taken(r), std::string(query) == "0" ? 1u : 0u);
    EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
  }
}

TEST_F(Road, DetectionThroughAFaultyWireEndsTheSameWay) {
  Wake r = run({"detection", "--wire-faults", "0.05"});
  ended_asleep(r);
  EXPECT_EQ(photos_taken(r), 3u);
  EXPECT_EQ(count(r.app_log, "Sending EVENT_CAP_ERROR"), 0u);
  std::string stats = read_file(r.world + "/logs/wire-stats.txt");
  EXPECT_NE(stats.find("dropped="), std::string::npos) << stats;
  EXPECT_EQ(stats.find("a2b in=0 "), std::string::npos) << stats;
}

// A stand-in that did not start ends the run at once with exit 1 and its
// own line: here the Modem's wire relay, whose control socket's name holds
// a plain file.
TEST_F(Road, AStandInThatDidNotStartEndsTheRunWithItsOwnLine) {
  const std::string world = root_.path("/world");
  ASSERT_TRUE(testsupport::write_file(world + "/wire/modem-control", "not a socket\n"));
  systest::RunSim r = systest::run_sim({"detection"}, world, root_.path("/run-sim.out"), 120);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("run-sim: the wire relay of the Modem did not start (exit 1): wire: control socket "
                          "modem-control: refused: something other than a socket is there"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("waking the ISP"), std::string::npos) << r.output;
}

// The wire relays' control sockets are bound by short names in the world's
// wire folder: a world path of 84 bytes (where WORLD/wire/modem-control
// and its binding folder's name would pass the 107 bytes a Unix socket path
// may have) keeps both relays and ends asleep.
TEST_F(Road, ALongWorldPathKeepsItsWireRelays) {
  std::string world = root_.path("/w");
  ASSERT_LT(world.size(), 84u);
  world += std::string(84 - world.size(), 'w');
  systest::RunSim run = systest::run_sim({"--speed", "5", "detection", "--wire-faults", "0"}, world,
                                         root_.path("/run-sim.out"), 240);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(read_file(world + "/logs/wire.log").find("ready"), std::string::npos);
  EXPECT_NE(read_file(world + "/logs/modem-wire.log").find("ready"), std::string::npos);
  EXPECT_NE(run.output.find("scenario detection: ended with ready-to-sleep and the power cut"), std::string::npos);
}

struct FaultCase {
  const char* name;
  const char* setup;
  const char* text;  // the capture's ERR line
};

// Each fault ends the capture with one error: the capture-error marks, the
// MCU told (its watchdog notification), and the camera still goes to sleep.
TEST_F(Road, CaptureFaultsEndInOneErrorAndSleep) {
  const FaultCase cases[] = {
      {"SDK call fails", "mkdir -p $WORLD/isp/var/sim && echo IMP_ISP_Open > $WORLD/isp/var/sim/media.fail",
       "PIR/TIMELAPSE: photo capture failed"},
      {"card missing", "$BUILD/sim/card/cardsim remove $WORLD/card", "Bottom half: sdcard not mounted"},
      {"finishing fails", "rm -f $WORLD/isp/system/bin/imgfinish && printf '#!/bin/sh\\nexit 1\\n' > "
                          "$WORLD/isp/system/bin/imgfinish && chmod 755 $WORLD/isp/system/bin/imgfinish",
       "PIR/TIMELAPSE: photo imgfinish failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::remove_tree(root_.path("/world"));
    Wake r = run({"detection", "--setup", c.setup});
    ended_asleep(r);
    EXPECT_EQ(count(r.app_log, "Sending EVENT_CAP_ERROR"), 1u) << r.app_log;
    EXPECT_EQ(count(r.app_log, std::string("PHOTO_AV : ERR : ") + c.text), 1u) << r.app_log;
    EXPECT_NE(tag(r, "cap_error_reboot").find("Value=1"), std::string::npos);
    std::string epoch = read_file(r.world + "/isp/config/cap_error_file");
    EXPECT_FALSE(epoch.empty());
    EXPECT_NE(tag(r, "cap_error_rebootEpoch").find("Value=" + epoch.substr(0, epoch.size() - 1)), std::string::npos);
    EXPECT_TRUE(camhubtest::in_order(lines_of(r.transcript), {"rx 103 zel_ISP2MCU_watchdog_notification_request_tag",
                                                               "rx 101 zel_ISP2MCU_isp_ready_to_sleep_request_tag"}))
        << r.transcript;
  }
}

}  // namespace

namespace {

// camhub frozen (SIGSTOP, by its pid in the world) once it captures, in the
// frozen road of run-sim: wdmd misses the keep-alives, saves the logs and
// tells the MCU, the simulated watchdog resets the ISP, the MCU cycles the
// power, and the next boot reports the watchdog reboot (its log line, the
// reboot log on the card, the marks consumed) and ends the wake asleep.
TEST_F(Road, FrozenCamhubIsResetByTheWatchdogAndTheWakeGoesOn) {
  Wake r = run({"frozen", "--seconds", "300"}, 400);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(count(r.transcript, "note power off (watchdog reset)"), 1u) << r.transcript;
  EXPECT_EQ(count(r.transcript, " rx 103 "), 1u);
  // Within the bound: the trigger 11 passes after the last keep-alive, the
  // sequence (at most 30 s), the watchdog's 5 s (device time, SIM_SPEED 5).
  std::string frozen = read_file(r.world + "/frozen");
  struct stat st {};
  ASSERT_FALSE(frozen.empty()) << r.output;
  ASSERT_EQ(::stat((r.world + "/watchdog/resets").c_str(), &st), 0);
  double reset_s = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  double device_s = (reset_s - std::stod(frozen) / 1e9) * 5.0;
  EXPECT_GE(device_s, 5.0);
  EXPECT_LE(device_s, 11.0 + 30.0 + 5.0 + 30.0);  // slack for a loaded machine
  // The logs on the card, and the next boot's line.
  EXPECT_NE(read_file(r.world + "/card/p1/logs/app_0001.log").find("WATCHDOG TRIGGERED"), std::string::npos);
  EXPECT_EQ(count(r.app_log, "MAIN : INFO : WDM was triggered last boot (from tag)."), 1u);
  EXPECT_EQ(tag(r, "wdm_reboot"), "Token=tovi Param=wdm_reboot Value=0\n");
  EXPECT_FALSE(testsupport::file_exists(r.world + "/isp/config/wdm_file"));
  // wdmd told the MCU before the reset; the next boot ran to the sleep.
  EXPECT_TRUE(camhubtest::in_order(lines_of(r.transcript),
                                   {"note power on", "rx 103 zel_ISP2MCU_watchdog_notification_request_tag",
                                    "note power off (watchdog reset)", "note power on", "note power off (ready to sleep)"}))
      << r.transcript;
  // The reboot log on the card: the watchdog reboot once, at the epoch wdmd
  // marked in the boot tags.
  const auto reboots = grep(lines_of(read_file(r.world + "/card/p1/reboot_log.txt")), " - ISP - wdm triggered");
  ASSERT_EQ(reboots.size(), 1u) << read_file(r.world + "/card/p1/reboot_log.txt");
  const std::string mark = tag(r, "wdm_rebootEpoch");
  const std::size_t at = mark.find("Value=");
  ASSERT_NE(at, std::string::npos) << mark;
  const std::time_t epoch = static_cast<std::time_t>(std::stoll(mark.substr(at + 6)));
  char utc[40] = "", local[40] = "";
  std::tm tm {};
  std::strftime(utc, sizeof utc, "[%Y/%m/%d %H:%M:%S] - ISP", gmtime_r(&epoch, &tm));
  std::strftime(local, sizeof local, "[%Y/%m/%d %H:%M:%S] - ISP", localtime_r(&epoch, &tm));
  EXPECT_TRUE(reboots[0].rfind(utc, 0) == 0 || reboots[0].rfind(local, 0) == 0) << reboots[0] << " / " << mark;
  EXPECT_EQ(count(r.output, "  FAIL "), 0u) << r.output;
}

}  // namespace

namespace {

// A detection wake in video mode: one MP4 with H.265 and mono 32 kHz AAC on
// the card, its three stamped previews in TRANSMIT, and the camera asleep.
TEST_F(Road, VideoDetectionLeavesAnMp4AndItsPreviews) {
#if defined(__SANITIZE_THREAD__)
  // The stand-in's H.265 encoder under TSan falls so far behind device time
  // that the recording outlasts the watchdog's bound: the road is not this
  // build's to judge (the host and ASan builds run it).
  GTEST_SKIP() << "video road not run under TSan";
#endif
  Wake r = run({"video"}, 300);
  ended_asleep(r);
  // The timeline's MP4 line, and no ERR line it counts as unexpected.
  EXPECT_EQ(grep(lines_of(r.output), "  MP4 /sdcard/primary/DCIM/100DSCIM/VID0001.MP4 finished").size(), 1u) << r.output;
  EXPECT_NE(r.output.find("\nunexpected ERR lines: 0 "), std::string::npos) << r.output;
  EXPECT_EQ(count(r.app_log, "Sending EVENT_CAP_ERROR"), 0u);
  EXPECT_EQ(unexpected_errors(r), std::vector<std::string>{});
  const std::string mp4 = r.world + "/card/p1/DCIM/100DSCIM/VID0001.MP4";
  ASSERT_TRUE(testsupport::file_exists(mp4)) << r.output;
  const std::string out = root_.path("/ffprobe.txt");
  testsupport::Child c;
  ASSERT_TRUE(c.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,avg_frame_rate",
                       "-of", "default=noprint_wrappers=1", mp4},
                      {}, out));
  c.wait(std::chrono::seconds(60));
  const std::string probe = read_file(out);
  for (const char* want : {"codec_name=hevc", "avg_frame_rate=30/1", "codec_name=aac", "sample_rate=32000", "channels=1"}) {
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
  }
  for (int n = 1; n <= 3; ++n) {
    const std::string jpg = r.world + "/card/p1/TRANSMIT/VI0001_" + std::to_string(n) + ".JPG";
    EXPECT_GT(jpeg_size(jpg).first, 0) << jpg;
  }
}

}  // namespace
