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

// What the link calls in the modules around it:
//   SD card service: format_requested, sd_check (test-button LED display);
//   LEDs: battery_level_shown, signal_level_shown, led_set_level and the
//     SD ok LED record (test-button LED display);
//   clock services: set_system_time_from_rtc (RTC answer) and
//     install_date_fields (install-date answer);
//   reboot log: reboot_log_write (MCU, "uptime watchdog") for a
//     wdm-triggered answer.

// The ready-to-sleep request waits while a single-cycle warning-LED
// lighting runs (warning_led_busy): at most its duration (warn_duration
// cycles of 1 s) and half of it again, plus this slack for its start, then
// it goes out anyway (device time).
constexpr std::int64_t kReadyToSleepLedSlackMs = 5000;
std::int64_t ready_to_sleep_led_wait_ms();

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
