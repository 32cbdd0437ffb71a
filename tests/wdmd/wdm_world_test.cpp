// wdmd's trigger in a simulated world: the real wdmd with the card, the boot
// tag block, the simulated MCU on the ISP's "/dev/ttyS1" and the simulated
// watchdog, and at the next boot the real camhub reading the marks.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/bootloader/bootloader.h"
#include "sim/common/control.h"
#include "sim/mcu/sim.h"
#include "sim/watchdog/watcher.h"
#include "wdmd/wdm.h"
#include "tests/sim/card/card_world.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;

using testsupport::start_as;

class WdmWorld : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.ok);
    ASSERT_EQ(simboot::prepare_flash(w_.isp.root()), 0);
    ASSERT_EQ(simboot::boot(w_.isp.root(), simboot::BootValues{}), 0);
    ASSERT_TRUE(write_file(w_.dev("/dev/watchdog"), ""));
    ASSERT_TRUE(write_file(w_.dev("/config/.keep"), ""));
    // bootkeep where the two programs look for it: wdmd among the world's
    // programs, camhub as "/system/bin/bootkeep".
    ASSERT_TRUE(testsupport::link_program("tools/bootkeep/bootkeep", w_.dev("/var/sim/bin/bootkeep")));
    ASSERT_TRUE(testsupport::link_program("tools/bootkeep/bootkeep", w_.dev("/system/bin/bootkeep")));
    simmcu::Options o;
    o.dir = w_.dev("/var/sim/mcu");  // inside the ISP's root, the simulators' world here
    o.link = w_.dev("/dev/ttyS1");
    mcu_ = std::make_unique<simmcu::Sim>(o);
    ASSERT_EQ(mcu_->open(), 0) << mcu_->error();
    mcu_thread_ = std::thread([this] { mcu_->run(); });
  }
  void TearDown() override {
    if (mcu_) mcu_->stop();
    if (mcu_thread_.joinable()) mcu_thread_.join();
  }

  std::string bootkeep_get(const std::string& param) {
    std::string out;
    platform::SpawnOptions opt;
    opt.out = &out;
    platform::spawn_argv(testsupport::emulated_argv(
                             {testsupport::build_path("tools/bootkeep/bootkeep"), "--get", "tovi", param}),
                         opt);
    return out;
  }

  std::uint32_t mcu_count(const char* what) {
    std::string out;
    EXPECT_TRUE(mcu_->command({"count", what, "103"}, out)) << out;
    return static_cast<std::uint32_t>(std::atoi(out.c_str()));
  }

  testsupport::CardWorld w_;
  std::unique_ptr<simmcu::Sim> mcu_;
  std::thread mcu_thread_;
};

TEST_P(WdmWorld, TriggerMarksSavesTellsTheMcuAndIsReset) {
  const bool card_mounts = GetParam();
  // The card lent to the Modem, as camhub leaves it during a sync.
  ASSERT_TRUE(write_file(w_.dev("/sys/class/android_usb/android0/enable"), "1\n"));
  ASSERT_TRUE(write_file(w_.dev("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file"), w_.dev("/dev/mmcblk0p1")));
  ASSERT_EQ(simcard::gadget_sync(w_.card), 1);
  if (!card_mounts) {
    ASSERT_EQ(simcard::add_fault(w_.card, "mount", "*", 32), 0);
  }
  ASSERT_TRUE(write_file(w_.dev("/tmp/app.log"), "2026-12-21 10:00:00 : MAIN : INFO : last words\n"));

  // This world's camhub, and one of another world listed by mistake.
  testsupport::TempDeviceRoot other;
  setenv("DEVICE_ROOT", w_.isp.root().c_str(), 1);
  setenv("IPC_PREFIX", w_.isp.prefix().c_str(), 1);
  testsupport::Child camhub, foreign;
  ASSERT_TRUE(start_as(camhub, w_.dev("/system/bin"), "camhub"));
  ASSERT_TRUE(start_as(foreign, other.path("/bin"), "camhub", {"DEVICE_ROOT=" + other.root()}));
  ASSERT_EQ(platform::record_program_pid("camhub", camhub.pid()), 0);
  ASSERT_EQ(platform::record_program_pid("camhub", foreign.pid()), 0);

  // wdmd with no keep-alive at all: the trigger comes on the 11th pass.
  testsupport::Child wdmd;
  ASSERT_TRUE(wdmd.start({testsupport::build_path("wdmd/wdmd")},
                         {"SIM_SPEED=" + std::to_string(platform::sim_speed())},
                         w_.world + "/wdmd.out"));
  simwdog::Watcher dog(w_.dev("/dev/watchdog"));
  const std::int64_t start_ms = platform::mono_ms();
  std::int64_t exit_ms = -1, reset_ms = -1;
  std::uint32_t told_at_reset = 0;
  int status = -1;
  while (reset_ms < 0 && platform::mono_ms() - start_ms < 120000) {
    if (dog.step(platform::real_mono_us())) {
      reset_ms = platform::mono_ms();
      told_at_reset = mcu_count("rx");
    }
    if (exit_ms < 0 && !wdmd.running()) {
      exit_ms = platform::mono_ms();
      status = wdmd.wait(1s);
    }
    std::this_thread::sleep_for(10ms);
  }
  if (exit_ms < 0) status = wdmd.wait(30s);
  std::string out = read_file(w_.world + "/wdmd.out");
  ASSERT_GE(reset_ms, 0) << "no reset within 120 s of device time\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << out;
  // Not before about 11 passes; the reset only once the MCU was told, and
  // about 5 s after wdmd stopped feeding (device time, with slack).
  EXPECT_GE(reset_ms - start_ms, 10000);
  EXPECT_EQ(told_at_reset, 1u) << out;
  if (exit_ms >= 0) {
    EXPECT_LE(reset_ms - exit_ms, 5000 + 15000);
  }
  EXPECT_GE(dog.status().feeds, 10u);

  // Only this world's camhub was stopped.
  int st = camhub.wait(5s);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(foreign.running());

  // The marks, readable by bootkeep, and the file with the same epoch.
  EXPECT_EQ(bootkeep_get("wdm_reboot"), "Token=tovi Param=wdm_reboot Value=1\n");
  std::string epoch = read_file(w_.dev("/config/wdm_file"));
  ASSERT_FALSE(epoch.empty());
  epoch.pop_back();
  EXPECT_EQ(bootkeep_get("wdm_rebootEpoch"), "Token=tovi Param=wdm_rebootEpoch Value=" + epoch + "\n");

  // The logs on the card only when it could be mounted; the card is left
  // unmounted and was never harmed.
  std::string app = read_file(w_.part(1, "logs/app_0001.log"));
  if (card_mounts) {
    EXPECT_NE(app.find("last words\n"), std::string::npos) << out;
    EXPECT_NE(app.find("WATCHDOG TRIGGERED"), std::string::npos);
    EXPECT_TRUE(testsupport::file_exists(w_.part(1, "logs/dmesg_0001.log")));
  } else {
    EXPECT_FALSE(testsupport::file_exists(w_.part(1, "logs")));
  }
  simcard::clear_faults(w_.card);
  std::string mounts;
  EXPECT_EQ(w_.sh("mount", &mounts), 0);
  EXPECT_EQ(mounts, "");
  EXPECT_TRUE(simcard::violations(w_.card).empty());
  EXPECT_FALSE(simcard::lent(w_.card));

  // The MCU received exactly one frame, the watchdog notification.
  std::string transcript = read_file(w_.dev("/var/sim/mcu/transcript"));
  EXPECT_NE(transcript.find(" rx 103 "), std::string::npos) << transcript;

  // The next boot: camhub finds the marks and clears the tag.
  ASSERT_EQ(simboot::boot(w_.isp.root(), simboot::BootValues{}), 0);
  EXPECT_NE(read_file(w_.dev("/proc/cmdline")).find("wdm_reboot=1;"), std::string::npos);
  testsupport::Child next;
  ASSERT_TRUE(next.start({testsupport::build_path("camhub/camhub")},
                         {"SIM_SPEED=" + std::to_string(platform::sim_speed())},
                         w_.world + "/camhub.out"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_file(w_.dev("/tmp/app.log")).find("WDM was triggered last boot (from tag).") != std::string::npos; },
      60s))
      << read_file(w_.world + "/camhub.out");
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return bootkeep_get("wdm_reboot") == "Token=tovi Param=wdm_reboot Value=0\n"; }, 60s));
  EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::file_exists(w_.dev("/config/wdm_file")); }, 60s));
  next.stop();
}

// The whole road with the real camhub: frozen, it stops sending keep-alives;
// wdmd saves the logs and tells the MCU, the watchdog resets the ISP, and
// camhub's next start logs the watchdog reboot. The test plays the MCU's
// power control: it starts both programs and cycles the power at the reset.
TEST_F(WdmWorld, FrozenCamhubIsResetAndTheNextBootLogsIt) {
  setenv("DEVICE_ROOT", w_.isp.root().c_str(), 1);
  const std::string speed = "SIM_SPEED=" + std::to_string(platform::sim_speed());
  testsupport::Child camhub, wdmd;
  ASSERT_TRUE(camhub.start({testsupport::build_path("camhub/camhub")}, {speed}, w_.world + "/camhub.out"));
  ASSERT_TRUE(wdmd.start({testsupport::build_path("wdmd/wdmd")}, {speed}, w_.world + "/wdmd.out"));
  ASSERT_EQ(platform::record_program_pid("camhub", camhub.pid()), 0);
  ASSERT_EQ(platform::record_program_pid("wdmd", wdmd.pid()), 0);
  simwdog::Watcher dog(w_.dev("/dev/watchdog"));

  // Running and watched: 20 s of device time without a reset.
  std::int64_t t0 = platform::mono_ms();
  while (platform::mono_ms() - t0 < 20000) {
    ASSERT_FALSE(dog.step(platform::real_mono_us())) << read_file(w_.world + "/wdmd.out");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(dog.status().armed);
  ASSERT_TRUE(camhub.running());
  ASSERT_TRUE(wdmd.running());

  // Frozen: no keep-alive from now on.
  camhub.signal(SIGSTOP);
  const std::int64_t frozen_ms = platform::mono_ms();
  std::int64_t reset_ms = -1;
  while (reset_ms < 0 && platform::mono_ms() - frozen_ms < 120000) {
    if (dog.step(platform::real_mono_us())) reset_ms = platform::mono_ms();
    std::this_thread::sleep_for(10ms);
  }
  std::string out = read_file(w_.world + "/wdmd.out");
  ASSERT_GE(reset_ms, 0) << out;
  // The last keep-alive came at most 5 s before the freeze: the trigger
  // follows 11 passes after it, the reset 5 s after the MCU frame.
  EXPECT_GE(reset_ms - frozen_ms, 5000) << out;
  EXPECT_LE(reset_ms - frozen_ms, 11000 + kWdmSequenceFeedCapMs + 5000) << out;
  EXPECT_EQ(mcu_count("rx"), 1u);
  int st = camhub.wait(10s);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "camhub stopped by wdmd";
  EXPECT_NE(out.find("\n\n\nWATCHDOG END\n\n"), std::string::npos) << out;

  // The logs on the card: camhub's log with the trigger lines.
  std::string app = read_file(w_.part(1, "logs/app_0001.log"));
  EXPECT_NE(app.find(" : MAIN : INFO : Logging intiated successfully"), std::string::npos) << app.substr(0, 400);
  EXPECT_NE(app.find("WATCHDOG TRIGGERED"), std::string::npos);

  // The power cycle: what still runs ends, /tmp is empty again, the boot
  // loader prepares the command line, both programs start.
  wdmd.stop();
  testsupport::remove_tree(w_.dev("/tmp"));
  ASSERT_TRUE(write_file(w_.dev("/tmp/.keep"), ""));
  ::unlink(w_.dev("/var/sim/pids/camhub").c_str());
  ASSERT_EQ(simboot::boot(w_.isp.root(), simboot::BootValues{}), 0);
  testsupport::Child next;
  ASSERT_TRUE(next.start({testsupport::build_path("camhub/camhub")}, {speed}, w_.world + "/camhub2.out"));
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return read_file(w_.dev("/tmp/app.log")).find("WDM was triggered last boot (from tag).") != std::string::npos; },
      60s))
      << read_file(w_.world + "/camhub2.out");
  next.stop();
}

INSTANTIATE_TEST_SUITE_P(Card, WdmWorld, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "mounted" : "mount_fails"; });

}  // namespace
