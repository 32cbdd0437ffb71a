// Power cuts during the finishing: scripts/run-sim wakes the camera, and
// sim/world/cut-at cuts the ISP's power at a chosen moment (imgfinish
// encoding, exiv2 or openssl halfway through their writes, ffmpeg muxing,
// a copy from the secondary partition to the primary one halfway)
// through the MCU's watchdog reset; the ISP boots again for the same wake
// and sleeps. Then every JPEG and MP4 on the card must decode to its end
// (or be absent) and every photo stored before the cut must still be
// there (cut-at check). More moments by hand:
//   CUT_ROAD_CASES="exif:3 imgfinish:1 encryption:7" ctest -R system_cut_road
// (MOMENT:N cuts at the Nth run of that moment's program).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"
#include "tests/system/run_sim.h"

namespace {

using testsupport::read_file;

class CutRoad : public ::testing::Test {
 protected:
  // One wake of `road` cut at `moment` (its Nth run when n is not empty).
  void cut(const std::string& road, const std::string& moment, const std::string& n = "") {
    const std::string world = root_.path("/world");
    testsupport::remove_tree(world);
    const std::string cut_at = testsupport::source_path("sim/world/cut-at");
    const std::string setup = cut_at + " arm \"$WORLD\" \"$BUILD\" " + moment + (n.empty() ? "" : " " + n);
    systest::RunSim run = systest::run_sim({road, "--speed", "5", "--seconds", "240", "--setup", setup}, world,
                                           root_.path("/run-sim.out"), 300);
    EXPECT_EQ(run.status, 0) << run.output;
    testsupport::Child check;
    ASSERT_TRUE(check.start({cut_at, "check", world}, {}, root_.path("/check.out")));
    const int st = check.wait(std::chrono::seconds(120));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << read_file(root_.path("/check.out"));
  }
  testsupport::TempDeviceRoot root_;
};

TEST_F(CutRoad, WhileImgfinishEncodes) { cut("detection", "imgfinish"); }
TEST_F(CutRoad, DuringTheExifWrite) { cut("detection", "exif"); }
TEST_F(CutRoad, DuringTheEncryption) { cut("detection", "encryption"); }
TEST_F(CutRoad, WhileTheVideoIsMuxed) {
#if defined(__SANITIZE_THREAD__)
  // Under TSan the stand-in's H.265 encoder falls so far behind device time
  // that the recording outlasts the watchdog's bound (as on the video road).
  GTEST_SKIP() << "video road not run under TSan";
#endif
  cut("video", "mux");
}
TEST_F(CutRoad, DuringTheMoveFromTheSecondaryPartition) { cut("detection", "move"); }

// run-sim --cuts N: the moments in turn, each wake in its own world, each
// world's card checked, and a table of moment, N and result.
TEST_F(CutRoad, RunSimCutsRunsTheMomentsInTurn) {
  const std::string folder = root_.path("/cuts");
  systest::RunSim run = systest::run_sim({"--cuts", "2", "--speed", "5"}, folder, root_.path("/run-sim.out"), 600);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto lines = camhubtest::lines_of(run.output);
  EXPECT_EQ(camhubtest::grep(lines, "cut-1   imgfinish   1   passed").size(), 2u) << run.output;
  EXPECT_EQ(camhubtest::grep(lines, "cut-2   exif        1   passed").size(), 2u) << run.output;
  EXPECT_EQ(camhubtest::grep(lines, "2 of 2 cuts passed").size(), 1u) << run.output;
  for (const char* w : {"/cut-1", "/cut-2"}) {
    // Each world was cut (the arm's mark) and its card checked.
    EXPECT_NE(read_file(folder + w + "/mcu/transcript").find("power off (watchdog reset)"), std::string::npos) << w;
    EXPECT_NE(read_file(folder + w + ".check").find("every medium whole or absent, none lost"), std::string::npos) << w;
  }
}

// The moments of CUT_ROAD_CASES ("MOMENT:N ..."), for runs by hand.
TEST_F(CutRoad, ChosenByHand) {
  const char* cases = std::getenv("CUT_ROAD_CASES");
  if (cases == nullptr || *cases == '\0') GTEST_SKIP() << "no CUT_ROAD_CASES";
  std::istringstream in(cases);
  for (std::string c; in >> c;) {
    SCOPED_TRACE(c);
    const std::size_t colon = c.find(':');
    const std::string moment = c.substr(0, colon), n = colon == std::string::npos ? "" : c.substr(colon + 1);
    cut(moment == "mux" ? "video" : "detection", moment, n);
  }
}

}  // namespace
