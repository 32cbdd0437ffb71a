// Start-up and the system server loop of camhub.
//
// camhub_main brings the process up in its fixed order (records, log, boot
// tags, fast capture, configuration, LEDs, state handlers, initial state,
// queues, worker threads) and then runs the server loop, the only caller of
// the state handlers. Every other thread reaches the state machine by
// posting to "/camhub_queue" or through the shared records.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "camhub/control/records.h"
#include "camhub/control/slots.h"

// CLOCK_REALTIME at the very start of main.
extern timespec start_time;

// Start-up temperature reading: status 0 read, -1 failed (then 255/255).
extern std::atomic<std::int32_t> temperature_status;
extern std::atomic<std::int32_t> temperature_c;
extern std::atomic<std::int32_t> temperature_f;

// The locks of the other modules (temperature reading, SD check, partition
// count, SD take-back, status LED) are their own, ready from process start.

// Handle of the fast-capture thread (valid when it was started).
extern pthread_t capture_top_half_thread_id;
extern std::atomic<bool> capture_top_half_started;

// Bounds of the start-up waits (device time).
constexpr std::int64_t kFirstCapturePollMs = 200;
constexpr std::int64_t kFirstCaptureLimitMs = 9000;
constexpr std::int64_t kConfigPartitionPollMs = 100;
constexpr std::int64_t kConfigPartitionLogEveryMs = 10000;
constexpr std::int64_t kConfigPartitionLimitMs = 30000;
constexpr std::int64_t kServerLoopWaitMs = 300000;

// The program: device root check, start-up, then the server loop. Returns
// -1 when start-up fails; does not return otherwise.
int camhub_main(int argc, char** argv, const Slots& slots);

// Start-up steps up to the loop. 0, or -1 after logging why.
int camhub_startup(const Slots& slots);

// The initial state for the boot values: STATE_POWERDOWN after a boot-tag
// reflash on a detection boot, else STATE_INIT.
std::int32_t initial_state(std::int32_t boot_reason, bool tag_reflashed);

// Fills the state handler table from the slots.
void alloc_state_handlers(const Slots& slots);

// One pass of the server loop: the entry event when state_changed is set,
// otherwise a wait of up to 300 s for one queued message.
void server_loop_step();
[[noreturn]] void server_loop();

// The dispatcher and its common first step.
void sm_dispatch(QueueMessage msg);
void sm_pre_dispatch(QueueMessage msg);
