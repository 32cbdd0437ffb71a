// Runs the built bootkeep against a tag partition image in a temporary
// device root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc.h"
#include "platform/proc.h"
#include "sim/bootloader/bootloader.h"
#include "tests/support/test_support.h"
#include "tools/bootkeep/env_text.h"

namespace {

using testsupport::read_file;
using testsupport::TempDeviceRoot;
using testsupport::write_file;

// The status starts at -1, which Linux's wait macros do not read as a normal exit, so a result
// that was never filled in cannot pass for an exit code.
struct RunResult {
  int status = -1;
  std::string out;
  // A run ended by a signal gives -1. That stays apart from real exit codes, which lie in 0 to
  // 255; a program that exits with -1 shows up here as 255.
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs the tool to its end and returns its wait status and output. Each argument stays a separate
// argv word, so the tests can pass spaces, newlines and empty strings unchanged. The device root
// is not an argument: it comes through the inherited DEVICE_ROOT variable, the one
// RefusesToRunWithoutDeviceRoot takes away.
RunResult bootkeep(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::build_path("tools/bootkeep/bootkeep")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r;
  platform::SpawnOptions opt;
  opt.out = &r.out;
  r.status = platform::spawn_argv(testsupport::emulated_argv(argv), opt);
  return r;
}

// googletest builds a new fixture object for each test, so each one has its own device root and
// freshly prepared flash. image() returns the raw bytes of the partition and shows whether
// anything at all was written, while tags() returns just the decoded text.
class Bootkeep : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs on flash that
  // was not prepared.
  void SetUp() override { ASSERT_EQ(simboot::prepare_flash(dr.root()), 0); }
  std::string image() const { return read_file(dr.path("/dev/mtd1")); }
  std::string tags() const {
    std::string t;
    EXPECT_TRUE(simboot::read_tags(dr.root(), &t));
    return t;
  }
  void set_tags(const std::string& text) { ASSERT_EQ(simboot::write_tags(dr.root(), text), 0); }
  TempDeviceRoot dr;
};

TEST_F(Bootkeep, GetPrintsTheValue) {
  // The 15 comes from the tag text that prepare_flash put there; this test sets nothing itself.
  RunResult r = bootkeep({"--get", "warn_led", "warn_duration"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "Token=warn_led Param=warn_duration Value=15\n");
}

TEST_F(Bootkeep, SetThenGetRoundTrips) {
  std::string before = tags();
  RunResult r = bootkeep({"--set", "tovi", "wdm_rebootEpoch", "1700000000"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "Env Will Update\n");
  r = bootkeep({"--get", "tovi", "wdm_rebootEpoch"});
  EXPECT_EQ(r.out, "Token=tovi Param=wdm_rebootEpoch Value=1700000000\n");
  std::string expect = before;
  // 18 is the length of "wdm_rebootEpoch=0;": 15 for the name and 3 for "=0;". If the entry were
  // missing, find would return npos and replace would throw, so the expected text cannot silently
  // stay unedited.
  expect.replace(expect.find("wdm_rebootEpoch=0;"), 18, "wdm_rebootEpoch=1700000000;");
  // Compares the whole text, so a change to another entry or to the order of entries fails as
  // well.
  EXPECT_EQ(tags(), expect);
  // The prefix "wdm_reboot" is its own entry and was not touched.
  EXPECT_EQ(bootkeep({"--get", "tovi", "wdm_reboot"}).out, "Token=tovi Param=wdm_reboot Value=0\n");
}

// The rows cover, in order: a value replaced in place, a new param put at the end of its own
// section, a missing section added before "eenv;", text outside "senv;" to "eenv;" dropped on
// writing, and an empty value stored as "a=;".
TEST_F(Bootkeep, SetTable) {
  struct Case {
    const char* start;
    std::vector<std::string> args;
    const char* after;
  } cases[] = {
      {"senv;[tovi];a=1;b=2;[warn_led];c=3;eenv;", {"tovi", "a", "7"}, "senv;[tovi];a=7;b=2;[warn_led];c=3;eenv;"},
      {"senv;[tovi];a=1;[warn_led];c=3;eenv;", {"tovi", "n", "5"}, "senv;[tovi];a=1;n=5;[warn_led];c=3;eenv;"},
      {"senv;[tovi];a=1;eenv;", {"warn_led", "warn_pattern", "1"}, "senv;[tovi];a=1;[warn_led];warn_pattern=1;eenv;"},
      {"junk senv;[tovi];a=1;eenv;tail", {"tovi", "a", "2"}, "senv;[tovi];a=2;eenv;"},
      {"senv;eenv;", {"tovi", "a", ""}, "senv;[tovi];a=;eenv;"},
  };
  for (const auto& c : cases) {
    // Each row replaces the whole tag text first, so no row depends on what the one before it
    // wrote.
    set_tags(c.start);
    std::vector<std::string> args{"--set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = bootkeep(args);
    EXPECT_EQ(r.code(), 0) << c.start << r.out;
    EXPECT_EQ(tags(), c.after) << c.start;
  }
}

TEST_F(Bootkeep, SameValueWritesNothing) {
  std::string before = image();
  RunResult r = bootkeep({"--set", "tovi", "multishot", "1"});
  EXPECT_EQ(r.code(), 0);
  // The empty output matters as much as the equal image: rewriting the same bytes would leave the
  // image equal too, but would come with "Env Will Update".
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(image(), before);
}

TEST_F(Bootkeep, OnlyMagicTextAndNulAreWritten) {
  std::string before = image();
  // The long value goes in first so that the second, shorter set leaves old characters behind the
  // new end of the text.
  ASSERT_EQ(bootkeep({"--set", "tovi", "last_ev_value", "12345"}).code(), 0);
  ASSERT_EQ(bootkeep({"--set", "tovi", "last_ev_value", "1"}).code(), 0);  // 4 characters shorter
  std::string after = image();
  // Equal sizes come first because the substr comparisons below use the same positions in both
  // images.
  ASSERT_EQ(after.size(), before.size());
  std::string text = tags();
  // The block starts with 4 bytes of magic, then the text, so this is the index of the byte right
  // after the last ';'.
  std::size_t end = bootkeep::kEnvOffset + 4 + text.size();  // the NUL
  EXPECT_EQ(after[end], '\0');
  // Outside the block nothing changed; behind the NUL the old longer text stays.
  EXPECT_EQ(after.substr(0, bootkeep::kEnvOffset), before.substr(0, bootkeep::kEnvOffset));
  // The part of the partition behind the block must also be kept.
  EXPECT_EQ(after.substr(bootkeep::kEnvOffset + bootkeep::kEnvBlockSize),
            before.substr(bootkeep::kEnvOffset + bootkeep::kEnvBlockSize));
  // The old text was 4 characters longer, so its closing "eenv;" filled end-1 to end+3 and its NUL
  // was at end+4. The new ';' and NUL cover the two e's, which leaves "nv;" and the old NUL. The
  // explicit length 4 is needed because a plain literal would stop before that NUL.
  EXPECT_EQ(after.substr(end + 1, 4), std::string("nv;\0", 4));
}

TEST_F(Bootkeep, GetNotFound) {
  // The text holds a near miss for each lookup: "wdm_reboot" is only the start of a stored name,
  // "warn_led]" occurs only inside a value, and "rebootEpoch" is only the end of a stored name. A
  // plain substring search would wrongly find them.
  set_tags("senv;[tovi];wdm_rebootEpoch=5;a=warn_led];eenv;");
  for (auto args : std::vector<std::vector<std::string>>{{"--get", "tovi", "wdm_reboot"},
                                                         {"--get", "warn_led", "a"},
                                                         {"--get", "tovi", "rebootEpoch"}}) {
    RunResult r = bootkeep(args);
    EXPECT_EQ(r.code(), 255) << args[2];
    EXPECT_NE(r.out.find("ENV get info failed, token:" + args[1] + ", param:" + args[2] + "\n"), std::string::npos)
        << r.out;
  }
}

TEST_F(Bootkeep, FullBlockIsRefusedAndFlashUnchanged) {
  // The edited text between "senv;" and "eenv" holds at most 1023 characters.
  std::string body = "[tovi];";
  while (body.size() < 1000) body += "p" + std::to_string(body.size()) + "=1;";
  // The loop names each entry after the current size, so the names are unique. It stops at 1005
  // characters, which still fit. The new entry needs 10 + 60 + 1 = 71 more, and 1076 is over the
  // limit of 1023.
  set_tags("senv;" + body + "eenv;");
  std::string before = image();
  RunResult r = bootkeep({"--set", "tovi", "new_param", std::string(60, '9')});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.out.find("ENV set info failed, token:tovi, param:new_param value:"), std::string::npos) << r.out;
  EXPECT_EQ(image(), before);
  // A text longer than the working copy holds: no "eenv" is seen.
  std::string big = "[tovi];";
  while (big.size() < 1500) big += "q" + std::to_string(big.size()) + "=1;";
  set_tags("senv;" + big + "eenv;");
  before = image();
  // "q7" is the first entry and the new value is as long as the old one. The refusal therefore
  // comes from the missing "eenv" alone, not from an unknown param or a text that grows.
  r = bootkeep({"--set", "tovi", "q7", "2"});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.out.find("cmdline_set_env fread"), std::string::npos) << r.out;
  EXPECT_EQ(image(), before);
}

// A value that lies across the 1024th character of the text is printed
// whole, never cut where a smaller buffer would end.
TEST_F(Bootkeep, GetReadsValuesPastTheFirstKilobyte) {
  std::string body = "[tovi];";
  while (body.size() < 1000) body += "p" + std::to_string(body.size()) + "=1;";
  const std::string value(60, '7');
  // "senv;" and the 1005 characters of body put "long=" at offset 1010, so its value covers
  // offsets 1015 to 1074 and crosses 1024. "after" starts at 1076, wholly behind that point.
  set_tags("senv;" + body + "long=" + value + ";after=2;eenv;");
  RunResult r = bootkeep({"--get", "tovi", "long"});
  EXPECT_EQ(r.code(), 0) << r.out;
  EXPECT_EQ(r.out, "Token=tovi Param=long Value=" + value + "\n");
  r = bootkeep({"--get", "tovi", "after"});
  EXPECT_EQ(r.code(), 0) << r.out;
  EXPECT_EQ(r.out, "Token=tovi Param=after Value=2\n");
}

// Both --get and --set must report the damage, exit with 255 and leave the file as it was; a set
// does not build a new block over a broken one. In the first row 14 + 4082 = 4096 bytes follow the
// filler, so that block is not short like the next one.
TEST_F(Bootkeep, DamagedBlocks) {
  struct Case {
    const char* name;
    std::string image;
    const char* message;
  } cases[] = {
      {"wrong magic", std::string(0x3000, '\xFF') + "XXXXsenv;eenv;" + std::string(4082, '\0'), "Invalid fw env\n"},
      {"short image", std::string(0x3000 + 100, '\xFF'), "invalid tag size:100\n"},
      {"empty image", "", "empty tag file\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(dr.path("/dev/mtd1"), c.image));
    for (auto args : std::vector<std::vector<std::string>>{{"--get", "tovi", "a"}, {"--set", "tovi", "a", "1"}}) {
      RunResult r = bootkeep(args);
      EXPECT_EQ(r.code(), 255) << c.name;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("ENV Init Failed\n"), std::string::npos) << c.name;
      EXPECT_EQ(read_file(dr.path("/dev/mtd1")), c.image) << c.name;
    }
  }
  // With the file gone, the read itself fails, and the message carries the system's error text.
  unlink(dr.path("/dev/mtd1").c_str());
  RunResult r = bootkeep({"--get", "tovi", "a"});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.out.find("can't be read: No such file or directory\n"), std::string::npos) << r.out;
}

TEST_F(Bootkeep, ErasedFlashEndsTheText) {
  std::string img = image();
  std::string text = "senv;[tovi];a=1;eenv;";
  // The replaced range is as long as its replacement, the text plus one byte, so the rest of the
  // partition does not shift. The old text goes on behind the 0xFF, and reading must stop there
  // just as it would at a NUL.
  img.replace(bootkeep::kEnvOffset + 4, text.size() + 1, text + "\xFF");
  ASSERT_TRUE(write_file(dr.path("/dev/mtd1"), img));
  EXPECT_EQ(bootkeep({"--get", "tovi", "a"}).out, "Token=tovi Param=a Value=1\n");
}

TEST_F(Bootkeep, BadArgumentsChangeNothing) {
  std::string before = image();
  // The rows are wrong argument counts, an unknown option, structure characters or white space in
  // a word, empty names and a 300-character value. Had "1;wdm_reboot=1" been accepted as a value,
  // it would have added a second entry to the text.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--set", "tovi", "a"},
      {"--get", "tovi"},
      {"--get", "tovi", "a", "b"},
      {"--put", "tovi", "a", "1"},
      {"--set", "tovi", "a;b=1", "1"},
      {"--set", "tovi", "a", "1;wdm_reboot=1"},
      {"--set", "tovi]", "a", "1"},
      {"--set", "tovi", "a", "1 2"},
      {"--set", "tovi", "a", "1\n"},
      {"--set", "", "a", "1"},
      {"--set", "tovi", "", "1"},
      {"--set", "tovi", "a", std::string(300, '1')},
      {"--get", "to=vi", "a"},
  };
  for (const auto& args : bad) {
    RunResult r = bootkeep(args);
    EXPECT_EQ(r.code(), 255) << (args.empty() ? "" : args[0]) << " " << args.size();
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(image(), before);
  }
  RunResult r = bootkeep({"--set", "tovi", "a"});
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with "Version: ".
  EXPECT_EQ(r.out.rfind("Version: ", 0), 0u);
  // The usage text is checked in two pieces, because the program name printed between them depends
  // on how the tool was started.
  EXPECT_NE(r.out.find("\nUsage:\n  "), std::string::npos);
  EXPECT_NE(r.out.find(" [options] token param value\n\nsupported options:\n  --set set env info\n  --get get env info\n\n\n"),
            std::string::npos)
      << r.out;
  r = bootkeep({"--set", "tovi", "a", "1;b=2"});
  EXPECT_NE(r.out.find("Invalid argument"), std::string::npos);
  EXPECT_NE(r.out.find("ENV set info failed, token:tovi, param:a value:1;b=2\n"), std::string::npos);
}

TEST_F(Bootkeep, RefusesToRunWithoutDeviceRoot) {
  std::string before = image();
  RunResult r;
  platform::SpawnOptions opt;
  opt.out = &r.out;
  opt.discard_stderr = true;
  // Started by hand because bootkeep() has no way to change the environment; "env -u" removes the
  // variable for this one child.
  r.status = platform::spawn_argv(testsupport::emulated_argv({"env", "-u", "DEVICE_ROOT",
                                                               testsupport::build_path("tools/bootkeep/bootkeep"),
                                                               "--set", "tovi", "a", "1"}),
                                  opt);
  EXPECT_EQ(r.code(), 255);
  EXPECT_EQ(image(), before);
}

// Each run reads the whole text, edits it and writes it back. Unless the lock covers all three
// steps, two runs could start from the same text and the later write would drop the other's entry.
TEST_F(Bootkeep, ParallelRunsLoseNothing) {
  constexpr int kRuns = 20;
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes its own element,
  // nothing is reallocated, and no mutex is needed.
  std::vector<int> codes(kRuns, -1);
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([i, &codes] {
      // Odd numbers go to one section and even ones to the other: i = 3 sets par3=3 in tovi, i = 4
      // sets par4=4 in warn_led.
      codes[i] = bootkeep({"--set", i % 2 ? "tovi" : "warn_led", "par" + std::to_string(i), std::to_string(i)}).code();
    });
  }
  for (auto& t : threads) t.join();
  std::string text = tags();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    // The ';' in front and the '=' behind the name keep par1 from being found inside par11.
    EXPECT_NE(text.find(";par" + std::to_string(i) + "=" + std::to_string(i) + ";"), std::string::npos) << i;
  }
  EXPECT_EQ(text.substr(text.size() - 5), "eenv;");
}

// Takes the lock as bootkeep does, in a child process that waits for a byte.
pid_t hold_lock(const std::string& lock, int* release_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // If the child kept its own copy of the write end, its read below would never see end of file
    // when the parent closes the pipe or dies.
    close(p[1]);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c;
    (void)!read(p[0], &c, 1);
    _exit(0);
  }
  close(p[0]);
  *release_fd = p[1];
  return pid;
}

TEST_F(Bootkeep, WaitsForAHeldLockAndSurvivesAKilledHolder) {
  // This has to be the very path the tool locks; with another name the run below would not wait.
  std::string lock = dr.path("/tmp") + platform::ipc_name("/bootkeep_lock");
  int release = -1;
  pid_t holder = hold_lock(lock, &release);
  ASSERT_GT(holder, 0);
  // Wait until the child holds it.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // The probe opens the file itself, because flock conflicts only between separate opens. It
        // passes no O_CREAT, so it reports false until the child has made the file. If it does get
        // the lock, the close gives it back.
        int fd = open(lock.c_str(), O_RDWR);
        if (fd < 0) return false;
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
      },
      std::chrono::seconds(10)));
  // Started in the background, since bootkeep() would return only after the run had ended.
  testsupport::Child run;
  ASSERT_TRUE(run.start({testsupport::build_path("tools/bootkeep/bootkeep"), "--set", "tovi", "held", "1"}, {},
                        dr.path("/run.log")));
  // Gives the run time to reach the lock; one that did not wait could finish and write its entry
  // within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(run.running());  // waiting for the lock
  EXPECT_EQ(tags().find("held=1"), std::string::npos);
  // The holder dies without releasing anything.
  kill(holder, SIGKILL);
  int st = 0;
  // Reaping the holder ensures it is gone, and the kernel drops a flock once the last descriptor
  // of that open is closed. The pipe is closed only afterwards, so the child cannot have left by
  // its normal path.
  waitpid(holder, &st, 0);
  close(release);
  int status = run.wait(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(tags().find(";held=1;"), std::string::npos);
}

}  // namespace
