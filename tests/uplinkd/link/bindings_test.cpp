// The message bindings called as the link engine calls them: builders fill
// a cleared zel_Modem2ISP, handlers read a decoded zel_ISP2Modem.
#include "uplinkd/link/bindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/uplink_frame.h"
#include "protocol/zel.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/base/date.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/zel_codec.h"

namespace {

// Builds record n into *m: the builder's result.
bool build(int n, zel_Modem2ISP* m) {
  // Several tests build into the same message more than once, so it is cleared here each time.
  // Without this, a field left by an earlier build could satisfy a check on the next one.
  std::memset(m, 0, sizeof *m);
  return binding_record(n)->builder(m, sizeof *m);
}

// Calls the record's handler directly with the record's own id, so a test can hand a record a
// message that is not meant for it. The size defaults to the full message; tests pass one byte
// less to see it refused.
void handle(int n, const zel_ISP2Modem& m, std::size_t size = sizeof(zel_ISP2Modem)) {
  binding_record(n)->handler(&m, size, binding_record(n)->id);
}

bool queued(int n) { return binding_record(n)->queued; }

class Bindings : public uplinkdtest::RootTest {
 protected:
  // The configuration and the bindings are shared by all tests of the process, so each test starts
  // from default settings and reset bindings, with the handlers registered last. EmptySlotsLogOnce
  // depends on this: it needs the slots empty although other tests fill them.
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
    bindings_reset();
    registerHandlers(getZelCodec(), nullptr);
  }
  void TearDown() override {
    bindings_reset();
    RootTest::TearDown();
  }
};

// ---- camera configuration ----

// Encodes the builder's message, checks its size against the link's limit
// and decodes it with the ISP's descriptor.
zel_GetCameraConfigurationResponse camera_configuration(std::size_t* encoded = nullptr) {
  zel_Modem2ISP m;
  EXPECT_TRUE(build(kBindCameraConfiguration, &m));
  // The buffer is exactly as large as the link's payload limit, so a configuration that does not
  // fit makes zel_encode fail here instead of passing with a larger buffer.
  std::uint8_t buf[ZEL_UPLINK_TX_PAYLOAD_MAX];
  const char* err = nullptr;
  ssize_t n = zel_encode(m, buf, sizeof buf, &err);
  EXPECT_GT(n, 0) << err;
  if (encoded != nullptr) *encoded = static_cast<std::size_t>(n);
  zel_Modem2ISP back;
  // EXPECT_GT above does not end the function, so n may be zero or negative here. Passing 0 in
  // that case keeps a negative n from becoming a huge unsigned length that the decoder would read
  // past the buffer.
  EXPECT_TRUE(zel_decode(buf, static_cast<std::size_t>(n > 0 ? n : 0), &back, &err)) << err;
  EXPECT_EQ(back.which_payload, zel_Modem2ISP_get_camera_configuration_response_tag);
  return back.payload.get_camera_configuration_response;
}

TEST_F(Bindings, CameraConfigurationFieldByField) {
  // One configuration sets nearly every field, with the schedule and the battery protections
  // filled to the counts expected below. The same message therefore tests both the mapping of each
  // field and the encoded size of a heavily filled response.
  config_update([](config_t& c) {
    std::strcpy(c.captureMode, "hybrid");
    c.motionDelay = 21;
    c.timelapseDelay = 3601;
    c.multiShot = 3;
    // The level text chooses which sensitivity number is sent. With "low" the 37 on the next line
    // becomes pirSensitivity; in the fallback table the defaults give 20 and "high" gives 9.
    std::strcpy(c.sensitivity.level, "low");
    c.sensitivity.low = 37;
    c.videoLength = 17;
    c.transmitTime = {13, 45};
    c.transmitFreq = 4;
    // The members are day, start hour, start minute, end hour and end minute. Entry 8 becomes day
    // 2, 08:59 to 23:08, and entry 27 becomes day 7, 03:59 to 23:27. The end minute equals the
    // index, so no two entries are alike and a swapped or repeated entry is noticed.
    for (std::uint32_t i = 0; i < kConfigScheduleEntries; ++i) c.detectionSchedule[i] = {1 + i % 7, i % 24, 59, 23, i};
    std::strcpy(c.dateFormat, "dmy");
    c.timeFormat = 24;
    c.batteryType = 1;
    c.batteryTypeSecondTray = 0;
    std::strcpy(c.quality, "high");
    c.smallPicWidth = 1280;
    c.image.quality = {91, 72, 2};
    c.capture = true;
    c.minimumSDCardFreeSpaceMB = 250;
    c.instantMode = true;
    std::strcpy(c.tempUnit, "C");
    c.warningLED = {true, 31, 6, "strobe", "resetTimer"};
    c.pauseCamera = {1700000000, 3600};
    std::strcpy(c.irIntensity, "noglow");
    std::strcpy(c.wdLEDStatus, "blinking_enabled");
    // The members are type, enabled, low, high and unit. Entry 7 becomes type 2, disabled, low 17,
    // high 97, unit 1. Low and high grow with the index, which ties each decoded entry to its
    // place in the list.
    for (int i = 0; i < 10; ++i) c.batteryProtections.entries[i] = {i % 5, i % 3 == 0, 10 + i, 90 + i, i % 2};
    c.batteryProtections.count = 10;
  });
  std::size_t size = 0;
  zel_GetCameraConfigurationResponse r = camera_configuration(&size);
  EXPECT_LE(size, ZEL_UPLINK_TX_PAYLOAD_MAX);
  EXPECT_EQ(r.captureMode, 3u);
  EXPECT_EQ(r.detectionDelay, 21u);
  EXPECT_EQ(r.timelapseDelay, 3601u);
  EXPECT_EQ(r.multishot, 3u);
  EXPECT_EQ(r.pirSensitivity, 37u);
  EXPECT_EQ(r.videoLength, 17u);
  EXPECT_EQ(r.syncTime.hour, 13u);
  EXPECT_EQ(r.syncTime.minute, 45u);
  EXPECT_EQ(r.syncFrequency, 4u);
  ASSERT_EQ(r.detectionSchedule_count, 28u);
  for (std::uint32_t i = 0; i < 28; ++i) {
    const auto& s = r.detectionSchedule[i];
    EXPECT_TRUE(s.day == 1 + i % 7 && s.start.hour == i % 24 && s.start.minute == 59 && s.end.hour == 23 &&
                s.end.minute == i)
        << i;
  }
  // The instant schedule stays empty even when the detection schedule is full; the two lists are
  // not filled from the same entries.
  EXPECT_EQ(r.instantSchedule_count, 0u);
  // Texts and clock formats leave as numbers. Here "dmy", 24, "high" and "C" each become 1, while
  // the default settings give 0 for the same four fields.
  EXPECT_EQ(r.dateFormat, 1u);
  EXPECT_EQ(r.timeFormat, 1u);
  EXPECT_EQ(r.powerSources[0], 1u);
  EXPECT_EQ(r.powerSources[1], 0u);
  EXPECT_TRUE(r.cellular);
  EXPECT_EQ(r.photoResolution, 1u);
  EXPECT_EQ(r.smallPicWidth, 1280u);
  EXPECT_TRUE(r.has_jpegQuality);
  EXPECT_EQ(r.jpegQuality.jpegQualityFactorDay, 91u);
  EXPECT_EQ(r.jpegQuality.jpegQualityFactorNight, 72u);
  EXPECT_EQ(r.jpegQuality.ResizeMethod, 2u);
  EXPECT_TRUE(r.cap_on_nxt_sync);
  EXPECT_EQ(r.minFreeSpaceSDCard, 250u);
  EXPECT_EQ(r.instantModeActive, 1u);
  EXPECT_EQ(r.temperatureUnit, 1u);
  EXPECT_TRUE(r.warningLEDConfig.active);
  EXPECT_EQ(r.warningLEDConfig.durationController.duration, 31u);
  EXPECT_EQ(r.warningLEDConfig.durationController.maxTimeMultiplicator, 6u);
  EXPECT_EQ(r.warningLEDConfig.pattern, 1u);
  EXPECT_EQ(r.warningLEDConfig.closingMechanism, 2u);
  EXPECT_EQ(r.pauseCameraConfig.epoch, 1700000000);
  EXPECT_EQ(r.pauseCameraConfig.duration, 3600u);
  // These two run the other way: this configuration sends 0 and the defaults send 1. A field the
  // builder never wrote would also be 0 here, so it takes this test and the "defaults" row of the
  // next one together to show that the texts are used.
  EXPECT_EQ(r.irGlow, 0u);
  EXPECT_EQ(r.wdLEDStatus, 0u);
  ASSERT_EQ(r.batteryProtections_count, 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    const auto& p = r.batteryProtections[i];
    EXPECT_TRUE(p.type == i % 5 && p.enabled == (i % 3 == 0) && p.low == 10 + i && p.high == 90 + i &&
                p.unit == i % 2)
        << i;
  }
  // All values set above are known ones, so no fallback may be taken and nothing may be logged.
  EXPECT_EQ(log_count("WARNING"), 0);
  EXPECT_EQ(log_count("ERROR"), 0);
}

// One row changes the default configuration, checks the decoded response and names the log text
// expected. The text may be just part of a line; whether other warnings or errors were logged is
// checked separately by the loop.
struct FallbackCase {
  const char* name;
  std::function<void(config_t&)> change;
  std::function<bool(const zel_GetCameraConfigurationResponse&)> check;
  const char* logged;  // nullptr: nothing logged
};

TEST_F(Bindings, CameraConfigurationFallbacks) {
  using R = zel_GetCameraConfigurationResponse;
  const FallbackCase cases[] = {
      {"defaults", [](config_t&) {},
       [](const R& r) {
         // Every fallback row starts from these values, so they also tell which number an unknown
         // text has to return to, for example 20 for the sensitivity and 1 for the resize method.
         return r.captureMode == 0 && r.pirSensitivity == 20 && r.syncFrequency == 6 && r.dateFormat == 0 &&
                r.timeFormat == 0 && r.photoResolution == 0 && r.jpegQuality.ResizeMethod == 1 &&
                r.temperatureUnit == 0 && r.irGlow == 1 && r.wdLEDStatus == 1 && r.detectionSchedule_count == 0 &&
                r.batteryProtections_count == 0 && r.warningLEDConfig.pattern == 0 &&
                r.warningLEDConfig.closingMechanism == 0 && r.instantModeActive == 0;
       },
       nullptr},
      {"captureMode unknown", [](config_t& c) { std::strcpy(c.captureMode, "burst"); },
       [](const R& r) { return r.captureMode == 0; },
       "WARNING: messageHandlerGetCameraConfiguration: captureMode unknown: burst. Sends captureMode photo."},
      {"captureMode video", [](config_t& c) { std::strcpy(c.captureMode, "video"); },
       [](const R& r) { return r.captureMode == 1; }, nullptr},
      {"captureMode timelapse", [](config_t& c) { std::strcpy(c.captureMode, "timelapse"); },
       [](const R& r) { return r.captureMode == 2; }, nullptr},
      {"sensitivity high", [](config_t& c) { std::strcpy(c.sensitivity.level, "high"); },
       [](const R& r) { return r.pirSensitivity == 9; }, nullptr},
      {"sensitivity unknown", [](config_t& c) { std::strcpy(c.sensitivity.level, "max"); },
       [](const R& r) { return r.pirSensitivity == 20; },
       "sensitivity level unknown: max. Sends medium sensitivity value."},
      {"no user transmission",
       [](config_t& c) {
         // Switching user transmission off overrides the frequency: the configured 12 is ignored
         // and 1 is sent, with cellular false.
         c.transmitUser = false;
         c.transmitFreq = 12;
       },
       [](const R& r) { return r.syncFrequency == 1 && !r.cellular; }, nullptr},
      {"three schedule entries",
       [](config_t& c) {
         // The configuration is given no entry count for the schedule, so the builder has to work
         // it out from the entries: none filled gives 0, these three give 3, and all of them
         // filled gave 28 in the test above.
         c.detectionSchedule[0] = {1, 1, 0, 2, 0};
         c.detectionSchedule[1] = {2, 1, 0, 2, 0};
         c.detectionSchedule[2] = {3, 1, 0, 2, 0};
       },
       [](const R& r) { return r.detectionSchedule_count == 3 && r.instantSchedule_count == 0; }, nullptr},
      {"dateFormat unknown", [](config_t& c) { std::strcpy(c.dateFormat, "ymd"); },
       [](const R& r) { return r.dateFormat == 0; }, "dateFormat unknown: ymd"},
      {"timeFormat unknown", [](config_t& c) { c.timeFormat = 13; }, [](const R& r) { return r.timeFormat == 0; },
       "timeFormat unknown: 13. Setting 12H"},
      {"power source unknown", [](config_t& c) { c.batteryTypeSecondTray = 2; },
       [](const R& r) { return r.powerSources[1] == 0; }, "powerSource #1 unknown: 2. Setting AUTO"},
      {"photoResolution unknown", [](config_t& c) { std::strcpy(c.quality, "ultra"); },
       [](const R& r) { return r.photoResolution == 0; }, "photoResolution unknown: ultra. Setting normal"},
      {"resize method unknown", [](config_t& c) { c.image.quality.resizeMethod = 5; },
       [](const R& r) { return r.jpegQuality.ResizeMethod == 1; },
       "ERROR: messageHandlerGetCameraConfiguration: Invalid picture resize method. Setting Lanczos"},
      {"LED texts unknown",
       [](config_t& c) {
         // Unlike the other unknown texts in this table, these two fall back to 0 without a log
         // line, which is why the row expects none.
         std::strcpy(c.warningLED.pattern, "blink");
         std::strcpy(c.warningLED.closingMechanism, "never");
       },
       [](const R& r) { return r.warningLEDConfig.pattern == 0 && r.warningLEDConfig.closingMechanism == 0; }, nullptr},
      {"LED early close", [](config_t& c) { std::strcpy(c.warningLED.closingMechanism, "earlyClose"); },
       [](const R& r) { return r.warningLEDConfig.closingMechanism == 1; }, nullptr},
      {"battery type out of range",
       [](config_t& c) {
         // Only the bad member is replaced. Type 7 becomes 0, but the entry stays in the list and
         // keeps its unit 1 and high 2.
         c.batteryProtections.entries[0] = {7, true, 1, 2, 1};
         c.batteryProtections.count = 1;
       },
       [](const R& r) {
         return r.batteryProtections_count == 1 && r.batteryProtections[0].type == 0 &&
                r.batteryProtections[0].unit == 1 && r.batteryProtections[0].high == 2;
       },
       "Invalid battery type 7. Setting AA"},
      {"battery unit out of range",
       [](config_t& c) {
         // The mirror case: unit 3 becomes 0 while the valid type 1 is kept.
         c.batteryProtections.entries[0] = {1, true, 1, 2, 3};
         c.batteryProtections.count = 1;
       },
       [](const R& r) { return r.batteryProtections[0].type == 1 && r.batteryProtections[0].unit == 0; },
       "Invalid battery protection unit 3. Setting PERCENT"},
  };
  for (const auto& k : cases) {
    // The defaults are restored for each row because a change would otherwise carry over into the
    // next one. The log is cleared after the update, so only lines from building the message are
    // counted.
    config_setDefaults();
    config_update(k.change);
    clear_log();
    zel_GetCameraConfigurationResponse r = camera_configuration();
    EXPECT_TRUE(k.check(r)) << k.name;
    if (k.logged != nullptr) {
      EXPECT_EQ(log_count(k.logged), 1) << k.name << "\n" << log_text();
    }
    // The row's own text is counted in this total as well. A row with a log text must therefore
    // give exactly one warning or error, and a row without one must give none, which catches extra
    // messages that the text search alone would miss.
    int lines = log_count("WARNING") + log_count("ERROR");
    EXPECT_EQ(lines, k.logged != nullptr ? 1 : 0) << k.name << "\n" << log_text();
  }
}

// ---- instant query ----

struct Report {
  int request;
  bool processed;
  int result;
};
// The slot callbacks of the fixture capture nothing and work on these lists instead. g_requests is
// the input, taken from the front; the other two record what the bindings report.
// InstantQuery::SetUp empties all three before each test.
std::vector<int> g_requests;
std::vector<Report> g_reports;
std::vector<int> g_statuses;

zel_ISP2Modem instant_answer(std::uint32_t type, bool processed, bool result) {
  zel_ISP2Modem a{};
  a.which_payload = zel_ISP2Modem_set_server_instant_query_response_tag;
  a.payload.set_server_instant_query_response = {type, processed, result};
  return a;
}

class InstantQuery : public Bindings {
 protected:
  void SetUp() override {
    Bindings::SetUp();
    g_requests.clear();
    g_reports.clear();
    g_statuses.clear();
    BindingsTestSeam& s = bindings_testSeam();
    s.selectInstantRequest = [] {
      if (g_requests.empty()) return 11;
      int r = g_requests.front();
      g_requests.erase(g_requests.begin());
      return r;
    };
    s.onInstantRequestResult = [](int req, bool processed, int result) { g_reports.push_back({req, processed, result}); };
    s.serverSync_sendSyncStatus = [](int st) { g_statuses.push_back(st); };
  }
};

TEST_F(InstantQuery, RequestToQueryType) {
  // Request numbers and query types are separate numberings: request 3 becomes type 6, 5 becomes
  // 3, 6 becomes 5, and 4, 7 and 8 all become 4. Of the three that send nothing, 11 is silent
  // while 9 and -2 are logged as critical. The order matters: 11 has to follow 6 for the status
  // check at the end.
  const struct {
    int request;
    int type;  // -1: nothing sent
  } table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 6}, {4, 4}, {7, 4}, {8, 4}, {5, 3}, {6, 5}, {11, -1}, {9, -1}, {-2, -1}};
  for (auto e : table) {
    g_requests = {e.request};
    zel_Modem2ISP m;
    bool sent = build(kBindInstantQuery, &m);
    EXPECT_EQ(sent, e.type >= 0) << e.request;
    if (sent) {
      EXPECT_EQ(m.which_payload, zel_Modem2ISP_set_server_instant_query_request_tag);
      EXPECT_EQ(m.payload.set_server_instant_query_request.queryType, static_cast<std::uint32_t>(e.type)) << e.request;
    }
    // The request is remembered even when it is refused or means that nothing is pending, so
    // lastRequest does not tell whether a message went out.
    EXPECT_EQ(bindings_instant().lastRequest, e.request);
  }
  EXPECT_EQ(log_count("CRITICAL: messageHandlerInstantQuery: Received invalid instant query value 9!"), 1);
  EXPECT_EQ(log_count("CRITICAL: messageHandlerInstantQuery: Received invalid instant query value -2!"), 1);
  // The GPS request (6) left its flag set; request 11 after it ends it with SUCCESSFUL.
  EXPECT_TRUE(g_statuses.size() == 1 && g_statuses[0] == 2);
}

TEST_F(InstantQuery, RetrySequence) {
  struct Step {
    int request;          // selected by the builder
    std::uint32_t type;   // answer
    bool processed;
    bool result;
    Report want;
    int retriesAfter;
  };
  const Step steps[] = {
      // A new type, unprocessed: retries back to 3, reported unprocessed.
      {0, 0, false, false, {0, false, 1}, 3},
      // The same type three more times: 2, 1, 0; the last counts as processed.
      {0, 0, false, false, {0, false, 1}, 2},
      {0, 0, false, false, {0, false, 1}, 1},
      {0, 0, false, true, {0, true, 2}, 3},
      // One retry, then another type: its tries start again at 3.
      {0, 0, false, false, {0, false, 1}, 2},
      {2, 2, false, false, {2, false, 1}, 3},
      // Processed by the ISP at once.
      {1, 1, true, true, {1, true, 2}, 3},
  };
  int expectedWarnings = 0;
  for (const Step& s : steps) {
    g_requests = {s.request};
    zel_Modem2ISP m;
    ASSERT_TRUE(build(kBindInstantQuery, &m));
    tarnlib_clearCurrentRequest();
    handle(kBindInstantQuery, instant_answer(s.type, s.processed, s.result));
    ASSERT_FALSE(g_reports.empty());
    Report r = g_reports.back();
    EXPECT_TRUE(r.request == s.want.request && r.processed == s.want.processed && r.result == s.want.result)
        << r.request << " " << r.processed << " " << r.result;
    EXPECT_EQ(bindings_instant().retries, s.retriesAfter);
    EXPECT_EQ(bindings_instant().lastQueryType, s.type);
    // The record is queued again for the next pending request.
    EXPECT_TRUE(queued(kBindInstantQuery));
  }
  for (auto [left, times] : {std::pair{2, 2}, std::pair{1, 1}, std::pair{0, 1}}) {
    EXPECT_EQ(log_count("WARNING: messageHandlerInstantQuery: Retry the ISP instant request: " + std::to_string(left) + "."),
              times);
    expectedWarnings += times;
  }
  EXPECT_EQ(log_count("WARNING"), expectedWarnings);
}

// A query lost on the wire (or its answer) is sent again by its resend
// timer until an answer comes; any answer stops it.
TEST_F(InstantQuery, QueryIsResentUntilAnAnswerComes) {
  // Has to come before the timer is fetched. The init gives the server sync records their index
  // and their resend timer.
  ASSERT_EQ(serverSync_initBindings(), 0);
  tarnlib_resend* t = binding_timer(kBindInstantQuery);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->record, binding_record(kBindInstantQuery));
  EXPECT_EQ(t->timer.period.load(), 10000u);
  g_requests = {0};
  ASSERT_EQ(binding_request(kBindInstantQuery), 0);
  // The request by itself marks the record as unacknowledged and starts the timer, before the
  // builder has filled any message. A query that gets lost is therefore already covered.
  EXPECT_FALSE(binding_acknowledged(kBindInstantQuery));
  EXPECT_EQ(t->timer.running.load(), 1);
  zel_Modem2ISP m;
  ASSERT_TRUE(build(kBindInstantQuery, &m));
  tarnlib_clearCurrentRequest();
  handle(kBindInstantQuery, instant_answer(0, true, true));
  // Acknowledged, then queued again (with its timer) for the next request.
  EXPECT_TRUE(queued(kBindInstantQuery));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_TRUE(g_reports[0].processed);
}

// The ISP answers a query at the end of its work (a format can take
// minutes) and its answer can be lost: the query is asked again every 10 s
// for the whole 300 s the commands wait, 30 times, then no more.
TEST_F(InstantQuery, AnUnansweredQueryIsResentForTheCommandsWholeWait) {
  ASSERT_EQ(serverSync_initBindings(), 0);
  tarnlib_resend* t = binding_timer(kBindInstantQuery);
  ASSERT_NE(t, nullptr);
  auto fire = [t] { t->timer.callback.load()(&t->timer); };
  g_requests = {2};
  ASSERT_EQ(binding_request(kBindInstantQuery), 0);
  for (int n = 1; n <= 30; ++n) {
    SCOPED_TRACE(n);
    tarnlib_clearCurrentRequest();
    fire();
    EXPECT_TRUE(queued(kBindInstantQuery));
    EXPECT_EQ(t->timer.running.load(), 1);
  }
  tarnlib_clearCurrentRequest();
  fire();
  EXPECT_FALSE(queued(kBindInstantQuery));
  EXPECT_EQ(t->timer.running.load(), 0);
}

TEST_F(InstantQuery, GpsQueryTakesProcessedFromTheAnswer) {
  g_requests = {6};
  zel_Modem2ISP m;
  ASSERT_TRUE(build(kBindInstantQuery, &m));
  EXPECT_TRUE(bindings_instant().gpsQuery);
  // The second answer repeats type 5 unprocessed. For another query type this would count a retry
  // and log "Retry ... 2"; while gpsQuery is set there is no countdown, and the answer's own
  // processed flag is reported each time.
  handle(kBindInstantQuery, instant_answer(5, false, false));
  handle(kBindInstantQuery, instant_answer(5, false, false));
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_FALSE(g_reports[1].processed);
  EXPECT_EQ(log_count("Retry the ISP instant request"), 0);
  // Nothing pending: nothing sent, the GPS query ends with SUCCESSFUL.
  EXPECT_FALSE(build(kBindInstantQuery, &m));
  EXPECT_FALSE(bindings_instant().gpsQuery);
  EXPECT_EQ(g_statuses, (std::vector<int>{2}));
  // The flag was cleared by the build before, so another build with nothing pending must not
  // report the status a second time.
  EXPECT_FALSE(build(kBindInstantQuery, &m));
  EXPECT_EQ(g_statuses.size(), 1u);
}

// ---- modem reboot record ----

TEST_F(Bindings, RebootRecordTable) {
  // Reasons 0, 5 and 9 pass unchanged, while 12 and -1 become 10 and keep the time from the file.
  // A record that cannot be read as two numbers is dropped as a whole: "1700000000" without a
  // reason gives the current time and reason 10, although its time could be read.
  const struct {
    const char* file;  // nullptr: no file
    bool nowTime;      // the time is date_now's
    std::uint32_t time;
    std::uint32_t reason;
  } table[] = {
      {"1700000000,12", false, 1700000000, 10}, {"1700000000,5", false, 1700000000, 5},
      {"1700000000,0\n", false, 1700000000, 0}, {"1700000000,9", false, 1700000000, 9},
      {"1700000000,-1", false, 1700000000, 10}, {"garbage", true, 0, 10},
      {"1700000000", true, 0, 10},              {"", true, 0, 10},
      {nullptr, true, 0, 10},
  };
  const std::string path = root.path(kModemRebootRecordPath);
  for (auto e : table) {
    // A row without a file writes nothing and relies on the unlink at the end of the row before
    // it. A file left over would be read in its place.
    if (e.file != nullptr) {
      ASSERT_TRUE(testsupport::write_file(path, e.file));
    }
    // The clock is read before and after the build, so the current time can be checked as a range
    // and a second that passes in between does no harm.
    std::int64_t before = date_now(true);
    zel_Modem2ISP m;
    ASSERT_TRUE(build(kBindModemRebootDone, &m));
    std::int64_t after = date_now(true);
    const auto& r = m.payload.modem_reboot_done_request;
    EXPECT_EQ(m.which_payload, zel_Modem2ISP_modem_reboot_done_request_tag);
    EXPECT_TRUE(r.rebooted);
    if (e.nowTime) {
      EXPECT_TRUE(r.time >= before && r.time <= after) << (e.file ? e.file : "(none)");
    } else {
      EXPECT_EQ(r.time, e.time) << e.file;
    }
    EXPECT_EQ(r.reason, e.reason) << (e.file ? e.file : "(none)");
    // Kept until the ISP answers: a resend carries the same report.
    EXPECT_EQ(testsupport::file_exists(path), e.file != nullptr) << (e.file ? e.file : "(none)");
    ::unlink(path.c_str());
  }
  // The builder must not even try to remove the record; a failed attempt would leave the file in
  // place and show only in the log.
  EXPECT_EQ(log_count("Cannot remove"), 0);
}

TEST_F(Bindings, RebootRecordGoesOnlyWithTheIspAnswer) {
  const std::string path = root.path(kModemRebootRecordPath);
  // The record has to exist before device_isp_sendRebootDone is called, because without it nothing
  // is queued.
  ASSERT_TRUE(testsupport::write_file(path, "1700000000,5"));
  device_isp_sendRebootDone();
  ASSERT_NE(binding_timer(kBindModemRebootDone), nullptr);
  for (int i = 0; i < 2; ++i) {  // the first send and a resend say the same
    zel_Modem2ISP m;
    ASSERT_TRUE(build(kBindModemRebootDone, &m));
    EXPECT_EQ(m.payload.modem_reboot_done_request.time, 1700000000u);
    EXPECT_EQ(m.payload.modem_reboot_done_request.reason, 5u);
  }
  // An answer with another tag must leave the file alone. If it were removed now, a later resend
  // would find no record and report the current time with reason 10 in place of 1700000000 and 5.
  zel_ISP2Modem other{};
  other.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
  handle(kBindModemRebootDone, other);
  EXPECT_TRUE(testsupport::file_exists(path));
  zel_ISP2Modem ans{};
  ans.which_payload = zel_ISP2Modem_modem_reboot_done_response_tag;
  handle(kBindModemRebootDone, ans);
  EXPECT_TRUE(binding_acknowledged(kBindModemRebootDone));
  EXPECT_FALSE(testsupport::file_exists(path));
  EXPECT_EQ(log_count("Cannot remove"), 0);
}

TEST_F(Bindings, RebootDoneIsQueuedOnlyWithARecord) {
  device_isp_sendRebootDone();
  EXPECT_FALSE(queued(kBindModemRebootDone));
  ASSERT_TRUE(testsupport::write_file(root.path(kModemRebootRecordPath), "1700000000,3"));
  device_isp_sendRebootDone();
  EXPECT_TRUE(queued(kBindModemRebootDone));
  EXPECT_EQ(binding_record(kBindModemRebootDone)->id.load(), kIdxModemRebootDone);
  // There were two calls but only one line: the call that found no record must not claim to be
  // sending.
  EXPECT_EQ(log_count("DEBUG: device_isp: Sending modem reboot done to ISP"), 1);
}

// ---- sync status, sync type, next action ----

int g_syncStatus = 0;
int g_barsValue = 0;

TEST_F(Bindings, SyncStatusTable) {
  BindingsTestSeam& s = bindings_testSeam();
  s.serverSync_getSyncStatus = [] { return g_syncStatus; };
  s.cell_getSignalBars = [] { return g_barsValue; };
  const struct {
    int status, bars;
    std::uint32_t sentStatus, sentBars;
  } table[] = {{0, 4, 0, 0}, {1, 3, 1, 3}, {2, 5, 2, 5}, {2, -1, 2, 0}, {1, -1, 1, 0}, {3, 4, 3, 0}, {9, 4, 4, 0}};
  for (auto e : table) {
    g_syncStatus = e.status;
    g_barsValue = e.bars;
    zel_Modem2ISP m;
    // Never held back, also while the bars are unknown.
    ASSERT_TRUE(build(kBindSyncStatus, &m)) << e.status;
    EXPECT_EQ(m.which_payload, zel_Modem2ISP_send_server_sync_status_request_tag);
    EXPECT_EQ(m.payload.send_server_sync_status_request.syncStatus, e.sentStatus) << e.status << "/" << e.bars;
    EXPECT_EQ(m.payload.send_server_sync_status_request.signalBars, e.sentBars) << e.status << "/" << e.bars;
  }
  EXPECT_EQ(log_count("WARNING: messageHandlerSyncStatus: Sending unknown sync status."), 1);
}

std::vector<int> g_syncTypes, g_monitor;
int g_powerSave = 0, g_uploads = 0, g_cardChecks = 0;

TEST_F(Bindings, SyncTypeTable) {
  BindingsTestSeam& s = bindings_testSeam();
  s.serverSync_setSyncType = [](int t) { g_syncTypes.push_back(t); };
  s.pipes_setMonitorState = [](int m) { g_monitor.push_back(m); };
  const struct {
    std::uint32_t type;
    int set, monitor;
    const char* logged;
  } table[] = {{0, 0, 1, "INFO: messageHandlerSyncType: First Server Sync"},
               {1, 1, 1, "INFO: messageHandlerSyncType: Server Sync"},
               {2, 2, 1, "INFO: messageHandlerSyncType: Daily Server Sync"},
               {3, 3, 1, "INFO: messageHandlerSyncType: Server Sync for Test Button"},
               {7, 1, 0, "WARNING: messageHandlerSyncType: Received unknown sync type: 7. Set sync type as REGULAR (1)."}};
  for (auto e : table) {
    g_syncTypes.clear();
    g_monitor.clear();
    tarnlib_clearCurrentRequest();
    clear_log();
    zel_ISP2Modem a{};
    a.which_payload = zel_ISP2Modem_set_server_sync_type_request_tag;
    a.payload.set_server_sync_type_request.syncType = e.type;
    handle(kBindSyncType, a);
    EXPECT_EQ(g_syncTypes, std::vector<int>{e.set}) << e.type;
    EXPECT_EQ(g_monitor, std::vector<int>{e.monitor}) << e.type;
    EXPECT_TRUE(queued(kBindSyncType)) << e.type;
    EXPECT_EQ(log_count(e.logged), 1) << e.type << log_text();
  }
}

TEST_F(Bindings, NextActionTable) {
  BindingsTestSeam& s = bindings_testSeam();
  // Power save requested (true), the first-sync card check cleared (false).
  s.lowPowerMode_setRequestPowerSave = [](bool on) { g_powerSave += on ? 1 : 100; };
  s.serverSync_requestUpload = [] { ++g_uploads; };
  s.sdcard_setFirstSyncCheck = [](bool on) { g_cardChecks += on ? 100 : 1; };
  auto next = [](std::uint32_t action) {
    tarnlib_clearCurrentRequest();
    zel_ISP2Modem a{};
    a.which_payload = zel_ISP2Modem_set_server_next_action_request_tag;
    a.payload.set_server_next_action_request.nextAction = action;
    handle(kBindNextAction, a);
  };
  next(0);
  EXPECT_TRUE(queued(kBindNextAction));
  EXPECT_EQ(g_powerSave, 1);
  EXPECT_EQ(g_uploads, 0);
  next(1);
  EXPECT_TRUE(queued(kBindNextAction));
  EXPECT_EQ(g_uploads, 1);
  EXPECT_EQ(g_cardChecks, 1);
  next(4);
  EXPECT_FALSE(queued(kBindNextAction));
  EXPECT_EQ(log_count("WARNING: messageHandlerServerNextAction: Received unknown action: 4."), 1);
  EXPECT_EQ(g_powerSave, 1);
}

// ---- small builders and handlers ----

const char* g_password = "";

TEST_F(Bindings, EncryptionPassword) {
  zel_Modem2ISP m;
  ASSERT_TRUE(build(kBindCryptoPassword, &m));
  EXPECT_STREQ(m.payload.get_crypto_password_response.password, "");
  config_update([](config_t& c) { c.encryption = true; });
  // No password derived yet (crypto_init not run): nothing is sent.
  EXPECT_FALSE(build(kBindCryptoPassword, &m));
  bindings_testSeam().crypto_copyPassword = [](char* out, std::size_t size) {
    std::snprintf(out, size, "%s", g_password);
    return true;
  };
  g_password = "0123456789abcdefghijkl";
  ASSERT_TRUE(build(kBindCryptoPassword, &m));
  EXPECT_STREQ(m.payload.get_crypto_password_response.password, g_password);
  g_password = "0123456789abcdefghijklmnopqrstu";  // 31
  EXPECT_TRUE(build(kBindCryptoPassword, &m));
  g_password = "0123456789abcdefghijklmnopqrstuv";  // 32
  EXPECT_FALSE(build(kBindCryptoPassword, &m));
}

TEST_F(Bindings, DeviceModelSdFormatAndDateTime) {
  zel_Modem2ISP m;
  ASSERT_TRUE(build(kBindDeviceModel, &m));
  EXPECT_EQ(m.payload.get_device_model_response.model, 6u);
  bindings_setSdFormatState(3);
  config_update([](config_t& c) { c.formatSdCard = {true, false}; });
  ASSERT_TRUE(build(kBindSdCardFormat, &m));
  EXPECT_EQ(m.which_payload, zel_Modem2ISP_get_camera_sd_card_format_request_tag);
  EXPECT_EQ(m.payload.get_camera_sd_card_format_request.sdState, 3u);
  EXPECT_TRUE(m.payload.get_camera_sd_card_format_request.validation_active);
  EXPECT_FALSE(m.payload.get_camera_sd_card_format_request.sdformat_active);
  bindings_setSdFormatState(7);
  ASSERT_TRUE(build(kBindSdCardFormat, &m));
  EXPECT_EQ(m.payload.get_camera_sd_card_format_request.sdState, 5u);
  // The clock is valid only when the cellular module says so as well (no
  // network time here).
  ASSERT_TRUE(build(kBindDateTime, &m));
  EXPECT_FALSE(m.payload.set_rtc_date_time_request.isValid);
  bindings_testSeam().cell_isClockValid = [] { return true; };
  ASSERT_TRUE(build(kBindDateTime, &m));
  EXPECT_EQ(m.payload.set_rtc_date_time_request.isValid, date_isClockValid(date_now(true)));
  EXPECT_NEAR(m.payload.set_rtc_date_time_request.epoch, date_now(true), 5);
  // Every builder refuses a message of another size.
  for (int n = 1; n <= kBindingCount; ++n) EXPECT_FALSE(binding_record(n)->builder(&m, sizeof m - 1)) << n;
}

std::vector<int> g_sdStates;
std::vector<binding_battery> g_batteries;

TEST_F(Bindings, HandlersCheckTagAndSize) {
  BindingsTestSeam& s = bindings_testSeam();
  s.sdcard_manage = [](int st) {
    g_sdStates.push_back(st);
    return 0;
  };
  s.status_setFuelGauge = [](std::uint32_t, const binding_battery* b, std::size_t n) { g_batteries.assign(b, b + n); };
  ASSERT_EQ(serverSync_initBindings(), 0);
  ASSERT_EQ(sdcard_initBindings(), 0);
  zel_ISP2Modem a{};
  a.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
  handle(kBindCameraStatus, a, sizeof a - 1);
  EXPECT_FALSE(binding_acknowledged(kBindCameraStatus));
  a.which_payload = zel_ISP2Modem_get_fuel_gauge_values_response_tag;
  handle(kBindCameraStatus, a);
  EXPECT_FALSE(binding_acknowledged(kBindCameraStatus));
  a.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
  handle(kBindCameraStatus, a);
  EXPECT_TRUE(binding_acknowledged(kBindCameraStatus));

  for (std::uint32_t st : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    zel_ISP2Modem sd{};
    sd.which_payload = zel_ISP2Modem_get_camera_sd_card_control_response_tag;
    sd.payload.get_camera_sd_card_control_response.result = st;
    handle(kBindSdCardControl, sd);
  }
  EXPECT_EQ(g_sdStates, (std::vector<int>{0, 1, 2, 3, 5}));
  EXPECT_EQ(log_count("WARNING: messageHandlerGetCameraSDCard: Received unknown SD card state from ISP: 4"), 1);
  EXPECT_EQ(log_count("Received unknown SD card state from ISP: 6"), 1);

  zel_ISP2Modem f{};
  f.which_payload = zel_ISP2Modem_get_fuel_gauge_values_response_tag;
  auto& fg = f.payload.get_fuel_gauge_values_response;
  fg.batteries_count = 3;
  fg.batteries[0] = {0, 1, 50, 3000};
  fg.batteries[1] = {4, 1, 60, 3100};
  fg.batteries[2] = {1, 2, 70, 3200};
  handle(kBindFuelGauge, f);
  EXPECT_TRUE(binding_acknowledged(kBindFuelGauge));
  ASSERT_EQ(g_batteries.size(), 1u);
  EXPECT_EQ(g_batteries[0].voltage, 3000u);
  EXPECT_EQ(log_count("No equivalent statusBattLocation_t to zel_GetFuelGaugeValuesResponse_BatteryLocation value 4"), 1);
  fg.batteries[1] = {2, 5, 60, 3100};
  handle(kBindFuelGauge, f);
  EXPECT_EQ(g_batteries.size(), 1u);
  EXPECT_EQ(log_count("No equivalent statusBattType_t to zel_BatteryType value 5"), 1);

  // Requests answered by queuing their own record.
  for (auto [tag, number] : {std::pair<pb_size_t, int>{zel_ISP2Modem_get_camera_configuration_request_tag, 1},
                             {zel_ISP2Modem_get_device_model_request_tag, 6},
                             {zel_ISP2Modem_get_crypto_password_request_tag, 5}}) {
    tarnlib_clearCurrentRequest();
    zel_ISP2Modem q{};
    q.which_payload = tag;
    handle(number, q, sizeof q - 1);
    EXPECT_FALSE(queued(number));
    handle(number, q);
    EXPECT_TRUE(queued(number)) << number;
  }
  zel_ISP2Modem ret{};
  ret.which_payload = zel_ISP2Modem_return_camera_sd_card_control_response_tag;
  handle(kBindReturnSdCard, ret);
  EXPECT_TRUE(binding_acknowledged(kBindReturnSdCard));
  EXPECT_EQ(log_count("INFO: sdcard: Return SD control to ISP acknowledged"), 1);
}

TEST_F(Bindings, ServerSyncSubscribesInItsOrder) {
  ASSERT_EQ(serverSync_initBindings(), 0);
  // Record numbers and message indexes are two separate numberings: record 6 has index 1 while
  // record 1 has index 2. Mixing them up would send a message to the wrong handler.
  const struct {
    int number;
    std::uint8_t index;
  } table[] = {{2, 4}, {1, 2}, {14, 9}, {13, 11}, {15, 8}, {11, 12}, {9, 10}, {6, 1}, {8, 13}};
  for (auto e : table) EXPECT_EQ(binding_record(e.number)->id.load(), e.index) << e.number;
  for (int n : {2, 8}) EXPECT_EQ(binding_timer(n)->timer.period.load(), 5000u) << n;
  for (int n : {11, 14}) EXPECT_EQ(binding_timer(n)->timer.period.load(), 2000u) << n;
  // Subscribing sets the period but starts nothing; a timer runs only once its record has been
  // requested.
  for (int n : {2, 8, 11, 14}) EXPECT_FALSE(binding_timer(n)->timer.running.load()) << n;
  // A message for index 1 reaches record 6 only.
  tarnlib_clearCurrentRequest();
  zel_ISP2Modem q{};
  q.which_payload = zel_ISP2Modem_get_device_model_request_tag;
  // Unlike handle, this names no record, so the message itself has to lead to the right one.
  // Record 1 staying unqueued shows that index 1 is not taken for record number 1.
  EXPECT_TRUE(tarnlib_dispatch(&q, sizeof q));
  EXPECT_TRUE(queued(kBindDeviceModel));
  EXPECT_FALSE(queued(kBindCameraConfiguration));
}

// Without replacements the builder asks the server sync itself: before any
// synchronisation it has no status (4, unknown, logged as such).
TEST_F(Bindings, SyncStatusFromTheServerSync) {
  ASSERT_EQ(serverSync_getSyncStatus(), kSyncNone);
  zel_Modem2ISP m;
  ASSERT_TRUE(build(kBindSyncStatus, &m));
  EXPECT_EQ(m.payload.send_server_sync_status_request.syncStatus, 4u);
  EXPECT_EQ(m.payload.send_server_sync_status_request.signalBars, 0u);
  EXPECT_EQ(log_count("WARNING: messageHandlerSyncStatus: Sending unknown sync status."), 1);
}

}  // namespace

namespace {

std::atomic<bool> g_clockValid{false};

// The date-time timer runs whatever the clock: while the network clock is
// invalid a firing sends nothing and uses none of the five tries; once it is
// valid the record goes out.
TEST_F(Bindings, DateTimeTimerWaitsForAValidClock) {
  ASSERT_EQ(serverSync_initBindings(), 0);
  bindings_testSeam().cell_isClockValid = [] { return g_clockValid.load(); };
  g_clockValid = false;
  tarnlib_resend* t = binding_timer(kBindDateTime);
  ASSERT_NE(t, nullptr);
  auto fire = [t] { t->timer.callback.load()(&t->timer); };
  ASSERT_EQ(binding_arm(kBindDateTime), 0);
  EXPECT_EQ(t->timer.running.load(), 1);
  EXPECT_FALSE(queued(kBindDateTime));
  for (int i = 0; i < 12; ++i) fire();
  EXPECT_FALSE(queued(kBindDateTime));
  EXPECT_EQ(t->left.load(), 5);
  EXPECT_EQ(t->timer.running.load(), 1);
  g_clockValid = true;
  fire();
  EXPECT_TRUE(queued(kBindDateTime));
  EXPECT_EQ(t->left.load(), 4);
  // The answer ends it at the next firing.
  zel_ISP2Modem answer{};
  answer.which_payload = zel_ISP2Modem_set_rtc_date_time_response_tag;
  handle(kBindDateTime, answer);
  EXPECT_TRUE(binding_acknowledged(kBindDateTime));
  fire();
  EXPECT_EQ(t->timer.running.load(), 0);
}

}  // namespace
