#include "sim/bootloader/bootloader.h"

#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDeviceRoot;

// Gives the exit status, or -1 when the program did not exit normally, so a crash cannot be
// mistaken for a status. Error output is dropped, because some tests provoke failures on purpose.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  platform::SpawnOptions opt;
  opt.out = out;
  opt.discard_stderr = true;
  int st = platform::spawn_argv(argv, opt);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string tool(const char* name) { return testsupport::build_path(std::string("sim/bootloader/") + name); }

// Drops the final newline and takes what follows the last space. The value list holds no spaces,
// so it comes out whole; an empty line gives an empty string.
std::string last_word(const std::string& line) {
  std::string l = line.substr(0, line.size() - 1);
  return l.substr(l.rfind(' ') + 1);
}

TEST(SimBootloader, BootWritesTagsAndValueList) {
  TempDeviceRoot dr;
  ASSERT_EQ(run({tool("sim-bootloader"), "boot", "--reason", "1", "--cap-mode", "1", "--prev-ir", "1", "--ev", "-5",
                 "--adc", "512"}),
            0);
  std::string line = read_file(dr.path("/proc/cmdline"));
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(last_word(line), "[1,1,0,0,1,-5,512]");
  EXPECT_NE(line.find(" " + simboot::factory_env_text() + " "), std::string::npos);
  EXPECT_NE(read_file(dr.path("/proc/mounts")).find("/dev/mtdblock6 /config "), std::string::npos);
  // A second boot does not list the partition twice.
  ASSERT_EQ(simboot::boot(dr.root(), {}), 0);
  std::string mounts = read_file(dr.path("/proc/mounts"));
  // First and last match at the same place means a single entry.
  EXPECT_EQ(mounts.find("/config "), mounts.rfind("/config "));
  EXPECT_EQ(last_word(read_file(dr.path("/proc/cmdline"))), "[0,0,0,0,0,0,0]");
}

TEST(SimBootloader, ValuesKeptInTagsComeFromTheBlockUnlessGiven) {
  TempDeviceRoot dr;
  // cap_mode stands in two sections with different values. The expected lists show 1, so the later
  // one under [warn_led] must not replace it.
  ASSERT_EQ(run({tool("sim-bootloader"), "set-tags",
                 "senv;[tovi];cap_mode=1;prev_ir_mode=1;last_ev_value=-12;[warn_led];cap_mode=0;eenv;"}),
            0);
  // The cases share one tag block and run in turn, so they also show that options do not carry
  // over to the next boot. In the last one a 0 given as an option wins over the 1 in the block.
  struct Case {
    std::vector<std::string> options;
    const char* list;
  } cases[] = {
      {{}, "[0,1,0,0,1,-12,0]"},
      {{"--reason", "1", "--adc", "77", "--exp-reuse", "1"}, "[1,1,0,1,1,-12,77]"},
      {{"--cap-mode", "0", "--prev-ir", "0", "--ev", "5"}, "[0,0,0,0,0,5,0]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool("sim-bootloader"), "boot"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run(argv), 0);
    EXPECT_EQ(last_word(read_file(dr.path("/proc/cmdline"))), c.list);
  }
  // Tags missing from the block read as 0, a damaged block gives 0 as well.
  ASSERT_EQ(run({tool("sim-bootloader"), "set-tags", "senv;[tovi];multishot=2;eenv;"}), 0);
  ASSERT_EQ(run({tool("sim-bootloader"), "boot"}), 0);
  EXPECT_EQ(last_word(read_file(dr.path("/proc/cmdline"))), "[0,0,0,0,0,0,0]");
  ASSERT_EQ(run({tool("sim-bootloader"), "set-tags", "senv;[tovi];cap_mode=1;eenv;"}), 0);
  ASSERT_EQ(run({tool("sim-bootloader"), "corrupt"}), 0);
  ASSERT_EQ(run({tool("sim-bootloader"), "boot"}), 0);
  // The third value turns 1 for a damaged block, and the cap_mode=1 stored in it is not used.
  EXPECT_EQ(last_word(read_file(dr.path("/proc/cmdline"))), "[0,0,1,0,0,0,0]");
}

TEST(SimBootloader, DamagedBlockIsReportedAndItsTagsLeftOut) {
  TempDeviceRoot dr;
  ASSERT_EQ(simboot::prepare_flash(dr.root()), 0);
  ASSERT_EQ(run({tool("sim-bootloader"), "corrupt"}), 0);
  std::string text;
  EXPECT_FALSE(simboot::read_tags(dr.root(), &text));
  simboot::RepairRequests r;
  // The requests that are not set here appear on the command line as 0.
  r.present = true;
  r.riscv_fw = 1;
  ASSERT_EQ(simboot::boot(dr.root(), {}, r), 0);
  std::string line = read_file(dr.path("/proc/cmdline"));
  EXPECT_EQ(line.find("senv;"), std::string::npos);
  EXPECT_NE(line.find(" tagbk=0 riscv_fw=1 sensor_setting_fw=0 "), std::string::npos);
  EXPECT_EQ(last_word(line), "[0,0,1,0,0,0,0]");
}

TEST(SimBootloader, FlashStandInsRestoreTheFactoryImage) {
  TempDeviceRoot dr;
  ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root(), {tool("bin")}));
  ASSERT_EQ(simboot::prepare_flash(dr.root()), 0);
  ASSERT_EQ(simboot::corrupt_tags(dr.root()), 0);
  std::string dev = dr.path("/dev/mtd1");
  ASSERT_EQ(run({"flash_eraseall", dev}), 0);
  // Erased flash reads as FF, over the whole partition.
  EXPECT_EQ(read_file(dev), std::string(simboot::kPartitionSize, '\xFF'));
  ASSERT_EQ(run({"flashcp", dr.path("/system/opt/tag/tag.bin"), dev}), 0);
  std::string text;
  ASSERT_TRUE(simboot::read_tags(dr.root(), &text));
  EXPECT_EQ(text, simboot::factory_env_text());
  // Through the block device link too.
  EXPECT_EQ(read_file(dr.path("/dev/mtdblock1")), read_file(dev));
}

TEST(SimBootloader, FlashStandInsStayInsideTheDeviceRoot) {
  TempDeviceRoot dr;
  ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root(), {tool("bin")}));
  // Sits beside the root and begins with the same characters, so comparing path prefixes without
  // the separator would wrongly accept it. Being outside the root, it is removed by hand at the
  // end.
  std::string outside = dr.root() + "_outside";
  testsupport::write_file(outside, "keep");
  EXPECT_NE(run({"flash_eraseall", outside}), 0);
  EXPECT_NE(run({"flashcp", outside, outside}), 0);
  EXPECT_EQ(read_file(outside), "keep");
  unlink(outside.c_str());
}

TEST(SimBootloader, TagsCommandPrintsTheText) {
  TempDeviceRoot dr;
  ASSERT_EQ(run({tool("sim-bootloader"), "set-tags", "senv;[tovi];a=1;eenv;"}), 0);
  std::string out;
  ASSERT_EQ(run({tool("sim-bootloader"), "tags"}, &out), 0);
  EXPECT_EQ(out, "senv;[tovi];a=1;eenv;\n");
  // A missing option value and one that is not a number both end with status 2.
  EXPECT_EQ(run({tool("sim-bootloader"), "boot", "--reason"}), 2);
  EXPECT_EQ(run({tool("sim-bootloader"), "boot", "--adc", "x"}), 2);
}

}  // namespace
