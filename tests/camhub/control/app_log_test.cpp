/*
 * Exercises the application log, the shell runner and the page-cache helper against files under a
 * temporary device root. Log tests write lines, close the log, read the file back and compare
 * text, line counts and the running byte count. The open file and the byte count belong to the
 * process, not to a test, so the order of close, unlink and reopen matters throughout. A closed
 * log opens itself again on the next line, which lets a test read the file midway and go on
 * writing.
 */
#include "camhub/control/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;

// A fresh device root with the log reopened inside it.
class AppLog : public ::testing::Test {
 protected:
  // Closing first makes the open below act on this test's root, even if the log was already open
  // when the test began.
  void SetUp() override {
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override { app_log_close(); }
  // Closes the log before reading it back. The next app_log call reopens the file, so this may be
  // used several times in one test.
  std::string log_text() {
    app_log_close();
    return read_file(root_.path("/tmp/app.log"));
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the log is opened and
  // closed while the root still exists.
  testsupport::TempDeviceRoot root_;
};

// Sends standard output to /dev/null for the life of the object.
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered must go to the real output before descriptor 1 is switched.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still leads to /dev/null; after the dup2 below, the buffered
    // lines would show up on the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// "YYYY-MM-DD hh:mm:ss" followed by `rest`.
bool stamped(const std::string& line, const std::string& rest) {
  // 'd' stands for one digit and other characters for themselves, 19 in all.
  const char* shape = "dddd-dd-dd dd:dd:dd";
  // Keeps the loop below from indexing past the end of a short line.
  if (line.size() < 19) return false;
  for (int i = 0; i < 19; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  // Compares the whole remainder, so extra text fails. `rest` needs a newline only when the line
  // passed in still has one.
  return line.compare(19, std::string::npos, rest) == 0;
}

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(AppLog, LineFormat) {
  app_log(MOD_SD_CONF, LVL_WARN, "card %d of %s", 2, "two");
  std::string text = log_text();
  EXPECT_TRUE(stamped(text, " : SD_CONF : WARN : card 2 of two\n")) << text;
}

struct Case {
  int module, level;
  const char* arg;
  const char* expect;  // nullptr: nothing written
};

// A level out of range drops the line, while a module out of range still logs under the name
// UNKNOWN.
TEST_F(AppLog, LevelsModulesAndArguments) {
  const Case cases[] = {
      {MOD_MAIN, LVL_FATAL, "a", " : MAIN : FATAL : a"},
      {MOD_LOG, LVL_DEBUG, "b", " : LOG : DEBUG : b"},
      {MOD_MODEM_UART, LVL_ERR, "c", " : MODEM_UART : ERR : c"},
      {MOD_MAIN, 5, "level 5", nullptr},
      {MOD_MAIN, -1, "level -1", nullptr},
      {18, LVL_INFO, "module 18", " : UNKNOWN : INFO : module 18"},
      {-3, LVL_INFO, "module -3", " : UNKNOWN : INFO : module -3"},
      {MOD_MAIN, LVL_INFO, "100% %s %n %d", " : MAIN : INFO : 100% %s %n %d"},
  };
  // The text goes in as an argument, so the percent signs of the last case must come out
  // unchanged.
  for (const auto& c : cases) app_log(c.module, c.level, "%s", c.arg);
  std::string text = log_text();
  for (const auto& c : cases) {
    if (c.expect != nullptr) {
      // The added newline makes the match reach the end of the logged line.
      EXPECT_NE(text.find(std::string(c.expect) + "\n"), std::string::npos) << c.expect;
    } else {
      EXPECT_EQ(text.find(c.arg), std::string::npos) << c.arg;
    }
  }
  // Eight cases, less the two whose level is refused.
  EXPECT_EQ(lines_of(text).size(), 6u);
}

TEST_F(AppLog, LongLineIsCutAndEndsWithNewline) {
  // The 1024-byte line buffer holds 1022 characters, the newline and the NUL.
  app_log(MOD_MAIN, LVL_INFO, "h");
  // Measured with a one-character body; the lines below use the same module and level, so their
  // prefix is equally long.
  const std::size_t head = lines_of(log_text())[0].size() - 1;  // time, module and level
  struct Case {
    // A body of 1022 - head just fits, 1023 - head loses one character, 5000 is cut far back, and
    // 10 stays whole.
    std::size_t body;
    std::size_t line;  // characters before the newline
  } cases[] = {{1022 - head, 1022}, {1023 - head, 1022}, {5000, 1022}, {10, head + 10}};
  for (const auto& c : cases) {
    unlink(root_.path("/tmp/app.log").c_str());
    std::string big(c.body, 'x');
    app_log(MOD_MAIN, LVL_INFO, "%s", big.c_str());
    // If the cut line lacked its newline, this text would join it and the count below would be 1.
    app_log(MOD_MAIN, LVL_INFO, "after");
    std::string text = log_text();
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << c.body;
    EXPECT_EQ(lines[0].size(), c.line) << c.body;
    EXPECT_EQ(lines[0].find_first_not_of('x', head), std::string::npos) << c.body;
    EXPECT_EQ(text[lines[0].size()], '\n') << c.body;
    EXPECT_NE(lines[1].find("after"), std::string::npos) << c.body;
  }
}

TEST_F(AppLog, FileIsNotWorldReadableAndNoLinkIsFollowed) {
  app_log(MOD_MAIN, LVL_INFO, "x");
  app_log_close();
  struct stat st {};
  ASSERT_EQ(stat(root_.path("/tmp/app.log").c_str(), &st), 0);
  // No permission bit may be set for others.
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // A link planted in place of the log is not followed.
  std::string target = root_.path("/victim");
  ASSERT_TRUE(testsupport::write_file(target, "keep\n"));
  unlink(root_.path("/tmp/app.log").c_str());
  ASSERT_EQ(symlink(target.c_str(), root_.path("/tmp/app.log").c_str()), 0);
  // The log was closed above, so this call has to open the path and meets the link.
  app_log(MOD_MAIN, LVL_INFO, "through the link?");
  app_log_close();
  EXPECT_EQ(read_file(target), "keep\n");
  unlink(root_.path("/tmp/app.log").c_str());
}

// Logs lines until the count is exactly `target` (more than 1000 bytes
// above the count at the call).
void fill_log_to(std::int32_t target) {
  QuietStdout quiet;
  const std::string filler(200, 'f');
  std::int32_t before = app_log_count();
  app_log(MOD_MAIN, LVL_INFO, "%s", filler.c_str());
  const std::int32_t head = app_log_count() - before - 200;  // time stamp, names and newline
  while (target - app_log_count() > 600) app_log(MOD_MAIN, LVL_INFO, "%s", filler.c_str());
  // The last line uses up what is left. With a head of 37 bytes a filler line takes 237, so the
  // loop stops with 364 to 600 bytes to go and the body is 327 to 563 characters, well below the
  // cut.
  const std::string last(static_cast<std::size_t>(target - app_log_count() - head), 'l');
  app_log(MOD_MAIN, LVL_INFO, "%s", last.c_str());
}

TEST_F(AppLog, RestartAtFiveMiB) {
  struct Case {
    // The restart comes when the count has reached the bound, not one byte earlier. The first case
    // leaves a small count behind for the second.
    std::int32_t count;  // when the next line comes
    bool restarts;
  } cases[] = {{kAppLogRestartBytes, true}, {kAppLogRestartBytes - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    {
      // Below the bound to begin with (the count is the process's own).
      QuietStdout quiet;
      while (app_log_count() > kAppLogRestartBytes - 2000) app_log(MOD_MAIN, LVL_INFO, "%s", std::string(200, 'r').c_str());
    }
    app_log_close();
    // The count runs on although the file is gone, so the new file holds just the lines of
    // fill_log_to.
    unlink(root_.path("/tmp/app.log").c_str());
    fill_log_to(c.count);
    ASSERT_EQ(app_log_count(), c.count);
    std::string before = log_text();  // closes, so the next line reopens by appending
    EXPECT_GT(before.size(), 0u);
    ASSERT_EQ(app_log_open(), 1);
    app_log(MOD_MAIN, LVL_INFO, "first line of the new file");
    auto lines = lines_of(log_text());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("first line of the new file"), std::string::npos);
    if (c.restarts) {
      EXPECT_EQ(lines.size(), 1u);
      // The count starts over too, and now covers one short line.
      EXPECT_LT(app_log_count(), 200);
    } else {
      EXPECT_GT(lines.size(), 1u);
      EXPECT_GT(app_log_count(), c.count);
    }
  }
}

TEST_F(AppLog, ReopensAfterCloseByAppending) {
  app_log(MOD_MAIN, LVL_INFO, "one");
  app_log_close();
  app_log(MOD_MAIN, LVL_INFO, "two");
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("two"), std::string::npos);
}

TEST_F(AppLog, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8, kLines = 500;
  {
    // Declared ahead of the threads and still alive at the joins, so all 4000 lines stay off the
    // real output.
    QuietStdout quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          app_log(MOD_PHOTO_AV, LVL_INFO, "thread %d line %d %s", t, i, "payload-payload-payload");
          if (i % 100 == 0) app_log_close();  // the archive's close, meanwhile
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The next line number due from each thread. Together with the total of 4000 this rules out
  // lost, doubled and reordered lines.
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    // The scan starts behind the time stamp; the min keeps the pointer inside a line shorter than
    // that.
    ASSERT_EQ(std::sscanf(l.c_str() + std::min<std::size_t>(l.size(), 19), " : PHOTO_AV : INFO : thread %d line %d", &t, &i), 2) << l;
    // Checked before `t` is used as an index into `next`.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    ASSERT_TRUE(stamped(l, " : PHOTO_AV : INFO : thread " + std::to_string(t) + " line " + std::to_string(i) +
                               " payload-payload-payload"))
        << l;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread stay in order";
  }
}

TEST_F(AppLog, LogFailsToOpenButLinesStillReachStdout) {
  app_log_close();
  ASSERT_EQ(rename(root_.path("/tmp").c_str(), root_.path("/tmp.gone").c_str()), 0);
  EXPECT_EQ(app_log_open() == 1, true);  // the folder is made again
  app_log_close();
  testsupport::remove_tree(root_.path("/tmp"));
  // A plain file in place of the folder makes the open fail whatever the user's rights are.
  ASSERT_TRUE(testsupport::write_file(root_.path("/tmp"), "a file, not a folder"));
  EXPECT_EQ(app_log_open(), 0);
  testing::internal::CaptureStdout();
  app_log(MOD_MAIN, LVL_INFO, "to stdout only");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" : MAIN : INFO : to stdout only\n"), std::string::npos);
  unlink(root_.path("/tmp").c_str());
}

// ---------------------------------------------------------------- run_shell

TEST_F(AppLog, RunShellResults) {
  // Any failure returns -1; the exit code or the signal number is found in the log alone.
  struct ShellCase {
    const char* cmd;
    int result;
    const char* logged;  // nullptr: nothing logged
  };
  const ShellCase cases[] = {
      {"exit 0", 0, nullptr},
      {"true", 0, nullptr},
      {"exit 1", -1, "exit 1: run fail, exit code [ 1 ]"},
      {"false", -1, "false: run fail, exit code [ 1 ]"},
      {"exit 3", -1, "exit 3: run fail, exit code [ 3 ]"},
      {"kill -TERM $$", -1, "exit status = [ 15 ]"},
      {"kill -KILL $$", -1, "exit status = [ 9 ]"},
  };
  for (const auto& c : cases) {
    app_log_close();
    // Starts each case without a log file, so an empty text means that this command logged
    // nothing.
    unlink(root_.path("/tmp/app.log").c_str());
    EXPECT_EQ(run_shell(c.cmd), c.result) << c.cmd;
    std::string text = log_text();
    if (c.logged == nullptr) {
      EXPECT_EQ(text, "") << c.cmd;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.cmd << ": " << text;
    }
  }
}

TEST_F(AppLog, RunShellfRefusesTooLongCommand) {
  std::string arg(1100, 'a');
  EXPECT_EQ(run_shellf("echo %s > /dev/null", arg.c_str()), -1);
  EXPECT_NE(log_text().find("Command too long"), std::string::npos);
  // A refused command does not hinder the next one.
  EXPECT_EQ(run_shellf("exit %d", 0), 0);
}

TEST_F(AppLog, ShellPathMapsAndRefusesUnsafeText) {
  char out[512];
  ASSERT_EQ(shell_path("/sys/class/gpio/export", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root_.path("/sys/class/gpio/export"));
  // A space would split the path into two shell words, and $(x) in the next case would run a
  // command.
  EXPECT_EQ(shell_path("/tmp/a b", out, sizeof out), -1);
  EXPECT_EQ(shell_path("/tmp/$(x)", out, sizeof out), -1);
  // Four bytes cannot hold the mapped path; the call fails instead of giving a shortened one.
  EXPECT_EQ(shell_path("/tmp/x", out, 4), -1);
}

TEST_F(AppLog, DropPageCacheUsesTheDeviceFiles) {
  struct DropCase {
    const char* meminfo;
    bool dropped;
  };
  // The cache is dropped below 20480 kB free; exactly 20480 is already enough.
  const DropCase cases[] = {
      {"MemTotal:  60000 kB\nMemFree:  10000 kB\n", true},
      {"MemTotal:  60000 kB\nMemFree:  20480 kB\n", false},
      {"MemTotal:  60000 kB\nMemFree:  50000 kB\n", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testsupport::write_file(root_.path("/proc/meminfo"), c.meminfo));
    // Emptied for each case, so a "1" found afterwards was written by this call.
    ASSERT_TRUE(testsupport::write_file(root_.path("/proc/sys/vm/drop_caches"), ""));
    EXPECT_EQ(drop_page_cache_if_low(), 0);
    EXPECT_EQ(read_file(root_.path("/proc/sys/vm/drop_caches")), c.dropped ? "1\n" : "") << c.meminfo;
  }
}

}  // namespace
