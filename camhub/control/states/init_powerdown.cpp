// INIT (clock, device information, camera state, then the state the MCU
// names) and POWERDOWN (Modem off, media moved, logs archived, card
// unmounted, ready to sleep).
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/startup.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "camhub/media/pipeline.h"
#include "platform/simtime.h"

namespace {

std::atomic<bool> powerdown_closed{false};

template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  SemLock lk(state_sem);
  field = v;
}

// The camera state of the MCU's answer: the decimal number at the start of
// the payload text; -1 when there is none.
long camera_state_of(const QueueMessage& m) {
  char text[sizeof m.payload + 1] = {};
  for (std::size_t i = 0; i < sizeof m.payload && m.payload[i] != '\0'; ++i) text[i] = m.payload[i];
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || errno != 0) return -1;
  return v;
}

// The camera state of a first boot: sensor down, LEDs blinking, the format
// threads. False when a thread could not be started (logged).
bool init_firstboot() {
  sensor_power_down("Sensor_Power_Down_F");
  led_set_level(1, 0);
  pSysInfo->blinkPeriodMs = 1000;
  status_led_request(LED_GREEN, LED_BLINK);
  if (!format_threads_started) {
    if (int r = pthread_create(&format_button_thread_id, state_thread_attr(), format_button_monitor_thread, nullptr);
        r != 0) {
      app_log(MOD_INIT, LVL_ERR, "SD Format button Thread Creation Failed.... Exiting from the Application...errno : %d",
              r);
      return false;
    }
    if (int r = pthread_create(&sd_format_thread_id, state_thread_attr(), sd_format_thread, nullptr); r != 0) {
      app_log(MOD_INIT, LVL_ERR,
              "SD Enable Format button Thread Creation Failed.... Exiting from the Application...errno : %d", r);
      return false;
    }
    format_threads_started = true;
  }
  SemLock lk(state_sem);
  rt->capture_trigger = 0;
  rt->sync_type = 0;
  return true;
}

// The capture of this wake: its trigger, onto the primary partition.
void capture_on_primary(std::int32_t trigger) {
  SemLock lk(state_sem);
  rt->capture_trigger = trigger;
  rt->use_secondary = 0;
}

void init_camera_state(const QueueMessage& m) {
  long cs = camera_state_of(m);
  if (cs < STATE_FIRSTBOOT || cs > STATE_POWERDOWN) {
    // No handler exists for such a state: the wake ends instead.
    app_log(MOD_INIT, LVL_ERR, "MCU to ISP - MCU_RESP_GET_CAMERA_STATE STATE : invalid (%ld), GOING TO POWERDOWN", cs);
    change_state(STATE_POWERDOWN);
    return;
  }
  const char* name = state_name(cs);
  app_log(MOD_INIT, LVL_INFO, "MCU to ISP - MCU_RESP_GET_CAMERA_STATE STATE : %s", name + 6);  // without "STATE_"
  std::int32_t next = static_cast<std::int32_t>(cs);
  switch (next) {
    case STATE_FIRSTBOOT:
      if (!init_firstboot()) return;
      break;
    case STATE_SYNC: {
      SemLock lk(state_sem);
      rt->sync_type = 1;
      if (pSysInfo->cap_on_nxt_sync != 0 && pSysInfo->capture_mode != 2) rt->capture_on_sync = 1;
      break;
    }
    case STATE_SYNCDAILY: {
      SemLock lk(state_sem);
      rt->sync_type = 2;
      if (pSysInfo->cap_on_nxt_sync != 0 && pSysInfo->sync_frequency == 0 && pSysInfo->capture_mode != 2)
        rt->capture_on_sync = 1;
      break;
    }
    case STATE_CAPTUREDETECTION:
      if (rt->boot_reason != 1) {
        app_log(MOD_INIT, LVL_INFO, "CAMERA STATE AND BOOT REASON MISMATCH OCCURRED GOING TO POWERDOWN");
        next = STATE_POWERDOWN;
        break;
      }
      capture_on_primary(1);
      break;
    case STATE_CAPTURETIMELAPSE:
      capture_on_primary(2);
      break;
    case STATE_CAPTURETEST:
      led_set_level(1, 0);
      pSysInfo->blinkPeriodMs = 1000;
      capture_on_primary(3);
      break;
    case STATE_INSTANTREQUEST: {
      SemLock lk(state_sem);
      rt->sync_type = 1;
      break;
    }
    default:  // INIT again or POWERDOWN
      break;
  }
  change_state(next);
}

// ---- POWERDOWN ----------------------------------------------------------------

bool waiting_for_work() {
  return rt->sd_cleanup_request != 0 || rt->capture_ongoing == 1 || format_requested != 0 ||
         capture_runs_in_flight > 0;
}

void powerdown_leds_off(bool forced) {
  app_log(MOD_PWR_DWN, LVL_INFO, forced ? "Setting test LED : OFF" : "Setting Test LED : OFF");
  led_set_off(warning_led);
  app_log(MOD_PWR_DWN, LVL_INFO, forced ? "Setting ALL SIGNAL LEDs : OFF" : "Setting all signal LEDs : OFF");
  led_off(LED_GROUP_SIGNAL);
  app_log(MOD_PWR_DWN, LVL_INFO, "Setting all battery LEDs : OFF");
  led_off(LED_GROUP_BATTERY);
  app_log(MOD_PWR_DWN, LVL_INFO, "Setting SD LED : OFF");
  led_off(LED_GROUP_SD);
}

void unmount_if(int state, const char* dir, bool forced) {
  if (state != SD_READY) return;
  char d[256];
  if (shell_path(dir, d, sizeof d) != 0) return;
  run_shellf(forced ? "umount -f %s" : "umount  %s", d);
}

// The closing steps; once per POWERDOWN entry even when the Modem's answer
// comes twice. `forced`: after the Modem's power-off answer.
void powerdown_close(bool forced) {
  if (powerdown_closed.exchange(true)) return;
  if (rt->move_files_pending != 0 && sd_primary_state() == SD_READY) {
    app_log(MOD_PWR_DWN, LVL_INFO, "Started moving files from Secondary to Primary");
    // Nothing is deleted on the secondary partition unless its copy worked.
    if (move_secondary_media() >= 0) {
      app_log(MOD_PWR_DWN, LVL_INFO, "Moved files from Secondary to Primary");
      set_locked(rt->move_files_pending, static_cast<std::uint8_t>(0));
    } else {
      app_log(MOD_PWR_DWN, LVL_ERR, "Moving files from Secondary to Primary failed, kept on the secondary partition");
    }
  }
  logs_archive_to_sd();
  run_shell("sync");
  // Reboot-log lines kept in flash go to the card while it is still mounted.
  collect_reboot_logs();
  unmount_if(sd_secondary_state(), "/sdcard/secondary", forced);
  unmount_if(sd_primary_state(), "/sdcard/primary", forced);
  if (!forced) platform::sleep_ms(1000);
  send_mcu(MOD_PWR_DWN, MCU_REQ_SET_ISP_READY_TO_SLEEP);
  const std::int32_t prev = rt->prev_state;
  if (prev == STATE_CAPTURETEST || prev == STATE_FIRSTBOOT || rt->test_mode != 0) powerdown_leds_off(forced);
}

// The end of a capture that came while POWERDOWN waited for it: its common
// step (the MCU told of a capture error, media moved after a done) runs
// before the closing steps, as the server loop would have run it; the power
// goes before the loop could. Other messages keep their order in the queue.
void take_capture_ends() {
  std::vector<QueueMessage> others;
  QueueMessage m{};
  while (queue_receive(camhub_queue_fd, m) == 1) {
    if (m.code == EVENT_CAP_ERROR || m.code == EVENT_CAP_DONE) {
      app_log(MOD_PWR_DWN, LVL_INFO, "%s", event_name(m.code));
      sm_pre_dispatch(m);
    } else {
      others.push_back(m);
    }
  }
  for (const auto& o : others) post_event(o, "\r\n Error : mq_send (sys q): ");
}

void powerdown_entry() {
  powerdown_closed = false;
  const std::int32_t prev = rt->prev_state;
  if (rt->cap_error_reboot == 0 && rt->wdm_reboot == 0 && prev == STATE_FIRSTBOOT) {
    std::time_t now = local_epoch_now();
    if (now == static_cast<std::time_t>(-1)) {
      app_log(MOD_PWR_DWN, LVL_INFO, "Could not fetch correct time for reboot log.");
      now = 0;
    }
    reboot_log_write(REBOOT_SRC_ISP, REBOOT_INITIAL_BOOT, now);
  }
  // The card clean-up, a running capture and a format end first; a bound
  // keeps a stuck one from holding the camera awake. The clean-up is asked
  // once the capture has ended: a capture still running may not have
  // mounted the card yet (the clean-up would pass it by) and has not yet
  // taken its space.
  bool cleanup = prev != STATE_FIRSTBOOT && prev != STATE_SYNC && format_requested == 0;
  const auto capture_running = [] { return rt->capture_ongoing == 1 || capture_runs_in_flight > 0; };
  const std::int64_t begin = platform::mono_ms();
  while (true) {
    if (cleanup && !capture_running()) {
      cleanup = false;
      if (format_requested == 0) set_locked(rt->sd_cleanup_request, static_cast<std::uint8_t>(1));
    }
    if (!cleanup && !waiting_for_work()) break;
    if (platform::mono_ms() - begin >= state_work_wait_ms.load()) {
      app_log(MOD_PWR_DWN, LVL_ERR, "Still waiting after %d s (clean-up %d, capture %d, format %d): going on",
              static_cast<int>(state_work_wait_ms.load() / 1000), rt->sd_cleanup_request.load(),
              rt->capture_ongoing.load(), format_requested.load());
      break;
    }
    platform::sleep_ms(1);
  }
  take_capture_ends();
  const bool modem_on = rt->modem_on != 0;
  const bool instant = pSysInfo->instantModeActive != 0;
  if ((modem_on && !instant) || prev == STATE_FIRSTBOOT) platform::sleep_ms(5000);

  if (prev == STATE_CAPTURETEST || prev == STATE_FIRSTBOOT || rt->test_mode != 0) {
    if (prev == STATE_FIRSTBOOT && rt->cap_error_reboot == 0 && !(rt->wdm_reboot != 0 && pSysInfo->wdLEDStatus != 0) &&
        sd_error_led.mode == LED_OFF && pSysInfo->kest_model != 6) {
      app_log(MOD_PWR_DWN, LVL_INFO, "Setting test LED : Blink for 10 seconds");
      led_set_counted_blink(warning_led, 10);
    }
    if (no_signal_blink == 1 && prev == STATE_FIRSTBOOT) status_led_request(LED_RED, LED_ON);
  }

  if (modem_on) {
    platform::sleep_ms((!instant || prev == STATE_FIRSTBOOT) ? 10000 : 2000);
    send_mcu(MOD_PWR_DWN, MCU_REQ_SET_MODEM_POWER_STATE_OFF);
    return;
  }
  powerdown_close(false);
}

}  // namespace

void sm_init(QueueMessage m) {
  note_state_machine_thread();
  if (m.code == EVENT_STATE_ENTRY) {
    log_state_change();
    send_mcu(MOD_INIT, MCU_REQ_GET_RTC_DATE_TIME);
    return;
  }
  if (m.code != EVENT_MCU_RESPONSE) return;
  switch (m.response_id) {
    case MCU_RESP_GET_RTC_DATE_TIME:
      log_mcu_answer(MOD_INIT, m.response_id);
      if (rt->rtc_valid == 0) {
        send_mcu(MOD_INIT, MCU_REQ_GET_RTC_DATE_TIME);
      } else {
        set_locked(rt->time_valid, static_cast<std::uint8_t>(1));
        send_mcu(MOD_INIT, MCU_REQ_GET_DEVICE_INFO);
      }
      break;
    case MCU_RESP_GET_DEVICE_INFO:
      log_mcu_answer(MOD_INIT, m.response_id);
      send_mcu(MOD_INIT, MCU_REQ_GET_CAMERA_STATE);
      break;
    case MCU_RESP_GET_CAMERA_STATE:
      init_camera_state(m);
      break;
    default:
      break;
  }
}

void sm_powerdown(QueueMessage m) {
  note_state_machine_thread();
  if (m.code == EVENT_STATE_ENTRY) {
    log_state_change();
    powerdown_entry();
    return;
  }
  if (m.code != EVENT_MCU_RESPONSE) return;
  if (m.response_id == MCU_RESP_SET_MODEM_POWER_STATE) {
    log_mcu_answer(MOD_PWR_DWN, m.response_id);
    app_log(MOD_PWR_DWN, LVL_INFO, "rt->capture_ongoing : %d", rt->capture_ongoing.load());
    powerdown_close(true);
  } else if (m.response_id == MCU_RESP_SET_ISP_READY_TO_SLEEP) {
    log_mcu_answer(MOD_PWR_DWN, m.response_id);
  }
}
