// Position: coordinate texts, the position file, the GPS client and manager
// over the modem stand-in, and the location service's AT replies.
#include "uplinkd/status/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/modem_root_test.h"
#include "uplinkd/cell/modem_dm.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

class Location : public uplinkdtest::ModemRootTest {
 protected:
  void SetUp() override {
    ModemRootTest::SetUp();
    location_resetForTest();
    // No MCU in this process.
    location_testSeam().setWatchdogTimeout = [](int) { return 0; };
  }
  void TearDown() override {
    location_resetForTest();
    location_testSeam() = {};
    RootTest::TearDown();
  }
};

TEST(LocationText, Coordinates) {
  // The fraction of a degree becomes minutes: 73.25 gives 0.25 * 60 = 15. For 10.99999999999 the
  // minutes would round to 60.000000, so they carry into the degrees and give N11 0. The letter
  // has to come from the sign of the value and not from the whole degrees, which are 0 for -0.5.
  struct {
    double value;
    bool latitude;
    const char* text;
  } const cases[] = {
      {45.5, true, "N45 30.000000"},       {-45.5, true, "S45 30.000000"},   {-73.5, false, "W73 30.000000"},
      {73.25, false, "E73 15.000000"},     {0.0, true, "N0 0.000000"},      {0.0, false, "E0 0.000000"},
      {-0.5, false, "W0 30.000000"},       {10.99999999999, true, "N11 0.000000"},
      {89.999999, true, "N89 59.999940"},  {-180.0, false, "W180 0.000000"},
  };
  char out[32];
  for (const auto& k : cases) {
    ASSERT_EQ(location_formatCoordinate(k.value, k.latitude, out, sizeof out), 0) << k.value;
    EXPECT_STREQ(out, k.text) << k.value;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with both limits, so a test for too large or too small alone would let it
  // through.
  EXPECT_EQ(location_formatCoordinate(nan, true, out, sizeof out), 902);
  EXPECT_EQ(location_formatCoordinate(inf, false, out, sizeof out), 902);
  EXPECT_EQ(location_formatCoordinate(90.5, true, out, sizeof out), 902);
  EXPECT_EQ(location_formatCoordinate(180.5, false, out, sizeof out), 902);
}

TEST(LocationJson, QuecLocatorElementHasNoTexts) {
  json_object* o = json_object_new_object();
  ASSERT_EQ(location_build(o, kLocationQLocator, 45.5, -73.5), 0);
  json_object* e = json_object_object_get(o, "qlCoordinates");
  ASSERT_NE(e, nullptr);
  // Longitude comes first in the array, the reverse of the argument order of location_build.
  EXPECT_STREQ(json_object_to_json_string_ext(json_object_object_get(e, "position"), JSON_C_TO_STRING_PLAIN),
               R"({"coordinates":[-73.5,45.5]})");
  EXPECT_FALSE(json_object_object_get_ex(e, "latitude", nullptr));
  EXPECT_EQ(location_build(o, kLocationGps, std::nan(""), 1.0), 902);
  // A refused position leaves no half-built element behind in the caller's object.
  EXPECT_FALSE(json_object_object_get_ex(o, "coordinates", nullptr));
  json_object_put(o);
}

TEST_F(Location, PositionFile) {
  ASSERT_EQ(gps_writePositionFile(45.5, -73.5), 0);
  // Here the order is latitude, longitude, with six decimals and no newline at the end.
  EXPECT_EQ(read_file(root.path(kGpsPositionPath)), "45.500000,-73.500000");
  double lat = 0, lon = 0;
  ASSERT_EQ(gps_readPositionFile(&lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 45.5);
  EXPECT_DOUBLE_EQ(lon, -73.5);
  EXPECT_EQ(gps_writePositionFile(std::nan(""), 1.0), 902);
  EXPECT_EQ(gps_writePositionFile(91.0, 1.0), 902);
  // 61 means that a file is there but holds no usable position: one or three numbers, no numbers,
  // not finite, or out of range. A trailing newline is accepted.
  struct {
    const char* text;
    int rc;
  } const cases[] = {{"45.5", 61},          {"nan,nan", 61},      {"inf,1", 61},     {"95,1", 61},
                     {"1,200", 61},          {"1,2,3", 61},        {"a,b", 61},       {"", 61},
                     {"-12.25,100.5\n", 0}};
  for (const auto& k : cases) {
    ASSERT_TRUE(write_file(root.path(kGpsPositionPath), k.text));
    // 7 marks the outputs, to show that a failed read leaves the caller's value alone.
    lat = lon = 7;
    EXPECT_EQ(gps_readPositionFile(&lat, &lon), k.rc) << k.text;
    if (k.rc != 0) {
      EXPECT_EQ(lat, 7) << k.text;
    }
  }
  ::unlink(root.path(kGpsPositionPath).c_str());
  // A missing file has its own code, apart from the 61 for bad content.
  EXPECT_EQ(gps_readPositionFile(&lat, &lon), 901);
}

TEST_F(Location, AcquireWithAFixStoresIt) {
  ASSERT_TRUE(modemsim::set_value("gps.fix", "12.5,-7.25"));
  EXPECT_EQ(gpsManager_acquire(30), 0);
  EXPECT_EQ(read_file(root.path(kGpsPositionPath)), "12.500000,-7.250000");
  double lat = 0, lon = 0;
  EXPECT_EQ(gpsManager_getPosition(&lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 12.5);
  EXPECT_DOUBLE_EQ(lon, -7.25);
  bool stopped = false;
  for (const auto& line : modemsim::journal()) {
    if (line.find("QL_LOC_Set_Position_Mode") == 0) {
      // The same five navigation values that ClientFailures passes to gps_startNavigation.
      EXPECT_NE(line.find(",0,1,1000,100,300)"), std::string::npos);
    }
    if (line.find("QL_LOC_Client_Deinit") == 0) stopped = true;
  }
  // Acquiring is a complete cycle: the client is released without a call to gpsManager_stop.
  EXPECT_TRUE(stopped);
}

TEST_F(Location, AcquireWithoutFixFallsBackToTheFile) {
  // No fix within the second and no file gives 61. Once a file exists the result is 80: still no
  // new fix, but gpsManager_getPosition has the stored one.
  EXPECT_EQ(gpsManager_acquire(1), 61);
  ASSERT_EQ(gps_writePositionFile(3.0, 4.0), 0);
  EXPECT_EQ(gpsManager_acquire(1), 80);
  double lat = 0, lon = 0;
  EXPECT_EQ(gpsManager_getPosition(&lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lat, 3.0);
}

TEST_F(Location, RunningClientTakesNewFixes) {
  ASSERT_EQ(gpsManager_start(), 0);
  ASSERT_TRUE(modemsim::set_value("gps.fix", "1.5,2.5"));
  // The fix arrives while the client is running, so the loop polls for up to 600 * 10 ms = 6
  // seconds and leaves as soon as it is there.
  for (int i = 0; i < 600 && !gps_hasFix(); ++i) usleep(10000);
  ASSERT_TRUE(gps_hasFix());
  double lat = 0, lon = 0;
  EXPECT_EQ(gpsManager_getPosition(&lat, &lon), 0);
  EXPECT_DOUBLE_EQ(lon, 2.5);
  EXPECT_EQ(gpsManager_stop(), 0);
}

TEST_F(Location, ClientFailures) {
  modemsim::fail_call("QL_LOC_Client_Init");
  // Both failures below give the same 1, so only the log tells which step of the start went wrong.
  EXPECT_EQ(gpsManager_start(), 1);
  EXPECT_EQ(log_count("initialization error - -1"), 1);
  EXPECT_EQ(log_count("GPS could not be initialized"), 1);
  modemsim::fail_call("QL_LOC_Start_Navigation");
  EXPECT_EQ(gpsManager_start(), 1);
  EXPECT_EQ(log_count("start navigation error - -1"), 1);
  // After the failed start, navigation can be started directly, without another gpsManager_start.
  EXPECT_EQ(gps_startNavigation(0, 1, 1000, 100, 300), 0);
  EXPECT_EQ(gpsManager_stop(), 0);
}

// ---- location service ----

struct AtScript {
  // sent and secret grow together: entry i of secret is the flag passed with command i.
  std::map<std::string, std::pair<int, std::string>> replies;  // command -> rc, reply
  std::vector<std::string> sent;
  std::vector<bool> secret;
};
AtScript g_at;

// Records the command, then answers from the script. The key is the command without its closing
// carriage return, so it must not be empty. A command that is not in the script returns 1 and
// leaves the reply untouched, which the code under test sees as a failure.
int at_responder(const char* command, char* reply, std::size_t size, int, bool secret) {
  g_at.sent.push_back(command);
  g_at.secret.push_back(secret);
  std::string key(command);
  key.pop_back();  // "\r"
  auto it = g_at.replies.find(key);
  if (it == g_at.replies.end()) return 1;
  std::snprintf(reply, size, "%s", it->second.second.c_str());
  return it->second.first;
}

TEST_F(Location, QuecLocatorReplies) {
  // The service sends longitude first: 0,-73.500000,45.500000 must come out as latitude 45.5 and
  // longitude -73.5. A leading number other than 0 is an error code. On failure both outputs
  // become kNoPosition.
  struct {
    const char* name;
    const char* tokenReply;
    const char* qlbs;
    int rc;
    double lat, lon;
    const char* logged;
  } const cases[] = {
      {"position", "+QLBSCFG: \"token\",\"****\"\r\nOK", "\r\n+QLBS: 0,-73.500000,45.500000\r\n\r\nOK", 0, 45.5,
       -73.5, "Current QuecLocator location info: 0,-73.500000,45.500000"},
      {"token expired", "+QLBSCFG: \"token\",\"****\"\r\nOK", "+QLBS: 10006\r\nOK", 1, kNoPosition, kNoPosition,
       "Unable to retrieve location from QuecLocator: Token expired"},
      {"unknown code", "+QLBSCFG: \"token\",\"****\"\r\nOK", "+QLBS: 12\r\nOK", 1, kNoPosition, kNoPosition,
       "QuecLocator location request detected an error: unknown error"},
      {"nan position", "+QLBSCFG: \"token\",\"****\"\r\nOK", "+QLBS: 0,nan,1\r\nOK", 1, kNoPosition, kNoPosition,
       "not a position"},
      {"out of range", "+QLBSCFG: \"token\",\"****\"\r\nOK", "+QLBS: 0,200.0,1\r\nOK", 1, kNoPosition, kNoPosition,
       "not a position"},
      {"no reply line", "+QLBSCFG: \"token\",\"****\"\r\nOK", "OK", 1, kNoPosition, kNoPosition, "no +QLBS reply"},
      {"empty token set", "+QLBSCFG: \"token\",\"\"\r\nOK", "+QLBS: 0,1.0,2.0\r\nOK", 0, 2.0, 1.0,
       "QuecLocator token successfully set"},
  };
  location_testSeam().sendATCommand = at_responder;
  // The newline has to be stripped: the script knows the set command only without it, and any
  // other text would get a failure.
  ASSERT_TRUE(write_file(root.path(kQLocatorTokenPath), "Tok3nFromSetting\n"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clear_log();
    g_at = {};
    g_at.replies["AT+QLBSCFG=?"] = {0, "+QLBSCFG: \"token\"\r\nOK"};
    g_at.replies["AT+QLBSCFG=\"token\""] = {0, k.tokenReply};
    g_at.replies["AT+QLBSCFG=\"token\",\"Tok3nFromSetting\""] = {0, "OK"};
    g_at.replies["AT+QLBS=?"] = {0, "OK"};
    g_at.replies["AT+QLBS"] = {0, k.qlbs};
    double lat = 0, lon = 0;
    EXPECT_EQ(qLocator_getLocation(&lat, &lon), k.rc);
    EXPECT_DOUBLE_EQ(lat, k.lat);
    EXPECT_DOUBLE_EQ(lon, k.lon);
    EXPECT_GE(log_count(k.logged), 1) << log_text();
    EXPECT_EQ(log_count("Tok3nFromSetting"), 0);
    for (std::size_t i = 0; i < g_at.sent.size(); ++i) {
      if (g_at.sent[i].find("Tok3n") != std::string::npos) {
        // A command that carries the token has to be passed with the secret flag; the log check
        // above covers the other half.
        EXPECT_TRUE(g_at.secret[i]);
      }
    }
    json_object* o = json_object_new_object();
    location_fromQuecLocator(o);
    // The element is added only if the request succeeds, so a failed one leaves no qlCoordinates
    // in the report.
    EXPECT_EQ(json_object_object_get_ex(o, "qlCoordinates", nullptr), k.rc == 0);
    json_object_put(o);
  }
}

TEST_F(Location, QuecLocatorCommandFailures) {
  location_testSeam().sendATCommand = at_responder;
  struct {
    const char* failing;
    const char* logged;
  } const cases[] = {
      {"AT+QLBSCFG=?", "QuecLocator configuration test command failed"},
      {"AT+QLBSCFG=\"token\"", "Unable to get QuecLocator Token"},
      {"AT+QLBS=?", "QuecLocator location request test command failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.failing);
    clear_log();
    g_at = {};
    g_at.replies["AT+QLBSCFG=?"] = {0, "OK"};
    g_at.replies["AT+QLBSCFG=\"token\""] = {0, "\"****\""};
    g_at.replies["AT+QLBS=?"] = {0, "OK"};
    g_at.replies["AT+QLBS"] = {0, "+QLBS: 0,1,2"};
    // Comes after the defaults and changes just the return code, so exactly one step fails and the
    // reply text stays plausible.
    g_at.replies[k.failing].first = 1;
    double lat = 0, lon = 0;
    EXPECT_EQ(qLocator_getLocation(&lat, &lon), 1);
    EXPECT_EQ(lat, kNoPosition);
    EXPECT_EQ(log_count(k.logged), 1) << log_text();
  }
  // The delivered token when the device has no setting of its own.
  g_at = {};
  g_at.replies["AT+QLBSCFG=?"] = {0, "OK"};
  g_at.replies["AT+QLBSCFG=\"token\""] = {0, "\"\""};
  double lat = 0, lon = 0;
  // The command that sets the token is not scripted and fails, so the result is of no interest
  // here; the check is on what was sent third, after the test command and the query.
  qLocator_getLocation(&lat, &lon);
  ASSERT_GE(g_at.sent.size(), 3u);
  EXPECT_EQ(g_at.sent[2], "AT+QLBSCFG=\"token\",\"Dn8Vk2Pj5Xc1Wf6G\"\r");
}

TEST(QuecLocatorText, Codes) {
  EXPECT_STREQ(qLocator_errorText(10000), "Location fails");
  EXPECT_STREQ(qLocator_errorText(10006), "Token expired");
  EXPECT_STREQ(qLocator_errorText(10009), "The period of the token is more than the maximum number of visits");
  // 10010 lies just past the last code checked above and -1 is no service code; both must still
  // give a text.
  EXPECT_STREQ(qLocator_errorText(10010), "unknown error");
  EXPECT_STREQ(qLocator_errorText(-1), "unknown error");
}

}  // namespace
