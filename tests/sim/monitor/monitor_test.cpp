// The Modem platform's monitoring process at the far end of uplinkd's
// FIFOs, and the world's pidof: real processes in a temporary Modem root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "sim/monitor/monitor.h"
#include "tests/support/test_support.h"
#include "uplinkd/power/pipes.h"

using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary root and at most one monitoring process in it. SetUp only lays
// out the program folder; a test that needs the process calls start_monitor() itself, after
// planting whatever the monitor should find. TearDown stops the process before the members go, so
// the root is not destroyed under a running monitor.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::lay_out_world_bin(root.root(), {testsupport::build_path("sim/monitor/bin")}));
  }
  void TearDown() override {
    if (monitor.pid() > 0) monitor.stop();
  }

  // Starts the monitor as the world starts it (through the world's
  // program folder, so it goes by its name there).
  void start_monitor() {
    ASSERT_TRUE(monitor.start({root.path("/var/sim/bin/monitoring")}, {}, root.root() + "/monitor.log"));
    // The tests send or signal as soon as this returns, so it waits for the monitor's own journal
    // line; a process that has merely started need not have its FIFOs open yet.
    ASSERT_TRUE(testsupport::wait_until([&] { return journal().find("started pid=") != std::string::npos; }, 10s))
        << testsupport::read_file(root.root() + "/monitor.log");
  }
  std::string journal() { return testsupport::read_file(root.path(simmonitor::kJournal)); }
  // Looks through the whole journal and ties only the end of the line, so other text may stand
  // before the match. A line left by an earlier step satisfies it too; where the same message
  // comes twice, search from a saved offset instead.
  bool journaled(const std::string& line, std::chrono::milliseconds t = 10s) {
    return testsupport::wait_until([&] { return journal().find(line + "\n") != std::string::npos; }, t);
  }
  // Writes bytes into "/tmp/cell2mon" as uplinkd does (non-blocking, one write).
  void send_bytes(const std::string& bytes) {
    // Without a reader, a non-blocking open for writing fails with ENXIO instead of hanging the
    // test, so this also shows that the monitor holds the FIFO open.
    int fd = ::open(root.path("/tmp/cell2mon").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // A write this short goes into a FIFO whole, so a message without a zero byte, such as
    // "sysReboot recovery", cannot reach the monitor in pieces.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // The world's pidof, run as uplinkd runs it: its output and exit status.
  std::pair<std::string, int> pidof(const std::string& args) {
    char out[257] = {};
    int st = platform::shell_read(("pidof " + args).c_str(), out, sizeof out);
    // The exit code sits in bits 8 to 15 of the wait status: 0x0100 gives 1. A status of -1 is
    // kept apart, as shifting and masking it would give 255.
    return {out, st == -1 ? -1 : (st >> 8) & 0xff};
  }

  testsupport::TempDeviceRoot root;
  testsupport::Child monitor;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  // lstat judges the name itself, so a link left in the FIFO's place shows as a link. A missing
  // file gives 0, which fails S_ISFIFO.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(MonitorMessages, OneReadSplitsAtEachZeroByte) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, std::size_t>> want;
  };
  // The byte count includes the closing zero: "qlpowerdown" has 11 letters and counts 12, while
  // the unclosed "sysReboot recovery" counts its 18. Zeros with no text before them yield no
  // message. The lengths are given by hand because a std::string made from the literal alone would
  // end at its first zero.
  const Case cases[] = {
      {std::string("qlpowerdown\0", 12), {{"qlpowerdown", 12}}},
      {"sysReboot recovery", {{"sysReboot recovery", 18}}},
      {std::string("flash isp\0flash done\0", 21), {{"flash isp", 10}, {"flash done", 11}}},
      {std::string("\0\0rebootAuto\0tail", 17), {{"rebootAuto", 11}, {"tail", 4}}},
      {std::string(""), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& m : simmonitor::split_messages(c.bytes.data(), c.bytes.size())) got.emplace_back(m.text, m.bytes);
    EXPECT_EQ(got, c.want) << simmonitor::printable(c.bytes);
  }
  EXPECT_STREQ(simmonitor::action_of("sysReboot recovery"), "reboot");
  EXPECT_STREQ(simmonitor::action_of("sysReboot"), "unknown") << "the argument belongs to the request";
  EXPECT_STREQ(simmonitor::action_of("qlpowerdow"), "unknown");
  // The quote, the line end and the byte 0xFF come out as \xNN, so such a message stays on one
  // line and its closing quote cannot be mistaken.
  EXPECT_EQ(simmonitor::printable(std::string("a\"\n\xff", 4)), "a\\x22\\x0A\\xFF");
}

TEST_F(Monitor, MakesPrivateFifosInPlaceOfPlantedFiles) {
  // A link to a file outside the FIFO's place and a regular file: neither
  // is followed or kept.
  const std::string victim = root.root() + "/victim";
  ASSERT_TRUE(testsupport::write_file(victim, "keep"));
  ASSERT_TRUE(testsupport::write_file(root.path("/tmp/mon2cell"), "planted"));
  ASSERT_EQ(::symlink(victim.c_str(), root.path("/tmp/cell2mon").c_str()), 0);
  start_monitor();
  for (const char* p : {"/tmp/cell2mon", "/tmp/mon2cell"}) {
    mode_t m = mode_of(root.path(p));
    EXPECT_TRUE(S_ISFIFO(m)) << p;
    EXPECT_EQ(m & 0777, 0600u) << p;
  }
  EXPECT_EQ(testsupport::read_file(victim), "keep");
  // uplinkd's sender accepts them: the FIFO is ours and has a reader.
  EXPECT_EQ(pipes_send2Monitor("flash mcu", 10), 0);
  EXPECT_TRUE(journaled("got \"flash mcu\" (10 bytes)")) << journal();
}

TEST_F(Monitor, JournalsEachMessageWithItsBytesAndEndsTheDaemonOnRebootOrPowerDown) {
  start_monitor();
  struct Case {
    std::string bytes;
    const char* got;
    const char* then;  // the line after it; nullptr: nothing more
    bool ends_daemon;
  };
  const Case cases[] = {
      {std::string("flash isp\0", 10), "got \"flash isp\" (10 bytes)", nullptr, false},
      {std::string("flash done\0", 11), "got \"flash done\" (11 bytes)", nullptr, false},
      {std::string("reboot\0", 7), "got \"reboot\" (7 bytes)", "unknown message", false},
      {std::string("rebootAuto\0", 11), "got \"rebootAuto\" (11 bytes)", "reboot (rebootAuto)", true},
      {"sysReboot recovery", "got \"sysReboot recovery\" (18 bytes)", "reboot (sysReboot recovery)", true},
      {std::string("qlpowerdown\0", 12), "got \"qlpowerdown\" (12 bytes)", "power down (qlpowerdown)", true},
  };
  // This other world lies below the first one's root, so a monitor that compared only the start of
  // the path would take the stranger for its own.
  const std::string other = root.root() + "/other-world";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got);
    // The daemon of this world and one of the same name in another world.
    testsupport::Child daemon, stranger;
    ASSERT_TRUE(testsupport::start_as(daemon, root.root() + "/bin", "uplinkd", {"DEVICE_ROOT=" + root.root()}));
    ASSERT_TRUE(testsupport::start_as(stranger, other + "/bin", "uplinkd", {"DEVICE_ROOT=" + other}));
    // One monitor serves all the cases and its journal keeps growing, so the later searches start
    // here to see this case's lines only.
    const std::size_t before = journal().size();
    send_bytes(c.bytes);
    ASSERT_TRUE(journaled(c.got)) << journal();
    if (c.then != nullptr) {
      EXPECT_TRUE(journaled(c.then)) << journal();
    }
    if (c.ends_daemon) {
      int st = daemon.wait(10s);
      ASSERT_NE(st, -1) << "this world's daemon still runs";
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
      EXPECT_TRUE(journaled("ended uplinkd pid=" + std::to_string(daemon.pid())));
      // The SIGTERM is journaled as it goes out, its end after.
      const std::string j = journal(), pid = std::to_string(daemon.pid());
      const std::size_t then = j.find(std::string(c.then) + "\n", before);
      const std::size_t ending = j.find("ending uplinkd pid=" + pid + "\n", before);
      const std::size_t ended = j.find("ended uplinkd pid=" + pid + "\n", before);
      // find() gives npos, the largest value, for a missing line. The rising order together with
      // ended != npos therefore proves that all three lines are there.
      EXPECT_TRUE(then < ending && ending < ended && ended != std::string::npos) << j;
    } else {
      // The next message's line shows this one was handled to its end.
      send_bytes(std::string("flash mcu\0", 10));
      // Earlier cases left the same line, so journaled() would return at once; this looks past the
      // offset.
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return journal().find("got \"flash mcu\"", before) != std::string::npos; }, 10s));
      EXPECT_TRUE(daemon.running());
      EXPECT_EQ(journal().find("ended", before), std::string::npos) << journal();
      EXPECT_EQ(journal().find("ending", before), std::string::npos) << journal();
    }
    EXPECT_TRUE(stranger.running()) << "another world's daemon is never touched";
  }
  // With no daemon left, a reboot request is noted and nothing ended.
  send_bytes(std::string("rebootAuto\0", 11));
  EXPECT_TRUE(journaled("no uplinkd running")) << journal();
}

TEST_F(Monitor, PidofNamesOnlyThisWorldsProcesses) {
  const std::string other = root.root() + "/other-world";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  testsupport::Child a, b, stranger, host;
  ASSERT_TRUE(testsupport::start_as(a, root.root() + "/bin", "camwork", {"DEVICE_ROOT=" + root.root()}));
  // The same root spelled with a trailing "/." still counts as this world, so both pids are
  // expected below.
  ASSERT_TRUE(testsupport::start_as(b, root.root() + "/bin2", "camwork", {"DEVICE_ROOT=" + root.root() + "/."}));
  ASSERT_TRUE(testsupport::start_as(stranger, other + "/bin", "camwork", {"DEVICE_ROOT=" + other}));
  ASSERT_TRUE(testsupport::start_as(host, root.root() + "/bin3", "camwork", {"DEVICE_ROOT="}));
  // The higher pid is listed first, and pids can wrap around, so the order of starting does not
  // tell which one that is.
  const pid_t hi = std::max(a.pid(), b.pid()), lo = std::min(a.pid(), b.pid());
  EXPECT_EQ(pidof("camwork"), std::make_pair(std::to_string(hi) + " " + std::to_string(lo) + "\n", 0));
  EXPECT_EQ(pidof("-s camwork"), std::make_pair(std::to_string(hi) + "\n", 0));
  EXPECT_EQ(pidof("nothing-here"), std::make_pair(std::string(), 1));
  a.stop();
  EXPECT_EQ(pidof("camwork"), std::make_pair(std::to_string(b.pid()) + "\n", 0)) << "an ended one is gone";
}

TEST_F(Monitor, UplinkdSignalMakesTheFifosAgain) {
  start_monitor();
  // uplinkd finds the monitor by its setting's name through the world's pidof.
  ASSERT_STREQ(pipes_getMonitorName(), "monitoring");
  // With the names gone a sender can no longer open the FIFOs, though the monitor runs on; the
  // signal is what makes it lay them out anew.
  ASSERT_EQ(::unlink(root.path("/tmp/mon2cell").c_str()), 0);
  ASSERT_EQ(::unlink(root.path("/tmp/cell2mon").c_str()), 0);
  EXPECT_EQ(pipes_signalMonitor(), 0);
  EXPECT_TRUE(journaled("pipes made again")) << journal();
  EXPECT_TRUE(S_ISFIFO(mode_of(root.path("/tmp/mon2cell"))));
  EXPECT_TRUE(S_ISFIFO(mode_of(root.path("/tmp/cell2mon"))));
  // The remade FIFO is read: a message arrives again.
  EXPECT_EQ(pipes_send2Monitor("flash done", 11), 0);
  EXPECT_TRUE(journaled("got \"flash done\" (11 bytes)")) << journal();
  monitor.stop();
  EXPECT_EQ(pipes_signalMonitor(), 1) << "pidof finds none once it ended";
}

TEST_F(Monitor, OwnRebootIsAnnouncedOnTheReturnFifo) {
  start_monitor();
  // The reading end is opened before the signal, so the announcement finds a reader. A
  // non-blocking open for reading succeeds even with no writer there yet.
  int fd = ::open(root.path("/tmp/mon2cell").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  testsupport::Child daemon;
  ASSERT_TRUE(testsupport::start_as(daemon, root.root() + "/bin", "uplinkd", {"DEVICE_ROOT=" + root.root()}));
  monitor.signal(SIGUSR2);
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  char buf[16] = {};
  // Six letters and the closing zero, which also ends the string for the next check.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "reboot");
  ::close(fd);
  EXPECT_NE(daemon.wait(20s), -1) << "then the Modem reboots";
  EXPECT_TRUE(journaled("announced reboot"));
  EXPECT_TRUE(journaled("reboot (own)"));
}
