// The real uplinkd in a world's Modem root, joined to the ISP's UART by the
// wire relay, with the frame-level ISP peer on the ISP's end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/isp_peer.h"
#include "tests/support/modem_world.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Sends the request until the answer with `tag` comes (uplinkd may still
// be starting), at most `limit`.
bool ask(testsupport::IspPeer& isp, pb_size_t request, pb_size_t tag, zel_Modem2ISP* answer,
         std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    zel_ISP2Modem q{};
    q.which_payload = request;
    if (!isp.send(q)) return false;
    auto wait_end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < wait_end) {
      if (isp.receive(answer, 200ms) && answer->which_payload == tag) return true;
    }
  }
  return false;
}

TEST(UplinkdWorld, AnswersTheIspThroughTheWire) {
  testsupport::TempDeviceRoot world;
  const std::string modem = world.root() + "/modem";
  ASSERT_TRUE(testsupport::lay_out_modem_root(modem));
  testsupport::WireRelay wire;
  ASSERT_TRUE(wire.start(world.root()));
  testsupport::IspPeer isp;
  ASSERT_EQ(isp.attach(wire.isp_end()), 0);
  testsupport::Child uplinkd;
  // A quarter device speed: the 0.5 s shutdown alarm (device time) holds
  // on a loaded machine.
  ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, world.root() + "/uplinkd.log", {"SIM_SPEED=0.25"}));

  zel_Modem2ISP m{};
  ASSERT_TRUE(ask(isp, zel_ISP2Modem_get_device_model_request_tag, zel_Modem2ISP_get_device_model_response_tag, &m))
      << testsupport::read_file(modem + "/usrdata/logs/kestlogs.txt");
  EXPECT_EQ(m.payload.get_device_model_response.model, 6u);
  ASSERT_TRUE(ask(isp, zel_ISP2Modem_get_camera_configuration_request_tag,
                  zel_Modem2ISP_get_camera_configuration_response_tag, &m));
  const auto& c = m.payload.get_camera_configuration_response;
  EXPECT_EQ(c.timelapseDelay, 3600u);
  EXPECT_EQ(c.detectionDelay, 10u);
  EXPECT_EQ(c.syncFrequency, 6u);
  EXPECT_EQ(c.smallPicWidth, 720u);

  // The defaults were written, readable by the daemon alone.
  struct stat st {};
  ASSERT_EQ(stat((modem + "/etc/uplinkd_conf.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  uplinkd.signal(SIGTERM);
  int status = uplinkd.wait(20s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
