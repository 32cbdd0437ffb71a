// Whole roads on faulty serial links: 5 % of the bytes dropped or corrupted
// (in runs of 10 bytes on average, as line noise comes) on the wire between
// camhub and the MCU and on the one between the ISP and the Modem. Each road
// must end as it does on a clean wire: run-sim's own checks of the road
// (the photos in the cloud, the configuration where the camera keeps it, the
// update reported, the card back) pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/system/run_sim.h"

namespace {

using testsupport::read_file;

#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct Road {
  const char* name;
  std::vector<std::string> args;
  bool asan;  // also run in the ASan build (the longest roads are the host's)
};

// The roads whose long messages cross both wires: the camera's
// configuration, the card's loan, the Modem's reboots and their reports
// (with the test-button wake after each; the signed update's reboot leaves
// the ISP resending SHUTDOWN to a Modem that is not there), the first boot's
// format and sync. (A detection on the faulty MCU wire alone is
// system_road_test's.)
const Road kRoads[] = {
    {"first_boot", {"first-boot"}, false},
    {"config_change", {"config-change"}, true},
    {"update_modem", {"detection", "--update-modem"}, false},
    {"update", {"detection", "--update", "1.7.0-1"}, false},
    {"card_lent", {"card-lent"}, false},
};

// A failed case's parameter in gtest's lines: the road's name.
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

// Bytes the wire dropped or corrupted, from its "stats" lines.
unsigned long damaged(const std::string& stats) {
  unsigned long n = 0;
  std::istringstream in(stats);
  for (std::string line; std::getline(in, line);) {
    unsigned long in_b = 0, out_b = 0, dropped = 0, corrupted = 0;
    if (std::sscanf(line.c_str(), "%*s in=%lu out=%lu dropped=%lu corrupted=%lu", &in_b, &out_b, &dropped,
                    &corrupted) == 4) {
      n += dropped + corrupted;
    }
  }
  return n;
}

class FaultyWireRoad : public ::testing::TestWithParam<Road> {
 protected:
  testsupport::TempDeviceRoot root_;
};

TEST_P(FaultyWireRoad, EndsAsOnACleanWire) {
  const Road& road = GetParam();
  // Under TSan the camera's finishing outlasts the Modem's wait for the
  // sync type (see road_test); the host and ASan builds judge these.
  if (kTsan) GTEST_SKIP() << "road with a Modem not run under TSan";
  if (kAsan && !road.asan) GTEST_SKIP() << "run by the host build";
  const std::string world = root_.path("/world");
  std::vector<std::string> args = road.args;
  args.insert(args.end(), {"--wire-faults", "0.05", "--speed", "5"});
  systest::RunSim r = systest::run_sim(args, world, root_.path("/run-sim.out"), 960);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_GT(damaged(read_file(world + "/logs/wire-stats.txt")), 0u) << "the MCU's wire did no harm";
  EXPECT_GT(damaged(read_file(world + "/logs/modem-wire-stats.txt")), 0u) << "the Modem's wire did no harm";
  const std::string transcript = read_file(world + "/mcu/transcript");
  const std::size_t cut = transcript.rfind(" note power off");
  ASSERT_NE(cut, std::string::npos) << transcript;
  EXPECT_EQ(transcript.compare(cut, 32, " note power off (ready to sleep)"), 0) << transcript.substr(cut, 80);
}

INSTANTIATE_TEST_SUITE_P(Roads, FaultyWireRoad, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
