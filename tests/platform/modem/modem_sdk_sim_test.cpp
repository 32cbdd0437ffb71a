// The modem SDK stand-in: state from the API and from the state file,
// journal in memory and in its file, injected failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/modem_sdk.h"
#include "platform/modem/modem_sim.h"
#include "platform/pty.h"
#include "tests/support/test_support.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// The simulator is global, so each test starts and ends with a reset. Its state and journal files
// live under root, which outlives both resets.
class ModemSim : public ::testing::Test {
 protected:
  void SetUp() override { modemsim::reset(); }
  void TearDown() override { modemsim::reset(); }
  void state(const std::string& text) { ASSERT_TRUE(write_file(root.path(modemsim::kStatePath), text)); }
  // Turns a failed call into the text "<failed>", so a test can check result and value in one
  // comparison. Each use also adds an entry to the journal.
  std::string imei(ModemClient c) {
    ModemDmSerials s{};
    return QL_MCM_DM_GetSerialNumbers(c, &s) == 0 ? s.imei : "<failed>";
  }
  std::string firmware(ModemClient c) {
    ModemDmFirmware f{};
    return QL_MCM_DM_GetFirmware(c, &f) == 0 ? f.revision : "<failed>";
  }
  ModemClient client() {
    ModemClient c = 0;
    EXPECT_EQ(QL_MCM_DM_Client_Init(&c), 0);
    return c;
  }

  testsupport::TempDeviceRoot root;
};

}  // namespace

TEST_F(ModemSim, DefaultsAndClients) {
  ModemClient none = 0;
  EXPECT_EQ(imei(none), "<failed>") << "no client opened yet";
  // Handles count up from 1, so a is 1, b is 2 and b + 1 was never opened. The journal below shows
  // these numbers.
  ModemClient a = client(), b = client();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(imei(a), modemsim::kDefaultImei);
  EXPECT_EQ(firmware(b), modemsim::kDefaultFirmware);
  EXPECT_EQ(firmware(b + 1), "<failed>");
  EXPECT_EQ(QL_MCM_DM_Client_Init(nullptr), -1);
  EXPECT_EQ(ql_adc_show(1), 1000);
  EXPECT_EQ(ql_adc_show(0), -1) << "a channel without a value";
  EXPECT_EQ(modemsim::journal(),
            (std::vector<std::string>{"QL_MCM_DM_GetSerialNumbers(0) = -1", "QL_MCM_DM_Client_Init() = 0",
                                      "QL_MCM_DM_Client_Init() = 0", "QL_MCM_DM_GetSerialNumbers(1) = 0",
                                      "QL_MCM_DM_GetFirmware(2) = 0", "QL_MCM_DM_GetFirmware(3) = -1",
                                      "QL_MCM_DM_Client_Init() = -1", "ql_adc_show(1) = 1000",
                                      "ql_adc_show(0) = -1"}));
  // The file holds the same entries as the journal in memory, in the same order, one on each line.
  EXPECT_EQ(read_file(root.path(modemsim::kJournalPath)),
            "QL_MCM_DM_GetSerialNumbers(0) = -1\nQL_MCM_DM_Client_Init() = 0\nQL_MCM_DM_Client_Init() = 0\n"
            "QL_MCM_DM_GetSerialNumbers(1) = 0\nQL_MCM_DM_GetFirmware(2) = 0\nQL_MCM_DM_GetFirmware(3) = -1\n"
            "QL_MCM_DM_Client_Init() = -1\nql_adc_show(1) = 1000\nql_adc_show(0) = -1\n");
  modemsim::clear_journal();
  EXPECT_TRUE(modemsim::journal().empty());
}

// The rows run in order against one simulator, so a refused value must leave the one set by an
// earlier row. After 64 nines are refused, the IMEI still reads as the 63 from the row before. For
// the fail keys the value is a count and a result: a lone -1 reads back as "-1:-1", and a count of
// 0 removes the failure.
TEST_F(ModemSim, SetValues) {
  struct Case {
    std::string key, value;
    bool ok;
    std::string read;
  } cases[] = {
      {"imei", "490154203237518", true, "490154203237518"},
      {"imei", std::string(63, '9'), true, std::string(63, '9')},
      {"imei", std::string(64, '9'), false, std::string(63, '9')},  // does not fit the record
      {"firmware", std::string(511, 'F'), true, std::string(511, 'F')},
      {"firmware", std::string(512, 'F'), false, std::string(511, 'F')},
      {"adc.1", "3505", true, "3505"},
      {"adc.1", "-7", true, "-7"},
      {"adc.1", "12x", false, "-7"},
      {"adc.1", "", true, ""},
      {"adc.x", "1", false, ""},
      {"fail.ql_adc_show", "2:-9", true, "2:-9"},
      {"fail.ql_adc_show", "-1", true, "-1:-1"},
      {"fail.ql_adc_show", "0", true, ""},
      {"fail.ql_adc_show", "two", false, ""},
      {"colour", "blue", false, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(modemsim::set_value(k.key, k.value), k.ok) << k.key << "=" << k.value;
    EXPECT_EQ(modemsim::value(k.key), k.read) << k.key << "=" << k.value;
  }
}

TEST_F(ModemSim, StateFileIsReadWhenItChanges) {
  // The comment line and the line without a key are passed over and do not spoil the values around
  // them.
  state("# the world's modem\nimei=111111111111116\nadc.1=250\nadc.2=3300\nnonsense\n");
  ModemClient c = client();
  EXPECT_EQ(imei(c), "111111111111116");
  EXPECT_EQ(ql_adc_show(2), 3300);
  // Values set in between hold until the file changes again.
  modemsim::set_value("adc.1", "700");
  EXPECT_EQ(ql_adc_show(1), 700);
  state("imei=222222222222224\n");
  EXPECT_EQ(imei(c), "222222222222224");
  EXPECT_EQ(ql_adc_show(1), 700) << "keys the file leaves out keep their values";
  // A vanished file is no change to apply: the last values stay.
  unlink(root.path(modemsim::kStatePath).c_str());
  EXPECT_EQ(imei(c), "222222222222224");
}

// The numbers are the count, the result and the good calls before it, an order that differs from
// the media simulator's fail_call.
TEST_F(ModemSim, InjectedFailures) {
  // After one good call, the next two fail with -3; then all good again.
  modemsim::fail_call("QL_MCM_DM_Client_Init", 2, -3, 1);
  ModemClient c = 0;
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) results.push_back(QL_MCM_DM_Client_Init(&c));
  EXPECT_EQ(results, (std::vector<int>{0, -3, -3, 0}));
  // Calls one and four succeeded, so the second handle is the last one given out.
  EXPECT_EQ(c, 2u) << "failed calls open no client";

  // With a count of -1 the failure lasts until clear_failures.
  modemsim::fail_call("QL_MCM_DM_GetFirmware", -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(firmware(c), "<failed>");
  EXPECT_EQ(imei(c), modemsim::kDefaultImei) << "only the named call fails";
  modemsim::clear_failures();
  EXPECT_EQ(firmware(c), modemsim::kDefaultFirmware);

  // From the state file, counted from when the file was read.
  state("fail.ql_adc_show=1:-42\n");
  // The file's "1:-42" fails one call with -42, and the next call gives the default reading again.
  EXPECT_EQ(ql_adc_show(1), -42);
  EXPECT_EQ(ql_adc_show(1), 1000);
  auto j = modemsim::journal();
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[j.size() - 2], "ql_adc_show(1) = -42");
}

// Four threads of 50 rounds with two calls each must leave 400 journal entries. They open 200
// clients, so the next handle is 201. A lost update in either the journal or the handle counter
// would show in these numbers.
TEST_F(ModemSim, CallsFromThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        ModemClient c = 0;
        QL_MCM_DM_Client_Init(&c);
        ql_adc_show(1);
      }
    });
  }
  // The joins come first, so the journal is complete when it is counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(modemsim::journal().size(), 400u);
  ModemClient c = 0;
  QL_MCM_DM_Client_Init(&c);
  EXPECT_EQ(c, 201u);
}

// What the ISP sent while the Modem's program was not running never reaches
// the program that opens the UART next; what comes after the open does.
TEST_F(ModemSim, UartOpensEmpty) {
  platform::PtyPair isp;
  ASSERT_EQ(platform::pty_open(isp), 0);
  ASSERT_EQ(platform::pty_link(isp, "/dev/ttyHS0"), 0);
  // The pseudo-terminal holds these bytes although nobody has opened the other end, so the open
  // has to discard them.
  ASSERT_EQ(::write(isp.master.get(), "stale", 5), 5);
  int fd = Ql_UART_Open("/dev/ttyHS0", 115200, FC_NONE);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(::write(isp.master.get(), "fresh", 5), 5);
  // The exact match proves both halves: "stale" is gone and nothing written after the open was
  // lost.
  EXPECT_EQ(testsupport::read_until_quiet(fd), "fresh");
  ASSERT_EQ(::write(fd, "answer", 6), 6);
  EXPECT_EQ(testsupport::read_until_quiet(isp.master.get()), "answer");
  EXPECT_EQ(Ql_UART_Close(fd), 0);
}

// The AT port's link left by a program before this one (ended by a power
// cut) may point at a pty that belongs to another program by now: the open
// answers from a responder of its own, and nothing reaches that pty. A
// responder this program started is kept.
TEST_F(ModemSim, AtPortLeftByAnEndedProgramIsReplaced) {
  platform::PtyPair other;
  ASSERT_EQ(platform::pty_open(other), 0);
  ASSERT_EQ(platform::pty_link(other, modemsim::kAtPortPath), 0);
  int fd = Ql_UART_Open(modemsim::kAtPortPath, 115200, FC_NONE);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(::write(fd, "AT\r", 3), 3);
  EXPECT_NE(testsupport::read_until_quiet(fd).find("OK"), std::string::npos);
  EXPECT_EQ(testsupport::read_until_quiet(other.master.get()), "");
  EXPECT_EQ(Ql_UART_Close(fd), 0);
  modemsim::at_clear_commands();
  fd = Ql_UART_Open(modemsim::kAtPortPath, 115200, FC_NONE);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(::write(fd, "AT+CSQ\r", 7), 7);
  EXPECT_NE(testsupport::read_until_quiet(fd).find("\r\n"), std::string::npos);
  EXPECT_EQ(modemsim::at_commands(), std::vector<std::string>{"AT+CSQ"}) << "the same responder";
  EXPECT_EQ(Ql_UART_Close(fd), 0);
  modemsim::at_stop();
}
