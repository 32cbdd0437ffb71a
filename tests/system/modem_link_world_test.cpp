// The real camhub and the real uplinkd in one world, their UARTs
// ("/dev/ttyS0" of the ISP, "/dev/ttyHS0" of the Modem) joined by the wire
// relay: the requests of the state machine, posted to camhub's
// "/modem_mngr_queue" as a state handler posts them, reach uplinkd and its
// answers come back through camhub's Modem link; the same with 5 % of the
// bytes dropped or corrupted on the wire.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "camhub/control/records.h"
#include "platform/ipc.h"
#include "platform/simtime.h"
#include "tests/support/modem_world.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One world: the wire's fault rate and the device clock's speed are the
// test's.
class LinkWorld : public ::testing::Test {
 protected:
  virtual double wire_rate() const = 0;
  virtual double device_speed() const { return platform::sim_speed(); }
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The faulty wire's resends are paced by the UART's real-time read
    // time-out; under TSan the few hundred of them outlast any fair bound
    // (the host and ASan builds run these).
    if (wire_rate() > 0) GTEST_SKIP() << "faulty wire not run under TSan";
#endif
    for (const char* q : {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue", "/wdm_mngr_queue"}) {
      mq_unlink(platform::ipc_name(q).c_str());
    }
    isp = world.root() + "/isp";
    modem = world.root() + "/modem";
    ASSERT_TRUE(testsupport::lay_out_modem_root(modem));
    ASSERT_TRUE(testsupport::write_file(isp + "/proc/mounts", "/dev/mtdblock6 /config jffs2 rw,relatime 0 0\n"));
    ASSERT_TRUE(testsupport::write_file(isp + "/config/.keep", ""));
    ASSERT_TRUE(testsupport::write_file(isp + "/tmp/.keep", ""));
    // The ISP firmware's version, which camhub reports to the Modem.
    ASSERT_TRUE(testsupport::write_file(isp + "/system/opt/version.txt", "2.3.1-sim\n"));
    ASSERT_TRUE(testsupport::lay_out_world_bin(isp));
    // bootkeep records what camhub sets.
    ASSERT_TRUE(testsupport::write_file(isp + "/system/bin/bootkeep", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n"));
    chmod((isp + "/system/bin/bootkeep").c_str(), 0755);

    std::vector<std::string> wire = {testsupport::build_path("sim/wire/wire"), "--a", isp + "/dev/ttyS0", "--b",
                                     modem + "/dev/ttyHS0", "--seed", "17"};
    if (wire_rate() > 0) {
      const std::string half = std::to_string(wire_rate() / 2);
      for (const char* what : {"drop", "corrupt"}) {
        wire.push_back("-c");
        wire.push_back(std::string("rate both ") + what + " " + half);
      }
    }
    ASSERT_TRUE(wire_.start(wire, {}, world.root() + "/wire.log"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::file_exists(isp + "/dev/ttyS0") && testsupport::file_exists(modem + "/dev/ttyHS0"); },
        10s));
    const std::string speed = "SIM_SPEED=" + std::to_string(device_speed());
    ASSERT_TRUE(camhub_.start({testsupport::build_path("camhub/camhub")}, {"DEVICE_ROOT=" + isp, speed},
                              world.root() + "/camhub.out"));
    ASSERT_TRUE(testsupport::start_uplinkd(uplinkd_, modem, {}, world.root() + "/uplinkd.log", {speed}));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          modemq = mq_open(platform::ipc_name("/modem_mngr_queue").c_str(), O_WRONLY | O_NONBLOCK);
          return modemq != static_cast<mqd_t>(-1);
        },
        20s));
  }
  void TearDown() override {
    if (modemq != static_cast<mqd_t>(-1)) mq_close(modemq);
    camhub_.stop();
    uplinkd_.stop();
    wire_.stop();
    for (const char* q : {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue", "/wdm_mngr_queue"}) {
      mq_unlink(platform::ipc_name(q).c_str());
    }
  }
  // As a state handler asks the Modem.
  void request(std::uint32_t id) {
    QueueMessage m{};
    m.code = MODEM_REQUEST;
    m.request_id = id;
    ASSERT_EQ(mq_send(modemq, reinterpret_cast<const char*>(&m), sizeof m, 0), 0);
  }
  std::string app_log() { return testsupport::read_file(isp + "/tmp/app.log"); }
  std::string uplinkd_log() { return testsupport::read_file(modem + "/usrdata/logs/kestlogs.txt"); }
  bool logged(const std::string& part, std::chrono::milliseconds within = 90s) {
    return testsupport::wait_until([&] { return app_log().find(part) != std::string::npos; }, within);
  }

  // The camera configuration from uplinkd's file reached cam.cfg, with the
  // boot tags, and the answer went to the state machine.
  void expect_configuration_applied() {
    const std::string cfg = testsupport::read_file(isp + "/config/cam.cfg");
    EXPECT_NE(cfg.find("preview_width=720\n"), std::string::npos) << cfg;  // uplinkd's default, camhub's is 960
    EXPECT_NE(cfg.find("timelapse_delay=3600\n"), std::string::npos) << cfg;
    EXPECT_EQ(testsupport::read_file(isp + "/config/cam_backup.cfg"), cfg);
    // The last tag follows the save.
    const std::string calls = isp + "/system/bin/bootkeep.calls";
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(calls).find("--set tovi quality_mode 0\n") != std::string::npos; }, 20s));
    const std::string tags = testsupport::read_file(calls);
    EXPECT_NE(tags.find("--set tovi cap_mode 0\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("--set warn_led warn_pattern "), std::string::npos) << tags;
  }

  testsupport::TempDeviceRoot world;
  std::string isp, modem;
  testsupport::Child wire_, camhub_, uplinkd_;
  mqd_t modemq = static_cast<mqd_t>(-1);
};

class ModemLinkWorld : public LinkWorld, public ::testing::WithParamInterface<double> {
 protected:
  double wire_rate() const override { return GetParam(); }
  // The clean wire counts resends: at the device's own speed a resend (5 s)
  // means a lost frame, never a loaded machine.
  double device_speed() const override { return GetParam() > 0 ? platform::sim_speed() : 1.0; }
};

TEST_P(ModemLinkWorld, RequestsOfTheStateMachineAreAnsweredByUplinkd) {
  // uplinkd's health check asks the ISP for its versions at start (up to
  // four sendings, again in its status step); camhub answers with its own
  // and the MCU's (none here: no MCU in this world).
  EXPECT_TRUE(logged("isp version : 2.3.1-sim")) << app_log();
  if (GetParam() == 0) {
    // On the clean wire uplinkd holds the ISP's version: with no expected
    // version installed it goes on without a comparison (no flash).
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return uplinkd_log().find("Expected ISP version unavailable") != std::string::npos; }, 60s))
        << uplinkd_log();
    EXPECT_EQ(occurrences(uplinkd_log(), "isp version is not set yet"), 0u);
  }
  // The sync type and its acknowledgement, the device model and the media
  // password: small frames, answered through the faulty wire as well.
  request(MODEM_REQ_SET_SERVER_SYNC_TYPE);
  EXPECT_TRUE(logged("zel_Modem2ISP_set_server_sync_type_response_tag")) << app_log();
  // The sync it starts reports its status (searching for a signal first)
  // and asks for the camera's status; camhub answers both.
  EXPECT_TRUE(logged("zel_Modem2ISP_send_server_sync_status_request_tag : 0")) << app_log();
  EXPECT_TRUE(logged("zel_ISP2Modem_send_server_sync_status_response_tag")) << app_log();
  EXPECT_TRUE(logged("MODEM_ASYNC_RESP_GET_CAMERA_STATUS")) << app_log();
  request(MODEM_REQ_GET_DEVICE_MODEL);
  EXPECT_TRUE(logged("kest model : 6")) << app_log();
  request(MODEM_REQ_GET_CRYPTO_PASSWORD);
  EXPECT_TRUE(logged("zel_Modem2ISP_get_crypto_password_response_tag")) << app_log();
  // Whatever the wire did, nothing undecodable became a message.
  EXPECT_EQ(occurrences(app_log(), "Received unknown message from modem"), 0u);
  if (GetParam() > 0) return;
  // On the clean wire every request was answered at its first sending.
  EXPECT_EQ(occurrences(app_log(), "Modem request retry"), 0u);

  request(MODEM_REQ_GET_CAMERA_CONFIGURATION);
  ASSERT_TRUE(logged("Config: Successfully created config files with new value"))
      << app_log() << testsupport::read_file(world.root() + "/uplinkd.log");
  expect_configuration_applied();
}

INSTANTIATE_TEST_SUITE_P(Wire, ModemLinkWorld, ::testing::Values(0.0, 0.05),
                         [](const auto& info) { return info.param > 0 ? std::string("Faulty") : std::string("Clean"); });

// The camera-configuration answer is a frame of about a hundred bytes: with
// 5 % of the bytes dropped or corrupted it arrives whole about once in 160
// sendings, and its request (11 bytes) about one time in two. The request is
// resent every 5 s of device time (and not before the UART's 0.5 s read
// time-out, real time) until an answer comes: a few hundred resends (about
// 230 with the wire's seed). The device clock runs fast; the push is bounded
// at 4000 resends' worth of device time (a failure chance below one in a
// million).
class FaultyWireConfigPush : public LinkWorld {
 protected:
  double wire_rate() const override { return 0.05; }
  double device_speed() const override { return 50; }
};

TEST_F(FaultyWireConfigPush, EveryResendIsAnsweredUntilOneArrivesWhole) {
  const auto start = std::chrono::steady_clock::now();
  request(MODEM_REQ_GET_CAMERA_CONFIGURATION);
  const double bound_device_s = 4000 * 5.0;
  ASSERT_TRUE(logged("Config: Successfully created config files with new value",
                     std::chrono::milliseconds(static_cast<std::int64_t>(bound_device_s * 1000 / device_speed()))))
      << testsupport::read_file(world.root() + "/uplinkd.log");
  const double device_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * device_speed();
  expect_configuration_applied();
  // It took resends (each one logged), and no damaged frame became a
  // message or a second configuration.
  const std::string log = app_log();
  EXPECT_GT(occurrences(log, "Modem request retry"), 0u);
  EXPECT_EQ(occurrences(log, "Received unknown message from modem"), 0u);
  EXPECT_EQ(occurrences(log, "Config: Successfully created config files with new value"), 1u);
  RecordProperty("device_seconds", std::to_string(static_cast<int>(device_s)));
  RecordProperty("resends", std::to_string(occurrences(log, "Modem request retry")));
}

}  // namespace
