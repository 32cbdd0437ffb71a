// The real uplinkd in a world's Modem root synchronising with cloudsim over
// loopback HTTPS: the card model lends partition 1 through its USB gadget,
// the frame-level ISP peer (on the ISP's end of the wire relay) plays the
// camera's side of a synchronisation: the sync type, the status answers,
// the camera and fuel-gauge answers, and the card lent on request and taken
// back at its return.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/proc.h"
#include "sim/card/card.h"
#include "sim/cloud/update_sign.h"
#include "sim/common/control.h"
#include "tests/support/isp_peer.h"
#include "tests/support/modem_world.h"
#include "tests/support/test_support.h"
#include "uplinkd/files/crypto.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kGadget = "/sys/class/android_usb/android0/enable";
constexpr const char* kLun = "/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SyncWorld : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Under TSan a world sync outlasts its bounds (minutes each): the host
    // and ASan builds run these; the sync thread's races are judged by its
    // unit tests and the daemon tests there.
    GTEST_SKIP() << "world syncs not run under TSan";
#endif
    w = world.root();
    isp = w + "/isp";
    modem = w + "/modem";
    card = w + "/card";
    ASSERT_TRUE(testsupport::lay_out_modem_root(modem));
    ASSERT_TRUE(testsupport::write_file(isp + kGadget, "0\n"));
    ASSERT_TRUE(testsupport::write_file(isp + kLun, "\n"));
    simcard::CardOptions opt;
    ASSERT_EQ(simcard::create(card, isp, modem, opt), 0);
    ASSERT_TRUE(gadget.start({testsupport::build_path("sim/card/cardsim"), "gadget-watch", card}, {},
                             w + "/gadget.log"));
    ASSERT_TRUE(testsupport::start_cloud(cloud, w)) << testsupport::read_file(w + "/cloudsim.log");
    ASSERT_TRUE(wire.start(w));
    ASSERT_EQ(peer.attach(wire.isp_end()), 0);
  }

  // A transmit photo on the card as the camera leaves it: a real JPEG,
  // encrypted with the media password of the stand-in's IMEI.
  std::string add_photo(const std::string& name, const std::string& colour, time_t mtime) {
    const std::string plain = w + "/" + name;
    const std::string enc = card + "/p1/TRANSMIT/" + name;
    mkdir((card + "/p1/TRANSMIT").c_str(), 0755);
    EXPECT_TRUE(platform::exited_ok(platform::spawn_argv(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=96x64", "-frames:v", "1", plain})));
    EXPECT_EQ(crypto_derivePassword(modemsim::kDefaultImei), 1);
    platform::SpawnOptions o;
    const std::string env = std::string("MEDIA_PASS=") + crypto_getPassword();
    o.extra_env = {env};
    EXPECT_TRUE(platform::exited_ok(platform::spawn_argv(
        {"openssl", "enc", "-aes-128-cbc", "-md", "sha256", "-salt", "-pass", "env:MEDIA_PASS", "-in", plain, "-out", enc},
        o)));
    EXPECT_EQ(testsupport::read_file(enc).rfind("Salted__", 0), 0u);
    // What the Modem's preparation makes of it (lossless at this size).
    EXPECT_TRUE(platform::exited_ok(platform::spawn_argv(
        {"jpegoptim", "--strip-com", "--strip-iptc", "--strip-icc", "--strip-xmp", "-q", "--", plain})));
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, enc.c_str(), t, 0);
    return testsupport::read_file(plain);
  }

  void lend(bool on) {
    if (on) {
      ASSERT_TRUE(testsupport::write_file(isp + kLun, isp + "/dev/mmcblk0p1\n"));
      ASSERT_TRUE(testsupport::write_file(isp + kGadget, "1\n"));
    } else {
      ASSERT_TRUE(testsupport::write_file(isp + kGadget, "0\n"));
      ASSERT_TRUE(testsupport::write_file(isp + kLun, "\n"));
    }
  }

  void answer(pb_size_t tag) {
    zel_ISP2Modem a{};
    a.which_payload = tag;
    if (tag == zel_ISP2Modem_get_camera_status_response_tag) {
      a.payload.get_camera_status_response.installEpoch = 1700000000;
      a.payload.get_camera_status_response.temperature = 68;
    }
    ASSERT_TRUE(peer.send(a));
  }

  // Plays the camera's side of one synchronisation of `type` until a final
  // status (2 or 3) came and the card is back, or `limit` passed.
  void synchronise(std::uint32_t type, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto resend = std::chrono::steady_clock::now();
    bool typeAcked = false, finalSeen = false;
    while (std::chrono::steady_clock::now() < end && !(finalSeen && returned > 0 && !simcard::lent(card))) {
      if (!typeAcked && std::chrono::steady_clock::now() >= resend) {
        zel_ISP2Modem q{};
        q.which_payload = zel_ISP2Modem_set_server_sync_type_request_tag;
        q.payload.set_server_sync_type_request.syncType = type;
        ASSERT_TRUE(peer.send(q));
        resend = std::chrono::steady_clock::now() + 1s;
      }
      zel_Modem2ISP m{};
      if (!peer.receive(&m, 200ms)) continue;
      switch (m.which_payload) {
        case zel_Modem2ISP_set_server_sync_type_response_tag:
          typeAcked = true;
          break;
        case zel_Modem2ISP_send_server_sync_status_request_tag: {
          const std::uint32_t s = m.payload.send_server_sync_status_request.syncStatus;
          // A resend of the same status (its answer was late) is not news.
          if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
          finalSeen = finalSeen || s == 2 || s == 3;
          answer(zel_ISP2Modem_send_server_sync_status_response_tag);
          break;
        }
        case zel_Modem2ISP_get_camera_status_request_tag:
          answer(zel_ISP2Modem_get_camera_status_response_tag);
          break;
        case zel_Modem2ISP_get_fuel_gauge_values_request_tag:
          answer(zel_ISP2Modem_get_fuel_gauge_values_response_tag);
          break;
        case zel_Modem2ISP_modem_reboot_done_request_tag:
          answer(zel_ISP2Modem_modem_reboot_done_response_tag);
          break;
        case zel_Modem2ISP_set_rtc_date_time_request_tag:
          answer(zel_ISP2Modem_set_rtc_date_time_response_tag);
          break;
        case zel_Modem2ISP_set_server_instant_query_request_tag: {
          // The camera carries out the command and reports it done.
          const std::uint32_t q = m.payload.set_server_instant_query_request.queryType;
          queries.push_back(q);
          zel_ISP2Modem a{};
          a.which_payload = zel_ISP2Modem_set_server_instant_query_response_tag;
          a.payload.set_server_instant_query_response = {q, true, true};
          ASSERT_TRUE(peer.send(a));
          break;
        }
        case zel_Modem2ISP_get_camera_sd_card_control_request_tag: {
          ++lendings;
          lend(true);
          zel_ISP2Modem a{};
          a.which_payload = zel_ISP2Modem_get_camera_sd_card_control_response_tag;
          a.payload.get_camera_sd_card_control_response.result = zel_SdControlResult_SD_LENT_TWO_PARTITIONS;
          ASSERT_TRUE(peer.send(a));
          break;
        }
        case zel_Modem2ISP_return_camera_sd_card_control_request_tag:
          // Files the Modem still had open would be cut off here.
          for (const auto& name : {"PICT0001.JPG.up", "PICT0002.JPG.up"}) {
            EXPECT_FALSE(testsupport::file_exists(card + "/p1/TRANSMIT/" + name)) << name;
          }
          ++returned;
          lend(false);
          answer(zel_ISP2Modem_return_camera_sd_card_control_response_tag);
          break;
        default:
          break;
      }
    }
  }

  std::string ctl(const std::string& line) {
    std::string out;
    EXPECT_EQ(simctl::request(w + "/cloud/control", line, out), 0) << line << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string uplinkd_log() { return testsupport::read_file(modem + "/usrdata/logs/kestlogs.txt"); }

  testsupport::TempDeviceRoot world;
  std::string w, isp, modem, card;
  testsupport::Child gadget, cloud, uplinkd;
  testsupport::WireRelay wire;
  testsupport::IspPeer peer;
  std::vector<std::uint32_t> statuses;
  std::vector<std::uint32_t> queries;
  int lendings = 0, returned = 0;
};

TEST_F(SyncWorld, PhotosReachTheCloudDecryptedAndLeaveTheCard) {
  const std::string one = add_photo("PICT0001.JPG", "red", 1700000000);
  const std::string two = add_photo("PICT0002.JPG", "blue", 1700000100);
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  synchronise(1, 240s);

  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 2})) << uplinkd_log();
  EXPECT_GE(lendings, 1);
  EXPECT_EQ(returned, 1);
  EXPECT_FALSE(simcard::lent(card));
  EXPECT_EQ(ctl("count token"), "1");
  EXPECT_EQ(ctl("count camera"), "1");
  EXPECT_EQ(ctl("count upload"), "2");
  const std::string doc = testsupport::read_file(w + "/cloud/documents/0001.json");
  EXPECT_NE(doc.find("\"PICT0001.JPG\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"PICT0002.JPG\""), std::string::npos) << doc;
  // Uploaded decrypted, as the preparation left them, and gone from the card.
  for (const auto& [name, plain] : {std::pair<std::string, std::string>{"PICT0001.JPG", one}, {"PICT0002.JPG", two}}) {
    const std::string up = testsupport::read_file(w + "/cloud/uploads/" + name);
    EXPECT_EQ(up.rfind("\xFF\xD8\xFF", 0), 0u) << name;
    EXPECT_EQ(up, plain) << name;
    EXPECT_FALSE(testsupport::file_exists(card + "/p1/TRANSMIT/" + name)) << name;
  }
  // The token never reaches a log line.
  EXPECT_EQ(count_of(uplinkd_log(), "test-token-1"), 0u);
  EXPECT_EQ(simcard::violations(card), std::vector<std::string>{});
}

// The daily synchronisation acquires a position from the module's GPS (the
// stand-in's fix) and the camera document carries it.
TEST_F(SyncWorld, DailySyncCarriesTheGpsPosition) {
  const std::string state = modem + "/var/sim/modem.state";
  ASSERT_TRUE(testsupport::write_file(state, testsupport::read_file(state) + "gps.fix=45.5,-73.25\n"));
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "up"})));
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  synchronise(2, 240s);

  // The cloud part is logged on the card while it is lent.
  const std::string log = uplinkd_log() + testsupport::read_file(card + "/p1/log.txt");
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 2})) << log;
  const std::string doc = testsupport::read_file(w + "/cloud/documents/0001.json");
  EXPECT_NE(doc.find("\"coordinates\":[{"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"latitude\":\"N45 30.000000\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"longitude\":\"W73 15.000000\""), std::string::npos) << doc;
  std::size_t entering = log.find("INFO: camapi: Daily sync entering ManageGPSAcquisition()");
  std::size_t waiting = log.find("Wait until stable GPS position. Max 280 seconds.");
  std::size_t completed = log.find("INFO: camapi: Daily sync completed ManageGPSAcquisition()");
  ASSERT_NE(entering, std::string::npos) << log;
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_TRUE(entering < waiting && waiting < completed) << log;
  EXPECT_NE(log.find("INFO: gpsManager: Position received"), std::string::npos) << log;
}

TEST_F(SyncWorld, RefusedUploadKeepsItsPhotoAndTheSyncFails) {
  add_photo("PICT0001.JPG", "red", 1700000000);
  add_photo("PICT0002.JPG", "blue", 1700000100);
  // Media encryption on: the preparation encrypts the photo again.
  ASSERT_TRUE(testsupport::write_file(modem + "/etc/uplinkd_conf.json", "{\"encryption\":true}\n"));
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "up"})));
  // The cloud takes the first upload (the newest photo first) and refuses
  // the second in each of its three attempts.
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(w + "/cloud/control"); }, 10s));
  ctl("next upload status 200");
  for (int attempt = 0; attempt < 3; ++attempt) ctl("next upload status 403");
  synchronise(1, 240s);

  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 3})) << uplinkd_log();
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(ctl("count upload"), "4");
  EXPECT_FALSE(testsupport::file_exists(card + "/p1/TRANSMIT/PICT0002.JPG"));
  // The refused one stays encrypted on the card, no decrypted copy beside it.
  EXPECT_EQ(testsupport::read_file(card + "/p1/TRANSMIT/PICT0001.JPG").rfind("Salted__", 0), 0u);
  EXPECT_FALSE(testsupport::file_exists(card + "/p1/TRANSMIT/PICT0001.JPG.up"));
}

TEST_F(SyncWorld, NoDataCallEndsInOneErrorWithoutTheCloud) {
  add_photo("PICT0001.JPG", "red", 1700000000);
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "down"})));
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  synchronise(1, 240s);

  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 3})) << uplinkd_log();
  EXPECT_EQ(ctl("count token"), "0");
  EXPECT_EQ(ctl("count camera"), "0");
  EXPECT_TRUE(testsupport::file_exists(card + "/p1/TRANSMIT/PICT0001.JPG"));
}

TEST_F(SyncWorld, CloudCommandsReachTheIspAndTheirResultsTheCloud) {
  ASSERT_TRUE(testsupport::write_file(modem + "/etc/uplinkd_conf.json", "{\"instantMode\":true}\n"));
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "up"})));
  ctl("reply {\"requests\":{\"takePhoto\":{\"execute\":true},\"formatSD\":{\"execute\":true}}}");
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  synchronise(1, 240s);

  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 2})) << uplinkd_log();
  EXPECT_EQ(queries, (std::vector<std::uint32_t>{zel_QueryType_QUERY_FORMATSDCARD, zel_QueryType_QUERY_CAPTURE_PHOTO}));
  const std::string results = testsupport::read_file(w + "/cloud/documents/0002.json");
  EXPECT_NE(results.find("{\"requests\":{\"takePhoto\":{\"result\":{\"message\":\"Received confirmation for takePhoto "
                         "instant request\",\"success\":true}},\"formatSD\":{\"result\":{\"message\":\"Received "
                         "confirmation for formatSD instant request\",\"success\":true}}}}"),
            std::string::npos)
      << results;
}

TEST_F(SyncWorld, SignedUpdateRunsAndABadlySignedOneIsRefused) {
  const std::string marker = w + "/update-ran";
  ASSERT_TRUE(testsupport::write_file(w + "/cloud/files/fw.sh", "#!/bin/sh\necho ran >> '" + marker + "'\necho done\n"));
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "up"})));
  EXPECT_EQ(testsupport::read_file(modem + "/etc/uplinkd/update_key.pub"),
            testsupport::read_file(w + "/cloud/" + simcloud::kUpdatePublicKey));
  ctl("update 9.0.0-0 fw.sh bad");
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  synchronise(1, 240s);
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 2})) << uplinkd_log();
  ASSERT_EQ(ctl("count download"), "1") << testsupport::read_file(card + "/p1/log.txt");
  EXPECT_FALSE(testsupport::file_exists(marker)) << "a badly signed update ran";
  EXPECT_FALSE(testsupport::file_exists(modem + "/tmp/uplinkd_ota.run"));

  ctl("update 9.0.0-0 fw.sh");
  statuses.clear();
  returned = 0;
  synchronise(1, 240s);
  EXPECT_EQ(ctl("count download"), "2");
  EXPECT_EQ(testsupport::read_file(marker), "ran\n") << uplinkd_log();
  // The installed update asks the power manager for a reboot.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return uplinkd_log().find("Entered reboot state") != std::string::npos; }, 60s))
      << uplinkd_log();
}

// The first SIM holder's network gives no signal: the cellular thread
// switches to the second card, whose data call carries the upload.
TEST_F(SyncWorld, FirstSimWithoutSignalSwitchesToTheSecond) {
  add_photo("PICT0001.JPG", "red", 1700000000);
  ASSERT_TRUE(platform::exited_ok(
      platform::spawn_argv({"/bin/sh", testsupport::source_path("sim/world/connect-cloud"), w, "down"})));
  std::string state = testsupport::read_file(modem + "/var/sim/modem.state");
  ASSERT_TRUE(testsupport::write_file(modem + "/var/sim/modem.state",
                                      state + "sim1.present=1\nsim1.iccid=8930272000001234567\nsim1.imsi=302720123456789\n"));
  ASSERT_TRUE(testsupport::write_file(modem + "/var/sim/radio.slot0", "signal.rat=none\n"));
  ASSERT_TRUE(testsupport::write_file(modem + "/var/sim/radio.slot1", "call=up\n"));
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out", {"SIM_SPEED=10"}));
  synchronise(1, 240s);

  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1, 2})) << uplinkd_log();
  EXPECT_EQ(ctl("count upload"), "1");
  // The call that came up did so behind holder 1 (GPIO 13 at 1).
  const std::string journal = testsupport::read_file(modem + "/var/sim/modem.journal");
  std::size_t started = journal.find(",1,0) = 0\n", journal.find("QL_Data_Call_Start("));
  ASSERT_NE(started, std::string::npos) << journal;
  std::size_t gpio = journal.rfind("Ql_GPIO_SetLevel(13,", started);
  ASSERT_NE(gpio, std::string::npos);
  EXPECT_EQ(journal.compare(gpio, 22, "Ql_GPIO_SetLevel(13,1)"), 0) << journal.substr(gpio, 40);
}

}  // namespace
