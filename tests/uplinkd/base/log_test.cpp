/*
 * Runs the log against a temporary device root and reads back the files it leaves there. Lines go
 * to a file on flash; mounting a card moves them to the card's file and unmounting turns the log
 * back to flash, with a symbolic link showing which file is current. The tests steer this by
 * rewriting the root's mount table and then calling the mount functions. Level and link state
 * outlive a single test, so the fixture sets them before each one and puts them back afterwards.
 * Timestamps are checked for their shape, not their value.
 */
#include "uplinkd/base/log.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/logcat_shim.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/util.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Splits at '\n' and keeps a '\r' before it, so "a\r\nb" gives "a\r" and "b". A final newline adds
// no empty line, while a last piece without one is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// "[YYYY/MM/DD hh:mm:ss]" followed by `rest`.
bool is_line(const std::string& line, const std::string& rest) {
  // Each 'd' stands for one digit, and other characters must match as they are. The length check
  // below comes first and keeps every index inside the line.
  const std::string shape = "[dddd/dd/dd dd:dd:dd]";
  if (line.size() != shape.size() + rest.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

// `text` is `prefix`, a "YYYYMMDD-hhmmss" stamp, then `suffix`.
bool has_stamp(const std::string& text, const std::string& prefix, const std::string& suffix) {
  // The stamp has 15 characters: 8 digits, a dash at index 8 and 6 digits.
  if (text.size() != prefix.size() + 15 + suffix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    char c = text[prefix.size() + i];
    if (i == 8 ? c != '-' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return text.compare(prefix.size() + 15, std::string::npos, suffix) == 0;
}

// A device root with /usrdata mounted read-write and the log started.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount table and the folder come before log_init, so that it finds flash storage it can
    // write to.
    mounts("ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n");
    mkdir(root.path("/usrdata").c_str(), 0755);
    log_resetLink();
    ASSERT_EQ(log_init(), 0);
    // Lets LOG_INFO lines through for the tests; TearDown puts LOG_WARNING back.
    log_setLevel(LOG_INFO);
  }
  void TearDown() override {
    log_resetLink();
    log_setLevel(LOG_WARNING);
  }
  // Replaces the whole table, so a test that adds a card has to repeat the /usrdata line. A failed
  // ASSERT in here leaves this helper only, not the test that called it.
  void mounts(const std::string& text) { ASSERT_TRUE(write_file(root.path("/proc/mounts"), text)); }
  std::string flash() { return read_file(root.path(kLogFlashPath)); }

  testsupport::TempDeviceRoot root;
};

}  // namespace

TEST_F(LogTest, LineFormat) {
  ASSERT_EQ(log_write("main", LOG_INFO, "Model: %s", "T42"), 0);
  std::string text = flash();
  // The whole file is compared as one line, which also shows that log_init wrote nothing of its
  // own.
  EXPECT_TRUE(is_line(text, "INFO: main: Model: T42\r\n")) << text;
  EXPECT_TRUE(util_isDirectory("/usrdata/logs"));
}

TEST_F(LogTest, ThresholdAndLimits) {
  log_setLevel(LOG_WARNING);
  // 16 reports a line that was dropped, by the threshold here and by the disabled file further
  // down. 902 reports bad input: a level above 7 or a message that is empty once formatted.
  EXPECT_EQ(log_write("t", LOG_INFO, "dropped"), 16);
  EXPECT_EQ(flash(), "");
  EXPECT_EQ(log_write("t", LOG_WARNING, "kept"), 0);
  EXPECT_EQ(log_write("t", 8, "bad level"), 902);
  EXPECT_EQ(log_write("t", LOG_ERROR, "%s", ""), 902);
  // The longest message that is kept whole; with its NUL it fills 4096 bytes.
  std::string exact(4095, 'm');
  EXPECT_EQ(log_write("t", LOG_ERROR, "%s", exact.c_str()), 0);
  // Longer ones are cut at the buffer, with a mark.
  for (std::size_t size : {4096u, 100000u}) {
    std::string over(size, 'o');
    EXPECT_EQ(log_write("t", LOG_ERROR, "%s", over.c_str()), 0);
  }
  // The mark has 9 characters, so 4086 of the message remain and the total is 4095 again. The '\r'
  // is there because lines_of keeps it.
  const std::string cut = std::string(4095 - 9, 'o') + " [...cut]\r";
  auto lines = lines_of(flash());
  // One kept line, the exact one and the two cut ones: the refused calls have added nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("WARNING: t: kept\r"), std::string::npos);
  EXPECT_NE(lines[1].find(exact + "\r"), std::string::npos);
  for (int i : {2, 3}) {
    ASSERT_GE(lines[i].size(), cut.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - cut.size()), cut);
    // "ERROR: t: " has 10 characters and must stand right before the cut message, so nothing else
    // was written between them.
    EXPECT_EQ(lines[i].find("ERROR: t: "), lines[i].size() - cut.size() - 10);
  }

  log_setLevel(9);
  EXPECT_EQ(log_getLevel(), LOG_WARNING) << "levels of 8 and above are ignored";
  log_disableFile();
  EXPECT_EQ(log_write("t", LOG_ERROR, "disabled"), 16);
  log_enable();
  EXPECT_EQ(lines_of(flash()).size(), 4u);
}

TEST_F(LogTest, OpenFailure) {
  // The folder goes after log_init has succeeded, so it is log_write that fails to open the file.
  testsupport::remove_tree(root.path("/usrdata"));
  EXPECT_EQ(log_write("t", LOG_ERROR, "lost"), 1);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 6, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Every thread has its own letter and its own length, from 100 to 105, so a line mixed from
      // two writers cannot pass the check below.
      std::string body(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_write("writer", LOG_ERROR, "%d %s", t, body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(flash());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& l : lines) {
    ASSERT_GT(l.size(), 37u) << l;
    // The timestamp takes 21 characters and "ERROR: writer: " another 15, which puts the thread
    // number at index 36. It is read as one digit, so kThreads must stay below 11.
    int t = l[36] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    ASSERT_TRUE(is_line(l, "ERROR: writer: " + std::to_string(t) + " " +
                               std::string(100 + t, static_cast<char>('a' + t)) + "\r"))
        << l;
    ++perThread[t];
  }
  for (int n : perThread) EXPECT_EQ(n, kLines);
}

TEST_F(LogTest, SeverityFromText) {
  string2severity("warning", 7);
  EXPECT_EQ(log_getLevel(), LOG_WARNING);
  string2severity("DEBUG", 5);
  EXPECT_EQ(log_getLevel(), LOG_DEBUG);
  string2severity("3", 1);
  EXPECT_EQ(log_getLevel(), LOG_ERROR);
  string2severity("9", 1);
  EXPECT_EQ(log_getLevel(), LOG_ERROR) << "9 becomes 8, which changes nothing";
  // The level is still LOG_ERROR from the "3" above. A known name with extra letters, or an
  // unknown one, leaves it alone.
  string2severity("emergencyxx", 11);
  EXPECT_EQ(log_getLevel(), LOG_ERROR);
  string2severity("verbose", 7);
  EXPECT_EQ(log_getLevel(), LOG_ERROR);
}

TEST_F(LogTest, MountMovesTheFlashLogToTheCard) {
  mounts("ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n");
  // mkdir makes one level at a time, so the parent comes first.
  mkdir(root.path("/media").c_str(), 0755);
  mkdir(root.path("/media/sdcard").c_str(), 0755);
  ASSERT_TRUE(write_file(root.path(kLogSdPath), "old card line\n"));
  // The backslash sequences and the percent sign have to reach the card as plain text. The
  // byte-for-byte comparison below would show it if a shell's echo or a second round of formatting
  // had interpreted them.
  for (int i = 0; i < 10; ++i) log_write("t", LOG_ERROR, "line %d with \\c and %% and \\n", i);
  std::string before = flash();
  ASSERT_EQ(log_onMountSD(), 0);
  EXPECT_EQ(read_file(root.path(kLogSdPath)), "old card line\n" + before) << "nothing lost, nothing added";
  EXPECT_EQ(flash(), "");
  // The link is given as a device path, but its target is compared as the full path below the
  // temporary root.
  EXPECT_TRUE(util_isLinkTo(kLogLinkPath, root.path(kLogSdPath).c_str()));
  char cur[512];
  log_currentPath(cur, sizeof cur);
  EXPECT_STREQ(cur, kLogSdPath);
  log_write("t", LOG_ERROR, "on the card");
  EXPECT_NE(read_file(root.path(kLogSdPath)).find("on the card"), std::string::npos);

  ASSERT_EQ(log_onUnmountSD(), 0);
  EXPECT_TRUE(util_isLinkTo(kLogLinkPath, root.path(kLogFlashPath).c_str()));
}

TEST_F(LogTest, MountTrimsTheCardLogToWholeLines) {
  mounts("ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n");
  log_setSizeMultiplierSource([] { return 1; });  // 5000000 bytes
  std::string big;
  int n = 0;
  while (big.size() < 5100000) big += "card line " + std::to_string(n++) + " \\c\n";
  // The card's log starts out above the limit, so the mount has to cut it as well as append the
  // flash log.
  ASSERT_TRUE(write_file(root.path(kLogSdPath), big));
  log_write("t", LOG_ERROR, "newest");
  ASSERT_EQ(log_onMountSD(), 0);
  log_setSizeMultiplierSource(nullptr);
  std::string sd = read_file(root.path(kLogSdPath));
  EXPECT_LE(sd.size(), 5000000u);
  // The lower bound allows fewer than 10000 bytes below the limit, so a trim that throws away much
  // more than it must fails.
  EXPECT_GT(sd.size(), 4990000u);
  EXPECT_EQ(sd.rfind("card line ", 0), 0u) << "starts with a whole line";
  EXPECT_NE(sd.find("ERROR: t: newest\r\n"), std::string::npos);
  // n was raised once more after the last line was made, so the last number is n - 1.
  EXPECT_NE(sd.find("card line " + std::to_string(n - 1) + " \\c\n"), std::string::npos);
}

// An append to the card that fails keeps every line in the flash log, and
// logging stays there.
TEST_F(LogTest, MountKeepsTheFlashLogWhenTheCardAppendFails) {
  mounts("ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n");
  // A folder where the card's log file would be: the append cannot open it.
  ASSERT_EQ(testsupport::write_file(root.path(kLogSdPath) + "/x", ""), true);
  for (int i = 0; i < 5; ++i) log_write("t", LOG_ERROR, "kept %d", i);
  std::string before = flash();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(log_onMountSD(), ERR_PERM);
  std::string after = flash();
  // The failed mount logs an error of its own on flash, so the earlier text is compared as a
  // prefix and not as the whole file.
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the flash log lost lines: " << after;
  EXPECT_NE(after.find("ERROR: logging: log_onMountSD: append: error code "), std::string::npos) << after;
  char cur[512];
  log_currentPath(cur, sizeof cur);
  EXPECT_STREQ(cur, kLogFlashPath);
  EXPECT_FALSE(util_isLinkTo(kLogLinkPath, root.path(kLogSdPath).c_str()));
  log_write("t", LOG_ERROR, "still on flash");
  EXPECT_NE(flash().find("still on flash"), std::string::npos);
}

TEST_F(LogTest, MountRefusedWithoutAWritableCard) {
  log_write("t", LOG_ERROR, "stays");
  // The fixture's table has no card at all, which gives 19; a card mounted read-only gives 13. In
  // both cases the line written first stays on flash.
  EXPECT_EQ(log_onMountSD(), 19);
  mounts("ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat ro 0 0\n");
  EXPECT_EQ(log_onMountSD(), 13);
  char cur[512];
  log_currentPath(cur, sizeof cur);
  EXPECT_STREQ(cur, kLogFlashPath);
  EXPECT_NE(flash().find("stays"), std::string::npos);
  EXPECT_FALSE(file_exists(root.path(kLogSdPath)));
}

TEST_F(LogTest, InitReturnsFromAStaleCardLink) {
  mkdir(root.path("/usrdata/logs").c_str(), 0755);
  // SetUp's log_init has already made the link, and symlink fails when the name exists.
  unlink(root.path(kLogLinkPath).c_str());
  // The link points at the card although the mount table lists none, as after a card that went
  // away while the log was on it.
  ASSERT_EQ(symlink(root.path(kLogSdPath).c_str(), root.path(kLogLinkPath).c_str()), 0);
  ASSERT_EQ(log_init(), 0);
  EXPECT_TRUE(util_isLinkTo(kLogLinkPath, root.path(kLogFlashPath).c_str()));
}

TEST_F(LogTest, InitMigratesTheLegacyLog) {
  ASSERT_TRUE(write_file(root.path("/usr/share/logs/kestlogs.txt"), "legacy\n"));
  // The target is relative and is resolved in the link's own folder.
  ASSERT_EQ(symlink("kestlogs.txt", root.path("/usr/share/logs/kest.log").c_str()), 0);
  // Removes the flash log left by SetUp, so the second log_init starts with nothing but the legacy
  // file.
  unlink(root.path(kLogFlashPath).c_str());
  ASSERT_EQ(log_init(), 0);
  std::string text = flash();
  EXPECT_EQ(text.rfind("legacy\n", 0), 0u);
  EXPECT_NE(text.find("Migrate legacy log file successful"), std::string::npos);
  EXPECT_FALSE(file_exists(root.path("/usr/share/logs/kestlogs.txt")));
  EXPECT_FALSE(file_exists(root.path("/usr/share/logs/kest.log")));
}

TEST_F(LogTest, DumpRequestsOnTheCard) {
  mounts("ubi0:usrdata /usrdata ubifs rw 0 0\n/dev/mmcblk0p1 /media/sdcard vfat rw 0 0\n");
  std::string bin = platform::world_bin_dir();
  for (const char* prog : {"logread", "dmesg"}) {
    ASSERT_TRUE(write_file(bin + "/" + prog, std::string("#!/bin/sh\necho \"") + prog + " $*\"\n"));
    chmod((bin + "/" + prog).c_str(), 0755);
  }
  // The request files must be on the card before log_onMountSD, the call that answers them.
  ASSERT_TRUE(write_file(root.path("/media/sdcard/logdump.req"), ""));
  ASSERT_TRUE(write_file(root.path("/media/sdcard/qldump.req"), ""));
  ASSERT_TRUE(write_file(root.path("/var/volatile/log/logcat_main-1.log"), "main"));
  ASSERT_TRUE(write_file(root.path("/var/volatile/log/ql_manager_server.0"), "ql"));
  ASSERT_TRUE(write_file(root.path("/var/volatile/log/other.log"), "no"));
  log_write("t", LOG_ERROR, "x");
  ASSERT_EQ(log_onMountSD(), 0);

  EXPECT_EQ(read_file(root.path("/media/sdcard/kernel.log")), "dmesg \n");
  EXPECT_EQ(read_file(root.path("/media/sdcard/quectel/logcat_main-1.log")), "main");
  EXPECT_EQ(read_file(root.path("/media/sdcard/quectel/ql_manager_server.0")), "ql");
  EXPECT_FALSE(file_exists(root.path("/media/sdcard/quectel/other.log")));
  bool found = false;
  // The rest of the file name is not fixed here, so the folder is searched for the "syslog"
  // prefix.
  if (DIR* d = opendir(root.path("/media/sdcard/syslogs").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("syslog", 0) == 0) {
        found = true;
        EXPECT_EQ(read_file(root.path("/media/sdcard/syslogs/" + name)), "logread \n");
      }
    }
    closedir(d);
  }
  EXPECT_TRUE(found);
}

// The three captures are child processes of ours, ended and reaped by their
// pids; another process named "logcat" is left alone.
TEST_F(LogTest, LogcatCapturesAreOurOwn) {
  logcat_shim::Shim shim = logcat_shim::install(root);
  ASSERT_FALSE(shim.bin.empty());
  testsupport::Child foreign;
  ASSERT_TRUE(foreign.start({shim.sleeper, "30"}));
  ASSERT_EQ(log_startLogcat(), 0);
  // The result is kept and asserted only after log_stopLogcat, so captures that did start are
  // stopped even when fewer than three appeared.
  bool three = testsupport::wait_until([&] { return logcat_shim::captures(shim).size() >= 3; }, std::chrono::seconds(30));
  std::vector<pid_t> pids = logcat_shim::captures(shim);
  ASSERT_EQ(log_stopLogcat(), 0);
  ASSERT_TRUE(three);
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(logcat_shim::captures(shim), pids) << "no capture after the three";
  for (pid_t pid : pids) EXPECT_TRUE(logcat_shim::gone(pid)) << "capture " << pid << " still there";
  EXPECT_TRUE(foreign.running()) << "a logcat that is not ours was ended";
  foreign.stop();
  logcat_shim::end_leftovers(shim);

  std::string dir = root.path("/var/volatile/log/");
  std::vector<std::string> args;
  for (pid_t pid : pids) args.push_back(logcat_shim::arguments(shim, pid));
  // The pids do not tell which capture is which. Sorting the argument texts puts "-b events"
  // first, "-b radio" second and the main capture, which starts with "-v", last.
  std::sort(args.begin(), args.end());
  EXPECT_TRUE(has_stamp(args[0], "-b events -v time -n 4 -r 16 -f " + dir + "logcat_events-", ".log")) << args[0];
  EXPECT_TRUE(has_stamp(args[1], "-b radio -v time -n 4 -r 16 -f " + dir + "logcat_radio-", ".log")) << args[1];
  EXPECT_TRUE(has_stamp(args[2], "-v time -n 4 -r 16 -f " + dir + "logcat_main-", ".log")) << args[2];
  // "-c" before the captures and again when they stop.
  auto calls = lines_of(read_file(shim.pids + "/calls"));
  // One clearing call, three captures and one more clearing call.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.front(), "-c");
  EXPECT_EQ(calls.back(), "-c");
  std::string text = flash();
  EXPECT_NE(text.find("INFO: logging: Starting Main Quectel logs in /var/volatile/log/logcat_main-"), std::string::npos);
  EXPECT_NE(text.find("Starting Events Quectel logs in /var/volatile/log/logcat_events-"), std::string::npos);
  EXPECT_NE(text.find("Starting Radio Quectel logs in /var/volatile/log/logcat_radio-"), std::string::npos);
}

TEST_F(LogTest, LogcatMissingStopsTheSequence) {
  // The world has no logcat, and the host's is never run.
  EXPECT_EQ(log_startLogcat(), 1);
  // No capture may be announced in the log when none could be started.
  EXPECT_EQ(flash().find("Starting"), std::string::npos);
}
