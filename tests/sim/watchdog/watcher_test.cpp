// The simulated watchdog over the seam's record, driven with a chosen clock.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/simtime.h"
#include "sim/watchdog/watcher.h"
#include "tests/support/test_support.h"

namespace {

// Each step: real seconds since the start, the lines written just before,
// and whether the watchdog fires at that step.
struct Step {
  double t_s;
  std::string lines;
  bool fires;
};

TEST(Watcher, Table) {
  const double k = 1.0 / platform::sim_speed();  // device seconds to real
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fed every 4 s never fires",
       {{0, "open 0\ntimeout 5 0\n", false}, {4, "feed 1\n", false}, {8, "feed 2\n", false}, {12, "feed 3\n", false},
        {16.5, "", false}}},
      {"fires once 5 s after the last feed",
       {{0, "open 0\ntimeout 5 0\nfeed 0\n", false}, {4.9, "", false}, {5.1, "", true}, {20, "", false}}},
      {"the kernel's 60 s until a time-out is set", {{0, "open 0\n", false}, {30, "", false}, {61, "", true}}},
      {"a magic close disarms", {{0, "open 0\ntimeout 5 0\nclose 0\n", false}, {30, "", false}}},
      {"not armed before an open", {{0, "", false}, {100, "", false}}},
      {"armed again by the next open",
       {{0, "open 0\ntimeout 5 0\n", false}, {6, "", true}, {7, "open 1\ntimeout 5 1\n", false}, {11.9, "", false},
        {12.1, "", true}}},
      {"a line cut short counts once complete",
       {{0, "open 0\ntimeout 5 0\nfe", false}, {4, "ed 1\n", false}, {8.9, "", false}, {9.1, "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDeviceRoot dr;
    std::string rec = dr.path("/dev/watchdog");
    ASSERT_TRUE(testsupport::write_file(rec, ""));
    simwdog::Watcher w(rec);
    std::string text;
    std::uint64_t fired = 0;
    for (const auto& s : c.steps) {
      text += s.lines;
      ASSERT_TRUE(testsupport::write_file(rec, text));
      bool f = w.step(static_cast<std::int64_t>(s.t_s * k * 1e6) + 1000000000);
      EXPECT_EQ(f, s.fires) << "at " << s.t_s << " s";
      fired += f ? 1 : 0;
    }
    EXPECT_EQ(w.status().resets, fired);
  }
}

}  // namespace

namespace {

// The world program: a record that falls silent resets the ISP once, with
// the transcript, the reset count and the hook.
TEST(Wdogsim, ResetsOnceAfterSilence) {
  testsupport::TempDeviceRoot dr;
  const std::string world = dr.root();
  testsupport::Child sim;
  ASSERT_TRUE(sim.start({testsupport::build_path("sim/watchdog/wdogsim"), "--world", world, "--on-reset",
                         "echo $WDOG_RESETS >> " + world + "/hook"},
                        {"SIM_SPEED=10"}, world + "/wdogsim.out"));
  const std::string rec = world + "/isp/dev/watchdog";
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(rec); }, std::chrono::seconds(10)));
  ASSERT_TRUE(testsupport::write_file(rec, "open 0\ntimeout 5 0\nfeed 1\n"));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(world + "/hook") == "1\n"; },
                                      std::chrono::seconds(30)))
      << testsupport::read_file(world + "/wdogsim.out");
  EXPECT_EQ(testsupport::read_file(world + "/watchdog/resets"), "1\n");
  std::string t = testsupport::read_file(world + "/watchdog/transcript");
  EXPECT_NE(t.find(" armed "), std::string::npos) << t;
  EXPECT_NE(t.find(" timeout 5 s"), std::string::npos) << t;
  EXPECT_NE(t.find(" reset after 1 feeds"), std::string::npos) << t;
  EXPECT_NE(t.find(" mcu unreachable"), std::string::npos) << t;  // no MCU in this world
  // Not again until the next open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testsupport::read_file(world + "/hook"), "1\n");
  sim.stop();
}

}  // namespace
