// The health monitor's logic over scripted device records, its lock files
// and recovery limit, and its device operations against the simulated MCU,
// the Modem's GPIO stand-in and the stand-in flashers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/health/health_fakes.h"
#include "tests/uplinkd/mcu/mcu_bus.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/health/devices.h"
#include "uplinkd/health/flash_lock.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/mcu/led.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

using Calls = std::vector<std::string>;

// Runs the monitor's decisions on the scripted records, so no device is touched, while its
// counters are real files under the test root.
class HealthLogic : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The scripts and recorded calls are shared by the whole process, so they are emptied before
    // the monitor gets the records.
    healthfake::install();
    ASSERT_EQ(healthMonitor_initDevices(&healthfake::isp(), &healthfake::mcu()), 0);
  }
  void TearDown() override {
    // The monitor holds pointers to the fake records and may have a thread, so it is reset before
    // the base class tears down the root.
    healthMonitor_resetForTest();
    RootTest::TearDown();
  }
  // Replaces the whole list for one operation. With {70, 0} the first call fails and later ones
  // succeed; with {70} the operation keeps failing.
  void script(const std::string& op, std::deque<int> r) { healthfake::results()[op] = std::move(r); }
  // Gives -1 for a missing or empty file. The unsigned cast matters: a stored 255 could otherwise
  // read as -1 and look like a missing file.
  int lock_byte(const char* path) {
    std::string t = read_file(root.path(path));
    return t.empty() ? -1 : static_cast<unsigned char>(t[0]);
  }
};

}  // namespace

// Each case fixes the exact order of device calls. The MCU's version is settled first, then the
// ISP's version and status, and the revision id is sent last. A silent ISP is reset, then the MCU
// is checked, and only then is the ISP flashed.
TEST_F(HealthLogic, Scenarios) {
  // The code of the failing operation comes back unchanged as the result of the check.
  const int kFail = 70;
  // A forced flash replaces the version query, so "MCU forced" starts with mcu.flash. The retries
  // are bounded: an MCU beyond repair gets one reset and two flashes, an ISP beyond repair one
  // reset and four flashes, each followed by a new status request. A check can return 0 and still
  // ask for a reboot, as after any MCU flash.
  struct Case {
    const char* what;
    std::map<std::string, std::deque<int>> results;
    std::uint8_t forceIsp, forceMcu;
    int rc;  // 0, or non-zero for a failed check
    Calls calls;
    int reboots;
  } const cases[] = {
      {"healthy", {}, 0, 0, 0, {"mcu.version", "isp.version", "isp.status", "mcu.revid"}, 0},
      {"MCU version differs",
       {{"mcu.version", {902}}},
       0,
       0,
       0,
       {"mcu.version", "mcu.flash", "isp.version", "isp.status", "mcu.revid"},
       1},
      {"MCU forced", {}, 0, 1, 0, {"mcu.flash", "isp.version", "isp.status", "mcu.revid"}, 1},
      {"ISP forced, failed MCU flash still reboots",
       {{"mcu.version", {902}}, {"mcu.flash", {kFail}}},
       1,
       0,
       0,
       {"mcu.version", "mcu.flash", "isp.flash", "isp.status", "mcu.revid"},
       1},
      {"ISP flash fails four times, a reboot of the ISP cures it",
       {{"isp.version", {902}}, {"isp.flash", {kFail}}},
       0,
       0,
       0,
       {"mcu.version", "isp.version", "isp.flash", "isp.flash", "isp.flash", "isp.flash", "isp.reset", "isp.status",
        "mcu.revid"},
       1},
      {"ISP silent once",
       {{"isp.status", {kFail, 0}}},
       0,
       0,
       0,
       {"mcu.version", "isp.version", "isp.status", "isp.reset", "isp.status", "mcu.revid"},
       0},
      {"ISP silent until a reflash",
       {{"isp.status", {kFail, kFail, 0}}},
       0,
       0,
       0,
       {"mcu.version", "isp.version", "isp.status", "isp.reset", "isp.status", "mcu.status", "isp.flash", "isp.status",
        "mcu.revid"},
       0},
      {"MCU repaired by its reboot",
       {{"isp.status", {kFail, kFail, 0}}, {"mcu.status", {kFail, 0}}},
       0,
       0,
       0,
       {"mcu.version", "isp.version", "isp.status", "isp.reset", "isp.status", "mcu.status", "mcu.reset", "mcu.status",
        "isp.status", "mcu.revid"},
       0},
      {"MCU beyond repair",
       {{"isp.status", {kFail}}, {"mcu.status", {kFail}}},
       0,
       0,
       kFail,
       {"mcu.version", "isp.version", "isp.status", "isp.reset", "isp.status", "mcu.status", "mcu.reset", "mcu.status",
        "mcu.flash", "mcu.status", "mcu.flash", "mcu.status"},
       1},
      {"ISP beyond repair",
       {{"isp.status", {kFail}}},
       0,
       0,
       kFail,
       {"mcu.version", "isp.version", "isp.status", "isp.reset", "isp.status", "mcu.status", "isp.flash", "isp.status",
        "mcu.status", "isp.flash", "isp.status", "mcu.status", "isp.flash", "isp.status", "mcu.status", "isp.flash",
        "isp.status"},
       1},
      {"revision id not sent", {{"mcu.revid", {kFail}}}, 0, 0, kFail,
       {"mcu.version", "isp.version", "isp.status", "mcu.revid"}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    healthfake::install();
    // Counters from one case must not reach the next. Cases two to five each expect a reboot,
    // while the recovery limit allows three in a row, so a count carried over would break the
    // fourth of them.
    testsupport::remove_tree(root.path("/usrdata/flashLock"));
    healthfake::results() = k.results;
    // Set after install(), which puts both flags back to 0.
    healthfake::isp().forceFlash = k.forceIsp;
    healthfake::mcu().forceFlash = k.forceMcu;
    clear_log();
    int rc = healthMonitor_checkDevices();
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(healthfake::calls(), k.calls);
    // Compares number and reason together: two reboots, for example, would have to read {8, 8}.
    EXPECT_EQ(healthfake::reboots(), std::vector<int>(static_cast<std::size_t>(k.reboots), 8));
    // Exactly one of the two closing messages appears, matching the result.
    EXPECT_EQ(log_count("Unable to recover, taking more aggressive measures."), k.rc != 0 ? 1 : 0);
    EXPECT_EQ(log_count("All devices are responding."), k.rc == 0 ? 1 : 0);
    // Every flash is announced to the monitoring process and its end too.
    Calls msgs = healthfake::messages();
    // Counts in the expected calls, which were already compared with the real ones above.
    auto flashes = [&](const char* op) {
      return static_cast<std::size_t>(std::count(k.calls.begin(), k.calls.end(), std::string(op)));
    };
    std::size_t announced = static_cast<std::size_t>(std::count(msgs.begin(), msgs.end(), std::string("flash done")));
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), std::string("flash mcu")), static_cast<long>(flashes("mcu.flash")));
    // Only an upper bound, because one ISP flash step may call isp.flash up to four times, so the
    // end messages can be fewer than the calls.
    EXPECT_LE(announced, flashes("mcu.flash") + flashes("isp.flash"));
  }
}

// The lock file holds one raw byte, the number of tries so far. From 1 to 3 it forces a reflash
// even though the version matches; at 4 the monitor gives up on flashing and goes on with the
// normal check. A missing file, or a folder in its place, changes nothing.
TEST_F(HealthLogic, FlashLockCounters) {
  // The content is a byte value, not a digit: '\x02' means two tries, whereas the character 2
  // would mean 50.
  struct Case {
    const char* what;
    bool present;
    std::string content;
    bool dir;
    Calls calls;
  } const cases[] = {
      {"missing", false, "", false, {"mcu.version", "isp.version", "isp.status", "mcu.revid"}},
      {"a folder in its place", false, "", true, {"mcu.version", "isp.version", "isp.status", "mcu.revid"}},
      {"empty counts 1", true, "", false, {"mcu.version", "isp.flash", "isp.status", "mcu.revid"}},
      {"2 forces a reflash", true, std::string(1, '\x02'), false, {"mcu.version", "isp.flash", "isp.status", "mcu.revid"}},
      {"3 forces a reflash", true, std::string(1, '\x03'), false, {"mcu.version", "isp.flash", "isp.status", "mcu.revid"}},
      {"4 is out of limit", true, std::string(1, '\x04'), false, {"mcu.version", "isp.version", "isp.status", "mcu.revid"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    healthfake::install();
    testsupport::remove_tree(root.path("/usrdata/flashLock"));
    if (k.present) {
      ASSERT_TRUE(write_file(root.path(kFlashLockIsp), k.content));
    }
    if (k.dir) {
      // The parents have to be made too, since the lock folder was just removed.
      ASSERT_EQ(system(("mkdir -p " + root.path(kFlashLockIsp)).c_str()), 0);
    }
    clear_log();
    EXPECT_EQ(healthMonitor_checkDevices(), 0);
    EXPECT_EQ(healthfake::calls(), k.calls);
    // Taken from the expected calls, so the checks on removal and log text apply just to the cases
    // that reflash.
    bool flashed = std::count(k.calls.begin(), k.calls.end(), std::string("isp.flash")) > 0;
    if (flashed) {
      EXPECT_FALSE(file_exists(root.path(kFlashLockIsp))) << "a successful flash removes its counter";
      // The byte is promoted to int here, so '\x02' prints as 2 and not as a control character.
      EXPECT_EQ(log_count("Lock found with " + std::to_string(k.content.empty() ? 1 : k.content[0]) +
                          " tries, reflashing isp"),
                1);
    }
    EXPECT_EQ(log_count("Retries out of limit; skip flashing isp"), k.content == "\x04" ? 1 : 0);
  }
}

// Traces the counter over failures: 2 becomes 3, 254 becomes 255, and 255 stays. Wrapping to 0
// would lose the record that the limit had been passed.
TEST_F(HealthLogic, FailedFlashCountsUpAndSaturates) {
  script("mcu.flash", {70});
  ASSERT_TRUE(write_file(root.path(kFlashLockMcu), std::string(1, '\x02')));
  // Called directly, the flash runs whatever the counter says; the limit is applied by the device
  // check.
  EXPECT_EQ(healthMonitor_flashMcu(), 70);
  EXPECT_EQ(lock_byte(kFlashLockMcu), 3);
  // The end is announced after a failed flash as well, so the monitoring process is not left
  // waiting for it.
  EXPECT_EQ(healthfake::messages(), (Calls{"flash mcu", "flash done"}));
  ASSERT_TRUE(write_file(root.path(kFlashLockMcu), std::string(1, '\xFE')));
  EXPECT_EQ(healthMonitor_flashMcu(), 70);
  EXPECT_EQ(lock_byte(kFlashLockMcu), 255);
  EXPECT_EQ(healthMonitor_flashMcu(), 70);
  EXPECT_EQ(lock_byte(kFlashLockMcu), 255) << "the counter stays at its top";
  // A new counter holds 1 after its first attempt; the folder is made.
  testsupport::remove_tree(root.path("/usrdata/flashLock"));
  script("isp.flash", {70});
  // One ISP flash step makes four attempts but counts as a single try: four calls are recorded
  // below while the counter reads 1.
  EXPECT_EQ(healthMonitor_flashIsp(), 70);
  EXPECT_EQ(lock_byte(kFlashLockIsp), 1);
  EXPECT_EQ(std::count(healthfake::calls().begin(), healthfake::calls().end(), std::string("isp.flash")), 4);
}

TEST_F(HealthLogic, RebootLockFailsTheStatusUntilTheReboot) {
  ASSERT_TRUE(write_file(root.path(kRebootLockIsp), std::string(1, '\x01')));
  // The two values differ to show that the size of the count does not matter here. The MCU's
  // counter goes too although mcu.reset is not called, because resetting the ISP also resets the
  // MCU.
  ASSERT_TRUE(write_file(root.path(kRebootLockMcu), std::string(1, '\x05')));
  EXPECT_EQ(healthMonitor_checkDevices(), 0);
  // The first status step fails without asking the ISP; the ISP reboot
  // removes both counters.
  EXPECT_EQ(healthfake::calls(), (Calls{"mcu.version", "isp.version", "isp.reset", "isp.status", "mcu.revid"}));
  EXPECT_FALSE(file_exists(root.path(kRebootLockIsp)));
  EXPECT_FALSE(file_exists(root.path(kRebootLockMcu)));
}

TEST_F(HealthLogic, PersistentMismatchStopsAfterThreeReboots) {
  script("mcu.version", {902});
  // Each pass stands for one start of the device. The recovery count lives in a file and so
  // carries over, and the list of reboots is not cleared between passes.
  for (int boot = 1; boot <= 5; ++boot) {
    SCOPED_TRACE(boot);
    clear_log();
    EXPECT_EQ(healthMonitor_checkDevices(), 0);
    // Grows 1, 2, 3 and then stays at 3: the fourth and fifth passes still flash the MCU, but
    // their reboot is withheld and logged instead.
    EXPECT_EQ(healthfake::reboots().size(), static_cast<std::size_t>(std::min(boot, 3)));
    EXPECT_EQ(log_count("CRITICAL: HealthMonitor_Accessor: System recovery requested 3 times in a row"),
              boot > 3 ? 1 : 0);
  }
  // A healthy start clears the count: the next fault may reboot again.
  script("mcu.version", {0});
  // A single check without a fault is enough to remove the count.
  EXPECT_EQ(healthMonitor_checkDevices(), 0);
  EXPECT_FALSE(file_exists(root.path(kRecoveryLock)));
  script("mcu.version", {902});
  EXPECT_EQ(healthMonitor_checkDevices(), 0);
  // Three from the loop and one new.
  EXPECT_EQ(healthfake::reboots().size(), 4u);
}

TEST_F(HealthLogic, ThreadLifecycleAndLock) {
  // Undoes the fixture's setup, since the first expectation needs a monitor without records.
  healthMonitor_resetForTest();
  EXPECT_EQ(healthMonitor_start(), 901) << "not initialised";
  // Works on a copy, so the shared fake keeps its flash operation for the later steps.
  deviceOps_t incomplete = healthfake::isp();
  incomplete.flash = nullptr;
  // One missing operation is enough to refuse the records.
  EXPECT_EQ(healthMonitor_initDevices(&incomplete, &healthfake::mcu()), 901);
  // The argument 3 sets the force flag of both devices.
  ASSERT_EQ(healthMonitor_init(3), 0);
  EXPECT_EQ(healthMonitor_ispRecord()->forceFlash, 1);
  EXPECT_EQ(healthMonitor_mcuRecord()->forceFlash, 1);
  // Puts the fakes back in place of the real records before a thread is started.
  ASSERT_EQ(healthMonitor_initDevices(&healthfake::isp(), &healthfake::mcu()), 0);
  EXPECT_EQ(healthMonitor_isCheckDone(), 0) << "never started";

  // The check waits for the health lock while flashing.
  healthfake::mcu().forceFlash = 1;
  // Taken before the start, so the thread is sure to stop at its forced flash. Otherwise the check
  // could finish first and the next expectations would depend on timing.
  ASSERT_EQ(healthMonitor_lock(), 0);
  ASSERT_EQ(healthMonitor_start(), 0);
  // A second start is refused while the first thread exists.
  EXPECT_EQ(healthMonitor_start(), 13);
  EXPECT_EQ(log_count("Health Monitor handler thread already created"), 1);
  // Still 0, because the check cannot get past the lock held here.
  EXPECT_EQ(healthMonitor_isCheckDone(), 0);
  ASSERT_EQ(healthMonitor_unlock(), 0);
  // Wait for the thread before reading the flag and the calls, which it writes.
  healthMonitor_join();
  EXPECT_EQ(healthMonitor_isCheckDone(), 1);
  EXPECT_EQ(healthfake::calls().front(), "mcu.flash");

  // Another holder makes a timed wait run out.
  ASSERT_EQ(healthMonitor_timedLock(1, 0), 0);
  int other = -1;
  // Uses a second thread because this one already holds the lock. The wait is 0 seconds and
  // 50,000,000 nanoseconds, that is 50 ms, and the join makes the result readable.
  std::thread([&] { other = healthMonitor_timedLock(0, 50000000); }).join();
  EXPECT_EQ(other, 80);
  healthMonitor_unlock();
  // The lock is free by now, so 902 comes from the argument: the nanosecond part must stay below
  // 1,000,000,000.
  EXPECT_EQ(healthMonitor_timedLock(0, 2000000000), 902);
}

// ---- device operations on the stand-ins ----------------------------------------------

namespace {

// Calls the real device operations directly, without the monitor's retries and counters, so each
// test sees a single attempt.
class HealthDevices : public uplinkdtest::McuBusTest {
 protected:
  void SetUp() override {
    McuBusTest::SetUp();
    ASSERT_TRUE(testsupport::lay_out_world_bin(root.root(), {testsupport::build_path("sim/modemtools/bin")}));
    healthfake::install();
  }
  void TearDown() override {
    healthMonitor_resetForTest();
    McuBusTest::TearDown();
  }
  // Overwrites the whole state file, so an empty string also clears any failure set earlier. A
  // line such as exit.ispburn=1 sets the tool's exit status.
  void tools(const std::string& state) { ASSERT_TRUE(write_file(root.path("/var/sim/tools.state"), state)); }
  std::string tools_journal() { return read_file(root.path("/var/sim/tools.journal")); }
  // The Modem's GPIO calls on the lines that reach the ISP and the MCU.
  Calls reset_lines() {
    Calls out;
    for (const auto& l : modemsim::journal()) {
      if (l.rfind("Ql_GPIO", 0) != 0) continue;
      // Reads the number after the bracket, and atoi stops at the comma: "Ql_GPIO_Init(27,1,1,0)"
      // gives 27.
      int pin = std::atoi(l.c_str() + l.find('(') + 1);
      // Cuts the recorded return value off, so the expected lists hold just the call and its
      // arguments.
      if (pin == 2 || pin == 6 || pin == 24 || pin == 27) out.push_back(l.substr(0, l.find(" =")));
    }
    return out;
  }
  void install_isp_firmware() {
    std::string work = root.path("/tmp/fwsrc");
    ASSERT_TRUE(write_file(work + "/FW/isp.bin", "firmware"));
    // Written only so that the folder exists before tar puts the archive there.
    ASSERT_TRUE(write_file(root.path("/usrdata/isp/.keep"), ""));
    ASSERT_EQ(system(("tar -cJf " + root.path("/usrdata/isp/isp.tar.xz") + " -C " + work + " FW").c_str()), 0);
    ASSERT_EQ(symlink(testsupport::build_path("sim/modemtools/bin/ispburn").c_str(),
                      root.path("/usrdata/isp/ispburn").c_str()),
              0);
    ASSERT_EQ(::mkdir(root.path("/media").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.path("/media/ram").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(root.path("/media/ram/FW/stale.bin"), "old"));
  }
};

const Calls kIspResetLines = {"Ql_GPIO_Init(2,1,1,0)",      "Ql_GPIO_SetDirection(2,1)", "Ql_GPIO_SetLevel(2,1)",
                              "Ql_GPIO_SetLevel(2,0)",      "Ql_GPIO_Init(27,1,1,0)",    "Ql_GPIO_SetDirection(27,1)",
                              "Ql_GPIO_SetLevel(27,1)",     "Ql_GPIO_SetLevel(27,0)",    "Ql_GPIO_Uninit(27)",
                              "Ql_GPIO_Uninit(2)"};

Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The id is the hexadecimal number after the first "-g", at most seven digits long. From
// "-g00ab12f9e" the digits 00ab12f are used, giving 0xab12f, and in "1.0-g12-gffff" the first mark
// wins with 0x12. Without a mark, or with no hexadecimal digit behind it, there is no id.
TEST(McuExpectedId, FromPackageVersion) {
  struct Case {
    const char* version;
    bool ok;
    std::uint32_t id;
  } const cases[] = {{"2.0.0-1-g00ab12f", true, 0xab12f}, {"-g00ab12f", true, 0xab12f},
                     {"1.0-3-g00ab12f9e", true, 0xab12f}, {"1.0-3-gab1", true, 0xab1},
                     {"1.0-g12-gffff", true, 0x12},       {"2.0.0", false, 0},
                     {"1.0-gxyz", false, 0},              {"", false, 0}};
  for (const auto& k : cases) {
    std::uint32_t id = 7;
    EXPECT_EQ(device_mcu_expectedId(k.version, &id), k.ok) << k.version;
    // The output is compared only on success; nothing is expected of it after a refusal.
    if (k.ok) {
      EXPECT_EQ(id, k.id) << k.version;
    }
  }
}

// If the package gives no usable id, the result is 0: an unknown expectation must not start a
// flash. A real difference gives 902, the code that makes the monitor reflash in the scenarios
// above.
TEST_F(HealthDevices, McuVersionAgainstThePackage) {
  struct Case {
    const char* what;
    const char* state;
    const char* regs;
    int rc;
    const char* log;
  } const cases[] = {
      {"equal", "version.mcu=2.0.0-1-g00ab12f\n", "set version 000ab12f", 0, "MCU version is valid."},
      {"different", "version.mcu=2.0.0-1-g00ab12f\n", "set version 000ab130", 902,
       "Invalid MCU version: \"ab130\", expected: \"ab12f\"."},
      {"no -g in the package", "version.mcu=2.0.0\n", "set version 000ab130", 0, "version not checked"},
      {"opkg fails", "exit.opkg=1\n", "set version 000ab130", 0, "version not checked"},
      {"no package", "", "set version 000ab130", 0, "version not checked"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    tools(k.state);
    fault(k.regs);
    clear_log();
    EXPECT_EQ(device_mcu_validateVersion(), k.rc);
    EXPECT_EQ(log_count(k.log), 1);
  }
  // A chip that cannot be read counts as a mismatch, unlike a package that cannot be read.
  fault("fault nack count=-1");
  EXPECT_EQ(device_mcu_validateVersion(), 902) << "an unreadable register";
}

TEST_F(HealthDevices, IspFlashGpioSequence) {
  install_isp_firmware();
  // Drops the calls made during setup, so the journal holds the flash alone.
  modemsim::clear_journal();
  EXPECT_EQ(device_isp_flash(), 0);
  const Calls expected =
      concat({{"Ql_GPIO_Init(6,1,1,0)", "Ql_GPIO_Uninit(6)"},
              kIspResetLines,
              {"Ql_GPIO_Init(24,1,1,0)", "Ql_GPIO_Uninit(24)", "Ql_GPIO_Init(24,1,0,0)", "Ql_GPIO_Uninit(24)",
               "Ql_GPIO_Init(6,1,0,0)", "Ql_GPIO_Uninit(6)"},
              kIspResetLines});
  EXPECT_EQ(reset_lines(), expected);
  // The flasher runs once, from the folder that holds the archive.
  EXPECT_EQ(tools_journal(), "ispburn -t 5 -V cwd=" + root.path("/usrdata/isp") + "\n");
  // Shows that the archive was unpacked below /media/ram before the flasher ran.
  EXPECT_EQ(read_file(root.path("/media/ram/FW/isp.bin")), "firmware");
  EXPECT_FALSE(file_exists(root.path("/media/ram/FW/stale.bin"))) << "the old files are removed first";
  // The simulated chips saw two ISP resets (each with an MCU reset) and
  // the boot source back to normal.
  EXPECT_EQ(regs.isp_resets(), 2);
  EXPECT_EQ(regs.mcu_resets(), 2);
  EXPECT_EQ(regs.line(6), 0);
  EXPECT_EQ(regs.line(24), 0);
  // The status LED must not keep showing the flash once it is over.
  EXPECT_EQ(statusLedUI_getState(), 0);
}

TEST_F(HealthDevices, FlashFailures) {
  install_isp_firmware();
  tools("exit.ispburn=1\n");
  EXPECT_EQ(device_isp_flash(), 70);
  EXPECT_EQ(log_count("Unable to flash ISP (1)."), 1);
  // Cleanup runs on the failure path too. Lines left set would make the next ISP reset start from
  // the wrong source.
  EXPECT_EQ(regs.line(6), 0) << "the boot source goes back to normal";
  EXPECT_EQ(regs.line(24), 0);

  ASSERT_EQ(unlink(root.path("/usrdata/isp/isp.tar.xz").c_str()), 0);
  // Clears the flasher's failure, so the next error can only come from the missing archive.
  tools("");
  EXPECT_EQ(device_isp_flash(), 70);
  EXPECT_EQ(log_count("Unable to prepare ISP firmware files (2)."), 1);

  // A reset line that cannot be set: no flashing at all.
  modemsim::fail_call("Ql_GPIO_Init", 1, -1, 1);
  // Empties the journal, so its being empty afterwards proves that the flasher was not started.
  write_file(root.path("/var/sim/tools.journal"), "");
  // A failed reset gives 1, while preparing or flashing gives 70.
  EXPECT_EQ(device_isp_flash(), 1);
  EXPECT_EQ(log_count("Unable to reset the ISP."), 1);
  EXPECT_EQ(tools_journal(), "");

  tools("");
  EXPECT_EQ(device_mcu_flash(), 0);
  tools("exit.mcuload=4\n");
  EXPECT_EQ(device_mcu_flash(), 70);
  // One run for the success and one for the failure: this level does not retry, as that is the
  // monitor's task.
  EXPECT_EQ(tools_journal(), "mcuload\nmcuload\n");
}

// Status and reset each fail with their own code: 1 when a GPIO call is refused, and 70 when the
// MCU does not answer on the bus.
TEST_F(HealthDevices, McuResetPulseAndAliveCheck) {
  EXPECT_EQ(device_mcu_requestStatus(), 0);
  EXPECT_EQ(device_mcu_reset(), 0);
  EXPECT_EQ(reset_lines(), (Calls{"Ql_GPIO_Init(27,1,1,0)", "Ql_GPIO_SetDirection(27,1)", "Ql_GPIO_SetLevel(27,1)",
                                  "Ql_GPIO_SetLevel(27,0)", "Ql_GPIO_Uninit(27)"}));
  // The simulated chip must have seen the pulse as one reset, not just the calls in the journal.
  EXPECT_EQ(regs.mcu_resets(), 1);
  modemsim::fail_call("Ql_GPIO_SetLevel", 1, -1);
  EXPECT_EQ(device_mcu_reset(), 1);
  fault("fault nack count=-1");
  EXPECT_EQ(device_mcu_requestStatus(), 70);
}

TEST_F(HealthLogic, ShutdownDoesNotRunIntoTheExit) {
  // A check stuck in a device operation: the shutdown ends the process
  // itself, with status 0, instead of returning into the exit.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on its own paths, so it does not run the test framework's
  // cleanup a second time.
  if (pid == 0) {
    deviceOps_t stuck = healthfake::mcu();
    // Blocks for good. The return after the loop is never reached, but it gives the lambda the int
    // result that the record needs.
    stuck.validateVersion = [] {
      for (;;) pause();
      return 0;
    };
    healthMonitor_init(0);
    // The stuck record stands in for the MCU because its version query is the first call of a
    // check, so the thread hangs at once.
    healthMonitor_initDevices(&healthfake::isp(), &stuck);
    // Different exit codes tell the failures apart: 5 if the thread did not start, 6 if the stop
    // returned.
    if (healthMonitor_start() != 0) _exit(5);
    healthMonitor_stop();
    _exit(6);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // A child ended by a signal would also be gone, so a normal exit is required before its status
  // is read.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The child wrote this message, so it also shows that the log was written out before the process
  // ended.
  EXPECT_EQ(log_count("Health check still running at shutdown"), 1);
}
