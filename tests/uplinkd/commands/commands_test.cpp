// Camera commands: the instant request choice driven through the link's own
// instant query builder and handler, the pause and not-ready rules, the
// bounded wait and the results object.
#include "uplinkd/commands/camera_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "protocol/zel.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/modem_root_test.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/link/zel_codec.h"
#include "uplinkd/status/location.h"
#include "uplinkd/sync/server_sync.h"

namespace {

// A request enters through parse_commands, the instant query builder selects a command and writes
// the message for the ISP, and the handler takes a made-up answer. isp_turn does one such round,
// and repeating it shows the order of the work. The slot functions replace LED, MQTT, watchdog and
// power state: they record into g_calls or return the g_ atomics, which a test sets after fresh()
// has put them back. Other tests call parsing, preparation, waiting and result building directly,
// with results_text showing what would be reported.
testsupport::CallLog g_calls;
void record(const std::string& c) { g_calls.add(c); }
std::vector<std::string> calls() { return g_calls.all(); }
std::atomic<int> g_firstBoot{0};
std::atomic<bool> g_powerSave{false};
std::atomic<bool> g_autosleep{false};
// Milliseconds since the last power transition. The default of 60000 is long enough that a wake is
// not reported as too fast; 1000 is not.
std::atomic<std::int64_t> g_sinceTransition{60000};
std::atomic<int> g_mqttAnswers{0};

json_object* parse(const std::string& text) {
  json_object* o = json_tokener_parse(text.c_str());
  EXPECT_NE(o, nullptr) << text;
  return o;
}

// {"requests": {...}} with every named command executed.
std::string requests_of(const std::vector<std::string>& names) {
  std::string r = "{\"requests\":{";
  // The inner parentheses matter: they make a std::string first, to which the comma literal can
  // then be added.
  for (std::size_t i = 0; i < names.size(); ++i) r += (i ? "," : "") + ("\"" + names[i] + "\":{\"execute\":true}");
  return r + "}}";
}

class Commands : public uplinkdtest::ModemRootTest {
 protected:
  void SetUp() override {
    ModemRootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
    location_resetForTest();
    serverSync_resetForTest();
    bindings_reset();
    registerHandlers(getZelCodec(), nullptr);
    fresh();
    ASSERT_TRUE(modemsim::set_value("gps.fix", "45.5,-73.5"));
  }
  // Commands, recorded calls and scripted answers back to the start.
  void fresh() {
    config_update([](config_t& c) { c.instantMode = true; });
    cameraCommands_resetForTest();
    cameraCommands_start();
    g_calls.clear();
    g_firstBoot = 0;
    g_powerSave = false;
    g_autosleep = false;
    g_sinceTransition = 60000;
    g_mqttAnswers = 0;
    CameraCommandsTestSeam& s = cameraCommands_testSeam();
    s.statusLedUI_setState = +[](int state) {
      record("led " + std::to_string(state));
      return 0;
    };
    s.mqtt_stop = +[] { record("mqtt_stop"); };
    s.mqtt_processPending = +[](int mode) {
      record("mqtt_processPending " + std::to_string(mode));
      return g_mqttAnswers.load();
    };
    s.setWatchdogTimeout = +[](int seconds) {
      record("watchdog " + std::to_string(seconds));
      return 0;
    };
    s.firstBoot = +[] { return g_firstBoot.load(); };
    s.lowPowerMode_getRequestPowerSave = +[] { return g_powerSave.load(); };
    s.lowPowerMode_isAutosleep = +[] { return g_autosleep.load(); };
    s.lowPowerMode_msSinceTransition = +[] { return g_sinceTransition.load(); };
    s.lowPowerMode_wakeSystem = +[] {
      record("wake");
      return 0;
    };
  }
  void TearDown() override {
    cameraCommands_resetForTest();
    bindings_reset();
    serverSync_resetForTest();
    location_resetForTest();
    modemsim::set_value("gps.fix", "");
    RootTest::TearDown();
  }
  void parse_commands(const std::string& text) {
    json_object* o = parse(text);
    bool any = false;
    json_object* requests = nullptr;
    json_object_object_get_ex(o, "requests", &requests);
    ASSERT_EQ(cameraCommands_parse(requests, &any, kCmdNone), 0);
    json_object_put(o);
  }
  // One turn of the link: the instant query builder (which selects), then
  // the ISP's answer to it. The selected request, 11 when nothing went.
  int isp_turn(bool processed, bool result = true) {
    zel_Modem2ISP m;
    std::memset(&m, 0, sizeof m);
    bool sent = binding_record(kBindInstantQuery)->builder(&m, sizeof m);
    int selected = bindings_instant().lastRequest;
    if (!sent) return selected;
    zel_ISP2Modem a{};
    a.which_payload = zel_ISP2Modem_set_server_instant_query_response_tag;
    a.payload.set_server_instant_query_response = {m.payload.set_server_instant_query_request.queryType, processed,
                                                   result};
    binding_record(kBindInstantQuery)->handler(&a, sizeof a, binding_record(kBindInstantQuery)->id);
    return selected;
  }
  static cameraCommand_t command(int i) { return cameraCommands_snapshot()[i]; }
  static std::string results_text() {
    json_object* doc = json_object_new_object();
    int r = cameraCommands_buildResults(doc);
    std::string t = r == 0 ? json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN) : "rc " + std::to_string(r);
    json_object_put(doc);
    return t;
  }
  int count_calls(const std::string& c) {
    int n = 0;
    for (const auto& x : calls()) n += x == c;
    return n;
  }
};

// The expected order is by priority and not by position in the request. With every command
// requested, the card format (2) and factory reset (5) go first, then status (4), photo (0), video
// (1), the HD uploads (7, 8), pause (3) and position (6). apnList is index 9 and is not among
// them.
TEST_F(Commands, SelectionOrder) {
  const struct {
    const char* name;
    std::vector<std::string> requested;
    std::vector<int> order;
  } cases[] = {
      {"format before photo", {"takePhoto", "formatSD"}, {2, 0}},
      {"every command",
       {"apnList", "updateGPS", "pauseCamera", "hdVideos", "hdPhotos", "takeVideo", "takePhoto", "updateStatus",
        "factoryReset", "formatSD"},
       {2, 5, 4, 0, 1, 7, 8, 3, 6}},
      {"apnList never goes to the ISP", {"apnList"}, {}},
      {"video before the HD uploads", {"hdVideos", "takeVideo", "hdPhotos"}, {1, 7, 8}},
      {"pause before the position", {"updateGPS", "pauseCamera"}, {3, 6}},
  };
  int resets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    parse_commands(requests_of(c.requested));
    std::vector<int> got;
    // At most nine commands can be selected, so twelve turns are enough. The limit also makes a
    // command that is offered without end show up as a wrong order instead of a hang.
    for (int turn = 0; turn < 12; ++turn) {
      int selected = isp_turn(true);
      if (selected == kCmdNone) break;
      got.push_back(selected);
    }
    EXPECT_EQ(got, c.order);
    EXPECT_FALSE(cameraCommands_hasPending());
    // fresh() clears the calls at the start of each case, so the sum is kept outside the loop.
    // Only the case with every command asks for the reset.
    resets += count_calls("led 2");
  }
  EXPECT_EQ(resets, 1) << "the factory reset ran once";
}

// Only the JSON value true requests a command. False, a missing member, the string "true" and the
// number 1 are each ignored, which leaves hdPhotos as the one command offered.
TEST_F(Commands, ExecuteMustBeTrue) {
  parse_commands(
      "{\"requests\":{\"takePhoto\":{\"execute\":false},\"takeVideo\":{},\"formatSD\":{\"execute\":\"true\"},"
      "\"updateStatus\":{\"execute\":1},\"hdPhotos\":{\"execute\":true}}}");
  EXPECT_EQ(isp_turn(true), kCmdHdPhotos);
  EXPECT_EQ(isp_turn(true), kCmdNone);
}

TEST_F(Commands, PauseIsConfirmedWhenSent) {
  parse_commands(requests_of({"pauseCamera"}));
  // The ISP does not process it, yet the pause is confirmed and not offered again.
  EXPECT_EQ(isp_turn(false), kCmdPauseCamera);
  EXPECT_EQ(isp_turn(true), kCmdNone);
  cameraCommand_t p = command(kCmdPauseCamera);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.result, 2);
}

TEST_F(Commands, ModemWorkRunsOncePerRequest) {
  parse_commands(requests_of({"factoryReset", "formatSD"}));
  // Unprocessed answers: the same request is offered again, its work not redone.
  EXPECT_EQ(isp_turn(false), kCmdFormatSd);
  EXPECT_EQ(isp_turn(false), kCmdFormatSd);
  // The command has been offered twice by now, but the unmount that precedes the format was tried
  // once.
  EXPECT_EQ(log_count("Unmount requested for non-existant mount."), 1);
  EXPECT_EQ(isp_turn(true), kCmdFormatSd);
  // The factory reset is offered only after the format has been processed, so an unanswered
  // command holds back those behind it.
  EXPECT_EQ(isp_turn(false), kCmdFactoryReset);
  EXPECT_EQ(isp_turn(false), kCmdFactoryReset);
  EXPECT_EQ(isp_turn(true), kCmdFactoryReset);
  EXPECT_EQ(isp_turn(true), kCmdNone);
  EXPECT_EQ(count_calls("led 2"), 1);
  EXPECT_EQ(count_calls("led 3"), 1);
  EXPECT_EQ(count_calls("mqtt_stop"), 1);
  // The LED order of the reset: 2, MQTT stopped, then 3.
  std::vector<std::string> reset;
  for (const auto& c : calls())
    if (c == "led 2" || c == "led 3" || c == "mqtt_stop") reset.push_back(c);
  EXPECT_EQ(reset, (std::vector<std::string>{"led 2", "mqtt_stop", "led 3"}));
  // A new request from the cloud runs the work again.
  parse_commands(requests_of({"factoryReset"}));
  EXPECT_EQ(isp_turn(true), kCmdFactoryReset);
  // The calls were not cleared, so 2 is the first reset plus this one.
  EXPECT_EQ(count_calls("led 2"), 2);
}

TEST_F(Commands, FactoryResetRemovesTheSimFiles) {
  ASSERT_TRUE(testsupport::write_file(root.path(kSimPrioPath), "1"));
  ASSERT_TRUE(testsupport::write_file(root.path(kSimDataPath), "2"));
  // 77 only marks the setting as changed, so that its absence afterwards shows that the
  // configuration was reset along with the files.
  config_update([](config_t& c) { c.motionDelay = 77; });
  executeFactoryReset();
  EXPECT_FALSE(testsupport::file_exists(root.path(kSimPrioPath)));
  EXPECT_FALSE(testsupport::file_exists(root.path(kSimDataPath)));
  EXPECT_NE(config_copy().motionDelay, 77);
}

// Each unprocessed answer uses up one attempt. The command stays pending for the first
// kGpsQueryRetries - 1 of them and is given up at the last one, so an ISP that does not take the
// position cannot block the queue.
TEST_F(Commands, GpsQueryRetriesAreLimited) {
  parse_commands(requests_of({"updateGPS"}));
  for (int i = 0; i < kGpsQueryRetries - 1; ++i) {
    EXPECT_EQ(isp_turn(false), kCmdUpdateGps);
    EXPECT_TRUE(cameraCommands_hasPending());
  }
  EXPECT_EQ(isp_turn(false), kCmdUpdateGps);
  EXPECT_FALSE(cameraCommands_hasPending());
  EXPECT_EQ(isp_turn(true), kCmdNone);
  EXPECT_EQ(log_count("Wait until stable GPS position. Max 280 seconds."), 1) << "the fix was taken once";
  cameraCommand_t g = command(kCmdUpdateGps);
  // The result describes the acquisition and not the delivery: the fix was found, so it stays 2
  // although the ISP processed no query.
  EXPECT_EQ(g.result, 2);
  EXPECT_STREQ(g.message, "GPS acquisition succeeded");
}

// A fresh fix gives 0. On a timeout, a position file turns the outcome into 80, which still counts
// as success (result 2), while without a file it is 61 and a failure (result 1).
TEST_F(Commands, GpsOutcomeTable) {
  const struct {
    const char* fix;
    bool positionFile;
    int rc;
    int result;
    const char* text;
  } cases[] = {
      {"45.5,-73.5", false, 0, 2, "GPS acquisition succeeded"},
      {"", true, 80, 2, "GPS acquisition timeout; returning cached position"},
      {"", false, 61, 1, "GPS acquisition timeout; no cached position available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The position found in one row must not serve as the cached one in the next, so the location
    // state is reset and the file below removed.
    location_resetForTest();
    ::unlink(root.path(kGpsPositionPath).c_str());
    if (c.positionFile) {
      ASSERT_EQ(gps_writePositionFile(1.0, 2.0), 0);
    }
    ASSERT_TRUE(modemsim::set_value("gps.fix", c.fix));
    EXPECT_EQ(acquireGpsPosition(2), c.rc);
    cameraCommands_gpsOutcome o = cameraCommands_getGpsOutcome();
    EXPECT_EQ(o.result, c.result);
    EXPECT_STREQ(o.text, c.text);
    EXPECT_TRUE(o.done);
  }
  // A module without GPS.
  ASSERT_TRUE(modemsim::set_value("firmware", "EG91EAXGAR07A07M4G"));
  // set_value changes only the simulated modem. The identity has to be read again before the code
  // under test can see a module without GPS.
  ASSERT_EQ(modem_readIdentity(), 0);
  EXPECT_EQ(acquireGpsPosition(2), 19);
  EXPECT_STREQ(cameraCommands_getGpsOutcome().text, "GPS acquisition failure");
  EXPECT_EQ(cameraCommands_getGpsOutcome().result, 1);
}

TEST_F(Commands, GpsResultEndsTheSyncUnlessMqttAnswered) {
  parse_commands(requests_of({"updateGPS"}));
  EXPECT_EQ(isp_turn(true), kCmdUpdateGps);
  std::vector<int> journal = serverSync_statusJournal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), 2), 1);
  // acquireGpsPosition leaves done set, as the outcome table shows. Once the command's result is
  // handled it is clear again, so the same outcome does not end a second sync.
  EXPECT_FALSE(cameraCommands_getGpsOutcome().done);
  // MQTT took over the answer: no sync status from here.
  serverSync_resetForTest();
  // The journal was emptied just before, so a count of 0 below can only come from this second
  // request.
  g_mqttAnswers = 1;
  parse_commands(requests_of({"updateGPS"}));
  EXPECT_EQ(isp_turn(true), kCmdUpdateGps);
  journal = serverSync_statusJournal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), 2), 0);
  EXPECT_TRUE(cameraCommands_getGpsOutcome().mqttAnswered);
}

// Result 2 is stored as success and 1 as failure. An answer marked as not processed leaves the
// command pending, whatever its result says. A result of 0 or an index outside the ISP commands,
// such as 9 for apnList, is refused and changes nothing.
TEST_F(Commands, ResultHandlerTable) {
  const struct {
    const char* name;
    int index;
    bool processed;
    int result;
    bool done;
    int stored;
    const char* message;
  } cases[] = {
      {"photo succeeded", 0, true, 2, true, 2, "Received confirmation for takePhoto instant request"},
      {"video failed", 1, true, 1, true, 1, "Received confirmation for takeVideo instant request"},
      {"not processed stays pending", 4, false, 2, false, 0, "Execute updateStatus instant request"},
      {"result 0 is refused", 7, true, 0, false, 0, "Execute getHDPhoto instant request"},
      {"bad request id", 9, true, 2, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    parse_commands(requests_of({kCommandNames[c.index]}));
    // The builder selects the command (and sets its message) first.
    zel_Modem2ISP m;
    std::memset(&m, 0, sizeof m);
    binding_record(kBindInstantQuery)->builder(&m, sizeof m);
    onInstantRequestResult(c.index, c.processed, c.result);
    cameraCommand_t r = command(c.index);
    EXPECT_EQ(r.done, c.done);
    EXPECT_EQ(r.result, c.stored);
    EXPECT_STREQ(r.message, c.message);
    std::vector<std::string> got = calls();
    ASSERT_GE(got.size(), 2u);
    // The watchdog and the pending MQTT work come first for every answer, including those that are
    // then refused.
    EXPECT_EQ(got[0], "watchdog 10");
    EXPECT_EQ(got[1], "mqtt_processPending " + std::to_string(c.index));
  }
  EXPECT_EQ(log_count("Invalid instant request confirmation: index 7, result 0"), 1);
}

// The running pause began at 1750000000. The same start is that pause again and does not count;
// 1750003600, an hour later, is a new one. A pause without a start time does not count either. The
// skip argument leaves one command out of the decision, and apnList alone gives the ISP nothing to
// do.
TEST_F(Commands, PauseStartTimeTable) {
  config_update([](config_t& c) { c.pauseCamera.startTime = 1750000000; });
  const struct {
    const char* name;
    const char* requests;
    int skip;
    bool counts;
  } cases[] = {
      {"same start", "{\"pauseCamera\":{\"execute\":true,\"startTime\":1750000000}}", kCmdNone, false},
      {"no start", "{\"pauseCamera\":{\"execute\":true,\"duration\":60}}", kCmdNone, false},
      {"another start", "{\"pauseCamera\":{\"execute\":true,\"startTime\":1750003600}}", kCmdNone, true},
      {"another start, not executed", "{\"pauseCamera\":{\"execute\":false,\"startTime\":1750003600}}", kCmdNone, false},
      {"same start beside a photo", "{\"pauseCamera\":{\"execute\":true,\"startTime\":1750000000},\"takePhoto\":{\"execute\":true}}",
       kCmdNone, true},
      {"only the skipped command", "{\"takePhoto\":{\"execute\":true}}", kCmdTakePhoto, false},
      {"apnList alone", "{\"apnList\":{\"execute\":true}}", kCmdNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json_object* o = parse(std::string("{\"requests\":") + c.requests + "}");
    EXPECT_EQ(cameraCommands_parseRequests(o, c.skip), c.counts);
    json_object_put(o);
  }
  // Two rows repeat the running start, one alone and one beside a photo. The row without a start
  // time does not write this line.
  EXPECT_EQ(log_count("INFO: cameraCommands: Pause already running. Skip"), 2);
  EXPECT_FALSE(cameraCommands_hasPending()) << "parseRequests changed command state";
}

// Instant mode being off or a first boot of the MCU ends a requested command at once with a
// failure that the cloud can read. A first-boot read that fails (-1) does not block the camera;
// only 1 does. When nothing is requested the answer is false too, but no command is marked.
TEST_F(Commands, NotReadyTable) {
  const struct {
    const char* name;
    bool instantMode;
    int firstBoot;
    const char* requests;
    bool result;
    bool notReady;
  } cases[] = {
      {"ready", true, 0, "{\"takePhoto\":{\"execute\":true}}", true, false},
      {"instant mode off", false, 0, "{\"takePhoto\":{\"execute\":true}}", false, true},
      {"MCU first boot", true, 1, "{\"takePhoto\":{\"execute\":true}}", false, true},
      {"first-boot read failed", true, -1, "{\"takePhoto\":{\"execute\":true}}", true, false},
      {"nothing requested", false, 1, "{\"takePhoto\":{\"execute\":false}}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    config_update([&](config_t& k) { k.instantMode = c.instantMode; });
    g_firstBoot = c.firstBoot;
    json_object* o = parse(std::string("{\"requests\":") + c.requests + "}");
    EXPECT_EQ(cameraCommands_prepareIsp(o, kCmdNone), c.result);
    json_object_put(o);
    cameraCommand_t p = command(kCmdTakePhoto);
    if (c.notReady) {
      EXPECT_TRUE(p.done);
      EXPECT_FALSE(p.requested);
      EXPECT_STREQ(p.message, "Camera not ready. Try again later.");
      EXPECT_EQ(results_text(),
                "{\"requests\":{\"takePhoto\":{\"result\":{\"message\":\"Camera not ready. Try again later.\","
                "\"success\":false}}}}");
      // The refused command is already done, so the ISP is not offered it even though the cloud
      // has yet to get the result.
      EXPECT_EQ(isp_turn(true), kCmdNone);
    } else {
      EXPECT_FALSE(p.done);
      EXPECT_EQ(results_text(), "rc 3");
    }
  }
  // A reply without a requests object is an ordinary one and gives false.
  json_object* none = parse("{\"config\":{}}");
  EXPECT_FALSE(cameraCommands_prepareIsp(none, kCmdNone));
  json_object_put(none);
}

// The wake is called only when power saving is requested and autosleep is active; either one alone
// counts as awake. The last row wakes 1000 ms after a transition, which is too soon and costs the
// extra wait: 1 + 1 + 5 gives the 7 seconds.
TEST_F(Commands, PrepareWakesOnlyASleepingModem) {
  const struct {
    bool powerSave, autosleep;
    std::int64_t since;
    bool wake, tooFast;
  } cases[] = {
      {true, true, 60000, true, false},
      {true, false, 60000, false, false},
      {false, true, 60000, false, false},
      {true, true, 1000, true, true},
  };
  for (const auto& c : cases) {
    fresh();
    g_powerSave = c.powerSave;
    g_autosleep = c.autosleep;
    g_sinceTransition = c.since;
    json_object* o = parse(requests_of({"takePhoto"}));
    // The two messages go to stderr and not to the log, so log_count would not find them.
    testing::internal::CaptureStderr();
    std::int64_t start = platform::mono_ms();
    EXPECT_TRUE(cameraCommands_prepareIsp(o, kCmdNone));
    std::int64_t took = platform::mono_ms() - start;
    std::string err = testing::internal::GetCapturedStderr();
    json_object_put(o);
    EXPECT_EQ(count_calls("wake"), c.wake ? 1 : 0);
    EXPECT_EQ(err.find("[CAMAPI] PrepareISP Wake-up too fast!") != std::string::npos, c.tooFast);
    EXPECT_EQ(err.find("[CAMAPI] PrepareISP Device is already awake!") != std::string::npos, !c.wake);
    // 1 s after the wake and 1 s after the register read, 5 s more when too fast.
    EXPECT_GE(took, c.tooFast ? 7000 : 2000);
  }
}

TEST_F(Commands, ProcessRequestsWaitIsBounded) {
  // The limit is in seconds: with no answer the wait ends with 80 after at least 4000 ms.
  cameraCommands_setWaitLimit(4);
  parse_commands(requests_of({"takePhoto"}));
  std::int64_t start = platform::mono_ms();
  EXPECT_EQ(cameraCommands_processRequests(), 80);
  EXPECT_GE(platform::mono_ms() - start, 4000);
  // The timeout alone does not finish the command. markDone closes it as failed (1), so that the
  // cloud gets a result.
  cameraCommands_markDone();
  EXPECT_EQ(command(kCmdTakePhoto).result, 1);
  EXPECT_TRUE(command(kCmdTakePhoto).done);
  // Answered while it waits: 0.
  cameraCommands_setWaitLimit(300);
  parse_commands(requests_of({"takeVideo"}));
  // The answer comes from a second thread after 2000 ms, well inside the limit of 300 seconds,
  // because processRequests blocks this one.
  std::thread isp([] {
    platform::sleep_ms(2000);
    cameraCommands_confirm(kCmdTakeVideo, true, 2);
  });
  // An ASSERT here could return before the join, and destroying a joinable std::thread ends the
  // process.
  EXPECT_EQ(cameraCommands_processRequests(), 0);
  isp.join();
  // Both waits write this line, the one that timed out as well as the one that was answered.
  EXPECT_EQ(log_count("cameraCommands processed in"), 2);
}

TEST_F(Commands, ResultsObject) {
  EXPECT_EQ(results_text(), "rc 3");
  ASSERT_EQ(gps_writePositionFile(45.5, -73.5), 0);
  cameraCommands_setStatus(kCmdApnList, true, "APN list updated");
  cameraCommands_setStatus(kCmdTakeVideo, false, "no card");
  cameraCommands_setStatus(kCmdUpdateGps, true, "GPS acquisition succeeded");
  std::string t = results_text();
  // Finding the text at position 0 means that the document begins with it. The results follow the
  // command index and not the order in which they were set: apnList was set first but comes last.
  EXPECT_EQ(t.find("{\"requests\":{\"takeVideo\":{\"result\":{\"message\":\"no card\",\"success\":false}},"
                   "\"updateGPS\":{\"result\":{\"message\":\"GPS acquisition succeeded\",\"success\":true},"),
            0u)
      << t;
  EXPECT_NE(t.find("\"coordinates\""), std::string::npos) << "the GPS action added its position: " << t;
  EXPECT_NE(t.find("\"apnList\":{\"result\":{\"message\":\"APN list updated\",\"success\":true}}}}"), std::string::npos)
      << t;
  // A message that does not fit is refused, not cut.
  cameraCommands_setStatus(kCmdTakePhoto, true, std::string(256, 'm').c_str());
  // The 256 characters exceed the message buffer, and the command keeps the empty message it had.
  EXPECT_STREQ(command(kCmdTakePhoto).message, "");
  EXPECT_EQ(log_count("Request message too long"), 1);
  // init drops the stored results, so there is nothing left to report.
  cameraCommands_init();
  EXPECT_EQ(results_text(), "rc 3");
}

}  // namespace
