// Instant queries: INSTANTREQUEST's handler fed with the events the links
// post, and the worker thread that runs the queries of SYNC.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "camhub/control/config_store.h"
#include "camhub/control/leds.h"
#include "platform/simtime.h"
#include "tests/camhub/control/states/state_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Counts just the instant-query answers and ignores other traffic, so a test can demand "one
// answer" even when other requests were sent to the Modem in between.
std::size_t answers_in(const Ids& sent) {
  std::size_t n = 0;
  for (auto c : sent) n += c == MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY ? 1 : 0;
  return n;
}

// Shared fixture for both ways a query runs: tests either feed sm_instant_request directly on the
// test thread, or start the worker and pass it queries through hand_over.
class Instant : public StateTest {
 protected:
  explicit Instant(const simcard::CardOptions& opt = {}) : StateTest(opt) {}
  // The files and mounts must be in place before sd_init, and begin comes last so that it discards
  // whatever the set-up itself sent.
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(testsupport::write_file(w_.dev("/config/.keep"), ""));
    ASSERT_TRUE(testsupport::write_file(w_.dev("/proc/meminfo"), "MemFree: 40000 kB\n"));
    mount_both();
    sd_init();
    begin(STATE_INSTANTREQUEST);
  }
  // The worker has to be joined before the base class takes down the state and links it works on,
  // and before quit_, which it holds by pointer, is destroyed.
  void TearDown() override {
    stop_worker();
    StateTest::TearDown();
  }
  // A fresh wake in `state`.
  void begin(std::int32_t state) {
    // begin runs again for each row of the table tests, so everything one row may leave behind is
    // reset here. With a worker running it must not be called: it would reset state under that
    // thread.
    ASSERT_EQ(records_reset(), 0);
    instant_module_reset();
    leds_init();
    format_requested = 0;
    rt->state = state;
    rt->prev_state = STATE_INIT;
    pSysInfo->signal_strength = 3;
    // Reading a link empties it. These two reads throw away earlier traffic, so the next mcu() or
    // modem() returns only what the test caused.
    mcu();
    modem();
  }
  // Accepts a query as the Modem link does.
  void accept(std::int32_t type) {
    // Only records the query; nothing runs until the test posts the query event or, for the
    // worker, hand_over sets the status and wakes it.
    rt->queryType = type;
    rt->instant_query_pending = 1;
  }
  // The MCU's configuration chain after PIR config, answered to the end.
  void run_config_chain() {
    // Each of the four answers makes the handler send one request, and all four are read together
    // afterwards. The whole list is compared, so the caller must already have read
    // MCU_REQ_SET_PIR_CONFIG or the check fails.
    for (std::uint32_t r : {MCU_RESP_SET_PIR_CONFIG, MCU_RESP_SET_CAMERA_CONFIG, MCU_RESP_SET_BATTERY_PROTECTION,
                            MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE}) {
      sm_instant_request(mcu_answer(r));
    }
    EXPECT_EQ(mcu(), (Ids{MCU_REQ_SET_CAMERA_CONFIG, MCU_REQ_SET_BATTERY_PROTECTION,
                          MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE, MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE}));
    // The last answer has no request after it: it ends the chain, which is where a reset or pause
    // gets its answer.
    sm_instant_request(mcu_answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE));
  }
  void start_worker() {
    quit_ = false;
    ASSERT_EQ(pthread_create(&worker_, nullptr, instant_request_thread, &quit_), 0);
    // Set before the wait below, because a failed ASSERT returns at once and TearDown must still
    // join the thread.
    worker_started_ = true;
    // hand_over writes 0 to this same status, so a query is only handed over once the 3 has been
    // seen; a 3 arriving later would overwrite it.
    ASSERT_TRUE(testsupport::wait_until([] { return rt->instant_query_status.load() == 3; }, 10s));
  }
  // May be called twice: a test can stop the worker at the end of a row and TearDown calls it
  // again, when the flag makes it return early.
  void stop_worker() {
    if (!worker_started_) return;
    // The flag is raised before the wake, so that the woken thread finds it set; without the wake
    // the join could wait on a sleeping worker.
    quit_ = true;
    instant_request_wake();
    pthread_join(worker_, nullptr);
    worker_started_ = false;
  }
  // SYNC hands a query to the worker.
  void hand_over(std::int32_t type) {
    // The type and the pending flag are in place before the status drops to 0, and the wake
    // follows after the lock is released, so the worker never starts on a half-written query.
    accept(type);
    {
      SemLock lk(state_sem);
      rt->instant_query_status = 0;
    }
    instant_request_wake();
  }
  // What went to the Modem until `n` answers came (at most 20 s).
  Ids modem_until_answers(std::size_t n) {
    // Since every read empties the link, the polls are added up here. On time-out the list so far
    // is returned and the caller's count check fails.
    Ids got;
    testsupport::wait_until(
        [&] {
          for (auto c : modem()) got.push_back(c);
          return answers_in(got) >= n;
        },
        20s);
    return got;
  }

  std::atomic<bool> quit_{false};
  pthread_t worker_{};
  // pthread_t has no portable "no thread" value, so this flag tells whether there is a thread to
  // join.
  bool worker_started_ = false;
};

// ---- INSTANTREQUEST ------------------------------------------------------------------

TEST_F(Instant, EntryChainAsksTheInstallDateOnce) {
  // Each event fed in produces at most one new request, and mcu() is read after nearly every step
  // to pin the order: day/night, ADC values, fuel gauge, install date.
  sm_instant_request(event(EVENT_STATE_ENTRY));
  EXPECT_EQ(rt->modem_on.load(), 1);
  EXPECT_EQ(mcu(), Ids{MCU_REQ_DAY_NIGHT});
  // With the value 1 the night quality is taken: of 70 for day and 40 for night, jpeg_quality
  // becomes 40.
  rt->day_night_val = 1;
  rt->camera_busy = 1;
  pSysInfo->jpeg_quality_day = 70;
  pSysInfo->jpeg_quality_night = 40;
  pSysInfo->resizeMethod = 2;
  sm_instant_request(mcu_answer(MCU_RESP_DAY_NIGHT));
  EXPECT_EQ(rt->jpeg_quality.load(), 40);
  EXPECT_EQ(rt->resize_method.load(), 2);
  EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_ADC_MONITORING_VALUES});
  sm_instant_request(mcu_answer(MCU_RESP_GET_ADC_MONITORING_VALUES));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_FUEL_GAUGE_VALUES});
  // While the gauge values are not valid the answer leads to the same request again; the chain
  // moves on only once the flag is 1.
  rt->fuel_gauge_valid = 0;
  sm_instant_request(mcu_answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_FUEL_GAUGE_VALUES});
  rt->fuel_gauge_valid = 1;
  sm_instant_request(mcu_answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  // The same answer is fed twice without reading the link in between, so the single install-date
  // request below shows that the second one added nothing.
  sm_instant_request(mcu_answer(MCU_RESP_GET_FUEL_GAUGE_VALUES));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_GET_RTC_INSTALL_DATE_TIME});
  EXPECT_EQ(battery_level_shown.load(), 1);
  // Still 0 here: the time-out is armed by the install-date answer, not by an earlier step of the
  // chain.
  EXPECT_EQ(rt->modem_timeout_start.load(), 0);
  sm_instant_request(mcu_answer(MCU_RESP_GET_RTC_INSTALL_DATE_TIME));
  EXPECT_TRUE(mcu().empty());
  EXPECT_TRUE(modem().empty());
  EXPECT_EQ(rt->state.load(), STATE_INSTANTREQUEST);
  EXPECT_EQ(log_count("Instant_req: ISP to MCU - MCU_REQ_GET_ADC_MONITORING_VALUES"), 1u);
  // The wait for the query is bounded by the Modem-sync time-out (its
  // expiry sends SHUTDOWN); the query stops it.
  EXPECT_EQ(rt->modem_timeout_start.load(), 1);
  EXPECT_EQ(modem_timeout_seconds.load(), kModemSyncTimeoutS);
  accept(4);  // sync
  sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
  EXPECT_EQ(rt->modem_timeout_start.load(), 0);
  EXPECT_EQ(rt->modem_timeout_cancel.load(), 1);
}

// Each answer of the MCU configuration chain is logged, then the next request.
TEST_F(Instant, ConfigChainLogsEachAnswerThenTheNextRequest) {
  run_config_chain();
  const std::string l = log_text();
  // The search position carries over from line to line, so each text must be found after the one
  // before it. A line that was logged too early is not found and fails the test.
  std::size_t at = 0;
  for (const char* line : {"Instant_req: MCU_RESP_SET_PIR_CONFIG\n", "Instant_req: ISP to MCU - MCU_REQ_SET_CAMERA_CONFIG\n",
                           "Instant_req: MCU_RESP_SET_CAMERA_CONFIG\n",
                           "Instant_req: ISP to MCU - MCU_REQ_SET_BATTERY_PROTECTION\n",
                           "Instant_req: MCU_RESP_SET_BATTERY_PROTECTION\n",
                           "Instant_req: ISP to MCU - MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE\n",
                           "Instant_req: MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE\n",
                           "Instant_req: ISP to MCU - MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE\n",
                           "Instant_req: MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE\n"}) {
    at = l.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in\n" << l;
  }
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
}

// What one query must lead to in INSTANTREQUEST, filled in by expected and compared field by field
// in the table test.
struct QueryOutcome {
  bool at_once;         // answered by the query itself
  std::int32_t next;    // state at the end
  int result;           // queryResult of the one answer
  bool instant_mode;    // modem_in_instant_mode
  bool sync_type_set;   // sync type 1 (else unchanged)
};

// Works out the outcome from the type and the two conditions. For example type 0 with a capture
// running and cellular clear gives an answer at once, result 1, and the state stays
// INSTANTREQUEST; with no capture running and cellular set, the answer waits for the capture's end
// and the state becomes SYNC.
QueryOutcome expected(std::int32_t type, bool capture_running, bool cellular) {
  switch (type) {
    case 0:
    case 1:
      return {capture_running, cellular ? STATE_SYNC : STATE_INSTANTREQUEST, 1, false, cellular};
    case 2:
    case 4:
      // Format (2) and sync (4) are finished within the handler call, so their answer is already
      // out when it returns.
      return {true, STATE_SYNC, 1, false, true};
    case 3:
    case 6:
      // Reset (3) and pause (6) are answered only when the MCU has taken the whole configuration,
      // hence false for at_once.
      return {false, STATE_SYNC, 1, false, true};
    case 5:
      // The one type that turns instant mode on; it goes to SYNC too but leaves the sync type as
      // it was.
      return {true, STATE_SYNC, 1, true, false};
    case 7:
      return {true, STATE_INSTANTREQUEST, 1, false, false};
    default:  // beyond UNKNOWN: answered as not done, not left hanging
      return {true, STATE_INSTANTREQUEST, 0, false, false};
  }
}

TEST_F(Instant, QueryTableByTypeCaptureAndCellular) {
  // Nine types by two by two make 36 rows. 9 stands for a type the handler does not know.
  for (std::int32_t type : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    for (bool running : {false, true}) {
      for (bool cellular : {false, true}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " capture running " << running << " cellular "
                                        << cellular);
        begin(STATE_INSTANTREQUEST);
        // A value no query sets, so "unchanged" (9) can be told from "set to 1" at the end of the
        // row.
        rt->sync_type = 9;
        rt->capture_ongoing = running ? 1 : 0;
        pSysInfo->cellular = cellular ? 1 : 0;
        const QueryOutcome want = expected(type, running, cellular);
        accept(type);
        // The running capture ends a little later (the format and the
        // reset wait for it).
        std::thread capture([running] {
          if (!running) return;
          platform::sleep_ms(300);
          SemLock lk(state_sem);
          rt->capture_ongoing = 0;
        });
        // For a format or reset with a capture running, this call blocks until the helper thread
        // clears the flag; without that thread it would be held up for the length of its bound.
        sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
        Ids sent = modem();
        // First of two counts: answers sent by the query itself. The second count, after the
        // closing events, must be the opposite, so that each row sees one answer in total.
        EXPECT_EQ(answers_in(sent), want.at_once ? 1u : 0u);
        const bool capture_query = type == 0 || type == 1;
        if (capture_query && !running) {
          EXPECT_EQ(rt->capture_request.load(), 1);
          EXPECT_EQ(rt->capture_trigger.load(), 4);
          // Types 0 and 1 differ only here: 0 asks for a photo, 1 for a video.
          EXPECT_EQ(rt->capture_video.load(), type == 1 ? 1 : 0);
          EXPECT_EQ(rt->use_secondary.load(), 0);
        } else {
          // A capture query during a running capture starts no second one, and the other types
          // never ask for a capture.
          EXPECT_EQ(rt->capture_request.load(), 0);
        }
        if (type == 6) {
          // A pause first fetches the camera configuration from the Modem; only its answer starts
          // the MCU chain. The exact list also shows that no query answer has gone out yet.
          EXPECT_EQ(sent, Ids{MODEM_REQ_GET_CAMERA_CONFIGURATION});
          sm_instant_request(modem_answer(MODEM_RESP_GET_CAMERA_CONFIGURATION));
        }
        // Joined before the closing events, so the helper's late write cannot fall into the rest
        // of this row or the next one.
        capture.join();
        if (type == 3 || type == 6) {
          EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_PIR_CONFIG});
          run_config_chain();
          sent = modem();
          // Twice: the chain's end is answered once.
          sm_instant_request(mcu_answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE));
        } else if (capture_query) {
          // No real capture runs here, so the test clears the flag itself before it reports the
          // end. The event is fed twice to show that the second brings no further answer.
          rt->capture_ongoing = 0;
          sm_instant_request(event(EVENT_CAP_DONE));
          sent = modem();
          sm_instant_request(event(EVENT_CAP_DONE));
        } else {
          // Drops the answer already counted above, so that it is not counted again below.
          sent.clear();
        }
        // Adds whatever the repeated closing event caused; a second answer would make the count 2.
        for (auto c : modem()) sent.push_back(c);
        EXPECT_EQ(answers_in(sent), want.at_once ? 0u : 1u);
        EXPECT_EQ(rt->queryProcessed.load(), 1);
        EXPECT_EQ(rt->queryResult.load(), want.result);
        EXPECT_EQ(rt->state.load(), want.next);
        EXPECT_EQ(rt->modem_in_instant_mode.load(), want.instant_mode ? 1 : 0);
        EXPECT_EQ(rt->sync_type.load(), want.sync_type_set ? 1 : 9);
        // Checked for every type: neither a reset nor a format may leave its flag set, as other
        // waits depend on them.
        EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
        EXPECT_EQ(format_requested.load(), 0);
      }
    }
  }
}

TEST_F(Instant, CaptureErrorIsAnsweredAsNotDone) {
  // With cellular set a finished capture would go on to SYNC, so staying in INSTANTREQUEST below
  // is due to the error alone.
  pSysInfo->cellular = 1;
  accept(0);
  sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
  rt->capture_ongoing = 0;
  sm_instant_request(event(EVENT_CAP_ERROR));
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 0);
  EXPECT_EQ(rt->state.load(), STATE_INSTANTREQUEST);  // only a finished capture goes on to SYNC
}

TEST_F(Instant, ShutdownNextActionEndsInPowerdown) {
  rt->next_action_shutdown = 1;
  // Keeps the handler waiting: the call below does not return until the monitor thread clears this
  // flag. The monitor checks the state after 300 ms, which shows that POWERDOWN was not entered
  // early.
  rt->sd_cleanup_request = 1;
  std::thread monitor([] {
    platform::sleep_ms(300);
    EXPECT_EQ(rt->state.load(), STATE_INSTANTREQUEST);
    SemLock lk(state_sem);
    rt->sd_cleanup_request = 0;
  });
  sm_instant_request(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
  monitor.join();
  EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
}

// ---- the wait for a query is bounded ---------------------------------------------

// With the Modem-sync time-out thread running: a query that leaves the
// state waiting for the next one (UNKNOWN, a CAPTURE query answered at
// once, a capture ended with cellular clear) arms the time-out again, so
// that the camera still reaches POWERDOWN.
class InstantTimeout : public Instant {
 protected:
  void SetUp() override {
    Instant::SetUp();
    // Cleared before the thread starts, so that it does not act on a time-out left from the
    // set-up.
    rt->modem_timeout_start = 0;
    rt->modem_timeout_cancel = 0;
    // Shares quit_ with the worker of the base fixture, so a test of this class should not stop
    // one and expect the other to go on.
    thread_ = std::thread([this] { modem_sync_timeout_thread(&quit_); });
  }
  // The thread must have ended before the base fixture goes away; joinable() covers the case in
  // which it was never started.
  void TearDown() override {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    Instant::TearDown();
  }
  // The entry chain up to the install date: the state now waits.
  void reach_the_wait() {
    sm_instant_request(event(EVENT_STATE_ENTRY));
    // Must be 1 before the gauge answer is fed, or the state asks for the gauge again and the
    // time-out is not armed as expected.
    rt->fuel_gauge_valid = 1;
    for (std::uint32_t r : {MCU_RESP_DAY_NIGHT, MCU_RESP_GET_ADC_MONITORING_VALUES, MCU_RESP_GET_FUEL_GAUGE_VALUES,
                            MCU_RESP_GET_RTC_INSTALL_DATE_TIME}) {
      sm_instant_request(mcu_answer(r));
    }
    mcu();
  }
  // The time-out's SHUTDOWN within its 300 s and the slack of a loaded
  // machine (device time); its answer then ends the state.
  bool shuts_down() {
    // The bound is 600000 ms on the device clock, twice the 300 s of the time-out. The poll below
    // sleeps in real time instead, so many device milliseconds pass between two polls.
    const std::int64_t end = platform::mono_ms() + 600000;
    Ids sent;
    while (platform::mono_ms() < end) {
      for (auto c : modem()) sent.push_back(c);
      if (std::count(sent.begin(), sent.end(), MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN) > 0) {
        // Both flags are set before the answer is fed, because the handler reads them while it
        // handles that message: the first selects the power-down, the second would hold it up.
        rt->next_action_shutdown = 1;  // as the link sets it
        rt->capture_ongoing = 0;       // a capture that ran has ended
        sm_instant_request(modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION));
        return rt->state.load() == STATE_POWERDOWN;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST_F(InstantTimeout, AQueryThatLeavesTheStateWaitingArmsTheTimeOutAgain) {
  struct Row {
    const char* what;
    std::int32_t type;
    bool capture_running;
    std::uint32_t capture_end;  // 0: none
  } rows[] = {{"unknown", 7, false, 0},
              {"capture while one runs", 0, true, 0},
              {"capture done, cellular clear", 0, false, EVENT_CAP_DONE},
              {"capture failed", 1, false, EVENT_CAP_ERROR}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin(STATE_INSTANTREQUEST);
    // With cellular set, a finished capture would go to SYNC and leave no wait to bound.
    pSysInfo->cellular = 0;
    reach_the_wait();
    rt->capture_ongoing = r.capture_running ? 1 : 0;
    accept(r.type);
    sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
    if (r.capture_end != 0) {
      rt->capture_ongoing = 0;
      sm_instant_request(event(r.capture_end));
    }
    EXPECT_EQ(rt->state.load(), STATE_INSTANTREQUEST);
    // The query stopped the time-out armed by reach_the_wait, so a SHUTDOWN now can only come from
    // arming it again.
    EXPECT_TRUE(shuts_down());
  }
}

// ---- factory reset ---------------------------------------------------------------------

class FactoryReset : public Instant {
 protected:
  void SetUp() override {
    Instant::SetUp();
    defaults_ = std::make_unique<SysInfo>();
    config_values_to_sysinfo(config_defaults(), *defaults_);
    // A configuration of the owner's, not the defaults.
    config_values_to_sysinfo(config_defaults(), *pSysInfo);
    // Each value is chosen to differ from its default whatever that is: a default of 3 gives 1,
    // any other gives 3, and the next two are offset by 7 and 5. Otherwise a reset could not be
    // told from no reset.
    pSysInfo->multishot = defaults_->multishot.load() == 3 ? 1 : 3;
    pSysInfo->detection_delay = defaults_->detection_delay.load() + 7;
    pSysInfo->pir_sensitivity = defaults_->pir_sensitivity.load() + 5;
    // Saving is refused while the origin is CONFIG_ORIGIN_DEFAULTS, so it is cleared before the
    // owner's values are written to the file.
    config_origin = CONFIG_ORIGIN_NONE;
    ASSERT_EQ(config_file_save(*pSysInfo, *pModemCameraConfig, 0), 0);
  }
  // The values of "/config/cam.cfg" now.
  std::unique_ptr<SysInfo> saved() {
    auto si = std::make_unique<SysInfo>();
    EXPECT_EQ(config_file_parse(0, *si), 0);
    return si;
  }
  // Compares three values read back from the file with the defaults or with the owner's values. A
  // reset changes the file only; the running SysInfo is expected to stay as it was in both cases.
  void expect_saved_defaults(bool defaults) {
    auto si = saved();
    for (auto [got, def, own] : {std::tuple{si->multishot.load(), defaults_->multishot.load(), pSysInfo->multishot.load()},
                                 {si->detection_delay.load(), defaults_->detection_delay.load(),
                                  pSysInfo->detection_delay.load()},
                                 {si->pir_sensitivity.load(), defaults_->pir_sensitivity.load(),
                                  pSysInfo->pir_sensitivity.load()}}) {
      EXPECT_EQ(got, defaults ? def : own);
      EXPECT_NE(own, def);  // SysInfo keeps the owner's values
    }
  }
  std::unique_ptr<SysInfo> defaults_;
};

TEST_F(FactoryReset, InInstantRequestAnsweredOnlyAfterTheInstantSchedule) {
  accept(3);
  sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
  EXPECT_EQ(rt->factory_reset_ongoing.load(), 1);
  EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_PIR_CONFIG});
  // The file already holds the defaults when the first MCU request goes out, before any MCU
  // answer.
  expect_saved_defaults(true);
  for (std::uint32_t r : {MCU_RESP_SET_PIR_CONFIG, MCU_RESP_SET_CAMERA_CONFIG, MCU_RESP_SET_BATTERY_PROTECTION,
                          MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE}) {
    sm_instant_request(mcu_answer(r));
    // None of the first four answers may end the query, and the reset flag stays up with it; only
    // the instant schedule's answer does both.
    EXPECT_EQ(answers_in(modem()), 0u) << r;
    EXPECT_EQ(rt->factory_reset_ongoing.load(), 1);
  }
  mcu();
  sm_instant_request(mcu_answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE));
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 1);
  EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
}

// A reset whose defaults could not be saved is reported as failed; the MCU
// chain still runs.
TEST_F(FactoryReset, AFailedResetIsAnsweredAsFailed) {
  config_origin = CONFIG_ORIGIN_DEFAULTS;  // saves refused
  accept(3);
  sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
  EXPECT_EQ(mcu(), Ids{MCU_REQ_SET_PIR_CONFIG});
  // The refused save leaves the owner's values in the file. The failure is remembered through the
  // chain and shows as result 0 at its end.
  expect_saved_defaults(false);
  run_config_chain();
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryProcessed.load(), 1);
  EXPECT_EQ(rt->queryResult.load(), 0);
  EXPECT_EQ(log_count("Instant_req: Failed to create config files with defaults"), 1u);
  // A global that begin does not touch, so it is put back for whatever runs next.
  config_origin = CONFIG_ORIGIN_NONE;
}

// During SYNC the worker resets; SYNC's camera-configuration answer (91)
// ends the query.
TEST_F(FactoryReset, DuringSyncAnsweredAtTheCameraConfigurationAnswer) {
  // Must come before start_worker: it resets the state the worker uses.
  begin(STATE_SYNC);
  start_worker();
  hand_over(3);
  // The worker runs on its own thread, so its effects are polled for rather than checked right
  // after hand_over.
  ASSERT_TRUE(testsupport::wait_until([] { return rt->factory_reset_ongoing.load() == 1; }, 10s));
  Ids asked;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (auto c : mcu()) asked.push_back(c);
        return !asked.empty();
      },
      10s));
  EXPECT_EQ(asked, Ids{MCU_REQ_SET_PIR_CONFIG});
  EXPECT_EQ(rt->instant_query_status.load(), 1);
  expect_saved_defaults(true);
  EXPECT_EQ(answers_in(modem()), 0u);
  // The first call sends the answer and returns true; the second finds no query open, returns
  // false and sends nothing. The status goes from 1 (under way) to 2 (answered).
  EXPECT_TRUE(instant_query_config_applied());
  EXPECT_FALSE(instant_query_config_applied());
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 1);
  EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
  EXPECT_EQ(rt->instant_query_status.load(), 2);
}

// SYNC's own handler ends the worker's queries: a reset whose defaults
// could not be saved is answered as failed at 91, a PAUSE at the end of
// the configuration (98); each once.
TEST_F(FactoryReset, SyncAnswersTheWorkersResetAndPauseOnce) {
  struct Row {
    std::int32_t type;
    bool save_refused;
    // The MCU answer at which SYNC must report the query: the camera configuration for a reset,
    // the instant schedule for a pause.
    std::uint32_t ends_at;
    int result;
  } rows[] = {{3, true, MCU_RESP_SET_CAMERA_CONFIG, 0},
              {3, false, MCU_RESP_SET_CAMERA_CONFIG, 1},
              {6, false, MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " refused " << r.save_refused);
    begin(STATE_SYNC);
    // Set before the worker starts, so that its save already meets the refusal.
    config_origin = r.save_refused ? CONFIG_ORIGIN_DEFAULTS : CONFIG_ORIGIN_NONE;
    start_worker();
    hand_over(r.type);
    ASSERT_TRUE(testsupport::wait_until([] { return rt->instant_query_status.load() == 1; }, 10s));
    Ids seen;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          // The first sign of the worker's action is on the MCU link for a reset and on the Modem
          // link for a pause. Reading it also empties that link before the answers are counted.
          for (auto c : r.type == 3 ? mcu() : modem()) seen.push_back(c);
          return !seen.empty();
        },
        10s));
    if (r.type == 6) sm_sync(modem_answer(MODEM_RESP_GET_CAMERA_CONFIGURATION));
    std::size_t answers = 0;
    for (std::uint32_t a : {MCU_RESP_SET_PIR_CONFIG, MCU_RESP_SET_CAMERA_CONFIG, MCU_RESP_SET_BATTERY_PROTECTION,
                            MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE, MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE}) {
      // The test thread plays the state machine here and calls SYNC's handler itself, while the
      // worker only began the query.
      sm_sync(mcu_answer(a));
      const std::size_t now = answers_in(modem());
      EXPECT_EQ(now, a == r.ends_at ? 1u : 0u) << a;
      answers += now;
      if (a == r.ends_at) {
        EXPECT_EQ(rt->queryResult.load(), r.result);
        EXPECT_EQ(rt->queryProcessed.load(), 1);
      }
      if (r.type == 3 && a == MCU_RESP_SET_CAMERA_CONFIG) break;  // SYNC's reset ends here
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(rt->factory_reset_ongoing.load(), 0);
    // Joined before the next row, since begin resets shared state and start_worker would overwrite
    // the handle of a running thread.
    stop_worker();
  }
  config_origin = CONFIG_ORIGIN_NONE;
}

// ---- format ------------------------------------------------------------------------------

TEST_F(Instant, FormatSuccessMakesTheFoldersAndFailureIsReported) {
  struct Row {
    const char* what;
    bool fdisk_fails;
    int result;
  } rows[] = {{"success", false, 1}, {"fdisk fails", true, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin(STATE_INSTANTREQUEST);
    rt->test_mode = 1;
    sd_led_state = 1;
    // A picture as witness: it is gone after a successful format and still there when fdisk fails,
    // which the file check below compares with the result.
    ASSERT_TRUE(testsupport::write_file(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG"), "x"));
    if (r.fdisk_fails) { ASSERT_EQ(simcard::add_fault(w_.card, "fdisk", "*", 1, -1), 0); }
    accept(2);
    sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ));
    EXPECT_EQ(answers_in(modem()), 1u);
    EXPECT_EQ(rt->queryProcessed.load(), 1);
    EXPECT_EQ(rt->queryResult.load(), r.result);
    EXPECT_EQ(format_requested.load(), 0);
    // A failed format goes on to SYNC as well; only the result and the LEDs tell the two cases
    // apart.
    EXPECT_EQ(rt->state.load(), STATE_SYNC);
    EXPECT_EQ(testsupport::file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")), r.result == 0);
    if (r.result == 1) {
      for (int p : {1, 2}) {
        for (const char* d : {"DCIM", "TRANSMIT"}) EXPECT_TRUE(testsupport::file_exists(w_.part(p, d))) << p << d;
      }
      EXPECT_EQ(sd_ok_led.mode.load(), LED_ON);
      EXPECT_EQ(sd_led_state.load(), 1);
    } else {
      EXPECT_EQ(sd_error_led.mode.load(), LED_BLINK);
      EXPECT_EQ(sd_ok_led.mode.load(), LED_OFF);
      EXPECT_EQ(sd_led_state.load(), 0);
    }
    EXPECT_TRUE(simcard::violations(w_.card).empty());
    // The card is shared by the rows, so a fault left in place would act on later ones.
    simcard::clear_faults(w_.card);
  }
}

// The format waits while the card is lent to the Modem (and while a
// capture runs), then formats and answers once.
TEST_F(Instant, FormatWaitsForTheLentCardAndACapture) {
  struct Row {
    const char* what;
    // Sets (1) or clears (0) the flag that must hold the format back.
    std::function<void(int)> hold;
  } rows[] = {{"card lent", [](int v) { rt->sd_with_modem = static_cast<std::uint8_t>(v); }},
              {"capture running", [](int v) { rt->capture_ongoing = v; }}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin(STATE_INSTANTREQUEST);
    // Makes the fdisk counts below cover this row alone; the journal would otherwise still hold
    // the previous row's format.
    simcard::clear_journal(w_.card);
    {
      SemLock lk(state_sem);
      r.hold(1);
    }
    accept(2);
    // The handler blocks while the flag is held, so it runs on a thread of its own and this one
    // watches and then releases it.
    std::thread handler([] { sm_instant_request(event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ)); });
    // The query has begun; the format would follow within a second.
    EXPECT_TRUE(testsupport::wait_until([] { return format_requested.load() == 1; }, 30s));
    platform::sleep_ms(3000);
    EXPECT_EQ(journal_count("fdisk"), 0);
    EXPECT_EQ(answers_in(modem()), 0u);
    EXPECT_EQ(format_requested.load(), 1);
    {
      SemLock lk(state_sem);
      r.hold(0);
    }
    // Returns only when the handler is through, so the counts after it are final.
    handler.join();
    EXPECT_GT(journal_count("fdisk"), 0);
    EXPECT_EQ(answers_in(modem()), 1u);
    EXPECT_EQ(rt->queryResult.load(), 1);
    EXPECT_EQ(format_requested.load(), 0);
    EXPECT_TRUE(simcard::violations(w_.card).empty());
  }
}

// Every wait before the power goes (POWERDOWN's entry, the answer to the
// SHUTDOWN next action in SYNC, INSTANTREQUEST and FIRSTBOOT) ends at its
// bound on the device clock when a flag stays stuck (a shorter bound keeps
// the test quick; in real time it would last 50 times longer).
TEST_F(Instant, WaitsBeforeThePowerGoesEndAtTheirBoundOnTheDeviceClock) {
  struct Row {
    const char* what;
    std::int32_t state;
    void (*handler)(QueueMessage);
    QueueMessage msg;
  } rows[] = {{"POWERDOWN", STATE_POWERDOWN, sm_powerdown, event(EVENT_STATE_ENTRY)},
              {"SYNC", STATE_SYNC, sm_sync, modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION)},
              {"INSTANTREQUEST", STATE_INSTANTREQUEST, sm_instant_request, modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION)},
              {"FIRSTBOOT", STATE_FIRSTBOOT, sm_firstboot, modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION)}};
  // 60000 ms of device time, which at 50 times real speed is about 1.2 s of waiting per row.
  constexpr std::int64_t kBound = 60000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    begin(r.state);
    states_module_reset();
    rt->prev_state = STATE_SYNC;
    rt->next_action_shutdown = 1;
    // Set after the resets above, so that they cannot replace the shortened bound.
    state_work_wait_ms = kBound;
    format_requested = 1;  // a format that never comes
    const std::int64_t start = platform::mono_ms();
    r.handler(r.msg);
    const std::int64_t took = platform::mono_ms() - start;
    // The lower limit shows that the handler really waited for the stuck flag, the upper one
    // (1200000 ms) that it gave up, with room for a loaded machine.
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, 20 * kBound);
    EXPECT_EQ(rt->state.load(), STATE_POWERDOWN);
    format_requested = 0;
  }
}

// ---- the worker during SYNC ------------------------------------------------------------

TEST_F(Instant, WorkerAnswersEveryQueryOnceAndIsNotLockedOutByAnUnknownType) {
  begin(STATE_SYNC);
  start_worker();
  struct Row {
    std::int32_t type;
    int result;
  } rows[] = {{4, 1}, {9, 0}, {5, 1}, {7, 1}, {4, 1}};
  // The unknown type 9 comes second on purpose of the sequence: the three queries after it are
  // still answered, and type 4 works a second time.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    hand_over(r.type);
    Ids sent = modem_until_answers(1);
    EXPECT_EQ(answers_in(sent), 1u);
    EXPECT_EQ(rt->instant_query_status.load(), 2);
    EXPECT_EQ(rt->queryProcessed.load(), 1);
    EXPECT_EQ(rt->queryResult.load(), r.result);
  }
  // Each row stops reading at its first answer, so a late duplicate of the last one would show up
  // here.
  EXPECT_TRUE(modem().empty());
  EXPECT_EQ(rt->state.load(), STATE_SYNC);
  // Type 5 was among the queries, yet instant mode stays off and the state stays SYNC: the worker
  // answers it without the changes INSTANTREQUEST makes.
  EXPECT_EQ(rt->modem_in_instant_mode.load(), 0);
}

TEST_F(Instant, WorkerPauseIsAnsweredAtTheEndOfTheConfiguration) {
  begin(STATE_SYNC);
  start_worker();
  hand_over(6);
  Ids got;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (auto c : modem()) got.push_back(c);
        return !got.empty();
      },
      10s));
  EXPECT_EQ(got, Ids{MODEM_REQ_GET_CAMERA_CONFIGURATION});
  EXPECT_EQ(rt->instant_query_status.load(), 1);
  EXPECT_FALSE(instant_query_capture_ended(true));  // not a capture query
  EXPECT_TRUE(instant_query_config_applied());
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 1);
}

TEST_F(Instant, WorkerCaptureOnTwoPartitionsGoesToTheSecondary) {
  begin(STATE_SYNC);
  // The first partition is lent out, but with a second one the capture need not wait: it is sent
  // there and the files are marked to be moved later.
  rt->sd_with_modem = 1;
  start_worker();
  hand_over(1);
  ASSERT_TRUE(testsupport::wait_until([] { return rt->capture_request.load() == 1; }, 10s));
  EXPECT_EQ(rt->use_secondary.load(), 1);
  EXPECT_EQ(rt->move_files_pending.load(), 1);
  EXPECT_EQ(rt->capture_trigger.load(), 4);
  EXPECT_EQ(rt->capture_video.load(), 1);
  EXPECT_EQ(rt->instant_query_status.load(), 1);
  EXPECT_EQ(answers_in(modem()), 0u);
  EXPECT_TRUE(instant_query_capture_ended(false));
  // The query was closed by the failed end above, so a later success is refused and the result
  // stays 0.
  EXPECT_FALSE(instant_query_capture_ended(true));
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 0);
}

// A capture already running keeps its partition: the query is answered and
// nothing is redirected.
TEST_F(Instant, WorkerCaptureWhileACaptureRunsLeavesItAlone) {
  begin(STATE_SYNC);
  rt->capture_ongoing = 1;
  rt->use_secondary = 0;
  // Differs from the 4 that a capture query sets, so an overwritten trigger would be noticed.
  rt->capture_trigger = 1;
  start_worker();
  hand_over(0);
  EXPECT_EQ(answers_in(modem_until_answers(1)), 1u);
  EXPECT_EQ(rt->use_secondary.load(), 0);
  EXPECT_EQ(rt->capture_trigger.load(), 1);
  EXPECT_EQ(rt->move_files_pending.load(), 0);
  EXPECT_EQ(rt->queryResult.load(), 1);
}

class InstantOnePartition : public Instant {
 protected:
  // Static because it is called for the base constructor's argument, before the object itself
  // exists.
  static simcard::CardOptions one() {
    simcard::CardOptions o;
    o.partitions = 1;
    return o;
  }
  InstantOnePartition() : Instant(one()) {}
  void SetUp() override {
    // Skips Instant::SetUp on purpose, since that mounts both partitions and this card has one;
    // only the primary is mounted below.
    StateTest::SetUp();
    ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
    begin(STATE_SYNC);
  }
};

TEST_F(InstantOnePartition, WorkerCaptureWaitsForTheLentCardThenUsesThePrimary) {
  rt->sd_with_modem = 1;
  start_worker();
  hand_over(0);
  platform::sleep_ms(1000);
  EXPECT_EQ(rt->capture_request.load(), 0);  // waits for the card
  {
    SemLock lk(state_sem);
    // The flag is cleared without a wake, so the worker has to notice by itself that the card is
    // back.
    rt->sd_with_modem = 0;
  }
  ASSERT_TRUE(testsupport::wait_until([] { return rt->capture_request.load() == 1; }, 10s));
  EXPECT_EQ(rt->use_secondary.load(), 0);
  EXPECT_EQ(rt->move_files_pending.load(), 0);
  EXPECT_EQ(rt->capture_video.load(), 0);
  EXPECT_TRUE(instant_query_capture_ended(true));
  EXPECT_EQ(answers_in(modem()), 1u);
  EXPECT_EQ(rt->queryResult.load(), 1);
}

}  // namespace
