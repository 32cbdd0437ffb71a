// The state handlers of camhub's system state machine, and what they share.
//
// Handlers run on the main thread only (the server loop calls them with one
// QueueMessage). Requests to the links go through send_mcu / send_modem:
// the pending request id is set and the message posted in one step, for
// every writer. A state change made for another thread reaches the state
// machine as an event (EVENT_SYNC_DECISION for the sync decision).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "camhub/control/records.h"

// ---- requests to the links, logged in the state's module

// Logs "ISP to MCU - <name>" (INFO, `module`) and sends MCU `id`: it becomes
// the pending request and {MCU_REQUEST, id} is posted on
// "/mcu_manager_queue"; a failed post is reported with `what` (default
// "\r\n Error : mq_send (mcu q): "). 0 or -1.
int send_mcu(int module, std::uint32_t id, const char* what = nullptr);
// Logs "ISP to Modem - <name>" and sends Modem `id`. 0 or -1.
int send_modem(int module, std::uint32_t id);
// Logs "ISP to MCU - <name>" and sends MCU `id` as the pending asynchronous
// request (post_mcu_async_request). 0 or -1.
int send_mcu_async(int module, std::uint32_t id);
// The MCU configuration chain (PIR config, camera config, battery
// protection, detection schedule, instant schedule): the request that
// follows `response`; 0 for any other answer, the chain's last included.
std::uint32_t mcu_config_next(std::uint32_t response);
// After a synchronisation that ended in error: the RTC and the fuel gauge
// count as valid, and the camera configuration is asked of the Modem.
void config_after_sync_error(int module);
// Logs "MCU to ISP - <name>" for an answer.
void log_mcu_answer(int module, std::uint32_t response_id);

// ---- the main thread

// Handlers call it first: it records the thread that runs the state machine.
void note_state_machine_thread();
// True on the thread that runs the state handlers (before any handler ran:
// false).
bool on_state_machine_thread();

// ---- process-wide values of the states

// Set by the Modem-sync time-out when it starts the no-signal blink.
extern std::atomic<std::int32_t> no_signal_blink;
// The format threads started by INIT for a first boot (valid once started).
extern pthread_t format_button_thread_id;
extern pthread_t sd_format_thread_id;
extern std::atomic<bool> format_threads_started;
// The bottom-half capture thread of CAPTUREDETECTION (valid once started).
extern pthread_t capture_bottom_half_thread_id;

// Attributes the states start threads with (2 MiB stack), as start-up's.
const pthread_attr_t* state_thread_attr();

// Bound of the states' waits for the card clean-up, a running capture or a
// format (device time): far above a real format or capture on a slow card,
// so that only a stuck flag ends a wait by its bound.
constexpr std::int64_t kStateWorkWaitMs = 1800000;
// The bound in use (kStateWorkWaitMs; tests shorten it).
extern std::atomic<std::int64_t> state_work_wait_ms;
// Waits in `step_ms` sleeps (device time) while `busy()` holds, at most
// state_work_wait_ms. False when the bound ended the wait (logged at ERR
// in `module` with `what`).
bool wait_while_busy(int module, bool (*busy)(), std::int64_t step_ms, const char* what);
// The once-per-boot dirty check of the card (size above 0 and below
// 256 GB): the log line, a 1 s pause, the detection and the repairs, then
// sd_check (skipped while a format is requested when `skip_check_if_format`).
void state_dirty_check(int module, bool skip_check_if_format);

// ---- the Modem-sync time-out
// Length of the no-signal time-out (device seconds).
constexpr std::int32_t kModemSyncTimeoutS = 300;
// The length the next start counts (the thread keeps its own count).
extern std::atomic<std::int32_t> modem_timeout_seconds;
// (Re)starts the time-out at kModemSyncTimeoutS: cancels a running count
// and starts a new one (under state_sem). A later status sets
// modem_timeout_cancel to stop it.
void modem_sync_timeout_arm();
// Stops a running count and drops a start the thread has not taken yet.
void modem_sync_timeout_stop();
// The thread body: at expiry it sends the Modem SHUTDOWN itself. Runs for
// the process's life or, for tests, until *quit is set.
void* modem_sync_timeout_thread(void* quit = nullptr);

// ---- FIRSTBOOT
// Set once format_button_monitor_thread has been stopped and joined.
extern std::atomic<bool> format_button_joined;
// Stops the format-button thread INIT started (by its stop flag) and joins
// it; later calls do nothing.
void firstboot_stop_format_button();

// ---- instant requests
// The worker of the queries accepted during SYNC (instant_query_status 0).
// Runs until *quit (an std::atomic<bool>, may be null) is set and the
// worker is woken.
void* instant_request_thread(void* quit);
// Wakes the worker at once (SYNC calls it after setting the status to 0;
// without it the worker sees the status within its bounded wait).
void instant_request_wake();
// Answers the accepted query (118) with processed 1 and `result`, once per
// query: false when it is answered already. instant_query_status := 2.
bool instant_query_answer(std::uint8_t result);
// The end of the capture that a CAPTURE query started (24: false, 25:
// true): answered with that result. False when no capture query waits.
bool instant_query_capture_ended(bool done);
// The end of the MCU configuration chain that a FACTORYRESET or PAUSE
// query started (98 in INSTANTREQUEST; in SYNC 91 for a reset, 98 for a
// pause): factory_reset_ongoing := 0 and the query answered (a reset with
// its own result). False (and nothing changed) when no such query waits.
bool instant_query_config_applied();
// True while the capture a CAPTURE query started has not yet been seen to
// end (it may have stopped running already): no other capture starts then.
bool instant_capture_awaited();
// Per-process state of the instant queries back to the start (tests).
void instant_module_reset();

// ---- handlers
using StateHandler = void (*)(QueueMessage);
void sm_init(QueueMessage msg);
void sm_powerdown(QueueMessage msg);
void sm_capture_detection(QueueMessage msg);
void sm_capture_timelapse(QueueMessage msg);
void sm_capture_test(QueueMessage msg);
void sm_firstboot(QueueMessage msg);
void sm_instant_request(QueueMessage msg);
void sm_sync(QueueMessage msg);  // STATE_SYNC and STATE_SYNCDAILY

// The sync decision after a capture. On the main thread it is taken at
// once; on any other thread it is posted as EVENT_SYNC_DECISION and taken by
// the capture state that gets it.
void sm_after_capture();
// The decision itself (main thread).
void sync_decision();

// Per-wake module state of the handlers back to the start (a new state
// entry does this itself; tests).
void states_module_reset();
