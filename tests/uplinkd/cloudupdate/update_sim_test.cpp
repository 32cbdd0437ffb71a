// The SIM update wait: its minutes on the device clock, bounded.
#include <gtest/gtest.h>

#include "platform/simtime.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/config/config.h"

namespace {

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
    config_clearRequestUpdateReset(0xF);
    EXPECT_GE(serve(c.requests), c.seconds);
    EXPECT_EQ(config_getRequestUpdateReset(), c.reset ? kResetUpdateSim : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log_count(c.line), 1) << log_text();
    }
  }
}

}  // namespace
