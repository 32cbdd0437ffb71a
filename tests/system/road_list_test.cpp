// The roads of scripts/run-sim --all (its --list) against the scenarios
// run-sim takes: every scenario of its help is a road, run-sim accepts every
// road, and every bad argument ends the run at once with exit 2.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::vector<std::string> argv = {"env", "-u", "DEVICE_ROOT", testsupport::source_path("scripts/run-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Child c;
  EXPECT_TRUE(c.start(argv, {}, out));
  const int st = c.wait(60s);
  return {(st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1, read_file(out)};
}

// The scenarios of run-sim --help's SCENARIO list: its lines "  NAME  what".
std::set<std::string> help_scenarios(const std::string& help) {
  std::set<std::string> out;
  bool in_list = false;
  const std::regex item(R"(^  ([a-z][a-z0-9-]*) +\S)");
  for (const std::string& l : lines_of(help)) {
    if (l.rfind("SCENARIO (", 0) == 0) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (l.empty()) break;
    std::smatch m;
    if (std::regex_search(l, m, item)) out.insert(m[1].str());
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
  Outcome help = run_sim({"--help"}, root.path("/help.out"));
  ASSERT_EQ(help.status, 0) << help.out;
  const std::set<std::string> scenarios = help_scenarios(help.out);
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
  // The world's documentation names every road.
  const std::string doc = read_file(testsupport::source_path("docs/world.md"));
  for (const std::string& r : roads) EXPECT_NE(doc.find("`" + r + "`"), std::string::npos) << r << " not in docs/world.md";
}

// Every bad argument: exit 2, a usage line and one line saying what is
// wrong, and no world laid out.
TEST(RoadList, BadArgumentsEndWithAUsageLineAndOneReason) {
  testsupport::TempDeviceRoot root;
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"--speed"}, "run-sim: argument --speed: expected one argument"},
      {{"--update"}, "run-sim: argument --update: expected one argument"},
      {{"--build", "/nonexistent"}, "run-sim: --build: no folder /nonexistent"},
      {{"--build", "/"}, "run-sim: --build: / holds no build of this tree"},
      {{"video", "--card", "full"}, "run-sim: --card goes with a detection or timelapse wake, not video"},
      {{"instant-mqtt", "--command", "updateStatus"}, "run-sim: instant-mqtt --command takes takePhoto, formatSD"},
      {{"--card", "empty"}, "run-sim: --card takes full, read-only or removed"},
      {{"--speed", "0"}, "run-sim: --speed takes a positive number"},
      {{"--seconds", "1.5"}, "run-sim: --seconds takes a whole number"},
      {{"--wire-faults", "1.5"}, "run-sim: --wire-faults takes a rate from 0 to 1"},
      {{"--wire-burst", "0.9"}, "run-sim: --wire-burst takes a mean length of at least 1"},
      {{"--imei", "35209900176148"}, "run-sim: --imei takes 15 digits"},
      {{"--update", "1.7"}, "run-sim: --update takes a version N.N.N-N"},
      {{"--update", "1.7.0", "--update-modem"}, "run-sim: one of --update and --update-modem"},
      {{"bad"}, "run-sim: unknown road 'bad'"},
      {{"detection", "--bogus"}, "run-sim: unrecognized arguments: --bogus"},
      {{"--cloud", "/nonexistent"}, "run-sim: no cloud running in /nonexistent"},
      {{"--cuts", "0"}, "run-sim: --cuts takes a number of runs from 1"},
      {{"--cuts", "-3"}, "run-sim: --cuts takes a number of runs from 1"},
      {{"--cuts", "1.5"}, "run-sim: --cuts takes a number of runs from 1"},
      {{"video", "--cuts", "2"}, "run-sim: --cuts chooses its own wakes"},
      {{"--cuts", "2", "--setup", "true"}, "run-sim: --cuts chooses its own wakes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> args = c.args;
    const std::string world = root.path("/world");
    args.insert(args.end(), {"--world", world});
    Outcome r = run_sim(args, root.path("/bad" + std::to_string(i) + ".out"));
    const auto lines = lines_of(r.out);
    EXPECT_EQ(r.status, 2) << c.reason << ": " << r.out;
    ASSERT_EQ(lines.size(), 2u) << c.reason << ": " << r.out;
    EXPECT_EQ(lines[0].rfind("usage: run-sim ", 0), 0u) << r.out;
    EXPECT_EQ(lines[1].rfind(c.reason, 0), 0u) << c.reason << ": " << r.out;
    EXPECT_FALSE(testsupport::file_exists(world)) << c.reason << ": a world was laid out";
  }
}

// On a machine without python3, run-sim's shell header runs
// scripts/bootstrap first (here a stand-in that puts python3 on PATH), then
// runs itself as a Python program; without a bootstrap that gives python3
// it ends with bootstrap's failure.
TEST(RoadList, WithoutPython3TheHeaderBootstrapsFirst) {
  testsupport::TempDeviceRoot root;
  const std::string scripts = root.path("/tree/scripts"), bin = root.path("/bin");
  ASSERT_TRUE(testsupport::write_file(scripts + "/run-sim", read_file(testsupport::source_path("scripts/run-sim"))));
  ASSERT_EQ(::chmod((scripts + "/run-sim").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(testsupport::source_path("scripts/runsim").c_str(), (scripts + "/runsim").c_str()), 0);
  ASSERT_TRUE(testsupport::write_file(bin + "/.keep", ""));
  for (const char* tool : {"sh", "dirname"}) {
    ASSERT_EQ(::symlink((std::string("/bin/") + tool).c_str(), (bin + "/" + tool).c_str()), 0);
  }
  const std::string out = root.path("/header.out");
  auto run = [&](const std::string& bootstrap) {
    testsupport::write_file(out, "");
    testsupport::write_file(scripts + "/bootstrap", bootstrap);
    ::chmod((scripts + "/bootstrap").c_str(), 0755);
    testsupport::Child c;
    EXPECT_TRUE(c.start({"/usr/bin/env", "-i", "PATH=" + bin, "/bin/sh", scripts + "/run-sim", "--list"}, {}, out));
    const int st = c.wait(60s);
    return Outcome{(st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1, read_file(out)};
  };
  Outcome failed = run("#!/bin/sh\necho bootstrap could not install python3\nexit 1\n");
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(failed.out, "bootstrap could not install python3\n");
  Outcome ok = run("#!/bin/sh\n/bin/ln -s /usr/bin/python3 " + bin + "/python3\necho installed\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out.rfind("installed\nfirst-boot\ndetection\n", 0), 0u) << ok.out;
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
