// The data call over the stand-in: preconditions, start failures, events
// from the stand-in's own thread and stopping on the started profile.
#include <gtest/gtest.h>

#include "tests/uplinkd/cell/cell_test_root.h"

namespace {

using testsupport::wait_until;
using uplinkdtest::CellTest;

class DataCall : public CellTest {};

TEST_F(DataCall, PreconditionRetries) {
  radio(0, "call=up\n");
  modemsim::fail_call("QL_Data_Call_Init_Precondition", 3);
  EXPECT_EQ(data_startCall(1), 0);
  EXPECT_EQ(calls("QL_Data_Call_Init_Precondition").size(), 4u);
  EXPECT_EQ(log_count("The Quectel manager service failed to initialize 3 time before succeeding."), 1);
  data_stopCall();
  // Eleven failing calls: no start.
  modemsim::clear_journal();
  modemsim::fail_call("QL_Data_Call_Init_Precondition", 11);
  EXPECT_EQ(data_startCall(1), -1);
  EXPECT_EQ(calls("QL_Data_Call_Init_Precondition").size(), 11u);
  EXPECT_TRUE(calls("QL_Data_Call_Start").empty());
  EXPECT_EQ(log_count("Data call failure"), 1);
  // Ten are still waited out.
  modemsim::fail_call("QL_Data_Call_Init_Precondition", 10);
  EXPECT_EQ(data_startCall(1), 0);
  data_stopCall();
}

TEST_F(DataCall, StartFailures) {
  modemsim::fail_call("QL_Data_Call_Init", 1);
  EXPECT_EQ(data_startCall(1), -1);
  EXPECT_EQ(log_count("Initialization data call failure"), 1);
  radio(0, "call=fail\n");
  EXPECT_EQ(data_startCall(1), -1);
  EXPECT_EQ(log_count("Profile index 1 start data call failure: 0x1b"), 1);
  EXPECT_EQ(data_startedProfile(), 0);
  // A failed start is not stopped.
  data_stopCall();
  EXPECT_TRUE(calls("QL_Data_Call_Stop").empty());
  // Unreadable profile information: counted as started, nothing started.
  radio(0, "call=up\n");
  modemsim::clear_journal();
  modemsim::fail_call("QL_Data_Call_Info_Get", 1, 0x51);
  EXPECT_EQ(data_startCall(3), 0);
  EXPECT_EQ(log_count("Get profile index 3 information failure: errno 0x51"), 1);
  EXPECT_TRUE(calls("QL_Data_Call_Start").empty());
}

TEST_F(DataCall, EventsAndStopOnTheStartedProfile) {
  radio(0, "call=up\ncall.delay_ms=2000\ncall.drop_ms=3000\ncall.drop_reason=36\n");
  ASSERT_EQ(data_startCall(3), 0);
  EXPECT_EQ(calls("QL_Data_Call_Start"), std::vector<std::string>{"QL_Data_Call_Start(3,1,0) = 0"});
  EXPECT_FALSE(data_isConnected());
  ASSERT_TRUE(wait_until([] { return data_isConnected(); }, std::chrono::seconds(30)));
  EXPECT_EQ(log_count("Data activated"), 1);
  // Already connected: not started again.
  ASSERT_EQ(data_startCall(3), 0);
  EXPECT_EQ(calls("QL_Data_Call_Start").size(), 1u);
  EXPECT_EQ(log_count("Profile index 3 is already connected, don't up"), 1);
  // The stand-in drops it from its own thread.
  ASSERT_TRUE(wait_until([] { return !data_isConnected(); }, std::chrono::seconds(30)));
  EXPECT_EQ(log_count("Data is disconnected: 0x24"), 1);
  // Still stopped, on profile 3, though no longer connected.
  data_stopCall();
  EXPECT_EQ(calls("QL_Data_Call_Stop"), std::vector<std::string>{"QL_Data_Call_Stop(3,0) = 0"});
  data_stopCall();
  EXPECT_EQ(calls("QL_Data_Call_Stop").size(), 1u);
}

TEST_F(DataCall, NeverConnectedCallIsStopped) {
  radio(0, "call=never\n");
  ASSERT_EQ(data_startCall(1), 0);
  EXPECT_EQ(data_startedProfile(), 1);
  data_stopCall();
  EXPECT_EQ(calls("QL_Data_Call_Stop"), std::vector<std::string>{"QL_Data_Call_Stop(1,0) = 0"});
  EXPECT_EQ(data_startedProfile(), 0);
  modemsim::fail_call("QL_Data_Call_Stop", 1, -7);
  ASSERT_EQ(data_startCall(1), 0);
  data_stopCall();
  EXPECT_EQ(log_count("Cannot stop data call: -7"), 1);
  // The stand-in still has it.
  int error = 0;
  EXPECT_EQ(QL_Data_Call_Stop(1, 0, &error), 0);
}

TEST_F(DataCall, DefaultProfile) {
  EXPECT_EQ(data_setDefaultProfile(3), 0);
  EXPECT_LT(data_setDefaultProfile(0), 0);
  EXPECT_EQ(log_count("Cannot set default data profile"), 1);
}

TEST_F(DataCall, WorldSettingKeepsTheCallUp) {
  // Without a radio scenario the "datacall" setting decides.
  EXPECT_FALSE(data_isConnected());
  modemsim::set_value("datacall", "up");
  EXPECT_TRUE(data_isConnected());
  ASSERT_EQ(data_startCall(1), 0);
  modemsim::set_value("datacall", "down");
  ASSERT_TRUE(wait_until([] { return data_isConnected(); }, std::chrono::seconds(30)));
  data_stopCall();
  EXPECT_FALSE(data_isConnected());
  ASSERT_EQ(data_startCall(1), 0);
  EXPECT_FALSE(wait_until([] { return data_isConnected(); }, std::chrono::milliseconds(300)));
}

}  // namespace
