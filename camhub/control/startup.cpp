#include "camhub/control/startup.h"

#include <sys/select.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "camhub/control/app_log.h"
#include "camhub/control/modem_link.h"
#include "camhub/control/queues.h"
#include "camhub/control/wdm_client.h"
#include "platform/devroot.h"
#include "platform/gpio.h"
#include "platform/simtime.h"

// Wall-clock time taken at the very start of camhub_main, so a later change of the system clock
// distorts differences measured against it.
timespec start_time{};

// 0 after a good reading, -1 after a failed one or with an empty read_temperature slot. When
// tag_reflashed is set, start-up skips the reading and all three values keep their 0.
std::atomic<std::int32_t> temperature_status{0};
std::atomic<std::int32_t> temperature_c{0};
std::atomic<std::int32_t> temperature_f{0};

// Holds a thread only once capture_top_half_started is true: the flag is set after pthread_create
// has succeeded, so test it before using the id.
pthread_t capture_top_half_thread_id{};
std::atomic<bool> capture_top_half_started{false};

namespace {

constexpr std::size_t kThreadStack = 2097152;  // 2 MiB

StateHandler g_state_handlers[kStateCount] = {};

// Exports a GPIO line as an output through its sysfs files; results ignored.
void gpio_output(int pin) {
  platform::gpio_export(pin);
  platform::gpio_set_direction(pin, "out");
}

// A log line at most once per interval, with the count of the lines left out.
struct RateLimit {
  // INT64_MIN means that nothing was logged yet. It is tested before the subtraction, because now
  // - INT64_MIN would overflow for any now from 0 up.
  std::int64_t last_ms = INT64_MIN;
  int suppressed = 0;
  bool allow(std::int64_t every_ms) {
    std::int64_t now = platform::mono_ms();
    if (last_ms != INT64_MIN && now - last_ms < every_ms) {
      // Only counts; resetting is left to the caller once it has printed the number. With failures
      // 200 ms apart and a 10000 ms interval, the first is logged, the next 49 are counted and the
      // one at 10 s is logged again.
      ++suppressed;
      return false;
    }
    last_ms = now;
    return true;
  }
};

constexpr std::int64_t kFailureLogEveryMs = 10000;
// Pause after a failed select or receive. An error that persists returns at once, and without the
// pause the loop would spin at full load.
constexpr std::int64_t kFailureBackoffMs = 200;

void wait_first_capture() {
  std::int64_t begin = platform::mono_ms();
  // The flag is tested before the clock, so a boot without a fast capture passes straight through.
  // At the limit the flag is cleared here, so that later readers do not see a capture still
  // pending.
  while (rt->first_capture_pending != 0) {
    if (platform::mono_ms() - begin >= kFirstCaptureLimitMs) {
      app_log(MOD_MAIN, LVL_ERR, "First capture not done after %d s, going on",
              static_cast<int>(kFirstCaptureLimitMs / 1000));
      SemLock lock(state_sem);
      rt->first_capture_pending = 0;
      break;
    }
    app_log(MOD_MAIN, LVL_INFO, "Wait for first cap!");
    platform::sleep_ms(kFirstCapturePollMs);
  }
}

void wait_config_partition(int (*mounted_fn)()) {
  std::int64_t begin = platform::mono_ms();
  std::int64_t last_log = INT64_MIN;
  bool mounted = false;
  // The mount is queried before the limit is checked, so there is at least one query. Running out
  // of time is not an error for the caller: start-up simply goes on to the next steps.
  while (!(mounted = mounted_fn() != 0)) {
    std::int64_t now = platform::mono_ms();
    if (now - begin >= kConfigPartitionLimitMs) {
      app_log(MOD_MAIN, LVL_ERR, "Config partition not mounted after %d s, going on with the built-in defaults",
              static_cast<int>(kConfigPartitionLimitMs / 1000));
      break;
    }
    // The sentinel makes the first waiting line appear at once; further ones follow at
    // kConfigPartitionLogEveryMs, however short the poll is.
    if (last_log == INT64_MIN || now - last_log >= kConfigPartitionLogEveryMs) {
      app_log(MOD_MAIN, LVL_INFO, "Waiting for mount config partition");
      last_log = now;
    }
    platform::sleep_ms(kConfigPartitionPollMs);
  }
  if (mounted) app_log(MOD_MAIN, LVL_INFO, "config partition is now mounted");
}

// Step 30: the worker threads, each with its own failure text.
int start_worker_threads(const StartupTestSeam& s, const pthread_attr_t* attr) {
  pthread_t tid{};
  int r = pthread_create(&tid, attr, s.mcu_manager_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "MCU manager Thread Creation Failed.... Exiting from the Application...errno : %d", r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.modem_manager_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Modem manager Thread Creation Failed.... Exiting from the Application...errno : %d",
            r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.capture_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Capture Photo/Video Thread create failed : %d,errno : %d", static_cast<int>(tid), r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.sd_monitor_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "SD card monitor thread create failed, tid: %d,errno : %d", static_cast<int>(tid), r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.f2_jpeg, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Thread create failed f2_jpeg : %d", r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.modem_sync_timeout_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Timeout Thread create failed ,errno : %d", r);
    return -1;
  }
  r = pthread_create(&tid, attr, s.instant_request_thread, nullptr);
  if (r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Instant Query Thread create failed, errno : %d ", r);
    return -1;
  }
  return 0;
}

}  // namespace

// Only boot reason 1 together with reflashed tags leads to power-down: (1, true) gives
// STATE_POWERDOWN, while (1, false) and (0, true) both give STATE_INIT.
std::int32_t initial_state(std::int32_t boot_reason, bool tag_reflashed) {
  return (boot_reason == 1 && tag_reflashed) ? STATE_POWERDOWN : STATE_INIT;
}

StartupTestSeam& startup_testSeam() {
  static StartupTestSeam seam;
  return seam;
}

void alloc_state_handlers() {
  for (int i = 0; i < kStateCount; ++i) g_state_handlers[i] = startup_testSeam().state_handlers[i];
}

int camhub_startup() {
  const StartupTestSeam& seam = startup_testSeam();

  // Records and their semaphores; the pending request ids start at 0.
  if (records_init() != 0) return -1;
  mcu_pending_request = 0;
  modem_pending_request = 0;
  mcu_pending_async_request = 0;

  if (app_log_open() == 1) {
    app_log(MOD_MAIN, LVL_INFO, "Logging intiated successfully");
  } else {
    std::printf("Failed to initiate logging\n");
  }

  {
    SemLock lock(state_sem);
    rt->tag_reflashed = 0;
  }
  seam.boot_tags_load();

  {
    SemLock lock(state_sem);
    rt->warning_led_armed = 1;
    rt->first_capture_pending = 1;
    rt->photo_gate = -1;
  }

  // Warning LED.
  seam.warning_led_mutex_init();
  gpio_output(42);
  if (int r = seam.warning_led_start(); r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Warning LED Thread Creation Failed.... Exiting from the Application...errno : %d", r);
    return -1;
  }

  // Thread attributes; without them threads start with the defaults.
  static pthread_attr_t thread_attr;
  const pthread_attr_t* attr = nullptr;
  if (int r = pthread_attr_init(&thread_attr); r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "pthread_attr_init failed ,errno : %d", r);
  } else {
    attr = &thread_attr;
    if (int s = pthread_attr_setstacksize(&thread_attr, kThreadStack); s != 0) {
      app_log(MOD_MAIN, LVL_ERR, "pthread_attr_setstacksize failed ,errno : %d", s);
    }
  }

  pthread_t tid{};
  if (int r = pthread_create(&tid, attr, seam.multishot_thread, nullptr); r != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "EV_Wait failed ,errno : %d", r);
  }

  // Fast capture on a detection boot with intact tags.
  bool fast_capture = false;
  if (rt->boot_reason == 1 && rt->tag_reflashed == 0) {
    int r = pthread_create(&capture_top_half_thread_id, attr, seam.capture_top_half_thread, nullptr);
    if (r != 0) {
      app_log(MOD_MAIN, LVL_ERR, "Capture Thread Top Half create failed : tid : %d,errno: %d",
              static_cast<int>(capture_top_half_thread_id), r);
      return -1;
    }
    capture_top_half_started = true;
    app_log(MOD_MAIN, LVL_INFO, "Starting fast capture thread");
    SemLock lock(state_sem);
    rt->capture_ongoing = 1;
    fast_capture = true;
  }
  if (!fast_capture) {
    SemLock lock(state_sem);
    rt->first_capture_pending = 0;
  }

  // Thermistor power pin.
  gpio_output(8);

  wait_first_capture();

  if (int r = pthread_create(&tid, attr, wdm_keepalive_thread, nullptr); r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "wdm thread creation failed : %d", r);
  }

  if (int r = pthread_create(&tid, nullptr, seam.sensor_deinit_thread, nullptr); r != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Failed to create sensor_deinit_thread errno : %d", r);
    return -1;
  }

  // The module locks are the modules' own, initialised with the program.

  wait_config_partition(seam.config_partition_mounted);

  seam.wdm_reboot_check();
  seam.cap_error_reboot_check();

  {
    SemLock lock(config_sem);
    seam.config_load(*pSysInfo, pModemCameraConfig);
    app_log(MOD_MAIN, LVL_INFO, "Device configuration loaded successfully");
  }

  {
    SemLock lock(state_sem);
    if (rt->boot_reason == 1) {
      rt->jpeg_quality = rt->prev_ir_mode == 0 ? pSysInfo->jpeg_quality_day.load() : pSysInfo->jpeg_quality_night.load();
      rt->resize_method = pSysInfo->resizeMethod.load();
    }
    rt->multishot_left = pSysInfo->multishot.load();
    rt->capture_video = pSysInfo->capture_mode == 1 ? 1 : 0;
  }

  seam.version_file_log();

  if (rt->tag_reflashed == 0) {
    std::int32_t c = 0, f = 0;
    int r = seam.read_temperature(&c, &f);
    temperature_c = c;
    temperature_f = f;
    // -1 or the driver's own non-zero result: either is a failed reading.
    temperature_status = r == 0 ? 0 : -1;
    if (r != 0) app_log(MOD_MAIN, LVL_INFO, "TEMPERATURE READING FAILED");
  }

  app_log(MOD_MAIN, LVL_INFO, "Setting signal LEDs OFF");
  seam.led_off(LED_GROUP_SIGNAL);
  app_log(MOD_MAIN, LVL_INFO, "Setting battery LEDs OFF");
  seam.led_off(LED_GROUP_BATTERY);
  app_log(MOD_MAIN, LVL_INFO, "Setting SD LED OFF");
  seam.led_off(LED_GROUP_SD);
  app_log(MOD_MAIN, LVL_INFO, "Setting Test LED OFF");
  seam.led_off(LED_GROUP_TEST);

  if (int r = pthread_create(&tid, attr, seam.led_manager_thread, nullptr); r != 0) {
    app_log(MOD_MAIN, LVL_ERR, "LED manager Thread Creation Failed.... Exiting from the Application...errno : %d", r);
    return -1;
  }

  alloc_state_handlers();

  {
    SemLock lock(state_sem);
    std::int32_t s = initial_state(rt->boot_reason, rt->tag_reflashed != 0);
    rt->state = s;
    rt->prev_state = s;
    if (s == STATE_INIT) rt->sd_cleanup_request = 0;
    rt->state_changed = 1;
  }

  camhub_queue_fd = create_sys_queue(kCamhubQueueName);
  if (camhub_queue_fd == static_cast<mqd_t>(-1)) {
    app_log(MOD_MAIN, LVL_ERR, "Not Able to Create the Queue for sys manager. Aborting!!!");
    return -1;
  }
  mcu_queue_fd = create_mcu_queue(kMcuQueueName);
  if (mcu_queue_fd == static_cast<mqd_t>(-1)) {
    int e = errno;
    app_log(MOD_MAIN, LVL_ERR, "Not Able to Create the Queue for mcu manager. Aborting!!!");
    errno = e;
    std::perror("create q");
    return -1;
  }
  modem_queue_fd = create_modem_queue(kModemQueueName);
  if (modem_queue_fd == static_cast<mqd_t>(-1)) {
    app_log(MOD_MAIN, LVL_ERR, "Not Able to Create the Queue for modem manager. Aborting!!!");
    return -1;
  }

  return start_worker_threads(seam, attr);
}

// ------------------------------------------------------------------ the loop

void sm_pre_dispatch(QueueMessage msg) {
  const StartupTestSeam& s = startup_testSeam();
  if (msg.code == EVENT_CAP_ERROR) {
    if (s.sd_reclaim_from_modem() == 0) s.logs_archive_to_sd();
    app_log(MOD_MAIN, LVL_INFO, "ISP to MCU - MCU_REQ_WDM_TRIGGERED");
    post_mcu_request(MCU_REQ_WDM_TRIGGERED, "\r\n Error : mq_send (mcu q): MCU_REQ_WDM_TRIGGERED");
  } else if (msg.code == EVENT_CAP_DONE) {
    s.move_secondary_to_primary();
  }
}

void sm_dispatch(QueueMessage msg) {
  // Read before the pre-dispatch steps, so the event goes to the handler of the state in which it
  // arrived, even if one of those steps changes rt->state.
  std::int32_t state = rt->state;
  sm_pre_dispatch(msg);
  // The range check keeps a bad state value from indexing past the table. Such a value, state 0
  // and an empty slot all end in the log line below, and the event is dropped.
  StateHandler h = (state >= 0 && state < kStateCount) ? g_state_handlers[state] : nullptr;
  if (h == nullptr) {
    app_log(MOD_MAIN, LVL_INFO, "No state handler for state %d (%s): event %u (%s) not handled", state,
            state_name(state), msg.code, event_name(msg.code));
    return;
  }
  h(msg);
}

void server_loop_step() {
  static RateLimit select_fail, receive_fail;
  if (rt->state_changed != 0) {
    {
      SemLock lock(state_sem);
      // Cleared before the dispatch: an entry handler that changes the state again sets the flag
      // anew, and the next step delivers that entry too. Clearing it afterwards would lose the
      // change.
      rt->state_changed = 0;
    }
    QueueMessage entry{};
    entry.code = EVENT_STATE_ENTRY;
    sm_dispatch(entry);
    modem_release_held_query();
    return;
  }
  // On Linux a message queue descriptor is a file descriptor, which is what lets select wait on
  // it.
  int fd = static_cast<int>(camhub_queue_fd);
  fd_set readable;
  FD_ZERO(&readable);
  // FD_SET with a descriptor that is negative or not below FD_SETSIZE would write outside the set.
  // Skipping it leaves the set empty, so select can then only time out or fail.
  if (fd >= 0 && fd < FD_SETSIZE) FD_SET(fd, &readable);
  // Built anew in each step, as is the set, because select on Linux overwrites both with its
  // results.
  timeval wait = platform::scaled_timeval(kServerLoopWaitMs);
  int r = select(fd + 1, &readable, nullptr, nullptr, &wait);
  if (r == 0) {
    app_log(MOD_MAIN, LVL_INFO, "Timeout : camhub message queue timeout,waiting for message from modem/mcu");
    return;
  }
  if (r < 0) {
    // A signal interrupted the wait, which is no failure: the next step waits again, with neither
    // a log line nor a pause.
    if (errno == EINTR) return;
    if (select_fail.allow(kFailureLogEveryMs)) {
      app_log(MOD_MAIN, LVL_ERR, "Error : camhub Something went wrong with select\n\r");
    }
    platform::sleep_ms(kFailureBackoffMs);
    return;
  }
  QueueMessage msg{};
  int got = queue_receive(camhub_queue_fd, msg);
  if (got == 1) {
    sm_dispatch(msg);
    return;
  }
  if (got < 0) {
    // Taken first, since the clock read and the logging that follow may overwrite errno before
    // strerror gets it. A result of 0 skips this block and ends the step quietly.
    int e = errno;
    if (receive_fail.allow(kFailureLogEveryMs)) {
      app_log(MOD_MAIN, LVL_ERR, "camhub queue receive failed: %s (%d more since the last report)", std::strerror(e),
              receive_fail.suppressed);
      receive_fail.suppressed = 0;
    }
    platform::sleep_ms(kFailureBackoffMs);
  }
}

void server_loop() {
  for (;;) server_loop_step();
}

int camhub_main(int argc, char** argv) {
  clock_gettime(CLOCK_REALTIME, &start_time);
  (void)argc;
  (void)argv;
  if (platform::require_device_root("camhub") != 0) return -1;
  // Whole lines on standard output even when it is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (camhub_startup() != 0) return -1;
  server_loop();
}
