// The real camhub program in a fresh device root: queues, start-up log,
// keep-alives to wdmd, and a clean stop.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "platform/simtime.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace camhubtest;
using namespace std::chrono_literals;

class Camhub : public DeviceTest {
 protected:
  // A device root as the boot loader leaves it: the configuration partition
  // is mounted. camhub runs at the test's own SIM_SPEED (set by ctest), so
  // both see the same device clock.
  void start() {
    ASSERT_TRUE(testsupport::write_file(root_.path("/proc/mounts"), "/dev/mtdblock6 /config jffs2 rw,relatime 0 0\n"));
    ASSERT_TRUE(testsupport::write_file(root_.path("/config/.keep"), ""));
    ASSERT_TRUE(child_.start({testsupport::build_path("camhub/camhub")},
                             {"SIM_SPEED=" + std::to_string(platform::sim_speed())}, root_.path("/out.txt")));
  }
};

TEST_F(Camhub, StartsCreatesQueuesSendsKeepAlivesAndStops) {
  // wdmd's side, created first as wdmd would.
  mqd_t wdm = make_queue("/wdm_mngr_queue", 3, 36);
  ASSERT_NE(wdm, static_cast<mqd_t>(-1));
  start();

  // Keep-alives: 36 bytes, type 3, every 5 s of device time (wdmd resets
  // the camera after about 11 s without one). Measured on the device clock
  // over several periods: a period runs late only by the time the thread
  // waits to run again, so the mean stays close to 5 s.
  std::vector<std::int64_t> arrivals;
  while (arrivals.size() < 6) {
    unsigned char buf[64];
    timespec deadline = platform::realtime_deadline(20000);
    ssize_t n = mq_timedreceive(wdm, reinterpret_cast<char*>(buf), sizeof buf, nullptr, &deadline);
    ASSERT_EQ(n, 36) << "no keep-alive within 20 s of device time";
    arrivals.push_back(platform::mono_ms());
    std::int32_t type;
    std::memcpy(&type, buf, 4);
    EXPECT_EQ(type, 3);
    for (int i = 4; i < 36; ++i) ASSERT_EQ(buf[i], 0);
  }
  // The first arrival starts the count: start-up does not blur the periods.
  double mean_s = static_cast<double>(arrivals.back() - arrivals.front()) / 1000.0 /
                  static_cast<double>(arrivals.size() - 1);
  EXPECT_GE(mean_s, 4.0);
  EXPECT_LE(mean_s, 7.5);
  mq_close(wdm);

  // The three queues, owner-only, one 32-byte message each.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !grep(log(), "Message Queue For MODEM Monitor Thread Created with ID: ").empty(); }, 20s));
  for (const char* name : {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue"}) {
    mqd_t q = mq_open(platform::ipc_name(name).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << name;
    mq_attr a{};
    ASSERT_EQ(mq_getattr(q, &a), 0);
    EXPECT_EQ(a.mq_maxmsg, 10) << name;
    EXPECT_EQ(a.mq_msgsize, 32) << name;
    struct stat st {};
    ASSERT_EQ(fstat(q, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    mq_close(q);
  }

  // Start-up log: the fixed order, the first entry event.
  auto l = log();
  EXPECT_TRUE(in_order(l, {" : MAIN : INFO : Logging intiated successfully", "config partition is now mounted",
                           "Device configuration loaded successfully", "Setting signal LEDs OFF",
                           "Setting battery LEDs OFF", "Setting SD LED OFF", "Setting Test LED OFF",
                           "Message Queue For sys Monitor Thread Created with ID: ",
                           "Message Queue For MCU Monitor Thread Created with ID: ",
                           "Message Queue For MODEM Monitor Thread Created with ID: "}));
  EXPECT_TRUE(testsupport::file_exists(root_.path("/config/cam.cfg")));

  // Ended by the test: it stops at once.
  child_.signal(SIGTERM);
  int st = child_.wait(10s);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

TEST_F(Camhub, NoWdmdMeansLostKeepAlivesNotAHang) {
  start();
  // camhub creates the keep-alive queue itself; with nobody reading it fills
  // up and later keep-alives are lost while camhub runs on.
  mqd_t q = static_cast<mqd_t>(-1);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        if (q == static_cast<mqd_t>(-1)) q = mq_open(platform::ipc_name("/wdm_mngr_queue").c_str(), O_RDONLY);
        mq_attr a{};
        return q != static_cast<mqd_t>(-1) && mq_getattr(q, &a) == 0 && a.mq_curmsgs == 3;
      },
      20s));
  platform::sleep_ms(15000);  // three more periods
  EXPECT_TRUE(child_.running());
  mq_close(q);
}

}  // namespace
