/*
 * Checks how boot values and tags travel from the flash block over the kernel command line into
 * the runtime record `rt`, and what is written back or logged on the way. The first tests feed
 * command lines straight to the parser. The others build a device root, write tags, run the
 * simulated boot loader and then load. Tags must be written before the boot, because the load
 * takes them from the command line, and the reboot checks come after the load, since they act on
 * the marks of that boot.
 */
#include "camhub/control/boot_tags.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/records.h"
#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/bootloader/bootloader.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDeviceRoot;
using testsupport::write_file;

// Hands over pointer and length, so the empty line of the table arrives as length 0.
BootCmdline parse(const std::string& s) { return boot_cmdline_parse(s.data(), s.size()); }

// The list counts only when closed by ']'. One leading character before a number is skipped ("v-5"
// gives -5), missing or empty items read as 0 and items after the seventh are ignored. The comma
// in "ttyS1,115200n8" must not be taken for a list.
TEST(BootCmdline, ValueListTable) {
  struct Case {
    const char* name;
    std::string line;
    std::int32_t v[7];
  } cases[] = {
      {"no list", "console=ttyS1,115200n8 root=/dev/mtdblock2\n", {0, 0, 0, 0, 0, 0, 0}},
      {"plain list", "root=/dev/x [1,0,1,0,1,-5,512]\n", {1, 0, 1, 0, 1, -5, 512}},
      {"items led by another character", "a [1,c1,t0,e1,p1,v-5,a512]\n", {1, 1, 0, 1, 1, -5, 512}},
      {"no final newline", "a [1,2,3,4,5,6,7]", {1, 2, 3, 4, 5, 6, 7}},
      {"short list", "a [1,1]\n", {1, 1, 0, 0, 0, 0, 0}},
      {"long list", "a [1,2,3,4,5,6,7,8,9]\n", {1, 2, 3, 4, 5, 6, 7}},
      {"no ]", "a [1,1,1,1,1,1,1\n", {0, 0, 0, 0, 0, 0, 0}},
      {"a comma word last", "root=/dev/x console=ttyS1,115200n8\n", {0, 0, 0, 0, 0, 0, 0}},
      {"empty", "", {0, 0, 0, 0, 0, 0, 0}},
      {"empty items", "a [,,,]\n", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    BootCmdline b = parse(c.line);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(b.values[i], c.v[i]) << c.name << " item " << i;
  }
}

TEST(BootCmdline, TagTable) {
  // With no tags on the line the fields keep their defaults: irIntesity 1, warn_duration 15 and
  // warn_mtm 5.
  BootCmdline d = parse("console=ttyS1 [0,0,0,0,0,0,0]\n");
  EXPECT_EQ(d.irIntesity, 1);
  EXPECT_FALSE(d.wdm_reboot);
  EXPECT_EQ(d.warn_duration, 15);
  EXPECT_EQ(d.warn_mtm, 5);
  EXPECT_FALSE(d.multishot_present || d.kest_model_present || d.time_format_present || d.repair_present);

  BootCmdline a = parse(
      "x senv;[tovi];tovi_glow=0;multishot=2;time_format=1;kest_model=3;quality_mode=1;wdm_reboot=1;"
      "[warn_led];warn_active=4;warn_duration=30;warn_mtm=7;warn_pattern=1;warn_closemech=2;eenv; [1]\n");
  // The tag tovi_glow is what sets irIntesity.
  EXPECT_EQ(a.irIntesity, 0);
  EXPECT_EQ(a.multishot, 2);
  EXPECT_EQ(a.time_format, 1);
  EXPECT_EQ(a.kest_model, 3);
  EXPECT_EQ(a.quality_mode, 1);
  EXPECT_TRUE(a.wdm_reboot);
  // wdm_reboot=1 came without an epoch; the mark counts all the same, and the missing time is
  // reported apart from it.
  EXPECT_FALSE(a.wdm_epoch_present);
  // warn_active=4 is brought down to 1.
  EXPECT_EQ(a.warn_active, 1);
  EXPECT_EQ(a.warn_duration, 30);
  EXPECT_EQ(a.warn_mtm, 7);
  EXPECT_EQ(a.warn_pattern, 1);
  EXPECT_EQ(a.warn_closemech, 2);

  // Four of the five warn keys: all five take the defaults.
  BootCmdline w = parse("warn_active=1;warn_duration=30;warn_mtm=7;warn_pattern=1; [0]\n");
  // warn_closemech is the missing key, so even the valid 30 and 7 are dropped in favour of 15 and
  // 5.
  EXPECT_EQ(w.warn_active, 0);
  EXPECT_EQ(w.warn_duration, 15);
  EXPECT_EQ(w.warn_mtm, 5);
  EXPECT_EQ(w.warn_pattern, 0);

  // Values the configuration refuses, and names inside other words.
  BootCmdline r = parse(
      "multishot=7;time_format=2;kest_model=-1;xtovi_glow=0;prev_wdm_reboot=1;warn_active=1;warn_duration=-3;"
      "warn_mtm=5;warn_pattern=9;warn_closemech=9; cap_error_reboot=1 cap_error_rebootEpoch=1700000000 "
      "tagbk=0 riscv_fw=1 sensor_setting_fw=0 [0]\n");
  // Out-of-range values of these three tags count as absent, unlike the warn values further down,
  // which are moved to the nearest limit.
  EXPECT_FALSE(r.multishot_present);
  EXPECT_FALSE(r.time_format_present);
  EXPECT_FALSE(r.kest_model_present);
  // Neither xtovi_glow nor prev_wdm_reboot may match the shorter name inside it, so both fields
  // keep their defaults.
  EXPECT_EQ(r.irIntesity, 1);
  EXPECT_FALSE(r.wdm_reboot);
  // The limits at work: -3 becomes 0, pattern 9 becomes 1 and closemech 9 becomes 2.
  EXPECT_EQ(r.warn_duration, 0);
  EXPECT_EQ(r.warn_pattern, 1);
  EXPECT_EQ(r.warn_closemech, 2);
  // These tags are separated by spaces rather than semicolons and must be found as well.
  EXPECT_TRUE(r.cap_error_reboot);
  EXPECT_TRUE(r.cap_error_epoch_present);
  EXPECT_EQ(r.cap_error_epoch, 1700000000);
  // All three request names are on the line, which is what makes them count, even though two of
  // them are 0.
  EXPECT_TRUE(r.repair_present);
  EXPECT_EQ(r.riscv_fw, 1);
  // kest_model: a model index 0-9, anything else leaves the field as it is.
  struct Kest {
    const char* tag;
    bool present;
    std::int32_t value;
  } kest[] = {{"kest_model=0;", true, 0}, {"kest_model=9;", true, 9}, {"kest_model=10;", false, 0},
              {"kest_model=-1;", false, 0}, {"kest_model=2147483647;", false, 0}, {"kest_model=x;", false, 0}};
  // 9 is the last index taken and 10 the first refused. A refused value leaves the field at 0, so
  // only the present flag tells "kest_model=0" from a bad one.
  for (const auto& k : kest) {
    BootCmdline b = parse(std::string("senv;[tovi];") + k.tag + "eenv; [0]\n");
    EXPECT_EQ(b.kest_model_present, k.present) << k.tag;
    EXPECT_EQ(b.kest_model, k.value) << k.tag;
  }

  // Only two of the three repair requests: none counts.
  EXPECT_FALSE(parse("tagbk=1 riscv_fw=1 [0]").repair_present);
}

// Builds a device root with flash, a configuration folder and the real bootkeep, then clears the
// record fields that the tests look at.
class BootTags : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes ahead of the writes through `rt` below.
    ASSERT_EQ(records_init(), 0);
    // The expected stamps are in UTC: 1700000000 must read 2023/11/14 22:13:20 whatever the zone
    // of the host. tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root(), {testsupport::build_path("sim/bootloader/bin")}));
    app_log_close();
    app_log_open();
    ASSERT_EQ(simboot::prepare_flash(dr.root()), 0);
    ASSERT_TRUE(write_file(dr.path("/config/.keep"), ""));
    // tag() runs the tool from this path.
    ASSERT_TRUE(testsupport::link_program("tools/bootkeep/bootkeep", dr.path("/system/bin/bootkeep")));
    // Tests in one process share the record, so a mark or tag value left by an earlier one could
    // pass for a freshly loaded one.
    rt->wdm_reboot = 0;
    rt->cap_error_reboot = 0;
    rt->tag_reflashed = 0;
    rt->multishot = 0;
    rt->kest_model = 0;
    rt->time_format = 0;
  }
  void TearDown() override { app_log_close(); }
  // Closes the log before reading; lines logged later reopen the file and append.
  std::string log() {
    app_log_close();
    return read_file(dr.path("/tmp/app.log"));
  }
  // Asks the real tool for one tag and returns what it prints, "Token=... Param=... Value=...".
  // The exit status is not looked at, so a failed run shows up as a text that does not match.
  std::string tag(const char* token, const char* param) {
    std::string out;
    platform::SpawnOptions opt;
    opt.out = &out;
    platform::spawn_argv({dr.path("/system/bin/bootkeep"), "--get", token, param}, opt);
    return out;
  }
  // The assertion leaves only this helper, not the calling test, so after a failed boot the caller
  // still goes on.
  void boot(simboot::BootValues v = {}) { ASSERT_EQ(simboot::boot(dr.root(), v), 0); }
  TempDeviceRoot dr;
};

TEST_F(BootTags, LoadStoresValuesAndTagsAndLogsThem) {
  // Written before the boot, which copies the tags to the command line.
  ASSERT_EQ(simboot::write_tags(dr.root(), "senv;[tovi];multishot=3;kest_model=2;tovi_glow=0;eenv;"), 0);
  simboot::BootValues v;
  v.boot_reason = 1;
  v.cap_mode = 1;
  v.prev_ir_mode = 1;
  v.last_ev_value = -5;
  v.adc = 512;
  boot(v);
  boot_tags_load();
  EXPECT_EQ(rt->boot_reason, 1);
  EXPECT_EQ(rt->cap_mode, 1);
  EXPECT_EQ(rt->tag_corrupt, 0);
  EXPECT_EQ(rt->prev_ir_mode, 1);
  EXPECT_EQ(rt->last_ev_value, -5);
  EXPECT_EQ(rt->adc, 512);
  EXPECT_EQ(rt->multishot, 3);
  EXPECT_EQ(rt->kest_model, 2);
  // The tag tovi_glow=0 replaces the default of 1.
  EXPECT_EQ(rt->irIntesity, 0);
  EXPECT_EQ(rt->tag_reflashed, 0);
  // Matched byte for byte, including the two spaces before the newline.
  EXPECT_NE(log().find("MAIN : INFO : boot_reason : 1 , cap_mode : 1 , tag_corrupt : 0 , exp_reuse : 0 , "
                       "prev_ir_mode : 1 , last_ev_value : -5 , adc : 512 , irIntesity : 0  \n"),
            std::string::npos);
}

// What bootkeep writes is what camhub reads at the next boot: the real tool,
// the boot loader's own program, then the load.
TEST_F(BootTags, ReadsWhatBootkeepWrote) {
  const std::string bootkeep = testsupport::build_path("tools/bootkeep/bootkeep");
  const char* const sets[][3] = {
      {"tovi", "cap_mode", "1"},       {"tovi", "prev_ir_mode", "1"}, {"tovi", "last_ev_value", "-7"},
      {"tovi", "multishot", "3"},      {"tovi", "kest_model", "4"},   {"tovi", "time_format", "1"},
      {"tovi", "quality_mode", "2"},   {"tovi", "tovi_glow", "0"},    {"warn_led", "warn_active", "1"},
      {"warn_led", "warn_duration", "30"}, {"warn_led", "warn_mtm", "7"}, {"warn_led", "warn_pattern", "1"},
      {"warn_led", "warn_closemech", "2"},
  };
  // Each value is set by a separate run of the tool, so every run has to keep what the earlier
  // ones wrote.
  for (const auto& set : sets) {
    platform::SpawnOptions opt;
    opt.discard_stderr = true;
    std::string out;
    opt.out = &out;
    int st = platform::spawn_argv(testsupport::emulated_argv({bootkeep, "--set", set[0], set[1], set[2]}), opt);
    // The exit status means something only if the process ended by itself, hence the WIFEXITED
    // check first.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << set[1] << ": " << out;
  }
  // A detection boot: the boot loader gives the wake reason and the
  // photodiode; the capture mode, IR mode and EV come from the tags.
  platform::SpawnOptions opt;
  opt.discard_stderr = true;
  int st = platform::spawn_argv(testsupport::emulated_argv({testsupport::build_path("sim/bootloader/sim-bootloader"),
                                                            "boot", "--reason", "1", "--adc", "300"}),
                                opt);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  boot_tags_load();
  EXPECT_EQ(rt->boot_reason, 1);
  EXPECT_EQ(rt->cap_mode, 1);
  EXPECT_EQ(rt->tag_corrupt, 0);
  EXPECT_EQ(rt->prev_ir_mode, 1);
  EXPECT_EQ(rt->last_ev_value, -7);
  EXPECT_EQ(rt->adc, 300);
  EXPECT_EQ(rt->multishot, 3);
  EXPECT_EQ(rt->kest_model, 4);
  EXPECT_EQ(rt->time_format, 1);
  EXPECT_EQ(rt->quality_mode, 2);
  EXPECT_EQ(rt->irIntesity, 0);
  // All five warn keys were set above; with one missing, the parser would have given the defaults
  // here.
  EXPECT_EQ(rt->warn_active, 1);
  EXPECT_EQ(rt->warn_duration, 30);
  EXPECT_EQ(rt->warn_mtm, 7);
  EXPECT_EQ(rt->warn_pattern, 1);
  EXPECT_EQ(rt->warn_closemech, 2);
  // The block was valid and no repair was asked for, so the load leaves it as it is.
  EXPECT_EQ(rt->tag_reflashed, 0);
}

TEST_F(BootTags, DamagedBlockIsReflashedAndTheEssentialTagsWrittenBack) {
  // Each trigger on its own reflashes the block; the written-back modes
  // fall back to photo and night when out of range.
  struct Row {
    const char* what;
    bool damaged;  // the block is damaged after the boot: tag_corrupt 1
    // The first member puts the requests on the command line; tagbk, riscv_fw and
    // sensor_setting_fw follow in that order. The last row has them present but all 0, which
    // triggers nothing.
    simboot::RepairRequests repair;
    int cap_mode, prev_ir_mode;
    bool reflashed;
    // The values expected in the block after the write-back. A cap_mode of 7 or 2 becomes 0 and a
    // prev_ir_mode of 2 or 7 becomes 1, while 0 and 1 are kept.
    const char* cap_written;
    const char* ir_written;
  };
  const Row rows[] = {
      {"damaged block", true, {}, 7, 1, true, "0", "1"},  // 7 is not a mode
      {"tagbk", false, {true, 1, 0, 0}, 1, 0, true, "1", "0"},
      {"riscv_fw", false, {true, 0, 1, 0}, 2, 2, true, "0", "1"},
      {"sensor_setting_fw", false, {true, 0, 0, 1}, 0, 7, true, "0", "1"},
      {"requests all 0", false, {true, 0, 0, 0}, 1, 0, false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(simboot::prepare_flash(dr.root(), true), 0);
    // Neither cap_mode nor prev_ir_mode is in the block, so finding them later proves the
    // write-back. warn_duration=30 differs from the factory's 15 and tells an untouched block from
    // a reflashed one.
    ASSERT_EQ(simboot::write_tags(dr.root(), "senv;[tovi];multishot=2;kest_model=4;time_format=1;"
                                             "[warn_led];warn_duration=30;eenv;"),
              0);
    // Set back for each row, since a 1 from the row before would hide a reflash that did not
    // happen.
    rt->tag_reflashed = 0;
    // The log file is made anew for each row, so messages of an earlier one cannot match.
    app_log_close();
    ::unlink(dr.path("/tmp/app.log").c_str());
    app_log_open();
    // The tags reach the command line, then the block may get damaged.
    simboot::BootValues v{.boot_reason = 1, .cap_mode = r.cap_mode, .tag_corrupt = r.damaged ? 1 : 0, .exp_reuse = 0,
                          .prev_ir_mode = r.prev_ir_mode, .last_ev_value = 0, .adc = 0};
    ASSERT_EQ(simboot::boot(dr.root(), v, r.repair), 0);
    // The damage comes after the boot, so the command line still carries the good tags from which
    // the load restores the essential ones.
    if (r.damaged) { ASSERT_EQ(simboot::corrupt_tags(dr.root()), 0); }
    boot_tags_load();
    EXPECT_EQ(rt->tag_reflashed, r.reflashed ? 1 : 0);
    std::string l = log();
    // Compares two truth values: the message must be there on a reflash and must be absent
    // otherwise.
    EXPECT_EQ(l.find("Tag partition is corrupted") != std::string::npos, r.reflashed);
    EXPECT_EQ(l.find("Tag partition reflashed") != std::string::npos, r.reflashed);
    std::string text;
    ASSERT_TRUE(simboot::read_tags(dr.root(), &text));
    if (!r.reflashed) {
      // The 30 is still there and no mode was added, so the block was left alone.
      EXPECT_EQ(tag("warn_led", "warn_duration"), "Token=warn_led Param=warn_duration Value=30\n");
      EXPECT_EQ(text.find("prev_ir_mode"), std::string::npos);
      continue;
    }
    EXPECT_EQ(tag("tovi", "cap_mode"), std::string("Token=tovi Param=cap_mode Value=") + r.cap_written + "\n");
    EXPECT_EQ(tag("tovi", "prev_ir_mode"), std::string("Token=tovi Param=prev_ir_mode Value=") + r.ir_written + "\n");
    // The three values come from the command line of this boot, as the flash copy has been
    // replaced.
    EXPECT_EQ(tag("tovi", "multishot"), "Token=tovi Param=multishot Value=2\n");
    EXPECT_EQ(tag("tovi", "kest_model"), "Token=tovi Param=kest_model Value=4\n");
    EXPECT_EQ(tag("tovi", "time_format"), "Token=tovi Param=time_format Value=1\n");
    // The rest is the factory block.
    EXPECT_EQ(tag("warn_led", "warn_duration"), "Token=warn_led Param=warn_duration Value=15\n");
  }
}

// A reboot mark, from the tags or from its file: one line in the reboot log,
// the tag reset (only when it came from the tag), the file deleted.
TEST_F(BootTags, RebootMarks) {
  struct Row {
    const char* what;
    const char* tags;  // tovi entries
    // Text of the mark file, or nullptr for no file. In the first two rows tag and file both exist
    // with different epochs: the expected 22:13:20 is the tag's 1700000000, while the file's
    // 1700000999 would read 22:29:59.
    const char* wdm_file;
    const char* cap_error_file;
    bool broken_clock;  // the wall clock cannot be read as local time
    const char* line;   // the reboot-log line; "now": the current time
    // A tag of 1 is reset to 0. The rows marked by a file hold a 2, which is no mark and must
    // still be 2 afterwards.
    const char* wdm_tag, *cap_error_tag;  // values after the checks
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"watchdog tag with its epoch", "wdm_reboot=1;wdm_rebootEpoch=1700000000;cap_error_reboot=0;", "1700000999\n", nullptr, false,
       "[2023/11/14 22:13:20] - ISP - wdm triggered\n", "0", "0",
       {" : MAIN : INFO : WDM was triggered last boot (from tag)."}},
      {"capture-error tag with its epoch", "wdm_reboot=0;cap_error_reboot=1;cap_error_rebootEpoch=1700000000;", nullptr,
       "1700000999\n", false, "[2023/11/14 22:13:20] - ISP - cap error reboot\n", "0", "0",
       {" : MAIN : INFO : Cap error was triggered last boot (from tag)."}},
      {"capture-error tag without epoch", "wdm_reboot=0;cap_error_reboot=1;", nullptr, nullptr, false, "now", "0", "0",
       {" : MCU_UART : INFO : parse cap_error: Could not fetch correct reboot epoch from tag.",
        "Cap error was triggered last boot (from tag)."}},
      {"watchdog tag without epoch, clock fails", "wdm_reboot=1;cap_error_reboot=0;", nullptr, nullptr, true,
       "[1970/01/01 00:00:00] - ISP - wdm triggered\n", "0", "0",
       {" : MCU_UART : INFO : parse wdm: Could not fetch correct reboot epoch from tag.",
        " : MCU_UART : ERR : parse wdm: Could not fetch correct time for reboot log."}},
      {"capture-error tag without epoch, clock fails", "wdm_reboot=0;cap_error_reboot=1;", nullptr, nullptr, true,
       "[1970/01/01 00:00:00] - ISP - cap error reboot\n", "0", "0",
       {" : MCU_UART : ERR : parse cap_error: Could not fetch correct time for reboot log."}},
      {"watchdog file with an epoch", "wdm_reboot=2;cap_error_reboot=0;", "1700000000\n", nullptr, false,
       "[2023/11/14 22:13:20] - ISP - wdm triggered\n", "2", "0",
       {" : MAIN : INFO : WDM was triggered last boot (from config)."}},
      {"capture-error file with an epoch", "wdm_reboot=0;cap_error_reboot=2;", nullptr, "1700000000\n", false,
       "[2023/11/14 22:13:20] - ISP - cap error reboot\n", "0", "2",
       {" : MAIN : INFO : Cap error was triggered last boot (from config)."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The broken clock is the largest time_t. With 64 bits its year does not fit a struct tm, so
    // the conversion to local time fails; with 32 bits it is just a date in 2038.
    if (r.broken_clock && sizeof(std::time_t) < 8) continue;  // every 32-bit time has a local time
    // Each row starts without a reboot log or application log, so the text compared below is its
    // own.
    unlink(dr.path("/config/reboot_log.txt").c_str());
    app_log_close();
    unlink(dr.path("/tmp/app.log").c_str());
    rt->wdm_reboot = 0;
    rt->cap_error_reboot = 0;
    ASSERT_EQ(simboot::write_tags(dr.root(), std::string("senv;[tovi];") + r.tags + "eenv;"), 0);
    if (r.wdm_file != nullptr) {
      ASSERT_TRUE(write_file(dr.path("/config/wdm_file"), r.wdm_file));
    }
    if (r.cap_error_file != nullptr) {
      ASSERT_TRUE(write_file(dr.path("/config/cap_error_file"), r.cap_error_file));
    }
    // Tags and mark files are both in place by now; the load that follows sees the state as a real
    // boot would find it.
    boot();
    boot_tags_load();
    // Nothing is written before the configuration partition is there.
    EXPECT_FALSE(testsupport::file_exists(dr.path("/config/reboot_log.txt")));
    if (r.broken_clock) {
      // Set only after the load, so the failing clock affects just the two checks.
      ASSERT_EQ(platform::set_wall_clock(std::numeric_limits<std::time_t>::max()), 0);
    }
    // Both checks run in each row although one mark is set, which also shows that the other check
    // writes no line.
    wdm_reboot_check();
    cap_error_reboot_check();
    if (r.broken_clock) {
      // Sets the clock back to the host's time before the next row.
      ASSERT_EQ(platform::set_wall_clock(std::time(nullptr)), 0);
    }
    std::string line = read_file(dr.path("/config/reboot_log.txt"));
    // The exact stamp cannot be known beforehand. A year of 1970 would mean that the zero fallback
    // was used although the clock works.
    if (std::string(r.line) == "now") {
      EXPECT_EQ(line.find("[1970"), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    } else {
      EXPECT_EQ(line, r.line);
    }
    EXPECT_EQ(tag("tovi", "wdm_reboot"), std::string("Token=tovi Param=wdm_reboot Value=") + r.wdm_tag + "\n");
    EXPECT_EQ(tag("tovi", "cap_error_reboot"),
              std::string("Token=tovi Param=cap_error_reboot Value=") + r.cap_error_tag + "\n");
    // Deleted even when the tag supplied the time; a file left behind would report the same reboot
    // again at the next boot.
    EXPECT_FALSE(testsupport::file_exists(dr.path("/config/wdm_file")));
    EXPECT_FALSE(testsupport::file_exists(dr.path("/config/cap_error_file")));
    // The mark stays set for this boot; a second check writes nothing more.
    EXPECT_EQ(rt->wdm_reboot + rt->cap_error_reboot, 1);
    std::string l = log();
    for (const auto& text : r.logged) EXPECT_NE(l.find(text), std::string::npos) << text;
    // Both sides are truth values: the message is absent exactly when the clock works.
    EXPECT_EQ(l.find("Could not fetch correct time") == std::string::npos, !r.broken_clock);
    // With the marks cleared, the tag reset and the files gone, another round of checks must leave
    // the reboot log as it was.
    rt->wdm_reboot = 0;
    rt->cap_error_reboot = 0;
    wdm_reboot_check();
    cap_error_reboot_check();
    EXPECT_EQ(read_file(dr.path("/config/reboot_log.txt")), line);
  }
}

TEST_F(BootTags, WaitingLinesMoveToTheCardWithTheNextLine) {
  boot();  // /config mounted, no card
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_ISP, REBOOT_WDM_TRIGGERED, 1700000000), 0);
  EXPECT_EQ(read_file(dr.path("/config/reboot_log.txt")), "[2023/11/14 22:13:20] - ISP - wdm triggered\n");
  // The card is mounted: the next line first moves the waiting one there.
  ASSERT_EQ(platform::make_parents(dr.path("/sdcard/primary/x")), 0);
  // Appends to the existing table, so /config stays mounted and the waiting line can still be
  // reached.
  ASSERT_TRUE(write_file(dr.path("/proc/mounts"), read_file(dr.path("/proc/mounts")) +
                                                       "/dev/mmcblk0p1 /sdcard/primary vfat rw 0 0\n"));
  // 60 seconds after the first line, which gives 22:14:20.
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_MODEM, REBOOT_SYNC_TIMEOUT, 1700000060), 0);
  // The waiting line goes in ahead of the new one, which keeps the log in order of time.
  EXPECT_EQ(read_file(dr.path("/sdcard/primary/reboot_log.txt")),
            "[2023/11/14 22:13:20] - ISP - wdm triggered\n[2023/11/14 22:14:20] - Modem - sync timeout\n");
  // The waiting file must go once it is moved, or the next write would copy its line again.
  EXPECT_FALSE(testsupport::file_exists(dr.path("/config/reboot_log.txt")));
}

TEST_F(BootTags, GarbageMarkFileUsesTheCurrentTime) {
  // The file marks the reboot by being there; its content supplies only the time, so an unreadable
  // number still leads to a log line.
  ASSERT_TRUE(write_file(dr.path("/config/wdm_file"), "garbage"));
  boot();
  boot_tags_load();
  wdm_reboot_check();
  std::string line = read_file(dr.path("/config/reboot_log.txt"));
  EXPECT_NE(line.find("] - ISP - wdm triggered\n"), std::string::npos);
  // The bad number must not be taken as epoch 0.
  EXPECT_EQ(line.find("[1970"), std::string::npos);
  EXPECT_NE(log().find("Failed to read epoch from WDM file, using current time."), std::string::npos);
  EXPECT_FALSE(testsupport::file_exists(dr.path("/config/wdm_file")));
}

TEST_F(BootTags, LogPlaceAndLines) {
  // This line has "config" in the device name, the mount point and the type, but the mount point
  // is /sys/kernel/config, so /config must not count as mounted.
  ASSERT_TRUE(write_file(dr.path("/proc/mounts"), "configfs /sys/kernel/config configfs rw 0 0\n"));
  EXPECT_EQ(is_mounted("/config"), 0);
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_ISP, REBOOT_INITIAL_BOOT, 0), 0);
  // With neither card nor /config mounted, the log goes to /tmp. The initial-boot line has a form
  // of its own and does not name the source passed in.
  EXPECT_EQ(read_file(dr.path("/tmp/reboot_log.txt")), "******** [1970/01/01 00:00:00] - Initial boot ********\n");
  // A reason outside the known ones still gives a line, with "unknown" as its text.
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_MCU, 99, 0), 0);
  EXPECT_NE(read_file(dr.path("/tmp/reboot_log.txt")).find("- MCU - unknown\n"), std::string::npos);
  std::string long_text(200, 'x');
  ASSERT_EQ(write_reboot_line("/tmp/long.txt", long_text.c_str(), 0, REBOOT_LINE_ORDINARY), 0);
  std::string l = read_file(dr.path("/tmp/long.txt"));
  // A long line is cut to 127 bytes: 126 of stamp and text, then the newline, which must survive
  // the cut.
  EXPECT_EQ(l.size(), 127u);
  EXPECT_EQ(l.back(), '\n');
}

TEST_F(BootTags, InstallWindow) {
  struct Case {
    // The install clock below is 1700000000 in UTC. A clock 900 seconds later is still inside the
    // window and 902 is outside; 600 seconds earlier counts as inside too.
    std::int32_t rtc;
    bool result;
  } cases[] = {{1700000000 + 15 * 60, true}, {1700000000 + 15 * 60 + 2, false}, {1700000000 - 600, true}};
  for (const auto& c : cases) {
    pSysInfo->rtc_epoch = c.rtc;
    // Year, month, day, hour, minute and second as read off a clock, with the month counted from
    // 1. The comparison with the epoch holds because SetUp chose UTC.
    pSysInfo->install_clock = {2023, 11, 14, 22, 13, 20};
    EXPECT_EQ(log_install_time_difference(), c.result) << c.rtc;
  }
}

}  // namespace
