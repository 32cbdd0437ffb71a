// The SIM holders of the modem SDK stand-in: the holder choice by GPIO 13
// taken over at CFUN 0 to 1, PIN tries, the card texts, the APN profiles and
// whether a data call could come up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/modem/modem_sdk.h"
#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"

namespace {

class SimCard : public ::testing::Test {
 protected:
  void SetUp() override {
    modemsim::reset();
    ASSERT_EQ(QL_MCM_SIM_Client_Init(&client), 0);
    ASSERT_EQ(Ql_GPIO_Init(13, 1, 0, 0), 0);
  }
  void TearDown() override { modemsim::reset(); }
  // Keeps two answers apart: the EXPECT fails the test when the SIM part does not take the command
  // at all, while the return value tells whether a command it took was answered with OK.
  bool at(const std::string& cmd) {
    std::string reply;
    EXPECT_TRUE(modemsim::sim_card_at_command(cmd, &reply)) << cmd;
    return reply == "OK\r\n";
  }
  // The level is moved while the radio is off, because the holder is read at the step from CFUN 0
  // to 1. Used with the holder already chosen, this is a plain power cycle of the card.
  void to_holder(int holder) {
    ASSERT_TRUE(at("AT+CFUN=0\r"));
    ASSERT_EQ(Ql_GPIO_SetLevel(13, holder), 0);
    ASSERT_TRUE(at("AT+CFUN=1\r"));
  }
  ModemSimCardStatus status() {
    ModemSimCardStatus st{};
    EXPECT_EQ(QL_MCM_SIM_GetCardStatus(client, QL_SIM_SLOT_1, &st), 0);
    return st;
  }
  std::string imsi() {
    char out[kModemImsiMax + 1] = "";
    return QL_MCM_SIM_GetIMSI(client, QL_SIM_SLOT_1, out, sizeof out) == 0 ? out : "<failed>";
  }
  int verify(const char* pin) {
    // The length travels in its own field beside the text. The empty braces zero the PIN buffer
    // before the text is copied in.
    ModemSimVerifyPin v{QL_SIM_SLOT_1, QL_SIM_APP_USIM, QL_SIM_PIN_ID_PIN1, static_cast<std::uint32_t>(std::strlen(pin)), {}};
    std::snprintf(v.pin, sizeof v.pin, "%s", pin);
    return QL_MCM_SIM_VerifyPIN(client, &v);
  }
  int set_apn(int idx, const char* apn) {
    ModemApnProfile p{};
    p.profileIdx = static_cast<std::uint8_t>(idx);
    std::snprintf(p.apn, sizeof p.apn, "%s", apn);
    return QL_APN_Set(&p);
  }

  testsupport::TempDeviceRoot root;
  ModemClient client = 0;
};

}  // namespace

TEST_F(SimCard, HolderIsTakenOverOnlyWhenTheRadioComesBack) {
  modemsim::set_value("sim1.present", "1");
  modemsim::set_value("sim1.imsi", "311480000000001");
  EXPECT_EQ(imsi(), "310690123456789") << "holder 0 at power-on";
  ASSERT_EQ(Ql_GPIO_SetLevel(13, 1), 0);
  EXPECT_EQ(imsi(), "310690123456789") << "the GPIO alone changes nothing";
  ASSERT_TRUE(at("AT+CFUN=0"));
  EXPECT_EQ(status().cardState, QL_SIM_CARD_STATE_ABSENT) << "radio off: no card";
  // -1 means that no holder has a usable card.
  EXPECT_EQ(modemsim::sim_card_ready_holder(), -1);
  ASSERT_TRUE(at("AT+CFUN=1"));
  EXPECT_EQ(modemsim::value("holder"), "1");
  EXPECT_EQ(imsi(), "311480000000001");
  ASSERT_TRUE(at("AT+CFUN=1"));
  ASSERT_EQ(Ql_GPIO_SetLevel(13, 0), 0);
  ASSERT_TRUE(at("AT+CFUN=1"));
  EXPECT_EQ(modemsim::value("holder"), "1") << "1 to 1 is no power-up";
  to_holder(0);
  // Unlike the holder choice, taking the card out shows at once, without a CFUN cycle.
  modemsim::set_value("sim0.present", "0");
  EXPECT_EQ(status().cardState, QL_SIM_CARD_STATE_ABSENT);
  std::string reply;
  // A false return means the command is not one for the SIM part, which is why this call does not
  // go through at().
  EXPECT_FALSE(modemsim::sim_card_at_command("AT+CSQ", &reply));
}

// Follows the tries from 3 to 2 after one wrong PIN, back to 3 after the right one, and to 0 after
// three wrong ones. A power cycle in between drops the verification.
TEST_F(SimCard, PinTriesLiveWithTheCardAndThePinStaysOutOfTheJournal) {
  modemsim::set_value("sim0.pin", "24681357");
  to_holder(0);
  EXPECT_EQ(status().pinState, QL_SIM_PIN_STATE_NOT_VERIFIED);
  EXPECT_EQ(imsi(), "<failed>") << "no IMSI before the PIN";
  EXPECT_EQ(verify("11111111"), QL_SIM_ERR_INCORRECT_PIN);
  EXPECT_EQ(status().pinRetries, 2u);
  EXPECT_EQ(verify("24681357"), 0);
  EXPECT_EQ(status().pinState, QL_SIM_PIN_STATE_VERIFIED);
  EXPECT_EQ(status().pinRetries, 3u) << "a right PIN gives the tries back";
  EXPECT_EQ(imsi(), "310690123456789");
  to_holder(0);
  EXPECT_EQ(status().pinState, QL_SIM_PIN_STATE_NOT_VERIFIED) << "powered up again: PIN again";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify("00000000"), QL_SIM_ERR_INCORRECT_PIN);
  EXPECT_EQ(status().pinState, QL_SIM_PIN_STATE_BLOCKED);
  // At 0 tries the right PIN gets the same error as a wrong one.
  EXPECT_EQ(verify("24681357"), QL_SIM_ERR_INCORRECT_PIN) << "blocked: only the PUK helps";
  EXPECT_EQ(modemsim::value("sim0.tries"), "0");
  // Wrong guesses are kept out as well as the real PIN.
  for (const std::string& line : modemsim::journal()) {
    EXPECT_EQ(line.find("24681357"), std::string::npos) << line;
    EXPECT_EQ(line.find("00000000"), std::string::npos) << line;
  }
  // The scenario file gives the card new tries while it runs.
  ASSERT_TRUE(testsupport::write_file(root.path(modemsim::kStatePath), "sim0.tries=3\n"));
  // The status call itself picks up the changed file, so no reset or power cycle is needed.
  EXPECT_EQ(status().pinRetries, 3u);
}

TEST_F(SimCard, IccidIsPaddedAndFplmnWrittenOnlyOnAReadyCard) {
  char iccid[kModemIccidMax + 1] = "";
  ASSERT_EQ(QL_MCM_SIM_GetICCID(client, QL_SIM_SLOT_1, iccid, sizeof iccid), 0);
  // 19 digits plus the filler F make 20 characters.
  EXPECT_STREQ(iccid, "8944477100001234567F");
  // Eight bytes cannot hold the 20 characters, and the call fails instead of returning a shortened
  // number.
  char tiny[8];
  EXPECT_NE(QL_MCM_SIM_GetICCID(client, QL_SIM_SLOT_1, tiny, sizeof tiny), 0) << "never cut";
  // The 12 counts bytes, so the data must be 24 hex digits. The later "FFFF" is only two bytes and
  // is refused.
  const std::string ff = "AT+CRSM=214,28539,0,0,12,\"FFFFFFFFFFFFFFFFFFFFFFFF\"\r";
  EXPECT_TRUE(at(ff));
  EXPECT_EQ(modemsim::value("sim0.fplmn"), "FFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_FALSE(at("AT+CRSM=214,28539,0,0,12,\"FFFF\""));
  // A value different from the one in the command, so a write that slipped through would be seen.
  modemsim::set_value("sim0.fplmn", "64F00064F01064F020FFFFFF");
  // Setting a PIN makes the running card unready at once.
  modemsim::set_value("sim0.pin", "1234");
  EXPECT_FALSE(at(ff)) << "PIN not given";
  EXPECT_EQ(modemsim::value("sim0.fplmn"), "64F00064F01064F020FFFFFF");
  EXPECT_NE(QL_MCM_SIM_GetICCID(client + 1, QL_SIM_SLOT_1, iccid, sizeof iccid), 0) << "no such client";
  EXPECT_EQ(QL_MCM_SIM_Client_Deinit(client), 0);
  EXPECT_NE(QL_MCM_SIM_GetICCID(client, QL_SIM_SLOT_1, iccid, sizeof iccid), 0) << "client released";
}

// Removes one obstacle at a time and checks the reason given: no APN, then an APN the network
// refuses, then success, then a PIN that was not entered.
TEST_F(SimCard, DataCallNeedsAReadyCardAndAnAcceptedApn) {
  std::string why;
  EXPECT_FALSE(modemsim::sim_card_data_ok(3, &why));
  EXPECT_EQ(why, "no APN on the profile");
  // This is the APN the network accepts for the card. The profile's own APN is set separately and
  // must match it.
  modemsim::set_value("sim0.apn", "VZWINTERNET");
  ASSERT_EQ(set_apn(3, "wrong.apn"), 0);
  EXPECT_FALSE(modemsim::sim_card_data_ok(3, &why));
  EXPECT_EQ(why, "APN refused by the network");
  ASSERT_EQ(set_apn(3, "VZWINTERNET"), 0);
  EXPECT_EQ(modemsim::value("apn.3"), "VZWINTERNET");
  EXPECT_TRUE(modemsim::sim_card_data_ok(3, &why)) << why;
  EXPECT_FALSE(modemsim::sim_card_data_ok(1)) << "another profile";
  modemsim::set_value("sim0.pin", "1234");
  EXPECT_FALSE(modemsim::sim_card_data_ok(3, &why));
  EXPECT_EQ(why, "PIN required");
  ASSERT_EQ(QL_APN_Del(3), 0);
  EXPECT_EQ(modemsim::value("apn.3"), "");
  // Profile numbers 0 and 17 are refused, whatever the APN.
  EXPECT_NE(set_apn(0, "x"), 0);
  EXPECT_NE(set_apn(17, "x"), 0);
  EXPECT_NE(Ql_GPIO_SetLevel(14, 1), 0) << "a line never configured";
  EXPECT_NE(Ql_GPIO_Init(145, 1, 0, 0), 0);
}
