// The cellular thread against the stand-in's radio, with two card holders
// and a SIM module that switches between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/simtime.h"
#include "tests/uplinkd/cell/cell_test_root.h"

namespace {

using testsupport::wait_until;
using uplinkdtest::CellTest;

// Upper limit for a wait, not a fixed delay: each wait ends as soon as its condition holds, so
// only a failing test takes the full 90 seconds.
constexpr auto kLong = std::chrono::seconds(90);

// Fixture that replaces the SIM functions with hooks over static variables, so a test decides what
// the thread sees of the card. The hooks capture nothing, which is why their state is static.
class CellThread : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    // Statics outlive a test, so the counters start afresh here; CellTest::SetUp has already put
    // g_slot back to 0.
    g_switches = 0;
    g_initResult = 0;
    CellTestSeam& s = cell_testSeam();
    s.sim_init = [] { return g_initResult.load(); };
    // Slot 0's carrier uses profile 1, slot 1's profile 3.
    s.sim_applyApn = [] { return g_slot == 0 ? 1 : 3; };
    s.sim_switchSimCard = [] {
      g_slot = 1 - g_slot;
      ++g_switches;
      modemsim::set_value("nw.slot", std::to_string(g_slot));
    };
  }
  void TearDown() override {
    // The thread must end first: CellTest::TearDown closes the AT port and clears the hooks that
    // the thread calls.
    cell_stop();
    // Clears the hold flag even when a test that set it left early on a failed ASSERT.
    cell_setSearchEnabled(false);
    modemsim::set_value("nw.slot", "0");
    CellTest::TearDown();
  }
  // The data-call starts and stops of the journal, as "start 1 = 0", "stop 1".
  static std::vector<std::string> call_events() {
    std::vector<std::string> out;
    for (const std::string& l : modemsim::journal()) {
      unsigned p = 0, r = 0, f = 0;
      int rc = 0;
      // sscanf returns the number of fields it converted, so only a complete line counts.
      // "QL_Data_Call_Start(3,1,0) = 0" gives "start 3 = 0", "QL_Data_Call_Stop(3,0) = 0" gives
      // "stop 3", and journal lines of other calls are skipped.
      if (std::sscanf(l.c_str(), "QL_Data_Call_Start(%u,%u,%u) = %d", &p, &r, &f, &rc) == 4) {
        out.push_back("start " + std::to_string(p) + " = " + std::to_string(rc));
      } else if (std::sscanf(l.c_str(), "QL_Data_Call_Stop(%u,%u) = %d", &p, &f, &rc) == 3) {
        out.push_back("stop " + std::to_string(p));
      }
    }
    return out;
  }
  static std::size_t count(const std::vector<std::string>& v, const std::string& e) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), e));
  }
  static bool at_sent(const std::string& prefix) {
    for (const std::string& c : modemsim::at_commands()) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Atomic because the hooks use these while the test's own thread reads or sets them.
  static inline std::atomic<int> g_switches{0};
  static inline std::atomic<int> g_initResult{0};
};

TEST_F(CellThread, StartFailureSwitchesTheSlot) {
  radio(0, "call=fail\n");
  radio(1, "call=up\nreg.mcc=310\nreg.mnc=410\nnitz=-32\n");
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([] { return data_isConnected(); }, kLong));
  std::vector<std::string> e = call_events();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0], "start 1 = -1");
  // The new slot's own profile.
  EXPECT_EQ(e[1], "start 3 = 0");
  EXPECT_EQ(g_slot, 1);
  EXPECT_EQ(log_count("Open data context failed"), 1);
  // No stop for a call that never started.
  EXPECT_EQ(count(e, "stop 1"), 0u);
  // The clock becomes valid some time after the connection, so it needs its own wait before the
  // state is read.
  ASSERT_TRUE(wait_until([] { return cell_isClockValid(); }, kLong));
  EXPECT_STREQ(cell_getState().mcc, "310");
  // nitz counts quarters of an hour and the offset has the opposite sign: -32 / 4 = -8 is reported
  // as 8.
  EXPECT_EQ(getUtcOffsetHours(), 8);
}

TEST_F(CellThread, FailedStartsAreSpacedOut) {
  radio(0, "call=fail\n");
  radio(1, "call=fail\n");
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([] { return call_events().size() >= 2; }, kLong));
  std::int64_t t0 = platform::mono_ms();
  std::size_t n0 = call_events().size();
  platform::sleep_ms(60000);
  std::int64_t elapsed = platform::mono_ms() - t0;
  std::size_t starts = call_events().size() - n0;
  // A window of 2.5 back-off times can hold three starts, hence the + 1. The measured time is used
  // because the sleep may last longer than asked.
  EXPECT_LE(starts, static_cast<std::size_t>(elapsed / kCellStartBackoffMs) + 1) << elapsed;
  EXPECT_GE(starts, 1u);
  // Every failed start switched the slot; the signal was checked only once.
  EXPECT_GE(g_switches.load(), static_cast<int>(n0 + starts) - 1);
  EXPECT_EQ(log_count("Check for stable signal"), 1);
}

TEST_F(CellThread, ConnectTimeOutStopsTheCall) {
  // With call=never the start itself succeeds but no connection follows, so here, unlike with
  // call=fail, there is a call to stop.
  radio(0, "call=never\n");
  radio(1, "call=never\n");
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([] { return call_events().size() >= 5; }, kLong));
  std::vector<std::string> e = call_events();
  // Two calls on the slot, each stopped after the wait, then the other slot.
  std::vector<std::string> first(e.begin(), e.begin() + 5);
  EXPECT_EQ(first, (std::vector<std::string>{"start 1 = 0", "stop 1", "start 1 = 0", "stop 1", "start 3 = 0"}));
  EXPECT_EQ(g_slot, 1);
  EXPECT_GE(log_count("ProfileIndex(1) Stop data call"), 2);
  EXPECT_GE(log_count("Cell handler: sim card in slot 1"), 1);
  EXPECT_FALSE(cell_isClockValid());
}

TEST_F(CellThread, DisconnectBringsANewCall) {
  // Both settings read back as 00, which differs from the 01 and 06 expected to be written below.
  scenario(modemsim::kAtScriptPath, "AT+QNVFR= => \\r\\n+QNVFR: 00\\r\\n\\r\\nOK\\r\\n\n");
  radio(0, "call=up\ncall.drop_ms=3000\nreg.mcc=262\nreg.mnc=01\nreg.tech=4\nreg.cellid=777\nreg.lac=0\nreg.tac=4660\n");
  ASSERT_TRUE(testsupport::lay_out_world_bin(root.root(), {testsupport::build_path("sim/modem/bin")}));
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([this] { return log_count("Signal type: LTE") >= 3; }, kLong));
  std::vector<std::string> e = call_events();
  EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + 5),
            (std::vector<std::string>{"start 1 = 0", "stop 1", "start 1 = 0", "stop 1", "start 1 = 0"}));
  // A call that connected and then dropped is started again on the same slot; only failures to
  // connect lead to the other one.
  EXPECT_EQ(g_switches.load(), 0);
  EXPECT_GE(log_count("Data is disconnected: 0x24"), 2);
  EXPECT_GE(log_count("Cell handler: sim card in slot 0"), 1);
  cell_state s = cell_getState();
  EXPECT_STREQ(s.mcc, "262");
  EXPECT_STREQ(s.mnc, "01");
  EXPECT_STREQ(s.radioTech, "LTE");
  EXPECT_EQ(s.cellId, 777u);
  // 4660 is reg.tac; reg.lac is 0, so the area code of an LTE cell comes from the tracking area.
  EXPECT_EQ(s.areaCode, 4660);
  // The zone once per run of the thread, with one NTP run.
  EXPECT_TRUE(cell_isClockValid());
  EXPECT_EQ(testsupport::read_file(root.path("/var/sim/ntpd.argv")), "ntpd -nNqp pool.ntp.org\n");
  // Country code 262 is Germany, one hour ahead of UTC or two in summer. Zones ahead of UTC are
  // negative here, and the date of the run decides which value appears.
  EXPECT_TRUE(getUtcOffsetHours() == -1 || getUtcOffsetHours() == -2);
  // The module was made data centric and its diversity antenna disabled.
  EXPECT_TRUE(at_sent("AT+QNVFW=\"/nv/item_files/modem/mmode/ue_usage_setting\",01"));
  EXPECT_TRUE(at_sent("AT+QNVFW=\"/nv/item_files/modem/lte/ML1/rx_tuning_chan\",06"));
  EXPECT_EQ(log_count("Device is now set as data centric"), 1);
}

TEST_F(CellThread, HoldFlagKeepsTheCall) {
  radio(0, "call=up\ncall.drop_ms=2000\nreg=data\nreg.cellid=99\n");
  // Set before the thread starts, so that the flag already holds when the call drops.
  cell_setSearchEnabled(true);
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([this] { return log_count("Data is disconnected") >= 1; }, kLong));
  // Dropped while held: no stop and no new call for a long while.
  platform::sleep_ms(60000);
  EXPECT_EQ(call_events(), std::vector<std::string>{"start 1 = 0"});
  EXPECT_FALSE(at_sent("AT+QNVFW=\"/nv/item_files/modem/mmode/ue_usage_setting\""));
  // Data registration only: no cell id or area code.
  EXPECT_EQ(cell_getState().cellId, 0u);
  EXPECT_EQ(cell_getState().areaCode, 0);
  cell_setSearchEnabled(false);
  ASSERT_TRUE(wait_until([] { return call_events().size() >= 3; }, kLong));
  std::vector<std::string> e = call_events();
  // Releasing the flag lets the thread handle the old drop: it stops the dropped call, then starts
  // a new one on the same profile.
  EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + 3),
            (std::vector<std::string>{"start 1 = 0", "stop 1", "start 1 = 0"}));
}

TEST_F(CellThread, NoStableSignalSwitchesTheSlot) {
  radio(0, "signal.rat=none\n");
  radio(1, "call=up\n");
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([] { return data_isConnected(); }, kLong));
  EXPECT_EQ(log_count("Can't get stable signal, switch to the next available sim card"), 1);
  // The first start is already on profile 3: without a stable signal no call was tried on slot 0.
  EXPECT_EQ(call_events(), std::vector<std::string>{"start 3 = 0"});
  // Its default zone: -20 quarters.
  ASSERT_TRUE(wait_until([] { return cell_isClockValid(); }, kLong));
  EXPECT_EQ(getUtcOffsetHours(), 5);
}

TEST_F(CellThread, SimFailureEndsTheThread) {
  g_initResult = 71;
  ASSERT_EQ(cell_start(), 0);
  ASSERT_TRUE(wait_until([this] { return log_count("Modem initialization error - 71") == 1; }, kLong));
  // The thread has given up by itself, yet cell_stop is still called before the next cell_start.
  cell_stop();
  EXPECT_TRUE(call_events().empty());
  // It can be started again.
  g_initResult = 0;
  radio(0, "call=up\n");
  ASSERT_EQ(cell_start(), 0);
  EXPECT_EQ(log_count("Cellular handler thread already created"), 0);
  ASSERT_TRUE(wait_until([] { return data_isConnected(); }, kLong));
  // Starting while the thread runs also returns 0; only the log line tells that no second thread
  // was made.
  EXPECT_EQ(cell_start(), 0);
  EXPECT_EQ(log_count("Cellular handler thread already created"), 1);
  // Stopping the daemon stops the call.
  cell_stop();
  // Read without a wait, so the stop must be in the journal by the time cell_stop returns.
  EXPECT_EQ(call_events(), (std::vector<std::string>{"start 1 = 0", "stop 1"}));
}

}  // namespace
