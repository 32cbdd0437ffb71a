// Every program and simulator of the host build runs only in a folder a
// world layout made (one holding the world marker, or below one): in a
// folder of the host's own it refuses with one line saying how to make a
// world, before it writes anything.
#include <dirent.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "sim/common/world.h"
#include "sim/common/world_bin.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::build_path;

// Every path below `dir`, folders included.
void listing(const std::string& dir, std::set<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.insert(dir + "/" + n);
    if (e->d_type == DT_DIR) listing(dir + "/" + n, out);
  }
  closedir(d);
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  listing(dir, out);
  return out;
}

TEST(WorldMarker, ProgramsAndSimulatorsRefuseAFolderNoWorldMade) {
  testsupport::TempDeviceRoot tmp;
  // A folder of the host's own: files in it, no marker anywhere above it.
  char tmpl[] = "/tmp/hostdir.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string host = tmpl;
  ASSERT_TRUE(testsupport::write_file(host + "/passwd", "root:x:0:0\n"));
  ASSERT_TRUE(testsupport::write_file(host + "/etc/hosts", "127.0.0.1 localhost\n"));
  const std::set<std::string> before = listing(host);
  const std::string R = "DEVICE_ROOT=" + host, W = "SIM_WORLD=" + host;
  struct Row {
    std::vector<std::string> argv;
  } rows[] = {
      {{"env", R, build_path("camhub/camhub")}},
      {{"env", R, build_path("wdmd/wdmd")}},
      {{"env", R, build_path("uplinkd/uplinkd"), "-f"}},
      {{"env", R, build_path("tools/bootkeep/bootkeep"), "--set", "tovi", "multishot", "2"}},
      {{"env", R, build_path("tools/flashpoke/flashpoke"), "write", "0", "1"}},
      {{"env", R, build_path("tools/memtap/memtap"), "0x3712000", "16"}},
      {{"env", R, build_path("tools/i2ccmd/i2ccmd"), "r", "0x20"}},
      {{"env", R, build_path("tools/imgfinish/imgfinish"), "/tmp/photo.jpg", "640", "480", "80", "0"}},
      {{"env", R, build_path("sim/bootloader/sim-bootloader"), "prepare"}},
      {{"env", R, build_path("sim/bootloader/sim-factory-config"), "--reset"}},
      {{"env", R, build_path("sim/modemtools/modemtools")}},
      {{"env", "-u", "SIM_WORLD", R, build_path("sim/cloud/cloudsim"), "--world", host}},
      {{"env", "-u", "SIM_WORLD", R, build_path("sim/cloud/cloudsim"), "--dir", host + "/cloud"}},
      {{"env", W, build_path("sim/cloud/cloudsim"), "broker-conf", host + "/cloud", "1883"}},
      {{"env", "-u", "SIM_WORLD", R, build_path("sim/mcu/mcusim"), "--world", host}},
      {{"env", W, build_path("sim/wire/wire"), "--a", host + "/a", "--b", host + "/b"}},
      {{"env", "-u", "SIM_WORLD", R, build_path("sim/watchdog/wdogsim"), "--world", host}},
      {{"env", W, build_path("sim/card/cardsim"), "create", host + "/card", host + "/isp", host + "/modem"}},
      {{"env", "-u", "SIM_WORLD", build_path("sim/common/worldbin"), host}},
      {{"env", "-u", "SIM_WORLD", build_path("sim/common/worldbin"), "--world", host}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.argv[r.argv[1] == "-u" ? 4 : 2]);
    const std::string log = tmp.path("/out.log");
    ::unlink(log.c_str());
    testsupport::Child c;
    ASSERT_TRUE(c.start(r.argv, {}, log));
    const int st = c.wait(std::chrono::seconds(60));
    const std::string said = testsupport::read_file(log);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) != 0) << st << ": " << said;
    EXPECT_NE(said.find("make a world with scripts/run-sim"), std::string::npos) << said;
    EXPECT_EQ(listing(host), before) << said;
  }
  testsupport::remove_tree(host);
}

TEST(WorldMarker, LayoutsMakeWorldsOnlyOfNewFolders) {
  testsupport::TempDeviceRoot tmp;
  EXPECT_TRUE(platform::holds_world_marker(tmp.root()));
  // A new folder becomes a device root; everything below it is the world's.
  const std::string fresh = tmp.root() + "_fresh";
  std::string why;
  ASSERT_TRUE(simworld::mark_device_root(fresh, &why)) << why;
  EXPECT_TRUE(platform::in_world_folder(fresh + "/isp/not/made/yet"));
  testsupport::remove_tree(fresh);
  // The world run-sim lays out: its parts, then its ISP's root; the world
  // becomes a world with it.
  const std::string world = tmp.root() + "_world";
  for (const char* part : {"/isp", "/modem", "/card", "/mcu", "/cloud", "/logs"}) {
    ASSERT_TRUE(testsupport::write_file(world + part + "/.keep", ""));
    ::unlink((world + part + "/.keep").c_str());
  }
  ASSERT_TRUE(testsupport::write_file(world + "/ipc_prefix", "sim1_\n"));
  setenv("SIM_WORLD", world.c_str(), 1);
  EXPECT_TRUE(simworld::mark_device_root(world + "/isp", &why)) << why;
  unsetenv("SIM_WORLD");
  EXPECT_TRUE(platform::holds_world_marker(world));
  EXPECT_TRUE(simworld::laid_out(world + "/modem", &why)) << why;
  testsupport::remove_tree(world);
  // A fleet's folder: its cloud, its cameras' worlds and lists.
  const std::string fleet = tmp.root() + "_fleet";
  for (const char* part : {"/cloud/start.log", "/cam01/run-sim.log", "/cameras", "/imeis", "/isolation.log"}) {
    ASSERT_TRUE(testsupport::write_file(fleet + part, ""));
  }
  EXPECT_TRUE(simworld::mark_world(fleet, &why)) << why;
  EXPECT_TRUE(platform::in_world_folder(fleet + "/cam01/isp"));
  testsupport::remove_tree(fleet);
  // A folder holding anything else (a home, /etc) never becomes a world,
  // and nothing is written in it; nor is the host's "/".
  const std::string own = tmp.root() + "_own";
  ASSERT_TRUE(testsupport::write_file(own + "/notes.txt", "mine\n"));
  ASSERT_TRUE(testsupport::write_file(own + "/camera/x", "mine\n"));
  EXPECT_FALSE(simworld::mark_world(own, &why));
  EXPECT_NE(why.find("no part of a world"), std::string::npos) << why;
  EXPECT_FALSE(simworld::mark_device_root(own, &why));
  EXPECT_FALSE(platform::holds_world_marker(own));
  EXPECT_FALSE(simworld::mark_world("/", &why));
  EXPECT_FALSE(simworld::mark_device_root("/tmp/..", &why));
  setenv("SIM_WORLD", "/", 1);
  EXPECT_FALSE(simworld::require_world("test"));
  setenv("SIM_WORLD", own.c_str(), 1);
  EXPECT_FALSE(simworld::require_world("test"));
  unsetenv("SIM_WORLD");
  testsupport::remove_tree(own);
}

}  // namespace
