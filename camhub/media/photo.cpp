#include "camhub/media/photo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/media/pipeline.h"
#include "platform/devroot.h"
#include "platform/gpio.h"
#include "platform/simtime.h"

std::atomic<bool> multishot_quit{false};
std::atomic<bool> multishot_at_gate{false};
std::atomic<int> series_shots{0};
std::atomic<int> first_series{1};
PhotoTestSeam& photo_testSeam() {
  static PhotoTestSeam seam;
  return seam;
}

namespace {

std::atomic<int> photos_taken{0};
std::atomic<int> ir_gpio_prepared{0};
std::atomic<int> ir_cut_calls{0};
std::atomic<int> warmup_started{0};

// The values are unsigned, so the larger must come first; a plain a - b would wrap to a huge
// number.
std::uint32_t diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

int channel() { return chn_defAV != nullptr ? chn_defAV->index : pipeline_channel.index; }

std::string snap_path(int shot) {
  char name[32];
  std::snprintf(name, sizeof name, "/tmp/snap%d.yuv", shot);
  return platform::path(name);
}

// Exposure settling: frames taken and dropped until five consecutive
// stability checks pass, at most kAeMaxSamples frames.
void settle_exposure(int ch) {
  ImpEvAttr samples[kAeMaxSamples];
  int count = 0, stable_run = 0, frames = 0;
  while (frames < kAeMaxSamples) {
    ++frames;
    ImpFrame* f = nullptr;
    // The frame is fetched only to let the exposure move on. A failed fetch is not fatal, and
    // there is then nothing to release.
    if (IMP_FrameSource_GetFrame(ch, &f) == 0) IMP_FrameSource_ReleaseFrame(ch, f);
    ImpEvAttr ev{};
    if (IMP_ISP_Tuning_GetEVAttr(&ev) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
      // A failed reading adds no sample and leaves the stable run as it is, but it still uses up
      // one of the allowed frames. The count can therefore never outgrow the array.
      continue;
    }
    samples[count++] = ev;
    if (count >= kAeWindow && ae_stable_check(samples, count, kAeWindow, kAeThreshold) == 1)
      ++stable_run;
    else
      stable_run = 0;
    if (stable_run >= kAeStableChecks) break;
  }
  app_log(MOD_PHOTO_AV, LVL_INFO, "Skipped %d frames.", frames);
}

// Exports the two light pins and makes them outputs once; both light functions call it first, so
// neither depends on the other having run.
void prepare_ir_gpio() {
  if (ir_gpio_prepared != 0) return;
  platform::gpio_export(49);
  platform::gpio_export(50);
  platform::gpio_set_direction(49, "out");
  platform::gpio_set_direction(50, "out");
  ir_gpio_prepared = 1;
}

void set_state(AI32& field, std::int32_t v) {
  SemLock lk(state_sem);
  field = v;
}

// Sleeps a device duration given in microseconds when it is positive.
void sleep_positive_us(std::int64_t us) {
  if (us > 0) platform::sleep_us(us);
}

}  // namespace

void photo_module_reset() {
  photos_taken = 0;
  series_shots = 0;
  first_series = 1;
  ir_gpio_prepared = 0;
  ir_cut_calls = 0;
  warmup_started = 0;
}

// Returns 1 for stable and 2 for not stable. Each pair of neighbours in the last w samples must
// differ by at most t in ev, again and dgain. With t at 10, readings of 100, 108 and 115 pass
// although the ends are 15 apart. If the samples do not settle it, the ISP's own state decides,
// and a failed query counts as not stable.
int ae_stable_check(const ImpEvAttr* s, int n, int w, int t) {
  if (w > 1 && n >= w) {
    bool stable = true;
    const auto th = static_cast<std::uint32_t>(t);
    for (int i = n - w + 1; i < n && stable; ++i) {
      stable = diff(s[i].ev, s[i - 1].ev) <= th && diff(s[i].again, s[i - 1].again) <= th &&
               diff(s[i].dgain, s[i - 1].dgain) <= th;
    }
    if (stable) return 1;
  }
  ImpAeState ae{};
  if (IMP_ISP_Tuning_GetAeState(&ae) < 0) return 2;
  return ae.stable != 0 ? 1 : 2;
}

int ae_stable_check_guarded(const ImpEvAttr* s, int n, int w, int t) {
  // With too few samples the answer is 2 straight away, without asking the ISP as the plain
  // version would.
  if (n < w) return 2;
  return ae_stable_check(s, n, w, t);
}

// Returns 0 once the raw file has its final name, otherwise -1 with the frame released and the
// temporary file removed. A non-zero skip asks for the exposure to settle first, which a busy
// camera overrides unless quality_mode is 1.
int photo_capture(int shot, int skip) {
  app_log(MOD_PHOTO_AV, LVL_INFO, "Photo capture thread started");
  const bool first_photo = photos_taken == 0;
  // The first photo after boot reason 1 has its exposure read here, before the capture; the later
  // read is then left out for it.
  if (rt->boot_reason == 1 && first_photo) read_isp_exposure(1, shot);

  // The frame goes to a temporary name first, so a failed shot leaves no
  // raw file (and no stale one of an earlier series) for the finishing.
  const std::string final_path = snap_path(shot);
  const std::string tmp_path = final_path + ".part";
  ::unlink(final_path.c_str());
  platform::make_parents(final_path);
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):open error !", __func__, __LINE__);
    return -1;
  }
  // Pass the frame only while it is still held, and null before it is fetched or after a release
  // was tried, so that it is not released twice.
  auto fail = [&](ImpFrame* held) {
    if (held != nullptr) IMP_FrameSource_ReleaseFrame(channel(), held);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_path.c_str());
    return -1;
  };

  const int ch = channel();
  if (skip == 0 || (rt->camera_busy != 0 && rt->quality_mode != 1))
    app_log(MOD_PHOTO_AV, LVL_INFO, "No frame skip!");
  else
    settle_exposure(ch);

  ImpFrame* f = nullptr;
  if (IMP_FrameSource_GetFrame(ch, &f) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):IMP_FrameSource_GetFrame failed", __func__, __LINE__);
    return fail(nullptr);
  }
  rt->shot_timing[2] = f->timestamp;
  ImpEvAttr ev{};
  if (IMP_ISP_Tuning_GetEVAttr(&ev) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
    return fail(f);
  }
  ImpWbAttr wb{};
  if (IMP_ISP_Tuning_GetWB(&wb) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_ISP_Tuning_GetWB failed");
    return fail(f);
  }
  std::size_t done = 0;
  // One write may take only part of the frame, so the loop continues from where it stopped. An
  // error or a zero result ends it, and the size check below turns that into a failure.
  while (done < f->size) {
    ssize_t n = ::write(fd, f->data + done, f->size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != f->size) {
    app_log(MOD_PHOTO_AV, LVL_ERR, " Error in write");
    return fail(f);
  }
  int closed = ::close(fd);
  // Marks the descriptor as closed, so that a later fail does not close the same number again.
  fd = -1;
  if (closed != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, " Error in write");
    return fail(f);
  }
  if (IMP_FrameSource_ReleaseFrame(ch, f) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):IMP_FrameSource_ReleaseFrame failed", __func__, __LINE__);
    return fail(nullptr);
  }
  // The final name appears only now, after the data is written and closed, so a reader never finds
  // half a frame under it.
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):open error !", __func__, __LINE__);
    return fail(nullptr);
  }

  if (!(first_photo && rt->boot_reason != 0)) read_isp_exposure(0, shot);
  ++photos_taken;
  {
    SemLock lk(config_sem);
    pSysInfo->exif_scratch.white_balance = wb.mode;
  }
  set_state(rt->ev, static_cast<std::int32_t>(ev.ev));
  app_log(MOD_PHOTO_AV, LVL_INFO, "EV : %d", static_cast<int>(ev.ev));

  // The exchange lets just one caller through, so the tools are loaded once, after the first
  // successful photo.
  if (warmup_started.exchange(1) == 0) {
    // The finishing tools, loaded in the background for later.
    run_shell("exiv2 -h > /dev/null 2>&1 &");
    char tool[256];
    if (shell_path("/system/bin/imgfinish", tool, sizeof tool) == 0) run_shellf("%s load-cache &", tool);
  }
  return 0;
}

// Shots are numbered downwards: a series of three writes snap3, snap2 and snap1. A failed shot is
// logged and the series goes on. pipeline_was_up tells whether the pipeline was already running
// before the wait at the gate.
void multishot_series(bool pipeline_was_up) {
  int n = rt->multishot;
  if (rt->camera_busy == 0) {
    // With the camera not busy, only trigger 1 gets the full series; other triggers take one
    // photo.
    if (rt->capture_trigger != 1) n = 1;
    ir_led_on();
  }
  // multishot comes from the boot tags: a series has one to three shots.
  if (n < 1) n = 1;
  if (n > 3) n = 3;
  series_shots = n;
  if (first_series == 0) {
    app_log(MOD_PHOTO_AV, LVL_INFO, "Set EV Start at: %d", rt->ev.load());
    IMP_ISP_Tuning_SetEvStart(static_cast<std::uint32_t>(rt->ev.load()));
  }

  if (photo_capture(n, 1) != 0) app_log(MOD_PHOTO_AV, LVL_ERR, "Photo Capture Multishot %d : Failed", n);
  first_series = 0;

  if (n > 1) {
    std::int64_t wait_us;
    if (pipeline_was_up) {
      wait_us = 1000000;
    } else if (rt->camera_busy != 0) {
      // The boot budget: due 240 ms after the first photo's frame.
      rt->shot_timing[1] = platform::mono_us();
      // Time already used is taken off the budget: if the frame is 100 ms old, 140 ms remain. A
      // negative rest means no sleep. The frame timestamp has to be on the same microsecond clock
      // as mono_us.
      wait_us = rt->shot_timing[2] + kSecondShotBudgetUs - rt->shot_timing[1];
    } else {
      wait_us = kSecondShotBudgetUs - rt->shot_timing[0];
    }
    sleep_positive_us(wait_us);
  }
  for (int k = n - 1; k >= 1; --k) {
    const std::int64_t start = platform::mono_us();
    if (photo_capture(k, 0) != 0) app_log(MOD_PHOTO_AV, LVL_ERR, "Photo Capture Multishot %d : Failed", k);
    // Spaces the starts, not the gaps: a shot that took 300 ms is followed by 700 ms of sleep.
    // After the last shot there is no wait.
    if (k > 1) sleep_positive_us(1000000 - (platform::mono_us() - start));
  }

  if (rt->boot_reason == 1 && rt->prev_ir_mode == 1) {
    SemLock lk(state_sem);
    // ir_led_off writes the pins only when this flag is set. Here the light may be on without
    // ir_led_on having run, so the flag is set to force the switch-off.
    rt->ir_led_lit = 1;
  }
  ir_led_off();
  {
    SemLock lk(state_sem);
    rt->photo_deinit_request = 1;
  }
  SemLock lk(state_sem);
  // Closes the gate, so multishot_thread waits again before the next series.
  rt->photo_gate = 1;
  rt->first_capture_pending = 0;
}

void* multishot_thread(void*) {
  while (!multishot_quit) {
    // Sampled before the wait, because the pipeline may come up while the thread stands at the
    // gate and the series needs the earlier state.
    const bool was_up = rt->photo_pipeline_up != 0;
    multishot_at_gate = true;
    while (rt->photo_gate != 0 && !multishot_quit) platform::sleep_ms(10);
    multishot_at_gate = false;
    // Quitting also ends the wait above, so this check keeps a shutdown from starting another
    // series.
    if (multishot_quit) break;
    multishot_series(was_up);
  }
  return nullptr;
}

// Gives the raw file of the shot numbered multishot_left the common name and stores its exposure
// time. Source 1 takes entry 0; otherwise the shot number is the index, and outside 1 to 3 the
// stored time stays unchanged.
void snap_rename(int source) {
  const int left = rt->multishot_left;
  char from[64], to[64], src[256], dst[256];
  std::snprintf(from, sizeof from, "/tmp/snap%d.yuv", left);
  std::snprintf(to, sizeof to, "/tmp/snap.yuv");
  if (shell_path(from, src, sizeof src) == 0 && shell_path(to, dst, sizeof dst) == 0) run_shellf("mv %s %s", src, dst);
  SemLock lk(config_sem);
  if (source == 1)
    pSysInfo->exif_scratch.exposure_time_us = static_cast<std::uint32_t>(rt->exposure[0].load());
  else if (left >= 1 && left <= 3)
    pSysInfo->exif_scratch.exposure_time_us = static_cast<std::uint32_t>(rt->exposure[left].load());
}

void ir_led_on() {
  prepare_ir_gpio();
  // The light is used only if either the current value or the previous mode is 1.
  if (rt->day_night_val != 1 && rt->prev_ir_mode != 1) return;
  if (rt->irIntesity != 0) {
    platform::gpio_write(49, 1);
    app_log(MOD_PHOTO_AV, LVL_INFO, "Setting IR LED ON: lowglow mode");
  } else {
    platform::gpio_write(50, 1);
    app_log(MOD_PHOTO_AV, LVL_INFO, "Setting IR LED ON: noglow mode");
  }
  SemLock lk(state_sem);
  rt->ir_led_lit = 1;
}

void ir_led_off() {
  prepare_ir_gpio();
  if (rt->ir_led_lit != 0) {
    app_log(MOD_PHOTO_AV, LVL_INFO, "IR OFF");
    platform::gpio_write(49, 0);
    platform::gpio_write(50, 0);
    SemLock lk(state_sem);
    rt->ir_led_lit = 0;
  }
  if (rt->modem_on == 0 && rt->install_date_known != 0 && rt->kest_model == 1) photo_testSeam().sm_after_capture();
}

void ir_cut_set() {
  // Only the first call since a reset can move the filter, and only for boot reason 0. The call is
  // counted in either case, so a later one does nothing even if the reason has changed.
  if (ir_cut_calls++ != 0 || rt->boot_reason != 0) return;
  // A 100 ms pulse moves the filter; both lines are low at rest.
  if (rt->day_night_val == 0) {
    app_log(MOD_PHOTO_AV, LVL_INFO, "Setting IR Cut Filter : Day mode");
    platform::gpio_write(38, 0);
    platform::gpio_write(41, 1);
    platform::sleep_ms(100);
    platform::gpio_write(41, 0);
  } else {
    app_log(MOD_PHOTO_AV, LVL_INFO, "Setting IR Cut Filter : Night mode");
    platform::gpio_write(38, 1);
    platform::gpio_write(41, 0);
    platform::sleep_ms(100);
    platform::gpio_write(38, 0);
  }
}
