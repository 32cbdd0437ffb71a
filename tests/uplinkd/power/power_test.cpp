// The power-state machine, the reboot hand-over and low-power mode against
// the simulated MCU's registers and the modem stand-in's low-power calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/power/power_fixture.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/sync/server_sync.h"

using uplinkdtest::PowerTest;

namespace {

class Power : public PowerTest {
 protected:
  // Init, then main once the health check is done.
  void to_main() {
    powerManagement_begin();
    ASSERT_EQ(powerManagement_state(), PowerState::Init);
    finish_health_check();
    powerManagement_step();
    ASSERT_EQ(powerManagement_state(), PowerState::Main);
  }
  // Main, then low power and asleep (instant mode on).
  void to_sleep() {
    config_update([](config_t& c) {
      c.instantMode = true;
      c.keepAliveInterval = 7;
    });
    to_main();
    lowPowerMode_setRequestPowerSave(true);
    powerManagement_step();
    ASSERT_EQ(powerManagement_state(), PowerState::LowPower);
    powerManagement_step();
    ASSERT_TRUE(lowPowerMode_isAutosleep());
    ASSERT_EQ(modemsim::value("lpm.asleep"), "1");
  }
  std::string record() { return testsupport::read_file(root.path("/usrdata/ModHasRebooted.req")); }
};

}  // namespace

TEST_F(Power, InitTimerPowersDownAfter360s) {
  powerManagement_begin();
  ASSERT_EQ(powerManagement_state(), PowerState::Init);
  tarnlib_clockAdvance(kPowerInitTimeoutMs);
  taskList_runAll();
  powerManagement_step();
  EXPECT_EQ(powerManagement_state(), PowerState::Init) << "not more than 360 s yet";
  EXPECT_EQ(sent(), "");
  tarnlib_clockAdvance(1);
  taskList_runAll();
  powerManagement_step();
  EXPECT_EQ(powerManagement_state(), PowerState::Shutdown);
  EXPECT_EQ(sent(), std::string("qlpowerdown", 12));
  EXPECT_EQ(calls("Ql_Powerdown"), std::vector<std::string>{"Ql_Powerdown(0) = 0"});
  EXPECT_EQ(log_count("System power down requested (0)"), 1);
}

TEST_F(Power, RebootRequests) {
  struct Case {
    int reason;
    bool recovery;
    std::string message;
  } const cases[] = {
      {6, true, "sysReboot recovery"},
      {7, false, std::string("rebootAuto", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    powerManagement_resetForTest();
    healthMonitor_resetForTest();
    to_main();
    int resets = regs.mcu_resets();
    // Live subscription ids of the sync records, as the link set them.
    const int records[] = {1, 2, 6, 8, 9, 11, 13, 14, 15};
    for (int r : records) binding_record(r)->id = static_cast<std::uint8_t>(r + 1);
    binding_record(kBindSdCardControl)->id = 5;
    powerManagement_requestReboot(c.reason, c.recovery);
    powerManagement_step();
    ASSERT_EQ(powerManagement_state(), PowerState::Reboot);
    std::int64_t before = date_now(true);
    powerManagement_step();
    std::string msg = sent();
    EXPECT_EQ(msg, c.message);
    EXPECT_EQ(msg.size(), c.reason == 6 ? 18u : 11u);
    std::string rec = record();
    long epoch = 0;
    int reason = 0;
    ASSERT_EQ(std::sscanf(rec.c_str(), "%ld,%d", &epoch, &reason), 2) << rec;
    EXPECT_EQ(reason, c.reason);
    EXPECT_LE(std::abs(epoch - before), 2);
    EXPECT_EQ(rec.find('\n'), std::string::npos);
    EXPECT_EQ(regs.mcu_resets(), resets + 1);
    // The monitor did not end the daemon: the records hear again and the
    // machine goes back to main.
    for (int r : records) EXPECT_EQ(binding_record(r)->id.load(), r + 1) << r;
    EXPECT_EQ(binding_record(kBindSdCardControl)->id.load(), 5);
    EXPECT_FALSE(powerManagement_isRebootRequested());
    EXPECT_FALSE(powerManagement_isRecovery());
    powerManagement_step();
    EXPECT_EQ(powerManagement_state(), PowerState::Main);
  }
}

// A reboot asked for while the synchronisation's last status still waits
// for the ISP's answer (an update installed during the sync) waits for that
// answer, at most 120 s: a parked status would never reach the ISP.
TEST_F(Power, RebootWaitsForTheAnswerToTheSyncsLastStatus) {
  const struct {
    const char* name;
    bool answered;
    std::uint64_t waited_ms;
    bool rebooted;
  } cases[] = {
      {"answer still awaited", false, 0, false},
      {"awaited, 110 s in", false, 110000, false},
      {"awaited, 120 s in", false, 120000, true},
      {"answered", true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    powerManagement_resetForTest();
    healthMonitor_resetForTest();
    serverSync_resetForTest();
    to_main();
    ASSERT_EQ(serverSync_initBindings(), 0);
    serverSync_sendSyncStatus(kSyncSuccessful);
    tarnlib_resend* status = binding_timer(kBindSyncStatus);
    status->acknowledged = false;
    status->timer.running = 1;
    ::unlink(root.path("/usrdata/ModHasRebooted.req").c_str());
    sent();
    powerManagement_requestReboot(5, false);
    powerManagement_step();
    ASSERT_EQ(powerManagement_state(), PowerState::Reboot);
    status->acknowledged = c.answered;
    tarnlib_clockAdvance(c.waited_ms);
    powerManagement_step();
    EXPECT_EQ(sent(), c.rebooted ? std::string("rebootAuto", 11) : "");
    EXPECT_EQ(testsupport::file_exists(root.path("/usrdata/ModHasRebooted.req")), c.rebooted);
    EXPECT_EQ(powerManagement_isRebootRequested(), !c.rebooted);
    status->timer.running = 0;
    bindings_reset();
  }
  serverSync_resetForTest();
}

TEST_F(Power, RecoveryStaysRequestedUntilCleared) {
  powerManagement_requestReboot(6, true);
  powerManagement_requestReboot(9, false);
  EXPECT_TRUE(powerManagement_isRecovery());
  EXPECT_EQ(powerManagement_getRebootReason(), 9);
}

TEST_F(Power, PowerSaveWithoutInstantModeShutsDown) {
  config_update([](config_t& c) { c.instantMode = false; });
  to_main();
  powerManagement_step();
  EXPECT_EQ(powerManagement_state(), PowerState::Main) << "no power save asked";
  lowPowerMode_setRequestPowerSave(true);
  powerManagement_step();
  EXPECT_EQ(powerManagement_state(), PowerState::Shutdown);
  EXPECT_EQ(sent(), std::string("qlpowerdown", 12));
}

TEST_F(Power, HeldWakelockKeepsMain) {
  config_update([](config_t& c) { c.instantMode = true; });
  to_main();
  lowPowerMode_lockWakelock();
  lowPowerMode_setRequestPowerSave(true);
  powerManagement_step();
  EXPECT_EQ(powerManagement_state(), PowerState::Main);
  EXPECT_EQ(log_count("Cannot transition to sleep right now"), 1);
}

TEST_F(Power, EnterSleepWriteOrder) {
  config_update([](config_t& c) { c.keepAliveInterval = 7; });
  ASSERT_EQ(lowPowerMode_init(), 0);
  regs.clear_journal();
  modemsim::clear_journal();
  ASSERT_EQ(lowPowerMode_enterSleep(), 0);
  auto b = bus();
  std::vector<std::string> writes;
  for (const auto& l : b) {
    if (l.rfind("write ", 0) == 0) writes.push_back(l.substr(0, 8));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"write 21", "write 07", "write 20"}));
  EXPECT_EQ(regs.value(0x21), 7);
  EXPECT_EQ(b.back().substr(0, 11), "write 20 01");
  EXPECT_EQ(calls("Ql_GPIO_Init").back(), "Ql_GPIO_Init(41,1,1,0) = 0");
  EXPECT_TRUE(lowPowerMode_isAutosleep());
  EXPECT_FALSE(lowPowerMode_isWakelockHeld()) << "released at once after an ordinary entry";
  EXPECT_EQ(modemsim::value("lpm.asleep"), "1");
}

TEST_F(Power, EnterSleepFailuresGive70) {
  struct Case {
    const char* what;
    int skip;  // writes that succeed first
    const char* text;
  } const cases[] = {
      {"keep-alive", 0, "Unable to notify MCU of keep alive interval"},
      {"low power", 2, "Unable to notify MCU to enter low power"},
  };
  ASSERT_EQ(lowPowerMode_init(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    modemsim::fail_call("Ql_I2C_Write", kI2cAttempts, -2, c.skip);
    EXPECT_EQ(lowPowerMode_enterSleep(), ERR_COMM);
    modemsim::clear_failures();
    EXPECT_EQ(log_count(c.text), 1);
    EXPECT_FALSE(lowPowerMode_isAutosleep());
  }
}

TEST_F(Power, FailedSleepEntryPowersDown) {
  config_update([](config_t& c) { c.instantMode = true; });
  to_main();
  lowPowerMode_setRequestPowerSave(true);
  powerManagement_step();
  modemsim::fail_call("Ql_I2C_Write", kI2cAttempts);
  powerManagement_step();
  modemsim::clear_failures();
  EXPECT_EQ(powerManagement_state(), PowerState::Shutdown);
  EXPECT_EQ(log_count("Failed to enter lowPower. Transition to shutdown"), 1);
}

TEST_F(Power, WakeStatuses) {
  struct Case {
    const char* status;  // nullptr: the read fails
    PowerState after;
    bool powerSave;
    const char* text;
  } const cases[] = {
      {"0", PowerState::Shutdown, true, "End instant mode"},
      {"1", PowerState::LowPower, true, "Start instant mode/ MQTT signal keep alive"},
      {"2", PowerState::Main, false, "Detection or sync starting, wait for ISP to dictate the next steps."},
      {"3", PowerState::Shutdown, true, "Unknown instant mode status from mcu: 3"},
      {nullptr, PowerState::LowPower, true, "Prepare lowPower in case no other instruction comes when I2C fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status != nullptr ? c.status : "failed read");
    powerManagement_resetForTest();
    lowPowerMode_resetForTest();
    healthMonitor_resetForTest();
    to_sleep();
    sent();
    clear_log();
    if (c.status != nullptr) {
      fault(std::string("set status ") + c.status);
    } else {
      fault("fault nack count=" + std::to_string(kI2cAttempts));
    }
    ASSERT_TRUE(modemsim::lpm_wake(0));
    EXPECT_TRUE(lowPowerMode_isWokenByMcu());
    EXPECT_FALSE(lowPowerMode_isAutosleep());
    EXPECT_EQ(modemsim::value("lpm.wakelock"), "1");
    EXPECT_EQ(calls("Ql_GPIO_Init").back(), "Ql_GPIO_Init(41,1,0,0) = 0") << "the MCU is woken";
    powerManagement_step();
    EXPECT_FALSE(lowPowerMode_isWokenByMcu());
    EXPECT_EQ(powerManagement_state(), c.after);
    EXPECT_EQ(lowPowerMode_getRequestPowerSave(), c.powerSave);
    EXPECT_EQ(log_count(c.text), 1);
    EXPECT_FALSE(lowPowerMode_getSleepAfterDelay());
    if (c.after == PowerState::Shutdown) {
      EXPECT_EQ(sent(), std::string("qlpowerdown", 12));
    }
    if (c.after == PowerState::LowPower) {
      // Keep-alive handled: the wakelock goes and the next step sleeps again.
      EXPECT_FALSE(lowPowerMode_isWakelockHeld());
      fault("fault clear");
      powerManagement_step();
      EXPECT_TRUE(lowPowerMode_isAutosleep());
    }
    if (c.after == PowerState::Main) {
      // Leaving low power tells the MCU so.
      auto b = bus();
      auto last = std::find_if(b.rbegin(), b.rend(), [](const std::string& l) { return l.rfind("write ", 0) == 0; });
      ASSERT_NE(last, b.rend());
      EXPECT_EQ(last->substr(0, 11), "write 20 00");
    }
  }
}

TEST_F(Power, WakeWhileAwakeIsIgnored) {
  ASSERT_EQ(lowPowerMode_init(), 0);
  ASSERT_TRUE(modemsim::lpm_wake(0));
  EXPECT_FALSE(lowPowerMode_isWokenByMcu()) << "autosleep is off";
  lowPowerMode_enableAutosleep();
  ASSERT_TRUE(modemsim::lpm_wake(1));
  EXPECT_FALSE(lowPowerMode_isWokenByMcu()) << "not a wake";
}

TEST_F(Power, TransitionGuard) {
  ASSERT_EQ(lowPowerMode_init(), 0);
  EXPECT_EQ(lowPowerMode_transitionAllowed(), 0) << "just initialised";
  std::int64_t start = platform::mono_ms();
  lowPowerState_waitTransition();
  std::int64_t waited = platform::mono_ms() - start;
  // Two refusals (0 and 2.5 s), allowed at 5 s.
  EXPECT_GE(waited, 5000);
  EXPECT_LT(waited, 10000 + 5000);
  EXPECT_EQ(lowPowerMode_transitionAllowed(), 0) << "the accepted one counts as a transition";
}

TEST_F(Power, MqttDelay) {
  struct Case {
    bool asleep;
    bool cancel;
  } const cases[] = {{true, false}, {true, true}, {false, false}};
  ASSERT_EQ(lowPowerMode_init(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.asleep ? "asleep" : "awake") + (c.cancel ? " cancel" : " expiry"));
    lowPowerMode_exitSleep();
    if (c.asleep) lowPowerMode_enableAutosleep();
    modemsim::clear_journal();
    clear_log();
    lowPowerMode_startMqttDelay();
    EXPECT_TRUE(lowPowerMode_isMqttDelayRunning());
    EXPECT_FALSE(lowPowerMode_isAutosleep());
    EXPECT_TRUE(calls("Ql_GPIO_Init").empty()) << "the MCU stays asleep";
    EXPECT_EQ(log_count("System waking, but not the MCU"), 1);
    if (c.cancel) {
      lowPowerMode_cancelMqttDelay();
    } else {
      tarnlib_clockAdvance(kMqttDelayMs);
      taskList_runAll();
      EXPECT_TRUE(lowPowerMode_isMqttDelayRunning()) << "not over before 30 s";
      tarnlib_clockAdvance(1);
      taskList_runAll();
      EXPECT_EQ(log_count("MQTT re-connection delay is over"), 1);
    }
    EXPECT_FALSE(lowPowerMode_isMqttDelayRunning());
    EXPECT_EQ(lowPowerMode_isAutosleep(), c.asleep);
  }
}
