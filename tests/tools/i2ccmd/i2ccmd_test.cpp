// i2ccmd against the simulated controller on the ISP's bus 2.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "platform/proc.h"
#include "sim/i2c/controller.h"
#include "tests/support/test_support.h"
#include "tools/i2ccmd/i2ccmd.h"

namespace {

// Counts occurrences anywhere in the text. The search moves on by one character, so overlapping
// matches would count too.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts entries that equal the string as a whole, unlike the substring count above.
int count(const std::vector<std::string>& lines, const std::string& what) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), what));
}

// The index is sent along with its bitwise complement: 0x4005 and 0xBFFA add up to 0xFFFF. The
// result names the fault: 1 for the head, 2 for the end, 4 for an index pair that does not match.
TEST(ZCmd, Validity) {
  struct Case {
    ZCmd cmd;
    int result;
  } cases[] = {
      {{0xC309, 0x4005, 0xBFFA, 0x55AA}, 0},
      {{0xC308, 0x4005, 0xBFFA, 0x55AA}, 1},
      {{0xC309, 0x4005, 0xBFFA, 0x55AB}, 2},
      {{0xC309, 0x4005, 0xBFFB, 0x55AA}, 4},
      {{0x0000, 0x4005, 0xBFFB, 0x0000}, 1},  // the first fault found
  };
  for (const auto& c : cases) EXPECT_EQ(z_cmd_is_valid(c.cmd), c.result) << std::hex << c.cmd.head;
  std::uint8_t b[8];
  z_cmd_encode({0xC309, 0x4005, 0xBFFA, 0x55AA}, b);
  // The four words go out with the high byte first, whatever the byte order of the host.
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 8), (std::vector<std::uint8_t>{0xC3, 0x09, 0x40, 0x05, 0xBF, 0xFA, 0x55, 0xAA}));
}

// The whole word has to match: 0x5AA5A55B differs from the OK word in a single bit and is already
// unknown.
TEST(ZCmd, ResponseTexts) {
  struct Case {
    std::uint32_t word;
    const char* text;
  } cases[] = {
      {0x5AA5A55A, "OK"},
      {0x80000001, "Busy"},
      {0x80010002, "err: invalid head"},
      {0x80020002, "err: invalid end"},
      {0x80030002, "err: invalid index"},
      {0x80040002, "err: invalid index_n"},
      {0x5AA5A55B, "Unknown"},
      {0, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(z_cmd_resp_to_string(c.word), c.text) << std::hex << c.word;
}

class I2cCmd : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { ctl_->stop(); }
  // A fresh controller: no script, an empty journal.
  void restart() {
    // Destroys the old controller before the new one is built. Assigning directly would construct
    // the second while the first still existed.
    ctl_.reset();
    ctl_ = std::make_unique<simi2c::Controller>();
    ::mkdir(dr_.path("/dev").c_str(), 0755);
    ASSERT_EQ(ctl_->start(dr_.path("/dev/i2c-2")), 0);
  }

  // system_init, the reset and mcu_exit as main runs them, with the output.
  int reset(std::string* out) {
    // Capturing starts before system_init so that messages from a failed open are included. The
    // result is that of system_init if it fails, otherwise that of the reset.
    testing::internal::CaptureStdout();
    int rc = system_init();
    if (rc == 0) {
      rc = z_cmd_reset_wifi();
      mcu_exit();
      mcu_exit();  // a second exit is harmless
    }
    // Pushes out what stdio still buffers, so that it lands in the captured text.
    std::fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    return rc;
  }

  testsupport::TempDeviceRoot dr_;
  // Declared after dr_ and therefore destroyed first, while the directory with its device path
  // still exists.
  std::unique_ptr<simi2c::Controller> ctl_;
};

TEST_F(I2cCmd, ResetOnTheBus) {
  std::string out;
  EXPECT_EQ(reset(&out), 8);
  EXPECT_EQ(out,
            "z_cmd_reset_wifi()\n"
            "CMD: head=c309, index=4005, index_n=bffa, end=55aa\n"
            "resp:OK\n");
  // The close reaches the controller when its session sees the hang-up.
  const std::vector<std::string> want = {"open",      "timeout 500", "retries 10", "write 11 C3 09 40 05 BF FA 55 AA",
                                         "read 11 8", "close"};
  EXPECT_TRUE(testsupport::wait_until([&] { return ctl_->journal() == want; }, std::chrono::seconds(10)));
  // Repeats the comparison so that a failure prints both lists; the wait above would report only
  // false.
  EXPECT_EQ(ctl_->journal(), want);
  // GPIO 81: exported as an output, one pulse before the command.
  std::vector<std::string> g;
  for (const auto& e : platform::gpio_events()) g.push_back(std::to_string(e.pin) + " " + e.op + " " + e.arg);
  EXPECT_EQ(g, (std::vector<std::string>{"81 export 81", "81 direction out", "81 value 1", "81 value 0"}));
}

// Each row: what the controller does, the attempts made, the line each
// failed attempt prints, and the result.
TEST_F(I2cCmd, ControllerTable) {
  // A scripted fault such as "busy" affects one attempt, so one entry gives two attempts and
  // success on the second. "down" lasts, so a single entry fails all nine. The attempts are
  // counted by their CMD lines.
  struct Case {
    const char* name;
    std::vector<std::string> script;
    int attempts;
    std::string failure_line;
    int failures;
    int result;
  } cases[] = {
      {"busy every time", std::vector<std::string>(9, "busy"), 9, "z_cmd_send: resp error:Busy(0x80000001)\n", 9, -1},
      {"busy, then OK", {"busy"}, 2, "z_cmd_send: resp error:Busy(0x80000001)\n", 1, 8},
      {"invalid head", {"err_head"}, 2, "z_cmd_send: resp error:err: invalid head(0x80010002)\n", 1, 8},
      {"invalid end", {"err_end"}, 2, "z_cmd_send: resp error:err: invalid end(0x80020002)\n", 1, 8},
      {"invalid index", {"err_index"}, 2, "z_cmd_send: resp error:err: invalid index(0x80030002)\n", 1, 8},
      {"invalid index_n", {"err_index_n"}, 2, "z_cmd_send: resp error:err: invalid index_n(0x80040002)\n", 1, 8},
      {"unknown word", {"word 12345678"}, 2, "z_cmd_send: resp error:Unknown(0x12345678)\n", 1, 8},
      {"short response", {"short 2"}, 2, "i2c_read:132 I2C: read error\nz_cmd_send: recv resp error:-1\n", 1, 8},
      {"write not acknowledged", {"nack"}, 2,
       "i2c_write:103 write data error:Remote I/O error\nz_cmd_send: send error:-1\n", 1, 8},
      {"response never comes", {"silent"}, 2, "i2c_read:132 I2C: read error\nz_cmd_send: recv resp error:-1\n", 1, 8},
      {"the bus stops answering", {"down"}, 9,
       "i2c_write:103 write data error:Connection timed out\nz_cmd_send: send error:-1\n", 9, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Queued before the reset runs, so the first attempt already meets the fault.
    for (const auto& s : c.script) ASSERT_TRUE(ctl_->script(s)) << s;
    std::string out;
    EXPECT_EQ(reset(&out), c.result) << out;
    EXPECT_EQ(count(out, "CMD: head=c309, index=4005, index_n=bffa, end=55aa\n"), c.attempts) << out;
    EXPECT_EQ(count(out, c.failure_line), c.failures) << out;
    EXPECT_EQ(count(out, "z_cmd_send failed"), c.failures);
    EXPECT_EQ(count(out, "resp:OK\n"), c.result == 8 ? 1 : 0);
    // The bus is reopened after each failed attempt.
    EXPECT_EQ(count(ctl_->journal(), "open"), 1 + c.failures);
    // Each open needs its close, the last one coming from mcu_exit. The controller notes a close
    // some time after it happens, hence the wait.
    EXPECT_TRUE(testsupport::wait_until([&] { return count(ctl_->journal(), "close") == 1 + c.failures; },
                                        std::chrono::seconds(10)));
  }
}

TEST_F(I2cCmd, FailedReopenIsCleanAndTriesAgain) {
  // Busy, then the reopen fails: the next attempt's transfers fail at once
  // (no use of the released buffers), its own reopen works, the third
  // attempt succeeds. ASan builds check the buffers.
  ASSERT_TRUE(ctl_->script("busy"));
  std::string out;
  testing::internal::CaptureStdout();
  ASSERT_EQ(system_init(), 0);
  std::fflush(stdout);
  (void)testing::internal::GetCapturedStdout();
  // Scripted only after system_init has opened the bus; any earlier, the refusal would hit that
  // first open instead of the reopen.
  ASSERT_TRUE(ctl_->script("refuse 1"));
  testing::internal::CaptureStdout();
  int rc = z_cmd_reset_wifi();
  mcu_exit();
  mcu_exit();
  std::fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 8) << out;
  EXPECT_EQ(count(out, "open /dev/i2c-2 failed:No such device\n"), 1) << out;
  // The second attempt runs with the bus closed, so its write fails with a bad descriptor instead
  // of reaching the controller.
  EXPECT_EQ(count(out, "i2c_write:103 write data error:Bad file descriptor\nz_cmd_send: send error:-1\n"), 1) << out;
  EXPECT_EQ(count(out, "CMD: "), 3);
  // Transfers while the bus is closed fail without touching it.
  std::uint8_t b[8] = {};
  testing::internal::CaptureStdout();
  // mcu_exit has already closed the bus here, so both transfers must return an error.
  EXPECT_EQ(i2c_write(b, 8), -1);
  EXPECT_LT(i2c_read(b, 4), 0);
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(I2cCmd, DataReadIsClampedToOneRead) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(system_init(), 0);
  std::uint8_t data[16];
  // A fill byte that the reply does not contain shows which part of the buffer was written.
  std::fill(std::begin(data), std::end(data), 0xEE);
  // Response and data (index 0xC001): the data read brings 8 bytes at most.
  int rc = z_cmd_send(0xC001, data, 16);
  // This index asks for data too, so a null pointer must be refused.
  EXPECT_EQ(z_cmd_send(0x8001, nullptr, 0), -1);
  mcu_exit();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 4) << out;
  EXPECT_NE(out.find("data:  5a a5 a5 5a 00 00 00 00\n"), std::string::npos) << out;
  // The first byte behind the 8 that were read keeps its fill, although the caller asked for 16.
  EXPECT_EQ(data[8], 0xEE);
  EXPECT_NE(out.find("z_cmd_send: invalid data pointer\n"), std::string::npos) << out;
}

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the built program in its own process, because its exit code cannot be seen by calling the
// functions directly.
ToolRun run_i2ccmd() {
  ToolRun r;
  platform::SpawnOptions opt;
  opt.out = &r.out;
  r.status = platform::spawn_argv(testsupport::emulated_argv({testsupport::build_path("tools/i2ccmd/i2ccmd")}), opt);
  return r;
}

TEST_F(I2cCmd, ProgramExitsZeroWhateverTheResetAnd255WithoutTheBus) {
  // Nine busy answers use up all nine attempts, so the reset itself fails and the program still
  // exits with 0.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ctl_->script("busy"));
  ToolRun r = run_i2ccmd();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
  EXPECT_EQ(count(r.out, "z_cmd_send: resp error:Busy(0x80000001)\n"), 9);
  // With the controller stopped the bus cannot be opened. That failure does show in the exit code,
  // as 255.
  ctl_->stop();
  r = run_i2ccmd();
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 255) << r.out;
  EXPECT_EQ(r.out.rfind("open /dev/i2c-2 failed:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("i2c init failed"), std::string::npos) << r.out;
}

}  // namespace
