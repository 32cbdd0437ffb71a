// Device-management client over the modem stand-in. The client, once open,
// stays open for the process, so the steps run in order in one test.
#include "uplinkd/cell/modem_dm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

class ModemDm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(root.path("/proc/mounts"), "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
    mkdir(root.path("/usrdata").c_str(), 0755);
    log_resetLink();
    ASSERT_EQ(log_init(), 0);
    log_setLevel(LOG_DEBUG);
    modemsim::reset();
  }
  void TearDown() override {
    log_setLevel(LOG_WARNING);
    modemsim::reset();
  }
  // The log lines written since the last call, without their time stamps.
  std::vector<std::string> logged() {
    std::string text = read_file(root.path(kLogFlashPath));
    std::vector<std::string> out;
    std::istringstream in(text.substr(seen_));
    seen_ = text.size();
    for (std::string l; std::getline(in, l);) {
      std::size_t close = l.find(']');
      if (!l.empty() && l.back() == '\r') l.pop_back();
      out.push_back(close == std::string::npos ? l : l.substr(close + 1));
    }
    return out;
  }
  std::vector<std::string> calls() {
    auto j = modemsim::journal();
    modemsim::clear_journal();
    return j;
  }

  testsupport::TempDeviceRoot root;
  std::size_t seen_ = 0;
};

}  // namespace

TEST_F(ModemDm, ClientIdentityAndLimits) {
  // No client: four tries, then every read gives up without a call.
  modemsim::fail_call("QL_MCM_DM_Client_Init", 4, -8);
  EXPECT_EQ(modem_initDmClient(), ERR_INIT);
  EXPECT_EQ(logged(), std::vector<std::string>(4, "ERROR: modem: Fail to intialize DM Client - -8"));
  EXPECT_EQ(modem_readFirmware(), ERR_INIT);
  EXPECT_EQ(calls(), std::vector<std::string>(4, "QL_MCM_DM_Client_Init() = -8"));

  // Three failures, then the fourth try opens it; the identity is read.
  modemsim::fail_call("QL_MCM_DM_Client_Init", 3, -8);
  modemsim::set_value("imei", "490154203237518");
  modemsim::set_value("firmware", "EG91EXGAR08A01M4G");
  EXPECT_EQ(modem_readIdentity(), ERR_NONE);
  EXPECT_STREQ(modem_getImei(), "490154203237518");
  EXPECT_STREQ(modem_getFirmwareRevision(), "EG91EXGAR08A01M4G");
  std::vector<std::string> want(3, "ERROR: modem: Fail to intialize DM Client - -8");
  want.insert(want.end(), {"INFO: modem: DM Client initialized", "INFO: modem: IMEI: 490154203237518",
                           "INFO: modem: Firmware: EG91EXGAR08A01M4G"});
  EXPECT_EQ(logged(), want);
  std::vector<std::string> wantCalls(3, "QL_MCM_DM_Client_Init() = -8");
  wantCalls.insert(wantCalls.end(), {"QL_MCM_DM_Client_Init() = 0", "QL_MCM_DM_GetSerialNumbers(1) = 0",
                                     "QL_MCM_DM_GetFirmware(1) = 0"});
  EXPECT_EQ(calls(), wantCalls);

  // An open client is kept.
  EXPECT_EQ(modem_initDmClient(), ERR_NONE);
  EXPECT_TRUE(calls().empty());

  // Lengths: 32 IMEI characters and 256 firmware characters are kept, one
  // more is not (the last value stays).
  struct Case {
    std::string imei, firmware;
    int result;
    std::string keptImei, keptFirmware;
  } cases[] = {
      {std::string(32, '1'), std::string(256, 'F'), ERR_NONE, std::string(32, '1'), std::string(256, 'F')},
      {std::string(33, '2'), "EG91NAR1", ERR_RANGE, std::string(32, '1'), "EG91NAR1"},
      {"352099001761481", std::string(257, 'G'), ERR_RANGE, "352099001761481", "EG91NAR1"},
  };
  for (const auto& k : cases) {
    modemsim::set_value("imei", k.imei);
    modemsim::set_value("firmware", k.firmware);
    EXPECT_EQ(modem_readIdentity(), k.result) << k.imei.size() << " " << k.firmware.size();
    EXPECT_EQ(modem_getImei(), k.keptImei);
    EXPECT_EQ(modem_getFirmwareRevision(), k.keptFirmware);
  }
  logged();

  // Failed reads log the SDK's code; the firmware is still read after a
  // failed IMEI.
  modemsim::fail_call("QL_MCM_DM_GetSerialNumbers", 1, -3);
  EXPECT_EQ(modem_readIdentity(), -3);
  EXPECT_EQ(logged(), (std::vector<std::string>{"ERROR: modem: Get IMEI error: -3", "INFO: modem: IMEI: 352099001761481",
                                                "INFO: modem: Firmware: EG91NAR1"}));
  modemsim::fail_call("QL_MCM_DM_GetFirmware", 1, -4);
  EXPECT_EQ(modem_readIdentity(), -4);
  EXPECT_EQ(logged(), (std::vector<std::string>{"ERROR: modem: Get device Rev ID error: -4"}));
}
