// memtap over a sparse memory image at "/dev/mem" of a device root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "tools/memtap/memtap.h"

namespace {

// One run of bytes at a byte offset of the image. A std::string keeps its length, so a zero byte
// inside it is written too.
struct Poke {
  std::uint32_t at;
  std::string bytes;
};

class Memtap : public ::testing::Test {
 protected:
  // Makes only the directory, which open with O_CREAT would not do, and leaves "/dev/mem" absent
  // for the tests that need it missing.
  void SetUp() override { ASSERT_EQ(::mkdir(dr_.path("/dev").c_str(), 0755), 0); }

  // A 512 MiB image, zero but for the pokes.
  void image(const std::vector<Poke>& pokes) {
    // O_TRUNC drops the pokes of the previous case, as the whole table shares one device root.
    // Growing the file again then leaves zeros everywhere.
    int fd = ::open(dr_.path("/dev/mem").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMemMapSize)), 0);
    for (const auto& p : pokes) {
      ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size()));
    }
    ::close(fd);
  }

  // The program's exit code (0..255) and output.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{testsupport::build_path("tools/memtap/memtap")};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions opt;
    opt.out = out;
    int st = platform::spawn_argv(testsupport::emulated_argv(argv), opt);
    // An end by signal gives -1, which no expected code can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  testsupport::TempDeviceRoot dr_;
};

TEST_F(Memtap, Table) {
  const std::string log = "[riscv] boot 3 ok\n[riscv] ae done\n";
  // The text runs 100 bytes past the cap, so the output can end at kMemMaxText only because of the
  // cap.
  const std::string cap_text(kMemMaxText + 100, 'a');
  struct Case {
    const char* name;
    // Literals such as "\x80" "abc" are split because a hex escape would take the letters a to f
    // that follow as further digits. A second poke marks the place a wrong offset would print.
    std::vector<Poke> pokes;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"default address", {{0x3712000, log + "\x7f" + "after"}, {0x1000, "elsewhere\x7f"}}, {}, 0, log},
      {"hexadecimal offset", {{0x1000, "from 0x1000\x80"}, {0x3712000, "default\x7f"}}, {"1000"}, 0, "from 0x1000"},
      {"offset with 0x", {{0x1000, "from 0x1000\x7f"}}, {"0x1000"}, 0, "from 0x1000"},
      {"highest offset", {{0x8000000, "top\xff"}}, {"8000000"}, 0, "top"},
      {"first byte always printed", {{0x3712000, "\x80" "abc"}}, {}, 0, "\x80"},
      {"stops at 0x7f", {{0x3712000, "ab\x7f" "cd"}}, {}, 0, "ab"},
      {"zero bytes are text", {{0x3712000, std::string("a\0b\xfe", 4)}}, {}, 0, std::string("a\0b", 3)},
      {"512 KiB at most", {{0x3712000, cap_text}}, {}, 0, cap_text.substr(0, kMemMaxText)},
      {"offset 0", {{0, "x\x7f"}}, {"0"}, 253, ""},
      {"offset above the limit", {{0x8000001, "x\x7f"}}, {"8000001"}, 253, ""},
      {"offset not a number", {}, {"zz"}, 253, ""},
      {"two arguments", {}, {"1000", "2000"}, 252, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image(c.pokes);
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.code);
    EXPECT_EQ(out.size(), c.out.size());
    // A mismatch prints 80 bytes at most, since an output can be kMemMaxText long.
    EXPECT_TRUE(out == c.out) << out.substr(0, 80);
  }
}

// The steps build on each other: first nothing is at "/dev/mem", then a directory, which opens but
// cannot be mapped.
TEST_F(Memtap, DeviceFailures) {
  std::string out;
  // No memory device.
  EXPECT_EQ(run({}, &out), 255);
  EXPECT_EQ(out, "open /dev/mem failed\n");
  // A device that cannot be mapped.
  ASSERT_EQ(::mkdir(dr_.path("/dev/mem").c_str(), 0755), 0);
  out.clear();
  EXPECT_EQ(run({}, &out), 254);
  EXPECT_EQ(out, "mmap failed");
  // Arguments are checked before the device is opened.
  out.clear();
  // The directory is still there, so 253 instead of 254 shows that the offset was refused first.
  EXPECT_EQ(run({"0"}, &out), 253);
  EXPECT_EQ(out, "");
}

// A write to the image would move its modification time, so both parts of it, seconds and
// nanoseconds, must match across a run.
TEST_F(Memtap, LeavesTheMemoryAsItWas) {
  image({{0x3712000, "text\x7f"}});
  struct stat before {};
  ASSERT_EQ(::stat(dr_.path("/dev/mem").c_str(), &before), 0);
  std::string out;
  EXPECT_EQ(run({}, &out), 0);
  struct stat after {};
  ASSERT_EQ(::stat(dr_.path("/dev/mem").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

}  // namespace
