// Clock fields: the 12-hour rule, the RTC source with the series offset,
// the copy into capture_clock, and the moon phase table.
#include <cstring>

#include <gtest/gtest.h>

#include "camhub/control/records.h"
#include "camhub/media/time_fields.h"

namespace {

// Checks the conversions between epoch seconds and clock fields, in both directions, and the moon
// phase lookup. The tests steer the code through the shared records pSysInfo and rt, so the
// fixture re-initialises them and then selects the 12-hour format with no shots left in a series.
// A test needing another format or a pending series sets it before the call.
class TimeFields : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(records_init(), 0);
    pSysInfo->time_format = 0;
    rt->multishot_left = 0;
  }
};

// 2024-01-01 in UTC (the test runs with TZ=UTC).
constexpr std::int32_t kDay = 1704067200;

// Format 0 reduces only hours above 12, so midnight stays 0 AM and noon 12 PM; format 1 keeps 23
// but still fills in PM.
TEST_F(TimeFields, TwelveHourRule) {
  struct Case {
    int hour24;
    std::uint32_t time_format;
    int hour;
    const char* meridiem;
  } cases[] = {
      {0, 0, 0, "AM"}, {12, 0, 12, "PM"}, {13, 0, 1, "PM"}, {23, 0, 11, "PM"}, {11, 0, 11, "AM"}, {23, 1, 23, "PM"},
      {0, 1, 0, "AM"},
  };
  for (const Case& c : cases) {
    pSysInfo->time_format = c.time_format;
    std::int32_t y, mo, d, h, mi, s;
    char mer[kMeridiemSize];
    // Non-zero filler keeps a missing terminator from being hidden by leftover zero bytes.
    std::memset(mer, 'x', sizeof mer);
    time_fields_from(kDay + c.hour24 * 3600 + 5 * 60 + 7, &y, &mo, &d, &h, &mi, &s, mer);
    EXPECT_EQ(h, c.hour) << c.hour24 << " format " << c.time_format;
    EXPECT_STREQ(mer, c.meridiem) << "terminated inside the buffer";
    EXPECT_EQ(y, 2024);
    EXPECT_EQ(mo, 1);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(mi, 5);
    EXPECT_EQ(s, 7);
    // The way back needs the same format: 1 with PM gives 13 under format 0.
    EXPECT_EQ(hour_24_from(h, mer, c.time_format), c.hour24);
  }
}

TEST_F(TimeFields, NowKeeps24HourClock) {
  pSysInfo->time_format = 0;
  std::int32_t y, mo, d, h, mi, s;
  char mer[kMeridiemSize];
  // Hour comes first here but year first in time_fields_from; all are int32 pointers, so the
  // compiler won't catch a swap.
  EXPECT_EQ(time_fields_now(&h, &mi, &s, &y, &mo, &d, mer), 2);
  time_t t = time(nullptr);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // A 12-hour value would be 43200 seconds off in the afternoon, far outside the tolerance.
  EXPECT_NEAR(h * 3600 + mi * 60 + s, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 5);
  EXPECT_EQ(y, tm.tm_year + 1900);
}

TEST_F(TimeFields, CaptureFromRtcMinusSeriesLeft) {
  pSysInfo->rtc_epoch = kDay + 13 * 3600 + 5 * 60 + 30;  // 13:05:30
  for (int left : {0, 2}) {
    rt->multishot_left = left;
    std::int32_t y, mo, d, h, mi, s;
    char mer[kMeridiemSize];
    // With 2 shots left, 13:05:30 becomes 13:05:28, stored as 1:05:28 PM.
    EXPECT_EQ(capture_time_fields(&h, &mi, &s, &y, &mo, &d, mer, 1), pSysInfo->rtc_epoch - left);
    EXPECT_EQ(s, 30 - left);
    const ClockFields& c = pSysInfo->capture_clock;
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.hour, 1);
    EXPECT_EQ(c.minute, 5);
    EXPECT_EQ(c.second, 30 - left);
    EXPECT_STREQ(c.meridiem, "PM");
  }
  rt->multishot_left = 2;
  std::int32_t y, mo, d, h, mi, s;
  char mer[kMeridiemSize];
  const std::int32_t now = static_cast<std::int32_t>(time(nullptr));
  // rtc_epoch still holds a January 2024 time, so a result near now cannot come from it.
  EXPECT_NEAR(capture_time_fields(&h, &mi, &s, &y, &mo, &d, mer, 0), now, 5) << "source 0: the system clock";
}

TEST_F(TimeFields, MoonPhaseTable) {
  struct Case {
    int y, m, d, phase;
  } cases[] = {
      {2000, 1, 6, 0}, {2000, 1, 21, 4}, {2024, 4, 8, 0}, {2024, 4, 23, 4}, {2026, 12, 20, 3},
      {2024, 2, 24, 4},  // February counts as month 14 of the year before
      {2025, 3, 14, 4},  {2025, 3, 29, 0},  // March is month 3 of its own year
  };
  for (const Case& c : cases) EXPECT_EQ(moon_phase(c.y, c.m, c.d), c.phase) << c.y << "-" << c.m << "-" << c.d;
  // 31 days outlast a lunar cycle of about 29.5 days, so the sweep crosses the wrap from 7 to 0.
  for (int d = 1; d <= 31; ++d) {
    int p = moon_phase(2025, 3, d);
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 7);
  }
}

}  // namespace
