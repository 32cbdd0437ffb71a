// Instant requests: the queries of the cloud that the Modem passes on
// (capture, format, factory reset, sync, ignore, pause). INSTANTREQUEST
// (state 7) runs them in its handler; during SYNC the worker thread runs
// the one SYNC hands over. Every accepted query is answered once (118).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "camhub/control/leds.h"
#include "camhub/control/modem_link.h"
#include "camhub/control/queues.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "camhub/media/naming.h"
#include "camhub/media/photo.h"
#include "platform/simtime.h"

namespace {

#define ILOG(level, ...) app_log(MOD_INST_REQ, level, __VA_ARGS__)

// The values are matched directly against rt->queryType, so renumbering one would send a query to
// the wrong branch in worker_run and query.
enum QueryType : std::int32_t {
  QUERY_CAPTURE_PHOTO = 0,
  QUERY_CAPTURE_VIDEO = 1,
  QUERY_FORMATSDCARD = 2,
  QUERY_FACTORYRESET = 3,
  QUERY_SYNC = 4,
  QUERY_IGNORE = 5,
  QUERY_PAUSE = 6,
  QUERY_UNKNOWN = 7,
};

// What an accepted query still waits for before its answer.
enum Waiting : int { WAIT_NONE = 0, WAIT_CAPTURE = 1, WAIT_CONFIG = 2 };

std::atomic<bool> answer_owed{false};
std::atomic<int> waiting{WAIT_NONE};
std::atomic<std::uint8_t> reset_result{1};
std::atomic<bool> install_date_requested{false};
// INSTANTREQUEST has asked the MCU its entry questions and waits for
// queries from now on.
std::atomic<bool> query_phase{false};

std::mutex worker_mutex;
std::condition_variable worker_wake;
// The worker's wait between looks at instant_query_status (device time).
constexpr std::int64_t kWorkerWaitMs = 200;

template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  // The lock covers this single store. Code here that already holds state_sem, or sets several
  // fields together, assigns them directly instead.
  SemLock lk(state_sem);
  field = v;
}

bool is_capture(std::int32_t type) { return type == QUERY_CAPTURE_PHOTO || type == QUERY_CAPTURE_VIDEO; }

// A new query is accepted: it owes one answer.
void accept_query() {
  // Dropping the old wait keeps a late capture or configuration end of an earlier query from
  // answering this one.
  answer_owed = true;
  waiting = WAIT_NONE;
}

bool capture_runs() { return rt->capture_ongoing.load() == 1; }
bool card_lent_or_capture() { return rt->sd_with_modem.load() != 0 || capture_runs(); }
bool card_lent() { return rt->sd_with_modem.load() != 0; }
bool shutdown_waits() {
  return rt->sd_cleanup_request.load() != 0 || capture_runs() || format_requested.load() != 0;
}

// The format query (type 2). Answered here.
void format_query() {
  format_requested = 1;
  wait_while_busy(MOD_INST_REQ, card_lent_or_capture, 250, "the card or a capture");
  const bool test = rt->test_mode.load() != 0;
  if (test) {
    ILOG(LVL_INFO, "Setting SD LED green : BLINK");
    sd_leds_ok_blink();
  }
  platform::sleep_ms(1000);
  ILOG(LVL_INFO, "Format ongoing");
  std::uint8_t result = 0;
  if (sd_format() == 0) {
    run_shell("sync");
    platform::sleep_ms(1000);
    ILOG(LVL_INFO, "SD Format Success");
    if (test) {
      ILOG(LVL_INFO, "Setting SD LED green : ON");
      sd_leds_ok_on();
    }
    for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/primary/TRANSMIT", "/sdcard/secondary/DCIM",
                          "/sdcard/secondary/TRANSMIT"}) {
      run_shellf("mkdir -p %s", command_path(MOD_INST_REQ, d).c_str());
    }
    save_last_file_fldr_val();
    result = 1;
  } else {
    ILOG(LVL_ERR, "SD Format Failed");
    sd_led_state = 0;
    if (test) {
      ILOG(LVL_INFO, "Setting SD LED red : BLINK");
      sd_leds_error_blink();
    }
  }
  format_requested = 0;
  instant_query_answer(result);
}

// The factory-reset query (type 3): the defaults saved, then the MCU's
// configuration chain; answered at its end with the reset's result.
void factory_reset_query(const char* post_error) {
  wait_while_busy(MOD_INST_REQ, capture_runs, 1, "a capture");
  set_locked(rt->factory_reset_ongoing, static_cast<std::uint8_t>(1));
  int r = 0;
  {
    SemLock lk(config_sem);
    r = config_reset_defaults(*pSysInfo, *pModemCameraConfig);
  }
  if (r != 0) ILOG(LVL_ERR, "Instant_req: Failed to create config files with defaults");
  reset_result = r == 0 ? 1 : 0;
  waiting = WAIT_CONFIG;
  ILOG(LVL_INFO, "Instant_req: ISP to MCU - %s", mcu_request_name(MCU_REQ_SET_PIR_CONFIG));
  post_mcu_request(MCU_REQ_SET_PIR_CONFIG, post_error);
}

// The capture of a CAPTURE query (type 0 or 1), `secondary` the partition.
// The query waits for this capture's end from the moment it runs: an end
// seen before (another capture's) finds nothing to answer.
void start_capture(std::int32_t type, bool secondary) {
  SemLock lk(state_sem);
  rt->use_secondary = secondary ? 1 : 0;
  rt->capture_trigger = 4;
  rt->capture_video = type == QUERY_CAPTURE_VIDEO ? 1 : 0;
  if (secondary) rt->move_files_pending = 1;
  rt->capture_request = 1;
  rt->capture_ongoing = 1;
  waiting = WAIT_CAPTURE;
}

// Asks for the configuration and returns. The Modem's answer starts the MCU chain in modem_answer,
// and the end of that chain answers the query with 1.
void pause_query() {
  ILOG(LVL_INFO, "QueryType : PAUSE");
  ILOG(LVL_INFO, "ISP to Modem - MODEM_REQ_GET_CAMERA_CONFIGURATION");
  waiting = WAIT_CONFIG;
  post_modem_request(MODEM_REQ_GET_CAMERA_CONFIGURATION, "\r\n Error : mq_send : ");
}

// ---- the worker (queries during SYNC) -------------------------------------------

void worker_run(std::int32_t type) {
  switch (type) {
    case QUERY_CAPTURE_PHOTO:
    case QUERY_CAPTURE_VIDEO: {
      ILOG(LVL_INFO, "QueryType : CAPTURE");
      bool secondary = true;
      if (sd_partition_count() == 1) {
        wait_while_busy(MOD_INST_REQ, card_lent, 250, "the card");
        secondary = false;
      }
      // A running capture keeps its partition.
      if (!capture_runs()) {
        start_capture(type, secondary);
        set_locked(rt->instant_query_status, 1);
      } else {
        instant_query_answer(1);
      }
      break;
    }
    case QUERY_FORMATSDCARD:
      ILOG(LVL_INFO, "QueryType : FORMATSDCARD");
      format_query();
      set_locked(rt->instant_query_status, 2);
      break;
    case QUERY_FACTORYRESET:
      ILOG(LVL_INFO, "QueryType : FACTORYRESET");
      factory_reset_query("\r\n Error : mq_send : ");
      set_locked(rt->instant_query_status, 1);
      break;
    case QUERY_SYNC:
    case QUERY_IGNORE:
      ILOG(LVL_INFO, "%s", type == QUERY_SYNC ? "QueryType : SYNC" : "QueryType : IGNORE");
      instant_query_answer(1);
      break;
    case QUERY_PAUSE:
      pause_query();
      set_locked(rt->instant_query_status, 1);
      break;
    default:
      // UNKNOWN, and any type beyond it: answered, so that later queries
      // are not refused for ever; only UNKNOWN counts as done.
      ILOG(LVL_INFO, "QueryType : UNKNOWN");
      instant_query_answer(type == QUERY_UNKNOWN ? 1 : 0);
      break;
  }
}

// ---- INSTANTREQUEST ------------------------------------------------------------------

void isend_mcu(std::uint32_t id) {
  ILOG(LVL_INFO, "Instant_req: ISP to MCU - %s", mcu_request_name(id));
  post_mcu_request(id, "\r\n Instant_req: Error : mq_send : ");
}

// True is passed for IGNORE alone: it marks the Modem as in instant mode and leaves sync_type as
// it was. The other callers ask for sync type 1, the value INIT sets for STATE_SYNC.
void to_sync(bool instant_mode) {
  SemLock lk(state_sem);
  if (instant_mode) {
    rt->modem_in_instant_mode = 1;
  } else {
    rt->sync_type = 1;
  }
  // Has to be copied before state is overwritten; POWERDOWN, for one, chooses its waits and LEDs
  // by prev_state.
  rt->prev_state = rt->state.load();
  rt->state = STATE_SYNC;
  rt->state_changed = 1;
}

// The state waits (again) for the Modem's query, as long as the Modem
// waits for its answer: a query lost on the wire, or one that left the
// state where it was, must not keep the camera awake; the time-out ends
// the wake with SHUTDOWN.
void wait_for_query() {
  if (!query_phase.load() || answer_owed.load() || rt->state.load() != STATE_INSTANTREQUEST) return;
  ILOG(LVL_INFO, "Instant_req: waiting for the Modem's query (at most %d s)", kModemSyncTimeoutS);
  modem_sync_timeout_arm();
}

void day_night() {
  {
    SemLock lk(state_sem);
    // A day_night_val of 0 picks the day quality, any other value the night quality.
    rt->jpeg_quality = rt->day_night_val.load() == 0 ? pSysInfo->jpeg_quality_day.load()
                                                     : pSysInfo->jpeg_quality_night.load();
    rt->resize_method = pSysInfo->resizeMethod.load();
  }
  if (rt->camera_busy.load() == 0) ir_cut_set();
  ILOG(LVL_INFO, "Instant_req: MCU_RESP_DAY_NIGHT");
  isend_mcu(MCU_REQ_GET_ADC_MONITORING_VALUES);
}

void mcu_answer(std::uint32_t response) {
  switch (response) {
    case MCU_RESP_DAY_NIGHT:
      day_night();
      break;
    case MCU_RESP_GET_ADC_MONITORING_VALUES:
      ILOG(LVL_INFO, "Instant_req: MCU_RESP_GET_ADC_MONITORING_VALUES");
      isend_mcu(MCU_REQ_GET_FUEL_GAUGE_VALUES);
      break;
    case MCU_RESP_GET_FUEL_GAUGE_VALUES:
      ILOG(LVL_INFO, "Instant_req: MCU_RESP_GET_FUEL_GAUGE_VALUES");
      if (rt->fuel_gauge_valid.load() == 0) {
        isend_mcu(MCU_REQ_GET_FUEL_GAUGE_VALUES);
        break;
      }
      if (rt->test_mode.load() != 0) led_set_level(0, 0);
      battery_level_shown = 1;
      if (!install_date_requested.exchange(true)) isend_mcu(MCU_REQ_GET_RTC_INSTALL_DATE_TIME);
      break;
    case MCU_RESP_GET_RTC_INSTALL_DATE_TIME:
      ILOG(LVL_INFO, "Instant_req: MCU_RESP_GET_RTC_INSTALL_DATE_TIME");
      query_phase = true;
      wait_for_query();
      modem_set_instant_ready(true);
      break;
    case MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE:
      ILOG(LVL_INFO, "Instant_req: MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE");
      set_locked(rt->factory_reset_ongoing, static_cast<std::uint8_t>(0));
      instant_query_config_applied();
      to_sync(false);
      break;
    default:  // the rest of the configuration chain
      if (const std::uint32_t next = mcu_config_next(response); next != 0) {
        ILOG(LVL_INFO, "Instant_req: %s", mcu_response_name(response));
        isend_mcu(next);
      }
      break;
  }
}

void modem_answer(std::uint32_t response) {
  if (response == MODEM_RESP_GET_CAMERA_CONFIGURATION) {
    ILOG(LVL_INFO, "Instant_req: Modem to ISP - MODEM_RESP_GET_CAMERA_CONFIGURATION");
    isend_mcu(MCU_REQ_SET_PIR_CONFIG);
    return;
  }
  if (response != MODEM_RESP_SET_SERVER_NEXT_ACTION) return;
  ILOG(LVL_INFO, "Instant_req: MODEM_RESP_SET_SERVER_NEXT_ACTION ");
  if (rt->next_action_shutdown.load() == 0) return;
  wait_while_busy(MOD_INST_REQ, shutdown_waits, 1, "the clean-up, a capture or a format");
  change_state(STATE_POWERDOWN);
}

void capture_end(bool done) {
  if (done) {
    if (!capture_runs()) {
      SemLock lk(state_sem);
      rt->capture_trigger = 0;
      rt->test_capture = 0;
    } else {
      ILOG(LVL_INFO, "PREV EVENT : CAP_DONE : ONGOING ANOTHER CAPTURE");
    }
  } else {
    ILOG(LVL_ERR, "Instant_req: EVENT_CAP_ERROR");
  }
  if (is_capture(rt->queryType.load())) {
    instant_query_capture_ended(done);
    if (done && pSysInfo->cellular.load() != 0) {
      sd_dirty_check_repair();
      to_sync(false);
    }
  }
  drop_page_cache_if_low();
  wait_for_query();
}

// Counterpart of worker_run for the state's own handler: captures go to the primary partition, and
// most queries lead on to SYNC, at once or when their work ends.
void query(std::int32_t type) {
  ILOG(LVL_INFO, "Instant_req: EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ query : %d", static_cast<int>(type));
  accept_query();
  switch (type) {
    case QUERY_CAPTURE_PHOTO:
    case QUERY_CAPTURE_VIDEO:
      ILOG(LVL_INFO, "Instant_req: QUERYTYPE_CAPTURE");
      if (!capture_runs()) {
        start_capture(type, false);
      } else {
        ILOG(LVL_INFO, "Instant_req: QUERYTYPE_CAPTURE : Capture Ongoing");
        // Nothing waits after this answer, yet queryType still names a capture, so the
        // EVENT_CAP_DONE of the running one still takes the camera to SYNC.
        instant_query_answer(1);
      }
      break;
    case QUERY_FORMATSDCARD:
      ILOG(LVL_INFO, "Instant_req: QueryType : FORMATSDCARD");
      format_query();
      to_sync(false);
      break;
    case QUERY_FACTORYRESET:
      ILOG(LVL_INFO, "Instant_req: QUERYTYPE_FACTORYRESET");
      // No move to SYNC here: the state must stay to receive the MCU's answers, and the last of
      // them makes the move.
      factory_reset_query("\r\n Instant_req: Error : mq_send : ");
      break;
    case QUERY_SYNC:
      ILOG(LVL_INFO, "Instant_req: QUERYTYPE_SYNC");
      instant_query_answer(1);
      to_sync(false);
      break;
    case QUERY_IGNORE:
      ILOG(LVL_INFO, "QueryType : IGNORE");
      instant_query_answer(1);
      to_sync(true);
      break;
    case QUERY_PAUSE:
      pause_query();
      break;
    default:
      // UNKNOWN, and any type beyond it (answered, result 0), stay here.
      ILOG(LVL_INFO, "QueryType : UNKNOWN");
      instant_query_answer(type == QUERY_UNKNOWN ? 1 : 0);
      break;
  }
}

}  // namespace

bool instant_query_answer(std::uint8_t result) {
  // Test and clear in one step, as the worker and the main thread may both get here for the same
  // query.
  if (!answer_owed.exchange(false)) return false;
  waiting = WAIT_NONE;
  {
    // The message below carries only its code, so the result must be in rt before it is posted.
    SemLock lk(state_sem);
    rt->queryProcessed = 1;
    rt->queryResult = result;
    rt->instant_query_status = 2;
  }
  QueueMessage m{};
  m.code = MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY;
  ILOG(LVL_INFO, "Instant_req: ISP to Modem - %s", modem_response_name(m.code));
  if (post_modem_message(m, "\r\n Instant_req Error : mq_send (modem q): ") != 0) return false;
  return true;
}

bool instant_query_capture_ended(bool done) {
  int w = WAIT_CAPTURE;
  // Succeeds only while a capture query waits. With waiting at 2 (WAIT_CONFIG) it fails, leaves
  // the 2 in place and the query stays open.
  if (!waiting.compare_exchange_strong(w, WAIT_NONE)) return false;
  return instant_query_answer(done ? 1 : 0);
}

bool instant_query_config_applied() {
  int w = WAIT_CONFIG;
  if (!waiting.compare_exchange_strong(w, WAIT_NONE)) return false;
  set_locked(rt->factory_reset_ongoing, static_cast<std::uint8_t>(0));
  // A reset reports whether its defaults were saved; a pause that reached the end of the chain
  // counts as done.
  const std::uint8_t result = rt->queryType.load() == QUERY_FACTORYRESET ? reset_result.load() : 1;
  return instant_query_answer(result);
}

void instant_module_reset() {
  answer_owed = false;
  waiting = WAIT_NONE;
  reset_result = 1;
  install_date_requested = false;
  query_phase = false;
}

bool instant_capture_awaited() { return waiting.load() == WAIT_CAPTURE; }

void instant_request_wake() {
  // With the status set to 0 beforehand, taking the mutex means the worker either sees it in its
  // check or is already asleep and gets the notify.
  std::lock_guard<std::mutex> lk(worker_mutex);
  worker_wake.notify_all();
}

void* instant_request_thread(void* quit) {
  auto* stop = static_cast<std::atomic<bool>*>(quit);
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  ILOG(LVL_INFO, "Instant request thread started");
  // Any value but 0 means nothing to take, so the worker idles until SYNC sets 0.
  set_locked(rt->instant_query_status, 3);
  while (!stopped()) {
    {
      std::unique_lock<std::mutex> lk(worker_mutex);
      worker_wake.wait_for(lk, std::chrono::microseconds(platform::scaled_us(kWorkerWaitMs * 1000)),
                           [&] { return stopped() || rt->instant_query_status.load() == 0; });
    }
    if (stopped()) break;
    // The wait also ends by time-out with no query there; the loop then simply waits again.
    if (rt->instant_query_status.load() != 0) continue;
    accept_query();
    // Taken: a second look finds the status moved on.
    set_locked(rt->instant_query_status, 1);
    worker_run(rt->queryType.load());
  }
  return nullptr;
}

void sm_instant_request(QueueMessage m) {
  note_state_machine_thread();
  switch (m.code) {
    case EVENT_STATE_ENTRY:
      log_state_change();
      modem_set_instant_ready(false);
      install_date_requested = false;
      query_phase = false;
      set_locked(rt->modem_on, static_cast<std::uint8_t>(1));
      isend_mcu(MCU_REQ_DAY_NIGHT);
      break;
    case EVENT_MCU_RESPONSE:
      mcu_answer(m.response_id);
      break;
    case EVENT_MODEM_RESPONSE:
      modem_answer(m.response_id);
      break;
    case EVENT_CAP_ERROR:
      capture_end(false);
      break;
    case EVENT_CAP_DONE:
      capture_end(true);
      break;
    case EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ:
      modem_sync_timeout_stop();
      query(rt->queryType.load());
      wait_for_query();
      break;
    default:
      break;
  }
}
