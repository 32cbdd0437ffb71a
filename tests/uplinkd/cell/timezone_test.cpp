// Time zone: the country-code table, daylight saving, the network zone in
// quarter hours, the NTP run and the offset the date module uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/simtime.h"
#include "tests/uplinkd/cell/cell_test_root.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/util.h"

namespace {

using uplinkdtest::CellTest;

// Fixed instants inside and outside daylight saving time keep the table test independent of the
// day it runs on.
constexpr std::int64_t kWinter = 1767225600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kSummer = 1782864000;  // 2026-07-01 00:00 UTC

// The texts carry the sign of a POSIX TZ value: minus means east of UTC. Daylight saving time
// therefore makes the number more negative, as from "-01:00" to "-02:00", and a zero offset is
// written "-00:00".
TEST(TimeZoneTable, MccRules) {
  struct Row {
    const char* mcc;
    const char* winter;  // "" no entry
    const char* summer;
  } const rows[] = {
      {"262", "-01:00", "-02:00"}, {"234", "-00:00", "-01:00"}, {"284", "-02:00", "-03:00"},
      {"225", "-01:00", "-02:00"}, {"255", "-02:00", "-03:00"}, {"268", "-00:00", "-01:00"},
      // Iceland and Turkey keep no daylight saving time.
      {"274", "-00:00", "-00:00"}, {"286", "-03:00", "-03:00"},
      // Not listed, or not a European code.
      {"310", "", ""},             {"302", "", ""},             {"201", "", ""},
      {"26", "", ""},              {"2620", "", ""},            {"", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mcc);
    char out[16] = "unchanged";
    // The return value tells whether the code has an entry; codes of two or four digits must not
    // match a three-digit one.
    EXPECT_EQ(tz_offsetForMcc(r.mcc, kWinter, out, sizeof out), r.winter[0] != '\0');
    if (r.winter[0] != '\0') {
      EXPECT_STREQ(out, r.winter);
    }
    if (r.summer[0] != '\0' && tz_offsetForMcc(r.mcc, kSummer, out, sizeof out)) {
      EXPECT_STREQ(out, r.summer);
    }
  }
  int hours = -1;
  EXPECT_FALSE(tz_hoursForMcc(nullptr, &hours));
}

// The network counts quarter hours east of UTC as positive, so the sign turns round: 22 quarters
// are 5 h 30 min and give "-05:30". Values beyond 56 quarters are limited to 14 hours, which keeps
// 200 from producing an impossible zone.
TEST(TimeZoneTable, Quarters) {
  struct Row {
    std::int32_t quarters;
    const char* text;
  } const rows[] = {{32, "-08:00"}, {-20, "+05:00"}, {0, "-00:00"}, {1, "-00:15"}, {22, "-05:30"},
                    {-39, "+09:45"}, {3, "-00:45"},  {56, "-14:00"}, {200, "-14:00"}, {-200, "+14:00"}};
  for (const Row& r : rows) {
    char out[16];
    tz_offsetForQuarters(r.quarters, out, sizeof out);
    EXPECT_STREQ(out, r.text) << r.quarters;
  }
}

// The name becomes an argument of ntpd, so a leading '-' would be read as an option. Blanks, shell
// characters and empty labels are refused too, as is a run of 64 letters, since a DNS label holds
// at most 63.
TEST(TimeZoneTable, HostNames) {
  for (const char* good : {"pool.ntp.org", "a", "ntp-1.example.com", "10.0.0.1"}) {
    EXPECT_TRUE(tz_isValidHostName(good)) << good;
  }
  for (const char* bad : {"", "-p", "pool.ntp.org; reboot", "a..b", ".a", "a.", "a-.b", "$(id)", "a b", "-q"}) {
    EXPECT_FALSE(tz_isValidHostName(bad)) << bad;
  }
  EXPECT_FALSE(tz_isValidHostName(nullptr));
  EXPECT_FALSE(tz_isValidHostName(std::string(64, 'a').c_str()));
}

class TimeZone : public CellTest {
 protected:
  // The base fixture creates the device root that the next step fills with the simulated programs,
  // ntpd among them. The network client is opened last and handed to tz_setFromNetwork.
  void SetUp() override {
    CellTest::SetUp();
    ASSERT_TRUE(testsupport::lay_out_world_bin(root.root(), {testsupport::build_path("sim/modem/bin")}));
    ASSERT_EQ(QL_MCM_NW_Client_Init(&client), 0);
  }
  // The simulated ntpd writes its arguments to this file, so an empty text means that it was not
  // run.
  std::string ntp_runs() { return testsupport::read_file(root.path("/var/sim/ntpd.argv")); }
  std::string zone() {
    char t[16];
    tz_currentText(t, sizeof t);
    return t;
  }
  ModemClient client = 0;
};

// 99 is the answer while no zone is set. The hours keep the sign of the text and drop the minutes,
// so "-05:30" gives -5, while local time moves the other way and keeps them: 5 * 3600 + 1800
// seconds.
TEST_F(TimeZone, OffsetHoursAndLocalTime) {
  EXPECT_EQ(getUtcOffsetHours(), 99);
  struct Row {
    const char* offset;
    int hours;
    int localShift;  // seconds
  } const rows[] = {{"-01:00", -1, 3600}, {"+08:00", 8, -8 * 3600}, {"-05:30", -5, 5 * 3600 + 1800},
                    {"+00:00", 0, 0},     {"-00:45", 0, 2700}};
  for (const Row& r : rows) {
    ASSERT_EQ(tz_apply(r.offset), 0) << r.offset;
    EXPECT_EQ(getUtcOffsetHours(), r.hours) << r.offset;
    EXPECT_EQ(zone(), std::string("UTC") + r.offset);
    std::tm t{};
    // Local time of instant 0, read back as if it were UTC, is exactly the shift in seconds.
    ASSERT_TRUE(date_localTime(0, &t));
    EXPECT_EQ(timegm(&t), r.localShift) << r.offset;
  }
  // Texts that do not fit in 10 bytes or do not read as an offset.
  EXPECT_NE(tz_apply("-01:00:00"), 0);
  EXPECT_NE(tz_apply("01:00"), 0);
  EXPECT_NE(tz_apply("-1x"), 0);
  // A refused text leaves the zone of the last table row in force.
  EXPECT_EQ(zone(), "UTC-00:45");
  // Server times shift by the offset (UTC-01:00 is one hour east).
  ASSERT_EQ(tz_apply("-01:00"), 0);
  util_setUtcOffsetSource(getUtcOffsetHours);
  json_object* v = json_object_new_int64(100000);
  EXPECT_EQ(util_jsonToTime(v, true), 100000 + 3600);
  json_object_put(v);
  // The source is shared by the whole process, so it is taken out again before later tests convert
  // times.
  util_setUtcOffsetSource(nullptr);
  tz_reset();
  EXPECT_EQ(getUtcOffsetHours(), 99);
}

// A code found in the table takes its zone from there and sets the clock by NTP; the network is
// not asked for its zone. The exact argument line also shows that ntpd ran once.
TEST_F(TimeZone, EuropeanCodeRunsNtpWithArgv) {
  scenario("/etc/ntp_server", "time.example.net\n");
  tz_setFromNetwork("262", client);
  EXPECT_EQ(ntp_runs(), "ntpd -nNqp time.example.net\n");
  // The zone from the table (winter or summer by today's date).
  std::uint8_t dst = date_isDst(platform::wall_time());
  // The code under test uses today's date, so the expected zone is derived from the same clock.
  EXPECT_EQ(zone(), dst == 1 ? "UTC-02:00" : "UTC-01:00");
  EXPECT_TRUE(calls("QL_MCM_NW_GetNitzTimeInfo").empty());
}

TEST_F(TimeZone, NtpHostIsCheckedAndFailuresLogged) {
  scenario("/etc/ntp_server", "pool.ntp.org;touch /tmp/x\n");
  tz_setFromNetwork("234", client);
  EXPECT_EQ(ntp_runs(), "");
  EXPECT_EQ(log_count("NTP server is not a host name"), 1);
  EXPECT_NE(zone(), "");
  // Without the file the built-in host pool.ntp.org is used, so this run reaches ntpd and fails by
  // its exit code, not by the name check.
  unlink(root.path("/etc/ntp_server").c_str());
  scenario("/var/sim/ntpd.scenario", "exit=3\n");
  tz_setFromNetwork("234", client);
  EXPECT_EQ(ntp_runs(), "ntpd -nNqp pool.ntp.org\n");
  EXPECT_EQ(log_count("NTP Command failed"), 1);
}

// The simulated ntpd would sleep for 600 s. The elapsed time shows that it gets at least 30 s and
// is then ended, so a dead server cannot hold up the caller for good.
TEST_F(TimeZone, HangingNtpIsEnded) {
  scenario("/var/sim/ntpd.scenario", "sleep_ms=600000\n");
  std::int64_t t0 = platform::mono_ms();
  tz_setFromNetwork("234", client);
  std::int64_t elapsed = platform::mono_ms() - t0;
  EXPECT_GE(elapsed, 30000);
  EXPECT_LT(elapsed, 600000);
  EXPECT_EQ(log_count("NTP Command timed out"), 1);
}

// An unlisted code skips NTP and asks the network. 32 quarters are 8 hours, and a non-zero answer
// is taken at the first reading.
TEST_F(TimeZone, OtherCodesUseTheNetworkZone) {
  radio(0, "nitz=32\n");
  tz_setFromNetwork("310", client);
  EXPECT_EQ(zone(), "UTC-08:00");
  EXPECT_EQ(calls("QL_MCM_NW_GetNitzTimeInfo").size(), 1u);
  EXPECT_EQ(ntp_runs(), "");
  // A listed code not starting with '2' does not exist; an unlisted
  // European one asks the network too.
  radio(0, "nitz=-20\n");
  tz_setFromNetwork("299", client);
  EXPECT_EQ(zone(), "UTC+05:00");
}

// Zero may mean UTC or that the network has not sent its zone yet, so it is asked again up to
// twelve times before being accepted. The unreadable first reading uses up one of these tries.
TEST_F(TimeZone, ZeroQuartersAreAskedAgainTwelveTimes) {
  radio(0, "nitz=x,0,0,0,0,0,0,0,0,0,0,0,8\n");
  std::int64_t t0 = platform::mono_ms();
  tz_setFromNetwork("310", client);
  std::int64_t elapsed = platform::mono_ms() - t0;
  EXPECT_EQ(calls("QL_MCM_NW_GetNitzTimeInfo").size(), 12u);
  EXPECT_EQ(log_count("Failed to get nitz"), 1);
  // The thirteenth reading (+8) is never asked: the last one read counts.
  EXPECT_EQ(zone(), "UTC-00:00");
  // Twelve tries have eleven pauses of 5 s between them.
  EXPECT_GE(elapsed, 11 * 5000);
  // A zone found at the third reading stops the asking.
  modemsim::clear_journal();
  radio(0, "nitz=0,0,-4\n");
  tz_setFromNetwork("310", client);
  EXPECT_EQ(calls("QL_MCM_NW_GetNitzTimeInfo").size(), 3u);
  EXPECT_EQ(zone(), "UTC+01:00");
}

// When all tries fail there is no last reading to fall back on, so the zone stays unset and the
// hours remain 99.
TEST_F(TimeZone, NoNetworkZoneLeavesItUnset) {
  radio(0, "nitz=x\n");
  tz_setFromNetwork("310", client);
  EXPECT_EQ(calls("QL_MCM_NW_GetNitzTimeInfo").size(), 12u);
  EXPECT_EQ(getUtcOffsetHours(), 99);
}

}  // namespace
