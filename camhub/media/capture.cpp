#include "camhub/media/capture.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/boot_tags.h"
#include "camhub/control/device_services.h"
#include "camhub/control/queues.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "camhub/media/photo.h"
#include "camhub/media/pipeline.h"
#include "platform/gpio.h"
#include "platform/simtime.h"

namespace {

template <typename T>
void set_locked(std::atomic<T>& field, T v) {
  SemLock lk(state_sem);
  field = v;
}

// Polls `done` every `poll_ms` (device time) until it holds or `limit_ms`
// passed. True when it holds.
template <typename Pred>
bool wait_for(Pred done, std::int64_t poll_ms, std::int64_t limit_ms) {
  const std::int64_t begin = platform::mono_ms();
  while (!done()) {
    if (platform::mono_ms() - begin >= limit_ms) return false;
    platform::sleep_ms(poll_ms);
  }
  return true;
}

// The same with the limit in real time: for waits on work that takes real
// time whatever SIM_SPEED is (taking photos, recording).
template <typename Pred>
bool wait_for_real(Pred done, std::int64_t poll_ms, std::int64_t limit_ms) {
  const std::int64_t begin = platform::real_mono_us();
  while (!done()) {
    if (platform::real_mono_us() - begin >= limit_ms * 1000) return false;
    platform::sleep_ms(poll_ms);
  }
  return true;
}

// The sensor de-init thread idle, so that no end is posted while the
// pipeline is being torn down. A stuck teardown is logged and waited no
// longer: the camera must still reach its end.
void wait_deinit_idle() {
  if (!wait_for([] { return rt->sensor_deinit_running == 0; }, 10, kDeinitWaitMs)) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Sensor deinit still running after %lld ms",
            static_cast<long long>(kDeinitWaitMs));
  }
}

void post_capture_event(std::uint32_t code) {
  QueueMessage m{};
  m.code = code;
  post_event(m, "\r\n Error : mq_send (sys q): ");
}

void capture_done() {
  save_last_ev_value();
  wait_deinit_idle();
  post_capture_event(EVENT_CAP_DONE);
}

// One ERR line and the capture error.
void capture_failed(const char* text) {
  app_log(MOD_PHOTO_AV, LVL_ERR, "%s", text);
  send_cap_error_event();
}

int remount(const char* dev, const char* dir) {
  char d[256], m[256];
  if (shell_path(dev, d, sizeof d) != 0 || shell_path(dir, m, sizeof m) != 0) return -1;
  run_shellf("umount %s", m);
  return run_shellf("mount -o noatime -o usefree %s %s", d, m);
}

// Once per process: both partitions remounted, then the media counter
// rebuilt from the card. Partition 1 is left alone while it is lent to the
// Modem. 0, or -1 after logging `failure`.
int counter_recovery(const char* failure) {
  if (media_counter_valid != 0) return 0;
  int parts = capture_testSeam().sd_partition_count();
  if (parts != 2) {
    platform::sleep_ms(500);
    parts = capture_testSeam().sd_partition_count();
  }
  if (parts == 2) {
    if (rt->sd_with_modem == 0) {
      remount("/dev/mmcblk0p1", "/sdcard/primary");
    } else {
      app_log(MOD_PHOTO_AV, LVL_INFO, "Primary partition lent to the Modem: not remounted");
    }
    remount("/dev/mmcblk0p2", "/sdcard/secondary");
  }
  if (capture_testSeam().save_last_file_fldr_val() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s", failure);
    return -1;
  }
  media_counter_valid = 1;
  return 0;
}

// Opens the photo gate and waits until the photo thread has closed it.
// Then the capture time. False when the series did not end in time.
bool take_series() {
  set_locked(rt->photo_gate, 0);
  if (!wait_for_real([] { return rt->photo_gate.load() == 1; }, 10, kPhotoGateWaitMs)) return false;
  SemLock lk(config_sem);
  pSysInfo->rtc_epoch = static_cast<std::int32_t>(platform::wall_time());
  return true;
}

// The shots of the series just taken (the photo thread's own count).
int shots_taken() {
  int n = series_shots.load();
  return n >= 1 && n <= 3 ? n : 1;
}

// Finishes one photo: the raw shot multishot_left moved to "/tmp/snap.yuv",
// then the finishing. True when it succeeded.
bool finish_one(int source) {
  capture_testSeam().snap_rename(source);
  return capture_testSeam().finish_photo_capture() == 0;
}

// ---- the awake capture --------------------------------------------------------

// Finishes the series of a PIR capture, shots multishot_left down to 1. A
// failed finishing does not stop the series. Returns the failure text or
// nullptr.
const char* worker_pir() {
  if (!take_series()) return "Normal capture PIR: photo series not done";
  set_locked(rt->multishot_left, static_cast<std::int32_t>(shots_taken()));
  const char* failure = nullptr;
  bool first = true;
  while (rt->multishot_left >= 1) {
    if (capture_testSeam().sd_check() != SD_READY) {
      set_locked(rt->camera_busy, static_cast<std::uint8_t>(0));
      return "Normal capture PIR: SDCARD not mounted";
    }
    if (!first) set_locked(rt->camera_busy, static_cast<std::uint8_t>(1));
    first = false;
    if (!finish_one(0)) failure = "Normal capture PIR: imgfinish failed";
    set_locked(rt->multishot_left, rt->multishot_left - 1);
  }
  set_locked(rt->camera_busy, static_cast<std::uint8_t>(0));
  return failure;
}

// One photo of a timelapse, test-button or instant capture.
const char* worker_single(const char* failed, const char* not_done) {
  set_locked(rt->multishot_left, 1);
  if (!take_series()) return not_done;
  if (!finish_one(0)) return failed;
  return nullptr;
}

// The capture of one request; nullptr on success, else the failure text.
const char* worker_capture() {
  if (capture_testSeam().sd_check() != SD_READY) return "Normal capture: sdcard not mounted";
  if (counter_recovery("Normal capture: error in save_last_file_fldr_val") != 0) return "";
  set_locked(rt->multishot_left, pSysInfo->multishot.load());

  if (rt->test_capture == 0 && rt->capture_video != 0) {
    ir_led_on();
    capture_testSeam().record_av();
    ir_led_off();
    if (capture_testSeam().sd_check() != SD_READY) return "Normal capture video: imgfinish SDCARD not mounted";
    if (capture_testSeam().finish_video_capture() != 0) return "Normal capture video: imgfinish failed";
    return nullptr;
  }

  if (rt->photo_pipeline_up == 0 && capture_testSeam().yuv_enc_init() != 0)
    return "normal capture: Initialisation failed";
  switch (rt->capture_trigger.load()) {
    case 1:
      return worker_pir();
    case 2:
      if (capture_testSeam().sd_check() != SD_READY) return "Normal capture TIMELAPSE: SDCARD not mounted";
      return worker_single("Normal capture TIMELAPSE: imgfinish failed",
                           "Normal capture TIMELAPSE: photo not taken");
    case 3: {
      if (capture_testSeam().sd_check() != SD_READY) {
        set_locked(rt->test_capture, static_cast<std::uint8_t>(0));
        return "Normal capture TEST: SDCARD not mounted";
      }
      if (pSysInfo->cellular == 0) return nullptr;
      const char* r = worker_single("Normal capture TEST: imgfinish failed", "Normal capture TEST: photo not taken");
      if (r == nullptr) {
        ir_led_off();
        set_locked(rt->test_capture, static_cast<std::uint8_t>(0));
      }
      return r;
    }
    case 4:
      if (capture_testSeam().sd_check() != SD_READY) return "Normal capture INSTANT: SDCARD not mounted";
      return worker_single("Normal capture INSTANT: imgfinish failed", "Normal capture INSTANT: photo not taken");
    default:
      return nullptr;
  }
}

void worker_run() {
  set_locked(rt->camera_busy, static_cast<std::uint8_t>(0));
  set_locked(rt->capture_at_boot, static_cast<std::uint8_t>(0));
  wait_deinit_idle();
  app_log(MOD_PHOTO_AV, LVL_INFO, " NORMAL CAPTURE THREAD FOR VIDEO/PHOTO ");
  platform::sleep_ms(10);
  platform::gpio_write(17, 1);
  app_log(MOD_PHOTO_AV, LVL_INFO, "Sensor_Power_Up");
  platform::sleep_ms(100);
  capture_testSeam().sd_init();

  const char* failure = worker_capture();
  if (failure != nullptr) {
    // "" : the failure was logged where it happened.
    if (failure[0] != '\0') app_log(MOD_PHOTO_AV, LVL_ERR, "%s", failure);
    send_cap_error_event();
    return;
  }
  if (capture_testSeam().sd_check() != SD_READY) {
    capture_failed("Normal capture video: After imgfinish SDCARD not mounted");
    return;
  }
  {
    SemLock lk(state_sem);
    rt->capture_request = 0;
    rt->capture_ongoing = 0;
  }
  capture_done();
}

}  // namespace

// ---- module state ---------------------------------------------------------------

std::atomic<bool> capture_thread_quit{false};
std::atomic<int> top_half_failed{0};
std::atomic<int> top_half_av_done{0};
std::atomic<int> capture_runs_in_flight{0};

CaptureTestSeam& capture_testSeam() {
  static CaptureTestSeam seam;
  return seam;
}

void capture_module_reset() {
  capture_testSeam() = {};
  media_counter_valid = 0;
  capture_thread_quit = false;
  top_half_failed = 0;
  top_half_av_done = 0;
  capture_runs_in_flight = 0;
}

// ---- the error end and the tags ---------------------------------------------------

void mark_capture_error_reboot() {
  const auto e = static_cast<unsigned>(static_cast<std::uint32_t>(local_epoch_now()));
  run_shell("bootkeep --set tovi cap_error_reboot 1");
  run_shellf("bootkeep --set tovi cap_error_rebootEpoch %u", e);
  char file[256];
  if (shell_path("/config/cap_error_file", file, sizeof file) == 0) run_shellf("echo %u > %s", e, file);
}

void send_cap_error_event() {
  app_log(MOD_PHOTO_AV, LVL_INFO, "Sending EVENT_CAP_ERROR\n");
  ir_led_off();
  if (capture_pipeline_mode == 0 && photo_pipeline_released == 0) {
    set_locked(rt->photo_deinit_request, static_cast<std::uint8_t>(1));
  } else if (capture_pipeline_mode == 1) {
    set_locked(rt->video_deinit_request, static_cast<std::uint8_t>(1));
  }
  wait_deinit_idle();
  {
    SemLock lk(state_sem);
    rt->capture_ongoing = 0;
    rt->capture_request = 0;
    rt->test_capture = 0;
  }
  post_capture_event(EVENT_CAP_ERROR);
  mark_capture_error_reboot();
}

int save_last_ev_value() {
  drop_page_cache_if_low();
  char tool[256];
  if (shell_path("/system/bin/bootkeep", tool, sizeof tool) == 0) {
    run_shellf("%s --set tovi last_ev_value %lu", tool, static_cast<unsigned long>(static_cast<std::uint32_t>(rt->ev.load())));
  }
  return 0;
}

// ---- the detection boot -----------------------------------------------------------

void* capture_top_half_thread(void*) {
  app_log(MOD_PHOTO_AV, LVL_INFO, "Capture thread top half started");
  set_locked(rt->camera_busy, static_cast<std::uint8_t>(1));
  const int mode = rt->cap_mode;
  if (mode == 0) {
    set_locked(rt->capture_at_boot, static_cast<std::uint8_t>(1));
    // A failed set-up has closed the gate without a photo.
    if (capture_testSeam().libimp_init() != 0) top_half_failed = 1;
  } else if (mode == 1) {
    capture_testSeam().record_av();
    top_half_av_done = 1;
  } else {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Top Half: Invalid capture Mode");
    ir_led_off();
    top_half_failed = 1;
  }
  if (top_half_failed != 0) {
    // No photo thread will end the fast capture: main must not wait for it.
    SemLock lk(state_sem);
    rt->first_capture_pending = 0;
    if (mode == 0) rt->photo_gate = 1;
  }
  char tool[256];
  if (shell_path("/system/bin/bootkeep", tool, sizeof tool) == 0) {
    run_shellf("%s --set tovi prev_ir_mode %u &", tool, static_cast<unsigned>(rt->prev_ir_mode.load()));
  }
  app_log(MOD_PHOTO_AV, LVL_INFO, "Capture thread top half ended");
  return nullptr;
}

namespace {

// The detection photos: shots multishot_left down to 1, the first from the
// boot exposure. nullptr on success, else the failure text ("" when logged).
const char* bottom_half_photo() {
  if (!wait_for_real([] { return rt->photo_gate.load() == 1; }, 10, kPhotoGateWaitMs)) {
    return "PIR/TIMELAPSE: photo series not done";
  }
  set_locked(rt->capture_at_boot, static_cast<std::uint8_t>(0));
  if (top_half_failed != 0) return "PIR/TIMELAPSE: photo capture failed";
  if (rt->clock_set_from_rtc == 0) capture_testSeam().set_system_time_from_rtc();
  if (pSysInfo->sd_status != SD_READY) return "PIR/TIMELAPSE: photo imgfinish SD not mounted";
  set_locked(rt->multishot_left, static_cast<std::int32_t>(shots_taken()));
  // A failed finishing does not stop the series: the other shots are still
  // finished, and the capture ends in an error.
  const bool first_failed = !finish_one(1);
  if (first_failed) app_log(MOD_PHOTO_AV, LVL_ERR, "PIR/TIMELAPSE: photo imgfinish failed");
  if (rt->multishot_left != 1) {
    app_log(MOD_PHOTO_AV, LVL_INFO, "start multishot");
    set_locked(rt->multishot_left, rt->multishot_left - 1);
    bool series_failed = false;
    while (rt->multishot_left >= 1) {
      app_log(MOD_PHOTO_AV, LVL_INFO, "Multishot No: %d", rt->multishot_left.load());
      if (capture_testSeam().sd_check() != SD_READY) return "PIR/TIMELAPSE: photo imgfinish SD not mounted";
      if (!finish_one(0)) series_failed = true;
      set_locked(rt->multishot_left, rt->multishot_left - 1);
    }
    app_log(MOD_PHOTO_AV, LVL_INFO, "Multishot ended");
    if (series_failed) return "PIR/TIMELAPSE: photo imgfinish multishot failed";
  }
  return first_failed ? "" : nullptr;
}

}  // namespace

namespace {

// Counts a capture run until it has posted its event.
struct InFlight {
  InFlight() { ++capture_runs_in_flight; }
  ~InFlight() { --capture_runs_in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

void* capture_bottom_half_thread(void*) {
  InFlight counted;
  app_log(MOD_PHOTO_AV, LVL_INFO, "Capture thread bottom half started");
  set_locked(rt->multishot_left, pSysInfo->multishot.load());
  char tool[256], out[256];
  if (shell_path("/system/bin/memtap", tool, sizeof tool) == 0 && shell_path("/tmp/riscv.log", out, sizeof out) == 0) {
    run_shellf("%s >> %s", tool, out);
  }

  const bool up_before = sd_init_done != 0;
  const int init = capture_testSeam().sd_init();
  if (!(init == 1 || (up_before && pSysInfo->sd_status == SD_READY))) {
    capture_failed("Bottom half: sdcard not mounted");
    return nullptr;
  }
  if (counter_recovery("Error in save_last_file_fldr_val") != 0) {
    send_cap_error_event();
    return nullptr;
  }
  if (rt->capture_trigger != 1) {
    capture_failed("Invalid capture type in capture thread bottom half");
    return nullptr;
  }

  const char* failure = nullptr;
  const int mode = rt->cap_mode;
  if (mode == 0) {
    failure = bottom_half_photo();
  } else if (mode == 1) {
    if (!wait_for_real([] { return top_half_av_done.load() != 0; }, 1, kVideoWaitMs)) {
      failure = "Video: recording not done";
    } else if (top_half_failed != 0) {
      failure = "Video: recording failed";
    } else if (capture_testSeam().sd_check() != SD_READY) {
      failure = "Video: imgfinish sdcard not mounted";
    } else if (capture_testSeam().finish_video_capture() != 0) {
      failure = "Video: imgfinish failed";
    }
  } else {
    failure = "Bottom half: Invalid capture Mode";
  }
  if (failure != nullptr) {
    if (failure[0] != '\0') app_log(MOD_PHOTO_AV, LVL_ERR, "%s", failure);
    send_cap_error_event();
    return nullptr;
  }
  set_locked(rt->capture_ongoing, 0);
  capture_done();
  return nullptr;
}

// ---- the awake capture worker ------------------------------------------------------

bool capture_thread_step() {
  if (rt->capture_request == 0) {
    platform::sleep_ms(kCaptureRequestPollMs);
    return false;
  }
  InFlight counted;
  if (rt->tag_reflashed != 0) {
    capture_failed("Capture skipping: Tag error");
    return true;
  }
  worker_run();
  return true;
}

void* capture_thread(void*) {
  while (!capture_thread_quit) capture_thread_step();
  return nullptr;
}
