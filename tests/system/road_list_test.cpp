// The roads of scripts/run-sim --all (its --list) against the scenarios
// run-sim takes: every scenario its argument loop accepts is a road, and
// run-sim accepts every road.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using camhubtest::lines_of;
using testsupport::read_file;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run_sim(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv = {"env", "-u", "DEVICE_ROOT", "bash", testsupport::source_path("scripts/run-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Child c;
  EXPECT_TRUE(c.start(argv, {}, out));
  const int st = c.wait(60s);
  return {(st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1, read_file(out)};
}

// The words of the argument loop's arms that are not options: the
// scenarios run-sim takes.
std::set<std::string> accepted_scenarios() {
  std::istringstream script(read_file(testsupport::source_path("scripts/run-sim")));
  std::set<std::string> out;
  bool in_loop = false;
  const std::regex arm(R"(^\s+([a-z][a-z0-9|-]*)\))");
  for (std::string l; std::getline(script, l);) {
    if (l.rfind("while [[ $# -gt 0 ]]; do", 0) == 0) in_loop = true;
    if (!in_loop) continue;
    if (l == "done") break;
    std::smatch m;
    if (!std::regex_search(l, m, arm)) continue;
    std::stringstream words(m[1].str());
    for (std::string w; std::getline(words, w, '|');) out.insert(w);
  }
  return out;
}

TEST(RoadList, EveryScenarioIsARoadAndEveryRoadAScenario) {
  testsupport::TempDeviceRoot root;
  Outcome list = run_sim({"--list"}, root.path("/list.out"));
  ASSERT_EQ(list.status, 0) << list.out;
  std::set<std::string> roads, lines;
  for (const std::string& l : lines_of(list.out)) {
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(lines.insert(l).second) << "listed twice: " << l;
    roads.insert(l.substr(0, l.find(' ')));
  }
  const std::set<std::string> scenarios = accepted_scenarios();
  // Today's roads at least, and nothing else than what run-sim takes.
  for (const char* r : {"first-boot", "detection", "detection-sync", "video", "timelapse", "test-button", "instant",
                        "instant-state"})
    EXPECT_EQ(scenarios.count(r), 1u) << r;
  EXPECT_EQ(roads, scenarios);
  // run-sim takes each road as it is listed: with a bad --speed behind it,
  // the speed is what it refuses.
  for (const std::string& l : lines_of(list.out)) {
    std::vector<std::string> args;
    std::istringstream words(l);
    for (std::string w; words >> w;) args.push_back(w);
    args.insert(args.end(), {"--speed", "fast"});
    Outcome r = run_sim(args, root.path("/road.out"));
    EXPECT_EQ(r.status, 2) << l;
    EXPECT_NE(r.out.find("--speed takes a positive number"), std::string::npos) << l << ": " << r.out;
  }
}

TEST(RoadList, AllTakesNoScenarioOfItsOwn) {
  testsupport::TempDeviceRoot root;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--all", "detection"}, {"video", "--all"}, {"--all", "--sync"}, {"--all", "--cloud", "/nonexistent"}}) {
    Outcome r = run_sim(args, root.path("/all.out"));
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(r.out.find("--all runs every road"), std::string::npos) << r.out;
  }
}

}  // namespace
