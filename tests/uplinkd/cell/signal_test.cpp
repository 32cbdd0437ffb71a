// Signal readings from the stand-in's radio: technologies, the serving-cell
// fallback, the stable-signal wait and the bars.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uplinkd/cell/cell_test_root.h"

namespace {

using uplinkdtest::CellTest;
using uplinkdtest::rsrp_for;

// The tests script a simulated radio, let cell_getSignal or one of its callers take a reading, and
// then look at what was stored for the slot.
class Signal : public CellTest {
 protected:
  // Fetches what is stored for a slot without taking a new measurement, so cell_getSignal has to
  // run first for a fresh value.
  cell_signalReading reading(int slot = 0) {
    cell_signalReading r;
    EXPECT_TRUE(cell_getReading(slot, &r));
    return r;
  }
  // A radio whose LTE readings have these normalised values.
  void norms(const std::vector<int>& values) {
    // The values become a comma-separated RSRP series, which the radio hands out one reading at a
    // time.
    std::string series;
    for (int v : values) {
      int r = rsrp_for(v);
      // One dBm moves the result by 1.65, so some percentages cannot be produced: -96 dBm gives 73
      // and -95 gives 75, but nothing gives 74. The assertion leaves only this helper, not the
      // calling test.
      ASSERT_NE(r, 0) << "no RSRP gives " << v;
      series += (series.empty() ? "" : ",") + std::to_string(r);
    }
    radio(0, "signal.rat=lte\nsignal.rsrp=" + series + "\n");
  }
};

// The return code and the normalised value are separate answers. A GSM radio with a non-negative
// RSSI still returns 0 although its value is -2, while "none" and an unreadable RSSI return 1.
// Outside LTE the RSRP is stored as -255.
TEST_F(Signal, Technologies) {
  struct Row {
    const char* scenario;
    int rc;
    std::uint32_t rat;
    std::int32_t rssi, rsrp, norm;
  } const rows[] = {
      {"signal.rat=gsm\nsignal.rssi=-113\n", 0, RAT_GSM, -113, -255, 14},
      {"signal.rat=wcdma\nsignal.rssi=-90\n", 0, RAT_WCDMA, -90, -255, 60},
      {"signal.rat=tdscdma\nsignal.rssi=-100\n", 0, RAT_TDSCDMA, -100, -255, 40},
      {"signal.rat=cdma\nsignal.rssi=-95\n", 0, RAT_CDMA, -95, -255, 50},
      {"signal.rat=hdr\nsignal.rssi=-60\n", 0, RAT_HDR, -60, -255, 100},
      {"signal.rat=lte\nsignal.rssi=-66\nsignal.rsrp=-98\n", 0, RAT_LTE, -66, -98, 70},
      // A non-negative RSSI is stored as none.
      {"signal.rat=gsm\nsignal.rssi=3\n", 0, RAT_GSM, -255, -255, -2},
      {"signal.rat=none\n", 1, RAT_NONE, -255, -255, -2},
      {"signal.rat=lte\nsignal.rssi=x\n", 1, RAT_UNKNOWN, -255, -255, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scenario);
    radio(0, r.scenario);
    EXPECT_EQ(cell_getSignal(), r.rc);
    cell_signalReading got = reading();
    EXPECT_EQ(got.rat, r.rat);
    EXPECT_EQ(got.rssi, r.rssi);
    EXPECT_EQ(got.rsrp, r.rsrp);
    EXPECT_EQ(got.normalized, r.norm);
  }
  EXPECT_GT(log_count("Cannot get signal: -1"), 0);
}

// Readings are kept per slot: measuring slot 1 must leave the GSM result of slot 0 in place, and
// clearing the changed mark of one slot must not touch the other.
TEST_F(Signal, ReadingGoesToTheCurrentSlot) {
  radio(0, "signal.rat=gsm\nsignal.rssi=-113\n");
  radio(1, "signal.rat=lte\nsignal.rsrp=-98\n");
  ASSERT_EQ(cell_getSignal(), 0);
  // Both settings move together: g_slot selects where uplinkd stores the reading, nw.slot which
  // radio scenario answers.
  g_slot = 1;
  modemsim::set_value("nw.slot", "1");
  ASSERT_EQ(cell_getSignal(), 0);
  EXPECT_EQ(reading(0).rat, RAT_GSM);
  EXPECT_EQ(reading(0).normalized, 14);
  EXPECT_EQ(reading(1).rat, RAT_LTE);
  EXPECT_EQ(reading(1).normalized, 70);
  EXPECT_EQ(reading(1).changed, 1);
  cell_clearReadingChanged(1);
  EXPECT_EQ(reading(1).changed, 0);
  EXPECT_EQ(reading(0).changed, 1);
  modemsim::set_value("nw.slot", "0");
}

// An RSRP of 0 on LTE is not a reading, so the AT command is asked instead. Its answer replaces
// both values: RSSI goes from -70 to -71, and RSRP -104 gives 60.
TEST_F(Signal, LteWithoutRsrpAsksTheServingCell) {
  radio(0, "signal.rat=lte\nsignal.rssi=-70\nsignal.rsrp=0\n");
  scenario(modemsim::kAtScriptPath,
           "at+qeng= => \\r\\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",302,720,1A2D001,98,5110,12,3,3,64,"
           "-104,-10,-71,14,29\\r\\n\\r\\nOK\\r\\n\n");
  ASSERT_EQ(cell_getSignal(), 0);
  EXPECT_EQ(reading().rsrp, -104);
  EXPECT_EQ(reading().rssi, -71);
  EXPECT_EQ(reading().normalized, cell_normalize(RAT_LTE, -71, -104));
  EXPECT_EQ(log_count("QL returned 0, use QENG AT command"), 1);
  // An answer without an LTE cell: no values.
  scenario(modemsim::kAtScriptPath, "at+qeng= => \\r\\n+QENG: \"servingcell\",\"SEARCH\"\\r\\n\\r\\nOK\\r\\n\n");
  EXPECT_EQ(cell_getSignal(), 1);
  // The technology was read before the fallback failed and is kept, so the value is -2 (no
  // reading) and not -1 (unknown technology).
  EXPECT_EQ(reading().rat, RAT_LTE);
  EXPECT_EQ(reading().normalized, -2);
  EXPECT_EQ(log_count("Problem getting QENG LTE signal strength"), 1);
}

// Without a valid SIM the bars are 0, unlike a failed or unusable reading, which gives -1 in the
// Bars test.
TEST_F(Signal, NoSimAndNoClient) {
  g_simValid = false;
  EXPECT_EQ(cell_getSignal(), 71);
  EXPECT_EQ(reading().rat, RAT_NONE);
  EXPECT_EQ(cell_getSignalBars(), 0);
  g_simValid = true;
}

// Six passes are needed at best, because the first reading has none before it to compare with. The
// limit must be above the number of passes used: 7 is enough for the steady series and 6 is not.
// With the jump from 53 to 47 counting starts again at 47, so the eighth pass is the first that
// can succeed.
TEST_F(Signal, StableSequences) {
  struct Row {
    const char* name;
    std::vector<int> values;
    int samples;
    int result;
  } const rows[] = {
      // Five readings within 5 of the one before: the sixth pass returns.
      {"steady", {50, 53, 48, 53, 50, 52}, 360, 52},
      {"exactly enough passes", {50, 53, 48, 53, 50, 52}, 7, 52},
      {"one pass short", {50, 53, 48, 53, 50, 52}, 6, -1},
      // A jump of 6 restarts the count.
      {"jump of six", {50, 53, 47, 50, 53, 50, 52, 50}, 360, 50},
      {"jump of six, too few passes", {50, 53, 47, 50, 53, 50, 52, 50}, 8, -1},
      // A 0 % reading restarts it too.
      {"zero", {50, 53, 0, 0, 0, 0, 0, 0, 52, 50, 52, 50, 52}, 360, 52},
      {"never stable", {20, 40, 20, 40, 20, 40, 20, 40, 20, 40, 20, 40, 20, 40}, 12, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    norms(r.values);
    EXPECT_EQ(cell_waitStableSignal(r.samples), r.result);
    // The stable flag follows the outcome of the latest wait, so a failed wait clears what an
    // earlier row set.
    EXPECT_EQ(cell_isSignalStable(), r.result >= 0);
  }
  // norms() scripts no RSSI, so the -60 in this text is the radio's own default.
  EXPECT_GT(log_count("Obtained stable signal: LTE, RSSI(-60), RSRP("), 0);
  EXPECT_GT(log_count("Unable to get stable signal"), 0);
}

// Only a present card is sampled. The other two states end the wait at once with their own
// message, even though the radio would give a steady 60.
TEST_F(Signal, CardStates) {
  norms({60});
  g_cardState = SIM_CARD_ABSENT;
  EXPECT_EQ(cell_waitStableSignal(360), -1);
  EXPECT_EQ(log_count("No point checking signal stability, card absent !"), 1);
  g_cardState = SIM_CARD_UNKNOWN;
  EXPECT_EQ(cell_waitStableSignal(360), -1);
  EXPECT_EQ(log_count("Invalid card state (unknown) !!"), 1);
  g_cardState = SIM_CARD_PRESENT;
  EXPECT_EQ(cell_waitStableSignal(360), 60);
}

// Bars need one successful stable wait first; until then the result is -1 even with a good radio.
// Afterwards each call takes a new reading, so 100, 75 and 73 show up without another wait.
TEST_F(Signal, Bars) {
  norms({98});
  cell_resetSignal();
  EXPECT_EQ(cell_getSignalBars(), -1);
  EXPECT_EQ(cell_getState().bars, -1);
  EXPECT_EQ(log_count("Signal strength: Not stable -> 0 bar"), 1);
  ASSERT_EQ(cell_waitStableSignal(360), 98);
  EXPECT_EQ(cell_getSignalBars(), 4);
  EXPECT_EQ(cell_getState().bars, 4);
  norms({100});
  EXPECT_EQ(cell_getSignalBars(), 5);
  norms({75});
  EXPECT_EQ(cell_getSignalBars(), 4);
  norms({73});
  EXPECT_EQ(cell_getSignalBars(), 3);
  // This is a measured value limited to 0 %, so it gives 0 bars and not the error value.
  radio(0, "signal.rat=gsm\nsignal.rssi=-121\n");
  EXPECT_EQ(cell_getSignalBars(), 0);
  // Here the reading itself fails, since the RSRP is 0 and the AT fallback answers ERROR. In the
  // last case below the reading succeeds but holds no usable RSSI, which is logged differently.
  radio(0, "signal.rat=lte\nsignal.rsrp=0\n");
  scenario(modemsim::kAtScriptPath, "at+qeng= => \\r\\nERROR\\r\\n\n");
  EXPECT_EQ(cell_getSignalBars(), -1);
  EXPECT_EQ(log_count("Cell get Signal failed"), 1);
  radio(0, "signal.rat=gsm\nsignal.rssi=5\n");
  EXPECT_EQ(cell_getSignalBars(), -1);
  EXPECT_EQ(log_count("Signal strength: -1 bars because normalize $d >= 0"), 1);
}

}  // namespace
