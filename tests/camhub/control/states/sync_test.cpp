// SYNC and SYNCDAILY over the simulated card: the handler fed with
// QueueMessages as the server loop would, what it sends read back from
// "/mcu_manager_queue" and "/modem_mngr_queue"; the whole chain once more
// with the real Modem link and a frame-level Modem on a pty; and the
// Modem-sync time-out thread on the device clock (SIM_SPEED).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camhub/control/modem_link.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "camhub/media/naming.h"
#include "platform/simtime.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/camhub/control/card_fixture.h"
#include "tests/support/modem_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::file_exists;
using testsupport::write_file;
using V = std::vector<std::uint32_t>;

// Base fixture of the other fixtures here. The MCU link's queue `mq_` comes from CardTest; this
// class adds the other two queues and publishes their descriptors through `camhub_queue_fd` and
// `modem_queue_fd`. No link thread runs unless a derived fixture starts one, so what the handler
// posts stays queued until the test reads it.
class Sync : public CardTest {
 protected:
  // The card options pass through to CardTest, so that a derived fixture can run the same set-up
  // on another card, as SyncSmallCard does.
  explicit Sync(const simcard::CardOptions& o = {}) : CardTest(o) {}
  void SetUp() override {
    CardTest::SetUp();
    // POSIX queues outlive the process that made them. Without this unlink, a run that died before
    // TearDown would leave its messages to the next one, and the exact comparisons on `mcu()` and
    // `modem()` would fail.
    mq_unlink(platform::ipc_name(kCamhubQueueName).c_str());
    mq_unlink(platform::ipc_name(kModemQueueName).c_str());
    sysq_ = camhubtest::open_link_queue(kCamhubQueueName);
    modemq_ = camhubtest::open_link_queue(kModemQueueName);
    ASSERT_NE(sysq_, static_cast<mqd_t>(-1));
    ASSERT_NE(modemq_, static_cast<mqd_t>(-1));
    camhub_queue_fd = sysq_;
    modem_queue_fd = modemq_;
    ASSERT_TRUE(write_file(w_.dev("/proc/meminfo"), "MemFree: 40000 kB\n"));
    // The modules keep their state in globals shared by the tests of one process, so from here on
    // each test starts from the same values, whatever the one before left.
    states_module_reset();
    capture_module_reset();
    format_requested = 0;
    mcu_pending_request = 0;
    mcu_pending_async_request = 0;
    modem_pending_request = 0;
    // With 0 here the first card request would rebuild the media counter and remount both
    // partitions; SdRequestRebuildsTheMediaCounterOnce sets it to 0 for that purpose.
    media_counter_valid = 1;
    no_signal_blink = 0;
    // Marks the dirty-partition check as done, which spares each entry from INIT its 1 s pause.
    // SyncDirtyCheck sets it back to 0.
    dirty_check_done = 1;
    // 3 is one of the two worker states (2 and 3) in which a new instant query is taken; with 0 or
    // 1 the handler would refuse it at once.
    rt->instant_query_status = 3;
    instant_module_reset();
    state_work_wait_ms = kStateWorkWaitMs;
    rt->state = STATE_SYNC;
    rt->prev_state = STATE_INIT;
    note_state_machine_thread();
    mount_both();
    ASSERT_EQ(sd_init(), SD_READY);  // the media folders
    app_log_open();
  }
  void TearDown() override {
    // Undone here as well as in SetUp, because a test may shorten this bound and it would
    // otherwise leak into tests of other fixtures.
    state_work_wait_ms = kStateWorkWaitMs;
    // The globals go back to -1 before the queues are closed, so that nothing posts to a
    // descriptor number that the system may already have given to something else.
    camhub_queue_fd = modem_queue_fd = static_cast<mqd_t>(-1);
    mq_close(sysq_);
    mq_close(modemq_);
    mq_unlink(platform::ipc_name(kCamhubQueueName).c_str());
    mq_unlink(platform::ipc_name(kModemQueueName).c_str());
    CardTest::TearDown();
  }

  // What went to the MCU link: request ids, and the notification answers
  // 93-95 as their code.
  V mcu() {
    // Drains the queue: each call returns just what was posted since the last one, in order. An
    // expectation of `V{}` therefore means that nothing new was sent, and a test that skips a call
    // finds the older requests in its next result.
    V out;
    QueueMessage m{};
    while (queue_receive(mq_, m) == 1) out.push_back(m.code == MCU_REQUEST ? m.request_id : m.code);
    return out;
  }
  // What went to the Modem link: request ids (64-69) and answer codes (103-123).
  V modem() {
    // Drains like `mcu()`. A second call straight after the first returns an empty list, so a test
    // that polls for an answer has to collect the codes over its calls.
    V out;
    QueueMessage m{};
    while (queue_receive(modemq_, m) == 1) out.push_back(m.code == MODEM_REQUEST ? m.request_id : m.code);
    return out;
  }
  // Fields other than the code and the response id stay zero.
  static QueueMessage msg(std::uint32_t code, std::uint32_t response = 0) {
    QueueMessage m{};
    m.code = code;
    m.response_id = response;
    return m;
  }
  // Runs the handler on the test's own thread. When it returns, whatever the handler itself posted
  // is already queued and needs no wait; only work handed to another thread does.
  void feed(std::uint32_t code, std::uint32_t response = 0) { sm_sync(msg(code, response)); }
  void from_mcu(std::uint32_t response) { feed(EVENT_MCU_RESPONSE, response); }
  void from_modem(std::uint32_t response) { feed(EVENT_MODEM_RESPONSE, response); }
  // The event carries no status of its own, so the value has to be in `rt` before the handler
  // runs.
  void status(std::int32_t s) {
    rt->server_sync_status = s;
    feed(EVENT_MODEM_SVR_SYNC_STATUS);
  }
  // Closing the log first brings its buffered lines to the file. Reopening appends, so counts add
  // up over a whole test: after two passes a line logged in both is found twice.
  std::string log() {
    app_log_close();
    std::string t = testsupport::read_file(w_.dev("/tmp/app.log"));
    app_log_open();
    return t;
  }
  // One partition: the card's second device node is hidden (restored at
  // the end of the scope).
  struct OnePartition {
    explicit OnePartition(const testsupport::CardWorld& w)
        : p2(w.dev("/dev/mmcblk0p2")), aside(w.world + "/mmcblk0p2.aside") {
      std::rename(p2.c_str(), aside.c_str());
    }
    // Runs at the end of the scope, so that later rows of a table find both partitions again.
    ~OnePartition() { std::rename(aside.c_str(), p2.c_str()); }
    std::string p2, aside;
  };
  // An ASSERT in a helper leaves only the helper: if the write fails, the test is marked as failed
  // but its body goes on.
  void put_secondary_media(const std::string& rel, std::size_t size = 1000) {
    ASSERT_TRUE(write_file(w_.dev("/sdcard/secondary/" + rel), std::string(size, 'm')));
  }

  // -1 is what mq_open returns on failure. GoogleTest calls TearDown even after a fatal failure in
  // SetUp, and closing -1 then merely returns an error.
  mqd_t sysq_ = static_cast<mqd_t>(-1), modemq_ = static_cast<mqd_t>(-1);
};

// ---- the chains ------------------------------------------------------------------

TEST_F(Sync, StartUpAndEndChainsFromInitToPowerdown) {
  // Both states must run the same chain. The flags are set again in each pass because the first
  // one ends in POWERDOWN with the Modem on and the sync type acknowledged, which would cut the
  // second chain short.
  for (std::int32_t state : {STATE_SYNC, STATE_SYNCDAILY}) {
    SCOPED_TRACE(state);
    rt->state = state;
    rt->prev_state = STATE_INIT;
    rt->modem_on = 0;
    rt->modem_power_acked = 0;
    rt->sync_type_acked = 0;
    rt->state_changed = 0;
    rt->fuel_gauge_valid = 0;
    // Counts the clock as already set, so that the instant schedule's answer near the end of the
    // chain does not send the clock once more.
    rt->rtc_set_acked = 1;
    feed(EVENT_STATE_ENTRY);
    EXPECT_EQ(mcu(), V{MCU_REQ_DAY_NIGHT});
    EXPECT_EQ(mcu_pending_request.load(), MCU_REQ_DAY_NIGHT);
    from_mcu(MCU_RESP_DAY_NIGHT);
    EXPECT_EQ(mcu(), V{MCU_REQ_GET_ADC_MONITORING_VALUES});
    from_mcu(MCU_RESP_GET_ADC_MONITORING_VALUES);
    EXPECT_EQ(mcu(), V{MCU_REQ_GET_FUEL_GAUGE_VALUES});
    // An invalid fuel gauge asks again, every time.
    from_mcu(MCU_RESP_GET_FUEL_GAUGE_VALUES);
    from_mcu(MCU_RESP_GET_FUEL_GAUGE_VALUES);
    EXPECT_EQ(mcu(), (V{MCU_REQ_GET_FUEL_GAUGE_VALUES, MCU_REQ_GET_FUEL_GAUGE_VALUES}));
    // Only a valid gauge lets the chain go on. As `modem_on` is still 0, the next step is the
    // power request; with the Modem on it would be the sync type at once.
    rt->fuel_gauge_valid = 1;
    from_mcu(MCU_RESP_GET_FUEL_GAUGE_VALUES);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_MODEM_POWER_STATE_ON});
    EXPECT_EQ(modem(), V{});
    // The power answer before the Modem is on does nothing.
    from_mcu(MCU_RESP_SET_MODEM_POWER_STATE);
    EXPECT_EQ(modem(), V{});
    EXPECT_EQ(rt->modem_power_acked.load(), 0);
    // No link thread runs here to notice the Modem, so the test sets the flag by hand. From now on
    // the same MCU answer counts and leads to the sync type.
    rt->modem_on = 1;
    from_mcu(MCU_RESP_SET_MODEM_POWER_STATE);
    EXPECT_EQ(rt->modem_power_acked.load(), 1);
    EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_SYNC_TYPE});
    from_modem(MODEM_RESP_SET_SERVER_SYNC_TYPE);
    EXPECT_EQ(rt->sync_type_acked.load(), 1);
    EXPECT_EQ(modem(), V{MODEM_REQ_GET_CRYPTO_PASSWORD});
    status(1);  // INPROGRESS
    EXPECT_EQ(rt->modem_online.load(), 1);
    EXPECT_EQ(modem(), V{});
    // This works because INPROGRESS has just set `modem_online` to 1. SUCCESSFUL uses that flag
    // up: it fetches the configuration and sets it back to 0.
    status(2);  // SUCCESSFUL, nothing to move
    EXPECT_EQ(modem(), V{MODEM_REQ_GET_CAMERA_CONFIGURATION});
    EXPECT_EQ(rt->modem_online.load(), 0);
    from_modem(MODEM_RESP_GET_CAMERA_CONFIGURATION);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_PIR_CONFIG});
    from_mcu(MCU_RESP_SET_PIR_CONFIG);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_CAMERA_CONFIG});
    // No instant query is pending here, so the camera configuration's answer just clears the flag
    // and the chain goes on. With a query of type 3 pending the chain would stop at this point.
    rt->factory_reset_ongoing = 1;
    from_mcu(MCU_RESP_SET_CAMERA_CONFIG);
    EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_BATTERY_PROTECTION});
    from_mcu(MCU_RESP_SET_BATTERY_PROTECTION);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE});
    from_mcu(MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE);
    EXPECT_EQ(mcu(), V{MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE});
    from_mcu(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE);
    EXPECT_EQ(mcu(), V{});
    EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});
    EXPECT_EQ(modem_pending_request.load(), MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
    // Sending SHUTDOWN does not leave the state. Only the Modem's answer to it does.
    EXPECT_EQ(rt->state.load(), state);
    rt->next_action_shutdown = 1;  // the link sets it as it sends SHUTDOWN
    from_modem(MODEM_RESP_SET_SERVER_NEXT_ACTION);
    EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
    EXPECT_EQ(rt->prev_state.load(), state);
    EXPECT_EQ(rt->state_changed.load(), 1);
    // Leaving the synchronisation also cancels the time-out, so no count is left to send a
    // SHUTDOWN later.
    EXPECT_EQ(rt->modem_timeout_cancel.load(), 1);
  }
}

TEST_F(Sync, EntryAfterACaptureSendsTheSyncTypeUnlessInInstantMode) {
  // The order matters: the log is cumulative, so the pass that expects no "instant mode" line has
  // to come before the one that writes it.
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant);
    rt->prev_state = STATE_CAPTURETEST;
    rt->modem_in_instant_mode = instant ? 1 : 0;
    feed(EVENT_STATE_ENTRY);
    EXPECT_EQ(mcu(), V{});
    EXPECT_EQ(modem(), instant ? V{} : V{MODEM_REQ_SET_SERVER_SYNC_TYPE});
    EXPECT_EQ(camhubtest::count(log(), "Modem in instant mode - ignore query flow"), instant ? 1u : 0u);
    // Bounded from here on, even without a status.
    EXPECT_EQ(rt->modem_timeout_start.load(), 1);
    // Cleared so that the second pass shows its own start and not the first one's.
    rt->modem_timeout_start = 0;
  }
}

TEST_F(Sync, FuelGaugeWithTheModemAlreadyOnSendsTheSyncTypeOnce) {
  rt->fuel_gauge_valid = 1;
  // With the Modem already on, a valid gauge skips the power request, and the MCU gets nothing.
  rt->modem_on = 1;
  rt->test_mode = 1;
  from_mcu(MCU_RESP_GET_FUEL_GAUGE_VALUES);
  EXPECT_EQ(mcu(), V{});
  EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_SYNC_TYPE});
  EXPECT_EQ(battery_level_shown.load(), 1);
  // Once the sync type is acknowledged, a further gauge answer must not send it again.
  rt->sync_type_acked = 1;
  from_mcu(MCU_RESP_GET_FUEL_GAUGE_VALUES);
  EXPECT_EQ(modem(), V{});
}

TEST_F(Sync, DayNightStartsTheCaptureAtSyncStartOnThePrimary) {
  // A capture starts only when `on_sync` is 1 and none is running. `mode` then decides between
  // video (1) and photo (0). In the last two rows one of the two conditions fails, and the trigger
  // and the partition choice must stay as they were.
  struct Row {
    int on_sync, running, mode;
    bool starts;
    int video;
  } rows[] = {{1, 0, 1, true, 1}, {1, 0, 0, true, 0}, {1, 1, 0, false, 0}, {0, 0, 0, false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.on_sync << r.running << r.mode);
    rt->capture_on_sync = static_cast<std::uint8_t>(r.on_sync);
    rt->capture_ongoing = r.running;
    rt->capture_request = 0;
    // A value the handler does not set in these rows: a started capture turns it into 4, so
    // finding 7 afterwards proves that nothing touched it.
    rt->capture_trigger = 7;
    // Starts on the secondary partition, so that a started capture has to switch back to the
    // primary one to pass.
    rt->use_secondary = 1;
    rt->capture_video = 0;
    rt->camera_busy = 1;  // the IR cut stays
    // Selects the night quality: of the two values set below, 60 is expected and not 80.
    rt->day_night_val = 1;
    pSysInfo->capture_mode = r.mode;
    pSysInfo->jpeg_quality_day = 80;
    pSysInfo->jpeg_quality_night = 60;
    pSysInfo->resizeMethod = 2;
    from_mcu(MCU_RESP_DAY_NIGHT);
    EXPECT_EQ(mcu(), V{MCU_REQ_GET_ADC_MONITORING_VALUES});
    EXPECT_EQ(rt->jpeg_quality.load(), 60);
    EXPECT_EQ(rt->resize_method.load(), 2);
    EXPECT_EQ(rt->capture_request.load(), r.starts ? 1 : 0);
    EXPECT_EQ(rt->capture_trigger.load(), r.starts ? 4 : 7);
    EXPECT_EQ(rt->use_secondary.load(), r.starts ? 0 : 1);
    EXPECT_EQ(rt->capture_video.load(), r.video);
  }
}

TEST_F(Sync, CameraConfigAnswerEndsAPendingFactoryResetQuery) {
  // A pending query of type 3 changes what the camera configuration's answer does: instead of
  // asking for the battery protection, the handler answers the query with result 1 and moves the
  // worker's status from 1 to 2.
  rt->instant_query_pending = 1;
  rt->queryType = 3;
  rt->instant_query_status = 1;
  rt->factory_reset_ongoing = 1;
  from_mcu(MCU_RESP_SET_CAMERA_CONFIG);
  EXPECT_EQ(mcu(), V{});
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY});
  EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
  EXPECT_EQ(rt->instant_query_status.load(), 2);
  EXPECT_EQ(rt->queryProcessed.load(), 1);
  EXPECT_EQ(rt->queryResult.load(), 1);
  // Another query type pending: the chain goes on.
  rt->queryType = 1;
  from_mcu(MCU_RESP_SET_CAMERA_CONFIG);
  EXPECT_EQ(mcu(), V{MCU_REQ_SET_BATTERY_PROTECTION});
  EXPECT_EQ(modem(), V{});
}

// The clock is sent again only when two things hold: it is not acknowledged and it is the pending
// asynchronous request. The second row fails the first condition, the third row the second.
// SHUTDOWN follows in each row, so the resend does not hold up the end of the chain.
TEST_F(Sync, InstantScheduleAnswerResendsAnUnansweredClockSet) {
  struct Row {
    int acked;
    std::uint32_t async_pending;
    bool resent;
  } rows[] = {{0, MCU_REQ_SET_RTC_DATE_TIME, true}, {1, MCU_REQ_SET_RTC_DATE_TIME, false}, {0, 0, false}};
  for (const auto& r : rows) {
    rt->rtc_set_acked = static_cast<std::uint8_t>(r.acked);
    mcu_pending_async_request = r.async_pending;
    from_mcu(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE);
    EXPECT_EQ(mcu(), r.resent ? V{MCU_REQ_SET_RTC_DATE_TIME} : V{});
    EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});
  }
  // The clock the Modem sets goes to the MCU as the asynchronous request,
  // and its answer marks it done.
  feed(EVENT_MODEM_SET_RTC_DATE_TIME_REQ);
  EXPECT_EQ(mcu(), V{MCU_REQ_SET_RTC_DATE_TIME});
  EXPECT_EQ(mcu_pending_async_request.load(), MCU_REQ_SET_RTC_DATE_TIME);
  rt->rtc_set_acked = 0;
  from_mcu(MCU_RESP_SET_RTC_DATE_TIME);
  EXPECT_EQ(rt->rtc_set_acked.load(), 1);
}

// The entry from INIT checks the card for dirty partitions once per boot,
// after a 1 s pause (run at SIM_SPEED 1: the pause is then longer than the
// card work around it).
class SyncDirtyCheck : public Sync {};

TEST_F(SyncDirtyCheck, EntryFromInitPausesThenRepairsADirtyPartition) {
  ASSERT_TRUE(write_file(w_.dev("/var/sim/kmsg"), "[ 1.0] mmcblk0: mmc0:aaaa SC16G 14.8 GiB\n"));
  // Only partition 2 is marked dirty, so the log must show a repair of the secondary partition and
  // no line about the primary one.
  ASSERT_EQ(simcard::set_dirty(w_.card, 2, true), 0);
  dirty_check_done = 0;
  rt->prev_state = STATE_INIT;
  // Measured on the device clock. The check below is a lower bound only, as the card work adds
  // time of its own to the 1000 ms pause.
  const std::int64_t begin = platform::mono_ms();
  feed(EVENT_STATE_ENTRY);
  EXPECT_GE(platform::mono_ms() - begin, 1000);
  EXPECT_EQ(mcu(), V{MCU_REQ_DAY_NIGHT});
  EXPECT_EQ(dirty_check_done.load(), 1);
  auto lines = camhubtest::lines_of(log());
  EXPECT_TRUE(camhubtest::in_order(lines, {"SYNC : INFO : Checking for dirty bit in SD card partitions",
                                           "SYNC : INFO : Repairing filesystem errors of secondary partition"}));
  EXPECT_EQ(camhubtest::grep(lines, "primary partition").size(), 0u);
  // Once per boot.
  feed(EVENT_STATE_ENTRY);
  EXPECT_EQ(camhubtest::count(log(), "Checking for dirty bit"), 1u);
}

// ---- sync statuses and the end of the synchronisation ------------------------------------

TEST_F(Sync, SyncStatusTable) {
  // One row per status, with SUCCESSFUL split by the two flags that steer it: online fetches the
  // configuration, instant mode sends SHUTDOWN, and with neither nothing is sent but the time-out
  // is armed, so that the synchronisation still ends. `cancel` and `start` are the two time-out
  // flags after the event.
  struct Row {
    std::int32_t status;
    int online_before, instant;
    V sent;
    int online_after, cancel, start;
  } rows[] = {
      {0, 0, 0, {}, 0, 1, 1},                                                 // SEARCHINGSIGNAL arms
      {1, 0, 0, {}, 1, 1, 0},                                                 // INPROGRESS
      {2, 1, 0, {MODEM_REQ_GET_CAMERA_CONFIGURATION}, 0, 1, 0},               // SUCCESSFUL, online
      {2, 0, 1, {MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN}, 0, 1, 0},  // instant mode
      {2, 0, 0, {}, 0, 1, 1},                                                 // neither: nothing, bounded
      {3, 0, 0, {MODEM_REQ_GET_CAMERA_CONFIGURATION}, 0, 1, 0},               // ERROR
      {4, 1, 0, {}, 1, 0, 0},                                                 // UNKNOWN
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "status " << r.status << " online " << r.online_before << " instant "
                                    << r.instant);
    rt->modem_online = static_cast<std::uint8_t>(r.online_before);
    rt->modem_in_instant_mode = static_cast<std::uint8_t>(r.instant);
    // Both flags start at 0 in each row. SEARCHINGSIGNAL sets both: a start also cancels a count
    // that already runs, which is how a second one restarts the time.
    rt->modem_timeout_cancel = 0;
    rt->modem_timeout_start = 0;
    rt->rtc_valid = 0;
    rt->fuel_gauge_valid = 0;
    // With no media to move, SUCCESSFUL takes the path without a move; the tests further down
    // cover the others.
    rt->move_files_pending = 0;
    status(r.status);
    EXPECT_EQ(modem(), r.sent);
    EXPECT_EQ(rt->modem_online.load(), r.online_after);
    EXPECT_EQ(rt->modem_timeout_cancel.load(), r.cancel);
    EXPECT_EQ(rt->modem_timeout_start.load(), r.start);
    if (r.start != 0) {
      EXPECT_EQ(modem_timeout_seconds.load(), kModemSyncTimeoutS);
    }
    // Only ERROR marks the clock and the fuel gauge as valid, although this row set both to 0. It
    // also fetches the configuration while the Modem is not online.
    EXPECT_EQ(rt->rtc_valid.load(), r.status == 3 ? 1 : 0);
    EXPECT_EQ(rt->fuel_gauge_valid.load(), r.status == 3 ? 1 : 0);
  }
}

TEST_F(Sync, InProgressShowsTheBarsInTestMode) {
  pSysInfo->signal_strength = 3;
  rt->test_mode = 1;
  status(1);
  EXPECT_EQ(signal_level_shown.load(), 1);
  // Strength 3 lights the LEDs with index 0 to 2. Checking index 2 (on) and index 3 (off) pins the
  // edge between them.
  EXPECT_EQ(signal_led[2].mode.load(), LED_ON);
  EXPECT_EQ(signal_led[3].mode.load(), LED_OFF);
  EXPECT_NE(log().find("Signal strength : 3"), std::string::npos);
}

TEST_F(Sync, SuccessfulWithMediaWaitsForTheCaptureMovesAndUploads) {
  put_secondary_media("DCIM/100DSCIM/PICT0007.JPG");
  put_secondary_media("TRANSMIT/PICT0007.JPG");
  rt->move_files_pending = 1;
  rt->capture_ongoing = 1;
  // Stands in for the capture worker: it ends the capture after 2 s of device time, while
  // `status(2)` below is still inside the handler.
  std::thread capture([] {
    platform::sleep_ms(2000);
    rt->capture_ongoing = 0;
  });
  // Blocks until the capture has ended and the files are moved. A move that did not wait could run
  // while the capture still writes to the secondary partition.
  status(2);
  capture.join();
  EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD});
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0007.JPG")));
  EXPECT_TRUE(file_exists(w_.part(1, "TRANSMIT/PICT0007.JPG")));
  EXPECT_FALSE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0007.JPG")));
  EXPECT_EQ(rt->move_files_pending.load(), 0);
  // Staying online after UPLOAD is what lets the next SUCCESSFUL, further down, fetch the
  // configuration.
  EXPECT_EQ(rt->modem_online.load(), 1);
  auto lines = camhubtest::lines_of(log());
  EXPECT_TRUE(camhubtest::in_order(lines, {"MOVE FILES FROM SEC TO PRI START", "SYNC : INFO : MOVE FILES FROM SEC TO PRI DONE",
                                           "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD"}));
  // The answer to UPLOAD does not end the synchronisation; the next
  // SUCCESSFUL fetches the configuration.
  rt->next_action_shutdown = 0;
  // UPLOAD and SHUTDOWN are answered with the same response id. Only `next_action_shutdown` tells
  // them apart, so with 0 the state must stay SYNC.
  from_modem(MODEM_RESP_SET_SERVER_NEXT_ACTION);
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
  status(2);
  EXPECT_EQ(modem(), V{MODEM_REQ_GET_CAMERA_CONFIGURATION});
}

// A move that moved nothing is not followed by UPLOAD: media of a capture
// that still runs after the bounded wait stay pending (to move at the next
// chance); an empty secondary partition leaves nothing pending.
TEST_F(Sync, SuccessfulWithNothingMovedSendsNoUpload) {
  struct Row {
    const char* what;
    bool media, capture_stuck;
    int pending_after;
  } rows[] = {{"nothing on the secondary", false, false, 0}, {"a capture still runs", true, true, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.media) put_secondary_media("DCIM/100DSCIM/PICT0009.JPG");
    state_work_wait_ms = 3000;  // the bound, short for the test
    rt->move_files_pending = 1;
    rt->modem_online = 1;
    // In the second row nothing ever clears this flag, so the handler waits the full 3000 ms of
    // device time, logs "after 3 s" and goes on without a move. The first row does not wait, hence
    // the single log line expected at the end.
    rt->capture_ongoing = r.capture_stuck ? 1 : 0;
    status(2);
    EXPECT_EQ(modem(), V{MODEM_REQ_GET_CAMERA_CONFIGURATION});
    EXPECT_EQ(rt->move_files_pending.load(), r.pending_after);
    EXPECT_EQ(rt->modem_online.load(), 0);
    if (r.media) {
      EXPECT_TRUE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0009.JPG")));
      EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0009.JPG")));
    }
    rt->capture_ongoing = 0;
  }
  EXPECT_EQ(camhubtest::count(log(), "SYNC : ERR : Still waiting for the capture after 3 s: going on"), 1u);
}

TEST_F(Sync, SuccessfulWithTheCardLentDropsTheMoveAndShutsDown) {
  put_secondary_media("DCIM/100DSCIM/PICT0001.JPG");
  rt->move_files_pending = 1;
  rt->modem_online = 1;
  rt->sd_with_modem = 1;  // the primary partition is not the camera's
  status(2);
  EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});
  // The pending flag is dropped here while the file stays on the secondary partition. A copy that
  // fails keeps the flag set instead, see AFailedCopyKeepsTheMediaAndShutsDown.
  EXPECT_EQ(rt->move_files_pending.load(), 0);
  EXPECT_EQ(rt->modem_online.load(), 0);
  EXPECT_TRUE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0001.JPG")));
}

class SyncSmallCard : public Sync {
 protected:
  // Replaces the default card by one whose primary partition is too small for the media the test
  // puts on the secondary one.
  SyncSmallCard() : Sync(small_primary_card()) {}
};

TEST_F(SyncSmallCard, AFailedCopyKeepsTheMediaAndShutsDown) {
  // 6u << 20 is 6 x 1048576 = 6291456 bytes.
  put_secondary_media("DCIM/100DSCIM/PICT0003.JPG", 6u << 20);  // does not fit
  rt->move_files_pending = 1;
  rt->modem_online = 1;
  status(2);
  EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});
  EXPECT_TRUE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0003.JPG")));
  EXPECT_EQ(rt->move_files_pending.load(), 1);  // POWERDOWN tries again
  EXPECT_EQ(rt->modem_online.load(), 0);
  // The move's own flag must be cleared on the failure path too; a failed copy may not look like
  // one that still runs.
  EXPECT_EQ(rt->move_ongoing.load(), 0);
}

TEST_F(Sync, ShutdownAnswerWaitsForCleanUpCaptureAndFormat) {
  struct Row {
    const char* what;
    // Each row sets one of the three conditions that hold back POWERDOWN and leaves the others
    // clear, so each is shown to be enough by itself.
    std::function<void(int)> set;
  } rows[] = {{"clean-up", [](int v) { rt->sd_cleanup_request = static_cast<std::uint8_t>(v); }},
              {"capture", [](int v) { rt->capture_ongoing = v; }},
              {"format", [](int v) { format_requested = static_cast<std::uint8_t>(v); }}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The row before ended in POWERDOWN, so the state has to be put back.
    rt->state = STATE_SYNC;
    rt->state_changed = 0;
    rt->next_action_shutdown = 1;
    r.set(1);
    std::atomic<bool> cleared{false};
    std::thread t([&] {
      platform::sleep_ms(1500);
      // Set before the condition is released: once the handler can go on, `cleared` is already
      // true. The other way round, the handler could return between the two lines and the check
      // would fail by chance.
      cleared = true;
      r.set(0);
    });
    from_modem(MODEM_RESP_SET_SERVER_NEXT_ACTION);
    // Checked before the join. After it `cleared` would be true in any case and would no longer
    // prove that the handler waited.
    EXPECT_TRUE(cleared.load());
    t.join();
    EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
  }
}

// ---- captures during a synchronisation -----------------------------------------------------

TEST_F(Sync, CapturesGoToTheSecondaryPartitionAndAreAlwaysAnswered) {
  // Each row gives the event, the number of partitions, what already runs, and whether a capture
  // starts. A start needs two partitions and no running capture for each event; a format stops the
  // test button and PIR but not a timelapse, a factory reset stops PIR and timelapse but not the
  // test button. When a capture and a format both run, the capture is the reason logged.
  struct Row {
    std::uint32_t event;
    int partitions, running, format, reset;
    bool starts;
    const char* logged;  // nullptr: no rejection line
  } rows[] = {
      {EVENT_MCU_TEST, 2, 0, 0, 0, true, nullptr},
      {EVENT_MCU_TEST, 2, 0, 0, 1, true, nullptr},  // a reset does not stop the test button
      {EVENT_MCU_TEST, 2, 1, 0, 0, false, "Rejected Test Capture: Another Capture Ongoing"},
      {EVENT_MCU_TEST, 2, 0, 1, 0, false, "Rejected Test Capture: Format Ongoing"},
      {EVENT_MCU_TEST, 1, 0, 0, 0, false, nullptr},
      {EVENT_MCU_TEST, 1, 1, 1, 0, false, "Rejected Test Capture: Another Capture Ongoing"},
      {EVENT_MCU_PIR, 2, 0, 0, 0, true, nullptr},
      {EVENT_MCU_PIR, 2, 1, 0, 0, false, "Rejected PIR Capture: Another Capture Ongoing"},
      {EVENT_MCU_PIR, 2, 0, 1, 0, false, "Rejected PIR Capture: Format Ongoing"},
      {EVENT_MCU_PIR, 2, 0, 0, 1, false, nullptr},
      {EVENT_MCU_PIR, 1, 0, 0, 0, false, nullptr},
      {EVENT_MCU_PIR, 1, 1, 0, 0, false, "Rejected PIR Capture: Another Capture Ongoing"},
      {EVENT_MCU_TIMELAPSE, 2, 0, 0, 0, true, nullptr},
      {EVENT_MCU_TIMELAPSE, 2, 0, 1, 0, true, nullptr},  // a format does not stop a timelapse
      {EVENT_MCU_TIMELAPSE, 2, 1, 0, 0, false, nullptr},
      {EVENT_MCU_TIMELAPSE, 2, 0, 0, 1, false, nullptr},
      {EVENT_MCU_TIMELAPSE, 1, 0, 0, 0, false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << event_name(r.event) << " partitions " << r.partitions << " running "
                                    << r.running << " format " << r.format << " reset " << r.reset);
    // A running capture writes to the primary partition as trigger 2.
    rt->capture_ongoing = r.running;
    rt->capture_request = r.running;
    rt->capture_trigger = r.running ? 2 : 0;
    rt->use_secondary = 0;
    rt->move_files_pending = 0;
    rt->test_capture = 0;
    rt->test_mode = 0;
    // Armed at the start of each row, since only a PIR event rejected with a log line clears it.
    rt->warning_led_armed = 1;
    format_requested = static_cast<std::uint8_t>(r.format);
    rt->factory_reset_ongoing = static_cast<std::uint8_t>(r.reset);
    // The log is removed for each row, so that the counts below see the lines of this row alone.
    app_log_close();
    ::unlink(w_.dev("/tmp/app.log").c_str());
    {
      // Hides the second partition only while the handler runs. The inner scope brings it back
      // before the checks and the next row.
      std::unique_ptr<OnePartition> one;
      if (r.partitions == 1) one = std::make_unique<OnePartition>(w_);
      feed(r.event);
    }
    const std::uint32_t answer = r.event == EVENT_MCU_TEST  ? MCU_RESP_ASYNC_NOTIFICATION_TEST
                                 : r.event == EVENT_MCU_PIR ? MCU_RESP_ASYNC_NOTIFICATION_PIR
                                                            : MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE;
    // The MCU gets its notification answer whether or not a capture starts, and nothing else.
    EXPECT_EQ(mcu(), V{answer});
    // The trigger codes are 1 for PIR, 2 for timelapse and 3 for the test button; 4 is used for
    // captures at sync start and for those of a query.
    const std::int32_t trigger = r.event == EVENT_MCU_TEST ? 3 : r.event == EVENT_MCU_PIR ? 1 : 2;
    if (r.starts) {
      EXPECT_EQ(rt->capture_trigger.load(), trigger);
      EXPECT_EQ(rt->use_secondary.load(), 1);
      EXPECT_EQ(rt->capture_request.load(), 1);
      EXPECT_EQ(rt->capture_ongoing.load(), 1);
      // The new media lie on the secondary partition, so a move has to be noted for the end of the
      // synchronisation.
      EXPECT_EQ(rt->move_files_pending.load(), 1);
    } else {
      // Nothing changes for the capture that runs (or for none).
      EXPECT_EQ(rt->capture_trigger.load(), r.running ? 2 : 0);
      EXPECT_EQ(rt->use_secondary.load(), 0);
      EXPECT_EQ(rt->capture_request.load(), r.running);
      EXPECT_EQ(rt->capture_ongoing.load(), r.running);
      EXPECT_EQ(rt->move_files_pending.load(), 0);
    }
    const std::string text = log();
    EXPECT_EQ(camhubtest::count(text, event_name(r.event)), 1u);
    EXPECT_EQ(camhubtest::count(text, "Rejected"), r.logged != nullptr ? 1u : 0u) << text;
    if (r.logged != nullptr) {
      EXPECT_EQ(camhubtest::count(text, r.logged), 1u);
    }
    // Both flags follow the event and not the outcome: a rejected press of the test button sets
    // them as well.
    EXPECT_EQ(rt->test_capture.load(), r.event == EVENT_MCU_TEST ? 1 : 0);
    EXPECT_EQ(rt->test_mode.load(), r.event == EVENT_MCU_TEST ? 1 : 0);
    // PIR events dropped without a line, for a missing partition or a factory reset, leave the
    // warning LED armed.
    const bool pir_rejected = r.event == EVENT_MCU_PIR && r.logged != nullptr;
    EXPECT_EQ(rt->warning_led_armed.load(), pir_rejected ? 0 : 1);
  }
}

// The ends of captures that are not a query's own change the capture
// flags only.
TEST_F(Sync, CaptureEndsWithoutAQueryOnlyClearTheCapture) {
  struct Row {
    std::uint32_t event;
    int still_running;
  } rows[] = {{EVENT_CAP_DONE, 0}, {EVENT_CAP_DONE, 1}, {EVENT_CAP_ERROR, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << event_name(r.event) << " still running " << r.still_running);
    rt->queryType = 0;
    rt->instant_query_pending = 1;  // accepted, but no capture of its own
    rt->capture_ongoing = r.still_running;
    rt->capture_trigger = 3;
    rt->test_capture = 1;
    feed(r.event);
    EXPECT_EQ(modem(), V{});
    // Only a CAP_DONE with no capture running clears the trigger and `test_capture`. With another
    // one running the event is logged and changes neither, and CAP_ERROR leaves both as they are.
    const bool cleared = r.event == EVENT_CAP_DONE && r.still_running == 0;
    EXPECT_EQ(rt->capture_trigger.load(), cleared ? 0 : 3);
    EXPECT_EQ(rt->test_capture.load(), cleared ? 0 : 1);
  }
  EXPECT_EQ(camhubtest::count(log(), "PREV EVENT : CAP_DONE : ONGOING ANOTHER CAPTURE"), 1u);
}

TEST_F(Sync, InstantQueryIsTakenWhenTheWorkerIsIdleOrDone) {
  for (std::int32_t st : {0, 1, 2, 3}) {
    SCOPED_TRACE(st);
    rt->instant_query_status = st;
    rt->instant_query_pending = 0;
    rt->queryProcessed = 1;
    rt->queryResult = 1;
    feed(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
    // Taken means pending becomes 1 and the status 0, with no answer yet. It stays at 0 because
    // this fixture runs no worker. A refused query is answered at once, with `queryProcessed` and
    // `queryResult` set to 0 and the status untouched.
    const bool taken = st == 2 || st == 3;
    EXPECT_EQ(modem(), taken ? V{} : V{MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY});
    EXPECT_EQ(rt->instant_query_pending.load(), taken ? 1 : 0);
    EXPECT_EQ(rt->instant_query_status.load(), taken ? 0 : st);
    EXPECT_EQ(rt->queryProcessed.load(), taken ? 1 : 0);
    EXPECT_EQ(rt->queryResult.load(), taken ? 1 : 0);
  }
}

// ---- instant queries with the worker running ------------------------------------------

class SyncWorker : public Sync {
 protected:
  void SetUp() override {
    Sync::SetUp();
    // `Sync::SetUp` has already written 3, the value waited for below. Another start value makes
    // sure that the 3 seen comes from the worker itself.
    rt->instant_query_status = 1;  // until the worker has started
    worker_ = std::thread([this] { instant_request_thread(&quit_); });
    ASSERT_TRUE(testsupport::wait_until([] { return rt->instant_query_status.load() == 3; }, 30s));
  }
  void TearDown() override {
    // The flag has to be set before the wake-up, or the worker could wake, see no reason to stop
    // and sleep again. The join comes before the base TearDown, which closes the queues the worker
    // posts to.
    quit_ = true;
    instant_request_wake();
    if (worker_.joinable()) worker_.join();
    Sync::TearDown();
  }
  // A query as the Modem link passes it on: pending, then the event.
  void query(std::int32_t type) {
    {
      // Type and pending flag change together under the lock, so the worker cannot see one without
      // the other. The inner scope releases the lock before the event is handled.
      SemLock lk(state_sem);
      rt->queryType = type;
      rt->instant_query_pending = 1;
    }
    feed(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
  }
  // Counts the query answers alone, so that other requests to the Modem in the same list do not
  // matter.
  static std::size_t answers(const V& sent) {
    return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY));
  }
  std::atomic<bool> quit_{false};
  std::thread worker_;
};

// Only the capture a CAPTURE query started answers it, once, with its own
// result; a capture that ran when the query came (answered at once) or
// whose end comes while the query's capture runs does not answer it.
TEST_F(SyncWorker, OnlyTheQuerysOwnCaptureAnswersItOnce) {
  struct Step {
    std::uint32_t event;
    int running;  // capture_ongoing as the event is handled
  };
  // The steps replay the capture events after the query. In "a PIR end while the query's capture
  // runs", CAP_DONE comes with a capture still running and must not answer; the CAP_ERROR after
  // it, with none running, is the query's own end and gives result 0. In "video failed" the
  // CAP_DONE that follows the error must not turn that 0 into 1.
  struct Row {
    const char* what;
    std::int32_t type;
    bool other_running;  // a PIR capture runs when the query comes
    std::vector<Step> steps;
    int result;
  } rows[] = {
      {"photo done, the end seen twice", 0, false, {{EVENT_CAP_DONE, 0}, {EVENT_CAP_DONE, 0}}, 1},
      {"video failed", 1, false, {{EVENT_CAP_ERROR, 0}, {EVENT_CAP_DONE, 0}}, 0},
      {"a PIR capture ran when the query came", 0, true, {{EVENT_CAP_DONE, 0}}, 1},
      {"a PIR end while the query's capture runs", 0, false, {{EVENT_CAP_DONE, 1}, {EVENT_CAP_ERROR, 0}}, 0},
      {"not a capture query", 4, false, {{EVENT_CAP_DONE, 0}}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    rt->capture_ongoing = r.other_running ? 1 : 0;
    rt->capture_request = r.other_running ? 1 : 0;
    rt->capture_trigger = r.other_running ? 1 : 0;
    query(r.type);
    V sent;
    // Types 0 and 1 ask for a capture, but get one of their own only when no other runs. The
    // remaining rows are answered by the worker without waiting for an end.
    const bool own_capture = (r.type == 0 || r.type == 1) && !r.other_running;
    if (own_capture) {
      // The request is set on the worker's thread, some time after `query` returns, so it has to
      // be waited for.
      ASSERT_TRUE(testsupport::wait_until([] { return rt->capture_request.load() == 1; }, 30s));
      EXPECT_EQ(rt->capture_trigger.load(), 4);
    } else {
      // `modem()` empties the queue at each poll, so the codes are gathered in `sent`. The steps
      // below add to the same list, and a second answer would raise the count to 2.
      ASSERT_TRUE(testsupport::wait_until(
          [&] {
            for (auto c : modem()) sent.push_back(c);
            return answers(sent) == 1;
          },
          30s));
    }
    for (const Step& st : r.steps) {
      rt->capture_ongoing = st.running;
      feed(st.event);
      for (auto c : modem()) sent.push_back(c);
    }
    EXPECT_EQ(answers(sent), 1u);
    EXPECT_EQ(rt->queryProcessed.load(), 1);
    EXPECT_EQ(rt->queryResult.load(), r.result);
    // Status 2 is also what lets the next row's query be taken.
    EXPECT_EQ(rt->instant_query_status.load(), 2);
    rt->instant_query_pending = 0;  // as the link does when it sends the answer
    rt->capture_ongoing = 0;
    rt->capture_request = 0;
  }
}

// The query's capture stopped running, its end not yet seen: a PIR event
// then starts no capture of its own (its end would answer the query).
TEST_F(SyncWorker, NoPirCaptureStartsBeforeTheQuerysCaptureEndIsSeen) {
  query(0);
  ASSERT_TRUE(testsupport::wait_until([] { return rt->capture_request.load() == 1; }, 30s));
  // Puts the flags as they are between the capture's last write and its end event: nothing runs
  // any more, but CAP_DONE has not been handled.
  rt->capture_ongoing = 0;
  rt->capture_request = 0;
  feed(EVENT_MCU_PIR);
  EXPECT_EQ(mcu(), V{MCU_RESP_ASYNC_NOTIFICATION_PIR});
  EXPECT_EQ(rt->capture_ongoing.load(), 0);
  EXPECT_EQ(rt->capture_request.load(), 0);
  // The end still belongs to the query and answers it once, with result 1. That also lifts the
  // block on new captures.
  feed(EVENT_CAP_DONE);
  EXPECT_EQ(answers(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 1);
  // Seen: the next PIR event captures.
  feed(EVENT_MCU_PIR);
  EXPECT_EQ(rt->capture_ongoing.load(), 1);
  EXPECT_EQ(rt->capture_trigger.load(), 1);
}

// An answered query stays answered: a second answer of the worker's is
// refused.
TEST_F(SyncWorker, AnAnsweredQueryIsNotAnsweredAgain) {
  query(7);
  V sent;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (auto c : modem()) sent.push_back(c);
        return answers(sent) == 1;
      },
      30s));
  // These three calls are the ways an answer can be given. Each must return false and send
  // nothing, and the result stays 1 although the first call offers 0.
  EXPECT_FALSE(instant_query_answer(0));
  EXPECT_FALSE(instant_query_capture_ended(false));
  EXPECT_FALSE(instant_query_config_applied());
  EXPECT_EQ(modem(), V{});
  EXPECT_EQ(rt->queryResult.load(), 1);
}

// ---- the card: request and return ------------------------------------------------------------

TEST_F(Sync, SdRequestRules) {
  // `setup` brings about one condition, `answer` is the code the Modem must get, and `lent_after`
  // is the value of `sd_with_modem` afterwards.
  struct Row {
    const char* what;
    std::function<void(testsupport::CardWorld&)> setup;
    std::uint32_t answer;
    int lent_after;
  } rows[] = {
      {"format requested", [](testsupport::CardWorld&) { format_requested = 1; }, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, 0},
      {"monitor busy", [](testsupport::CardWorld&) { rt->sd_monitor_busy = 1; }, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, 0},
      {"already lent", [](testsupport::CardWorld&) { rt->sd_with_modem = 1; }, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, 1},
      {"no card",
       [](testsupport::CardWorld& w) {
         ASSERT_EQ(simcard::remove(w.card), 0);
         w.sh("umount @/sdcard/primary; umount @/sdcard/secondary");
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED, 0},
      {"gadget fails",
       [](testsupport::CardWorld& w) {
         // A file the identity cannot be written to.
         const std::string f = w.dev("/sys/class/android_usb/android0/idVendor");
         ::unlink(f.c_str());
         // A directory under the file's name cannot be opened for writing, so setting up the USB
         // gadget fails whatever rights the test runs with.
         ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, 0},
      {"capture to primary",
       [](testsupport::CardWorld&) {
         rt->capture_ongoing = 1;
         rt->use_secondary = 0;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, 0},
      {"capture to secondary, no move",
       [](testsupport::CardWorld&) {
         // This row and the next differ only in `move_files_pending`. A capture to the secondary
         // partition lets the primary one be lent only if its media are already noted for a move;
         // without that the answer is ERROR.
         rt->capture_ongoing = 1;
         rt->use_secondary = 1;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR, 0},
      {"capture to secondary, move pending",
       [](testsupport::CardWorld&) {
         rt->capture_ongoing = 1;
         rt->use_secondary = 1;
         rt->move_files_pending = 1;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, 1},
      {"lent", [](testsupport::CardWorld&) {}, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row on a fresh card state: taken back, mounted, nothing running.
    if (rt->sd_with_modem != 0 && simcard::lent(w_.card)) {
      ASSERT_EQ(sd_reclaim_from_modem(), 0);
    }
    rt->sd_with_modem = 0;
    rt->usb_init_done = 0;
    rt->capture_ongoing = 0;
    rt->use_secondary = 0;
    rt->move_files_pending = 0;
    rt->sd_monitor_busy = 0;
    format_requested = 0;
    r.setup(w_);
    feed(EVENT_MODEM_REQ_GET_SD_CONTROL);
    EXPECT_EQ(modem(), V{r.answer});
    EXPECT_EQ(rt->sd_with_modem.load(), r.lent_after);
    // The busy flag must be released on each path, refusals included.
    EXPECT_EQ(rt->sd_control_busy.load(), 0);
    // In the "already lent" row the handler answers SUCCESS from the flag without lending
    // anything, so the card itself is not checked.
    if (r.lent_after != 0 && std::string(r.what) != "already lent") {
      EXPECT_TRUE(simcard::lent(w_.card));
    }
    if (std::string(r.what) == "no card") {
      // The card went out for this row only; the rows after it need it inserted and mounted again.
      ASSERT_EQ(simcard::insert(w_.card), 0);
      mount_both();
    }
    // Removes the directory made in the set-up, which would otherwise make the lending fail in the
    // rows that follow.
    if (std::string(r.what) == "gadget fails") ::rmdir(w_.dev("/sys/class/android_usb/android0/idVendor").c_str());
  }
}

TEST_F(Sync, SdRequestRebuildsTheMediaCounterOnce) {
  media_counter_valid = 0;
  // The rebuilt counter is read from this path: folder 104 from "104DSCIM" and file 42 from
  // "PICT0042".
  ASSERT_TRUE(write_file(w_.part(1, "DCIM/104DSCIM/PICT0042.JPG"), "x"));
  feed(EVENT_MODEM_REQ_GET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS});
  EXPECT_EQ(media_counter_valid.load(), 1);
  EXPECT_EQ(folder_number.load(), 104);
  EXPECT_EQ(file_number.load(), 42);
  EXPECT_TRUE(journal_has("mount -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary"));
  EXPECT_TRUE(journal_has("mount -o noatime -o usefree /dev/mmcblk0p2 /sdcard/secondary"));
  // Valid now: the next request lends the card without remounting.
  feed(EVENT_MODEM_REQ_RET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL});
  feed(EVENT_MODEM_REQ_GET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS});
  // Counted on the second partition, because taking the card back needs a mount of its own for the
  // primary one. Still 1 after two lendings means that the second did not rebuild the counter.
  EXPECT_EQ(journal_count("mount -o noatime -o usefree /dev/mmcblk0p2"), 1);
}

TEST_F(Sync, SdReturnTakesTheCardBackAndAlwaysAnswers) {
  feed(EVENT_MODEM_REQ_GET_SD_CONTROL);
  ASSERT_EQ(modem(), V{MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS});
  ASSERT_TRUE(simcard::lent(w_.card));
  feed(EVENT_MODEM_REQ_RET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL});
  EXPECT_FALSE(simcard::lent(w_.card));
  EXPECT_EQ(rt->sd_with_modem.load(), 0);
  EXPECT_EQ(sd_primary_state(), SD_READY);
  // Taking the card back asks for a clean-up, and the answer to SHUTDOWN waits until that is over.
  EXPECT_EQ(rt->sd_cleanup_request.load(), 1);
  EXPECT_EQ(rt->sd_control_busy.load(), 0);
  EXPECT_NE(log().find("USB UNMOUNTED FROM MODEM"), std::string::npos);
  // Not lent (or not taken back): still answered.
  rt->sd_cleanup_request = 0;
  feed(EVENT_MODEM_REQ_RET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL});
  EXPECT_EQ(rt->sd_cleanup_request.load(), 1);
  // The flag is forced and each mount made to fail, so the card cannot be taken back. The Modem
  // still gets its answer, and `sd_with_modem` stays 1 to show who holds the card.
  rt->sd_with_modem = 1;
  ASSERT_EQ(simcard::add_fault(w_.card, "mount", "*", 32), 0);
  feed(EVENT_MODEM_REQ_RET_SD_CONTROL);
  EXPECT_EQ(modem(), V{MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL});
  EXPECT_EQ(rt->sd_with_modem.load(), 1);
  simcard::clear_faults(w_.card);
}

// ---- the Modem-sync time-out --------------------------------------------------------------

class SyncTimeout : public Sync {
 protected:
  // How late (device time) an expiry may come on a loaded machine.
  static constexpr std::int64_t kLateSlackMs = 60000;
  void SetUp() override {
    Sync::SetUp();
    // Cleared before the thread starts, so that it does not act on a start or a cancel left by an
    // earlier test.
    rt->modem_timeout_start = 0;
    rt->modem_timeout_cancel = 0;
    thread_ = std::thread([this] { modem_sync_timeout_thread(&quit_); });
  }
  void TearDown() override {
    // No wake-up is needed here, unlike in SyncWorker: the thread polls and sees the flag by
    // itself.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    Sync::TearDown();
  }
  // Waits (real time, generous) for the thread's SHUTDOWN; the device time
  // it came at, or -1.
  std::int64_t shutdown_at(std::chrono::seconds within = 120s) {
    // Two clocks are in use: the wait is bounded in real time, so a hanging thread cannot block
    // the run, while the value returned is device time, which runs faster under SIM_SPEED.
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      QueueMessage m{};
      // Takes one message only. A second SHUTDOWN would stay queued and show up in a later
      // `modem()`.
      if (queue_receive(modemq_, m) == 1) {
        EXPECT_EQ(m.code, MODEM_REQUEST);
        EXPECT_EQ(m.request_id, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
        return platform::mono_ms();
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }
  // Polls the file because the lines come from another thread. `times` is a total since the start
  // of the test, not since the last call.
  bool logged(const std::string& part, std::size_t times = 1, std::chrono::seconds within = 60s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (camhubtest::count(log(), part) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST_F(SyncTimeout, SearchingSignalAloneEndsTheSyncAfter300Seconds) {
  const std::int64_t begin = platform::mono_ms();
  status(0);
  const std::int64_t at = shutdown_at();
  ASSERT_GE(at, 0);
  // 300 s on the device clock: not a second less; late only by the
  // slack a loaded machine needs (the thread's 100 ms poll, wake-ups).
  EXPECT_GE(at - begin, 300000);
  EXPECT_LT(at - begin, 300000 + kLateSlackMs);
  EXPECT_EQ(modem_pending_request.load(), MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
  // The thread writes this line after it has sent SHUTDOWN, so the order of the log can be checked
  // only once it is there.
  EXPECT_TRUE(logged("Cancelled Modem Timeout!!!"));
  auto lines = camhubtest::lines_of(log());
  EXPECT_TRUE(camhubtest::in_order(lines, {"Modem Sync timeout thread Created", "Modem Sync timeout started",
                                           "Timeout ! : No signal received after 300 seconds",
                                           "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN",
                                           "Cancelled Modem Timeout!!!"}));
  EXPECT_EQ(camhubtest::count(log(), "Signal LED 1 blink"), 0u);  // SYNC, no test mode
  EXPECT_EQ(no_signal_blink.load(), 0);
  // The Modem's answer ends the synchronisation.
  rt->next_action_shutdown = 1;
  from_modem(MODEM_RESP_SET_SERVER_NEXT_ACTION);
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
}

TEST_F(SyncTimeout, InProgressCancelsTheCount) {
  status(0);
  // Waits until the count really runs; otherwise INPROGRESS might come before there is anything to
  // cancel.
  ASSERT_TRUE(logged("Modem Sync timeout started"));
  platform::sleep_ms(100000);
  status(1);
  ASSERT_TRUE(logged("Cancelled Modem Timeout!!!"));
  // Well past where the count would have ended.
  platform::sleep_ms(400000);
  EXPECT_EQ(modem(), V{});
  EXPECT_EQ(camhubtest::count(log(), "Timeout ! :"), 0u);
}

// Two starts before the thread woke, then INPROGRESS: the second start does
// not count again after the cancel.
TEST_F(SyncTimeout, InProgressAfterTwoQuickStartsStaysCancelled) {
  status(0);
  ASSERT_TRUE(logged("Modem Sync timeout started"));
  // There is deliberately no wait between this start and the cancel, so that the thread may find
  // both at once.
  status(0);
  status(1);
  platform::sleep_ms(400000);
  EXPECT_EQ(modem(), V{});
  EXPECT_EQ(camhubtest::count(log(), "Timeout ! :"), 0u);
}

TEST_F(SyncTimeout, ASecondSearchingSignalRestartsAt300) {
  const std::int64_t begin = platform::mono_ms();
  status(0);
  ASSERT_TRUE(logged("Modem Sync timeout started"));
  platform::sleep_ms(200000);
  status(0);
  const std::int64_t at = shutdown_at();
  ASSERT_GE(at, 0);
  // The second status comes 200 s into the first count and begins a new one of 300 s, so SHUTDOWN
  // is due no earlier than 500 s after `begin`. The slack below is doubled, since both stretches
  // can run late.
  EXPECT_GE(at - begin, 200000 + 300000);
  EXPECT_LT(at - begin, 200000 + 300000 + 2 * kLateSlackMs);
  EXPECT_EQ(camhubtest::count(log(), "Modem Sync timeout started"), 2u);
  EXPECT_EQ(camhubtest::count(log(), "Timeout ! :"), 1u);
  // One SHUTDOWN only.
  platform::sleep_ms(50000);
  EXPECT_EQ(modem(), V{});
}

TEST_F(SyncTimeout, TestModeAndFirstBootBlinkSignalLedOne) {
  // The LED blinks when the state is FIRSTBOOT or CAPTURETEST, or when test mode is on. The last
  // row has neither and must leave the LEDs alone.
  struct Row {
    std::int32_t state;
    int test_mode;
    bool blink;
  } rows[] = {{STATE_FIRSTBOOT, 0, true}, {STATE_CAPTURETEST, 0, true}, {STATE_SYNC, 1, true}, {STATE_SYNCDAILY, 0, false}};
  // The log keeps the lines of earlier rows, so row n waits for the n-th "Cancelled" line.
  std::size_t expiries = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " test mode " << r.test_mode);
    rt->state = r.state;
    rt->test_mode = static_cast<std::uint8_t>(r.test_mode);
    no_signal_blink = 0;
    // Lit beforehand, so that the row without blinking can be told apart: there the LEDs stay on,
    // while in the others LED 1 blinks and the remaining four go off.
    for (auto& l : signal_led) led_set_on(l);
    // A short count keeps the table quick; its length is what starts.
    {
      // Length and flags are set under one lock, so the thread cannot start with the old length. A
      // status event could not be used here, as it would set the length to `kModemSyncTimeoutS`.
      SemLock lk(state_sem);
      modem_timeout_seconds = 3;
      rt->modem_timeout_cancel = 1;
      rt->modem_timeout_start = 1;
    }
    ASSERT_GE(shutdown_at(), 0);
    // Waits for the thread to finish this expiry, LEDs included, before they are checked and the
    // next row sets them again.
    ASSERT_TRUE(logged("Cancelled Modem Timeout!!!", ++expiries));
    EXPECT_EQ(no_signal_blink.load(), r.blink ? 1 : 0);
    EXPECT_EQ(signal_led[0].mode.load(), r.blink ? LED_BLINK : LED_ON);
    if (r.blink) {
      EXPECT_EQ(signal_led[0].kind.load(), 0);  // counted
      EXPECT_EQ(signal_led[0].toggles_left.load(), 5);
      EXPECT_EQ(signal_led[0].period.load(), 4);
    }
    for (int i = 1; i < 5; ++i) EXPECT_EQ(signal_led[i].mode.load(), r.blink ? LED_OFF : LED_ON) << i;
  }
}

TEST_F(SyncTimeout, TheSyncTypeArmsTheBoundWithoutAnyStatus) {
  // An entry after a capture skips the MCU chain and sends the sync type at once. That alone must
  // start the 300 s, so that a Modem which never reports a status cannot keep the camera in SYNC.
  rt->prev_state = STATE_CAPTUREDETECTION;
  rt->modem_in_instant_mode = 0;
  const std::int64_t begin = platform::mono_ms();
  feed(EVENT_STATE_ENTRY);
  EXPECT_EQ(modem(), V{MODEM_REQ_SET_SERVER_SYNC_TYPE});
  const std::int64_t at = shutdown_at();
  ASSERT_GE(at, 0);
  EXPECT_GE(at - begin, 300000);
  EXPECT_LT(at - begin, 300000 + kLateSlackMs);
}

// ---- the whole chain with the real Modem link --------------------------------------------

class SyncOverTheLink : public Sync {
 protected:
  void SetUp() override {
    Sync::SetUp();
    // Puts a script that does nothing and succeeds in the place of this program.
    ASSERT_TRUE(write_file(w_.dev("/system/bin/bootkeep"), "#!/bin/sh\nexit 0\n"));
    ::chmod(w_.dev("/system/bin/bootkeep").c_str(), 0755);
    // Opened before the link thread starts, so that the link finds its serial port.
    ASSERT_EQ(peer_.open("/dev/ttyS0"), 0);
    link_ = std::thread([this] { modem_manager_thread(&quit_); });
    timeout_ = std::thread([this] { modem_sync_timeout_thread(&quit_); });
  }
  void TearDown() override {
    quit_ = true;
    // An empty message gets the link out of a wait on its queue, so that it sees `quit_`. The port
    // is closed only after both threads have ended.
    QueueMessage wake{};
    queue_post(modemq_, wake);
    if (link_.joinable()) link_.join();
    if (timeout_.joinable()) timeout_.join();
    peer_.close();
    Sync::TearDown();
  }
  // The server loop's part: events of "/camhub_queue" to the handler until
  // `done` holds (real-time bound).
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // Checked before each event, so the pump stops at the first moment the condition holds and
      // leaves later events in the queue.
      if (done()) return true;
      QueueMessage m{};
      if (queue_receive(sysq_, m) == 1) {
        handler_(m);
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  // Returns the next frame the camera sends. It has to handle events while it waits: the link only
  // passes the Modem's request on, and the answer waited for comes from the handler run here.
  // After 30 s it returns payload tag 0, which fails the caller's check.
  zel_ISP2Modem next() {
    zel_ISP2Modem m = zel_ISP2Modem_init_zero;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      QueueMessage e{};
      while (queue_receive(sysq_, e) == 1) handler_(e);
      if (peer_.receive(&m, 20ms)) return m;
    }
    m.which_payload = 0;
    return m;
  }
  // True when nothing reaches the Modem for `window` (real time) while the
  // events are handled.
  bool quiet(std::chrono::milliseconds window) {
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      QueueMessage e{};
      while (queue_receive(sysq_, e) == 1) handler_(e);
      zel_ISP2Modem m = zel_ISP2Modem_init_zero;
      if (peer_.receive(&m, 20ms)) return false;
    }
    return true;
  }
  void send(pb_size_t tag, const std::function<void(zel_Modem2ISP&)>& fill = {}) {
    zel_Modem2ISP m = zel_Modem2ISP_init_zero;
    m.which_payload = tag;
    if (fill) fill(m);
    ASSERT_TRUE(peer_.send(m));
  }
  // Also takes the link's response to the status off the line, so that the following `next()`
  // returns what the status led to.
  void sync_status(std::uint32_t s) {
    send(zel_Modem2ISP_send_server_sync_status_request_tag, [s](zel_Modem2ISP& m) {
      m.payload.send_server_sync_status_request.syncStatus = s;
      m.payload.send_server_sync_status_request.signalBars = 4;
    });
    EXPECT_EQ(next().which_payload, zel_ISP2Modem_send_server_sync_status_response_tag);
  }
  // Answers each MCU request of the end chain as the MCU would, until SHUTDOWN.
  void answer_mcu_chain() {
    const std::pair<std::uint32_t, std::uint32_t> chain[] = {
        {MCU_REQ_SET_PIR_CONFIG, MCU_RESP_SET_PIR_CONFIG},
        {MCU_REQ_SET_CAMERA_CONFIG, MCU_RESP_SET_CAMERA_CONFIG},
        {MCU_REQ_SET_BATTERY_PROTECTION, MCU_RESP_SET_BATTERY_PROTECTION},
        {MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE, MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE},
        {MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE, MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE}};
    // Each answer runs the handler at once, so the next request is already queued when the loop
    // comes round. The first request must be there before the call.
    for (const auto& [req, resp] : chain) {
      EXPECT_EQ(mcu(), V{req});
      from_mcu(resp);
    }
  }

  // A member, so that a test can put another state's handler in. It serves the events taken from
  // the queue; `feed` and its helpers call `sm_sync` regardless.
  void (*handler_)(QueueMessage) = sm_sync;
  testsupport::ModemPeer peer_;
  std::thread link_, timeout_;
  std::atomic<bool> quit_{false};
};

TEST_F(SyncOverTheLink, DetectionSyncWithAPirCaptureMovesUploadsAndPowersDown) {
  rt->state = STATE_SYNC;
  rt->prev_state = STATE_CAPTUREDETECTION;
  rt->sync_type = 1;
  rt->modem_on = 1;
  feed(EVENT_STATE_ENTRY);
  zel_ISP2Modem m = next();
  ASSERT_EQ(m.which_payload, zel_ISP2Modem_set_server_sync_type_request_tag);
  EXPECT_EQ(m.payload.set_server_sync_type_request.syncType, 1u);
  send(zel_Modem2ISP_set_server_sync_type_response_tag);
  EXPECT_EQ(next().which_payload, zel_ISP2Modem_get_crypto_password_request_tag);
  send(zel_Modem2ISP_get_crypto_password_response_tag,
       [](zel_Modem2ISP& x) { std::snprintf(x.payload.get_crypto_password_response.password, 9, "abcd1234"); });
  sync_status(0);
  sync_status(1);
  // The Modem borrows the card; a PIR capture meanwhile goes to the
  // secondary partition.
  send(zel_Modem2ISP_get_camera_sd_card_control_request_tag);
  m = next();
  ASSERT_EQ(m.which_payload, zel_ISP2Modem_get_camera_sd_card_control_response_tag);
  // 0 is the result the Modem gets for SUCCESS, that is, the card is now lent.
  EXPECT_EQ(m.payload.get_camera_sd_card_control_response.result, 0u);
  EXPECT_TRUE(simcard::lent(w_.card));
  feed(EVENT_MCU_PIR);
  EXPECT_EQ(mcu(), V{MCU_RESP_ASYNC_NOTIFICATION_PIR});
  EXPECT_EQ(rt->use_secondary.load(), 1);
  // No capture worker runs in this fixture, so the test itself writes the photo and then clears
  // the flag.
  put_secondary_media("DCIM/100DSCIM/PICT0001.JPG");
  rt->capture_ongoing = 0;  // as the capture worker ends it
  send(zel_Modem2ISP_return_camera_sd_card_control_request_tag);
  EXPECT_EQ(next().which_payload, zel_ISP2Modem_return_camera_sd_card_control_response_tag);
  EXPECT_FALSE(simcard::lent(w_.card));
  // The PIR capture left `move_files_pending` at 1, so this first SUCCESSFUL moves the photo and
  // asks for UPLOAD. The second one finds nothing pending and fetches the configuration.
  sync_status(2);
  m = next();
  ASSERT_EQ(m.which_payload, zel_ISP2Modem_set_server_next_action_request_tag);
  EXPECT_EQ(m.payload.set_server_next_action_request.nextAction, 1u);  // UPLOAD
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  send(zel_Modem2ISP_set_server_next_action_response_tag);  // not the end
  sync_status(2);
  EXPECT_EQ(next().which_payload, zel_ISP2Modem_get_camera_configuration_request_tag);
  send(zel_Modem2ISP_get_camera_configuration_response_tag, [](zel_Modem2ISP& x) {
    x.payload.get_camera_configuration_response.multishot = 2;
    x.payload.get_camera_configuration_response.cellular = true;
  });
  // Watches the pending request and not `mcu()`, which would take the request out of the queue
  // before `answer_mcu_chain` can check it.
  ASSERT_TRUE(pump_until([] { return mcu_pending_request == MCU_REQ_SET_PIR_CONFIG; }));
  answer_mcu_chain();
  m = next();
  ASSERT_EQ(m.which_payload, zel_ISP2Modem_set_server_next_action_request_tag);
  EXPECT_EQ(m.payload.set_server_next_action_request.nextAction, 0u);  // SHUTDOWN
  EXPECT_EQ(rt->sd_cleanup_request.load(), 1);  // asked by the card's return
  // Has to be cleared before the answer to SHUTDOWN is handled, since the handler waits there for
  // the clean-up to end.
  rt->sd_cleanup_request = 0;                   // as the SD monitor ends it
  send(zel_Modem2ISP_set_server_next_action_response_tag);
  ASSERT_TRUE(pump_until([] { return rt->state == STATE_POWERDOWN; }));
  EXPECT_EQ(rt->prev_state.load(), STATE_SYNC);
  EXPECT_EQ(rt->move_files_pending.load(), 0);
}

// FIRSTBOOT answers sync statuses and clocks itself, but while fsck runs
// the link answers them at once: either way the Modem gets one answer.
TEST_F(SyncOverTheLink, FirstbootGivesOneAnswerPerStatusAndClock) {
  // Events from the queue now go to FIRSTBOOT's handler, while the link thread stays the same.
  handler_ = sm_firstboot;
  rt->state = STATE_FIRSTBOOT;
  // With 1 the link answers and with 0 the handler does. If both did, the second frame would
  // arrive within the quiet time after the first.
  for (int fsck : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "fsck " << fsck);
    rt->fsck_running = static_cast<std::uint8_t>(fsck);
    send(zel_Modem2ISP_send_server_sync_status_request_tag,
         [](zel_Modem2ISP& m) { m.payload.send_server_sync_status_request.syncStatus = 4; });
    EXPECT_EQ(next().which_payload, zel_ISP2Modem_send_server_sync_status_response_tag);
    // 1.5 s of real time in which events are still handled, so a late answer from the handler
    // would be caught as well.
    EXPECT_TRUE(quiet(1500ms));
    send(zel_Modem2ISP_set_rtc_date_time_request_tag, [](zel_Modem2ISP& m) {
      m.payload.set_rtc_date_time_request.isValid = true;
      m.payload.set_rtc_date_time_request.epoch = 1700000000;
    });
    EXPECT_EQ(next().which_payload, zel_ISP2Modem_set_rtc_date_time_response_tag);
    EXPECT_TRUE(quiet(1500ms));
  }
  rt->fsck_running = 0;
}

}  // namespace
