// Hardware revision id from the ADC reading.
#include "uplinkd/health/hwrev.h"

#include <gtest/gtest.h>

#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"
#include "uplinkd/base/errors.h"

// Each row is checked twice: through hwRevIdOfReading directly, then through getHwRevId with the
// simulated adc.1 set to the same millivolts. Pairs such as 99 and 100 pin a boundary: 99 still
// gives 1, 100 gives 2.
TEST(HwRevId, Thresholds) {
  testsupport::TempDeviceRoot root;
  struct Case {
    int mv;
    int id;
  } cases[] = {{-1, 0},     {0, 1},      {99, 1},     {100, 2},    {399, 2},    {400, 3},    {899, 4},
               {900, 5},    {1100, 6},   {1280, 7},   {1580, 8},   {1770, 9},   {2000, 10},  {2280, 11},
               {2585, 12},  {2790, 13},  {3032, 13},  {3033, 14},  {3504, 14},  {3505, 15},  {4000, 15},  {5000, 15}};
  for (const auto& k : cases) {
    EXPECT_EQ(hwRevIdOfReading(k.mv), k.id) << k.mv;
    modemsim::reset();
    modemsim::set_value("adc.1", std::to_string(k.mv));
    // 99 is an id no row expects, so a call that left the output unwritten would fail below. The
    // negative reading returns ERR_PERM and still writes 0.
    std::uint8_t id = 99;
    EXPECT_EQ(getHwRevId(&id), k.mv < 0 ? ERR_PERM : ERR_NONE) << k.mv;
    EXPECT_EQ(id, k.id) << k.mv;
  }
}

TEST(HwRevId, FailuresAndArguments) {
  testsupport::TempDeviceRoot root;
  modemsim::reset();
  EXPECT_EQ(getHwRevId(nullptr), ERR_INVALID);
  EXPECT_TRUE(modemsim::journal().empty()) << "nothing read without an output";
  // The failure covers one read only: the first call gets -2 and writes id 0, the second reads
  // 1000, which lies between 900 and 1100 and so gives 5.
  modemsim::fail_call("ql_adc_show", 1, -2);
  std::uint8_t id = 99;
  EXPECT_EQ(getHwRevId(&id), ERR_PERM);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(getHwRevId(&id), ERR_NONE);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(modemsim::journal(), (std::vector<std::string>{"ql_adc_show(1) = -2", "ql_adc_show(1) = 1000"}));
  modemsim::reset();
}
