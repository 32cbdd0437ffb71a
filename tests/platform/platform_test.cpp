#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDeviceRoot;

TEST(DeviceRoot, MapsAbsolutePathsUnderTheRoot) {
  TempDeviceRoot dr;
  EXPECT_EQ(platform::path("/config/cam.cfg"), dr.root() + "/config/cam.cfg");
  EXPECT_EQ(platform::path("relative/x"), "relative/x");
  char small[8];
  EXPECT_EQ(platform::map_path("/config/cam.cfg", small, sizeof small), -1);
  char big[512];
  ASSERT_EQ(platform::map_path("/dev/ttyS1", big, sizeof big), 0);
  EXPECT_EQ(std::string(big), dr.root() + "/dev/ttyS1");
  EXPECT_EQ(platform::require_device_root("t"), 0);
}

TEST(DeviceRoot, HostBuildRefusesWithoutRoot) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DEVICE_ROOT");
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 2);
    if (platform::require_device_root("t") != -1) _exit(1);
    (void)platform::path("/etc/passwd");  // must end the process
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 255);
}

TEST(Ipc, NamesGetTheWorldPrefix) {
  TempDeviceRoot dr;
  EXPECT_EQ(platform::ipc_name("/camhub_queue"), "/" + dr.prefix() + "camhub_queue");
  unsetenv("IPC_PREFIX");
  std::string a = platform::ipc_name("/q");
  EXPECT_EQ(a.find('/', 1), std::string::npos);
  EXPECT_NE(a, "/q");
  char tiny[4];
  EXPECT_EQ(platform::ipc_name("/camhub_queue", tiny, sizeof tiny), -1);
}

TEST(Proc, ShellStatusAndArgv) {
  EXPECT_TRUE(platform::exited_ok(platform::shell_run("true")));
  int st = platform::shell_run("exit 3");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  st = platform::shell_run("kill -9 $$");
  EXPECT_TRUE(WIFSIGNALED(st));

  // Arguments reach the program as they are, with no shell in between.
  std::string out;
  platform::SpawnOptions opt;
  opt.out = &out;
  st = platform::spawn_argv({"printf", "%s|", "a b", "$(id)", ";rm -rf x"}, opt);
  EXPECT_TRUE(platform::exited_ok(st));
  EXPECT_EQ(out, "a b|$(id)|;rm -rf x|");

  // A secret travels through stdin, and large output does not deadlock.
  out.clear();
  std::string big(200000, 'x');
  opt.stdin_data = big.data();
  opt.stdin_size = big.size();
  st = platform::spawn_argv({"cat"}, opt);
  EXPECT_TRUE(platform::exited_ok(st));
  EXPECT_EQ(out.size(), big.size());

  // A child that reads nothing does not take us down with SIGPIPE.
  st = platform::spawn_argv({"true"}, opt);
  EXPECT_TRUE(platform::exited_ok(st));

  // qemu-user runs posix_spawn's vfork as a plain fork, so there a failed
  // exec shows as the child's exit 127 instead of -1.
  st = platform::spawn_argv({"/nonexistent/program"});
  if (std::getenv("CAM_EMULATOR") != nullptr && st != -1) {
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << st;
  } else {
    EXPECT_EQ(st, -1);
  }

  char buf[6];
  platform::shell_read("echo hello world", buf, sizeof buf);
  EXPECT_STREQ(buf, "hello");
}

TEST(SimTime, ScalingFollowsSimSpeed) {
  // sim_speed() is read once per process; the default is 1.
  double s = platform::sim_speed();
  EXPECT_GT(s, 0.0);
  EXPECT_EQ(platform::scaled_ms(0), 0);
  EXPECT_GE(platform::scaled_ms(1), 1);
  auto t0 = platform::mono_ms();
  platform::sleep_ms(20);
  EXPECT_GE(platform::mono_ms() - t0, 19);
  timeval tv = platform::scaled_timeval(1500);
  EXPECT_NEAR(platform::timeval_to_device_ms(tv), 1500, 2);
}

// Runs in a child started with SIM_SPEED=100 (see AtSpeedHundred below).
TEST(SimTime, ChildAtSpeed) {
  if (std::getenv("PLATFORM_TEST_SPEED_CHILD") == nullptr) GTEST_SKIP() << "runs in the child of AtSpeedHundred";
  ASSERT_DOUBLE_EQ(platform::sim_speed(), 100.0);
  EXPECT_EQ(platform::scaled_ms(300000), 3000);
  timeval tv = platform::scaled_timeval(5000);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 50000);
  auto real0 = platform::real_mono_us();
  auto dev0 = platform::mono_ms();
  platform::sleep_ms(2000);  // 20 ms of real time
  auto real_ms = (platform::real_mono_us() - real0) / 1000;
  EXPECT_GE(platform::mono_ms() - dev0, 1990);
  EXPECT_LT(real_ms, 1500);  // far below the unscaled 2000 ms, even on a loaded machine
}

TEST(SimTime, AtSpeedHundred) {
  // The test program by its path, not "/proc/self/exe": under qemu-user
  // that would exec the emulator itself, while readlink gives the program.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  testsupport::Child c;
  ASSERT_TRUE(c.start({self, "--gtest_filter=SimTime.ChildAtSpeed"},
                      {"SIM_SPEED=100", "PLATFORM_TEST_SPEED_CHILD=1"}));
  int st = c.wait(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SimTime, SettingTheClockRecordsOnly) {
  TempDeviceRoot dr;
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(platform::set_wall_clock(1700000000), 0);
  EXPECT_NEAR(static_cast<double>(platform::wall_time()), 1700000000.0, 2.0);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(before), 5.0);
  EXPECT_EQ(testsupport::read_file(dr.path("/var/sim/clock_set")), "1700000000\n");
  platform::set_wall_clock(std::time(nullptr));
}

TEST(Pty, BytesCrossAndTermiosWorks) {
  TempDeviceRoot dr;
  platform::PtyPair pair;
  ASSERT_EQ(platform::pty_open(pair), 0);
  ASSERT_EQ(platform::pty_link(pair, "/dev/ttyS1"), 0);
  int fd = platform::serial_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  platform::SerialSettings ss;
  ss.two_stop_bits = true;
  ASSERT_EQ(platform::serial_configure(fd, ss), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_lflag & ICANON, 0u);
  const unsigned char frame[] = {0xDE, 0x01, 0x00, 0x0A, 0x0D, 0xAD};
  ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  unsigned char got[sizeof frame] = {};
  size_t n = 0;
  while (n < sizeof frame) {
    ssize_t r = read(pair.master.get(), got + n, sizeof frame - n);
    ASSERT_GT(r, 0);
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);
  // VTIME: a read with nothing to read returns 0 after about 0.5 s.
  unsigned char b;
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);
}

}  // namespace
