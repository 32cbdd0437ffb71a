/*
 * Runs the camera side of the serial link to the MCU: queued messages become framed requests, and
 * received frames become shared state plus events for the rest of the program. mcu_manager_thread
 * opens the port and loops over mcu_manager_step, whose link_step calls mcu_send for a queue
 * message, mcu_receive_frame after a start byte and mcu_request_retry when the countdown runs out.
 * A tracked request leaves its id in mcu_pending_request and shortens the countdown; the matching
 * answer stretches it, which is what ends the resends. Handlers store values under state_sem or
 * config_sem before they post the event, so the receiver finds them in place.
 */
#include "camhub/control/mcu_link.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "camhub/control/app_log.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/link_wait.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/sd_card.h"
#include "platform/serial.h"
#include "platform/simtime.h"
#include "protocol/link_frame.h"

// Set at the end of show_test_leds; while it is non-zero, test_button leaves the display as it is.
std::atomic<std::uint8_t> test_leds_shown{0};
// -1 while the port is closed. Atomic because frames are also written from outside the link
// thread.
std::atomic<int> mcu_uart_fd{-1};

namespace {

// Seconds of device time between time-outs when no request needs a resend.
constexpr std::int64_t kIdleWaitS = 300;
// An answer does not clear mcu_pending_request here; this long wait is what keeps the request from
// being repeated. If the id still stands when it runs out, the request is sent again.
constexpr std::int64_t kAnsweredWaitS = 3000;
// Spacing of the resends of a tracked request, apart from ready-to-sleep.
constexpr std::int64_t kResendWaitS = 5;
// Shorter spacing for ready-to-sleep, the same as that request's first wait.
constexpr std::int64_t kFastWaitS = 1;

std::mutex uart_write_mutex;  // one frame written and drained before the next

#define MLOG(level, ...) app_log(MOD_MCU_UART, level, __VA_ARGS__)

void set_wait(timeval* wait, std::int64_t seconds) { link_set_wait(wait, seconds); }

// Posts one event to "/camhub_queue". False when it was lost.
bool post_link_event(std::uint32_t code, std::uint32_t response_id, const char* text = nullptr) {
  // Zeroed, so an event without text carries an empty payload.
  QueueMessage m{};
  m.code = code;
  m.response_id = response_id;
  if (text != nullptr) set_payload_text(m, text);
  return post_event(m, "\r\n Error : mq_send (sys q) ") == 0;
}

// Passes the frame receiver's log lines to app_log. Levels other than err and info become debug,
// and the text goes through "%s" so that a percent sign in it is not taken for a format.
void log_sink_line(void*, zel_log_level level, const char* text) {
  int l = level == zel_log_level::err ? LVL_ERR : level == zel_log_level::info ? LVL_INFO : LVL_DEBUG;
  MLOG(l, "%s", text);
}
const zel_log_sink kSink{log_sink_line, nullptr};

// Writes one framed message; serialised between the link thread and the
// server thread.
int write_message(const zel_ISP2MCU& msg) {
  static zel_camhub_mcu_tx tx;  // under uart_write_mutex
  std::lock_guard<std::mutex> l(uart_write_mutex);
  const char* err = nullptr;
  // Nothing is written when encoding fails, and the -1 keeps send_message from marking the request
  // as pending.
  if (zel_isp_build(msg, tx, &err) != 0) {
    MLOG(LVL_ERR, "Encoding failed: %s", err != nullptr ? err : "(none)");
    return -1;
  }
  // Three characters for each byte of the longest stuffed frame, with two to spare. Static like
  // tx, so it may be touched only while the mutex is held.
  static char hex[3 * zel_stuffed_max(ZEL_ENC_CAMHUB_MCU) + 2];
  zel_hex(hex, sizeof hex, tx.frame.data(), tx.frame_len);
  MLOG(LVL_DEBUG, "Data sent to MCU : %s\r", hex);
  // The byte count is only logged: a return of 0 means that the frame was built and handed to the
  // port, not that the MCU received it. For a tracked request the missing answer leads to a
  // resend.
  ssize_t n = zel_write_frame(mcu_uart_fd.load(), tx.frame.data(), tx.frame_len, true);
  MLOG(LVL_DEBUG, "No of bytes writen to MCU : %d", static_cast<int>(n));
  return 0;
}

// A schedule of pSysInfo into its zel form (under config_sem); logs
// "<name>_count : N" and returns N.
template <typename Out, std::size_t Cap>
pb_size_t copy_schedule(const Schedule& s, Out (&out)[Cap], const char* name) {
  pb_size_t n = 0;
  {
    // One lock covers the count and the entries, so both belong to the same schedule; it is
    // released before the log line.
    SemLock l(config_sem);
    // Bounded by the stored count, the message array and the table. If both arrays held 10
    // entries, a count of 12 would be sent as 10.
    n = static_cast<pb_size_t>(std::min<std::size_t>({s.count, Cap, static_cast<std::size_t>(kScheduleEntries)}));
    for (pb_size_t i = 0; i < n; ++i) {
      out[i].day = s.entries[i].day;
      out[i].start.hour = s.entries[i].start_hour;
      out[i].start.minute = s.entries[i].start_minute;
      out[i].end.hour = s.entries[i].end_hour;
      out[i].end.minute = s.entries[i].end_minute;
    }
  }
  MLOG(LVL_INFO, "%s_count : %lu", name, static_cast<unsigned long>(n));
  return n;
}

// Asks the warning LED to stop and polls until it is idle or the limit has passed. It blocks the
// calling thread, so on the link thread no frame is read meanwhile.
void wait_for_warning_led() {
  {
    // Held for the flag alone, so state_sem is free during the polling below.
    SemLock l(state_sem);
    rt->warning_led_stop = 1;
  }
  const std::int64_t begin = platform::mono_ms();
  const std::int64_t limit = ready_to_sleep_led_wait_ms();
  while (rt->warning_led_busy.load()) {
    // Tested before each sleep, so the wait can overrun the limit by about one step of 250 ms.
    const std::int64_t waited = platform::mono_ms() - begin;
    if (waited >= limit) {
      MLOG(LVL_WARN, "Warning LED still busy after %lld ms, going on", static_cast<long long>(waited));
      break;
    }
    MLOG(LVL_INFO, "Wait for warning LED to finish...");
    platform::sleep_ms(250);
  }
}

// Builds the message of a request. Returns the first wait for a tracked
// request, 0 for an untracked one, -1 for an unknown id.
int build_request(const QueueMessage& q, zel_ISP2MCU& msg) {
  auto& p = msg.payload;
  switch (q.request_id) {
    case MCU_REQ_GET_DEVICE_INFO:
      msg.which_payload = zel_ISP2MCU_get_device_info_request_tag;
      // The number returned is the time in seconds until the first resend; send_message puts it
      // into the countdown.
      return 5;
    case MCU_REQ_GET_CAMERA_STATE:
      msg.which_payload = zel_ISP2MCU_get_camera_state_request_tag;
      return 5;
    case MCU_REQ_GET_ADC_MONITORING_VALUES:
      msg.which_payload = zel_ISP2MCU_get_adc_monitoring_values_request_tag;
      p.get_adc_monitoring_values_request.wantBattery = true;
      p.get_adc_monitoring_values_request.wantExternal = true;
      p.get_adc_monitoring_values_request.wantPhotodiode = false;
      MLOG(LVL_INFO, "wantBattery = %s", "true");
      return 5;
    case MCU_REQ_GET_FUEL_GAUGE_VALUES:
      msg.which_payload = zel_ISP2MCU_get_fuel_gauge_value_request_tag;
      return 5;
    case MCU_REQ_GET_RTC_DATE_TIME:
      msg.which_payload = zel_ISP2MCU_get_rtc_date_time_request_tag;
      // Only the first wait is one second, since later ones come from mcu_request_retry:
      // unanswered, the request goes out at 0 s, at 1 s and then every 5 s.
      return 1;
    case MCU_REQ_GET_RTC_INSTALL_DATE_TIME:
      msg.which_payload = zel_ISP2MCU_get_rtc_install_date_time_request_tag;
      return 5;
    case MCU_REQ_SET_BATTERY_PROTECTION: {
      msg.which_payload = zel_ISP2MCU_set_battery_protection_request_tag;
      auto& r = p.set_battery_protection_request;
      // Element count of the message's own array, used below as a bound next to the table size.
      constexpr std::size_t cap = sizeof r.batteryProtections / sizeof r.batteryProtections[0];
      {
        // The count and the limits are read under one lock, so a change of the settings cannot be
        // sent half old and half new.
        SemLock l(config_sem);
        const BatteryProtections& b = pSysInfo->batteryProtections;
        r.batteryProtections_count =
            static_cast<pb_size_t>(std::min<std::size_t>({b.count, cap, static_cast<std::size_t>(kBatteryProtections)}));
        for (pb_size_t i = 0; i < r.batteryProtections_count; ++i) {
          r.batteryProtections[i].type = b.entries[i].battery_type;
          r.batteryProtections[i].enabled = b.entries[i].enabled != 0;
          r.batteryProtections[i].low = b.entries[i].low;
          r.batteryProtections[i].high = b.entries[i].high;
          r.batteryProtections[i].unit = b.entries[i].unit;
        }
      }
      MLOG(LVL_INFO, "battery protections count : %d", static_cast<int>(r.batteryProtections_count));
      return 5;
    }
    case MCU_REQ_SET_MODEM_POWER_STATE_OFF:
    case MCU_REQ_SET_MODEM_POWER_STATE_ON: {
      // Both ids share one message and differ only in this flag.
      bool on = q.request_id == MCU_REQ_SET_MODEM_POWER_STATE_ON;
      msg.which_payload = zel_ISP2MCU_set_modem_power_state_request_tag;
      p.set_modem_power_state_request.on = on;
      MLOG(LVL_INFO, "modem_power_state_request.on = %s", on ? "true" : "false");
      SemLock l(state_sem);
      // Recorded while the request is built, before the frame is written, so it tells the state
      // asked for. The confirmation is a separate flag, modem_power_acked, which mcu_request_retry
      // consults.
      rt->modem_on = on ? 1 : 0;
      return 5;
    }
    case MCU_REQ_SET_RTC_DATE_TIME:
      msg.which_payload = zel_ISP2MCU_set_rtc_date_time_request_tag;
      p.set_rtc_date_time_request.isValid = true;
      p.set_rtc_date_time_request.epoch = pSysInfo->modem_epoch.load();
      // 0 leaves the request untracked: it does not become the pending one and is never resent by
      // the time-out rule. The handler accordingly leaves the wait alone when its answer arrives.
      return 0;
    case MCU_REQ_SET_STATUS_LED_OFF:
      msg.which_payload = zel_ISP2MCU_set_status_led_request_tag;
      // Colour 0 switches the LED off; the colours start at 1.
      p.set_status_led_request.colour = 0;
      MLOG(LVL_INFO, "MCU_REQ_SET_STATUS_LED_OFF");
      return 0;
    case MCU_REQ_SET_STATUS_LED_RED:
    case MCU_REQ_SET_STATUS_LED_GREEN:
    case MCU_REQ_SET_STATUS_LED_BLUE: {
      msg.which_payload = zel_ISP2MCU_set_status_led_request_tag;
      // The colour number is the distance from the OFF id, so the id one above OFF gives 1 and the
      // next gives 2. Renumbering or reordering these ids would change the colours sent.
      p.set_status_led_request.colour = q.request_id - MCU_REQ_SET_STATUS_LED_OFF;
      MLOG(LVL_INFO, "%s", mcu_request_name(q.request_id));
      // The text must end within the 20 payload bytes.
      bool blink = strnlen(q.payload, sizeof q.payload) < sizeof q.payload && std::strcmp(q.payload, "BLINK") == 0;
      if (blink) {
        // The period counts only with this flag set; the zeroed message leaves it false for a
        // steady light.
        p.set_status_led_request.has_blinkPeriodMs = true;
        p.set_status_led_request.blinkPeriodMs = pSysInfo->blinkPeriodMs.load();
        MLOG(LVL_INFO, "has_blinkPeriodMs : TRUE");
        MLOG(LVL_INFO, "blinkPeriodMs : %lu ms", static_cast<unsigned long>(p.set_status_led_request.blinkPeriodMs));
      } else {
        MLOG(LVL_INFO, "has_blinkPeriodMs : FALSE");
      }
      return 0;
    }
    case MCU_REQ_SET_PIR_CONFIG: {
      msg.which_payload = zel_ISP2MCU_set_pir_configuration_request_tag;
      {
        SemLock l(config_sem);
        p.set_pir_configuration_request.pirSensitivity = static_cast<std::uint32_t>(pModemCameraConfig->pirSensitivity);
      }
      MLOG(LVL_INFO, "pirSensitivity : %d", static_cast<int>(p.set_pir_configuration_request.pirSensitivity));
      return 5;
    }
    case MCU_REQ_SET_CAMERA_CONFIG: {
      msg.which_payload = zel_ISP2MCU_set_camera_configuration_request_tag;
      auto& r = p.set_camera_configuration_request;
      {
        // The whole configuration is copied under one lock, including the fields that are atomic
        // by themselves, so the MCU gets one consistent set.
        SemLock l(config_sem);
        r.captureMode = static_cast<std::uint32_t>(pModemCameraConfig->captureMode);
        r.detectionDelay = static_cast<std::uint32_t>(pModemCameraConfig->detectionDelay);
        r.timelapseDelay = static_cast<std::uint32_t>(pModemCameraConfig->timelapseDelay);
        r.syncFrequency = static_cast<std::uint32_t>(pModemCameraConfig->syncFrequency);
        r.powerSources[0] = static_cast<std::uint32_t>(pModemCameraConfig->powerSources[0]);
        r.powerSources[1] = static_cast<std::uint32_t>(pModemCameraConfig->powerSources[1]);
        r.syncTime.hour = pSysInfo->syncTime.hour.load();
        r.syncTime.minute = pSysInfo->syncTime.minute.load();
        r.pauseCameraConfig.epoch = pSysInfo->pauseCameraConfig.epoch.load();
        r.pauseCameraConfig.duration = pSysInfo->pauseCameraConfig.duration.load();
      }
      MLOG(LVL_INFO,
           "captureMode : %d , detectionDelay : %lu , timelapseDelay : %lu , syncTime.hour : %lu , syncTime.minute : %lu , "
           "syncFrequency : %lu , powerSources[0] : %d , powerSources[1] : %d",
           static_cast<int>(r.captureMode), static_cast<unsigned long>(r.detectionDelay),
           static_cast<unsigned long>(r.timelapseDelay), static_cast<unsigned long>(r.syncTime.hour),
           static_cast<unsigned long>(r.syncTime.minute), static_cast<unsigned long>(r.syncFrequency),
           static_cast<int>(r.powerSources[0]), static_cast<int>(r.powerSources[1]));
      MLOG(LVL_INFO, "pSysInfo->pauseCameraConfig.epoch : %d pSysInfo->pauseCameraConfig.duration : %d",
           static_cast<int>(r.pauseCameraConfig.epoch), static_cast<int>(r.pauseCameraConfig.duration));
      return 5;
    }
    case MCU_REQ_SET_ISP_READY_TO_SLEEP:
      msg.which_payload = zel_ISP2MCU_isp_ready_to_sleep_request_tag;
      // Runs before send_message writes the frame, so ready-to-sleep goes out only once the LED is
      // idle or its limit has passed. A resend is built here too and goes through the same wait.
      wait_for_warning_led();
      return 1;
    case MCU_REQ_DAY_NIGHT:
      msg.which_payload = zel_ISP2MCU_get_day_night_status_request_tag;
      return 5;
    case MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE: {
      msg.which_payload = zel_ISP2MCU_set_camera_detection_schedule_request_tag;
      auto& r = p.set_camera_detection_schedule_request;
      // The size of the destination array is deduced by the template and bounds the copy.
      r.detectionSchedule_count = copy_schedule(pSysInfo->detectionSchedule, r.detectionSchedule, "detectionSchedule");
      return 5;
    }
    case MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE: {
      msg.which_payload = zel_ISP2MCU_set_camera_instant_schedule_request_tag;
      auto& r = p.set_camera_instant_schedule_request;
      r.instantSchedule_count = copy_schedule(pSysInfo->instantSchedule, r.instantSchedule, "instantSchedule");
      return 5;
    }
    case MCU_REQ_WDM_DONE:
      msg.which_payload = zel_ISP2MCU_mcu_wdm_triggered_request_tag;
      MLOG(LVL_INFO, "MCU_REQ_WDM_DONE");
      return 5;
    case MCU_REQ_WDM_TRIGGERED:
      msg.which_payload = zel_ISP2MCU_watchdog_notification_request_tag;
      MLOG(LVL_INFO, "MCU_REQ_WDM_TRIGGERED");
      return 5;
    default:
      // send_message then writes nothing and leaves the pending request and the wait unchanged.
      return -1;
  }
}

// resend: the time-out rule's resend, which keeps the wait it set.
int send_message(const QueueMessage* q, timeval* wait, bool resend) {
  // Zeroed so that optional fields and counts which a case does not set stay absent or 0.
  zel_ISP2MCU msg = zel_ISP2MCU_init_zero;
  int first_wait = 0;
  // MCU_REQUEST starts an exchange and may be tracked. The three notification codes answer
  // something the MCU sent, so first_wait stays 0 and they do not disturb a pending request.
  switch (q->code) {
    case MCU_REQUEST:
      first_wait = build_request(*q, msg);
      if (first_wait < 0) {
        MLOG(LVL_ERR, "Unknown MCU request : %u", q->request_id);
        return -1;
      }
      break;
    case MCU_RESP_ASYNC_NOTIFICATION_PIR:
      msg.which_payload = zel_ISP2MCU_pir_detection_response_tag;
      MLOG(LVL_INFO, "MCU_RESP_ASYNC_NOTIFICATION_PIR");
      break;
    case MCU_RESP_ASYNC_NOTIFICATION_TEST:
      msg.which_payload = zel_ISP2MCU_test_button_notification_response_tag;
      MLOG(LVL_INFO, "MCU_RESP_ASYNC_NOTIFICATION_TEST");
      break;
    case MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE:
      msg.which_payload = zel_ISP2MCU_timelapse_response_tag;
      MLOG(LVL_INFO, "MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE");
      break;
    default:
      MLOG(LVL_ERR, "Unknown MCU message code : %u", q->code);
      return -1;
  }
  MLOG(LVL_INFO, "%s", zel_tag_name(zel_direction::isp2mcu, msg.which_payload));
  if (write_message(msg) != 0) return -1;
  if (first_wait > 0) {
    // There is one pending slot, and the last tracked request written takes it. If a fuel gauge
    // request follows a device info request that is still unanswered, only the fuel gauge request
    // is resent.
    mcu_pending_request = q->request_id;
    // A resend must keep the wait chosen by mcu_request_retry; otherwise the clock request would
    // be repeated every second instead of every five.
    if (!resend) set_wait(wait, first_wait);
  }
  return 0;
}

// Answers a notification of the MCU at once, without the queue. The null wait is allowed because
// these codes are untracked.
void send_notification_answer(std::uint32_t code) {
  QueueMessage q{};
  q.code = code;
  send_message(&q, nullptr, false);
}

// Capture admission of a PIR detection (93) or a timelapse (95).
void admit_capture(bool pir) {
  // This answer goes out from here only on a rejection. An admitted capture is posted as an event
  // and nothing is sent to the MCU at this point.
  const std::uint32_t answer = pir ? MCU_RESP_ASYNC_NOTIFICATION_PIR : MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE;
  // A rejected PIR detection must not leave the warning LED armed; a timelapse does not arm it and
  // so does not touch the flag. The lambda takes state_sem itself and is called with the lock
  // free.
  auto disarm = [pir] {
    if (!pir) return;
    SemLock l(state_sem);
    rt->warning_led_armed = 0;
  };
  if (rt->fsck_running.load()) {
    disarm();
    MLOG(LVL_INFO, pir ? "Rejected PIR Cap as fsck is ongoing" : "Rejected timelapse as fsck is ongoing");
    send_notification_answer(answer);
    return;
  }
  if (rt->capture_ongoing.load() == 1) {
    MLOG(LVL_INFO, pir ? "Rejected PIR Cap as another cap ongoing" : "Rejected Timelapse Cap as another cap ongoing");
    disarm();
    send_notification_answer(answer);
    return;
  }
  bool move = rt->move_ongoing.load() != 0;
  // The format request decides on the rejection; an ongoing move only selects the text that is
  // logged.
  if (format_requested.load() != 0) {
    if (move) {
      MLOG(LVL_INFO, pir ? "Rejected PIR Cap as File copy ongoing" : "Rejected Timelapse Cap as File copy ongoing");
    } else {
      MLOG(LVL_INFO, pir ? "Rejected PIR Cap as Format ongoing" : "Rejected Timelapse Cap as Format ongoing");
    }
    disarm();
    send_notification_answer(answer);
    return;
  }
  if (move) return;
  // Captures are admitted in the two sync states only; in other states the notification is dropped
  // here without an event.
  int s = rt->state.load();
  if (s == STATE_SYNC || s == STATE_SYNCDAILY) {
    if (pir) {
      SemLock l(state_sem);
      // Armed before the event is posted, so whoever handles the event already finds the flag set.
      rt->warning_led_armed = 1;
    }
    post_link_event(pir ? EVENT_MCU_PIR : EVENT_MCU_TIMELAPSE, 0);
  }
}

// The test-button LED display: SD LEDs, battery level, signal bars.
void show_test_leds() {
  // During a format the card is not checked; the green LED blinks instead.
  if (format_requested.load() == 0) {
    sd_check();
  } else {
    MLOG(LVL_INFO, "Setting SD LED green : BLINK");
    led_set_blink(sd_ok_led);
  }
  // With no battery level shown yet, the battery LEDs are left as they are.
  if (battery_level_shown.load() != 0) led_set_level(0, 1);  // battery LEDs
  led_set_level(1, signal_level_shown.load() != 0 ? 1 : 0);  // signal bars, or all blinking
  test_leds_shown = 1;
}

// Handles the test button in two stages: first the test flags and the LED display, then the
// admission of a capture. A press during an ongoing capture therefore still turns on test mode and
// the LEDs, although the capture itself is rejected.
void test_button() {
  if (rt->fsck_running.load()) {
    MLOG(LVL_INFO, "Rejected Test Cap as fsck is ongoing");
    send_notification_answer(MCU_RESP_ASYNC_NOTIFICATION_TEST);
    return;
  }
  // Read once, so the test-mode decision and the event at the end use the same state.
  int s = rt->state.load();
  if (s != STATE_INIT && s != STATE_POWERDOWN) {
    {
      SemLock l(state_sem);
      rt->test_capture = 1;
      rt->test_mode = 1;
    }
    // Called after the block above has released state_sem. A repeated press does not restart the
    // display while it is marked as shown.
    if (!test_leds_shown.load()) show_test_leds();
  }
  if (rt->capture_ongoing.load() == 1) {
    MLOG(LVL_INFO, "Rejected Test Button Cap as another cap ongoing");
    send_notification_answer(MCU_RESP_ASYNC_NOTIFICATION_TEST);
    return;
  }
  bool move = rt->move_ongoing.load() != 0;
  if (format_requested.load() != 0) {
    MLOG(LVL_INFO, move ? "Rejected Test Button Cap as File copy ongoing" : "Rejected Test Button Cap as Format ongoing");
    send_notification_answer(MCU_RESP_ASYNC_NOTIFICATION_TEST);
    return;
  }
  if (move) return;
  if (s == STATE_SYNC || s == STATE_SYNCDAILY) post_link_event(EVENT_MCU_TEST, 0);
}

// The request an answer member belongs to (0: none), for the wait rule.
bool answers_pending(pb_size_t member, std::uint32_t pending) {
  // The pending value is a request id, not a message member, so the table translates it before the
  // comparison. An id without a table entry gives false.
  for (const CodeInfo& c : mcu_request_table) {
    if (c.code != pending) continue;
    pb_size_t req = static_cast<pb_size_t>(c.member);
    // Each answer listed has the number of its request plus ten: 51 ends a wait for 41, but not
    // one for 42. A late answer to an earlier request thus leaves the resends of the current one
    // running. Members not listed, such as notifications, give false.
    switch (member) {
      case 11: return req == 1;
      case 31: return req == 21;
      case 51: return req == 41;
      case 52: return req == 42;
      case 53: return req == 43;
      case 54: return req == 44;
      case 55: return req == 45;
      case 56: return req == 46;
      case 71: return req == 61;
      case 91: return req == 81;
      case 111: return req == 101;
      case 112: return req == 102;
      case 113: return req == 103;
      case 114: return req == 104;
      case 132: return req == 122;
      case 133: return req == 123;
      default: return false;
    }
  }
  return false;
}

}  // namespace

int uart_configure(int fd, speed_t speed) {
  termios t{};
  // Serves as a check that fd is a terminal; the settings themselves come from mcu_link_settings.
  if (tcgetattr(fd, &t) != 0) {
    MLOG(LVL_ERR, "Error from tcgetattr: %s", std::strerror(errno));
    return -1;
  }
  if (platform::serial_configure(fd, platform::mcu_link_settings(speed)) != 0) {
    MLOG(LVL_ERR, "Error from tcsetattr: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

int mcu_uart_open() {
  const char* dev = "/dev/ttyS1";
  // O_NOCTTY keeps the port from becoming the controlling terminal of the process.
  int fd = platform::serial_open(dev, O_RDWR | O_NOCTTY | O_SYNC);
  if (fd < 0) {
    MLOG(LVL_ERR, "Error opening %s: %s", dev, std::strerror(errno));
    return -1;
  }
  // A failure is logged inside and does not stop the opening: a return of 0 tells that the device
  // was opened.
  uart_configure(fd, B115200);
  // Published after the configuration, so no other thread writes to the port before its settings
  // have been applied.
  mcu_uart_fd = fd;
  return 0;
}

// Upper limit for wait_for_warning_led: one and a half times the warning duration plus a fixed
// slack. A duration of 4 gives 4000 + 2000 = 6000 ms plus the slack; a negative one counts as 0
// and leaves the slack alone.
std::int64_t ready_to_sleep_led_wait_ms() {
  const std::int64_t d = std::max<std::int64_t>(rt->warn_duration.load(), 0);
  return d * 1000 + d * 500 + kReadyToSleepLedSlackMs;
}

// Entry for first sendings: a tracked request sets the countdown to its own first wait. Returns 0
// when the frame was handed to the port, -1 for an unknown code or id or a failed encoding.
int mcu_send(const QueueMessage* message, timeval* wait) { return send_message(message, wait, false); }

// Called when the countdown has reached 0. Every path must set a new wait, because select would
// otherwise return at once and the loop would spin.
void mcu_request_retry(timeval* wait) {
  std::uint32_t p = mcu_pending_request.load();
  if (p == 0) {
    set_wait(wait, kIdleWaitS);
    return;
  }
  // These two have flags that tell when their purpose is met, whatever became of the answer frame.
  // The pending id stays, so the next time-out comes back to this test.
  if ((p == MCU_REQ_SET_MODEM_POWER_STATE_ON && rt->modem_power_acked.load()) ||
      (p == MCU_REQ_GET_RTC_INSTALL_DATE_TIME && rt->install_date_known.load())) {
    MLOG(LVL_INFO, "No need to retry");
    set_wait(wait, kIdleWaitS);
    return;
  }
  // Set before sending, since a resend leaves the countdown alone. A failed send is then tried
  // again after the same interval.
  set_wait(wait, p == MCU_REQ_SET_ISP_READY_TO_SLEEP ? kFastWaitS : kResendWaitS);
  MLOG(LVL_INFO, "MCU request retry: %d", static_cast<int>(p));
  QueueMessage q{};
  q.code = MCU_REQUEST;
  q.request_id = p;
  // The message is built anew from the id, so a resend carries the current settings and not those
  // of the first attempt.
  send_message(&q, wait, true);
}

// Repeats the request held in mcu_pending_async_request outside the countdown rule. It has no wait
// to pass, and the resend flag keeps send_message from setting one. A tracked request also becomes
// the pending one through this path.
void mcu_request_retry_async() {
  std::uint32_t p = mcu_pending_async_request.load();
  MLOG(LVL_INFO, "MCU request retry async: %d", static_cast<int>(p));
  QueueMessage q{};
  q.code = MCU_REQUEST;
  q.request_id = p;
  send_message(&q, nullptr, true);
}

// Dispatches one decoded message. Answers store their values and then post an event, while
// notifications go to the admission functions. The wait changes only for an answer to the pending
// request, so unrelated traffic does not hold back a resend.
void mcu_handle_message(const zel_MCU2ISP* message, timeval* wait) {
  const pb_size_t tag = message->which_payload;
  const auto& p = message->payload;
  if (tag != zel_MCU2ISP_set_pir_configuration_response_tag) {
    MLOG(LVL_INFO, "%s", zel_tag_name(zel_direction::mcu2isp, tag));
  }
  // The pending id before the event goes out: the handler that receives
  // the event may already set the next one.
  const std::uint32_t pending = mcu_pending_request.load();
  // An answer: the event, and the long wait only when it answers the
  // pending request and the event was posted.
  auto answer = [&](std::uint32_t response_id, const char* text = nullptr, bool stretch = true) {
    bool posted = post_link_event(EVENT_MCU_RESPONSE, response_id, text);
    // If the event was lost, the short countdown stays and the request is repeated, which gives
    // the answer another chance to reach its handler.
    if (stretch && posted && answers_pending(tag, pending)) set_wait(wait, kAnsweredWaitS);
  };
  switch (tag) {
    case zel_MCU2ISP_get_device_info_response_tag: {
      MLOG(LVL_INFO, "zel_MCU2ISP_get_device_info_response_tag : mcu version : %s", p.get_device_info_response.version);
      {
        SemLock l(config_sem);
        // snprintf cuts a version that is too long and ends it with a zero byte.
        std::snprintf(pSysInfo->mcu_version, sizeof pSysInfo->mcu_version, "%s", p.get_device_info_response.version);
      }
      answer(MCU_RESP_GET_DEVICE_INFO);
      break;
    }
    case zel_MCU2ISP_get_adc_monitoring_values_response_tag: {
      const auto& r = p.get_adc_monitoring_values_response;
      {
        SemLock l(config_sem);
        // Each value is optional: one that is absent keeps what was stored earlier.
        if (r.has_battery_V) {
          pSysInfo->battery_V[0] = r.battery_V.whole;
          pSysInfo->battery_V[1] = r.battery_V.decimal;
          MLOG(LVL_INFO, "battery_V.whole : %d\tadc_val_battery_V.decimal : %d", static_cast<int>(r.battery_V.whole),
               static_cast<int>(r.battery_V.decimal));
        }
        if (r.has_external_V) {
          pSysInfo->external_V[0] = r.external_V.whole;
          pSysInfo->external_V[1] = r.external_V.decimal;
          MLOG(LVL_INFO, "adc_val_external_V.whole : %d\tadc_val_external_V.decimal : %d ",
               static_cast<int>(r.external_V.whole), static_cast<int>(r.external_V.decimal));
        }
        if (r.has_photodiode_raw) {
          pSysInfo->photodiode_raw[0] = r.photodiode_raw.whole;
          pSysInfo->photodiode_raw[1] = r.photodiode_raw.decimal;
          MLOG(LVL_INFO, "adc_val_photodiode_raw.whole : %d\tadc_val_photodiode_raw.decimal : %d",
               static_cast<int>(r.photodiode_raw.whole), static_cast<int>(r.photodiode_raw.decimal));
        }
      }
      answer(MCU_RESP_GET_ADC_MONITORING_VALUES);
      break;
    }
    case zel_MCU2ISP_get_camera_state_response_tag: {
      std::uint32_t cs = p.get_camera_state_response.cameraState;
      MLOG(LVL_INFO, "zel_MCU2ISP_get_camera_state_response_tag : %d", static_cast<int>(cs));
      char text[20];
      // The state travels in the event as decimal text; an int needs at most 12 bytes with its
      // terminator.
      std::snprintf(text, sizeof text, "%d", static_cast<int>(cs));
      {
        SemLock l(config_sem);
        pSysInfo->camera_state = cs;
      }
      MLOG(LVL_INFO, "Camera state : %s ", mcu_state_name(cs));
      answer(MCU_RESP_GET_CAMERA_STATE, text);
      break;
    }
    case zel_MCU2ISP_set_camera_configuration_response_tag:
      answer(MCU_RESP_SET_CAMERA_CONFIG);
      break;
    case zel_MCU2ISP_get_day_night_status_response_tag: {
      const auto& r = p.get_day_night_status_response;
      // An invalid reading leaves the stored day or night value and prev_ir_mode untouched, but
      // the event is still posted.
      if (r.isValid) {
        MLOG(LVL_INFO, "IsNight : %d", r.isNight ? 1 : 0);
        {
          SemLock l(state_sem);
          rt->day_night_val = r.isNight ? 1 : 0;
        }
        char tool[512];
        if (shell_path("/system/bin/bootkeep", tool, sizeof tool) == 0) {
          run_shellf("%s --set tovi prev_ir_mode %u", tool, r.isNight ? 1u : 0u);
        } else {
          MLOG(LVL_ERR, "bootkeep path unusable");
        }
      }
      answer(MCU_RESP_DAY_NIGHT);
      break;
    }
    case zel_MCU2ISP_set_camera_detection_schedule_response_tag:
      answer(MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE);
      break;
    case zel_MCU2ISP_set_camera_instant_schedule_response_tag:
      answer(MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE);
      break;
    case zel_MCU2ISP_set_battery_protection_response_tag:
      answer(MCU_RESP_SET_BATTERY_PROTECTION);
      break;
    case zel_MCU2ISP_get_fuel_gauge_value_response_tag: {
      const auto& r = p.get_fuel_gauge_value_response;
      MLOG(LVL_INFO, "fuelguage.isValid = %s", r.isValid ? "TRUE" : "FALSE");
      // The active source indexes the entries: outside them the answer
      // cannot be used.
      bool in_range = r.activePowerSource < r.batteries_count && r.activePowerSource < kBatteryTypes;
      // With two batteries reported, sources 0 and 1 can be used and 2 is refused, as it would
      // index past the reported entries.
      if (!r.isValid || !in_range) {
        // The event below is posted in either case; this flag is how its receiver can tell whether
        // the values are usable. The stored entries keep their earlier contents.
        rt->fuel_gauge_valid = 0;
        if (r.isValid) {
          MLOG(LVL_ERR, "fuel gauge active power source %u outside the %u entries",
               static_cast<unsigned>(r.activePowerSource), static_cast<unsigned>(r.batteries_count));
        } else {
          MLOG(LVL_ERR, "zel_MCU2ISP_get_fuel_gauge_value_response_tag: fuel guage respone not valid.");
        }
      } else {
        std::uint32_t pct = 0, type = 0;
        {
          SemLock l(config_sem);
          pSysInfo->battery_type = r.activePowerSource;
          pSysInfo->fuel_gauge_count = r.batteries_count;
          // Bounded by the reported count and by the table, whichever is smaller.
          for (pb_size_t i = 0; i < r.batteries_count && i < kBatteryTypes; ++i) {
            pSysInfo->battery_entries[i][0] = r.batteries[i].location;
            pSysInfo->battery_entries[i][1] = r.batteries[i].type;
            pSysInfo->battery_entries[i][2] = r.batteries[i].percentage;
            pSysInfo->battery_entries[i][3] = r.batteries[i].voltage;
          }
          pct = r.batteries[r.activePowerSource].percentage;
          type = r.batteries[r.activePowerSource].type;
        }
        MLOG(LVL_INFO, "batteryPercent : %d battery type : %d", static_cast<int>(pct), static_cast<int>(type));
        // Raised after the entries are stored, so a reader that sees 1 finds them filled.
        rt->fuel_gauge_valid = 1;
      }
      answer(MCU_RESP_GET_FUEL_GAUGE_VALUES);
      break;
    }
    // Sent by the MCU on its own and not an answer, so the pending request and its countdown go on
    // unchanged.
    case zel_MCU2ISP_pir_detection_request_tag:
      admit_capture(true);
      break;
    case zel_MCU2ISP_timelapse_request_tag:
      admit_capture(false);
      break;
    case zel_MCU2ISP_set_pir_configuration_response_tag:
      answer(MCU_RESP_SET_PIR_CONFIG);
      break;
    case zel_MCU2ISP_isp_ready_to_sleep_response_tag:
      answer(MCU_RESP_SET_ISP_READY_TO_SLEEP);
      break;
    case zel_MCU2ISP_set_modem_power_state_response_tag:
      answer(MCU_RESP_SET_MODEM_POWER_STATE);
      break;
    case zel_MCU2ISP_mcu_wdm_triggered_response_tag: {
      const auto& r = p.mcu_wdm_triggered_response;
      // An answer without a trigger does not reset wdm_reboot and writes no log entry.
      if (r.triggered) {
        {
          SemLock l(state_sem);
          rt->wdm_reboot = 1;
        }
        std::time_t when = 0;
        if (r.isValid) {
          when = static_cast<std::time_t>(r.epoch);
        } else {
          MLOG(LVL_DEBUG, "Using ISP time since MCU reboot epoch is invalid.");
          when = local_epoch_now();
          // The entry is still written when the time is unknown, with -1 as its time.
          if (when == static_cast<std::time_t>(-1)) MLOG(LVL_INFO, "Could not fetch correct time for reboot log.");
        }
        reboot_log_write(REBOOT_SRC_MCU, REBOOT_UPTIME_WATCHDOG, when);
      }
      MLOG(LVL_INFO, "zel_MCU2ISP_mcu_wdm_triggered_response_tag, value: %d", static_cast<int>(rt->wdm_reboot.load()));
      // No McuResponse exists for it: no event; the answer still ends the resends.
      if (answers_pending(tag, pending)) set_wait(wait, kAnsweredWaitS);
      break;
    }
    case zel_MCU2ISP_watchdog_notification_response_tag:
      if (answers_pending(tag, pending)) set_wait(wait, kAnsweredWaitS);
      break;
    case zel_MCU2ISP_set_rtc_date_time_response_tag:
      // Setting the clock is untracked, so its answer must not stretch the wait of another
      // request.
      answer(MCU_RESP_SET_RTC_DATE_TIME, nullptr, false);
      break;
    case zel_MCU2ISP_get_rtc_date_time_response_tag: {
      const auto& r = p.get_rtc_date_time_response;
      MLOG(LVL_INFO, "mcu_rtctime.isValid = %s", r.isValid ? "true" : "false");
      if (!r.isValid) {
        // The stored rtc_epoch is kept; rtc_valid tells that the latest reading was not usable.
        rt->rtc_valid = 0;
        MLOG(LVL_INFO, "zel_MCU2ISP_get_rtc_date_time_response_tag: epoch invalid.");
      } else {
        {
          // Stored, and the lock released, before set_system_time_from_rtc is called below.
          SemLock l(config_sem);
          pSysInfo->rtc_epoch = r.epoch;
        }
        // Marked only when the clock was set, so that the capture sets it later.
        if (!rt->capture_at_boot.load() && set_system_time_from_rtc() == 0) rt->clock_set_from_rtc = 1;
        MLOG(LVL_INFO, "EPOCH : %u", static_cast<unsigned>(r.epoch));
        rt->rtc_valid = 1;
      }
      answer(MCU_RESP_GET_RTC_DATE_TIME);
      break;
    }
    case zel_MCU2ISP_get_rtc_install_date_time_response_tag: {
      const auto& r = p.get_rtc_install_date_time_response;
      if (!r.isValid) MLOG(LVL_WARN, "install date from the MCU is marked invalid; using it");
      {
        // Closed before install_date_fields, which does its work under config_sem itself.
        SemLock l(config_sem);
        pSysInfo->install_epoch = r.epoch;
      }
      install_date_fields();  // install_clock from install_epoch, under config_sem
      InstallClock c{};
      {
        // Copied out so that the log line is written without the lock.
        SemLock l(config_sem);
        c = pSysInfo->install_clock;
      }
      MLOG(LVL_INFO, "Y:%dM:%dD:%d:H:%dm:%ds:%d", c.year, c.month, c.day, c.hour, c.minute, c.second);
      // Also read by mcu_request_retry: once it is set, a pending install date request is not
      // resent.
      rt->install_date_known = 1;
      answer(MCU_RESP_GET_RTC_INSTALL_DATE_TIME);
      break;
    }
    case zel_MCU2ISP_test_button_notification_request_tag:
      test_button();
      break;
    case zel_MCU2ISP_set_status_led_response_tag:
      // Status LED requests are untracked; the answer is reported without touching the wait.
      answer(MCU_RESP_SET_STATUS_LED, nullptr, false);
      break;
    default:
      // No member, or one this link does not know: nothing answers a request.
      MLOG(LVL_INFO, "MCU message without a known member : %d", static_cast<int>(tag));
      break;
  }
}

// The start byte has already been taken from the port by link_step, so the receiver begins after
// it. Returns 1 when no valid message came of the frame.
int mcu_receive_frame(timeval* wait) {
  zel_MCU2ISP msg;
  zel_rx_info info;
  // On failure msg is not used and the countdown simply goes on, so a damaged answer leads to a
  // resend at the time-out.
  if (zel_mcu_receive(zel_fd_source(mcu_uart_fd.load()), &kSink, &msg, &info) != 0) return 1;
  mcu_handle_message(&msg, wait);
  return 0;
}

void mcu_manager_step(timeval* wait) {
  // The null entry is queue_errno_prefix: on this link a failed queue read logs its fixed text
  // without the system error.
  static const LinkLoop loop{MOD_MCU_UART,
                             "MCU",
                             "Timeout : MCU Manager waiting for message",
                             "ERROR : MCU Uart",
                             "[MCU Manager Thread] bytes_read == -1",
                             nullptr,
                             "First Byte received over mcu uart : %02x",
                             "ERROR : mcu_uart val %02x",
                             mcu_send,
                             mcu_receive_frame,
                             mcu_request_retry};
  // The descriptor is loaded anew for each pass; link_step refuses a negative one and sleeps
  // briefly instead of spinning.
  link_step(loop, mcu_queue_fd, mcu_uart_fd.load(), wait);
}

// Body of the link thread. quit may be null, in which case it runs without end; otherwise the flag
// is tested between passes, so a stop is noticed after the next message, byte or time-out. Returns
// null after a stop and -1 when the port could not be opened.
void* mcu_manager_thread(void* quit) {
  auto* q = static_cast<std::atomic<bool>*>(quit);
  if (mcu_uart_open() != 0) {
    MLOG(LVL_ERR, "Failed to open port");
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }
  MLOG(LVL_INFO, "mcu uart : %d", mcu_uart_fd.load());
  timeval wait{};
  // The countdown lives here and is handed to each pass, which leaves the remaining time in it.
  // Traffic alone therefore does not restart it.
  set_wait(&wait, kIdleWaitS);
  while (q == nullptr || !q->load()) mcu_manager_step(&wait);
  // Replaced by -1 before closing, so a later load finds no port rather than a number the system
  // may have given to another file.
  int fd = mcu_uart_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  return nullptr;
}
