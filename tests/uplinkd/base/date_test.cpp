/*
 * Checks the date functions against fixed epochs and texts, and against the running clock where
 * they take no time as input. The fixture sets the zone to UTC before each test, so the expected
 * values do not depend on the host or on the test that ran before.
 */
#include "uplinkd/base/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

class DateTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process and NowAsLocal changes it. The C library takes up a new value
  // for certain only after tzset.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

}  // namespace

TEST_F(DateTest, DaylightSavingTable) {
  struct Case {
    std::int64_t epoch;
    // 255 answers an epoch before the first valid clock time. The four samples around the switches
    // are at noon UTC, so they pin the day, not the hour.
    int dst;
  } cases[] = {
      {1679832000, 1},  // 2023-03-26, the last Sunday of March
      {1679745600, 0},  // 2023-03-25
      {1698580800, 0},  // 2023-10-29, the last Sunday of October
      {1698494400, 1},  // 2023-10-28
      {1654041599, 255},
      {0, 255},
      {1700000000, 0},  // November
      {1690000000, 1},  // July
  };
  for (const auto& c : cases) EXPECT_EQ(date_isDst(c.epoch), c.dst) << c.epoch;
}

// The limit is 2022-06-01 00:00:00 UTC, itself valid.
TEST_F(DateTest, ClockValidity) {
  EXPECT_FALSE(date_isClockValid(1654041599));
  EXPECT_TRUE(date_isClockValid(1654041600));
}

TEST_F(DateTest, ParseTable) {
  struct Case {
    const char* text;
    int rc;
    // Missing time parts count as zero: 13 alone adds 46800 to the day's 1709164800. Rows that
    // fail have no epoch to compare.
    std::time_t epoch;
  } cases[] = {
      {"2024-02-29 13:04:05", 0, 1709211845},
      {"2024/02/29 13-04-05", 0, 1709211845},
      {"2024:2:29 13:4:5", 0, 1709211845},
      {"2024-02-29", 0, 1709164800},
      {"2024-02-29 13", 0, 1709211600},
      {"2024-02", 1, 0},
      {"2024-13-01 00:00:00", 1, 0},
      {"2024-02-29 24:00:00", 1, 0},
      {"garbage", 1, 0},
      {"", 1, 0},
  };
  for (const auto& c : cases) {
    std::time_t e = 0;
    EXPECT_EQ(date_parse(c.text, &e), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(e, c.epoch) << c.text;
    }
  }
  std::time_t e = 0;
  EXPECT_EQ(date_parse(nullptr, &e), 902);
}

TEST_F(DateTest, Formatters) {
  char buf[64];
  EXPECT_EQ(date_formatUtc(1709211845, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "2024-02-29 13:04:05");
  // The current time is unknown here, so only length and separators are checked.
  ASSERT_EQ(date_formatLog(buf, sizeof buf), 0);
  EXPECT_EQ(std::strlen(buf), 19u);
  EXPECT_EQ(buf[4], '/');
  ASSERT_EQ(date_formatIso(buf, sizeof buf), 0);
  EXPECT_EQ(std::strlen(buf), 24u);
  EXPECT_STREQ(buf + 19, ".000Z");
  ASSERT_EQ(date_formatCompact(buf, sizeof buf), 0);
  EXPECT_EQ(std::strlen(buf), 15u);
  EXPECT_EQ(buf[8], '-');

  // Filled beforehand, so the empty text must come from the failed call.
  char small[10] = "xxxxxxxxx";
  EXPECT_EQ(date_formatLog(small, sizeof small), 1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(date_formatIso(nullptr, 10), 902);
  EXPECT_EQ(date_formatCompact(buf, 0), 902);
}

TEST_F(DateTest, NowAsLocal) {
  // POSIX counts offsets west of UTC as positive, hence the minus.
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  std::int64_t utc = date_now(false);
  std::int64_t local = date_now(true);
  EXPECT_NEAR(static_cast<double>(local - utc), 7200.0, 2.0);
}
