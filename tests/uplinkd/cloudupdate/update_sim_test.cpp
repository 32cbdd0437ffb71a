// The SIM update wait: its minutes on the device clock, bounded.
#include <gtest/gtest.h>

#include "platform/simtime.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"

namespace {

// The fixture passes a request to camapi_processUpdate and measures it on platform::mono_ms, so a
// wait of minutes is judged in device seconds. The table checks how the minutes are clamped and
// which requests raise the reset bit. The second test follows a refused APN list into the results
// of the camera commands.
class UpdateSim : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
  }
  // Device seconds the request took.
  std::int64_t serve(const char* requests) {
    json_object* o = json_tokener_parse(requests);
    camapi_postAction post = nullptr;
    std::int64_t start = platform::mono_ms();
    camapi_processUpdate("", o, "", &post);
    json_object_put(o);
    EXPECT_EQ(post, nullptr);
    return (platform::mono_ms() - start) / 1000;
  }
};

TEST_F(UpdateSim, MinutesTable) {
  const struct {
    const char* requests;
    std::int64_t seconds;  // at least
    bool reset;
    const char* line;
  } cases[] = {
      {"{\"updateSim\":{\"execute\":true,\"content\":2}}", 120, true, "waiting 2 minutes (asked 2)"},
      {"{\"updateSim\":{\"execute\":true,\"content\":0}}", 0, true, "waiting 0 minutes (asked 0)"},
      {"{\"updateSim\":{\"execute\":true,\"content\":-5}}", 0, true, "waiting 0 minutes (asked -5)"},
      {"{\"updateSim\":{\"execute\":true,\"content\":100000}}", 30 * 60, true, "waiting 30 minutes (asked 100000)"},
      {"{\"updateSim\":{\"execute\":false,\"content\":2}}", 0, false, nullptr},
      {"{\"updateSim\":{\"execute\":true,\"content\":\"2\"}}", 0, false, nullptr},
      {"{\"updateSim\":{\"execute\":true}}", 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    // The reset bits outlive a row, so without this a row that expects none would see the bit
    // raised by the row before.
    config_clearRequestUpdateReset(0xF);
    // Only the lower bound is timed. The upper one shows in the log line: 100000 minutes asked
    // gives 30 waited, at least 1800 seconds.
    EXPECT_GE(serve(c.requests), c.seconds);
    EXPECT_EQ(config_getRequestUpdateReset(), c.reset ? kResetUpdateSim : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log_count(c.line), 1) << log_text();
    }
  }
}

TEST_F(UpdateSim, RefusedApnListIsCommandNinesResult) {
  cameraCommands_resetForTest();
  serve("{\"apnList\":{\"execute\":true,\"values\":\"not a list\"}}");
  json_object* doc = json_object_new_object();
  ASSERT_EQ(cameraCommands_buildResults(doc), 0);
  EXPECT_STREQ(json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN),
               "{\"requests\":{\"apnList\":{\"result\":{\"message\":\"Invalid arguments\",\"success\":false}}}}");
  json_object_put(doc);
  // Not executed: nothing to report.
  cameraCommands_resetForTest();
  serve("{\"apnList\":{\"execute\":false,\"values\":[]}}");
  doc = json_object_new_object();
  // 3 means that no command has a result; the document still belongs to the test and is released
  // below.
  EXPECT_EQ(cameraCommands_buildResults(doc), 3);
  json_object_put(doc);
  EXPECT_FALSE(cameraCommands_hasPending());
}

}  // namespace
