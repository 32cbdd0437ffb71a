#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "tests/uplinkd/cloud/cloud_fixture.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/file_helper.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/sync/server_sync.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

// The slots take plain function pointers, so the stubs cannot capture the fixture and record here
// instead.
testsupport::CallLog g_calls;
void record(const std::string& c) { g_calls.add(c); }
std::atomic<bool> g_simInvalid{false};

class ServerSync : public cloudtest::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    serverSync_resetForTest();
    g_calls.clear();
    g_simInvalid = false;
    ServerSyncTestSeam& s = serverSync_testSeam();
    s.sdcard_request = +[](bool force) {
      record("sdcard_request " + std::to_string(force ? 1 : 0));
      return 0;
    };
    s.sdcard_unmount = +[](bool giveBack, bool force) {
      record(std::string("sdcard_unmount ") + (giveBack ? "return" : "keep") + (force ? " force" : ""));
      return 0;
    };
    s.powerManagement_requestReboot = +[](int reason, bool) { record("reboot " + std::to_string(reason)); };
    s.sim_isSimInvalid = +[] { return g_simInvalid.load(); };
    // No health check, SIM selection, clock or MQTT set-up in this process.
    s.healthMonitor_isCheckDone = +[] { return 1; };
    s.sim_isReady = +[] { return true; };
    s.cell_isClockValid = +[] { return false; };
    s.mqtt_isConfigured = +[] { return false; };
    camapi_testSeam().statusReport = +[](json_object* doc) {
      json_object_object_add(doc, "status", json_object_new_object());
      return 0;
    };
    config_update([](config_t& c) {
      c.transmitUser = true;
      c.transmitAuto = true;
      c.encryption = true;
    });
    ASSERT_EQ(crypto_derivePassword(modemsim::kDefaultImei), 1);
    const std::string bin = root.path("/var/sim/bin");
    unlink((bin + "/jpegoptim").c_str());
    ASSERT_TRUE(testsupport::write_file(bin + "/jpegoptim", "#!/bin/sh\nexit 0\n"));
    chmod((bin + "/jpegoptim").c_str(), 0755);
    // The card, lent to the Modem.
    ASSERT_TRUE(testsupport::write_file(root.path("/proc/mounts"),
                                        "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n"
                                        "/dev/sda1 /media/sdcard vfat rw,relatime 0 0\n"));
    mkdir(root.path("/media").c_str(), 0755);
    mkdir(root.path("/media/sdcard").c_str(), 0755);
    mkdir(root.path("/media/sdcard/TRANSMIT").c_str(), 0755);
    modemsim::set_value("datacall", "up");
  }
  void TearDown() override {
    serverSync_testSeam() = {};
    modemsim::set_value("datacall", "down");
    CloudTest::TearDown();
  }
  static std::vector<std::string> calls() { return g_calls.all(); }
  // A transmit photo, encrypted as the camera leaves it.
  std::string add_photo(const std::string& name, time_t mtime) {
    std::string data = "\xFF\xD8\xFF\xE0" + name + std::string(3000, 'p');
    const std::string path = root.path(std::string(kTransmitFolder) + name);
    EXPECT_TRUE(testsupport::write_file(path, data));
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
    EXPECT_EQ(crypto_encodeFile(path.c_str()), 1);
    return data;
  }
};

// The first step uses up the sync type, so the second finds none pending and takes the waiting
// path.
TEST_F(ServerSync, HappyPathThenAwaitReboot) {
  const std::string one = add_photo("PICT0001.JPG", 1000);
  const std::string two = add_photo("PICT0002.JPG", 2000);
  serverSync_setSyncType(1);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(count("camera"), 1);
  EXPECT_EQ(count("upload"), 2);
  // Uploaded decrypted, and removed only after their 2xx.
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/PICT0001.JPG"), one);
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/PICT0002.JPG"), two);
  EXPECT_FALSE(testsupport::file_exists(root.path("/media/sdcard/TRANSMIT/PICT0001.JPG")));
  EXPECT_FALSE(testsupport::file_exists(root.path("/media/sdcard/TRANSMIT/PICT0002.JPG")));
  std::string doc = testsupport::read_file(world + "/cloud/documents/0001.json");
  EXPECT_NE(doc.find("\"uploads\":[{\"name\":\"PICT0002.JPG\""), std::string::npos) << doc;
  // The card was already lent: not asked for, given back at the end.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sdcard_unmount return force"}));
  // The S3 token must not appear in the log.
  EXPECT_EQ(log_count(config_getS3Token()), 0);
  // No further sync type: the recovery reboot after 60 s of device time.
  std::int64_t start = platform::mono_ms();
  ASSERT_TRUE(serverSync_step());
  // One second less than the full wait, as a margin for timing.
  EXPECT_GE(platform::mono_ms() - start, 59000);
  // Recovery unmounts the card without giving it back or forcing it, and only then asks for the
  // reboot.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sdcard_unmount return force", "sdcard_unmount keep", "reboot 7"}));
  EXPECT_EQ(log_count("sync await timeout; try recover"), 1);
  // Waiting and recovering add no status to the journal.
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2}));
}

// A card the Modem could not unmount at the end is not the ISP's again:
// the synchronisation ends in error, not as successful.
TEST_F(ServerSync, CardNotUnmountedEndsTheSyncInError) {
  add_photo("PICT0001.JPG", 1000);
  serverSync_testSeam().sdcard_unmount = +[](bool giveBack, bool force) {
    record(std::string("sdcard_unmount ") + (giveBack ? "return" : "keep") + (force ? " force" : ""));
    return 1;
  };
  serverSync_setSyncType(1);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(calls(), (std::vector<std::string>{"sdcard_unmount return force"}));
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{kSyncSearchingSignal, kSyncInProgress, kSyncError}));
  EXPECT_EQ(log_count("SD Card not unmounted (1)"), 1);
}

TEST_F(ServerSync, RefusedUploadKeepsTheFile) {
  add_photo("PICT0001.JPG", 1000);
  // The refusal holds for every attempt, so a retry cannot succeed.
  ctl("always upload status 403");
  serverSync_setSyncType(1);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(testsupport::file_exists(root.path("/media/sdcard/TRANSMIT/PICT0001.JPG")));
  // The .up file is the working copy made for the upload; it must go even when the upload fails.
  EXPECT_FALSE(testsupport::file_exists(root.path("/media/sdcard/TRANSMIT/PICT0001.JPG.up")));
}

TEST_F(ServerSync, FirstSyncTypeSetsTheCardCheckOthersClearIt) {
  // Cleared first, so that the true below can only come from setting type 0.
  sdcard_setFirstSyncCheck(false);
  serverSync_setSyncType(0);
  EXPECT_TRUE(sdcard_isFirstSyncCheck());
  // Also while that synchronisation is pending, whatever type comes.
  serverSync_setSyncType(2);
  EXPECT_FALSE(sdcard_isFirstSyncCheck());
  serverSync_setSyncType(0);
  EXPECT_TRUE(sdcard_isFirstSyncCheck());
  // Type 2 was refused because type 0 was still pending, yet it cleared the card check. The check
  // follows the latest call, the sync type the first one.
  EXPECT_EQ(serverSync_getSyncType(), 0);
  serverSync_setSyncType(3);
  EXPECT_FALSE(sdcard_isFirstSyncCheck());
  // Leaves the flag cleared for the tests that follow.
  sdcard_setFirstSyncCheck(false);
}

TEST_F(ServerSync, SyncTypeIgnoredWhilePending) {
  serverSync_setSyncType(3);
  serverSync_setSyncType(1);
  EXPECT_EQ(serverSync_getSyncType(), 3);
}

// The ISP repeats its sync type when the answer was late or lost: a repeat
// that comes while the synchronisation it started runs (or before its final
// status) starts no second one; a type after the final status does.
TEST_F(ServerSync, SyncTypeRepeatedDuringTheSyncRunsItOnce) {
  static int calls = 0;
  serverSync_testSeam().camapi_sync = +[](std::int32_t) {
    if (calls++ == 0) serverSync_setSyncType(1);
    return 0;
  };
  serverSync_setSyncType(1);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(log_count("Sync type 1 repeated during the synchronisation"), 1);
  EXPECT_EQ(calls, 1);
  serverSync_testSeam().camapi_sync = ServerSyncTestSeam().camapi_sync;
  serverSync_setSyncType(2);
  EXPECT_EQ(serverSync_getSyncType(), 2);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// The ISP's next action "upload" after a synchronisation: another regular
// one runs and sends the photos moved meanwhile; a pending type is kept.
TEST_F(ServerSync, UploadActionRunsAnotherRegularSync) {
  // The card holds no photo yet, so this run succeeds with no upload.
  serverSync_setSyncType(3);
  ASSERT_TRUE(serverSync_step());
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(count("upload"), 0);
  const std::string moved = add_photo("PICT0002.JPG", 2000);
  serverSync_requestUpload();
  // Once nothing is pending, the request sets type 1 by itself, without a call to
  // serverSync_setSyncType.
  EXPECT_EQ(serverSync_getSyncType(), 1);
  ASSERT_TRUE(serverSync_step());
  // The journal grows over both runs, so the second one shows as another 0, 1, 2.
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(count("camera"), 2);
  EXPECT_EQ(testsupport::read_file(world + "/cloud/uploads/PICT0002.JPG"), moved);
  // While a synchronisation is pending its type stays.
  serverSync_setSyncType(2);
  serverSync_requestUpload();
  EXPECT_EQ(serverSync_getSyncType(), 2);
}

// One fault, set up on the modem side by arrange or on the cloud side by a command, and the
// statuses the run must journal.
struct OutcomeCase {
  const char* name;
  void (*arrange)();
  const char* cloud;  // a cloudsim command, or ""
  std::vector<int> statuses;
};

// Faults found before the cloud is contacted skip status 1; those the cloud answers with come
// after it. Switching cellular off in the config is no failure while the data call is up. The last
// case has no fault and shows that the earlier failures leave nothing behind.
TEST_F(ServerSync, OutcomeTable) {
  const OutcomeCase cases[] = {
      {"no data call", [] { modemsim::set_value("datacall", "down"); }, "", {0, 3}},
      {"no SIM", [] { g_simInvalid = true; }, "", {0, 3}},
      {"cellular off", [] { config_update([](config_t& c) { c.cellular = false; }); }, "", {0, 1, 2}},
      {"cloud error", [] {}, "always camera status 500", {0, 1, 3}},
      {"token refused", [] {}, "always token status 404", {0, 1, 3}},
      {"good again", [] {}, "", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case may have changed is put back before arrange runs, so the cases do not
    // depend on their order.
    serverSync_resetForTest();
    modemsim::set_value("datacall", "up");
    g_simInvalid = false;
    config_update([](config_t& cfg) { cfg.cellular = true; });
    ctl("clear");
    // With no stored token the run has to fetch one; otherwise the refused token request might
    // never be made.
    config_setS3Token("");
    c.arrange();
    if (*c.cloud != '\0') ctl(c.cloud);
    serverSync_setSyncType(1);
    ASSERT_TRUE(serverSync_step());
    EXPECT_EQ(serverSync_statusJournal(), c.statuses);
    if (c.statuses.back() == 3) {
      EXPECT_EQ(log_count("Sync successful!"), 0) << "a failure reported as success";
    }
    // Drops the success line of a good case, which would otherwise count against a failing case
    // after it.
    clear_log();
  }
}


std::atomic<std::int64_t> g_connectAt{-1};  // device ms at which MQTT connects, -1 never
std::atomic<bool> g_clockValid{true};
std::atomic<bool> g_decoding{false};
std::atomic<std::int64_t> g_interruptAt{-1};

// serverSync_startMqtt waits in 1 s steps until MQTT is connected, at most
// 30 s; the sync thread starts MQTT through it and reaches the cloud only
// once it is up.
TEST_F(ServerSync, StartMqttWaitsUntilConnected) {
  ServerSyncTestSeam& s = serverSync_testSeam();
  s.mqtt_start = +[] {
    record("mqtt_start");
    return 0;
  };
  s.mqtt_isConnected = +[] { return g_connectAt.load() >= 0 && platform::mono_ms() >= g_connectAt.load(); };
  const struct {
    std::int64_t connectAfterMs;  // -1 never
    bool connected;
    std::int64_t minMs, maxMs;
  } cases[] = {{3000, true, 3000, 15000}, {-1, false, 30000, 45000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectAfterMs);
    std::int64_t start = platform::mono_ms();
    g_connectAt = c.connectAfterMs < 0 ? -1 : start + c.connectAfterMs;
    EXPECT_EQ(serverSync_startMqtt(), c.connected);
    std::int64_t took = platform::mono_ms() - start;
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.maxMs);
  }
  // In a synchronisation with instant mode: the cloud only after the connection.
  config_update([](config_t& c) { c.instantMode = true; });
  s.mqtt_isConfigured = +[] { return true; };
  s.camapi_sync = +[](std::int32_t) {
    record(serverSync_testSeam().mqtt_isConnected() ? "camapi_sync connected" : "camapi_sync not connected");
    return 0;
  };
  // Connected at the third look: only a start that waits sees it.
  static std::atomic<int> looks{0};
  s.mqtt_isConnected = +[] { return ++looks >= 3; };
  g_calls.clear();
  serverSync_setSyncType(1);
  ASSERT_TRUE(serverSync_step());
  auto all = calls();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "mqtt_start");
  EXPECT_EQ(all[1], "camapi_sync connected");
}

// The status is pending until both answers are in, or while a resend timer
// still runs: an ISP that never answers holds the document only as long as
// the timers' tries last.
TEST_F(ServerSync, StatusPendingFollowsTheAnswersAndTheTimers) {
  ASSERT_EQ(serverSync_initBindings(), 0);
  tarnlib_resend* camera = binding_timer(kBindCameraStatus);
  tarnlib_resend* fuel = binding_timer(kBindFuelGauge);
  const struct {
    const char* name;
    bool cameraAck, fuelAck, cameraRuns, fuelRuns;
    bool pending;
  } cases[] = {
      {"both answered", true, true, true, true, false},
      {"camera timer runs", false, true, true, false, true},
      {"fuel timer runs", true, false, false, true, true},
      {"tries used up, no answer", false, false, false, false, false},
      {"camera answered, fuel given up", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->acknowledged = c.cameraAck;
    fuel->acknowledged = c.fuelAck;
    camera->timer.running = c.cameraRuns ? 1 : 0;
    fuel->timer.running = c.fuelRuns ? 1 : 0;
    // A silent ISP: the tries are back at 5 once the timer stopped.
    camera->left = 5;
    fuel->left = 5;
    EXPECT_EQ(serverSync_isStatusPending(), c.pending);
  }
  bindings_reset();
}

// A status sent from the link's own thread (a builder or a handler) never
// waits for the answer to the previous one: that answer is processed there.
TEST_F(ServerSync, StatusFromTheLinkThreadDoesNotWait) {
  serverSync_sendSyncStatus(kSyncSearchingSignal);
  static taskNode node;
  static std::atomic<std::int64_t> took{-1};
  took = -1;
  node.run = +[](taskNode*) -> std::int32_t {
    std::int64_t start = platform::mono_ms();
    serverSync_sendSyncStatus(kSyncSuccessful);
    took = platform::mono_ms() - start;
    return 0;
  };
  ASSERT_TRUE(taskList_add(&node));
  taskList_runAll();
  taskList_clear();
  EXPECT_GE(took.load(), 0);
  EXPECT_LT(took.load(), 5000);
  EXPECT_EQ(serverSync_statusJournal(), (std::vector<int>{0, 2}));
  // From another thread the wait is still there (bounded at 15 s).
  std::int64_t start = platform::mono_ms();
  serverSync_sendSyncStatus(kSyncError);
  EXPECT_GE(platform::mono_ms() - start, 10000);
}

struct EdgeCase {
  const char* name;
  void (*arrange)(const std::string& rootDir);
  void (*check)(std::int64_t tookMs);
};

// The sync thread's edge cases, each one synchronisation.
TEST_F(ServerSync, EdgeTable) {
  ASSERT_EQ(serverSync_initBindings(), 0);
  serverSync_testSeam().cell_isClockValid = +[] { return g_clockValid.load(); };
  serverSync_testSeam().config_isDecoding = +[] { return g_decoding.load(); };
  serverSync_testSeam().fileHelper_setInterrupt = +[](int on) {
    if (on == 0) return;
    g_interruptAt = platform::mono_ms();
    record("interrupt");
  };
  const EdgeCase cases[] = {
      {"clock invalid: the date-time timer runs, nothing sent, no try used",
       [](const std::string&) { g_clockValid = false; },
       [](std::int64_t took) {
         tarnlib_resend* t = binding_timer(kBindDateTime);
         EXPECT_EQ(t->timer.running.load(), 1);
         EXPECT_EQ(t->left.load(), 5);
         EXPECT_FALSE(binding_record(kBindDateTime)->queued);
         // Five 2 s waits for its answer.
         EXPECT_GE(took, 10000);
       }},
      {"clock valid: the record is queued",
       [](const std::string&) { g_clockValid = true; },
       [](std::int64_t) {
         EXPECT_TRUE(binding_record(kBindDateTime)->queued);
         EXPECT_EQ(binding_timer(kBindDateTime)->timer.running.load(), 1);
       }},
      {"card never mounted: asked for at 15, 10 and 5 tries left, 30 s",
       [](const std::string& rootDir) {
         ASSERT_TRUE(testsupport::write_file(rootDir + "/proc/mounts", "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
       },
       [](std::int64_t took) {
         EXPECT_EQ(calls(), (std::vector<std::string>{"sdcard_request 0", "sdcard_request 1", "sdcard_request 1",
                                                      "sdcard_request 1"}));
         EXPECT_GE(took, 30000 + 10000);
         EXPECT_EQ(serverSync_statusJournal().back(), kSyncSuccessful) << "the sync goes on without the card";
       }},
      {"decryption runs: told to stop after decryptionMaxTime, waited for",
       [](const std::string&) {
         config_update([](config_t& c) { c.decryptionMaxTime = 7; });
         g_decoding = true;
         g_interruptAt = -1;
         // It stops 3 s after it is told to.
         std::thread([] {
           for (int i = 0; i < 6000 && g_interruptAt.load() < 0; ++i) platform::sleep_ms(100);
           platform::sleep_ms(3000);
           g_decoding = false;
         }).detach();
       },
       [](std::int64_t took) {
         EXPECT_EQ(calls(), (std::vector<std::string>{"interrupt", "sdcard_unmount return force"}));
         EXPECT_FALSE(g_decoding.load());
         EXPECT_GE(took, 10000 + 7000 + 3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverSync_resetForTest();
    g_calls.clear();
    clear_log();
    binding_record(kBindDateTime)->queued = false;
    ASSERT_TRUE(testsupport::write_file(root.path("/proc/mounts"), "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n"
                                                                   "/dev/sda1 /media/sdcard vfat rw,relatime 0 0\n"));
    tarnlib_timerStop(&binding_timer(kBindDateTime)->timer);
    c.arrange(root.root());
    serverSync_setSyncType(1);
    std::int64_t start = platform::mono_ms();
    ASSERT_TRUE(serverSync_step());
    c.check(platform::mono_ms() - start);
  }
  g_clockValid = true;
  bindings_reset();
}

}  // namespace
