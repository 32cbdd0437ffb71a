// The state handlers INIT, POWERDOWN and the capture states, fed with
// QueueMessages as the server loop would, and the sync decision's truth
// table. What they send is read back from "/mcu_manager_queue".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "platform/simtime.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/camhub/control/states/state_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Feeds the state handlers with hand-made QueueMessages on the test's own thread and reads what
// they post from two real message queues, one for the MCU link and one for camhub events. Inputs
// that the links would normally fill in, such as rtc_valid or day_night_val, are written straight
// into the shared rt and pSysInfo records, and the results are read back from there. These records
// outlive a handler call, so the tests that loop over a table write the fields a row depends on
// again before feeding it.
class States : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(records_init(), 0);
    // The record is destroyed and rebuilt in place, since its atomic members rule out plain
    // assignment. The address stays the same, so code that reaches the record through rt keeps
    // working and sees default values. The same is done for pSysInfo below.
    std::destroy_at(rt);
    new (rt) SystemState{};
    std::destroy_at(pSysInfo);
    new (pSysInfo) SysInfo{};
    // A POSIX message queue keeps its name and its messages until it is unlinked, even after the
    // process that made it has ended. Without this step a test could read requests left by a run
    // that was aborted.
    camhubtest::unlink_queues();
    camhub_queue_fd = create_sys_queue(kCamhubQueueName);
    mcu_queue_fd = create_mcu_queue(kMcuQueueName);
    ASSERT_NE(camhub_queue_fd, static_cast<mqd_t>(-1));
    ASSERT_NE(mcu_queue_fd, static_cast<mqd_t>(-1));
    ASSERT_TRUE(testsupport::write_file(root_.path("/proc/meminfo"), "MemFree: 40000 kB\n"));
    states_module_reset();
    capture_module_reset();
    format_requested = 0;
    mcu_pending_request = 0;
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override {
    app_log_close();
    mq_close(camhub_queue_fd);
    mq_close(mcu_queue_fd);
    // The value mq_open returns on failure marks the descriptors as not open, so a late use gets
    // an error and does not reach a descriptor number that has since been reused.
    camhub_queue_fd = mcu_queue_fd = static_cast<mqd_t>(-1);
    camhubtest::unlink_queues();
  }
  // Requests posted to the MCU link so far.
  std::vector<std::uint32_t> sent() {
    // Reading removes the messages, so a call returns what was posted since the previous call and
    // a test can check one step at a time. The loop ends at the first result other than 1, which
    // relies on queue_receive not blocking on an empty queue.
    std::vector<std::uint32_t> out;
    QueueMessage m{};
    while (queue_receive(mcu_queue_fd, m) == 1) out.push_back(m.request_id);
    return out;
  }
  // Drains the camhub queue in the same way, but keeps the message code, because an event is told
  // apart by its code and not by a request id.
  std::vector<std::uint32_t> events() {
    std::vector<std::uint32_t> out;
    QueueMessage m{};
    while (queue_receive(camhub_queue_fd, m) == 1) out.push_back(m.code);
    return out;
  }
  static QueueMessage entry() {
    QueueMessage m{};
    m.code = EVENT_STATE_ENTRY;
    return m;
  }
  // Builds an MCU answer. Without a text the payload stays zeroed, which suits handlers that take
  // the value from rt; GET_CAMERA_STATE is the answer that the tests here give a text.
  static QueueMessage answer(std::uint32_t response, const char* text = nullptr) {
    QueueMessage m{};
    m.code = EVENT_MCU_RESPONSE;
    m.response_id = response;
    if (text != nullptr) set_payload_text(m, text);
    return m;
  }
  static QueueMessage event(std::uint32_t code) {
    QueueMessage m{};
    m.code = code;
    return m;
  }
  // Writes the two state fields without going through a transition, so state_changed keeps its old
  // value. A test that checks this flag for 0 has to clear it first.
  void enter(std::int32_t state, std::int32_t prev) {
    rt->state = state;
    rt->prev_state = prev;
  }
  // Closes the log for the read and opens it again so that later handler calls can go on logging.
  // Reopening has to keep the earlier lines: InitCameraStateTable calls this twice and expects
  // lines from its loop both times.
  std::string log_text() {
    app_log_close();
    std::string t = testsupport::read_file(root_.path("/tmp/app.log"));
    app_log_open();
    return t;
  }
  // The installation `minutes` before the RTC time.
  void installed_ago(double minutes) {
    pSysInfo->install_epoch = 1704110400;
    install_date_fields();
    // Fractions of a minute count down to whole seconds: 15.0 puts the RTC 900 seconds after the
    // installation and 15.1 puts it 906 seconds after. A negative value sets the RTC before the
    // installation, so -5 gives 300 seconds before it.
    pSysInfo->rtc_epoch = 1704110400 + static_cast<std::int32_t>(minutes * 60);
  }

  // Being a member, the device root exists before SetUp writes into it and is removed after
  // TearDown has closed the log.
  testsupport::TempDeviceRoot root_;
};

// ---- the sync decision ----------------------------------------------------------

struct DecisionCase {
  std::int32_t state;
  int cellular, sync_frequency, test_capture;
  double minutes;
  int instant, modem_on, acked;
  // True means that the state is kept, so that the sync can follow; false means that the state
  // machine goes to POWERDOWN.
  bool sync;
  int sync_type;
  // Kept apart from sync, because a sync with a Modem that is already on and has answered needs no
  // further power-on request.
  bool power_on_sent;
};

TEST_F(States, SyncDecisionTruthTable) {
  const DecisionCase cases[] = {
      // cellular and a reason
      {STATE_CAPTUREDETECTION, 1, 0, 0, 600, 0, 0, 0, true, 1, true},
      {STATE_CAPTUREDETECTION, 1, 6, 1, 600, 0, 0, 0, true, 1, true},
      {STATE_CAPTUREDETECTION, 1, 6, 0, 14.9, 0, 0, 0, true, 1, true},
      {STATE_CAPTUREDETECTION, 1, 6, 0, 15.0, 0, 0, 0, true, 1, true},
      {STATE_CAPTUREDETECTION, 1, 6, 0, -5, 0, 0, 0, true, 1, true},
      {STATE_CAPTURETIMELAPSE, 1, 6, 0, 10, 0, 0, 0, true, 1, true},
      // no reason, or no cellular
      {STATE_CAPTUREDETECTION, 1, 6, 0, 15.1, 0, 0, 0, false, 0, false},
      {STATE_CAPTUREDETECTION, 1, 6, 0, 20, 0, 0, 0, false, 0, false},
      {STATE_CAPTUREDETECTION, 0, 0, 1, 1, 0, 0, 0, false, 0, false},
      // CAPTURETEST's capture is the test button's, also once its worker
      // cleared test_capture; without cellular it does not sync
      {STATE_CAPTURETEST, 1, 6, 0, 600, 0, 0, 0, true, 3, true},
      {STATE_CAPTURETEST, 1, 6, 1, 600, 0, 0, 0, true, 3, true},
      {STATE_CAPTURETEST, 1, 0, 0, 600, 0, 0, 0, true, 3, true},
      {STATE_CAPTURETEST, 0, 6, 1, 1, 0, 0, 0, false, 0, false},
      // instant mode syncs regardless
      {STATE_CAPTUREDETECTION, 0, 6, 0, 600, 1, 0, 0, true, 1, true},
      {STATE_CAPTURETEST, 0, 6, 0, 600, 1, 0, 0, true, 3, true},
      // the Modem's power-on: sent again only while unanswered
      {STATE_CAPTUREDETECTION, 1, 0, 0, 600, 0, 1, 0, true, 1, true},
      {STATE_CAPTUREDETECTION, 1, 0, 0, 600, 0, 1, 1, true, 1, false},
      // a decision against a sync in POWERDOWN leaves it
      {STATE_POWERDOWN, 1, 6, 0, 600, 0, 0, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " cellular " << c.cellular << " freq "
                                    << c.sync_frequency << " test " << c.test_capture << " minutes " << c.minutes
                                    << " instant " << c.instant << " modem " << c.modem_on << "/" << c.acked);
    enter(c.state, STATE_INIT);
    rt->state_changed = 0;
    rt->sync_type = 0;
    pSysInfo->cellular = static_cast<std::uint8_t>(c.cellular);
    pSysInfo->sync_frequency = static_cast<std::uint32_t>(c.sync_frequency);
    rt->test_capture = static_cast<std::uint8_t>(c.test_capture);
    pSysInfo->instantModeActive = c.instant;
    rt->modem_on = static_cast<std::uint8_t>(c.modem_on);
    rt->modem_power_acked = static_cast<std::uint8_t>(c.acked);
    installed_ago(c.minutes);
    note_state_machine_thread();
    sm_after_capture();
    EXPECT_EQ(rt->sync_type.load(), c.sync_type);
    std::vector<std::uint32_t> want;
    if (c.power_on_sent) want.push_back(MCU_REQ_SET_MODEM_POWER_STATE_ON);
    EXPECT_EQ(sent(), want);
    if (c.sync) {
      EXPECT_EQ(rt->state.load(), c.state);
      EXPECT_EQ(rt->state_changed.load(), 0);
    } else {
      EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
      EXPECT_EQ(rt->state_changed.load(), c.state == STATE_POWERDOWN ? 0 : 1);
    }
  }
}

// The capture ends on its own thread, and rt->state may change on the state machine's thread
// alone. The decision therefore travels as EVENT_SYNC_DECISION and is taken when the handler
// receives it. With a frequency of 6 and 600 minutes since the installation there is no reason to
// sync, so it ends in POWERDOWN.
TEST_F(States, DecisionOffTheMainThreadIsAnEvent) {
  enter(STATE_CAPTUREDETECTION, STATE_INIT);
  pSysInfo->cellular = 1;
  pSysInfo->sync_frequency = 6;
  installed_ago(600);
  note_state_machine_thread();
  std::thread([] { sm_after_capture(); }).join();
  EXPECT_EQ(rt->state.load(), STATE_CAPTUREDETECTION);  // not changed by the capture thread
  EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_SYNC_DECISION});
  sm_capture_detection(event(EVENT_SYNC_DECISION));
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
}

// ---- INIT -------------------------------------------------------------------------

TEST_F(States, InitChainAsksClockDeviceAndCameraState) {
  // One answer leads to one next request: clock, device info, camera state. An answer with an
  // invalid clock repeats the clock request and leaves time_valid at 0, so the chain does not go
  // on without a usable time.
  enter(STATE_INIT, STATE_INIT);
  sm_init(entry());
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_RTC_DATE_TIME});
  // The answer message carries no time. The handler judges it by rt->rtc_valid, which the test
  // sets by hand before feeding the answer.
  rt->rtc_valid = 0;
  sm_init(answer(MCU_RESP_GET_RTC_DATE_TIME));
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_RTC_DATE_TIME});
  EXPECT_EQ(rt->time_valid.load(), 0);
  rt->rtc_valid = 1;
  sm_init(answer(MCU_RESP_GET_RTC_DATE_TIME));
  EXPECT_EQ(rt->time_valid.load(), 1);
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_DEVICE_INFO});
  sm_init(answer(MCU_RESP_GET_DEVICE_INFO));
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_CAMERA_STATE});
  EXPECT_EQ(mcu_pending_request.load(), MCU_REQ_GET_CAMERA_STATE);
}

// One GET_CAMERA_STATE answer and where it leads. A trigger of 0 stands for a row that starts no
// capture, and for such a row use_secondary is not checked.
struct CameraStateCase {
  const char* payload;
  int boot_reason;
  std::int32_t next;
  int trigger, sync_type;
};

TEST_F(States, InitCameraStateTable) {
  // The payload is a number written as text. Detection, "4", is accepted with boot reason 1 and
  // refused with 0, while the other states are reached with boot reason 0. Text that is no number,
  // negative values and 4294967300, which is 2^32 + 4 and does not fit in 32 bits, all end in
  // POWERDOWN.
  const CameraStateCase cases[] = {
      {"4", 1, STATE_CAPTUREDETECTION, 1, 0},
      {"4", 0, STATE_POWERDOWN, 0, 0},  // mismatch with the boot reason
      {"5", 0, STATE_CAPTURETIMELAPSE, 2, 0},
      {"6", 0, STATE_CAPTURETEST, 3, 0},
      {"7", 0, STATE_INSTANTREQUEST, 0, 1},
      {"2", 0, STATE_SYNC, 0, 1},
      {"3", 0, STATE_SYNCDAILY, 0, 2},
      {"8", 0, STATE_INIT, 0, 0},
      {"9", 0, STATE_POWERDOWN, 0, 0},
      // not a state with a handler: the wake ends
      {"0", 0, STATE_POWERDOWN, 0, 0},
      {"10", 0, STATE_POWERDOWN, 0, 0},
      {"-5", 0, STATE_POWERDOWN, 0, 0},
      {"abc", 0, STATE_POWERDOWN, 0, 0},
      {"4294967300", 0, STATE_POWERDOWN, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    enter(STATE_INIT, STATE_INIT);
    rt->boot_reason = c.boot_reason;
    rt->capture_trigger = 0;
    rt->sync_type = 0;
    // Starts at 1 so that a 0 afterwards proves that the handler itself turned the capture to the
    // primary partition.
    rt->use_secondary = 1;
    sm_init(answer(MCU_RESP_GET_CAMERA_STATE, c.payload));
    EXPECT_EQ(rt->state.load(), c.next);
    EXPECT_EQ(rt->prev_state.load(), STATE_INIT);
    EXPECT_EQ(rt->state_changed.load(), 1);
    EXPECT_EQ(rt->capture_trigger.load(), c.trigger);
    EXPECT_EQ(rt->sync_type.load(), c.sync_type);
    if (c.trigger != 0) {
      EXPECT_EQ(rt->use_secondary.load(), 0);
    }
  }
  EXPECT_NE(log_text().find("CAMERA STATE AND BOOT REASON MISMATCH OCCURRED GOING TO POWERDOWN"), std::string::npos);
  EXPECT_NE(log_text().find("MCU to ISP - MCU_RESP_GET_CAMERA_STATE STATE : CAPTURETIMELAPSE"), std::string::npos);
}

// For payload "2" the capture is wanted when cap_on_nxt_sync is set and capture_mode is not 2.
// Payload "3" asks in addition for a sync frequency of 0, so the same settings give 1 with
// frequency 0 and 0 with frequency 6.
TEST_F(States, InitCaptureOnSyncRules) {
  struct Case {
    const char* payload;
    int cap_on_nxt_sync, capture_mode, sync_frequency, want;
  } cases[] = {
      {"2", 1, 0, 6, 1}, {"2", 1, 2, 6, 0}, {"2", 0, 0, 6, 0}, {"3", 1, 0, 0, 1}, {"3", 1, 0, 6, 0}, {"3", 1, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " " << c.cap_on_nxt_sync << c.capture_mode << c.sync_frequency);
    enter(STATE_INIT, STATE_INIT);
    rt->capture_on_sync = 0;
    pSysInfo->cap_on_nxt_sync = static_cast<std::uint8_t>(c.cap_on_nxt_sync);
    pSysInfo->capture_mode = c.capture_mode;
    pSysInfo->sync_frequency = static_cast<std::uint32_t>(c.sync_frequency);
    sm_init(answer(MCU_RESP_GET_CAMERA_STATE, c.payload));
    EXPECT_EQ(rt->capture_on_sync.load(), c.want);
  }
}

// ---- POWERDOWN ----------------------------------------------------------------------

TEST_F(States, PowerdownModemOffSendsReadyToSleepOnce) {
  // With the Modem off there is nothing to wait for, so the entry alone sends ready-to-sleep.
  // sent() then empties the queue, and the last check sees just what the late answers caused.
  enter(STATE_POWERDOWN, STATE_SYNC);
  sm_powerdown(entry());
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_SET_ISP_READY_TO_SLEEP});
  // A late answer of the Modem runs nothing again.
  sm_powerdown(answer(MCU_RESP_SET_MODEM_POWER_STATE));
  sm_powerdown(answer(MCU_RESP_SET_ISP_READY_TO_SLEEP));
  EXPECT_TRUE(sent().empty());
}

TEST_F(States, PowerdownModemOnWaitsForItsAnswerAndClosesOnce) {
  enter(STATE_POWERDOWN, STATE_SYNC);
  rt->modem_on = 1;
  // Measured on the platform clock, since the handler sits out its waits inside the entry call.
  // Ready-to-sleep is held back until the Modem has answered the power-off, and a second answer
  // must not send it again.
  const std::int64_t begin = platform::mono_ms();
  sm_powerdown(entry());
  EXPECT_GE(platform::mono_ms() - begin, 15000);  // 5 s, then 10 s
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_SET_MODEM_POWER_STATE_OFF});
  sm_powerdown(answer(MCU_RESP_SET_MODEM_POWER_STATE));
  sm_powerdown(answer(MCU_RESP_SET_MODEM_POWER_STATE));  // the resent request answered twice
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_SET_ISP_READY_TO_SLEEP});
  EXPECT_EQ(camhubtest::count(log_text(), "rt->capture_ongoing : 0"), 2u);
}

// The clean-up is asked of the SD monitor once the capture has ended (the
// capture mounts the card and takes its space), and waited for.
TEST_F(States, PowerdownWaitsForTheCaptureThenTheCleanUp) {
  enter(STATE_POWERDOWN, STATE_CAPTUREDETECTION);
  rt->capture_ongoing = 1;
  // sm_powerdown blocks the test's thread, so a second thread plays the capture worker and the SD
  // monitor. It ends the capture, waits for the clean-up request that this must bring about, and
  // then ends the clean-up, which lets the handler send ready-to-sleep.
  std::thread others([] {
    platform::sleep_ms(300);
    EXPECT_EQ(rt->sd_cleanup_request.load(), 0);  // not while the capture runs
    {
      // The inner block releases state_sem before the wait that follows. Held across the wait, it
      // would shut out other code that needs the semaphore to make progress.
      SemLock lk(state_sem);
      rt->capture_ongoing = 0;
    }
    ASSERT_TRUE(testsupport::wait_until([] { return rt->sd_cleanup_request.load() == 1; }, std::chrono::seconds(30)));
    // Gives the handler time to run ahead if it does not wait; the clean-up is still open here, so
    // ready-to-sleep must not be pending yet.
    platform::sleep_ms(300);
    EXPECT_TRUE(mcu_pending_request.load() != MCU_REQ_SET_ISP_READY_TO_SLEEP);
    SemLock lk(state_sem);
    rt->sd_cleanup_request = 0;  // as the SD monitor ends it
  });
  sm_powerdown(entry());
  others.join();
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_SET_ISP_READY_TO_SLEEP});
}

// The end of the capture arrives while POWERDOWN waits: the MCU is told of
// the capture error before ready-to-sleep, not after the power went.
TEST_F(States, PowerdownTakesTheCaptureEndBeforeClosing) {
  enter(STATE_POWERDOWN, STATE_SYNC);
  // Says that a capture run has yet to report its end, although capture_ongoing is not set. The
  // handler has to wait for this count as well as for the flag.
  capture_runs_in_flight = 1;
  std::thread capture([] {
    platform::sleep_ms(300);
    // The event is posted before the count drops. In the reverse order the handler could see no
    // run in flight, close, and leave the error unread in the queue.
    post_event(EVENT_CAP_ERROR);
    capture_runs_in_flight = 0;
  });
  sm_powerdown(entry());
  capture.join();
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{MCU_REQ_WDM_TRIGGERED, MCU_REQ_SET_ISP_READY_TO_SLEEP}));
  EXPECT_TRUE(events().empty());
}

// POWERDOWN over the simulated card: the pauses before the Modem goes off,
// the unmounts (forced after the Modem's answer, plain with the Modem off)
// and the "Initial boot" reboot-log line after a first boot. Device time at
// SIM_SPEED 2, so that the pauses stand out from the work around them.
class PowerdownOnCard : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(testsupport::write_file(w_.dev("/config/.keep"), ""));
    ASSERT_TRUE(testsupport::write_file(w_.dev("/proc/meminfo"), "MemFree: 40000 kB\n"));
  }
  // Every reboot-log line written so far, wherever it went.
  std::string reboot_lines() {
    return testsupport::read_file(w_.part(1, "reboot_log.txt")) +
           testsupport::read_file(w_.dev("/config/reboot_log.txt")) +
           testsupport::read_file(w_.dev("/tmp/reboot_log.txt"));
  }
};

TEST_F(PowerdownOnCard, PausesUnmountsAndTheInitialBootLine) {
  struct Row {
    const char* what;
    std::int32_t prev;
    int modem_on, instant, cap_error, wdm;
    // Entry to its last request (device ms). The card work around the pause
    // counts SIM_SPEED times over (seconds under qemu on a busy machine):
    // each bound stays below the next longer pause (6 s, 15 s).
    std::int64_t pause_min, pause_max;
    bool initial_boot;
  } rows[] = {
      {"after SYNC, Modem off", STATE_SYNC, 0, 0, 0, 0, 1000, 5900, false},
      {"after SYNC, Modem on", STATE_SYNC, 1, 0, 0, 0, 15000, 23000, false},
      {"after SYNC, Modem on, instant mode", STATE_SYNC, 1, 1, 0, 0, 2000, 10000, false},
      {"after FIRSTBOOT, Modem on, instant mode", STATE_FIRSTBOOT, 1, 1, 0, 0, 15000, 23000, true},
      {"after FIRSTBOOT, watchdog reboot", STATE_FIRSTBOOT, 0, 0, 0, 1, 6000, 14000, false},
      {"after FIRSTBOOT, capture-error reboot", STATE_FIRSTBOOT, 0, 0, 1, 0, 6000, 14000, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(records_reset(), 0);
    states_module_reset();
    sd_module_reset();
    leds_init();
    mount_both();
    ASSERT_EQ(sd_init(), SD_READY);
    simcard::clear_journal(w_.card);
    const std::string lines_before = reboot_lines();
    rt->state = STATE_POWERDOWN;
    rt->prev_state = r.prev;
    rt->modem_on = static_cast<std::uint8_t>(r.modem_on);
    pSysInfo->instantModeActive = r.instant;
    rt->cap_error_reboot = static_cast<std::uint8_t>(r.cap_error);
    rt->wdm_reboot = static_cast<std::uint8_t>(r.wdm);
    const std::int64_t begin = platform::mono_ms();
    sm_powerdown(event(EVENT_STATE_ENTRY));
    const std::int64_t took = platform::mono_ms() - begin;
    EXPECT_GE(took, r.pause_min);
    EXPECT_LT(took, r.pause_max);
    if (r.modem_on != 0) {
      EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_MODEM_POWER_STATE_OFF});
      EXPECT_FALSE(journal_has("umount -f /sdcard/primary"));
      sm_powerdown(mcu_answer(MCU_RESP_SET_MODEM_POWER_STATE));
    }
    EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_ISP_READY_TO_SLEEP});
    const bool forced = r.modem_on != 0;
    for (const char* dir : {"/sdcard/secondary", "/sdcard/primary"}) {
      EXPECT_EQ(journal_has(std::string("umount -f ") + dir), forced) << dir;
      EXPECT_EQ(journal_has(std::string("umount ") + dir), !forced) << dir;
    }
    const std::string lines = reboot_lines().substr(lines_before.size());
    EXPECT_EQ(lines.find("Initial boot") != std::string::npos, r.initial_boot) << lines;
  }
}

// ---- capture states -------------------------------------------------------------------

TEST_F(States, TimelapseStartsTheCaptureOnTheDayNightAnswer) {
  enter(STATE_CAPTURETIMELAPSE, STATE_INIT);
  sm_capture_timelapse(entry());
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_DAY_NIGHT});
  rt->day_night_val = 1;
  rt->camera_busy = 1;  // no IR-cut move in this test
  // Two different qualities show which one was taken: with day_night_val at 1 the night value 40
  // must arrive, not 70.
  pSysInfo->jpeg_quality_day = 70;
  pSysInfo->jpeg_quality_night = 40;
  pSysInfo->resizeMethod = 2;
  sm_capture_timelapse(answer(MCU_RESP_DAY_NIGHT));
  EXPECT_EQ(rt->jpeg_quality.load(), 40);
  EXPECT_EQ(rt->resize_method.load(), 2);
  EXPECT_EQ(rt->capture_trigger.load(), 2);
  EXPECT_EQ(rt->capture_request.load(), 1);
  EXPECT_EQ(rt->capture_ongoing.load(), 1);
  EXPECT_EQ(rt->test_capture.load(), 0);
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_ADC_MONITORING_VALUES});
  sm_capture_timelapse(answer(MCU_RESP_GET_ADC_MONITORING_VALUES));
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_FUEL_GAUGE_VALUES});
  rt->fuel_gauge_valid = 0;  // CAPTURETIMELAPSE goes on all the same
  // The answer is fed twice and one install-date request is expected, so a repeated answer must
  // not start the rest of the chain a second time.
  sm_capture_timelapse(answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  sm_capture_timelapse(answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_RTC_INSTALL_DATE_TIME});  // once
}

struct FuelCase {
  std::int32_t state;
  int valid;
  std::vector<std::uint32_t> want;
};

// Detection and test captures insist on a valid fuel gauge and ask again until they get one. A
// timelapse goes on to the install date with an invalid reading.
TEST_F(States, FuelGaugeValidityByState) {
  const FuelCase cases[] = {
      {STATE_CAPTUREDETECTION, 0, {MCU_REQ_GET_FUEL_GAUGE_VALUES}},
      {STATE_CAPTUREDETECTION, 1, {MCU_REQ_GET_RTC_INSTALL_DATE_TIME}},
      {STATE_CAPTURETEST, 0, {MCU_REQ_GET_FUEL_GAUGE_VALUES}},
      {STATE_CAPTURETEST, 1, {MCU_REQ_GET_RTC_INSTALL_DATE_TIME}},
      {STATE_CAPTURETIMELAPSE, 0, {MCU_REQ_GET_RTC_INSTALL_DATE_TIME}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Brings the handlers' own memory back to the start for each row. The install-date request
    // goes out once per run, and several rows expect to see it.
    states_module_reset();
    enter(c.state, STATE_INIT);
    rt->fuel_gauge_valid = static_cast<std::uint8_t>(c.valid);
    StateHandler h = c.state == STATE_CAPTUREDETECTION ? sm_capture_detection
                     : c.state == STATE_CAPTURETEST    ? sm_capture_test
                                                       : sm_capture_timelapse;
    h(answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
    EXPECT_EQ(sent(), c.want);
  }
}

// The battery LEDs at the fuel-gauge answer: CAPTURETEST always shows
// them, the other capture states only in test mode.
TEST_F(States, BatteryLedsAtTheFuelGaugeAnswerByStateAndTestMode) {
  struct Row {
    std::int32_t state;
    int test_mode;
    bool shown;
  } rows[] = {{STATE_CAPTUREDETECTION, 0, false}, {STATE_CAPTUREDETECTION, 1, true},
              {STATE_CAPTURETIMELAPSE, 0, false}, {STATE_CAPTURETIMELAPSE, 1, true},
              {STATE_CAPTURETEST, 0, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "state " << r.state << " test mode " << r.test_mode);
    states_module_reset();
    leds_init();
    pSysInfo->battery_type = 0;
    pSysInfo->battery_entries[0][2] = 90;  // per cent: all four on
    battery_level_shown = 0;
    enter(r.state, STATE_INIT);
    rt->test_mode = static_cast<std::uint8_t>(r.test_mode);
    rt->fuel_gauge_valid = 1;
    StateHandler h = r.state == STATE_CAPTUREDETECTION ? sm_capture_detection
                     : r.state == STATE_CAPTURETEST    ? sm_capture_test
                                                       : sm_capture_timelapse;
    h(answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
    EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_RTC_INSTALL_DATE_TIME});
    EXPECT_EQ(battery_led[0].mode.load(), r.shown ? LED_ON : LED_OFF);
    EXPECT_EQ(battery_level_shown.load(), 1);
  }
}

// The end of the capture enters SYNC when the Modem is on, whether or not
// its power-on has been answered; with the Modem off it takes the decision.
TEST_F(States, CaptureEndEntersSyncWhenTheModemIsOn) {
  struct Row {
    int modem_on, acked;
    std::int32_t next;
  } rows[] = {{1, 0, STATE_SYNC}, {1, 1, STATE_SYNC}, {0, 1, STATE_POWERDOWN}, {0, 0, STATE_POWERDOWN}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "modem on " << r.modem_on << " acked " << r.acked);
    states_module_reset();
    enter(STATE_CAPTUREDETECTION, STATE_INIT);
    rt->modem_on = static_cast<std::uint8_t>(r.modem_on);
    rt->modem_power_acked = static_cast<std::uint8_t>(r.acked);
    rt->capture_ongoing = 0;
    pSysInfo->cellular = 0;  // the decision: POWERDOWN
    installed_ago(600);
    sm_capture_detection(event(EVENT_CAP_DONE));
    EXPECT_EQ(rt->state.load(), r.next);
  }
}

// prev_ir is the night sign for the detection rows and day_night the one for the timelapse rows;
// gate goes into rt->photo_gate. decides tells whether the answer leads to the sync decision at
// once.
struct InstallDateCase {
  std::int32_t state;
  int prev_ir, day_night, model, gate, modem_on, acked;
  bool decides;
};

// Detection waits when it is night on model 1 with the gate closed, unless the Modem is on and its
// power-on is unanswered. Timelapse waits at night on model 1 too, but goes by day_night_val.
// CAPTURETEST does not decide at this point, even with the gate open.
TEST_F(States, InstallDateDecidesNowOrWaits) {
  const InstallDateCase cases[] = {
      {STATE_CAPTUREDETECTION, 0, 0, 1, 0, 0, 0, true},
      {STATE_CAPTUREDETECTION, 1, 0, 2, 0, 0, 0, true},
      {STATE_CAPTUREDETECTION, 1, 0, 1, 0, 0, 0, false},  // night on model 1, photos not done: ir_led_off decides
      {STATE_CAPTUREDETECTION, 1, 0, 1, 1, 0, 0, true},
      {STATE_CAPTUREDETECTION, 1, 0, 1, 0, 1, 0, true},   // Modem on, power-on unanswered
      {STATE_CAPTUREDETECTION, 1, 0, 1, 0, 1, 1, false},
      {STATE_CAPTURETIMELAPSE, 0, 0, 1, 0, 0, 0, true},
      {STATE_CAPTURETIMELAPSE, 0, 1, 2, 0, 0, 0, true},
      {STATE_CAPTURETIMELAPSE, 0, 1, 1, 0, 0, 0, false},
      {STATE_CAPTURETEST, 1, 1, 1, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " ir " << c.prev_ir << " dn " << c.day_night << " model " << c.model
                                    << " gate " << c.gate << " modem " << c.modem_on << c.acked);
    enter(c.state, STATE_INIT);
    rt->state_changed = 0;
    rt->prev_ir_mode = c.prev_ir;
    rt->day_night_val = c.day_night;
    rt->kest_model = c.model;
    rt->photo_gate = c.gate;
    rt->modem_on = static_cast<std::uint8_t>(c.modem_on);
    rt->modem_power_acked = static_cast<std::uint8_t>(c.acked);
    // Without cellular, and with no instant mode set, the decision goes against a sync. A move to
    // POWERDOWN thus shows that the decision was taken, and an unchanged state shows that it was
    // left for later.
    pSysInfo->cellular = 0;  // a decision means POWERDOWN
    installed_ago(600);
    StateHandler h = c.state == STATE_CAPTUREDETECTION ? sm_capture_detection
                     : c.state == STATE_CAPTURETEST    ? sm_capture_test
                                                       : sm_capture_timelapse;
    h(answer(MCU_RESP_GET_RTC_INSTALL_DATE_TIME));
    EXPECT_EQ(rt->state.load(), c.decides ? STATE_POWERDOWN : c.state);
  }
}

TEST_F(States, ModemAnswerDuringTheCaptureThenCapDoneEntersSync) {
  // While the capture runs, the Modem's answer is just noted in modem_power_acked. The end of the
  // capture finds the note and enters SYNC, so neither event is lost whichever comes first.
  enter(STATE_CAPTURETEST, STATE_INIT);
  rt->modem_on = 1;
  rt->capture_ongoing = 1;
  rt->test_capture = 1;
  sm_capture_test(answer(MCU_RESP_SET_MODEM_POWER_STATE));
  EXPECT_EQ(rt->modem_power_acked.load(), 1);
  EXPECT_EQ(rt->state.load(), STATE_CAPTURETEST);
  rt->capture_ongoing = 0;
  sm_capture_test(event(EVENT_CAP_DONE));
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
  EXPECT_EQ(rt->test_capture.load(), 0);
}

// The test capture ends (its worker clears test_capture) before the MCU's
// answers let the state decide: the end's decision still syncs with type 3.
TEST_F(States, TestCaptureEndingBeforeTheMcuAnswersStillSyncs) {
  enter(STATE_CAPTURETEST, STATE_INIT);
  pSysInfo->cellular = 1;
  pSysInfo->sync_frequency = 6;
  installed_ago(600);
  rt->test_capture = 1;
  sm_capture_test(answer(MCU_RESP_DAY_NIGHT));
  ASSERT_EQ(rt->capture_request.load(), 1);
  rt->test_capture = 0;  // the worker, after a photo taken
  rt->capture_ongoing = 0;
  sm_capture_test(event(EVENT_CAP_DONE));
  EXPECT_EQ(rt->state.load(), STATE_CAPTURETEST);
  EXPECT_EQ(rt->sync_type.load(), 3);
  const auto asked = sent();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), MCU_REQ_SET_MODEM_POWER_STATE_ON);
  // The Modem's power-on answer (the MCU link marks the Modem on as it
  // sends the request) then enters SYNC.
  rt->modem_on = 1;
  sm_capture_test(answer(MCU_RESP_SET_MODEM_POWER_STATE));
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
}

TEST_F(States, CapDoneWithTheModemOffTakesTheDecision) {
  // A decision for a sync keeps the state, so the same handler can be fed again below. With
  // frequency 6 and 600 minutes since the installation no reason is left, and a capture error then
  // leads to POWERDOWN just as a finished capture would.
  enter(STATE_CAPTURETIMELAPSE, STATE_INIT);
  pSysInfo->cellular = 1;
  pSysInfo->sync_frequency = 0;
  sm_capture_timelapse(event(EVENT_CAP_DONE));
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_SET_MODEM_POWER_STATE_ON});
  EXPECT_EQ(rt->sync_type.load(), 1);
  pSysInfo->sync_frequency = 6;
  installed_ago(600);
  sm_capture_timelapse(event(EVENT_CAP_ERROR));
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
  EXPECT_NE(log_text().find("CAP_TIMELAPSE : ERR : EVENT_CAP_ERROR"), std::string::npos);
}

// The detection entry starts the bottom half; with no card it ends in one
// capture error, which the state then takes.
TEST_F(States, DetectionEntryStartsTheBottomHalf) {
  capture_testSeam().sd_init = [] { return 0; };
  sd_init_done = 0;
  enter(STATE_CAPTUREDETECTION, STATE_INIT);
  rt->capture_trigger = 1;
  rt->capture_ongoing = 1;
  ASSERT_TRUE(testsupport::write_file(root_.path("/config/.keep"), ""));
  sm_capture_detection(entry());
  EXPECT_EQ(sent(), std::vector<std::uint32_t>{MCU_REQ_GET_ADC_MONITORING_VALUES});
  std::vector<std::uint32_t> got;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (auto e : events()) got.push_back(e);
        return !got.empty();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(got, std::vector<std::uint32_t>{EVENT_CAP_ERROR});
  sm_capture_detection(event(EVENT_CAP_ERROR));  // joins the bottom half
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
  EXPECT_TRUE(events().empty());
}

}  // namespace
