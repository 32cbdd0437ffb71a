/*
 * Checks the shared records, the byte layout of queue messages, the tables of numeric codes with
 * their names, and the bookkeeping of a state change. The record tests work on process-wide
 * objects reached through rt, pSysInfo and pModemCameraConfig, so they call records_init first and
 * set the fields they depend on instead of trusting what an earlier test left. The layout and
 * table tests need no such preparation.
 */
#include "camhub/control/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "camhub/control/app_log.h"
#include "tests/support/test_support.h"

namespace {

// Looks at raw bytes, padding included, so a reset that clears member by member and misses one is
// caught.
template <typename T>
bool all_zero(const T& obj) {
  const auto* p = reinterpret_cast<const unsigned char*>(&obj);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Whatever ran before in this process: a reset gives zero records, and a
// second records_init keeps them as they are.
TEST(Records, ResetZeroesEveryByteAndInitKeepsTheRecords) {
  ASSERT_EQ(records_init(), 0);
  ASSERT_NE(rt, nullptr);
  // Keeps the address to show that a reset clears the records in place, so pointers taken earlier
  // stay valid.
  SystemState* const r = rt;
  // Fills the records with a nonzero pattern, so any byte the reset skips stands out. The cast to
  // void pointer keeps the compiler from warning about memset on a class type.
  std::memset(static_cast<void*>(rt), 0xA5, sizeof *rt);
  std::memset(static_cast<void*>(pSysInfo), 0xA5, sizeof *pSysInfo);
  std::memset(static_cast<void*>(pModemCameraConfig), 0xA5, sizeof *pModemCameraConfig);
  ASSERT_EQ(records_reset(), 0);
  EXPECT_EQ(rt, r);
  EXPECT_TRUE(all_zero(*rt));
  EXPECT_TRUE(all_zero(*pSysInfo));
  EXPECT_TRUE(all_zero(*pModemCameraConfig));
  // A nonzero marker: if the second records_init cleared or replaced the records, it would be
  // lost.
  rt->state = STATE_SYNC;
  EXPECT_EQ(records_init(), 0);
  EXPECT_EQ(rt, r);
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
  // Leaves zero records behind for whatever test runs next in this process.
  ASSERT_EQ(records_reset(), 0);
}

TEST(Records, MessageLayout) {
  // Messages are copied as raw bytes, so the offsets are fixed at compile time: three 4-byte
  // words, then the text at byte 12.
  static_assert(offsetof(QueueMessage, code) == 0);
  static_assert(offsetof(QueueMessage, request_id) == 4);
  static_assert(offsetof(QueueMessage, response_id) == 8);
  static_assert(offsetof(QueueMessage, payload) == 12);
  QueueMessage m{};
  EXPECT_TRUE(set_payload_text(m, "BLINK"));
  EXPECT_STREQ(m.payload, "BLINK");
  EXPECT_TRUE(set_payload_text(m, "0123456789012345678"));  // 19 + NUL fits
  EXPECT_EQ(m.payload[19], '\0');
  // Text that does not fit is refused as a whole. The payload becomes empty rather than truncated,
  // so no receiver acts on half a word.
  EXPECT_FALSE(set_payload_text(m, "01234567890123456789"));  // 20 + NUL does not
  EXPECT_EQ(m.payload[0], '\0');
}

TEST(Records, StateNames) {
  EXPECT_STREQ(state_name(0), "STATE_UNKNOWN");
  EXPECT_STREQ(state_name(STATE_INIT), "STATE_INIT");
  EXPECT_STREQ(state_name(STATE_POWERDOWN), "STATE_POWERDOWN");
  EXPECT_STREQ(state_name(5), "STATE_CAPTURETIMELAPSE");
  // The two name tables differ in entry 5 alone, where this one has five blanks after the
  // underscore. The loop below checks the others for equality, so one table cannot stand in for
  // the other.
  EXPECT_STREQ(mcu_state_name(5), "STATE_     CAPTURETIMELAPSE");
  for (int i = 0; i < kStateCount; ++i) {
    if (i != 5) {
      EXPECT_STREQ(state_name(i), mcu_state_name(i));
    }
  }
  // Values from a peer outside the table.
  for (long long v : {-1LL, 10LL, 255LL, 4294967295LL}) {
    EXPECT_STREQ(state_name(v), "UNKNOWN");
    EXPECT_STREQ(mcu_state_name(v), "UNKNOWN");
  }
}

// Describes one table by its entry count, its lowest and highest code, and the codes left out
// between them.
struct TableCase {
  const CodeInfo* table;
  std::size_t count;
  std::uint32_t first, last;
  std::set<std::uint32_t> gaps;
};

TEST(Records, CodeTablesCompleteAndUnique) {
  // The count is the span less the gaps: codes 40 to 63 are 24 values, minus 57 and 58 makes 22.
  // The gaps 93 to 95 of the MCU responses are exactly the codes of the notification answer table,
  // so these two do not overlap.
  const TableCase cases[] = {
      {mcu_request_table, 22, 40, 63, {57, 58}},
      {mcu_notification_answer_table, 3, 93, 95, {}},
      {mcu_response_table, 16, 80, 98, {93, 94, 95}},
      {modem_request_table, 6, 64, 69, {}},
      {modem_response_table, 24, 100, 123, {}},
      {system_event_table, 15, 12, 30, {17, 23, 26, 27}},
  };
  for (const auto& c : cases) {
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < c.count; ++i) {
      // The second member of insert's result is false for a code already seen. Comparing addresses
      // on the next line also proves that the lookup returns the table's own entry, not a
      // different one with the same code.
      EXPECT_TRUE(seen.insert(c.table[i].code).second) << c.table[i].name;
      EXPECT_EQ(find_code(c.table, c.count, c.table[i].code), &c.table[i]);
    }
    // Each code in the range must be present unless it is listed as a gap. As the counts match, a
    // code outside the range would leave a hole here.
    for (std::uint32_t v = c.first; v <= c.last; ++v) {
      EXPECT_EQ(seen.count(v), c.gaps.count(v) ? 0u : 1u) << "code " << v;
    }
  }
  // Members of the tables that the links rely on.
  EXPECT_EQ(find_code(mcu_request_table, 22, MCU_REQ_WDM_TRIGGERED)->member, 103u);
  EXPECT_EQ(find_code(modem_request_table, 6, MODEM_REQ_GET_CRYPTO_PASSWORD)->member, 201u);
  EXPECT_EQ(find_code(modem_response_table, 24, MODEM_RESP_GET_CRYPTO_PASSWORD)->member, 211u);
}

TEST(Records, NameLookups) {
  EXPECT_STREQ(mcu_request_name(MCU_REQ_WDM_TRIGGERED), "MCU_REQ_WDM_TRIGGERED");
  // 57 is one of the gaps in the request table, as 23 is among the events, so both give the
  // fallback name and not a null pointer.
  EXPECT_STREQ(mcu_request_name(57), "UNKNOWN");
  EXPECT_STREQ(mcu_response_name(MCU_RESP_DAY_NIGHT), "MCU_RESP_DAY_NIGHT");
  // 94 belongs to the notification answer table, so the response lookup has to cover that table as
  // well as its own.
  EXPECT_STREQ(mcu_response_name(94), "MCU_RESP_ASYNC_NOTIFICATION_TEST");
  EXPECT_STREQ(modem_request_name(66), "MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN");
  EXPECT_STREQ(modem_response_name(119), "MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY");
  EXPECT_STREQ(modem_response_name(123), "MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES");
  EXPECT_STREQ(event_name(EVENT_CAP_DONE), "EVENT_CAP_DONE");
  EXPECT_STREQ(event_name(23), "UNKNOWN");
}

TEST(Records, StateChangeRule) {
  testsupport::TempDeviceRoot root;
  ASSERT_EQ(records_init(), 0);
  app_log_close();
  ASSERT_EQ(app_log_open(), 1);
  // The records are shared by the process, so the starting state is set by hand. change_state
  // moves the current state into prev_state, stores the new one and raises state_changed.
  rt->state = STATE_INIT;
  rt->prev_state = STATE_INIT;
  rt->state_changed = 0;

  change_state(STATE_SYNC);
  EXPECT_EQ(rt->prev_state, STATE_INIT);
  EXPECT_EQ(rt->state, STATE_SYNC);
  EXPECT_EQ(rt->state_changed, 1);
  log_state_change();

  // A change to the current state still asks for the entry event, without
  // the "State changes" line.
  rt->state_changed = 0;
  // Now prev_state equals state, and that equality is what keeps log_state_change silent. The flag
  // goes up again regardless.
  change_state(STATE_SYNC);
  EXPECT_EQ(rt->prev_state, STATE_SYNC);
  EXPECT_EQ(rt->state_changed, 1);
  log_state_change();

  app_log_close();
  std::string log = testsupport::read_file(root.path("/tmp/app.log"));
  EXPECT_NE(log.find(" : MAIN : INFO : State changes from STATE_INIT to STATE_SYNC\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("State changes from STATE_SYNC"), std::string::npos) << log;
}

}  // namespace
