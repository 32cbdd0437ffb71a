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

// DEVICE_ROOT naming the host's own "/" (under any spelling) is refused
// like an unset one: every device path would be the workstation's.
TEST(DeviceRoot, HostBuildRefusesTheHostsRoot) {
  TempDeviceRoot dr;
  const std::string link = dr.path("/to-host-root");
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  for (const std::string& r : {std::string("/"), std::string("//"), std::string("/tmp/.."), link}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("DEVICE_ROOT", r.c_str(), 1);
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 2);
      if (platform::require_device_root("t") != -1) _exit(1);
      if (!platform::device_root_or_empty().empty() || !platform::world_bin_dir().empty()) _exit(2);
      if (platform::shell_run("true") != -1) _exit(3);
      (void)platform::path("/etc/passwd");  // must end the process
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << r;
    EXPECT_EQ(WEXITSTATUS(st), 255) << r;
  }
}

// A host folder first on the test's own PATH with recording programs named
// after device programs and a harmless one.
struct HostBin {
  explicit HostBin(const TempDeviceRoot& dr) : dir(dr.root() + "_hostbin"), marks(dr.root() + "_marks") {
    mkdir(marks.c_str(), 0755);
    for (const char* name : {"mount", "mkfs.vfat", "dmesg", "reboot", "fsck.fat", "wc"}) {
      testsupport::write_file(dir + "/" + name, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\n");
      chmod((dir + "/" + name).c_str(), 0755);
    }
    const char* p = std::getenv("PATH");
    old_path = p != nullptr ? p : "/usr/bin:/bin";
    setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  }
  ~HostBin() {
    setenv("PATH", old_path.c_str(), 1);
    testsupport::remove_tree(dir);
    testsupport::remove_tree(marks);
  }
  bool ran(const char* name) const { return testsupport::file_exists(marks + "/" + name); }
  std::string dir, marks, old_path;
};

// Children find programs only in the world: PATH is the world's folder,
// never the inherited one (nor one given in extra_env).
TEST(Proc, ChildrenGetTheWorldsPathOnly) {
  TempDeviceRoot dr;
  HostBin host(dr);
  EXPECT_EQ(platform::world_bin_dir(), dr.path("/var/sim/bin"));
  std::string out;
  platform::SpawnOptions opt;
  opt.out = &out;
  opt.extra_env = {"PATH=" + host.dir, "X=1"};
  ASSERT_TRUE(platform::exited_ok(platform::spawn_argv({"sh", "-c", "echo \"$PATH $X\""}, opt)));
  EXPECT_EQ(out, dr.path("/var/sim/bin") + " 1\n");
  char buf[256];
  ASSERT_TRUE(platform::exited_ok(platform::shell_read("echo $PATH", buf, sizeof buf)));
  EXPECT_EQ(std::string(buf), dr.path("/var/sim/bin") + "\n");
  // A harmless program of the world is the host's, not one of the PATH.
  EXPECT_TRUE(platform::exited_ok(platform::shell_run("echo x | wc -c > /dev/null")));
  EXPECT_FALSE(host.ran("wc"));
}

// A device-changing program with no stand-in in the world is refused and
// never run from the host, by name, by a host path, through the shell or
// in the background; a stand-in of the world runs.
TEST(Proc, DeviceProgramsRunOnlyFromTheWorld) {
  TempDeviceRoot dr;
  HostBin host(dr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform::shell_run("mount /dev/mmcblk0p1 /sdcard/primary"), -1);
  EXPECT_EQ(platform::shell_run("echo y | mkfs.vfat -F 32 /dev/mmcblk0p1"), -1);
  EXPECT_EQ(platform::shell_run(("true; " + host.dir + "/reboot").c_str()), -1);
  EXPECT_EQ(platform::spawn_argv({"dmesg", "-c"}), -1);
  EXPECT_EQ(platform::spawn_argv({host.dir + "/fsck.fat", "-a"}), -1);
  EXPECT_EQ(platform::spawn_background({"dmesg"}), -1);
  EXPECT_EQ(platform::spawn_argv({"env", "X=1", host.dir + "/mount"}), -1);
  EXPECT_EQ(platform::spawn_argv({"timeout", "5", "mkfs.vfat", "/dev/mmcblk0p1"}), -1);
  char buf[16];
  EXPECT_EQ(platform::shell_read("dmesg", buf, sizeof buf), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refused to run \"mount /dev/mmcblk0p1 /sdcard/primary\": mount has no stand-in in "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("refused to run " + host.dir + "/fsck.fat: it is a device program of the host"),
            std::string::npos)
      << err;
  // A path that climbs out of the device root is the host's too.
  const std::string climb = dr.root() + "/../" + host.dir.substr(host.dir.rfind('/') + 1) + "/reboot";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform::spawn_argv({climb}), -1);
  ::testing::internal::GetCapturedStderr();
  for (const char* name : {"mount", "mkfs.vfat", "dmesg", "reboot", "fsck.fat"}) {
    EXPECT_FALSE(host.ran(name)) << name << " of the host ran";
  }
  // File patterns are no programs; a program under a link of the device
  // root (a mounted card partition) is the world's own.
  EXPECT_TRUE(platform::exited_ok(platform::shell_run(("rm -f " + dr.path("/sdcard/fsck*")).c_str())));
  const std::string part = dr.root() + "_partition";
  ASSERT_TRUE(testsupport::write_file(part + "/fsck.fat", "#!/bin/sh\nexit 0\n"));
  chmod((part + "/fsck.fat").c_str(), 0755);
  ASSERT_EQ(symlink(part.c_str(), dr.path("/mnt").c_str()), 0);
  EXPECT_TRUE(platform::exited_ok(platform::spawn_argv({dr.path("/mnt/fsck.fat")})));
  testsupport::remove_tree(part);

  // The world's own stand-ins (by name, or by a path in the device root).
  const std::string standin = dr.path("/var/sim/bin/mount");
  ASSERT_TRUE(testsupport::write_file(standin, "#!/bin/sh\necho \"stand-in $*\"\n"));
  chmod(standin.c_str(), 0755);
  std::string out;
  platform::SpawnOptions opt;
  opt.out = &out;
  EXPECT_TRUE(platform::exited_ok(platform::spawn_argv({"mount", "a"}, opt)));
  EXPECT_TRUE(platform::exited_ok(platform::spawn_argv({standin, "b"}, opt)));
  EXPECT_TRUE(platform::exited_ok(platform::spawn_argv({"sh", "-c", "mount c"}, opt)));
  EXPECT_EQ(out, "stand-in a\nstand-in b\nstand-in c\n");
  EXPECT_FALSE(host.ran("mount"));
}

// The world's folder links the stand-ins and the harmless host programs,
// and never a device-changing program of the host.
TEST(WorldBin, LinksStandInsAndHarmlessHostProgramsOnly) {
  TempDeviceRoot dr;
  HostBin host(dr);
  const std::string standins = dr.root() + "_standins";
  ASSERT_TRUE(testsupport::write_file(standins + "/dmesg", "#!/bin/sh\necho kmsg\n"));
  ASSERT_TRUE(testsupport::write_file(standins + "/cat", "#!/bin/sh\necho own cat\n"));
  chmod((standins + "/dmesg").c_str(), 0755);
  chmod((standins + "/cat").c_str(), 0755);
  const std::string other = dr.root() + "_other";
  testsupport::remove_tree(dr.path("/var/sim/bin"));
  ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root()));
  ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root(), {standins}));
  const std::string bin = dr.path("/var/sim/bin/");
  char target[PATH_MAX];
  for (const char* name : {"mount", "mkfs.vfat", "reboot", "fsck.fat"}) {
    EXPECT_FALSE(testsupport::file_exists(bin + name)) << name;
  }
  ssize_t n = readlink((bin + "dmesg").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), standins + "/dmesg");
  n = readlink((bin + "cat").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), standins + "/cat") << "a stand-in wins";
  EXPECT_TRUE(testsupport::file_exists(bin + "sh"));
  EXPECT_TRUE(testsupport::file_exists(bin + "wc"));
  EXPECT_FALSE(testsupport::lay_out_world_bin(dr.root(), {other})) << "a missing stand-in folder is an error";
  testsupport::remove_tree(standins);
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
  TempDeviceRoot dr;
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
