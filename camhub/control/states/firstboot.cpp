// FIRSTBOOT: the first boot of a camera. The card is prepared, the battery
// read, the Modem switched on and asked for the first synchronisation (sync
// type 0); the Modem then drives the state with sync statuses, card
// lending, format requests and the clock, and the cloud's camera
// configuration goes to the MCU before the SHUTDOWN next action ends the
// state in POWERDOWN.
#include <pthread.h>

#include <cstdio>

#include "camhub/control/app_log.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/mcu_link.h"
#include "camhub/control/queues.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "platform/simtime.h"

// Marks the format button thread as already joined, so that a repeated sync status does not join
// it again.
std::atomic<bool> format_button_joined{false};

namespace {

constexpr int kFormatAttempts = 3;

#define FLOG(level, ...) app_log(MOD_FIRSTBOOT, level, __VA_ARGS__)

template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  SemLock lk(state_sem);
  field = v;
}

// Answer Modem R: the ISP's answer to a Modem request, posted as it is
// (never the pending request).
void answer_modem(std::uint32_t code) {
  FLOG(LVL_INFO, "ISP to Modem - %s", modem_response_name(code));
  QueueMessage m{};
  // A Modem answer travels as the message code itself, unlike the MCU request in on_entry, which
  // uses the code MCU_REQUEST and puts its number in request_id.
  m.code = code;
  post_modem_message(m, "\r\n Error : mq_send (modem q): ");
}

// ---- entry --------------------------------------------------------------------

void on_entry() {
  sd_init();
  sd_check();
  collect_reboot_logs();
  // The move takes state_sem inside; config_sem is not held around it
  // (state_sem comes first in the lock order).
  if (sd_check() == SD_READY) move_secondary_to_primary();
  state_dirty_check(MOD_FIRSTBOOT, true);
  // 62 goes out as it is: 42 stays the pending request.
  FLOG(LVL_INFO, "ISP to MCU - %s", mcu_request_name(MCU_REQ_WDM_DONE));
  QueueMessage done{};
  done.code = MCU_REQUEST;
  done.request_id = MCU_REQ_WDM_DONE;
  post_mcu_message(done, "\r\n Error : mq_send (mcu q): MCU_REQ_WDM_DONE");
  send_mcu(MOD_FIRSTBOOT, MCU_REQ_GET_ADC_MONITORING_VALUES);
}

// ---- MCU answers ----------------------------------------------------------------

void mcu_answer(std::uint32_t response) {
  log_mcu_answer(MOD_FIRSTBOOT, response);
  // The configuration answers are handled first and return here. The instant schedule's answer
  // gives 0 and so falls through to the switch, where it closes the configuration.
  if (const std::uint32_t next = mcu_config_next(response); next != 0) {
    send_mcu(MOD_FIRSTBOOT, next);
    return;
  }
  switch (response) {
    case MCU_RESP_GET_ADC_MONITORING_VALUES:
      send_mcu(MOD_FIRSTBOOT, MCU_REQ_GET_FUEL_GAUGE_VALUES);
      break;
    case MCU_RESP_GET_FUEL_GAUGE_VALUES:
      // The Modem is not powered until the gauge has given a valid reading; an invalid one repeats
      // the request.
      if (rt->fuel_gauge_valid.load() == 0) {
        send_mcu(MOD_FIRSTBOOT, MCU_REQ_GET_FUEL_GAUGE_VALUES);
        break;
      }
      led_set_level(0, 0);
      battery_level_shown = 1;
      send_mcu(MOD_FIRSTBOOT, MCU_REQ_SET_MODEM_POWER_STATE_ON);
      break;
    case MCU_RESP_SET_MODEM_POWER_STATE:
      // An answer that arrives while modem_on is 0 must not count as an acknowledgement or start
      // the Modem exchange.
      if (rt->modem_on.load() == 0) break;
      set_locked(rt->modem_power_acked, static_cast<std::uint8_t>(1));
      send_modem(MOD_FIRSTBOOT, MODEM_REQ_GET_DEVICE_MODEL);
      break;
    case MCU_RESP_SET_RTC_DATE_TIME:
      set_locked(rt->rtc_set_acked, static_cast<std::uint8_t>(1));
      break;
    case MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE:
      // Last chance to set the clock before shutdown is requested: it is sent again only if that
      // request is still the pending one and no acknowledgement has come.
      if (rt->rtc_set_acked.load() == 0 && mcu_pending_async_request.load() == MCU_REQ_SET_RTC_DATE_TIME) {
        mcu_request_retry_async();
      }
      send_modem(MOD_FIRSTBOOT, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
      break;
    default:  // 84, 89, 92 and the rest: logged only
      break;
  }
}

// ---- Modem answers --------------------------------------------------------------

bool shutdown_waits() {
  // capture_ongoing counts only at exactly 1, while the other two hold the shutdown at any
  // non-zero value.
  return rt->sd_cleanup_request.load() != 0 || rt->capture_ongoing.load() == 1 || format_requested.load() != 0;
}

void shutdown_answer() {
  if (rt->next_action_shutdown.load() == 0) return;
  // The card clean-up, a capture and a format end first; a format that can
  // never run (the card stays lent) does not keep the camera awake.
  wait_while_busy(MOD_FIRSTBOOT, shutdown_waits, 1, "the clean-up, a capture or a format");
  change_state(STATE_POWERDOWN);
}

void modem_answer(std::uint32_t response) {
  FLOG(LVL_INFO, "Modem to ISP - %s", modem_response_name(response));
  switch (response) {
    case MODEM_RESP_GET_DEVICE_MODEL:
      // Set before the request goes out, because this is the type being announced: 0 for the first
      // synchronisation.
      set_locked(rt->sync_type, 0);
      FLOG(LVL_INFO, "SYNCTYPE : FIRSTBOOT");
      send_modem(MOD_FIRSTBOOT, MODEM_REQ_SET_SERVER_SYNC_TYPE);
      break;
    case MODEM_RESP_SET_SERVER_SYNC_TYPE:
      set_locked(rt->sync_type_acked, static_cast<std::uint8_t>(1));
      send_modem(MOD_FIRSTBOOT, MODEM_REQ_GET_CRYPTO_PASSWORD);
      break;
    case MODEM_RESP_GET_CAMERA_CONFIGURATION:
      // First link of the configuration chain; mcu_answer sends the rest and finally asks the
      // Modem for the shutdown action.
      send_mcu(MOD_FIRSTBOOT, MCU_REQ_SET_PIR_CONFIG);
      break;
    case MODEM_RESP_SET_SERVER_NEXT_ACTION:
      shutdown_answer();
      break;
    default:  // 122: the link stored the password
      break;
  }
}

// ---- sync status ----------------------------------------------------------------

void test_led_rule() {
  // Each return is a reason to leave the warning LED alone. A watchdog reboot alone is not enough:
  // with wdm_reboot 1 and wdLEDStatus 0 the rule carries on to the SD and model tests.
  if (rt->cap_error_reboot.load() != 0) return;
  if (rt->wdm_reboot.load() != 0 && pSysInfo->wdLEDStatus.load() != 0) return;
  if (sd_error_led.mode.load() != LED_OFF || pSysInfo->kest_model.load() == 6) return;
  FLOG(LVL_INFO, "Setting Test LED : ON");
  led_set_on(warning_led);
}

// `answered`: the link answered the Modem itself (while fsck ran).
void sync_status(bool answered) {
  if (!answered) answer_modem(MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS);
  const std::int32_t status = rt->server_sync_status.load();
  static const char* const kNames[] = {"SEARCHINGSIGNAL", "INPROGRESS", "SUCCESSFUL", "ERROR", "UNKNOWN"};
  const char* name = status >= 0 && status <= 4 ? kNames[status] : "UNKNOWN";
  FLOG(status == 3 ? LVL_ERR : LVL_INFO, "EVENT_MODEM_SVR_SYNC_STATUS : %s", name);
  switch (status) {
    case 0:
      modem_sync_timeout_arm();
      break;
    case 1:
      FLOG(LVL_INFO, "Signal strength : %lu", static_cast<unsigned long>(pSysInfo->signal_strength.load()));
      modem_sync_timeout_stop();
      led_set_level(1, 1);
      signal_level_shown = 1;
      break;
    case 2:
      modem_sync_timeout_stop();
      sd_led_state_eval();
      if (sd_led_state.load() == 1) status_led_request(LED_GREEN, LED_ON);
      firstboot_stop_format_button();
      test_led_rule();
      send_modem(MOD_FIRSTBOOT, MODEM_REQ_GET_CAMERA_CONFIGURATION);
      break;
    case 3:
      modem_sync_timeout_stop();
      firstboot_stop_format_button();
      pSysInfo->blinkPeriodMs = 2000;
      status_led_request(LED_RED, LED_BLINK);
      config_after_sync_error(MOD_FIRSTBOOT);
      break;
    default:
      break;
  }
}

// ---- SD card ----------------------------------------------------------------------

void sd_return() {
  FLOG(LVL_INFO, "%s", event_name(EVENT_MODEM_REQ_RET_SD_CONTROL));
  // Does nothing for a card that is not lent. If the take-back fails, the card still counts as
  // lent and the Modem gets no answer.
  if (rt->sd_with_modem.load() == 0 || sd_reclaim_from_modem() != 0) return;
  set_locked(rt->sd_with_modem, static_cast<std::uint8_t>(0));
  FLOG(LVL_INFO, "USB UNMOUNTED FROM MODEM");
  answer_modem(MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL);
  // shutdown_answer waits while this is set, so the clean-up can finish before POWERDOWN.
  set_locked(rt->sd_cleanup_request, static_cast<std::uint8_t>(1));
  logs_archive_to_sd();
}

bool format_in_the_way() { return format_button_held.load() != 0 || format_requested.load() != 0; }

// Works out the answer to a request for the card and, if nothing stands in the way, lends it. The
// format and button flags are read several times because they can change during the slow steps in
// between.
std::uint32_t sd_request_outcome() {
  if (format_in_the_way() || rt->sd_monitor_busy.load() != 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  // Runs until it has succeeded once. A failure does not return here: the card is still examined,
  // so a missing card is reported as such and not as busy.
  if (rt->usb_init_done.load() == 0) {
    if (usb_gadget_identity() == 0) {
      FLOG(LVL_DEBUG, "USB mount init done");
      set_locked(rt->usb_init_done, 1);
    } else {
      FLOG(LVL_ERR, "USB mount init failed");
      set_locked(rt->usb_init_done, 0);
    }
    if (format_in_the_way()) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  // A repeated request for a lent card succeeds without a second export, and without the card
  // checks below, which are for a card the camera still holds.
  if (rt->sd_with_modem.load() != 0) {
    FLOG(LVL_INFO, "SD CARD WITH MODEM");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS;
  }
  sd_init();
  sd_check();
  // Has to come before the export, while the camera can still write to the card.
  logs_archive_to_sd();
  const std::int32_t st = pSysInfo->sd_status.load();
  if (st == SD_NOT_INSERTED) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED;
  if (st == SD_ERROR || st == SD_PARTITION_UNAVAILABLE) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR;
  if (rt->usb_init_done.load() != 1) {
    FLOG(LVL_INFO, "USB NOT MOUNTED");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  const bool capture = rt->capture_ongoing.load() == 1;
  // A running capture with use_secondary 0 makes the card busy. With use_secondary set it is lent
  // only if move_files_pending is set too; otherwise the answer is the error below.
  if (capture && rt->use_secondary.load() == 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  if (format_in_the_way()) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  if (capture && rt->move_files_pending.load() == 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR;
  // Flushes cached writes to the card before the Modem gets access to it.
  run_shell("sync");
  if (sd_export_to_modem() != 0) {
    FLOG(LVL_INFO, "USB NOT MOUNTED");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  // Set only after the export has worked, because sd_return and the format guards take this flag
  // as proof that the card is lent.
  set_locked(rt->sd_with_modem, static_cast<std::uint8_t>(1));
  FLOG(LVL_INFO, "USB MOUNTED TO MODEM");
  return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS;
}

void sd_request() {
  FLOG(LVL_INFO, "%s", event_name(EVENT_MODEM_REQ_GET_SD_CONTROL));
  answer_modem(sd_request_outcome());
}

// A card format in the way of another: the format button (held, or its
// format requested), a lent card, a busy SD monitor or a format running.
bool card_work_in_the_way() {
  return format_in_the_way() || rt->sd_with_modem.load() != 0 || rt->sd_monitor_busy.load() != 0 ||
         rt->format_ongoing.load() != 0;
}

std::uint32_t format_run() {
  // Held for the whole run so that card_work_in_the_way turns away another format; both outcomes
  // reach the line that clears it.
  set_locked(rt->format_ongoing, static_cast<std::uint8_t>(1));
  FLOG(LVL_INFO, "Format Ongoing");
  FLOG(LVL_INFO, "Setting SD LED green : BLINK");
  sd_leds_ok_blink();
  // No outcome of its own for a success at the first attempt.
  std::uint32_t outcome = MODEM_ASYNC_RESP_UNKNOWN;
  bool ok = false;
  // Stops at the first success. If attempt 1 fails and attempt 2 works, the outcome stays
  // MODEM_ASYNC_RESP_FORMATTING_AT_TRIES; after three failures it is replaced by
  // MODEM_ASYNC_RESP_FORMATTING_FAIL.
  for (int n = 1; n <= kFormatAttempts && !ok; ++n) {
    ok = sd_format() == 0;
    if (!ok) {
      FLOG(LVL_INFO, "MODEM_ASYNC_RESP_FORMATTING_AT_TRIES in sd format TRIES: %d", n);
      outcome = MODEM_ASYNC_RESP_FORMATTING_AT_TRIES;
    }
  }
  if (ok) {
    run_shell("sync");
    platform::sleep_ms(1000);
    FLOG(LVL_INFO, "SD Format Success");
    FLOG(LVL_INFO, "Setting SD LED green : ON");
    sd_leds_ok_on();
    FLOG(LVL_INFO, " SD Card Formatted Successfully");
  } else {
    FLOG(LVL_ERR, "MODEM_ASYNC_RESP_FORMATTING_FAIL");
    FLOG(LVL_ERR, "SD Format Failed");
    FLOG(LVL_INFO, "Setting SD LED red : BLINK");
    outcome = MODEM_ASYNC_RESP_FORMATTING_FAIL;
    sd_leds_error_blink();
    status_led_request(LED_RED, LED_ON);
  }
  set_locked(rt->format_ongoing, static_cast<std::uint8_t>(0));
  return outcome;
}

// Chooses the answer from the two activation flags, the request value and the partition count. A
// format runs in one case only: both flags non-zero, request value 4, a partition count other than
// 2 and no other card work.
std::uint32_t format_outcome() {
  const int parts = sd_partition_count();
  const int v = pSysInfo->validation_active.load();
  const int f = pSysInfo->sdformat_active.load();
  const std::int32_t r = rt->format_request_value.load();
  if (v == 0) {
    if (r == 1) return MODEM_ASYNC_RESP_BYPASS_VALIDATION;
    if (r == 2) return MODEM_ASYNC_RESP_BYPASS_FORMATTING;
    // With validation off nothing is formatted; the card is only examined. Both flags 0, request
    // 0, a ready card and 2 partitions give the already formatted answer, and anything else here
    // ends as unknown.
    if (r == 0 && f == 0 && !card_work_in_the_way()) {
      sd_init();
      if (sd_check() == SD_READY && parts == 2) {
        FLOG(LVL_INFO, "MODEM_ASYNC_RESP_ALREADY_FORMATTED");
        return MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED;
      }
    }
    return MODEM_ASYNC_RESP_UNKNOWN;
  }
  if (f == 0) return MODEM_ASYNC_RESP_BYPASS_FORMATTING;
  if (r == 2) return MODEM_ASYNC_RESP_BYPASS_FORMATTING;
  if (r != 4) return MODEM_ASYNC_RESP_UNKNOWN;
  if (parts == 2) {
    FLOG(LVL_INFO, "No need of formatting the sd card , since its already have dual partition");
    return MODEM_ASYNC_RESP_UNKNOWN;
  }
  // Tested last, right before the format, since a lent or busy card must not be formatted under
  // its user.
  if (card_work_in_the_way()) {
    FLOG(LVL_ERR, "SD format not run: the card is lent, busy or being formatted");
    return MODEM_ASYNC_RESP_UNKNOWN;
  }
  return format_run();
}

void sd_format_request() {
  FLOG(LVL_INFO, "%s", event_name(EVENT_MODEM_REQ_SD_FORMAT));
  // A format runs to its end inside this call, so the Modem hears the final result and the state
  // machine handles no other message until then.
  const std::uint32_t outcome = format_outcome();
  FLOG(LVL_INFO, "%s", modem_response_name(outcome));
  answer_modem(outcome);
}

}  // namespace

void firstboot_stop_format_button() {
  // The order of the tests matters: before the threads are started the exchange is not reached, so
  // an early call does not use up the one join.
  if (!format_threads_started.load() || format_button_joined.exchange(true)) return;
  // Must be set before the join, which would otherwise wait for a thread that has not been told to
  // stop.
  format_button_stop = 1;
  if (int e = pthread_join(format_button_thread_id, nullptr); e != 0) {
    FLOG(LVL_ERR, "pthread_join failed , format button thread : errno : %d", e);
  }
}

void sm_firstboot(QueueMessage m) {
  note_state_machine_thread();
  switch (m.code) {
    case EVENT_STATE_ENTRY:
      log_state_change();
      on_entry();
      break;
    case EVENT_MCU_RESPONSE:
      mcu_answer(m.response_id);
      break;
    case EVENT_MODEM_RESPONSE:
      modem_answer(m.response_id);
      break;
    case EVENT_MODEM_SVR_SYNC_STATUS:
      sync_status(m.response_id == MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS);
      break;
    case EVENT_MODEM_SET_RTC_DATE_TIME_REQ:
      FLOG(LVL_INFO, "%s", event_name(m.code));
      // Answered by the link already when fsck ran.
      if (m.response_id != MODEM_ASYNC_RESP_SET_RTC_DATE_TIME) answer_modem(MODEM_ASYNC_RESP_SET_RTC_DATE_TIME);
      send_mcu_async(MOD_FIRSTBOOT, MCU_REQ_SET_RTC_DATE_TIME);
      break;
    case EVENT_MODEM_REQ_RET_SD_CONTROL:
      sd_return();
      break;
    case EVENT_MODEM_REQ_GET_SD_CONTROL:
      sd_request();
      break;
    case EVENT_MODEM_REQ_SD_FORMAT:
      sd_format_request();
      break;
    default:
      break;
  }
}
