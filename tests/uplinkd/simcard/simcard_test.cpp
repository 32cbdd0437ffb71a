// SIM slots: the IMSI carrier table, the start-up flows, the best slot and
// the PIN, against the modem stand-in's two holders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/uplinkd/simcard/sim_fixture.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"

using simtest::SimTest;

namespace {

struct CarrierRow {
  const char* imsi;
  int index;
  const char* name;
  int priority;
  int profileIdx;
};

}  // namespace

TEST(SimCarrier, ImsiPrefixGivesTheCarrier) {
  // The last rows pin the fallback: an empty text, the five digits 31148 and an unknown prefix all
  // give carrier 8. 405870 gives it too, though 405869 and 405872 are JIONET, so those prefixes
  // are single entries and not a range.
  const CarrierRow rows[] = {
      {"311480123456789", 2, "KORE", 3, 3},     {"901281234567890", 3, "VODAFONE", 4, 1},
      {"302760000000000", 4, "TELUS", 7, 1},    {"302720000000000", 6, "ROGERS", 5, 1},
      {"901170000000000", 7, "JT", 8, 1},       {"234030000000000", 7, "JT", 8, 1},
      {"234500000000000", 7, "JT", 8, 1},       {"234510000000000", 7, "JT", 8, 1},
      {"310690000000000", 1, "TRUPHONE", 2, 1}, {"204080000000000", 1, "TRUPHONE", 2, 1},
      {"204040000000000", 1, "TRUPHONE", 2, 1}, {"208090000000000", 1, "TRUPHONE", 2, 1},
      {"454000000000000", 1, "TRUPHONE", 2, 1}, {"234100000000000", 1, "TRUPHONE", 2, 1},
      {"302690000000000", 5, "BELL", 6, 1},     {"405862000000000", 9, "JIONET", 9, 3},
      {"405869000000000", 9, "JIONET", 9, 3},   {"405872000000000", 9, "JIONET", 9, 3},
      {"240080000000000", 8, "TELENOR", 1, 1},  {"240420000000000", 10, "GTX_GLOBAL", 99, 1},
      {"", 8, "TELENOR", 1, 1},                 {"31148", 8, "TELENOR", 1, 1},
      {"405870000000000", 8, "TELENOR", 1, 1},  {"999990000000000", 8, "TELENOR", 1, 1},
  };
  for (const CarrierRow& r : rows) {
    int index = apn_carrierFromImsi(r.imsi);
    EXPECT_EQ(index, r.index) << r.imsi;
    EXPECT_STREQ(apn_getProfileName(index), r.name) << r.imsi;
    apn_profile p = apn_getProfile(index);
    // A lower number is the better priority: TELENOR with 1 wins over KORE with 3 when both
    // signals are good.
    EXPECT_EQ(p.priority, r.priority) << r.imsi;
    EXPECT_EQ(p.profileIdx, r.profileIdx) << r.imsi;
  }
  EXPECT_EQ(apn_carrierFromImsi(nullptr), 8);
  EXPECT_STREQ(apn_getProfile(2).apn, "VZWINTERNET");
  EXPECT_STREQ(apn_getProfile(7).apn, "jtm2m");
  EXPECT_EQ(apn_getProfile(7).requirePLMNClear, 1);
  // The rows above use indices 1 to 10, so 11 and -1 lie just outside the table on either side.
  // The priority of 999 ranks behind every carrier there, even GTX_GLOBAL with 99.
  EXPECT_EQ(apn_getProfile(11).priority, 999) << "any other index: the unknown record";
  EXPECT_EQ(apn_getProfile(-1).priority, 999);
  EXPECT_STREQ(apn_getProfileName(11), "UNKNOWN");
}

// ---- best slot ------------------------------------------------------------------------

namespace {

// One selection case. With preferred at -1 the row checks what sim_init chose; otherwise it checks
// a later sim_selectBestSimCard call that starts from that state.
struct BestRow {
  const char* name;
  int firstBoot;  // the MCU byte, -1 unreadable
  const char* imsi0;
  int norm0;
  const char* imsi1;
  int norm1;
  std::int64_t age1;  // of slot 1's reading
  int preferred;      // -1: only the start-up choice
  int expected;
  const char* reason;
};

}  // namespace

TEST_F(SimTest, BestSlotTable) {
  // The rows sit on the edges of the rules. At start-up a better priority wins with a signal of 26
  // but loses with 25 or 20. A lone card is taken even with 5. For a preferred slot the signal
  // counts before priority: at 26 it stays, although the other card has priority 1 and 90; at 20
  // it gives way to 36 but not to 35.
  const BestRow rows[] = {
      {"first boot: the better priority has a bad signal", 1, simtest::kImsiTruphone, 40, simtest::kImsiTelenor, 20, 0,
       -1, 0, "Selecting current slot #0 with priority 2. Reason: bad signal on other (best) priority card 1."},
      {"first boot: the better priority has a good signal", 1, simtest::kImsiTruphone, 40, simtest::kImsiTelenor, 26, 0,
       -1, 1, "Selecting alternate slot #1 with priority 1. Reason: better priority than 2"},
      {"first boot: the current better priority is bad", 1, simtest::kImsiTelenor, 25, simtest::kImsiTruphone, 90, 0,
       -1, 1, "Selecting alternate slot #1 with priority 2. Reason: bad signal on other (best) priority card 1."},
      {"equal priorities favour the current slot", 1, simtest::kImsiKore, 30, simtest::kImsiKore, 90, 0, -1, 0,
       "Selecting current slot #0 with priority 3. Reason: better priority than 3"},
      {"only slot 1 holds a card", 1, "", 0, simtest::kImsiKore, 5, 0, -1, 1,
       "Selecting card 1, Only card slot 1 present"},
      {"no card", 1, "", 0, "", 0, 0, -1, 0, "Both card absent select None"},
      {"preferred bad, other 36 beats 25 + 10", -1, simtest::kImsiTruphone, 20, simtest::kImsiTelenor, 36, 0, 0, 1,
       "Selecting other sim 1 reason: bad preferred signal & good other signal"},
      {"preferred bad, other 35 is not better", -1, simtest::kImsiTruphone, 20, simtest::kImsiTelenor, 35, 0, 0, 0,
       "Selecting Preferred sim 0 reason: other not better"},
      {"preferred still good", -1, simtest::kImsiTelenor, 90, simtest::kImsiTruphone, 26, 0, 1, 1,
       "Selecting Preferred sim 1 reason: signal still good"},
      {"a day old reading is read again first", 1, simtest::kImsiKore, 60, simtest::kImsiKore, 60, kSimStaleSeconds + 1,
       -1, 1, "Selecting current slot #1 with priority 3"},
      {"under a day old is kept", 1, simtest::kImsiKore, 60, simtest::kImsiKore, 60, kSimStaleSeconds - 600, -1, 0,
       "Selecting current slot #0 with priority 3"},
  };
  for (const BestRow& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework calls SetUp once per test, not per row. The pair is run in this order because
    // a SetUp is already open here; the framework's own TearDown then closes the last row.
    TearDown();
    SetUp();
    clear_log();
    card(0, r.imsi0);
    card(1, r.imsi1);
    // The cell member outlives the manual TearDown and SetUp, so a row has to write every field in
    // which the rows differ, or it would inherit the previous row's values.
    cell.norm[0] = r.norm0;
    cell.norm[1] = r.norm1;
    cell.age[1] = r.age1;
    cell.firstBoot = r.firstBoot;
    ASSERT_EQ(sim_init(), 0);
    std::uint8_t chosen = sim_getSelectedSlot();
    if (r.preferred >= 0) {
      // The start-up selection has logged a reason of its own; without this the count below could
      // include it.
      clear_log();
      chosen = sim_selectBestSimCard(static_cast<std::uint8_t>(r.preferred));
    }
    EXPECT_EQ(chosen, r.expected);
    EXPECT_EQ(sim_getCurrentSlot(), r.expected) << "the chosen slot is the current one";
    EXPECT_EQ(log_count(r.reason), 1) << log_text();
    // This line names the slot being left. Discovery ends on slot 0, so reading slot 1 again logs
    // it once. The row one second over the limit then stays on slot 1, because equal priorities
    // favour the current slot. The fake reading is just as old the second time, so a count of 1
    // also shows that the refresh is not repeated.
    EXPECT_EQ(log_count("Switch sim card slot: 0"), r.age1 > kSimStaleSeconds ? 1 : 0);
  }
}

// ---- start-up flows -------------------------------------------------------------------

namespace {

// One boot: what the MCU byte and the saved file say, which holders are filled, and what the
// daemon must do with the radio as a result. Both holders get a card of the same carrier, so
// priority never decides between them.
struct InitRow {
  const char* name;
  int firstBoot;
  const char* saved;  // simData.cfg, nullptr none
  bool card0, card1;
  int norm0, norm1;
  bool cellular;
  int selected;
  std::vector<std::string> gpio;  // the GPIO 13 and CFUN calls in order
  const char* log;
  bool invalid;
};

// Slot 1 is visited first and slot 0 second, so slot 0 is current at the end and can be chosen
// without another radio cycle. The GPIO level equals the slot number, and it changes only between
// CFUN=0 and CFUN=1.
const std::vector<std::string> kDiscovery = {
    "Ql_GPIO_Init(13,1,0,0) = 0", "AT(AT+CFUN=0) = 0", "Ql_GPIO_SetLevel(13,1) = 0", "AT(AT+CFUN=1) = 0",
    "AT(AT+CFUN=0) = 0",          "Ql_GPIO_SetLevel(13,0) = 0", "AT(AT+CFUN=1) = 0"};
// The start from a saved choice of slot 1: one radio cycle and no visit to slot 0.
const std::vector<std::string> kSlot1Only = {"Ql_GPIO_Init(13,1,0,0) = 0", "AT(AT+CFUN=0) = 0",
                                             "Ql_GPIO_SetLevel(13,1) = 0", "AT(AT+CFUN=1) = 0"};
// Joins two expected call lists and drops the first entry of b, the GPIO init, because the pin is
// set up only once per start. kSlot1Only has 4 entries and kDiscovery 7, so the joined list has 4
// + 6 = 10. b must not be empty.
std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin() + 1, b.end());
  return a;
}

const char* kSaved1Good =
    R"({"selectedSimId":1,"simSlots":[{"ID":1,"cardState":1,"apnID":2,"connType":7,"RSSI":-70,"RSRP":-90,"Norm":60,"timestamp":1700000000}]})";
// Differs from the good one in RSRP and Norm. Its row still gives holder 1 a live signal of 60, so
// it is the saved reading that sends the daemon back to discovery.
const char* kSaved1Low =
    R"({"selectedSimId":1,"simSlots":[{"ID":1,"cardState":1,"apnID":2,"connType":7,"RSSI":-70,"RSRP":-120,"Norm":10,"timestamp":1700000000}]})";

}  // namespace

TEST_F(SimTest, InitFlows) {
  // Discovery is the fallback whenever the saved choice cannot be used: MCU byte unreadable, no
  // selectedSimId in the file, low saved signal, or an empty holder. With cellular disabled the
  // holders are still visited, but no slot is selected and the result stays 0xFF.
  const InitRow rows[] = {
      {"first boot discovers slot 1 then slot 0", 1, nullptr, true, true, 60, 60, true, 0, kDiscovery,
       "First SIM selection starting", false},
      {"MCU unreadable: discovery", -1, kSaved1Good, true, true, 60, 60, true, 0, kDiscovery,
       "Unable to read I2C, discovery will happen", false},
      {"saved slot with a good signal", 0, kSaved1Good, true, true, 60, 60, true, 1, kSlot1Only,
       "Not first boot read saved sim data", false},
      {"saved slot with a low signal: discovery again", 0, kSaved1Low, true, true, 60, 60, true, 0,
       then(kSlot1Only, kDiscovery), "Bad Signal on sim(1), redo discovery", false},
      {"saved slot now empty: discovery", 0, kSaved1Good, true, false, 60, 60, true, 0, then(kSlot1Only, kDiscovery),
       "Discovering sim slot 0", false},
      {"no saved choice", 0, R"({"apnList":"x"})", true, true, 60, 60, true, 0, kDiscovery,
       "Unable to read saved sim data, discovery will happen", false},
      {"no card at all", 1, nullptr, false, false, 60, 60, true, 0, kDiscovery, "Both card absent select None", true},
      {"cellular disabled", 1, nullptr, true, true, 60, 60, false, 0xFF, kDiscovery,
       "Cellular disabled; skip sim selection", false},
  };
  for (const InitRow& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    clear_log();
    // The file has to be written after SetUp, which creates the directories for it, and before
    // sim_init, which reads it.
    if (r.saved != nullptr) save(r.saved);
    card(0, r.card0 ? simtest::kImsiKore : "");
    card(1, r.card1 ? simtest::kImsiKore : "");
    cell.norm[0] = r.norm0;
    cell.norm[1] = r.norm1;
    cell.firstBoot = r.firstBoot;
    // SetUp puts the configuration back to its defaults, so the switch can only be set after it.
    config_update([&](config_t& c) { c.cellular = r.cellular; });
    EXPECT_FALSE(sim_isReady());
    ASSERT_EQ(sim_init(), 0);
    // Ready means that the selection has finished, not that a card was found: it also holds for
    // the rows without a card and with cellular disabled.
    EXPECT_TRUE(sim_isReady());
    EXPECT_EQ(sim_isSimInvalid(), r.invalid);
    EXPECT_EQ(sim_getSelectedSlot(), r.selected);
    // An exact comparison, so an extra radio cycle or a swapped GPIO call fails the row as well as
    // a missing one.
    EXPECT_EQ(calls({"Ql_GPIO", "AT(AT+CFUN"}), r.gpio);
    EXPECT_EQ(log_count(r.log), 1) << log_text();
    if (r.cellular && r.card0) {
      EXPECT_NE(saved().find("\"selectedSimId\":" + std::to_string(r.selected)), std::string::npos) << saved();
      // Profile 3 is the profileIdx of the KORE card that these rows put in the holder.
      EXPECT_EQ(modemsim::value("apn.3"), "VZWINTERNET") << "the carrier's APN is on its profile";
    }
    if (!r.cellular) {
      EXPECT_EQ(log_count("Check for stable signal"), 0);
    }
  }
}

TEST_F(SimTest, SlotSwitchReleasesTheClientBeforeTheRadioGoesDown) {
  card(0, simtest::kImsiKore);
  card(1, simtest::kImsiJt);
  cell.firstBoot = 1;
  ASSERT_EQ(sim_init(), 0);
  // Drops the calls of the start-up selection, so that the list below is exactly one switch.
  modemsim::clear_journal();
  sim_switchSimCard();
  EXPECT_EQ(sim_getCurrentSlot(), 1);
  // The SIM client is released before CFUN=0 and opened again after CFUN=1, so it never spans the
  // change of holder. The APN goes to profile 1, JT's profileIdx. The last command is there
  // because JT's record has requirePLMNClear set; its 24 hex digits fill the 12 bytes that it
  // announces.
  EXPECT_EQ(calls({"QL_MCM_SIM_Client", "AT(", "Ql_GPIO", "QL_APN"}),
            (std::vector<std::string>{
                "QL_MCM_SIM_Client_Deinit(20737) = 0", "AT(AT+CFUN=0) = 0", "Ql_GPIO_SetLevel(13,1) = 0",
                "AT(AT+CFUN=1) = 0", "QL_MCM_SIM_Client_Init() = 0", "QL_APN_Del(1) = 0", "QL_APN_Set(1,0,0,jtm2m) = 0",
                "AT(AT+QMBNCFG=\"deactivate\") = 0", "AT(AT+CRSM=214,28539,0,0,12,\"FFFFFFFFFFFFFFFFFFFFFFFF\") = 0"}));
  EXPECT_EQ(modemsim::value("sim1.fplmn"), "FFFFFFFFFFFFFFFFFFFFFFFF") << "JT needs the forbidden networks cleared";
  EXPECT_NE(modemsim::value("sim0.fplmn"), "FFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(sim_applyApn(), 1);
  // The other holder empties: the switch comes back.
  modemsim::set_value("sim0.present", "0");
  // The daemon still believes that slot 0 holds a card, so it goes there, finds none and returns.
  // The log line names the slot being left: once for the first switch from 0 to 1, and once for
  // this return.
  sim_switchSimCard();
  EXPECT_EQ(sim_getCurrentSlot(), 1);
  EXPECT_EQ(log_count("Switch sim card slot: 0"), 2) << log_text();
  // The failed visit has marked slot 0 as absent, so this time the switch is refused before the
  // radio is touched.
  sim_switchSimCard();
  EXPECT_EQ(log_count("Alternate card (0) absent, no point switching"), 1);
}

TEST_F(SimTest, RecordsForTheStatusReport) {
  card(0, simtest::kImsiTelenor);
  card(1, "");
  cell.firstBoot = 1;
  cell.norm[0] = 70;
  ASSERT_EQ(sim_init(), 0);
  char text[32];
  // Slot number 3 answers with the card of slot 0, the current one, whereas 2 is refused below.
  ASSERT_TRUE(sim_getSlotIccid(3, text, sizeof text));
  // The fixture's ICCID has 19 digits. Packed two to a byte, an odd count leaves one filler digit
  // F, which must not show up in the text.
  EXPECT_STREQ(text, "8900000000000000001") << "cut at the first F";
  ASSERT_TRUE(sim_getImsi(text, sizeof text));
  EXPECT_STREQ(text, simtest::kImsiTelenor);
  EXPECT_FALSE(sim_getSlotIccid(2, text, sizeof text));
  char tiny[4];
  EXPECT_FALSE(sim_getSlotIccid(0, tiny, sizeof tiny)) << "never cut";
  std::int32_t a = -1, b = -1;
  // Both outputs are required. They start at -1, so the 8 and the 0 below are values the call has
  // written; 0 stands for the empty slot and is no index of the carrier rows.
  EXPECT_EQ(sim_getCarrierIndices(&a, nullptr), 902);
  EXPECT_EQ(sim_getCarrierIndices(&a, &b), 0);
  EXPECT_EQ(a, 8);
  EXPECT_EQ(b, 0);
  json_object* sims = sim_toJson();
  // The rsrp comes from the fixture's signal of 70: (70 * 100 - 23200) / 165 = -98.18, cut to -98
  // by the integer division. The empty slot keeps its element, with -255 for both levels and the
  // unknown priority 999.
  EXPECT_STREQ(json_object_to_json_string_ext(sims, JSON_C_TO_STRING_PLAIN),
               R"([{"sim":"8900000000000000001","imsi":"240080000000003","state":"present","type":"LTE","priority":1,)"
               R"("profileIdx":1,"apn":"telenor.iot","rsrp":-98,"rssi":-70,"normalized":70},)"
               R"({"sim":"","imsi":"","state":"absent","type":"UNKNOWN","priority":999,"profileIdx":1,"apn":"",)"
               R"("rsrp":-255,"rssi":-255,"normalized":0}])");
  // The compared text belongs to the object, so it may be released only after the comparison.
  json_object_put(sims);
  EXPECT_EQ(sim_getRsrp(), -98) << "LTE: RSRP";
  // A slot number out of range falls back to 1, which is the empty holder here; the checks below
  // rely on that.
  sim_setCurrentSlot(7);
  EXPECT_EQ(sim_getCurrentSlot(), 1);
  EXPECT_EQ(log_count("Invalid sin card ID (7) using 1"), 1);
  EXPECT_EQ(sim_getRsrp(), -255) << "not LTE: RSSI";
  EXPECT_STREQ(sim_cardStateName(3), "uninitialized");
  EXPECT_STREQ(sim_cardStateName(9), "unknown");
  EXPECT_EQ(sim_getCardState(), kSimCardAbsent) << "slot 1 is current now";
}

// ---- PIN -------------------------------------------------------------------------------

TEST_F(SimTest, WrongPinNeverBlocksTheCard) {
  // The card's PIN is not the one the daemon delivers, and there is no setting file, so each
  // attempt that reaches the card costs one of its tries.
  card(0, simtest::kImsiKore, "11112222");
  card(1, "");
  cell.firstBoot = 1;
  // Boot 1: one attempt, whatever the switches do.
  ASSERT_EQ(sim_init(), 0);
  // Selecting the slot again must not try the refused PIN a second time: three selections would
  // otherwise use up the card.
  for (int i = 0; i < 3; ++i) sim_selectSlot(0, true);
  EXPECT_EQ(calls({"QL_MCM_SIM_VerifyPIN"}).size(), 1u);
  EXPECT_EQ(modemsim::value("sim0.tries"), "2");
  EXPECT_EQ(log_count("Unable to validate sim pin - 12"), 1);
  EXPECT_EQ(sim_getCurrent().imsi[0], '\0') << "no IMSI without the PIN";
  // Boots 2 and 3 and more: the card keeps its count; one more try, then none.
  for (int boot = 0; boot < 4; ++boot) {
    sim_resetForTest();
    ASSERT_EQ(sim_init(), 0);
  }
  EXPECT_EQ(calls({"QL_MCM_SIM_VerifyPIN"}).size(), 2u);
  EXPECT_EQ(modemsim::value("sim0.tries"), "1") << "never the last try";
  EXPECT_GE(log_count("Sim pin not tried: 1 tries left"), 1);
  std::string log = log_text();
  EXPECT_EQ(log.find("73085827"), std::string::npos) << "the PIN setting is never logged";
}

TEST_F(SimTest, PinRetriesOnlyWhatDidNotReachTheCard) {
  // tries is the card's counter before the start, transportFailures the number of verify calls
  // that fail before they reach the card, and calls the attempts expected in the journal.
  struct Row {
    const char* name;
    const char* cardPin;
    const char* setting;  // /etc/sim.pin, nullptr: the delivered one
    int tries;
    int transportFailures;
    int calls;
    const char* triesAfter;
    bool verified;
  };
  // Only a PIN that the card itself refuses costs a try. Two transport failures give three calls
  // and nine stop at five, both with the counter still at 3. A wrong PIN with two tries left is
  // sent once and leaves 1. The setting may end in a newline, but a text such as 12ab is never
  // sent.
  const Row rows[] = {
      {"delivered PIN", "73085827", nullptr, 3, 0, 1, "3", true},
      {"PIN from the setting", "24681357", "24681357\n", 3, 0, 1, "3", true},
      {"transport errors are retried", "24681357", "24681357", 3, 2, 3, "3", true},
      {"at most five calls", "24681357", "24681357", 3, 9, 5, "3", false},
      {"two tries left: one attempt", "24681357", "11111111", 2, 0, 1, "1", false},
      {"one try left: none", "24681357", "24681357", 1, 0, 0, "1", false},
      {"blocked card: none", "24681357", "24681357", 0, 0, 0, "0", false},
      {"a setting that is no PIN: none", "24681357", "12ab", 3, 0, 0, "3", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    clear_log();
    card(0, simtest::kImsiKore, r.cardPin);
    card(1, "");
    // Has to come before sim_init, which reads the counter to decide whether an attempt is
    // allowed.
    modemsim::set_value("sim0.tries", std::to_string(r.tries));
    if (r.setting != nullptr) {
      ASSERT_TRUE(testsupport::write_file(root.path(kSimPinPath), r.setting));
    }
    if (r.transportFailures > 0) modemsim::fail_call("QL_MCM_SIM_VerifyPIN", r.transportFailures, -1);
    cell.firstBoot = 1;
    ASSERT_EQ(sim_init(), 0);
    EXPECT_EQ(calls({"QL_MCM_SIM_VerifyPIN"}).size(), static_cast<std::size_t>(r.calls));
    EXPECT_EQ(modemsim::value("sim0.tries"), r.triesAfter);
    EXPECT_EQ(modemsim::value("sim0.verified"), r.verified ? "1" : "0");
    EXPECT_EQ(log_count("Sim pin - OK"), r.verified ? 1 : 0);
    EXPECT_EQ(sim_getCurrent().imsi[0] != '\0', r.verified);
    EXPECT_EQ(log_text().find(r.cardPin), std::string::npos);
  }
}

TEST_F(SimTest, SelectionsFromTwoThreadsDoNotInterleave) {
  card(0, simtest::kImsiKore);
  card(1, simtest::kImsiTruphone);
  cell.firstBoot = 1;
  ASSERT_EQ(sim_init(), 0);
  modemsim::clear_journal();
  // Switches slots while the loop below selects them explicitly, so both entry points compete for
  // the same radio.
  std::thread other([] {
    for (int i = 0; i < 5; ++i) sim_switchSimCard();
  });
  for (int i = 0; i < 5; ++i) sim_selectSlot(static_cast<std::uint8_t>(i & 1), true);
  // The journal is complete only after the join; reading it earlier could catch a selection half
  // done.
  other.join();
  // Each selection is CFUN 0, the GPIO, CFUN 1 and the card reads, whole.
  std::vector<std::string> seq = calls({"AT(AT+CFUN", "Ql_GPIO_SetLevel", "QL_MCM_SIM_GetCardStatus"});
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(seq.empty());
  // Takes one whole selection per round: three fixed calls, then however many status reads follow.
  // Had two selections mixed, a second CFUN=0 would stand where the GPIO or CFUN=1 is expected.
  for (std::size_t i = 0; i < seq.size();) {
    // Keeps seq[i + 1] and seq[i + 2] inside the list when the last group is cut short.
    ASSERT_LE(i + 3, seq.size());
    ASSERT_EQ(seq[i], "AT(AT+CFUN=0) = 0") << i;
    EXPECT_EQ(seq[i + 1].rfind("Ql_GPIO_SetLevel(13,", 0), 0u);
    EXPECT_EQ(seq[i + 2], "AT(AT+CFUN=1) = 0");
    i += 3;
    while (i < seq.size() && seq[i].rfind("QL_MCM_SIM_GetCardStatus", 0) == 0) ++i;
  }
}

// The sync thread waits for sim_isReady: false until the selection ran.
TEST_F(SimTest, ReadyOnceTheSelectionRan) {
  EXPECT_FALSE(sim_isReady());
  card(1, "");
  cell.firstBoot = 1;
  ASSERT_EQ(sim_init(), 0);
  EXPECT_TRUE(sim_isReady());
}

TEST_F(SimTest, ScenarioFileChangesReachTheNextSelection) {
  card(0, simtest::kImsiKore);
  card(1, "");
  cell.firstBoot = 1;
  ASSERT_EQ(sim_init(), 0);
  EXPECT_EQ(sim_getSlot(1).cardState, kSimCardAbsent);
  // A card goes into holder 1 while the daemon runs.
  ASSERT_TRUE(testsupport::write_file(root.path(modemsim::kStatePath),
                                      std::string("sim1.present=1\nsim1.imsi=") + simtest::kImsiJt + "\n"));
  // The record made at start-up says absent; selecting the slot reads the holder again and
  // replaces it, with no restart.
  sim_selectSlot(1, true);
  sim_slot s = sim_getSlot(1);
  EXPECT_EQ(s.cardState, kSimCardPresent);
  EXPECT_STREQ(s.imsi, simtest::kImsiJt);
  EXPECT_EQ(s.apnId, 7);
  EXPECT_EQ(modemsim::value("apn.1"), "jtm2m");
}

TEST_F(SimTest, SelectionWaitsGoThroughTheCellularSleep) {
  // Static, so that the lambda can reach it without a capture; it is cleared because it would
  // outlive a repeated run.
  static std::vector<std::int64_t> waits;
  waits.clear();
  // Records the wait and returns at once, so the test does not spend the two seconds.
  sim_testSeam().cell_sleepMs = [](std::int64_t ms) {
    waits.push_back(ms);
    return true;
  };
  // Two failures followed by a success give exactly two retry waits of 500 ms.
  modemsim::fail_call("QL_MCM_SIM_Client_Init", 2, -1);
  sim_selectSlot(0, true);
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 500, 500})) << "the radio's second, then two client retries";
}
