// The capture states CAPTUREDETECTION, CAPTURETIMELAPSE and CAPTURETEST,
// and the sync decision after a capture. One table of common events; the
// differences of the three states are rows of kCaptureStates.
#include <pthread.h>

#include <cerrno>

#include "camhub/control/app_log.h"
#include "camhub/control/boot_tags.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/startup.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "camhub/media/photo.h"

namespace {

enum class Entry { bottom_half, day_night, test_day_night };
enum class FuelCheck { repeat_invalid, none };
enum class BatteryLeds { test_mode_only, always };
enum class DecideNow { ir_or_gate, day_night };

// One row holds what sets a capture state apart; the handlers below branch on these fields, so a
// new difference belongs in a new column rather than in a test on the state number.
struct CaptureStateRow {
  std::int32_t state;
  int module;
  Entry entry;
  FuelCheck fuel;
  BatteryLeds battery_leds;
  DecideNow decide_now;
  // A trigger of 0 also makes mcu_answer ignore the day/night answer, so CAPTUREDETECTION cannot
  // start a second capture from it.
  std::int32_t trigger;  // set by the capture start (day/night answer); 0: none
  bool joins;
};

// The sm_capture_ functions at the end pick their row by position (0, 1, 2), so the order of the
// rows must not change without them.
constexpr CaptureStateRow kCaptureStates[] = {
    {STATE_CAPTUREDETECTION, MOD_CAP_DET, Entry::bottom_half, FuelCheck::repeat_invalid, BatteryLeds::test_mode_only,
     DecideNow::ir_or_gate, 0, true},
    {STATE_CAPTURETIMELAPSE, MOD_CAP_TIMELAPSE, Entry::day_night, FuelCheck::none, BatteryLeds::test_mode_only,
     DecideNow::day_night, 2, false},
    {STATE_CAPTURETEST, MOD_CAP_TEST, Entry::test_day_night, FuelCheck::repeat_invalid, BatteryLeds::always,
     DecideNow::day_night, 3, false},
};

// Cleared at each state entry and set by the first accepted fuel gauge answer, so that further
// gauge answers in the same state do not ask for the install date again.
std::atomic<bool> install_date_requested{false};
// Set after pthread_create has succeeded, so join_captures does not join a handle that belongs to
// no thread.
std::atomic<bool> bottom_half_started{false};

// T is deduced from both arguments and must agree, which is why callers cast literals for the
// uint8_t fields.
template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  SemLock lk(state_sem);
  field = v;
}

// The state change with state_sem already held.
void change_state_held(std::int32_t next) {
  // Must come before the store to state, or the old state would be lost.
  rt->prev_state = rt->state.load();
  rt->state = next;
  rt->state_changed = 1;
}

void start_bottom_half() {
  int r = pthread_create(&capture_bottom_half_thread_id, state_thread_attr(), capture_bottom_half_thread, nullptr);
  if (r != 0) {
    app_log(MOD_CAP_DET, LVL_ERR, "Capture Bottom Half Thread create failed tid : %d,errno : %d",
            static_cast<int>(capture_bottom_half_thread_id), r);
    // Left set, the modem power answer in mcu_answer would still see a running capture and hold
    // back the change to STATE_SYNC.
    set_locked(rt->capture_ongoing, 0);
    // No thread will end this capture: it ends here, with its error.
    send_cap_error_event();
    return;
  }
  bottom_half_started = true;
}

void on_entry(const CaptureStateRow& s) {
  install_date_requested = false;
  switch (s.entry) {
    case Entry::bottom_half:
      // Detection starts its worker at once. The ADC request then opens the chain ADC values, fuel
      // gauge, install date, sync decision; the other two states open the same chain from
      // capture_start, after their day/night answer.
      start_bottom_half();
      send_mcu(s.module, MCU_REQ_GET_ADC_MONITORING_VALUES);
      break;
    case Entry::day_night:
      send_mcu(s.module, MCU_REQ_DAY_NIGHT, "\r\n Error : mq_send (mcu q) : ");
      break;
    case Entry::test_day_night:
      set_locked(rt->test_mode, static_cast<std::uint8_t>(1));
      send_mcu(s.module, MCU_REQ_DAY_NIGHT);
      break;
  }
}

// The day/night answer of CAPTURETIMELAPSE and CAPTURETEST starts the capture.
void capture_start(const CaptureStateRow& s) {
  {
    SemLock lk(state_sem);
    // A day_night_val of 0 selects the day quality, any other value the night quality.
    rt->jpeg_quality = rt->day_night_val == 0 ? pSysInfo->jpeg_quality_day.load() : pSysInfo->jpeg_quality_night.load();
    rt->resize_method = pSysInfo->resizeMethod.load();
  }
  if (rt->camera_busy == 0) ir_cut_set();
  {
    // All request fields change under one hold of state_sem, so a thread that takes the lock sees
    // either none or all of them.
    SemLock lk(state_sem);
    rt->capture_trigger = s.trigger;
    rt->capture_request = 1;
    rt->capture_ongoing = 1;
    rt->use_secondary = 0;
    if (s.state == STATE_CAPTURETEST) rt->test_capture = 1;
  }
  log_mcu_answer(s.module, MCU_RESP_DAY_NIGHT);
  send_mcu(s.module, MCU_REQ_GET_ADC_MONITORING_VALUES);
}

// Tells whether the sync decision can be made at the install date answer instead of at the end of
// the capture. For example, prev_ir_mode 1 gives true with kest_model 2, but with kest_model 1 it
// needs photo_gate at 1.
bool decide_now(const CaptureStateRow& s) {
  const bool model1 = rt->kest_model == 1;
  if (s.decide_now == DecideNow::ir_or_gate) {
    const std::int32_t ir = rt->prev_ir_mode;
    return ir == 0 || (ir == 1 && !model1) || rt->photo_gate == 1;
  }
  const std::int32_t dn = rt->day_night_val;
  return dn == 0 || (dn == 1 && !model1);
}

void join_captures() {
  // The exchange claims the join, so a second end event does not join the same thread twice, which
  // would be undefined behaviour.
  if (capture_top_half_started.exchange(false)) {
    if (int e = pthread_join(capture_top_half_thread_id, nullptr); e != 0) {
      app_log(MOD_CAP_DET, LVL_ERR, "pthread_join failed , top half thread : errno : %d", e);
    }
  }
  if (bottom_half_started.exchange(false)) {
    if (int e = pthread_join(capture_bottom_half_thread_id, nullptr); e != 0) {
      app_log(MOD_CAP_DET, LVL_ERR, "pthread_join failed , bottom half thread : errno : %d", e);
    }
  }
}

void capture_end(const CaptureStateRow& s, bool done) {
  if (done) {
    app_log(s.module, LVL_INFO, "EVENT_CAP_DONE");
  } else {
    app_log(s.module, LVL_ERR, "EVENT_CAP_ERROR");
  }
  // Blocks the state machine until both workers have returned; their handles are then free for the
  // next capture.
  if (s.joins) join_captures();
  drop_page_cache_if_low();
  // With the Modem already on the state goes straight to STATE_SYNC; otherwise sync_decision
  // chooses between switching it on and powering down.
  if (rt->modem_on != 0) {
    sd_dirty_check_repair();
    SemLock lk(state_sem);
    if (s.state == STATE_CAPTURETEST) rt->test_capture = 0;
    change_state_held(STATE_SYNC);
    return;
  }
  sync_decision();
}

void mcu_answer(const CaptureStateRow& s, std::uint32_t response) {
  switch (response) {
    case MCU_RESP_GET_ADC_MONITORING_VALUES:
      log_mcu_answer(s.module, response);
      send_mcu(s.module, MCU_REQ_GET_FUEL_GAUGE_VALUES);
      break;
    case MCU_RESP_GET_FUEL_GAUGE_VALUES:
      log_mcu_answer(s.module, response);
      // An invalid reading is asked for again and the chain does not advance until a valid one
      // arrives. CAPTURETIMELAPSE goes on with whatever it got.
      if (s.fuel == FuelCheck::repeat_invalid && rt->fuel_gauge_valid == 0) {
        send_mcu(s.module, MCU_REQ_GET_FUEL_GAUGE_VALUES);
        break;
      }
      if (s.battery_leds == BatteryLeds::always || rt->test_mode != 0) led_set_level(0, 0);
      battery_level_shown = 1;
      if (!install_date_requested.exchange(true)) send_mcu(s.module, MCU_REQ_GET_RTC_INSTALL_DATE_TIME);
      break;
    case MCU_RESP_GET_RTC_INSTALL_DATE_TIME:
      log_mcu_answer(s.module, response);
      // The second condition covers a Modem that is on but not yet acknowledged: sync_decision
      // then sends the power request again if a sync is wanted.
      if (decide_now(s) || (rt->modem_on != 0 && rt->modem_power_acked == 0)) sync_decision();
      break;
    case MCU_RESP_SET_MODEM_POWER_STATE:
      log_mcu_answer(s.module, response);
      if (rt->modem_on == 0) break;
      set_locked(rt->modem_power_acked, static_cast<std::uint8_t>(1));
      // While a capture runs, only the acknowledgement is recorded; capture_end later finds
      // modem_on set and makes the change itself.
      if (rt->capture_ongoing == 0) {
        sd_dirty_check_repair();
        change_state(STATE_SYNC);
      }
      break;
    case MCU_RESP_SET_STATUS_LED:
      log_mcu_answer(s.module, response);
      break;
    case MCU_RESP_DAY_NIGHT:
      if (s.trigger != 0) capture_start(s);
      break;
    default:
      break;
  }
}

void capture_state(const CaptureStateRow& s, const QueueMessage& m) {
  // Must run before any sync decision here, since sm_after_capture relies on the recorded thread.
  note_state_machine_thread();
  switch (m.code) {
    case EVENT_STATE_ENTRY:
      log_state_change();
      on_entry(s);
      break;
    case EVENT_MCU_RESPONSE:
      mcu_answer(s, m.response_id);
      break;
    case EVENT_CAP_ERROR:
      capture_end(s, false);
      break;
    case EVENT_CAP_DONE:
      capture_end(s, true);
      break;
    case EVENT_SYNC_DECISION:
      sync_decision();
      break;
    default:
      break;
  }
}

}  // namespace

void sync_decision() {
  const std::int32_t state = rt->state;
  const bool test_state = state == STATE_CAPTURETEST;
  // The short circuit skips the install time check for CAPTURETEST, which counts as a test capture
  // anyway.
  const bool within = !test_state && log_install_time_difference();
  // CAPTURETEST's capture is the test button's even once its worker has
  // cleared test_capture: a capture that ends before the MCU's answers (a
  // slow link, a night decision) must not lose its sync.
  const bool from_test = rt->test_capture != 0 || test_state;
  // With cellular 1 and sync_frequency 0 every capture syncs; with another frequency it takes a
  // test capture or the install time window. With cellular 0 only instantModeActive at 1 leads to
  // a sync.
  const bool sync = (pSysInfo->cellular != 0 && (pSysInfo->sync_frequency == 0 || from_test || within)) ||
                    pSysInfo->instantModeActive == 1;
  if (sync) {
    set_locked(rt->sync_type, test_state ? 3 : 1);
    // A sync does not change the state here: the answer to this request does, or capture_end if
    // the capture is still running.
    if (rt->modem_on == 0 || rt->modem_power_acked == 0) send_mcu(MOD_SYNC, MCU_REQ_SET_MODEM_POWER_STATE_ON);
    return;
  }
  SemLock lk(state_sem);
  // Tested under the lock: setting the same state again would raise state_changed and run the
  // POWERDOWN entry a second time.
  if (rt->state != STATE_POWERDOWN) change_state_held(STATE_POWERDOWN);
}

void sm_after_capture() {
  // Only the state machine's own thread may decide directly; a caller on another thread posts the
  // event, and capture_state makes the decision in its turn.
  if (on_state_machine_thread()) {
    sync_decision();
    return;
  }
  QueueMessage m{};
  m.code = EVENT_SYNC_DECISION;
  post_event(m, "\r\n Error : mq_send (sys q): ");
}

void sm_capture_detection(QueueMessage m) { capture_state(kCaptureStates[0], m); }
void sm_capture_timelapse(QueueMessage m) { capture_state(kCaptureStates[1], m); }
void sm_capture_test(QueueMessage m) { capture_state(kCaptureStates[2], m); }

void states_module_reset() {
  install_date_requested = false;
  bottom_half_started = false;
}
