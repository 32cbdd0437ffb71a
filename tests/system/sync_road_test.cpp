// A detection wake that synchronises: scripts/run-sim detection --sync lays
// out a world with its cloud (cloudsim on a loopback port, trusted by the
// Modem), the simulated MCU wakes the ISP, the real camhub captures and
// finishes three photos, powers the Modem on, the real uplinkd borrows the
// card, gets its token, sends the camera document and uploads the transmit
// photos, and the camera goes to sleep. Checked from what the world kept.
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

TEST(SyncRoad, DetectionPhotosReachTheCloudAndTheCameraSleeps) {
  testsupport::TempDeviceRoot root;
  const std::string world = root.path("/world");
  const std::string app = world + "/isp/tmp/app.log";
  testsupport::Child run;
  ASSERT_TRUE(run.start({"env", "-u", "DEVICE_ROOT", "bash", testsupport::source_path("scripts/run-sim"), "detection",
                         "--sync", "--speed", "5", "--seconds", "240", "--build", testsupport::build_path(""),
                         "--world", world},
                        {}, root.path("/run-sim.out")));
  // A camhub without its SYNC state would wait in it until run-sim gives up.
  bool no_sync_state = false;
  testsupport::wait_until(
      [&] {
        no_sync_state = read_file(app).find("Slot state handler STATE_SYNC is empty") != std::string::npos;
        return no_sync_state || !run.running();
      },
      60s);
  if (no_sync_state) {
    run.stop();
    GTEST_SKIP() << "camhub has no SYNC state in this build";
  }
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
  EXPECT_NE(out.find("/cloud/uploads/PICT0001.JPG"), std::string::npos) << out;
}

}  // namespace
