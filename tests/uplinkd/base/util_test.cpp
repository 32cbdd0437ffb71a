/*
 * Checks the util helpers and fileio_copy by their return codes, the buffers they fill and the
 * files they leave behind. Tests on plain values use no fixture, while tests that touch files work
 * in a temporary device root: the util helpers get device paths such as "/data.txt", and the
 * assertions look at the same file through root.path(). The pid-file tests fork real children, so
 * that dead, live and lock-holding processes exist as actual pids. Pipes put those children in
 * step, and their order of closing matters.
 */
#include "uplinkd/base/util.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "uplinkd/base/fileio.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own root.
// Several tests rely on this, expecting "/version.txt" or the pid file to be missing at first.
class UtilTest : public ::testing::Test {
 protected:
  testsupport::TempDeviceRoot root;
};

}  // namespace

// Large integers are taken as milliseconds: 1700000000000 becomes 1700000000, while 999999999999
// is still seconds and stays as it is. Date strings are read as UTC. Other text, fractions,
// booleans, objects and null give 0.
TEST(Util, JsonToTime) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {"1700000000000", 1700000000}, {"1700000000", 1700000000},    {"999999999999", 999999999999},
      {"\"2024-02-29 13:04:05\"", 1709211845}, {"\"nonsense\"", 0}, {"1.5", 0}, {"true", 0}, {"{}", 0},
  };
  for (const auto& c : cases) {
    json_object* o = json_tokener_parse(c.json);
    ASSERT_NE(o, nullptr) << c.json;
    EXPECT_EQ(util_jsonToTime(o, false), c.want) << c.json;
    // json_tokener_parse hands its reference to the caller, so each object is released here.
    json_object_put(o);
  }
  EXPECT_EQ(util_jsonToTime(nullptr, false), 0);
}

// The shift turns local time into UTC by subtracting the offset: 8 takes off 28800 seconds, and -1
// adds 3600.
TEST(Util, JsonToTimeZoneShift) {
  json_object* o = json_object_new_int64(1700000000);
  util_setUtcOffsetSource(nullptr);
  EXPECT_EQ(util_jsonToTime(o, true), 1700000000) << "unknown zone: no shift";
  util_setUtcOffsetSource([] { return 99; });
  EXPECT_EQ(util_jsonToTime(o, true), 1700000000) << "zone not set yet: no shift";
  util_setUtcOffsetSource([] { return 8; });
  EXPECT_EQ(util_jsonToTime(o, true), 1700000000 - 8 * 3600);
  util_setUtcOffsetSource([] { return -1; });
  EXPECT_EQ(util_jsonToTime(o, true), 1700000000 + 3600);
  // The source stays set between calls, so it is put back to null before other tests convert
  // times.
  util_setUtcOffsetSource(nullptr);
  json_object_put(o);
}

// The result names the newer side: 1 for the first argument, 2 for the second, 0 for equal. Parts
// that are left out count as zero, so "1.6" equals "1.6.0-0" and the empty string equals
// "0.0.0-0".
TEST(Util, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.6.0-5", "1.6.1-0", 2}, {"1.6.1-0", "1.6.0-5", 1}, {"1.6.0-5", "1.6.0-5", 0},
               {"2.0.0-0", "1.9.9-9", 1}, {"1.6", "1.6.0-0", 0},     {"1.6.0-1", "1.6", 1},
               {"", "0.0.0-0", 0}};
  for (const auto& c : cases) EXPECT_EQ(util_compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Results are rounded to the nearest degree on both sides of zero: 0 F is -17.8 C and gives -18,
// where cutting off the fraction would give -17. Likewise 31 F is -0.56 C and gives -1.
TEST(Util, FahrenheitToCelsius) {
  struct Case {
    int f, c;
  } cases[] = {{32, 0}, {212, 100}, {-40, -40}, {0, -18}, {100, 38}, {33, 1}, {31, -1}, {-459, -273}};
  for (const auto& c : cases) EXPECT_EQ(util_fahrenheitToCelsius(c.f), c.c) << c.f;
}

// The value to clamp is the middle argument, between the lower and the upper bound.
TEST(Util, ClampAndContains) {
  EXPECT_EQ(util_clamp(1, 0, 5), 1);
  EXPECT_EQ(util_clamp(1, 9, 5), 5);
  EXPECT_EQ(util_clamp(1, 3, 5), 3);
  const std::int32_t values[] = {4, -2, 7};
  EXPECT_TRUE(util_contains(values, 3, -2));
  // The count bounds the search: 7 is the third element, so a count of 2 does not reach it.
  EXPECT_FALSE(util_contains(values, 2, 7));
  EXPECT_FALSE(util_contains(nullptr, 3, 4));
}

// The field starts at the startCount-th startKey plus startOffset and ends at the endCount-th
// endKey found from there. For {",", 2, 1, ",", 1, 0} the second comma is the one before -98, the
// offset steps over it, and the next comma ends the field. A null startKey means the beginning of
// the reply, a null endKey its end. A key that is not found often enough gives an empty string.
TEST(Util, ExtractField) {
  const char* reply = "+QCSQ: \"LTE\",-71,-98,150,-11\r\nOK\r\n";
  struct Case {
    const char* startKey;
    int startCount, startOffset;
    const char* endKey;
    int endCount, endOffset;
    std::size_t max;
    const char* want;
  } cases[] = {
      {",", 1, 1, ",", 1, 0, 16, "-71"},
      {",", 2, 1, ",", 1, 0, 16, "-98"},
      {",", 4, 1, "\r", 1, 0, 16, "-11"},
      {"\"", 1, 1, "\"", 1, 0, 16, "LTE"},
      {nullptr, 0, 0, ":", 1, 0, 16, "+QCSQ"},
      {"OK", 1, 0, nullptr, 0, 0, 16, "OK\r\n"},
      {",", 1, 1, ",", 1, 0, 3, "-71"},      // exactly max characters
      {",", 1, 1, ",", 1, 0, 2, "-7"},       // cut to max characters
      {",", 1, 1, ",", 1, 0, 0, ""},         // none
      {"missing", 1, 0, ",", 1, 0, 16, ""},
      {",", 1, 1, "missing", 1, 0, 16, ""},
      {",", 9, 1, ",", 1, 0, 16, ""},
  };
  for (const auto& c : cases) {
    char out[32];
    // The filler makes stray writes visible: at most max characters and a terminator may change,
    // so out[max + 1] must still be 'x'.
    std::memset(out, 'x', sizeof out);
    util_extractField(out, reply, std::strlen(reply), c.startKey, c.startCount, c.startOffset, c.endKey, c.endCount,
                      c.endOffset, c.max);
    EXPECT_STREQ(out, c.want) << (c.startKey ? c.startKey : "-") << c.startCount << " max " << c.max;
    // Nothing written past the terminator of max characters.
    EXPECT_EQ(out[c.max + 1], 'x') << c.max;
  }
  char out[8] = "junk";
  // A length of 5 covers just "+QCSQ", so "LTE" is not found although it is in the string. The old
  // content shows that the buffer is emptied, not left alone.
  util_extractField(out, reply, 5, "LTE", 1, 0, nullptr, 0, 0, sizeof out);
  EXPECT_STREQ(out, "") << "key beyond the length";
}

TEST(Util, Md5OfJson) {
  json_object* o = json_tokener_parse("{ \"a\" : 1 }");
  // Room for 32 hex digits and the terminator.
  char out[33];
  ASSERT_EQ(util_md5OfJson(o, out), 0);
  EXPECT_STREQ(out, "bb6cb5c68df4652941caf652a366f2d8");
  json_object_put(o);
  json_object* big = json_object_new_string(std::string(2011, 'x').c_str());  // 2013 characters quoted
  EXPECT_EQ(util_md5OfJson(big, out), 0);
  json_object_put(big);
  // One more character makes 2014 with the quotes, which is refused with 1. The longest accepted
  // text is therefore 2013 characters.
  big = json_object_new_string(std::string(2012, 'x').c_str());
  EXPECT_EQ(util_md5OfJson(big, out), 1);
  json_object_put(big);
}

TEST_F(UtilTest, WriteFileAtomic) {
  ASSERT_EQ(util_writeFileAtomic("hello\n", "/data.txt"), 0);
  EXPECT_EQ(read_file(root.path("/data.txt")), "hello\n");
  EXPECT_FALSE(file_exists(root.path("/data.txt.tmp")));
  // The second text is shorter than the first, so a leftover tail would show if the old file were
  // overwritten in place without being cut.
  ASSERT_EQ(util_writeFileAtomic("again", "/data.txt"), 0);
  EXPECT_EQ(read_file(root.path("/data.txt")), "again");
  EXPECT_EQ(util_writeFileAtomic("x", "/no/such/dir/f"), 2);
  // A path of 257 characters is refused with a code of its own, apart from the 2 for a missing
  // directory.
  EXPECT_EQ(util_writeFileAtomic("x", ("/" + std::string(256, 'a')).c_str()), 14);
}

// A link planted where uplinkd writes never sends the write elsewhere.
TEST_F(UtilTest, WritesDoNotFollowLinks) {
  // The target lies beside the root, not in it, and is therefore unlinked by hand at the end.
  const std::string outside = root.root() + "_outside";
  ASSERT_TRUE(write_file(outside, "keep"));
  ASSERT_EQ(symlink(outside.c_str(), root.path("/link.txt").c_str()), 0);
  // This link sits at the name that the atomic write of "/data2.txt" uses for its temporary file.
  // Opening it as it stands would overwrite the outside file.
  ASSERT_EQ(symlink(outside.c_str(), root.path("/data2.txt.tmp").c_str()), 0);
  EXPECT_NE(util_writeText("x", "/link.txt"), 0);
  EXPECT_FALSE(fileio_copy(root.path("/link.txt"), root.path("/link.txt")));
  ASSERT_TRUE(write_file(root.path("/src.txt"), "src"));
  EXPECT_FALSE(fileio_copy(root.path("/src.txt"), root.path("/link.txt")));
  // The atomic write's own temporary file is made anew.
  ASSERT_EQ(util_writeFileAtomic("y", "/data2.txt"), 0);
  EXPECT_EQ(read_file(root.path("/data2.txt")), "y");
  EXPECT_EQ(read_file(outside), "keep");
  unlink(outside.c_str());
}

TEST_F(UtilTest, MoveFile) {
  ASSERT_TRUE(write_file(root.path("/a/src.txt"), "payload"));
  // A temporary file left by an interrupted move must not block the next one, nor may its content
  // end up in the destination.
  ASSERT_TRUE(write_file(root.path("/b/dst.txt.tmp"), "leftover"));
  ASSERT_EQ(util_moveFile("/a/src.txt", "/b/dst.txt"), 0);
  EXPECT_EQ(read_file(root.path("/b/dst.txt")), "payload");
  EXPECT_FALSE(file_exists(root.path("/a/src.txt")));
  EXPECT_FALSE(file_exists(root.path("/b/dst.txt.tmp")));

  // A source with a quote in its name is an ordinary file name.
  ASSERT_TRUE(write_file(root.path("/a/it's.txt"), "q"));
  EXPECT_EQ(util_moveFile("/a/it's.txt", "/b/q.txt"), 0);
  EXPECT_EQ(read_file(root.path("/b/q.txt")), "q");

  // A failed copy leaves the destination as it was.
  EXPECT_EQ(util_moveFile("/a/missing.txt", "/b/dst.txt"), 1);
  EXPECT_EQ(read_file(root.path("/b/dst.txt")), "payload");
  // The source was already moved away, which alone would give 1. Getting 14 shows that the length
  // of the destination, 255 characters here, is checked first.
  EXPECT_EQ(util_moveFile("/a/src.txt", ("/" + std::string(254, 'd')).c_str()), 14);
}

TEST_F(UtilTest, DeleteRenameAndTypes) {
  ASSERT_TRUE(write_file(root.path("/f"), "x"));
  mkdir(root.path("/d").c_str(), 0755);
  mkfifo(root.path("/p").c_str(), 0644);
  EXPECT_TRUE(util_isRegularFile("/f"));
  EXPECT_TRUE(util_isDirectory("/d"));
  EXPECT_TRUE(util_isFifo("/p"));
  EXPECT_FALSE(util_isRegularFile("/d"));
  EXPECT_EQ(util_rename("/f", "/g"), 0);
  EXPECT_EQ(util_rename("/f", "/h"), 2);
  // A file cannot replace a directory. The failed rename leaves "/g" in place, which the first
  // delete below depends on.
  EXPECT_EQ(util_rename("/g", "/d"), 21);
  EXPECT_EQ(util_deleteFile("/g"), 0);
  // Deleting something that is already gone counts as a failure, and so does deleting a directory.
  EXPECT_EQ(util_deleteFile("/g"), 1);
  EXPECT_EQ(util_deleteFile("/d"), 1);
}

TEST_F(UtilTest, ReadLinesAndCount) {
  char buf[8];
  // A missing file and an empty one give different codes, so callers can tell them apart.
  EXPECT_EQ(util_readFirstLine("/missing", buf, sizeof buf), 61);
  ASSERT_TRUE(write_file(root.path("/empty"), ""));
  EXPECT_EQ(util_readFirstLine("/empty", buf, sizeof buf), 1);
  ASSERT_TRUE(write_file(root.path("/two"), "ab\ncd\n"));
  EXPECT_EQ(util_readFirstLine("/two", buf, sizeof buf), 0);
  // The line keeps its newline.
  EXPECT_STREQ(buf, "ab\n");
  std::uint32_t n = 0;
  EXPECT_EQ(util_countLines("/two", &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(util_countLines("/missing", &n), 1);
  EXPECT_EQ(util_countLines(nullptr, &n), 902);

  std::string longLine(600, 'z');
  // The needle covers characters 250 to 259 of the line, so it crosses offset 256. A search that
  // looked at 256-byte pieces one by one would miss it.
  longLine.replace(250, 10, "NEEDLE-XYZ");
  ASSERT_TRUE(write_file(root.path("/long"), "first\n" + longLine + "\n"));
  EXPECT_TRUE(util_fileContains("/long", "NEEDLE-XYZ"));
  EXPECT_FALSE(util_fileContains("/long", "absent"));
  EXPECT_FALSE(util_fileContains("/missing", "x"));
}

TEST_F(UtilTest, VersionFile) {
  char buf[50];
  EXPECT_EQ(util_readVersionFile(buf, sizeof buf), 2);
  // The buffer was never initialised, so this shows that a failed read still leaves a valid empty
  // string.
  EXPECT_STREQ(buf, "");
  ASSERT_TRUE(write_file(root.path("/version.txt"), "rootfs-1.2.3\nsecond\n"));
  EXPECT_EQ(util_readVersionFile(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "rootfs-1.2.3\n");
}

TEST_F(UtilTest, MountTable) {
  ASSERT_TRUE(write_file(root.path("/proc/mounts"),
                         "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n"
                         "/dev/mmcblk0p1 /media/sdcard vfat ro,relatime 0 0\n"
                         "tmpfs /media/sdcard2 tmpfs rw 0 0\n"));
  EXPECT_EQ(util_mount_find("/proc/mounts", "/usrdata", false), 1);
  EXPECT_EQ(util_mount_find("/proc/mounts", "/media/sdcard", true), 2);
  // The mount point must match as a whole: "/media" is the start of two entries but is not mounted
  // itself. A missing table also gives 0.
  EXPECT_EQ(util_mount_find("/proc/mounts", "/media", false), 0);
  EXPECT_EQ(util_mount_find("/missing", "/usrdata", false), 0);
}

// Only the text stored in the link counts, and all of it. The test never creates the target, and a
// mere prefix of it does not match.
TEST_F(UtilTest, LinkTarget) {
  ASSERT_EQ(symlink("/somewhere/log.txt", root.path("/link").c_str()), 0);
  EXPECT_TRUE(util_isLinkTo("/link", "/somewhere/log.txt"));
  EXPECT_FALSE(util_isLinkTo("/link", "/somewhere/log"));
  EXPECT_FALSE(util_isLinkTo("/missing", "/somewhere/log.txt"));
}

TEST_F(UtilTest, PidFile) {
  EXPECT_EQ(util_checkPidFile("/var/run/x.pid"), 0) << "missing";
  ASSERT_EQ(util_writePidFile("/var/run/x.pid"), 0);
  EXPECT_EQ(read_file(root.path("/var/run/x.pid")), std::to_string(getpid()) + "\n");
  EXPECT_EQ(util_checkPidFile("/var/run/x.pid"), getpid()) << "own";

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Until it is reaped, an exited child remains as a zombie whose pid still exists. The wait makes
  // the pid really gone.
  waitpid(gone, nullptr, 0);
  // 0 and -1 are numbers but name no single process: to kill() they mean the caller's group and
  // every process it may signal. They have to be refused before any such test of life.
  struct Case {
    std::string text;
    pid_t want;
  } cases[] = {
      {std::to_string(gone) + "\n", 0},          // a process that no longer exists
      {std::to_string(getppid()) + "\n", getppid()},  // a live other process
      {"garbage\n", 0},
      {"0\n", 0},
      {"-1\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(root.path("/var/run/x.pid"), c.text));
    EXPECT_EQ(util_checkPidFile("/var/run/x.pid"), c.want) << c.text;
  }
}

namespace {

// A forked process that takes the pid file when `go` is closed, reports the
// result on `done` (one byte) and holds the file until `release` is closed.
struct Taker {
  pid_t pid = -1;
  int done = -1;
};

Taker start_taker(const int go[2], const int release[2]) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // A pipe reports its end only when every write end is closed. A child that kept its own copies
    // would wait for itself forever.
    close(go[1]);
    close(release[1]);
    close(fds[0]);
    char c;
    // Nothing is ever written to this pipe, so the read blocks until the end is reported.
    while (read(go[0], &c, 1) > 0) {
    }
    pid_t other = 0;
    char rc = static_cast<char>(util_takePidFile("/var/run/x.pid", &other));
    if (write(fds[1], &rc, 1) != 1) _exit(1);
    while (read(release[0], &c, 1) > 0) {
    }
    // _exit leaves without running the exit handlers and stream flushes inherited from the test
    // process.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before reporting makes the read end at once,
  // and taker_result then returns -1.
  close(fds[1]);
  return {pid, fds[0]};
}

int taker_result(const Taker& t) {
  char rc = -1;
  return read(t.done, &rc, 1) == 1 ? rc : -1;
}

}  // namespace

// The pid file is taken under an exclusive lock: of simultaneous takers
// exactly one wins, also while it has not yet written its pid.
TEST_F(UtilTest, TakePidFileIsExclusive) {
  // A race may go well by luck, so it is run ten times with new pipes and new children.
  for (int round = 0; round < 10; ++round) {
    int go[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<Taker> takers;
    for (int i = 0; i < 4; ++i) takers.push_back(start_taker(go, release));
    close(go[0]);
    close(release[0]);
    close(go[1]);  // all start at once
    int won = 0, busy = 0;
    pid_t winner = -1;
    // All four results are read before release is closed. The winner still holds the lock while
    // the others try, so a slow child cannot win after it.
    for (const auto& t : takers) {
      int rc = taker_result(t);
      if (rc == 0) {
        ++won;
        winner = t.pid;
      }
      busy += rc == 16;
    }
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(busy, 3) << "round " << round;
    EXPECT_EQ(read_file(root.path("/var/run/x.pid")), std::to_string(winner) + "\n");

    // The holder's pid not written yet (or lost): still held.
    ASSERT_TRUE(write_file(root.path("/var/run/x.pid"), ""));
    pid_t other = -1;
    // The test process is a fifth taker here. The lock alone refuses it, and the emptied file
    // gives no pid to report, hence 0.
    EXPECT_EQ(util_takePidFile("/var/run/x.pid", &other), 16);
    EXPECT_EQ(other, 0);
    close(release[1]);
    for (const auto& t : takers) {
      close(t.done);
      // Waiting for each child makes sure that its lock is gone before the next round starts.
      waitpid(t.pid, nullptr, 0);
    }
  }
  // Once the holder is gone the file is free: it names no live process.
  pid_t before = -1;
  ASSERT_EQ(util_takePidFile("/var/run/x.pid", &before), 0);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(read_file(root.path("/var/run/x.pid")), std::to_string(getpid()) + "\n");
  // Releasing also removes the file, which the next check confirms.
  util_releasePidFile();
  EXPECT_FALSE(file_exists(root.path("/var/run/x.pid")));

  // Free, but naming a live other process: that counts as an instance.
  ASSERT_TRUE(write_file(root.path("/var/run/x.pid"), std::to_string(getppid()) + "\n"));
  pid_t other = 0;
  EXPECT_EQ(util_takePidFile("/var/run/x.pid", &other), 16);
  EXPECT_EQ(other, getppid());
  // Free and naming a process that is gone: taken over.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ASSERT_TRUE(write_file(root.path("/var/run/x.pid"), std::to_string(gone) + "\n"));
  ASSERT_EQ(util_takePidFile("/var/run/x.pid", &other), 0);
  // The stale pid is still reported when the take succeeds, so other being set does not mean
  // failure.
  EXPECT_EQ(other, gone);
  EXPECT_EQ(read_file(root.path("/var/run/x.pid")), std::to_string(getpid()) + "\n");
  util_releasePidFile();
  EXPECT_EQ(util_takePidFile(nullptr, &other), 902);
}

TEST_F(UtilTest, ShellHelpers) {
  char buf[8];
  // The size counts characters without the terminator: 4 gives "abcd" and needs five bytes. The
  // exit status is returned even though output was left over.
  EXPECT_EQ(util_popenRead("printf 'abcdefghij'; exit 3", buf, 4), 3);
  EXPECT_STREQ(buf, "abcd");
  // This is the exit code itself, not the raw wait status, which would be 1792.
  EXPECT_EQ(util_system("exit 7"), 7);
  EXPECT_EQ(util_system("true"), 0);
}

TEST_F(UtilTest, PackageVersions) {
  std::string bin = platform::world_bin_dir();
  // A shell script takes the place of opkg and answers by its second argument, the package name.
  ASSERT_TRUE(write_file(bin + "/opkg",
                         "#!/bin/sh\n"
                         "case \"$2\" in\n"
                         "  isp) printf 'Package: isp\\nVersion: 1.6.0-5-gabc1234\\nStatus: ok\\n' ;;\n"
                         "  mcu) printf 'Package: mcu\\nVersion: 2.1.0\\n' ;;\n"
                         "esac\n"));
  chmod((bin + "/opkg").c_str(), 0755);
  char buf[257];
  EXPECT_EQ(util_getPackageVersions(1, buf), 0);
  // The version is cut before its second dash, so "1.6.0-5-gabc1234" loses its last part. "2.1.0"
  // has no dash and stays whole.
  EXPECT_STREQ(buf, "1.6.0-5");
  EXPECT_EQ(util_getPackageVersions(2, buf), 0);
  EXPECT_STREQ(buf, "2.1.0");
  EXPECT_EQ(util_getPackageVersions(3, buf), 902);
}
