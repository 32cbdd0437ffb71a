// MCU link: camhub's side of the serial link to the MCU on "/dev/ttyS1".
//
// mcu_manager_thread owns the UART. It turns each QueueMessage posted to
// "/mcu_manager_queue" into one zel_ISP2MCU frame, and each zel_MCU2ISP
// frame into an event on "/camhub_queue", an update of the shared records
// or an immediate answer. One request is pending at a time; it is resent
// after each silent wait until a state handler sets another one or clears
// it. Writes to the UART are serialised, so mcu_request_retry_async (from
// the system server thread) never interleaves with the link thread.
//
// Waits (device time, divided by SIM_SPEED on the host):
//   300 s with nothing pending; 5 s after a tracked request (1 s for
//   MCU_REQ_GET_RTC_DATE_TIME and MCU_REQ_SET_ISP_READY_TO_SLEEP); resends
//   every 5 s (1 s for ready-to-sleep); 3000 s once the answer to the
//   pending request has been posted.
#pragma once

#include <sys/time.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "protocol/zel.h"

// --------------------------------------------------------------- link state
// mcu_pending_request and mcu_pending_async_request are in queues.h; the
// link reads "/mcu_manager_queue" (mcu_queue_fd) and posts to
// "/camhub_queue" (camhub_queue_fd).

extern std::atomic<std::uint8_t> test_leds_shown;  // test-button LED display shown this boot
extern std::atomic<int> mcu_uart_fd;

// Calls into other parts of camhub. Start-up fills in what exists; every
// entry left empty has a safe default (noted per entry).
struct McuLinkHooks {
  // SD service: its flags, and sd_check (sets the SD LEDs). Defaults: flags
  // clear, sd_check does nothing.
  bool (*format_requested)() = nullptr;
  void (*sd_check)() = nullptr;
  // LED display of the test button. Defaults: flags clear, nothing shown.
  bool (*battery_level_shown)() = nullptr;
  bool (*signal_level_shown)() = nullptr;
  void (*sd_ok_led_blink)(int ticks) = nullptr;  // without end
  void (*show_battery_level)() = nullptr;
  void (*show_signal_bars)() = nullptr;
  void (*blink_signal_leds)() = nullptr;
  // Clock services. Defaults: platform::set_wall_clock, and the fields of
  // the epoch read as UTC (epochs are local time counted as if UTC).
  void (*set_system_time_from_rtc)(std::int32_t epoch) = nullptr;
  void (*install_date_fields)(std::int32_t epoch, InstallClock* out) = nullptr;
  // Reboot log entry for the MCU (reason 11). Default: a log line only.
  void (*reboot_log_mcu)(int reason, std::time_t when) = nullptr;
};
extern McuLinkHooks mcu_link_hooks;

// Longest wait for the warning LED before ready-to-sleep goes out anyway.
constexpr std::int64_t kReadyToSleepLedWaitMs = 60000;

// ---------------------------------------------------------------- functions

// 115200 8N2, raw, VMIN 0 / VTIME 5, applied at once. 0 or -1 (logged).
int uart_configure(int fd, speed_t speed);
// Opens and configures "/dev/ttyS1" into mcu_uart_fd. 0 or -1 (logged).
int mcu_uart_open();

// The thread body. Runs until the UART cannot be opened (-1) or, for
// tests, until *quit is set and the thread wakes (a queue message or a
// time-out).
void* mcu_manager_thread(void* quit = nullptr);

// One pass of the thread's loop: select on the queue and the UART with the
// countdown `wait` (device time; select leaves the rest in it).
void mcu_manager_step(timeval* wait);

int mcu_send(const QueueMessage* message, timeval* wait);
int mcu_receive_frame(timeval* wait);
void mcu_handle_message(const zel_MCU2ISP* message, timeval* wait);
void mcu_request_retry(timeval* wait);
void mcu_request_retry_async();
