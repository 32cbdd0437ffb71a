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

#include "camhub/control/boot_tags.h"
#include "camhub/control/config_store.h"
#include "camhub/control/device_services.h"
#include "camhub/control/leds.h"
#include "camhub/control/mcu_link.h"
#include "camhub/control/modem_link.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "camhub/media/capture.h"
#include "camhub/media/infobar.h"
#include "camhub/media/photo.h"
#include "camhub/media/pipeline.h"

using ThreadEntry = void* (*)(void*);

// Test seam: the calls of start-up and the server loop into other modules
// that tests replace (tests/camhub/control/camhub_probe.cpp). Holds the real
// functions; only tests assign to it (and put it back with
// startup_testSeam() = {}).
struct StartupTestSeam {
  // Start-up steps, in start-up order.
  void (*boot_tags_load)() = ::boot_tags_load;
  int (*warning_led_mutex_init)() = ::warning_led_mutex_init;
  int (*warning_led_start)() = ::warning_led_start;
  int (*config_partition_mounted)() = ::config_partition_mounted;
  void (*wdm_reboot_check)() = ::wdm_reboot_check;
  void (*cap_error_reboot_check)() = ::cap_error_reboot_check;
  int (*config_load)(SysInfo& si, ModemCameraConfig* mcc) = ::config_load;
  int (*version_file_log)() = ::version_file_log;
  int (*read_temperature)(std::int32_t* celsius, std::int32_t* fahrenheit) = ::read_temperature;
  void (*led_off)(int group) = ::led_off;
  // Pre-dispatch steps.
  int (*sd_reclaim_from_modem)() = ::sd_reclaim_from_modem;
  int (*logs_archive_to_sd)() = ::logs_archive_to_sd;
  void (*move_secondary_to_primary)() = ::move_secondary_to_primary;
  // Threads, in start order.
  ThreadEntry multishot_thread = ::multishot_thread;
  ThreadEntry capture_top_half_thread = ::capture_top_half_thread;
  ThreadEntry sensor_deinit_thread = ::sensor_deinit_thread;
  ThreadEntry led_manager_thread = ::led_manager_thread;
  ThreadEntry mcu_manager_thread = ::mcu_manager_thread;
  ThreadEntry modem_manager_thread = ::modem_manager_thread;
  ThreadEntry capture_thread = ::capture_thread;
  ThreadEntry sd_monitor_thread = ::sd_monitor_thread;
  ThreadEntry f2_jpeg = ::f2_jpeg;
  ThreadEntry modem_sync_timeout_thread = ::modem_sync_timeout_thread;
  ThreadEntry instant_request_thread = ::instant_request_thread;
  // State handlers, indexed by state (STATE_UNKNOWN has none; STATE_SYNC and
  // STATE_SYNCDAILY share sm_sync).
  StateHandler state_handlers[kStateCount] = {
      /* STATE_UNKNOWN          */ nullptr,
      /* STATE_FIRSTBOOT        */ ::sm_firstboot,
      /* STATE_SYNC             */ ::sm_sync,
      /* STATE_SYNCDAILY        */ ::sm_sync,
      /* STATE_CAPTUREDETECTION */ ::sm_capture_detection,
      /* STATE_CAPTURETIMELAPSE */ ::sm_capture_timelapse,
      /* STATE_CAPTURETEST      */ ::sm_capture_test,
      /* STATE_INSTANTREQUEST   */ ::sm_instant_request,
      /* STATE_INIT             */ ::sm_init,
      /* STATE_POWERDOWN        */ ::sm_powerdown,
  };
};
StartupTestSeam& startup_testSeam();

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
int camhub_main(int argc, char** argv);

// Start-up steps up to the loop. 0, or -1 after logging why.
int camhub_startup();

// The initial state for the boot values: STATE_POWERDOWN after a boot-tag
// reflash on a detection boot, else STATE_INIT.
std::int32_t initial_state(std::int32_t boot_reason, bool tag_reflashed);

// Fills the state handler table.
void alloc_state_handlers();

// One pass of the server loop: the entry event when state_changed is set,
// otherwise a wait of up to 300 s for one queued message.
void server_loop_step();
[[noreturn]] void server_loop();

// The dispatcher and its common first step.
void sm_dispatch(QueueMessage msg);
void sm_pre_dispatch(QueueMessage msg);
