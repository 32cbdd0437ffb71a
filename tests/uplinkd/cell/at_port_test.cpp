// sendATCommand against the stand-in's scripted responder on a real pty.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/simtime.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/cell/cell_test_root.h"

namespace {

using uplinkdtest::CellTest;

class AtPort : public CellTest {
 protected:
  int count_commands(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : modemsim::at_commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(AtPort, OkErrorAndSilence) {
  scenario(modemsim::kAtScriptPath,
           "AT+TEST1 => \\r\\n+TEST1: 7\\r\\n\\r\\nOK\\r\\n\n"
           "AT+TEST2 => \\r\\n+CME ERROR: 10\\r\\n\n"
           "AT+TEST3 => silent\n");
  char reply[kAtReplySize + 1];
  EXPECT_EQ(sendATCommandReply("AT+TEST1\r", 10, "OK", "ERROR", true, reply, sizeof reply, false), 1);
  EXPECT_NE(std::strstr(reply, "+TEST1: 7"), nullptr) << reply;

  // The error text with retry off: -2 at the first check, sent once.
  std::int64_t t0 = platform::mono_ms();
  EXPECT_EQ(sendATCommand("AT+TEST2\r", 10, "OK", "ERROR", false), -2);
  EXPECT_LT(platform::mono_ms() - t0, 1000 + 500);
  EXPECT_EQ(count_commands("AT+TEST2"), 1);

  // Retry on: written again at each of the three checks until the time-out.
  EXPECT_EQ(sendATCommand("AT+TEST2\r", 4, "OK", "ERROR", true), -1);
  // (The responder may record the last rewrite a moment after the return.)
  testsupport::wait_until([&] { return count_commands("AT+TEST2") >= 1 + 1 + 3; }, std::chrono::seconds(5));
  EXPECT_EQ(count_commands("AT+TEST2"), 1 + 1 + 3);
  EXPECT_GT(log_count("sendATCommand: AT failed"), 0);

  // The last rewrite's late ERROR is taken by a command that expects it,
  // so that it cannot reach the silent one below.
  sendATCommand("AT+TEST1\r", 10, "OK", "ERROR", true);

  // Silence: time-out 10 gives up after nine one-second checks.
  t0 = platform::mono_ms();
  EXPECT_EQ(sendATCommand("AT+TEST3\r", 10, "OK", "ERROR", true), -1);
  std::int64_t elapsed = platform::mono_ms() - t0;
  EXPECT_GE(elapsed, 9000);
  EXPECT_LT(elapsed, 9000 + 5000);
  EXPECT_EQ(count_commands("AT+TEST3"), 1);
  // Time-outs of 1 or less make no check.
  EXPECT_EQ(sendATCommand("AT+TEST1\r", 1, "OK", "ERROR", true), -1);
}

TEST_F(AtPort, SplitReplyKeepsItsDataLine) {
  // A reply in many pieces: the data line is still there when OK arrives.
  scenario(modemsim::kAtScriptPath, "AT+QNVFR= => [split=3,gap=200] \\r\\n+QNVFR: 02\\r\\n\\r\\nOK\\r\\n\n");
  char reply[kAtReplySize + 1];
  ASSERT_EQ(sendATCommandReply("AT+QNVFR=\"x\"\r", 10, "OK", "ERROR", true, reply, sizeof reply, false), 1);
  // (OK is seen as soon as its last letter came.)
  EXPECT_EQ(std::string(reply).substr(0, 18), "\r\n+QNVFR: 02\r\n\r\nOK");
}

TEST_F(AtPort, ReplyOverTheBufferKeepsItsEnd) {
  scenario(modemsim::kAtScriptPath, "AT+BIG => \\r\\n+BIG: {fill:3000}\\r\\n\\r\\nOK\\r\\n\n");
  char reply[kAtReplySize + 100];
  ASSERT_EQ(sendATCommandReply("AT+BIG\r", 10, "OK", "ERROR", true, reply, sizeof reply, false), 1);
  EXPECT_EQ(std::strlen(reply), kAtReplySize);
  EXPECT_EQ(std::string(reply).substr(kAtReplySize - 6), "\r\nOK\r\n");
  EXPECT_TRUE(uartModem_replyOverflowed());
  // The next command starts with an empty buffer.
  ASSERT_EQ(sendATCommandReply("AT\r", 10, "OK", "ERROR", true, reply, sizeof reply, false), 1);
  EXPECT_STREQ(reply, "\r\nOK\r\n");
  EXPECT_FALSE(uartModem_replyOverflowed());
}

TEST_F(AtPort, ConcurrentCommandsGetTheirOwnReplies) {
  scenario(modemsim::kAtScriptPath,
           "AT+ONE => [split=4,gap=100] \\r\\n+ONE: 1\\r\\nOK\\r\\n\n"
           "AT+TWO => \\r\\n+TWO: 2\\r\\nOK\\r\\n\n");
  std::string one, two;
  auto run = [](const char* command, std::string* out) {
    for (int i = 0; i < 5; ++i) {
      char reply[kAtReplySize + 1];
      if (sendATCommandReply(command, 10, "OK", "ERROR", true, reply, sizeof reply, false) != 1) return;
      *out += reply;
    }
  };
  std::thread a(run, "AT+ONE\r", &one);
  std::thread b(run, "AT+TWO\r", &two);
  a.join();
  b.join();
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "\r\n+ONE: 1\r\nOK\r\n";
  EXPECT_EQ(one, expected);
  EXPECT_EQ(two.find("+ONE"), std::string::npos);
  EXPECT_EQ(one.find("+TWO"), std::string::npos);
}

TEST_F(AtPort, SecretCommandIsNotLogged) {
  char reply[64];
  EXPECT_EQ(sendATCommandReply("AT+QLBSCFG=\"token\",\"Dn8Vk\"\r", 10, "OK", "ERROR", false, reply, sizeof reply, true),
            -2);
  EXPECT_EQ(log_count("Dn8Vk"), 0);
  EXPECT_GT(log_count("<secret>"), 0);
  // Nor its echo in the reply, answered or refused (and retried).
  for (const char* answer : {"OK", "ERROR"}) {
    scenario(modemsim::kAtScriptPath, std::string("AT+QLBSCFG= => AT+QLBSCFG=\"token\",\"Dn8Vk\"\\r\\r\\n") + answer +
                                          "\\r\\n\n");
    EXPECT_EQ(sendATCommandReply("AT+QLBSCFG=\"token\",\"Dn8Vk\"\r", 3, "OK", "ERROR", true, reply, sizeof reply, true),
              std::string(answer) == "OK" ? 1 : -1);
    EXPECT_NE(std::string(reply).find("Dn8Vk"), std::string::npos) << "the caller still gets the reply";
  }
  EXPECT_EQ(log_count("Dn8Vk"), 0) << log_text();
}

TEST_F(AtPort, SetFunctionality) {
  EXPECT_EQ(modem_setFunctionality(0), 0);
  EXPECT_EQ(modem_setFunctionality(1), 0);
  EXPECT_EQ(modem_setFunctionality(4), 902);
  EXPECT_EQ(count_commands("AT+CFUN=0"), 1);
  EXPECT_EQ(count_commands("AT+CFUN=1"), 1);
  EXPECT_EQ(count_commands("AT+CFUN=4"), 0);
}

}  // namespace
