// The FIFOs to the monitoring process: message limits, what the receiver
// does with a message, and files planted where a FIFO belongs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/simtime.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/power/power_fixture.h"

using uplinkdtest::PowerTest;

namespace {

class Pipes : public PowerTest {
 protected:
  void TearDown() override {
    pipes_stop();
    PowerTest::TearDown();
  }
  // Writes one message into "/tmp/mon2cell" as the monitor does.
  void monitor_says(const std::string& text) {
    int fd = ::open(root.path("/tmp/mon2cell").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

}  // namespace

TEST_F(Pipes, MessageLimit) {
  std::string eighty(80, 'a');
  EXPECT_EQ(pipes_send2Monitor(eighty.c_str(), 80), 0);
  EXPECT_EQ(sent(), eighty);
  std::string long81(81, 'b');
  EXPECT_EQ(pipes_send2Monitor(long81.c_str(), 81), 1);
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(log_count("pipes_send2Monitor Message too long for pipe!"), 1);
}

TEST_F(Pipes, NoReaderIsNotSent) {
  ::close(reader);
  reader = -1;
  EXPECT_EQ(pipes_send2Monitor("flash done", 11), 1);
  EXPECT_EQ(log_count("Problem opening /tmp/cell2mon"), 1);
}

TEST_F(Pipes, MissingFifoIsMadePrivate) {
  ::close(reader);
  reader = -1;
  ASSERT_EQ(::unlink(root.path("/tmp/cell2mon").c_str()), 0);
  EXPECT_EQ(pipes_send2Monitor("flash isp", 10), 1) << "no reader yet";
  struct stat st {};
  ASSERT_EQ(::lstat(root.path("/tmp/cell2mon").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log_count("pipe /tmp/cell2mon doesn't exist"), 1);
}

TEST_F(Pipes, PlantedFilesAreRefused) {
  // A FIFO elsewhere with a reader: reachable only by following a link.
  std::string other = root.path("/usrdata/elsewhere");
  ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
  int otherReader = ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(otherReader, 0);
  struct Case {
    const char* what;
    bool link;
  } const cases[] = {{"symlink to a FIFO", true}, {"regular file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* p : {"/tmp/cell2mon", "/tmp/mon2cell"}) {
      ::unlink(root.path(p).c_str());
      if (c.link) {
        ASSERT_EQ(::symlink(other.c_str(), root.path(p).c_str()), 0);
      } else {
        ASSERT_TRUE(testsupport::write_file(root.path(p), ""));
      }
    }
    EXPECT_EQ(pipes_send2Monitor("rebootAuto", 11), 1);
    char buf[32];
    EXPECT_LE(::read(otherReader, buf, sizeof buf), 0) << "nothing reached the other FIFO";
    if (!c.link) {
      EXPECT_EQ(testsupport::read_file(root.path("/tmp/cell2mon")), "");
    }
    EXPECT_FALSE(pipes_receiveOnce());
  }
  ::close(otherReader);
}

TEST_F(Pipes, ReceivedMessages) {
  ASSERT_EQ(mkfifo(root.path("/tmp/mon2cell").c_str(), 0600), 0);
  struct Case {
    std::string text;
    const char* logged;
  } const cases[] = {
      {"reboo", "unknown request \"reboo\""},
      {"rebootx", "unknown request \"rebootx\""},
      {std::string(79, 'q'), "unknown request \"qqq"},
  };
  ASSERT_EQ(pipes_start(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    clear_log();
    monitor_says(c.text);
    EXPECT_TRUE(testsupport::wait_until([&] { return log_count(c.logged) == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(log_count("Monitor rebooting notification"), 0);
  }
  // "reboot" holds the health lock for 30 s (device time).
  clear_log();
  monitor_says("reboot");
  ASSERT_TRUE(testsupport::wait_until([&] { return log_count("Monitor rebooting notification") == 1; },
                                      std::chrono::seconds(20)));
  // The receiver takes the lock after its log line: wait until it holds it.
  ASSERT_TRUE(testsupport::wait_until(
      [] {
        if (healthMonitor_timedLock(0, 0) != 0) return true;
        healthMonitor_unlock();
        return false;
      },
      std::chrono::seconds(20)));
  std::int64_t start = platform::mono_ms();
  ASSERT_EQ(healthMonitor_timedLock(120, 0), 0);
  std::int64_t held = platform::mono_ms() - start;
  healthMonitor_unlock();
  EXPECT_GE(held, 25000);
  EXPECT_TRUE(testsupport::wait_until([&] { return log_count("Monitor did not reboot !!") == 1; },
                                      std::chrono::seconds(20)));
  // 80 bytes is too long: dropped up to the writer's close (so it comes
  // last, a next writer's bytes would go with it).
  clear_log();
  monitor_says(std::string(80, 'r'));
  EXPECT_TRUE(testsupport::wait_until([&] { return log_count("Unexpected long message, discarding it") == 1; },
                                      std::chrono::seconds(20)));
  EXPECT_EQ(log_count("unknown request"), 0);
}

TEST_F(Pipes, StopDoesNotHang) {
  // The receiver waits for a writer that never comes.
  ASSERT_EQ(mkfifo(root.path("/tmp/mon2cell").c_str(), 0600), 0);
  ASSERT_EQ(pipes_start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread stopper([] { pipes_stop(); });
  stopper.join();
  SUCCEED();
}

TEST(PipesName, MonitorNameIsChecked) {
  EXPECT_TRUE(pipes_setMonitorName("monitoring"));
  EXPECT_FALSE(pipes_setMonitorName("x; rm -rf /"));
  EXPECT_FALSE(pipes_setMonitorName("-s"));
  EXPECT_FALSE(pipes_setMonitorName(""));
  EXPECT_STREQ(pipes_getMonitorName(), "monitoring");
}
