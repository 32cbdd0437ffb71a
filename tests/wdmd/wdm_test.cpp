// wdmd's watching loop, its trigger steps and the daemon's exits, in a
// temporary world with the card stand-ins among the world's programs (the
// sequence's mount, umount, sync, df and dmesg never reach the host's).
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc.h"
#include "platform/proc.h"
#include "platform/pty.h"
#include "platform/simtime.h"
#include "platform/watchdog.h"
#include "protocol/wdm_message.h"
#include "sim/bootloader/bootloader.h"
#include "tests/sim/card/card_world.h"
#include "tests/support/test_support.h"
#include "wdmd/wdm.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;

class Wdm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.ok);
    ASSERT_TRUE(write_file(w_.dev("/dev/watchdog"), ""));
    ASSERT_TRUE(write_file(w_.dev("/config/.keep"), ""));
  }
  void TearDown() override { mq_unlink(platform::ipc_name(kWdmQueueName).c_str()); }

  // Lines of the watchdog record that start with `word`.
  int record_count(const std::string& word) {
    std::istringstream in(read_file(w_.dev("/dev/watchdog")));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.rfind(word, 0) == 0 ? 1 : 0;
    return n;
  }

  testsupport::CardWorld w_;
};

void send(mqd_t q, std::int32_t type, std::size_t size = sizeof(WdmMessage)) {
  std::vector<char> buf(size, 0);
  std::memcpy(buf.data(), &type, sizeof type);
  ASSERT_EQ(mq_send(q, buf.data(), size, 0), 0) << std::strerror(errno);
}

// Each script is one character per pass, what lies in the queue when the
// pass begins: k keep-alive, o another type, s a 40-byte message, . none.
// A script ends with the pass on which the trigger is expected (or never).
TEST_F(Wdm, CounterTable) {
  struct Case {
    const char* name;
    std::string script;
    int trigger_pass;  // 1-based; 0: never within the script
    int min_counter;   // lowest counter seen
  } cases[] = {
      {"keep-alive every 5 passes", std::string(60, '.'), 0, 6},
      {"silence from the start", std::string(30, '.'), 11, 0},
      {"another type counts as none", std::string(30, 'o'), 11, 0},
      {"another size counts as none", std::string(30, 's'), 11, 0},
      {"keep-alive on the counter-0 pass saves it", std::string(10, '.') + "k" + std::string(20, '.'), 22, 0},
      {"keep-alive on the tenth pass", std::string(9, '.') + "k" + std::string(20, '.'), 21, 0},
  };
  for (auto& c : cases) {
    if (c.trigger_pass == 0) {
      for (std::size_t i = 0; i < c.script.size(); i += 5) c.script[i] = 'k';
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue left with larger messages than ours: the receive buffer
    // follows the queue, and a wrong-sized message counts as none.
    std::string name = platform::ipc_name(kWdmQueueName);
    mq_unlink(name.c_str());
    mq_attr attr{};
    attr.mq_maxmsg = 3;
    attr.mq_msgsize = 64;
    mqd_t existing = mq_open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0644, &attr);
    ASSERT_NE(existing, static_cast<mqd_t>(-1));
    WdmLoop loop;
    loop.queue = wdm_queue_open();
    ASSERT_NE(loop.queue, static_cast<mqd_t>(-1));
    ASSERT_TRUE(write_file(w_.dev("/dev/watchdog"), ""));
    loop.watchdog = platform::watchdog_open();
    ASSERT_GE(loop.watchdog, 0);
    int triggered = 0, min_counter = kWdmCounterStart;
    for (std::size_t i = 0; i < c.script.size() && triggered == 0; ++i) {
      char what = c.script[i];
      if (what == 'k') send(existing, kWdmKeepAlive);
      if (what == 'o') send(existing, 4);
      if (what == 's') send(existing, kWdmKeepAlive, 40);
      if (wdm_pass(loop)) triggered = static_cast<int>(i) + 1;
      min_counter = std::min(min_counter, loop.counter);
    }
    EXPECT_EQ(triggered, c.trigger_pass);
    EXPECT_EQ(min_counter, c.min_counter);
    // One feed per pass that did not trigger, and no close.
    int passes = triggered != 0 ? triggered - 1 : static_cast<int>(c.script.size());
    EXPECT_EQ(record_count("feed"), passes);
    EXPECT_EQ(record_count("close"), 0);
    ::close(loop.watchdog);
    mq_close(loop.queue);
    mq_close(existing);
  }
}

TEST_F(Wdm, QueueIsOwnerOnlyWithTheAttributes) {
  mq_unlink(platform::ipc_name(kWdmQueueName).c_str());
  // A queue someone else left open to all is narrowed to the owner.
  mq_attr attr{};
  attr.mq_maxmsg = 3;
  attr.mq_msgsize = 36;
  mode_t old = umask(0);
  mqd_t wide = mq_open(platform::ipc_name(kWdmQueueName).c_str(), O_RDWR | O_CREAT, 0777, &attr);
  umask(old);
  ASSERT_NE(wide, static_cast<mqd_t>(-1));
  mqd_t q = wdm_queue_open();
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  struct stat st {};
  ASSERT_EQ(fstat(q, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  mq_close(wide);
  mq_close(q);
  // Created fresh: 3 x 36, owner-only, non-blocking.
  mq_unlink(platform::ipc_name(kWdmQueueName).c_str());
  q = wdm_queue_open();
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  ASSERT_EQ(mq_getattr(q, &attr), 0);
  EXPECT_EQ(attr.mq_maxmsg, 3);
  EXPECT_EQ(attr.mq_msgsize, 36);
  ASSERT_EQ(fstat(q, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char buf[36];
  EXPECT_EQ(mq_receive(q, buf, sizeof buf, nullptr), -1);  // empty: does not wait
  EXPECT_EQ(errno, EAGAIN);
  mq_close(q);
}

TEST_F(Wdm, McuFrameIsExact) {
  platform::PtyPair pty;
  ASSERT_EQ(platform::pty_open(pty), 0);
  ASSERT_EQ(platform::pty_link(pty, "/dev/ttyS1"), 0);
  ASSERT_EQ(mcu_notify_wdm_triggered(), 0);
  std::vector<unsigned char> got;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        unsigned char b[64];
        ssize_t n = ::read(pty.master.get(), b, sizeof b);
        if (n > 0) got.insert(got.end(), b, b + n);
        return got.size() >= 12;
      },
      5s));
  const std::vector<unsigned char> want = {0xDE, 0x01, 0x00, 0x00, 0x03, 0x00, 0xBA, 0x06, 0x00, 0x00, 0x3C, 0xAD};
  EXPECT_EQ(got, want);
  // Left with the MCU link's settings: 115200 8N2, raw.
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave.get(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST_F(Wdm, McuFrameWithoutAPortIsReported) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(mcu_notify_wdm_triggered(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\nWDM: MCU_UART: ERR: Error opening /dev/ttyS1: ", 0), 0u) << out;
}

TEST_F(Wdm, MarksLandInTheTagBlockAndTheFile) {
  ASSERT_EQ(simboot::prepare_flash(w_.isp.root()), 0);
  // wdmd finds bootkeep among the world's programs.
  ASSERT_TRUE(testsupport::link_program("tools/bootkeep/bootkeep", w_.dev("/var/sim/bin/bootkeep")));
  std::time_t before = platform::local_epoch();
  wdm_mark_reboot();
  std::time_t after = platform::local_epoch();
  std::string tags;
  ASSERT_TRUE(simboot::read_tags(w_.isp.root(), &tags));
  EXPECT_NE(tags.find(";wdm_reboot=1;"), std::string::npos) << tags;
  std::size_t at = tags.find(";wdm_rebootEpoch=");
  ASSERT_NE(at, std::string::npos) << tags;
  long long epoch = std::atoll(tags.c_str() + at + 17);
  EXPECT_GE(epoch, static_cast<long long>(before));
  EXPECT_LE(epoch, static_cast<long long>(after));
  EXPECT_EQ(read_file(w_.dev("/config/wdm_file")), std::to_string(epoch) + "\n");
}

// The log copies: numbered one above the highest copy (by version order),
// app.log with the trigger lines, dmesg's log emptied into dmesg.log.
TEST_F(Wdm, LogCopiesTable) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    const char* next;
  } cases[] = {
      {"none yet", {}, "0001"},
      {"one", {"app_0001.log"}, "0002"},
      {"ten above nine", {"app_0009.log", "app_0010.log", "dmesg_0010.log"}, "0011"},
  };
  ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::remove_tree(w_.part(1, "logs"));
    for (const auto& f : c.existing) ASSERT_TRUE(write_file(w_.part(1, "logs/" + f), "old\n"));
    ASSERT_TRUE(write_file(w_.dev("/tmp/app.log"), "2026-12-21 10:00:00 : MAIN : INFO : running\n"));
    ASSERT_TRUE(write_file(w_.dev("/tmp/dmesg.log"), "earlier kernel lines\n"));
    ASSERT_TRUE(write_file(w_.dev("/var/sim/kmsg"), "mmc0: new card\n"));
    log_save_to_sd();
    std::string app = read_file(w_.part(1, std::string("logs/app_") + c.next + ".log"));
    EXPECT_EQ(app.rfind("2026-12-21 10:00:00 : MAIN : INFO : running\n\n", 0), 0u) << app;
    EXPECT_NE(app.find("\nWATCHDOG TRIGGERED\n"), std::string::npos) << app;
    EXPECT_EQ(read_file(w_.part(1, std::string("logs/dmesg_") + c.next + ".log")),
              "earlier kernel lines\nmmc0: new card\n");
    EXPECT_EQ(read_file(w_.dev("/var/sim/kmsg")), "");  // dmesg -c, of the world only
  }
}

TEST_F(Wdm, NoCopiesWhenTheCardIsNotMounted) {
  ASSERT_TRUE(write_file(w_.dev("/tmp/app.log"), "line\n"));
  log_save_to_sd();
  EXPECT_FALSE(testsupport::file_exists(w_.part(1, "logs")));
  EXPECT_EQ(read_file(w_.dev("/tmp/app.log")), "line\n");
}

TEST_F(Wdm, RemountTakesTheCardBackFromTheGadget) {
  // Lent to the Modem as camhub leaves it for a sync.
  ASSERT_TRUE(write_file(w_.dev("/sys/class/android_usb/android0/enable"), "1\n"));
  ASSERT_TRUE(write_file(w_.dev("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file"), "/dev/mmcblk0p1\n"));
  EXPECT_EQ(sd_remount_primary(), 0);
  EXPECT_EQ(read_file(w_.dev("/sys/class/android_usb/android0/enable")), "0\n");
  std::string out;
  ASSERT_EQ(w_.sh("mount", &out), 0);
  EXPECT_NE(out.find(w_.dev("/sdcard/primary")), std::string::npos) << out;
  EXPECT_TRUE(simcard::violations(w_.card).empty());
}

// A mount that fails is tried once more (after its umount); only the
// second failure fails the remount.
TEST_F(Wdm, RemountRetriesTheMountOnce) {
  struct Case {
    int failing_mounts;
    int rc;
    int mounts;
  } cases[] = {{0, 0, 1}, {1, 0, 2}, {2, -1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_mounts);
    w_.sh("umount @/sdcard/primary");
    simcard::clear_faults(w_.card);
    if (c.failing_mounts > 0) ASSERT_EQ(simcard::add_fault(w_.card, "mount", "*", 32, c.failing_mounts), 0);
    simcard::clear_journal(w_.card);
    EXPECT_EQ(sd_remount_primary(), c.rc);
    int mounts = 0;
    for (const auto& l : simcard::journal(w_.card)) mounts += l.find("mount -o noatime") != std::string::npos ? 1 : 0;
    EXPECT_EQ(mounts, c.mounts);
  }
  simcard::clear_faults(w_.card);
}

// The daemon: exit status 255 on every path.
struct DaemonRun {
  int status = -1;
  std::string out;
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

DaemonRun wdmd(const std::vector<std::string>& env_prefix) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env_prefix.begin(), env_prefix.end());
  argv.push_back(testsupport::build_path("wdmd/wdmd"));
  DaemonRun r;
  platform::SpawnOptions opt;
  opt.out = &r.out;
  opt.discard_stderr = true;
  r.status = platform::spawn_argv(testsupport::emulated_argv(argv), opt);
  return r;
}

TEST_F(Wdm, ExitsWith255WhenItCannotStart) {
  DaemonRun r = wdmd({"-u", "DEVICE_ROOT"});
  EXPECT_EQ(r.code(), 255);
  r = wdmd({"IPC_PREFIX=" + std::string(300, 'x')});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.out.find("\n\nMessage Queue For WDM FAILED!\n"), std::string::npos) << r.out;
  ::unlink(w_.dev("/dev/watchdog").c_str());
  r = wdmd({});
  EXPECT_EQ(r.code(), 255);
  EXPECT_NE(r.out.find("\nUnable to open watchdog bus driver"), std::string::npos) << r.out;
}

TEST_F(Wdm, RunsTheSequenceAndEndsWith255) {
  // No camhub, no card mounted, no MCU port: every step runs regardless,
  // the daemon ends with 255, the watchdog armed with 5 s and never closed.
  DaemonRun r = wdmd({"SIM_SPEED=20"});
  EXPECT_EQ(r.code(), 255) << r.out;
  EXPECT_NE(r.out.find("Reboot Initiated..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n\nWATCHDOG END\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(record_count("timeout 5"), 1);
  EXPECT_GE(record_count("feed"), 10);
  EXPECT_EQ(record_count("close"), 0);
  EXPECT_TRUE(testsupport::file_exists(w_.dev("/config/wdm_file")));
  EXPECT_TRUE(simcard::violations(w_.card).empty());
}

// Each command of the sequence is fed before it runs: two slow boot-tag
// writes in a row (3 s of device time each) stay within the watchdog's
// 5 s, so its reset cannot cut the flash write. Device time runs twice as
// fast here; the record's feeds are timed as they land.
TEST_F(Wdm, SlowBootTagWritesDoNotStarveTheWatchdog) {
  const std::string shim = w_.dev("/var/sim/bin/bootkeep");
  ::unlink(shim.c_str());
  ASSERT_TRUE(write_file(shim, "#!/bin/sh\n/usr/bin/sleep 1.5\n"));
  ASSERT_EQ(::chmod(shim.c_str(), 0755), 0);
  platform::SpawnOptions opt;
  opt.out_path = "/dev/null";
  const pid_t pid = platform::spawn_background(
      testsupport::emulated_argv({"env", "SIM_SPEED=2", testsupport::build_path("wdmd/wdmd")}), opt);
  ASSERT_GT(pid, 0);
  int feeds = 0;
  std::int64_t last_feed = -1, longest = 0;
  const std::int64_t end = platform::real_mono_us() + 120 * 1000000LL;
  int status = 0;
  while (platform::real_mono_us() < end) {
    const int now_feeds = record_count("feed");
    const std::int64_t now = platform::real_mono_us();
    if (now_feeds > feeds) {
      if (last_feed >= 0) longest = std::max(longest, now - last_feed);
      last_feed = now;
      feeds = now_feeds;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(5000);
  }
  if (platform::real_mono_us() >= end) platform::stop_background(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
  EXPECT_TRUE(read_file(w_.dev("/dev/watchdog")).find("timeout 5") != std::string::npos);
  // 5 s of device time are 2.5 s here; one slow write takes 1.5 s.
  EXPECT_LT(longest, 2500000) << "longest time without a feed: " << longest << " us";
}

}  // namespace
