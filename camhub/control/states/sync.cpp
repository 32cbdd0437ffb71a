// SYNC and SYNCDAILY (one handler; they differ only in the sync type sent),
// and the Modem-sync time-out that ends a synchronisation without signal.
//
// The start-up chain asks the MCU for day/night, ADC and fuel gauge, powers
// the Modem and tells it the sync type; the Modem then synchronises and
// borrows the card meanwhile. Its last sync status starts the end chain:
// media captured meanwhile move to the primary partition (then UPLOAD), the
// cloud's camera configuration goes to the MCU, and SHUTDOWN's answer leads
// to POWERDOWN. Captures during a synchronisation go to the secondary
// partition of a two-partition card only.
#include <cerrno>
#include <cstdio>

#include "camhub/control/app_log.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/startup.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "camhub/media/naming.h"
#include "camhub/media/photo.h"
#include "platform/simtime.h"

std::atomic<std::int32_t> modem_timeout_seconds{0};

namespace {

constexpr std::int64_t kTimeoutPollMs = 100;
constexpr std::int64_t kTimeoutTickMs = 1000;

template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  SemLock lk(state_sem);
  field = v;
}

void set_flag(Flag& f, int v) { set_locked(f, static_cast<std::uint8_t>(v)); }

// An answer to the Modem (code 103-120): posted as it is, not a request.
void answer_modem(std::uint32_t code) {
  QueueMessage m{};
  m.code = code;
  app_log(MOD_SYNC, LVL_INFO, "ISP to Modem - %s", modem_response_name(code));
  post_modem_message(m, "\r\n Error : mq_send (modem q): ");
}

void log_modem_answer(std::uint32_t response_id) {
  app_log(MOD_SYNC, LVL_INFO, "Modem to ISP - %s", modem_response_name(response_id));
}

bool capture_running() { return rt->capture_ongoing.load() == 1; }

// The sync type to the Modem. The synchronisation is bounded from here on:
// a Modem that never reports a status (not even SEARCHINGSIGNAL) is told to
// shut down by the time-out.
void send_sync_type() {
  send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_SYNC_TYPE);
  modem_sync_timeout_arm();
}

// ---- entry ---------------------------------------------------------------------

void entry() {
  const std::int32_t prev = rt->prev_state;
  if (prev >= STATE_CAPTUREDETECTION && prev <= STATE_INSTANTREQUEST) {
    run_shell("sync");
    if (rt->modem_in_instant_mode != 0) {
      app_log(MOD_SYNC, LVL_INFO, "Modem in instant mode - ignore query flow");
      modem_sync_timeout_arm();
      return;
    }
    app_log(MOD_SYNC, LVL_INFO, "ISP to Modem - MODEM_REQ_SET_SERVER_SYNC_TYPE %d", static_cast<int>(rt->sync_type.load()));
    send_sync_type();
    return;
  }
  if (dirty_check_done == 0) {
    const int gb = sd_card_size_gb();
    if (gb > 0 && gb < 256) {
      sd_init();
      sd_check();
      state_dirty_check(MOD_SYNC, false);
    }
  }
  send_mcu(MOD_SYNC, MCU_REQ_DAY_NIGHT);
}

// ---- MCU answers -----------------------------------------------------------------

void day_night() {
  {
    SemLock lk(state_sem);
    rt->jpeg_quality = rt->day_night_val == 0 ? pSysInfo->jpeg_quality_day.load() : pSysInfo->jpeg_quality_night.load();
    rt->resize_method = pSysInfo->resizeMethod.load();
  }
  if (rt->camera_busy == 0) ir_cut_set();
  if (rt->capture_on_sync != 0 && !capture_running()) {
    SemLock lk(state_sem);
    rt->capture_trigger = 4;
    rt->capture_video = pSysInfo->capture_mode == 1 ? 1 : 0;
    rt->use_secondary = 0;
    rt->capture_request = 1;
    rt->capture_ongoing = 1;
  }
  send_mcu(MOD_SYNC, MCU_REQ_GET_ADC_MONITORING_VALUES);
}

bool factory_reset_query_pending() { return rt->instant_query_pending != 0 && rt->queryType == 3; }

void mcu_answer(std::uint32_t response) {
  log_mcu_answer(MOD_SYNC, response);
  switch (response) {
    case MCU_RESP_DAY_NIGHT:
      day_night();
      break;
    case MCU_RESP_GET_ADC_MONITORING_VALUES:
      send_mcu(MOD_SYNC, MCU_REQ_GET_FUEL_GAUGE_VALUES);
      break;
    case MCU_RESP_GET_FUEL_GAUGE_VALUES:
      if (rt->fuel_gauge_valid == 0) {
        send_mcu(MOD_SYNC, MCU_REQ_GET_FUEL_GAUGE_VALUES);
        break;
      }
      if (rt->test_mode != 0) led_set_level(0, 0);
      battery_level_shown = 1;
      if (rt->modem_on == 0) {
        app_log(MOD_SYNC, LVL_INFO, "ISP to Modem - MCU_REQ_SET_MODEM_POWER_STATE_ON");
        post_mcu_request(MCU_REQ_SET_MODEM_POWER_STATE_ON, "\r\n Error : mq_send (mcu q): ");
      } else if (rt->sync_type_acked == 0) {
        // Already on: no power-on answer will come to send the sync type.
        send_sync_type();
      }
      break;
    case MCU_RESP_SET_MODEM_POWER_STATE:
      if (rt->modem_on == 0) break;
      set_flag(rt->modem_power_acked, 1);
      send_sync_type();
      break;
    case MCU_RESP_SET_RTC_DATE_TIME:
      set_flag(rt->rtc_set_acked, 1);
      break;
    case MCU_RESP_SET_CAMERA_CONFIG:
      // A reset run by the instant worker is answered with its own result.
      if (factory_reset_query_pending() && instant_query_config_applied()) break;
      if (factory_reset_query_pending()) {
        {
          SemLock lk(state_sem);
          rt->factory_reset_ongoing = 0;
          rt->instant_query_status = 2;
          rt->queryProcessed = 1;
          rt->queryResult = 1;
        }
        answer_modem(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY);
        break;
      }
      set_flag(rt->factory_reset_ongoing, 0);
      send_mcu(MOD_SYNC, MCU_REQ_SET_BATTERY_PROTECTION);
      break;
    case MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE:
      // The end of the configuration a PAUSE query of the worker fetched.
      instant_query_config_applied();
      if (rt->rtc_set_acked == 0 && mcu_pending_async_request == MCU_REQ_SET_RTC_DATE_TIME) {
        send_mcu_async(MOD_SYNC, MCU_REQ_SET_RTC_DATE_TIME);
      }
      send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
      break;
    default:  // the rest of the configuration chain
      if (const std::uint32_t next = mcu_config_next(response); next != 0) send_mcu(MOD_SYNC, next);
      break;
  }
}

// ---- captures during a synchronisation ---------------------------------------------

// Starts a capture onto the secondary partition, its media to move later.
void start_secondary_capture(std::int32_t trigger) {
  SemLock lk(state_sem);
  rt->capture_trigger = trigger;
  rt->use_secondary = 1;
  rt->capture_request = 1;
  rt->move_files_pending = 1;
  rt->capture_ongoing = 1;
}

void notification_answer(std::uint32_t code) {
  QueueMessage m{};
  m.code = code;
  post_mcu_message(m, code == MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE ? "\r\n Error : mq_send : "
                                                                    : "\r\n Error : mq_send (mcu q): ");
}

void capture_event(std::uint32_t code) {
  app_log(MOD_SYNC, LVL_INFO, "%s", event_name(code));
  const bool two = sd_partition_count() == 2;
  // The query's capture counts as running until its end is seen.
  const bool running = capture_running() || instant_capture_awaited();
  const bool format = format_requested != 0;
  const bool reset = rt->factory_reset_ongoing != 0;
  switch (code) {
    case EVENT_MCU_TEST:
      {
        SemLock lk(state_sem);
        rt->test_capture = 1;
        rt->test_mode = 1;
      }
      if (two && !running && !format) {
        start_secondary_capture(3);
      } else if (running) {
        app_log(MOD_SYNC, LVL_INFO, "Rejected Test Capture: Another Capture Ongoing");
      } else if (format) {
        app_log(MOD_SYNC, LVL_INFO, "Rejected Test Capture: Format Ongoing");
      }
      notification_answer(MCU_RESP_ASYNC_NOTIFICATION_TEST);
      break;
    case EVENT_MCU_PIR:
      // Trigger and partition change only when this capture starts: a
      // running capture keeps writing where it began.
      if (two && !running && !format && !reset) {
        start_secondary_capture(1);
        warning_led_set_trigger(1);
      } else if (running) {
        set_flag(rt->warning_led_armed, 0);
        app_log(MOD_SYNC, LVL_INFO, "Rejected PIR Capture: Another Capture Ongoing");
      } else if (format) {
        set_flag(rt->warning_led_armed, 0);
        app_log(MOD_SYNC, LVL_INFO, "Rejected PIR Capture: Format Ongoing");
      }
      notification_answer(MCU_RESP_ASYNC_NOTIFICATION_PIR);
      break;
    default:  // EVENT_MCU_TIMELAPSE
      if (two && !running && !reset) start_secondary_capture(2);
      notification_answer(MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE);
      break;
  }
}

// ---- sync status -------------------------------------------------------------------

// SUCCESSFUL with no media to move (or none moved).
void end_without_move() {
  if (rt->modem_online != 0) {
    set_flag(rt->modem_online, 0);
    send_modem(MOD_SYNC, MODEM_REQ_GET_CAMERA_CONFIGURATION);
  } else if (rt->modem_in_instant_mode != 0) {
    send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
  } else {
    // Nothing to send: the Modem may still go on; if it does not, the
    // time-out ends the synchronisation.
    modem_sync_timeout_arm();
  }
}

void end_of_sync() {
  if (rt->move_files_pending == 0) {
    end_without_move();
    return;
  }
  wait_while_busy(MOD_SYNC, capture_running, 1, "the capture");
  if (sd_primary_state() == SD_READY) {
    app_log(MOD_SYNC, LVL_INFO, "MOVE FILES FROM SEC TO PRI START");
    // Copied, synced, and only then deleted from the secondary partition.
    const int moved = move_secondary_media();
    if (moved < 0) {
      // The media stay where they are, still pending (POWERDOWN tries
      // again); nothing new to upload.
      app_log(MOD_SYNC, LVL_ERR, "Moving files from Secondary to Primary failed, kept on the secondary partition");
      set_flag(rt->modem_online, 0);
      send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
      return;
    }
    if (moved == 0) {
      // Nothing moved: a capture still writes to the secondary partition
      // (its media stay pending and move at the next chance, POWERDOWN at
      // the latest), or there was nothing there. No UPLOAD for it.
      if (!capture_running()) set_flag(rt->move_files_pending, 0);
      app_log(MOD_SYNC, LVL_INFO, "MOVE FILES FROM SEC TO PRI NOT DONE");
      end_without_move();
      return;
    }
    app_log(MOD_SYNC, LVL_INFO, "MOVE FILES FROM SEC TO PRI DONE");
    set_flag(rt->move_files_pending, 0);
    send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD);
    set_flag(rt->modem_online, 1);
    return;
  }
  {
    SemLock lk(state_sem);
    rt->move_files_pending = 0;
    rt->modem_online = 0;
  }
  send_modem(MOD_SYNC, MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
}

const char* const kSyncStatusName[] = {"SEARCHINGSIGNAL", "INPROGRESS", "SUCCESSFUL", "ERROR", "UNKNOWN"};

void sync_status() {
  std::int32_t s = rt->server_sync_status;
  if (s < 0 || s > 4) s = 4;
  app_log(MOD_SYNC, s == 3 ? LVL_ERR : LVL_INFO, "Modem to ISP - SERVER SYNC STATUS : %s", kSyncStatusName[s]);
  switch (s) {
    case 0:
      modem_sync_timeout_arm();
      break;
    case 1:
      app_log(MOD_SYNC, LVL_INFO, "Signal strength : %lu",
              static_cast<unsigned long>(static_cast<std::uint32_t>(pSysInfo->signal_strength.load())));
      set_flag(rt->modem_online, 1);
      modem_sync_timeout_stop();
      if (rt->test_mode != 0) led_set_level(1, 1);
      signal_level_shown = 1;
      break;
    case 2:
      modem_sync_timeout_stop();
      end_of_sync();
      break;
    case 3:
      modem_sync_timeout_stop();
      config_after_sync_error(MOD_SYNC);
      break;
    default:
      break;
  }
}

// ---- Modem answers -------------------------------------------------------------------

void modem_answer(std::uint32_t response) {
  log_modem_answer(response);
  switch (response) {
    case MODEM_RESP_SET_SERVER_SYNC_TYPE:
      set_flag(rt->sync_type_acked, 1);
      send_modem(MOD_SYNC, MODEM_REQ_GET_CRYPTO_PASSWORD);
      break;
    case MODEM_RESP_GET_CAMERA_CONFIGURATION:
      send_mcu(MOD_SYNC, MCU_REQ_SET_PIR_CONFIG);
      break;
    case MODEM_RESP_SET_SERVER_NEXT_ACTION: {
      if (rt->next_action_shutdown == 0) break;  // the answer to UPLOAD
      wait_while_busy(
          MOD_SYNC, [] { return rt->sd_cleanup_request != 0 || capture_running() || format_requested != 0; }, 1,
          "the clean-up, a capture or a format");
      modem_sync_timeout_stop();
      SemLock lk(state_sem);
      rt->prev_state = rt->state.load();
      rt->state = STATE_POWERDOWN;
      rt->state_changed = 1;
      break;
    }
    default:
      break;
  }
}

// ---- the card ---------------------------------------------------------------------

void sd_return() {
  app_log(MOD_SYNC, LVL_INFO, "EVENT_MODEM_REQ_RET_SD_CONTROL");
  set_flag(rt->sd_control_busy, 1);
  if (rt->sd_with_modem != 0) {
    if (sd_reclaim_from_modem() == 0) {
      set_flag(rt->sd_with_modem, 0);
      app_log(MOD_SYNC, LVL_INFO, "USB UNMOUNTED FROM MODEM");
    } else {
      app_log(MOD_SYNC, LVL_ERR, "SD card not taken back from the Modem");
    }
  }
  answer_modem(MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL);
  set_flag(rt->sd_cleanup_request, 1);
  logs_archive_to_sd();
  set_flag(rt->sd_control_busy, 0);
}

void remount(const char* dev, const char* dir) {
  char d[256], m[256];
  if (shell_path(dev, d, sizeof d) != 0 || shell_path(dir, m, sizeof m) != 0) return;
  run_shellf("umount %s", m);
  run_shellf("mount -o noatime -o usefree %s %s", d, m);
}

// The answer to the Modem's card request (103-106).
std::uint32_t sd_request_answer() {
  if (format_requested != 0 || rt->sd_monitor_busy != 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  if (rt->usb_init_done == 0) {
    if (usb_gadget_identity() == 0) {
      app_log(MOD_SYNC, LVL_INFO, "USB mount init done");
      set_locked(rt->usb_init_done, 1);
    } else {
      app_log(MOD_SYNC, LVL_ERR, "USB mount init failed");
      set_locked(rt->usb_init_done, 0);
    }
    if (format_requested != 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  if (rt->sd_with_modem != 0) {
    app_log(MOD_SYNC, LVL_INFO, "SD CARD WITH MODEM");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS;
  }
  // sd_init checks the card once per boot; the state is the last check's.
  sd_init();
  if (rt->sd_state == SD_READY && media_counter_valid == 0) {
    int parts = sd_partition_count();
    if (parts != 2) {
      platform::sleep_ms(500);
      parts = sd_partition_count();
    }
    if (parts == 2) {
      remount("/dev/mmcblk0p1", "/sdcard/primary");
      remount("/dev/mmcblk0p2", "/sdcard/secondary");
    }
    if (save_last_file_fldr_val() != 0) app_log(MOD_SYNC, LVL_ERR, "Error in save_last_file_fldr_val");
    media_counter_valid = 1;
  }
  sd_check();
  logs_archive_to_sd();
  const std::int32_t st = pSysInfo->sd_status;
  if (st == SD_NOT_INSERTED) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED;
  if (st == SD_ERROR || st == SD_PARTITION_UNAVAILABLE) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR;
  if (rt->usb_init_done != 1) {
    app_log(MOD_SYNC, LVL_INFO, "USB NOT MOUNTED");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  if (capture_running()) {
    if (rt->use_secondary == 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
    if (rt->move_files_pending == 0) return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR;
  }
  run_shell("sync");
  if (sd_export_to_modem() != 0) {
    app_log(MOD_SYNC, LVL_INFO, "USB NOT MOUNTED");
    return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY;
  }
  set_flag(rt->sd_with_modem, 1);
  app_log(MOD_SYNC, LVL_INFO, "USB MOUNTED TO MODEM");
  return MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS;
}

void sd_request() {
  app_log(MOD_SYNC, LVL_INFO, "EVENT_MODEM_REQ_GET_SD_CONTROL");
  set_flag(rt->sd_control_busy, 1);
  answer_modem(sd_request_answer());
  set_flag(rt->sd_control_busy, 0);
}

// ---- end of a capture, Modem requests ------------------------------------------------

// Only the capture a CAPTURE query started answers it, once: the end of
// another capture (a PIR capture that ran when the query came, or whose
// end comes while the query's capture runs) leaves the query alone.
void capture_end(bool done) {
  if (!done) {
    app_log(MOD_SYNC, LVL_ERR, "EVENT_CAP_ERROR");
  } else if (!capture_running()) {
    {
      SemLock lk(state_sem);
      rt->capture_trigger = 0;
      rt->test_capture = 0;
    }
    app_log(MOD_SYNC, LVL_INFO, "EVENT_CAP_DONE");
  } else {
    app_log(MOD_SYNC, LVL_INFO, "PREV EVENT : CAP_DONE : ONGOING ANOTHER CAPTURE");
  }
  if (!capture_running()) instant_query_capture_ended(done);
  drop_page_cache_if_low();
}

void instant_query() {
  const std::int32_t st = rt->instant_query_status;
  if (st == 2 || st == 3) {
    {
      SemLock lk(state_sem);
      rt->instant_query_pending = 1;
      rt->instant_query_status = 0;
    }
    instant_request_wake();
    return;
  }
  app_log(MOD_SYNC, LVL_INFO, "Should not reach here ,as processed query will get overwritten");
  {
    SemLock lk(state_sem);
    rt->queryProcessed = 0;
    rt->queryResult = 0;
  }
  answer_modem(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY);
}

}  // namespace

void modem_sync_timeout_arm() {
  SemLock lk(state_sem);
  rt->modem_timeout_cancel = 1;
  rt->modem_timeout_start = 1;
  modem_timeout_seconds = kModemSyncTimeoutS;
}

void modem_sync_timeout_stop() {
  // A start not yet taken is dropped too: it would count again after
  // the cancel.
  SemLock lk(state_sem);
  rt->modem_timeout_cancel = 1;
  rt->modem_timeout_start = 0;
}

void* modem_sync_timeout_thread(void* quit) {
  auto* q = static_cast<std::atomic<bool>*>(quit);
  auto quitting = [q] { return q != nullptr && q->load(); };
  app_log(MOD_SYNC, LVL_INFO, "Modem Sync timeout thread Created");
  while (!quitting()) {
    if (rt->modem_timeout_start == 0) {
      platform::sleep_ms(kTimeoutPollMs);
      continue;
    }
    // The count is this thread's own: a restart while it counts sets the
    // flags, never the count.
    std::int32_t length = 0;
    {
      SemLock lk(state_sem);
      rt->modem_timeout_start = 0;
      rt->modem_timeout_cancel = 0;
      length = modem_timeout_seconds.load();
    }
    if (length < 1) length = 1;
    app_log(MOD_SYNC, LVL_INFO, "Modem Sync timeout started");
    // One-second steps against the end on the device clock: the count
    // does not drift by the time each step takes beyond its sleep.
    const std::int64_t end = platform::mono_ms() + static_cast<std::int64_t>(length) * kTimeoutTickMs;
    bool expired = false;
    while (rt->modem_timeout_cancel == 0 && !quitting()) {
      const std::int64_t left = end - platform::mono_ms();
      if (left <= 0) {
        expired = true;
        break;
      }
      platform::sleep_ms(left < kTimeoutTickMs ? left : kTimeoutTickMs);
    }
    if (expired) {
      app_log(MOD_SYNC, LVL_INFO, "Timeout ! : No signal received after %d seconds", static_cast<int>(length));
      const std::int32_t s = rt->state;
      if (s == STATE_CAPTURETEST || s == STATE_FIRSTBOOT || rt->test_mode != 0) {
        app_log(MOD_SYNC, LVL_INFO, "Signal LED 1 blink for 5 seconds");
        for (int i = 1; i < 5; ++i) led_set_off(signal_led[i]);
        led_set_counted_blink(signal_led[0], 5);
        no_signal_blink = 1;
      }
      if (s == STATE_POWERDOWN) {
        // The synchronisation already ended.
        app_log(MOD_SYNC, LVL_INFO, "Modem Sync timeout in POWERDOWN: nothing sent");
      } else {
        app_log(MOD_SYNC, LVL_INFO, "ISP to Modem - MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN");
        post_modem_request(MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN, "\r\n Error : mq_send (modem q): ");
      }
    }
    app_log(MOD_SYNC, LVL_INFO, "Cancelled Modem Timeout!!!");
  }
  return nullptr;
}

void sm_sync(QueueMessage m) {
  note_state_machine_thread();
  switch (m.code) {
    case EVENT_STATE_ENTRY:
      log_state_change();
      entry();
      break;
    case EVENT_MCU_RESPONSE:
      mcu_answer(m.response_id);
      break;
    case EVENT_MCU_TEST:
    case EVENT_MCU_PIR:
    case EVENT_MCU_TIMELAPSE:
      capture_event(m.code);
      break;
    case EVENT_MODEM_SVR_SYNC_STATUS:
      sync_status();
      break;
    case EVENT_MODEM_RESPONSE:
      modem_answer(m.response_id);
      break;
    case EVENT_MODEM_REQ_RET_SD_CONTROL:
      sd_return();
      break;
    case EVENT_MODEM_REQ_GET_SD_CONTROL:
      sd_request();
      break;
    case EVENT_CAP_ERROR:
      capture_end(false);
      break;
    case EVENT_CAP_DONE:
      capture_end(true);
      break;
    case EVENT_MODEM_SET_RTC_DATE_TIME_REQ:
      send_mcu_async(MOD_SYNC, MCU_REQ_SET_RTC_DATE_TIME);
      break;
    case EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ:
      instant_query();
      break;
    default:
      break;
  }
}
