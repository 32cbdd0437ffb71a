// FIRSTBOOT fed with the events the links post, over the simulated card.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "camhub/control/leds.h"
#include "platform/simtime.h"
#include "tests/camhub/control/states/state_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Calls sm_firstboot directly in the test process, one event or answer at a time, and checks what
// it posts to the MCU and modem queues, the flags it sets in rt, the LEDs and the log. The helpers
// mcu(), modem() and leds() hand over what was posted since they were last called, so each check
// covers only the steps since the one before. The two card tables build a new simulated card for
// each row, because a row may lend or reformat it. Waits run in device time, which lets tests
// cover minutes.
class Firstboot : public StateTest {
 protected:
  explicit Firstboot(const simcard::CardOptions& opt = {}) : StateTest(opt) {}
  // The states are set after the base set-up, so nothing in it can overwrite them.
  void SetUp() override {
    StateTest::SetUp();
    rt->state = STATE_FIRSTBOOT;
    rt->prev_state = STATE_INIT;
  }
  // The partitions are mounted before sd_init, which has to find the card ready. The assertion
  // ends only this helper; the calling test goes on with the failure recorded.
  void mount_and_init() {
    mount_both();
    sd_init();
    ASSERT_EQ(rt->sd_state.load(), SD_READY);
  }
};

// Walks the whole exchange: each answer makes the handler post the next request. The order of the
// calls is the protocol itself, so a step moved here changes what the later checks mean.
TEST_F(Firstboot, ChainFromEntryToPowerdown) {
  sm_firstboot(event(EVENT_STATE_ENTRY));
  // Two requests go out on entry, but only the second is recorded as the pending one.
  EXPECT_EQ(mcu(), (Ids{MCU_REQ_WDM_DONE, MCU_REQ_GET_ADC_MONITORING_VALUES}));
  EXPECT_EQ(mcu_pending_request.load(), MCU_REQ_GET_ADC_MONITORING_VALUES);  // not 62
  EXPECT_EQ(rt->sd_state.load(), SD_READY);

  sm_firstboot(mcu_answer(MCU_RESP_GET_ADC_MONITORING_VALUES));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_FUEL_GAUGE_VALUES});
  // The handler judges the gauge by this flag in rt, not by the answer message, so the test sets
  // it before each answer.
  rt->fuel_gauge_valid = 0;
  for (int i = 0; i < 3; ++i) {  // an invalid fuel gauge is asked again, every time
    sm_firstboot(mcu_answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
    EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_FUEL_GAUGE_VALUES});
  }
  // Three invalid answers must not have shown a battery level; the first valid one does.
  EXPECT_EQ(battery_level_shown.load(), 0);
  rt->fuel_gauge_valid = 1;
  sm_firstboot(mcu_answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_MODEM_POWER_STATE_ON});
  EXPECT_EQ(battery_level_shown.load(), 1);

  // Power-on and power-off share one answer code, and modem_on tells them apart. Without that
  // check the answer to a power-off would start the modem's part of the chain.
  rt->modem_on = 0;  // an answer to a power-off: nothing
  sm_firstboot(mcu_answer(MCU_RESP_SET_MODEM_POWER_STATE));
  EXPECT_TRUE(modem().empty());
  EXPECT_EQ(rt->modem_power_acked.load(), 0);
  rt->modem_on = 1;
  sm_firstboot(mcu_answer(MCU_RESP_SET_MODEM_POWER_STATE));
  EXPECT_EQ(rt->modem_power_acked.load(), 1);
  EXPECT_EQ(modem(), Ids{MODEM_REQ_GET_DEVICE_MODEL});

  // A value other than 0 is put in first, so that the 0 below proves that the handler wrote it.
  rt->sync_type = 3;
  sm_firstboot(modem_answer(MODEM_RESP_GET_DEVICE_MODEL));
  EXPECT_EQ(rt->sync_type.load(), 0);
  EXPECT_EQ(modem(), Ids{MODEM_REQ_SET_SERVER_SYNC_TYPE});
  sm_firstboot(modem_answer(MODEM_RESP_SET_SERVER_SYNC_TYPE));
  EXPECT_EQ(rt->sync_type_acked.load(), 1);
  EXPECT_EQ(modem(), Ids{MODEM_REQ_GET_CRYPTO_PASSWORD});
  // The password answer leads to no further request, and the pending request stays as it was. The
  // chain goes on only when the modem reports its sync status.
  sm_firstboot(modem_answer(MODEM_RESP_GET_CRYPTO_PASSWORD));
  EXPECT_TRUE(modem().empty());
  EXPECT_EQ(modem_pending_request.load(), MODEM_REQ_GET_CRYPTO_PASSWORD);

  // Status 2 is acknowledged first, and then the camera configuration is requested.
  rt->server_sync_status = 2;
  sm_firstboot(event(EVENT_MODEM_SVR_SYNC_STATUS));
  EXPECT_EQ(modem(), (Ids{MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, MODEM_REQ_GET_CAMERA_CONFIGURATION}));
  sm_firstboot(modem_answer(MODEM_RESP_GET_CAMERA_CONFIGURATION));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_PIR_CONFIG});
  // Each of these four answers triggers the next setting: PIR, then camera, battery protection,
  // detection schedule and instant schedule. The queue is read only once after them, so the check
  // covers both number and order.
  sm_firstboot(mcu_answer(MCU_RESP_SET_PIR_CONFIG));
  sm_firstboot(mcu_answer(MCU_RESP_SET_CAMERA_CONFIG));
  sm_firstboot(mcu_answer(MCU_RESP_SET_BATTERY_PROTECTION));
  sm_firstboot(mcu_answer(MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE));
  EXPECT_EQ(mcu(), (Ids{MCU_REQ_SET_CAMERA_CONFIG, MCU_REQ_SET_BATTERY_PROTECTION,
                        MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE, MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE}));
  // Answers that are only logged.
  for (std::uint32_t r : {MCU_RESP_GET_RTC_INSTALL_DATE_TIME, MCU_RESP_SET_STATUS_LED, MCU_RESP_SET_ISP_READY_TO_SLEEP}) {
    sm_firstboot(mcu_answer(r));
  }
  EXPECT_TRUE(mcu().empty());
  EXPECT_TRUE(modem().empty());
  // The last setting's answer closes the MCU part and hands over to the modem.
  sm_firstboot(mcu_answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE));
  EXPECT_EQ(modem(), Ids{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});

  // The same answer comes for an upload and for a shutdown; only the flag lets the state change.
  rt->next_action_shutdown = 0;  // an upload next action: stays
  sm_firstboot(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
  EXPECT_EQ(rt->state.load(), STATE_FIRSTBOOT);
  rt->next_action_shutdown = 1;
  sm_firstboot(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
  EXPECT_EQ(rt->prev_state.load(), STATE_FIRSTBOOT);
  EXPECT_EQ(log_count("SYNCTYPE : FIRSTBOOT"), 1u);
}

// The clock request is kept apart from the normal pending request. If it is still unanswered when
// the instant schedule's answer comes, it is sent once more, and the shutdown request goes to the
// modem all the same.
TEST_F(Firstboot, InstantScheduleAnswerResendsAnUnansweredClock) {
  sm_firstboot(event(EVENT_MODEM_SET_RTC_DATE_TIME_REQ));
  EXPECT_EQ(modem(), Ids{MODEM_ASYNC_RESP_SET_RTC_DATE_TIME});
  EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_RTC_DATE_TIME});
  EXPECT_EQ(mcu_pending_async_request.load(), MCU_REQ_SET_RTC_DATE_TIME);
  EXPECT_EQ(mcu_pending_request.load(), 0u);  // asynchronous: not the pending request
  sm_firstboot(mcu_answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE));
  EXPECT_EQ(modem(), Ids{MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN});
  EXPECT_EQ(log_count("MCU request retry async: 49"), 1u);
  // A late answer to the clock request is still accepted after the retry.
  sm_firstboot(mcu_answer(MCU_RESP_SET_RTC_DATE_TIME));
  EXPECT_EQ(rt->rtc_set_acked.load(), 1);
}

// The SD card's state for the sync-status rows: a ready card with both
// levels shown.
TEST_F(Firstboot, SyncStatusEffects) {
  // One sync status with the modem messages, time-out settings and LED effects it must cause.
  struct Row {
    std::int32_t status;
    Ids modem;
    int timeout_start, seconds;
    const char* led;  // status-LED request, "" none
    bool test_led;
  };
  // Status 0 starts a count of 300 s. Statuses 2 and 3 both go on to the camera configuration and
  // differ in what they show. Status 4 is only acknowledged.
  const Row rows[] = {
      {0, {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS}, 1, 300, "", false},
      {1, {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS}, 0, 0, "", false},
      {2, {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, MODEM_REQ_GET_CAMERA_CONFIGURATION}, 0, 0, "52 ON", true},
      {3, {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, MODEM_REQ_GET_CAMERA_CONFIGURATION}, 0, 0, "51 BLINK", false},
      {4, {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS}, 0, 0, "", false},
  };
  mount_and_init();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    leds_init();
    // Called only to throw away LED requests that are already queued, so that the later check sees
    // just this row's.
    leds();
    battery_percent = 80;
    pSysInfo->signal_strength = 4;
    rt->modem_timeout_cancel = 0;
    rt->modem_timeout_start = 0;
    modem_timeout_seconds = 0;
    // These start at 0 and the blink period at 1000, so that the ERROR row's 1, 1 and 2000 can
    // come only from the handler.
    rt->rtc_valid = 0;
    rt->fuel_gauge_valid = 0;
    pSysInfo->blinkPeriodMs = 1000;
    // Only the status 2 row starts with the signal level shown, and it must stay shown. In the
    // status 1 row it starts at 0, so the 1 expected below has to be set by the handler.
    signal_level_shown = r.status == 2 ? 1 : 0;
    battery_level_shown = 1;
    rt->server_sync_status = r.status;
    sm_firstboot(event(EVENT_MODEM_SVR_SYNC_STATUS));
    EXPECT_EQ(modem(), r.modem);
    // Cancel is set even by status 0, together with start: a count already running is dropped
    // before the new one begins. Only status 4 leaves both flags alone.
    EXPECT_EQ(rt->modem_timeout_cancel.load(), r.status == 4 ? 0 : 1);
    EXPECT_EQ(rt->modem_timeout_start.load(), r.timeout_start);
    EXPECT_EQ(modem_timeout_seconds.load(), r.seconds);
    std::vector<std::string> want;
    if (r.led[0] != '\0') want.push_back(r.led);
    EXPECT_EQ(leds(), want);
    EXPECT_EQ(warning_led.mode.load(), r.test_led ? LED_ON : LED_OFF);
    EXPECT_EQ(signal_level_shown.load(), r.status == 1 || r.status == 2 ? 1 : 0);
    if (r.status == 1) {
      // Signal strength 4 lights the LED at index 3 and leaves the one at index 4 off.
      EXPECT_EQ(signal_led[3].mode.load(), LED_ON);
      EXPECT_EQ(signal_led[4].mode.load(), LED_OFF);
    }
    EXPECT_EQ(rt->rtc_valid.load(), r.status == 3 ? 1 : 0);
    EXPECT_EQ(rt->fuel_gauge_valid.load(), r.status == 3 ? 1 : 0);
    EXPECT_EQ(pSysInfo->blinkPeriodMs.load(), r.status == 3 ? 2000u : 1000u);
  }
  // The log covers all five rows, so a count of 1 means that just one status wrote the line.
  EXPECT_EQ(log_count("EVENT_MODEM_SVR_SYNC_STATUS : SEARCHINGSIGNAL"), 1u);
  EXPECT_EQ(log_count("FIRSTBOOT : ERR : EVENT_MODEM_SVR_SYNC_STATUS : ERROR"), 1u);
  EXPECT_EQ(log_count("Signal strength : 4"), 1u);
}

// SEARCHINGSIGNAL then INPROGRESS before the time-out thread took the
// start: the count never runs (400 s of device time: no SHUTDOWN, and no
// no-signal blink for POWERDOWN to show).
TEST_F(Firstboot, InProgressRightAfterSearchingSignalStopsTheTimeOut) {
  mount_and_init();
  no_signal_blink = 0;
  // Both events are handled before the time-out thread exists, so the thread finds start and
  // cancel already settled when it first looks.
  for (std::int32_t status : {0, 1}) {
    rt->server_sync_status = status;
    sm_firstboot(event(EVENT_MODEM_SVR_SYNC_STATUS));
  }
  EXPECT_EQ(modem(), (Ids{MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS}));
  std::atomic<bool> quit{false};
  std::thread timeout([&] { modem_sync_timeout_thread(&quit); });
  // Longer than the 300 s time-out, so a count that had wrongly started would have run out by now.
  platform::sleep_ms(400000);
  quit = true;
  // The thread holds the address of the local quit, so it must have ended before the test returns.
  timeout.join();
  EXPECT_EQ(modem(), Ids{});
  EXPECT_EQ(no_signal_blink.load(), 0);
  EXPECT_EQ(log_count("Timeout ! :"), 0u);
  EXPECT_EQ(log_count("Signal LED 1 blink"), 0u);
}

// A sync status or a clock request that the link answered itself (while
// fsck ran) is not answered again; one the link passed on is answered here.
TEST_F(Firstboot, SyncStatusAndClockAreAnsweredOnce) {
  mount_and_init();
  struct Row {
    std::uint32_t event, answer;
    bool link_answered;
  } rows[] = {{EVENT_MODEM_SVR_SYNC_STATUS, MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, false},
              {EVENT_MODEM_SVR_SYNC_STATUS, MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, true},
              {EVENT_MODEM_SET_RTC_DATE_TIME_REQ, MODEM_ASYNC_RESP_SET_RTC_DATE_TIME, false},
              {EVENT_MODEM_SET_RTC_DATE_TIME_REQ, MODEM_ASYNC_RESP_SET_RTC_DATE_TIME, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << event_name(r.event) << " link answered " << r.link_answered);
    rt->server_sync_status = 4;  // UNKNOWN: nothing else is sent
    // The event's second value names the answer the link has already sent, and 0 means none. The
    // handler answers only in the second case.
    sm_firstboot(event(r.event, r.link_answered ? r.answer : 0));
    EXPECT_EQ(modem(), r.link_answered ? Ids{} : Ids{r.answer});
  }
}

// A watchdog reboot alone does not keep the LED off. With wdm 1, wdLEDStatus 1 gives off and
// wdLEDStatus 0 gives on. A capture-error reboot or model 6 is enough by itself.
TEST_F(Firstboot, TestLedStaysOffAfterAWatchdogRebootOrOnModelSix) {
  mount_and_init();
  struct Row {
    int cap_error, wdm, wd_led, model;
    bool on;
  } rows[] = {{0, 0, 0, 1, true}, {1, 0, 0, 1, false}, {0, 1, 1, 1, false}, {0, 1, 0, 1, true}, {0, 0, 0, 6, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.cap_error << r.wdm << r.wd_led << r.model);
    // Puts the LED back, so that an LED lit by one row is not taken for the result of the next.
    leds_init();
    rt->cap_error_reboot = static_cast<std::uint8_t>(r.cap_error);
    rt->wdm_reboot = static_cast<std::uint8_t>(r.wdm);
    pSysInfo->wdLEDStatus = r.wd_led;
    pSysInfo->kest_model = r.model;
    rt->server_sync_status = 2;
    sm_firstboot(event(EVENT_MODEM_SVR_SYNC_STATUS));
    EXPECT_EQ(warning_led.mode.load(), r.on ? LED_ON : LED_OFF);
  }
}

// The button thread INIT started ends at the first SUCCESSFUL or ERROR and
// is joined once; a later status finds it joined.
TEST_F(Firstboot, FormatButtonThreadIsStoppedAndJoinedOnce) {
  ASSERT_TRUE(testsupport::write_file(w_.dev("/sys/class/gpio/gpio63/value"), "1\n"));  // released
  // The test plays INIT's part: it stores the thread in the global id that the handler joins, and
  // the flag below tells the handler that there is a thread to stop.
  ASSERT_EQ(pthread_create(&format_button_thread_id, nullptr, format_button_monitor_thread, nullptr), 0);
  format_threads_started = true;
  // The first status must stop and join the thread. The other two check that the handler does not
  // join again, as joining a pthread twice is undefined.
  for (std::int32_t status : {3, 2, 3}) {
    rt->server_sync_status = status;
    // The handler runs in another thread, so that a join that never returns is reported after 30
    // s.
    auto done = std::async(std::launch::async, [] { sm_firstboot(event(EVENT_MODEM_SVR_SYNC_STATUS)); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the button thread was not stopped";
  }
  EXPECT_TRUE(format_button_joined.load());
  EXPECT_EQ(log_count("pthread_join failed"), 0u);
}

// ---- SD card ------------------------------------------------------------------------

TEST_F(Firstboot, SdReturnIsAnsweredOnlyWhenTheCardCameBack) {
  mount_and_init();
  // Not lent: nothing.
  sm_firstboot(event(EVENT_MODEM_REQ_RET_SD_CONTROL));
  EXPECT_TRUE(modem().empty());
  // Lent, and the remount fails twice: no answer, still lent.
  ASSERT_EQ(sd_export_to_modem(), 0);
  rt->sd_with_modem = 1;
  // The mount of the first partition fails twice. The one event below uses up both failures,
  // because the event after it succeeds, so the handler tries the mount more than once per
  // request.
  ASSERT_EQ(simcard::add_fault(w_.card, "mount", "mmcblk0p1", 32, 2), 0);
  sm_firstboot(event(EVENT_MODEM_REQ_RET_SD_CONTROL));
  EXPECT_TRUE(modem().empty());
  EXPECT_EQ(rt->sd_with_modem.load(), 1);
  EXPECT_EQ(rt->sd_cleanup_request.load(), 0);
  // Then it comes back.
  sm_firstboot(event(EVENT_MODEM_REQ_RET_SD_CONTROL));
  // The answer, the cleared flag and the clean-up request come together, and only after a
  // successful remount.
  EXPECT_EQ(modem(), Ids{MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL});
  EXPECT_EQ(rt->sd_with_modem.load(), 0);
  EXPECT_EQ(rt->sd_cleanup_request.load(), 1);
  EXPECT_EQ(log_count("USB UNMOUNTED FROM MODEM"), 1u);
}

// Decides whether the modem may borrow the card and checks the answer against the real state of
// the simulated USB gadget.
TEST_F(Firstboot, SdRequestRules) {
  struct Row {
    const char* what;
    // Runs after the row's card is mounted and the records are reset; it puts the one obstacle in
    // place.
    std::function<void(testsupport::CardWorld&)> setup;
    std::uint32_t answer;
    bool exported;
  };
  // The flag is bound when the table is built, while the other lambdas look through rt when they
  // run. The records must therefore stay at the same address across records_reset.
  auto set = [](Flag& f) { return [&f](testsupport::CardWorld&) { f = 1; }; };
  // A capture matters by where it writes. Into the primary the answer is BUSY. Into the secondary
  // the card is lent only if a later move of the files is pending; without one the answer is
  // ERROR.
  const Row rows[] = {
      {"ready", [](testsupport::CardWorld&) {}, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, true},
      {"already lent", [](testsupport::CardWorld&) { rt->sd_with_modem = 1; },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, false},
      {"button held", [](testsupport::CardWorld&) { format_button_held = 1; }, MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY,
       false},
      {"format requested", [](testsupport::CardWorld&) { format_requested = 1; },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, false},
      {"SD monitor busy", set(rt->sd_monitor_busy), MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, false},
      {"no card",
       [](testsupport::CardWorld& w) { simcard::remove(w.card); },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED, false},
      {"capture into the primary",
       [](testsupport::CardWorld&) {
         rt->capture_ongoing = 1;
         rt->use_secondary = 0;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, false},
      {"capture into the secondary, no move pending",
       [](testsupport::CardWorld&) {
         rt->capture_ongoing = 1;
         rt->use_secondary = 1;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR, false},
      {"capture into the secondary, move pending",
       [](testsupport::CardWorld&) {
         rt->capture_ongoing = 1;
         rt->use_secondary = 1;
         rt->move_files_pending = 1;
       },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, true},
      {"export fails", [](testsupport::CardWorld& w) { simcard::add_fault(w.card, "umount", "primary", 1, -1); },
       MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new card for each row, since an export or a removal would change the outcome of the next
    // one.
    testsupport::CardWorld w;
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(testsupport::write_file(w.dev("/tmp/.keep"), ""));
    // The reset comes before the state and the row's flags are set, otherwise it would wipe them.
    ASSERT_EQ(records_reset(), 0);
    rt->state = STATE_FIRSTBOOT;
    sd_module_reset();
    ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary && mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
    r.setup(w);
    sm_firstboot(event(EVENT_MODEM_REQ_GET_SD_CONTROL));
    EXPECT_EQ(modem(), Ids{r.answer});
    EXPECT_EQ(simcard::gadget_sync(w.card), r.exported ? 1 : 0);
    // The "already lent" row keeps its flag at 1 although nothing is exported: the modem gets
    // SUCCESS again, without a second export.
    EXPECT_EQ(rt->sd_with_modem.load(), r.exported || std::string(r.what) == "already lent" ? 1 : 0);
    if (r.exported) {
      EXPECT_EQ(rt->usb_init_done.load(), 1);
    }
    EXPECT_TRUE(simcard::violations(w.card).empty());
  }
}

// ---- SD format requests ---------------------------------------------------------------

struct FormatRow {
  const char* what;
  // Copied below into validation_active, sdformat_active and format_request_value, in this order;
  // the row names give the same three numbers.
  int v, f, r;
  int partitions;
  int fdisk_failures;  // 0 none, -1 every call
  const char* blocker;  // "", or what is in the way: "lent", "button", "format"
  std::uint32_t answer;
  int partitions_after;
};

// A plain TEST without the fixture, because the number of partitions changes from row to row. Each
// row therefore sets up records, LEDs, queues and log by itself.
TEST(FirstbootFormat, ValidationFormatAndRequestTable) {
  // In this table only "1 1 4" on a free card with one partition reaches the formatter. Success at
  // the first attempt is answered UNKNOWN, the same as several refusals, so the partition count
  // has to tell them apart. With one fdisk failure the second attempt succeeds and the answer is
  // FORMATTING_AT_TRIES.
  const FormatRow rows[] = {
      {"0 0 0 on a formatted card", 0, 0, 0, 2, 0, "", MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED, 2},
      {"0 0 0 on one partition", 0, 0, 0, 1, 0, "", MODEM_ASYNC_RESP_UNKNOWN, 1},
      {"0 0 0 while lent", 0, 0, 0, 2, 0, "lent", MODEM_ASYNC_RESP_UNKNOWN, 2},
      {"0 1 0", 0, 1, 0, 2, 0, "", MODEM_ASYNC_RESP_UNKNOWN, 2},
      {"0 0 1", 0, 0, 1, 1, 0, "", MODEM_ASYNC_RESP_BYPASS_VALIDATION, 1},
      {"0 1 1", 0, 1, 1, 1, 0, "", MODEM_ASYNC_RESP_BYPASS_VALIDATION, 1},
      {"0 1 2", 0, 1, 2, 1, 0, "", MODEM_ASYNC_RESP_BYPASS_FORMATTING, 1},
      {"1 0 4", 1, 0, 4, 1, 0, "", MODEM_ASYNC_RESP_BYPASS_FORMATTING, 1},
      {"1 1 2", 1, 1, 2, 1, 0, "", MODEM_ASYNC_RESP_BYPASS_FORMATTING, 1},
      {"1 1 3", 1, 1, 3, 1, 0, "", MODEM_ASYNC_RESP_UNKNOWN, 1},
      {"1 1 4 with two partitions", 1, 1, 4, 2, 0, "", MODEM_ASYNC_RESP_UNKNOWN, 2},
      {"1 1 4 first attempt", 1, 1, 4, 1, 0, "", MODEM_ASYNC_RESP_UNKNOWN, 2},
      {"1 1 4 second attempt", 1, 1, 4, 1, 1, "", MODEM_ASYNC_RESP_FORMATTING_AT_TRIES, 2},
      {"1 1 4 three failures", 1, 1, 4, 1, -1, "", MODEM_ASYNC_RESP_FORMATTING_FAIL, 1},
      {"1 1 4 while lent", 1, 1, 4, 1, 0, "lent", MODEM_ASYNC_RESP_UNKNOWN, 1},
      {"1 1 4 with the format button held", 1, 1, 4, 1, 0, "button", MODEM_ASYNC_RESP_UNKNOWN, 1},
      {"1 1 4 while the button's format runs", 1, 1, 4, 1, 0, "format", MODEM_ASYNC_RESP_UNKNOWN, 1},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.what);
    simcard::CardOptions opt;
    opt.partitions = row.partitions;
    testsupport::CardWorld w(opt);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(records_reset(), 0);
    sd_module_reset();
    leds_init();
    rt->state = STATE_FIRSTBOOT;
    mqd_t mcu_q = camhubtest::open_link_queue("/mcu_manager_queue");
    mqd_t modem_q = camhubtest::open_link_queue("/modem_mngr_queue");
    // The handler posts through these global descriptors, so they have to point at this row's
    // queues before it is called.
    mcu_queue_fd = mcu_q;
    modem_queue_fd = modem_q;
    // The device root is new for each row, so the log is closed and opened again to land in it.
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
    // A card with one partition has no second one to mount.
    ASSERT_EQ(w.sh(row.partitions == 2 ? "mount @/dev/mmcblk0p1 @/sdcard/primary && mount @/dev/mmcblk0p2 "
                                         "@/sdcard/secondary"
                                       : "mount @/dev/mmcblk0p1 @/sdcard/primary"),
              0);
    // A marker on the first partition: it survives a refusal and is gone after a format.
    ASSERT_TRUE(testsupport::write_file(w.part(1, "keep.jpg"), "x"));
    const std::string blocker = row.blocker;
    if (blocker == "lent") rt->sd_with_modem = 1;
    if (blocker == "button") format_button_held = 1;
    if (blocker == "format") format_requested = 1;
    if (row.fdisk_failures != 0) {
      ASSERT_EQ(simcard::add_fault(w.card, "fdisk", "*", 1, row.fdisk_failures), 0);
    }
    pSysInfo->validation_active = static_cast<std::uint8_t>(row.v);
    pSysInfo->sdformat_active = static_cast<std::uint8_t>(row.f);
    rt->format_request_value = row.r;
    QueueMessage request{};
    request.code = EVENT_MODEM_REQ_SD_FORMAT;
    sm_firstboot(request);

    std::vector<std::uint32_t> answers;
    QueueMessage m{};
    while (queue_receive(modem_q, m) == 1) answers.push_back(m.code);
    EXPECT_EQ(answers, Ids{row.answer});
    EXPECT_EQ(rt->format_ongoing.load(), 0);
    simcard::CardState st;
    ASSERT_EQ(simcard::load(w.card, &st), 0);
    EXPECT_EQ(static_cast<int>(st.table.size()), row.partitions_after);
    // No row formats a card that already has two partitions, so a changed count, 1 to 2, is the
    // sign of a format that succeeded.
    const bool formatted = row.partitions_after != row.partitions;
    EXPECT_EQ(testsupport::file_exists(w.part(1, "keep.jpg")), !formatted);
    app_log_close();
    const std::string log = testsupport::read_file(w.dev("/tmp/app.log"));
    // "TRIES: n" is logged for failed attempts only. One failure gives just "TRIES: 1"; -1, where
    // every fdisk call fails, gives all three lines; 0 gives none.
    const int tries = row.fdisk_failures < 0 ? 3 : row.fdisk_failures;
    for (int n = 1; n <= 3; ++n) {
      const std::string line = "TRIES: " + std::to_string(n);
      EXPECT_EQ(camhubtest::count(log, line), n <= tries ? 1u : 0u) << line;
    }
    if (row.answer == MODEM_ASYNC_RESP_FORMATTING_FAIL) {
      EXPECT_EQ(sd_error_led.mode.load(), LED_BLINK);
      EXPECT_EQ(sd_ok_led.mode.load(), LED_OFF);
      EXPECT_EQ(camhubtest::count(log, "SD Format Failed"), 1u);
    } else if (formatted) {
      EXPECT_EQ(sd_ok_led.mode.load(), LED_ON);
      EXPECT_EQ(camhubtest::count(log, " SD Card Formatted Successfully"), 1u);
    }
    // The answer UNKNOWN does not prove that nothing was done, so the card's journal must show
    // that fdisk was never run.
    if (!blocker.empty()) {
      for (const auto& l : simcard::journal(w.card)) { EXPECT_EQ(l.find("fdisk"), std::string::npos); }
    }
    EXPECT_TRUE(simcard::violations(w.card).empty());
    mq_close(mcu_q);
    mq_close(modem_q);
    // Cleared along with the close, so that the globals do not keep closed descriptors. Unlinking
    // the names gives the next row empty queues.
    mcu_queue_fd = modem_queue_fd = static_cast<mqd_t>(-1);
    mq_unlink(platform::ipc_name("/mcu_manager_queue").c_str());
    mq_unlink(platform::ipc_name("/modem_mngr_queue").c_str());
  }
}

// ---- SHUTDOWN -----------------------------------------------------------------------------

TEST_F(Firstboot, ShutdownWaitsForACaptureAndTheCleanUp) {
  rt->next_action_shutdown = 1;
  rt->capture_ongoing = 1;
  rt->sd_cleanup_request = 1;
  // Taken before the thread starts: its first pause may pass before this
  // thread runs again on a busy machine.
  const std::int64_t begin = platform::mono_ms();
  // The clean-up ends after 500 ms and the capture after another 500 ms. The second state check
  // fails if the handler waits for the clean-up alone, and the whole wait is at least 1000 ms.
  std::thread others([] {
    platform::sleep_ms(500);
    EXPECT_EQ(rt->state.load(), STATE_FIRSTBOOT);
    rt->sd_cleanup_request = 0;
    platform::sleep_ms(500);
    EXPECT_EQ(rt->state.load(), STATE_FIRSTBOOT);
    rt->capture_ongoing = 0;
  });
  sm_firstboot(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
  others.join();
  EXPECT_GE(platform::mono_ms() - begin, 1000);
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
}

// A format that can never run (the card stays lent) does not hold the
// camera awake: the wait ends at its bound (device time; a shorter bound
// keeps the test quick).
TEST_F(Firstboot, ShutdownWaitForAStuckFormatIsBounded) {
  // Lowers the bound to 120 s of device time; the seconds in the log line below are this value
  // divided by 1000.
  state_work_wait_ms = 120000;
  rt->next_action_shutdown = 1;
  format_requested = 1;
  const std::int64_t begin = platform::mono_ms();
  sm_firstboot(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
  const std::int64_t took = platform::mono_ms() - begin;
  EXPECT_GE(took, 120000);
  // The upper limit is deliberately loose, 2,400,000 ms, because device time can run on a good way
  // while a busy machine keeps the test waiting.
  EXPECT_LT(took, 20 * 120000);
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
  EXPECT_EQ(log_count("Still waiting for the clean-up, a capture or a format after 120 s"), 1u);
  // This flag is a global outside rt, so it is put back by hand for the tests that follow.
  format_requested = 0;
}

}  // namespace
