#include "camhub/media/pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/media/photo.h"
#include "platform/devroot.h"
#include "platform/gpio.h"
#include "platform/simtime.h"

// Both modes share this object. set_resolution rewrites its picture size and scaler in place and
// the values stay, so each mode set-up picks its resolution before source_init hands fs_attr to
// the SDK.
PipelineChannel pipeline_channel = {
    0,
    1,
    IMP_ENC_PROFILE_HEVC_MAIN,
    {1920, 1080, IMP_PIXFMT_NV12, {0, 0, 0, 1920, 1080}, {0, 0, 0}, 30, 1, 2, 0, {0, 0, 0, 0, 0}},
    {IMP_DEV_FS, 0, 0},
    {IMP_DEV_ENC, 0, 0},
};

PipelineChannel* chn_defAV = nullptr;
std::atomic<PipelineChannel*> chn_defVE{nullptr};
std::atomic<int> capture_pipeline_mode{0};
std::atomic<int> photo_pipeline_released{1};
std::atomic<int> ttff_done{0};
std::atomic<int> gpio17_ready{0};
std::atomic<int> teardown_incomplete{0};
std::atomic<bool> sensor_deinit_quit{false};
PipelineTestSeam& pipeline_testSeam() {
  static PipelineTestSeam seam;
  return seam;
}

namespace {

// Kept beyond the set-up because IMP_ISP_DelSensor needs the same description that
// IMP_ISP_AddSensor was given.
ImpSensorInfo sensor_info;

void fill_sensor_info() {
  std::memset(&sensor_info, 0, sizeof sensor_info);
  std::snprintf(sensor_info.name, sizeof sensor_info.name, "%s", "os02g10");
  sensor_info.bus_type = IMP_SENSOR_BUS_I2C;
  std::snprintf(sensor_info.i2c_type, sizeof sensor_info.i2c_type, "%s", "os02g10");
  sensor_info.i2c_addr = 0x3C;
}

// Takes state_sem itself, so the functions here call it only while they do not hold that lock.
void set_flag(Flag& f, int v) {
  SemLock lk(state_sem);
  f = static_cast<std::uint8_t>(v);
}

// Waits until the de-init thread is idle, polling every 10 ms, at most
// kDeinitWaitMs.
int wait_deinit_idle() {
  // A monotonic deadline is not moved by setting the wall clock. The flag is tested before the
  // deadline, so a teardown that ends during the last sleep still counts as finished.
  const std::int64_t deadline = platform::mono_ms() + kDeinitWaitMs;
  while (rt->sensor_deinit_running != 0) {
    if (platform::mono_ms() >= deadline) return -1;
    platform::sleep_ms(10);
  }
  return 0;
}

PipelineChannel* ve() { return chn_defVE.load(); }

}  // namespace

int request_forced_deinit(bool video) {
  {
    SemLock lk(state_sem);
    (video ? rt->video_deinit_request : rt->photo_deinit_request) = 1;
    rt->deinit_now = 1;
    // Set here and not left to the de-init thread: otherwise wait_deinit_idle could find the flag
    // still 0 and return before the teardown had begun.
    rt->sensor_deinit_running = 1;
  }
  if (wait_deinit_idle() != 0) {
    // The request stays forced: a late teardown must not power the sensor
    // down or be refused. The de-init thread clears deinit_now with it.
    app_log(MOD_PHOTO_AV, LVL_ERR, "Sensor deinit did not finish in %lld ms", static_cast<long long>(kDeinitWaitMs));
    return -1;
  }
  // A forced pass has already cleared this. It matters when the pass had read deinit_now just
  // before it was set above, because such a pass leaves it alone.
  set_flag(rt->deinit_now, 0);
  return 0;
}

namespace {

// Releases, best effort, what a failed teardown left: each call fails
// harmlessly on an object that is already gone.
void release_leftovers() {
  app_log(MOD_VID_ENC, LVL_WARN, "Releasing what the last teardown left");
  const int ch = pipeline_channel.index;
  // The order goes from the channel outwards: frames stop, the encoder channel goes, then the
  // system, and the sensor and ISP last. Results are ignored because it is unknown how far the
  // failed teardown got.
  IMP_FrameSource_DisableChn(ch);
  IMP_Encoder_UnRegisterChn(ch);
  IMP_Encoder_DestroyChn(ch);
  IMP_FrameSource_DestroyChn(ch);
  IMP_System_Exit();
  IMP_ISP_DisableSensor();
  IMP_ISP_DelSensor(&sensor_info);
  IMP_ISP_DisableTuning();
  IMP_ISP_Close();
  teardown_incomplete = 0;
}

}  // namespace

// Selects the ISP day or night mode. With boot_reason 1 the previous IR mode decides, with 0 the
// current day_night_val; another value returns -1, which makes T31_system_init fail.
int switch_day_night() {
  int boot_reason = rt->boot_reason;
  app_log(MOD_VID_ENC, LVL_INFO, "boot_reason value: %d", boot_reason);
  app_log(MOD_VID_ENC, LVL_INFO, "prev_ir_mode value: %d", rt->prev_ir_mode.load());
  bool night = false;
  const char* fail_text = nullptr;
  if (boot_reason == 1) {
    night = rt->prev_ir_mode == 1;
    fail_text = night ? "failed to set running mode2" : "failed to set running mode1";
  } else if (boot_reason == 0) {
    app_log(MOD_VID_ENC, LVL_INFO, "day_night_val value: %d", rt->day_night_val.load());
    night = rt->day_night_val == 1;
    fail_text = night ? "failed to set running mode4" : "failed to set running mode3";
  } else {
    app_log(MOD_VID_ENC, LVL_ERR, "switch_day_night: invalid boot_reason");
    return -1;
  }
  // The first call forces a change so that the second is always applied.
  const int mode = night ? IMP_ISP_RUNNING_MODE_NIGHT : IMP_ISP_RUNNING_MODE_DAY;
  app_log(MOD_VID_ENC, LVL_INFO, "%s", night ? "Night-capture" : "Day-capture");
  // 1 - mode gives the opposite mode only while the two SDK constants are 0 and 1. The result is
  // not checked, as only the second call has to succeed.
  IMP_ISP_Tuning_SetISPRunningMode(1 - mode);
  platform::sleep_ms(10);
  int rc = IMP_ISP_Tuning_SetISPRunningMode(mode);
  platform::sleep_ms(10);
  if (rc != 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "%s", fail_text);
    return -1;
  }
  return 0;
}

// Runs the set-up steps in a fixed order and stops at the first failure, leaving the earlier steps
// up. Leftovers of a failed teardown go first, since the ISP and sensor may still be open from the
// last run.
int T31_system_init(PipelineChannel* chn) {
  if (teardown_incomplete != 0) release_leftovers();
  IMP_OSD_SetPoolSize(0x80000);
  if (chn == nullptr) {
    app_log(MOD_VID_ENC, LVL_ERR, "Null pointer passed as arg : T31_system_init");
    return -1;
  }
  // Stored before the steps run, so the channel wrappers can reach the channel during a teardown
  // even when this set-up fails halfway.
  chn_defVE = chn;
  fill_sensor_info();
  app_log(MOD_VID_ENC, LVL_DEBUG, "T31_system_init start");
  struct Step {
    int (*call)();
    const char* fail;
  };
  // Lambdas without captures convert to plain function pointers, so calls with different arguments
  // fit one table. The order matters: the ISP must be open before the sensor is added, and tuning
  // enabled before contrast, brightness and running mode are set.
  static const Step steps[] = {
      {[] { return IMP_ISP_Open(); }, "failed to open ISP"},
      {[] { return IMP_ISP_AddSensor(&sensor_info); }, "failed to AddSensor"},
      {[] { return IMP_ISP_EnableSensor(); }, "failed to EnableSensor"},
      {[] { return IMP_System_Init(); }, "IMP_System_Init failed"},
      {[] { return IMP_ISP_EnableTuning(); }, "IMP_ISP_EnableTuning failed"},
      {[] { return IMP_ISP_Tuning_SetContrast(128); }, "IMP_ISP_Tuning_SetContrast failed"},
      {[] { return IMP_ISP_Tuning_SetBrightness(128); }, "IMP_ISP_Tuning_SetBrightness failed"},
      {[] { return switch_day_night(); }, "switch_day_night failed"},
  };
  for (const Step& s : steps) {
    if (s.call() < 0) {
      app_log(MOD_VID_ENC, LVL_ERR, "%s", s.fail);
      return -1;
    }
  }
  app_log(MOD_VID_ENC, LVL_DEBUG, "ImpSystemInit success");
  return 0;
}

// Carries on past each failure so that as much as possible is shut down. A failed
// IMP_ISP_DisableTuning is only logged: on its own it does not make the teardown count as
// incomplete.
int T31_system_exit() {
  app_log(MOD_VID_ENC, LVL_DEBUG, "T31_system_exit start");
  IMP_System_Exit();  // its result is of no use: the rest goes on
  int rc = 0;
  if (IMP_ISP_DisableSensor() < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed to DisableSensor");
    rc = -1;
  }
  if (IMP_ISP_DelSensor(&sensor_info) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed to DelSensor");
    rc = -1;
  }
  if (IMP_ISP_DisableTuning() < 0) app_log(MOD_VID_ENC, LVL_ERR, "IMP_ISP_DisableTuning failed");
  if (IMP_ISP_Close() < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed to close ISP");
    rc = -1;
  }
  if (rc == 0) app_log(MOD_VID_ENC, LVL_DEBUG, " T31_system_exit success");
  return rc;
}

// Only changes the stored attributes; the SDK sees them at the next framesource_create_chn. 1280
// switches the scaler on for a 1280x720 picture and 1920 clears it again, so a later photo does
// not inherit the video size. Another width changes nothing and returns -1.
int set_resolution(int width) {
  ImpFsChnAttr& a = pipeline_channel.fs_attr;
  if (width == 1280) {
    a.pic_width = 1280;
    a.pic_height = 720;
    a.scaler = ImpScaler{1, 1280, 720};
  } else if (width == 1920) {
    a.pic_width = 1920;
    a.pic_height = 1080;
    a.scaler = ImpScaler{0, 0, 0};
  } else {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Invalid Resolution!");
    return -1;
  }
  return 0;
}

// ---- channel wrappers --------------------------------------------------------

int framesource_create_chn() {
  PipelineChannel* c = ve();
  // No channel or a disabled one counts as success, so the mode set-up goes on without it. The
  // other create and destroy wrappers follow the same rule.
  if (c == nullptr || c->enable == 0) return 0;
  int ret = IMP_FrameSource_CreateChn(c->index, &c->fs_attr);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_FrameSource_CreateChn(chn%d) error !", c->index);
    return -1;
  }
  ret = IMP_FrameSource_SetChnAttr(c->index, &c->fs_attr);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_FrameSource_SetChnAttr(chn%d) error !", c->index);
    return -1;
  }
  return 0;
}

namespace {

bool fs_enabled() {
  PipelineChannel* c = ve();
  return c != nullptr && c->enable != 0;
}

// `call` on the enabled channel (none: 0); a failure logged as
// "NAME(ch) error: ret" and -1.
int fs_call(int (*call)(int), const char* name) {
  // Nothing in this code sets chn_defVE back to null, so reading it again on the next line still
  // gives a channel.
  if (!fs_enabled()) return 0;
  const int ch = ve()->index;
  int ret = call(ch);
  if (ret < 0) app_log(MOD_VID_ENC, LVL_ERR, "%s(%d) error: %d", name, ch, ret);
  return ret < 0 ? -1 : 0;
}

}  // namespace

int framesource_destroy_chn() { return fs_call(IMP_FrameSource_DestroyChn, "IMP_FrameSource_DestroyChn"); }

int framesource_enable_chn() { return fs_call(IMP_FrameSource_EnableChn, "IMP_FrameSource_EnableChn"); }

int framesource_disable_chn() { return fs_call(IMP_FrameSource_DisableChn, "IMP_FrameSource_DisableChn"); }

// Builds the encoder settings from the frame source attributes, so the encoded size and rate
// follow the last set_resolution. The group with the same index must exist before the channel is
// registered; T31_init_h265 creates it first.
int encoder_create_chn() {
  PipelineChannel* c = ve();
  if (c == nullptr || c->enable == 0) return 0;
  ImpEncChnAttr attr;
  std::memset(&attr, 0, sizeof attr);
  const ImpFsChnAttr& fa = c->fs_attr;
  // The quotient of the frame rate is the GOP length: 30 / 1 gives 30 frames, one key frame per
  // second.
  int ret = IMP_Encoder_SetDefaultParam(&attr, c->profile, IMP_ENC_RC_CBR, fa.pic_width, fa.pic_height, fa.fps_num,
                                        fa.fps_den, fa.fps_num / fa.fps_den, 1, -1, 1000);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_SetDefaultParam(%d) error !", c->index);
    return -1;
  }
  if (IMP_Encoder_CreateChn(c->index, &attr) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_CreateChn(%d) error !", c->index);
    return -1;
  }
  ret = IMP_Encoder_RegisterChn(c->index, c->index);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_RegisterChn(%d, %d) error: %d", c->index, c->index, ret);
    return -1;
  }
  return 0;
}

// Asks the SDK for the channel's state first, because only a registered channel may be
// unregistered, and it must be unregistered before it is destroyed.
int encoder_destroy_chn() {
  PipelineChannel* c = ve();
  if (c == nullptr || c->enable == 0) return 0;
  ImpEncChnStat stat{};
  int ret = IMP_Encoder_Query(c->index, &stat);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_Query(%d) error: %d", c->index, ret);
    return -1;
  }
  // A channel that never got registered (a failed set-up) is destroyed too,
  // or the system could not be shut down.
  if (stat.registered != 0) {
    ret = IMP_Encoder_UnRegisterChn(c->index);
    if (ret < 0) {
      app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_UnRegisterChn(%d) error: %d", c->index, ret);
      return -1;
    }
  }
  ret = IMP_Encoder_DestroyChn(c->index);
  if (ret < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_DestroyChn(%d) error: %d", c->index, ret);
    return -1;
  }
  return 0;
}

int default_video_channel() {
  PipelineChannel* c = ve();
  if (c == nullptr) {
    app_log(MOD_VID_ENC, LVL_ERR, "chn_defVE not initialised.");
    return -1;
  }
  return c->index;
}

int capture_stream() {
  PipelineChannel* c = ve();
  if (c == nullptr) {
    app_log(MOD_VID_ENC, LVL_ERR, "get_video_stream failed");
    return 0;
  }
  int arg = static_cast<int>((c->profile >> 24) << 16) | c->index;
  if (pipeline_testSeam().get_video_stream(arg) < 0)
    app_log(MOD_VID_ENC, LVL_ERR, "get_video_stream failed");
  return 0;
}

// ---- photo mode ----------------------------------------------------------------

namespace {

// The system and chn_defAV's frame source up; -1 (logged) when one fails.
int source_init() {
  // Must come first: besides starting the ISP and system it sets chn_defVE, without which
  // framesource_create_chn would return 0 and create nothing.
  if (T31_system_init(chn_defAV) != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_System_Init() failed");
    return -1;
  }
  if (framesource_create_chn() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "FrameSource init failed");
    return -1;
  }
  return 0;
}

// The frame source and the system down (both tried); -1 (logged) when one
// failed.
int source_exit() {
  // The frame source goes before the system it runs on. The system is shut down even when that
  // fails, and either failure makes the result -1.
  int rc = 0;
  if (framesource_destroy_chn() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "FrameSource exit failed");
    rc = -1;
  }
  if (T31_system_exit() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "T31_system_exit() failed");
    rc = -1;
  }
  return rc;
}

}  // namespace

// Sets up photo mode, first having a running video pipeline torn down. photo_pipeline_up is
// cleared at the start and set only after the last step, so a set-up that fails on the way is not
// reported as up.
int yuv_enc_init() {
  photo_pipeline_released = 0;
  set_flag(rt->photo_pipeline_up, 0);
  if (capture_pipeline_mode == 1 && rt->video_pipeline_up != 0) {
    app_log(MOD_PHOTO_AV, 6, "CAPTURE MODE CHANGE TO PHOTO. DEINIT START.");
    if (request_forced_deinit(true) != 0) return -1;
  }
  // Changed only once the video teardown is over. After a timeout the mode is still 1, so the next
  // call asks for the teardown again.
  capture_pipeline_mode = 0;
  chn_defAV = &pipeline_channel;
  if (set_resolution(1920) != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Set resolution fail!");
    return -1;
  }
  if (source_init() != 0) return -1;
  const int ch = chn_defAV->index;
  // Reads the attributes back from the SDK and changes only the pixel format, which keeps the rest
  // as the SDK holds it.
  ImpFsChnAttr attr;
  if (IMP_FrameSource_GetChnAttr(ch, &attr) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_FrameSource_GetChnAttr failed");
    return -1;
  }
  attr.pix_fmt = IMP_PIXFMT_NV12;
  if (IMP_FrameSource_SetChnAttr(ch, &attr) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):IMP_FrameSource_SetChnAttr failed", __func__, __LINE__);
    return -1;
  }
  if (chn_defAV->enable != 0) {
    int ret = IMP_FrameSource_EnableChn(ch);
    if (ret < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_FrameSource_EnableChn(%d) error: %d", ch, ret);
      return -1;
    }
  }
  // A depth of 1 lets the caller fetch one frame at a time with IMP_FrameSource_GetFrame;
  // yuv_enc_deinit sets it back to 0 before it disables the channel.
  if (IMP_FrameSource_SetFrameDepth(ch, 1) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):IMP_FrameSource_SetFrameDepth failed", __func__, __LINE__);
    return -1;
  }
  set_flag(rt->photo_pipeline_up, 1);
  return 0;
}

// Exports the pin and sets its direction on the first call only; later calls just drive it low.
// The 10 ms sleep gives the line time to take effect before the caller goes on.
void sensor_power_down(const char* line) {
  if (gpio17_ready == 0) {
    platform::gpio_export(17);
    platform::gpio_set_direction(17, "out");
    gpio17_ready = 1;
  }
  platform::gpio_write(17, 0);
  app_log(MOD_PHOTO_AV, LVL_INFO, "%s", line);
  platform::sleep_ms(10);
}

// Undoes yuv_enc_init in reverse, trying each step even after a failure. Only a teardown without
// failures clears photo_pipeline_up; otherwise the flag stays and teardown_incomplete is set, and
// sensor_deinit_step clears the flag after cutting the sensor's power.
int yuv_enc_deinit(int power_down) {
  photo_pipeline_released = 1;
  PipelineChannel* c = chn_defAV != nullptr ? chn_defAV : &pipeline_channel;
  const int ch = c->index;
  int rc = 0;
  if (IMP_FrameSource_SetFrameDepth(ch, 0) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "%s(%d):IMP_FrameSource_SetFrameDepth failed", __func__, __LINE__);
    rc = -1;
  }
  int ret = IMP_FrameSource_DisableChn(ch);
  if (ret < 0) {
    IMP_Log_Error("AV-Common", "\nIMP_FrameSource_DisableChn(%d) error: %d", ch, ret);
    rc = -1;
  }
  if (source_exit() != 0) rc = -1;
  // Comes after source_exit, so the SDK has finished with the sensor before it loses power.
  if (power_down != 0) sensor_power_down("Sensor_Power_Down_P");
  run_shell("sync");
  if (rc == 0)
    set_flag(rt->photo_pipeline_up, 0);
  else
    teardown_incomplete = 1;
  return rc;
}

// ---- video mode ----------------------------------------------------------------

int T31_init_h265() {
  // Needs chn_defAV, which h265_enc_init assigns. The order is system and frame source, encoder
  // group, then encoder channel. The frame source is created but not enabled here, and
  // video_pipeline_up is left for the caller to set.
  if (chn_defAV == nullptr) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "T31_init_h265: chn_defAV not initialized!");
    return -1;
  }
  if (source_init() != 0) return -1;
  if (chn_defAV->enable != 0 && IMP_Encoder_CreateGroup(chn_defAV->index) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_Encoder_CreateGroup(%d) error !", chn_defAV->index);
    return -1;
  }
  if (encoder_create_chn() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Encoder init failed");
    return -1;
  }
  return 0;
}

// Runs photo mode briefly to throw away the first frames and learn the exposure value, then takes
// it down again. ttff_done is set only at the very end, so a failed attempt is repeated on the
// next call and a successful one is not.
int ttff_frame_skip_1080p() {
  if (ttff_done != 0) return 0;
  if (yuv_enc_init() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "yuv_enc_init failed: %s", __func__);
    return -1;
  }
  const int ch = chn_defAV->index;
  // Fetches and returns one frame per buffer of the channel, so each round hands its frame back
  // before the next one is fetched.
  for (int i = 0; i < chn_defAV->fs_attr.nr_vbs; ++i) {
    ImpFrame* f = nullptr;
    ImpFrame* held = nullptr;
    if (IMP_FrameSource_GetFrame(ch, &f) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_FrameSource_GetFrame failed: %s", __func__);
    } else if (IMP_FrameSource_ReleaseFrame(ch, f) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_FrameSource_ReleaseFrame failed: %s", __func__);
      held = f;
    } else {
      continue;
    }
    // The video caller only ever tears video mode down: this photo mode
    // goes here, and a held frame first, or its channel cannot close.
    if (held != nullptr) IMP_FrameSource_ReleaseFrame(ch, held);
    yuv_enc_deinit(0);
    return -1;
  }
  ImpEvAttr ev{};
  // Has to happen while the ISP is still up. The value goes to rt->ev, which sensor_deinit_step
  // later uses to accept or refuse a teardown; if the read fails, the old value stays.
  if (IMP_ISP_Tuning_GetEVAttr(&ev) == 0) {
    SemLock lk(state_sem);
    rt->ev = static_cast<std::int32_t>(ev.ev);
  }
  // 0 keeps the sensor powered, because h265_enc_init starts the video set-up right after this.
  if (yuv_enc_deinit(0) != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "yuv_enc_deinit failed: %s", __func__);
    return -1;
  }
  app_log(MOD_PHOTO_AV, LVL_INFO, "TTFF Skipped successfully");
  ttff_done = 1;
  return 0;
}

int h265_enc_init() {
  if (capture_pipeline_mode == 0) {
    app_log(MOD_PHOTO_AV, 6, "CAPTURE MODE CHANGE TO VIDEO. DEINIT START CHECK.");
    // The mode is also 0 at start, when nothing is up, so the flag decides whether there is a
    // photo pipeline to tear down.
    if (rt->photo_pipeline_up != 0) {
      app_log(MOD_PHOTO_AV, 6, "CAPTURE MODE CHANGE TO VIDEO. DEINIT START.");
      if (request_forced_deinit(false) != 0) return -1;
    }
  }
  chn_defAV = &pipeline_channel;
  if (rt->kest_model == 7) {
    if (ttff_frame_skip_1080p() != 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "TTFF frame skip fail!: %s:%d", __func__, __LINE__);
      return -1;
    }
    // Must follow the frame skip, whose yuv_enc_init sets the shared channel to 1920; the other
    // way round, video would run at the photo size.
    set_resolution(1280);
  } else if (set_resolution(1920) != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Set resolution(%d) fail!: %s:%d", 1920, __func__, __LINE__);
    return -1;
  }
  // Also has to follow the frame skip, since yuv_enc_init puts the mode back to 0. It is set
  // before T31_init_h265, so even a failed video set-up counts as video mode.
  capture_pipeline_mode = 1;
  return T31_init_h265();
}

// Tears video mode down from the encoder to the system, with the same rule as yuv_enc_deinit: the
// up flag is cleared only when each part succeeded, otherwise teardown_incomplete is set.
int sensor_power_down_video(int power_down) {
  int rc = 0;
  if (encoder_destroy_chn() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Encoder exit failed");
    rc = -1;
  }
  if (source_exit() != 0) rc = -1;
  if (power_down == 1) sensor_power_down("Sensor_Power_Down_V");
  if (rc == 0)
    set_flag(rt->video_pipeline_up, 0);
  else
    teardown_incomplete = 1;
  return rc;
}

int libimp_init() {
  const std::int64_t t0 = platform::mono_us();
  if (yuv_enc_init() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Failed to initialise libimp");
    // A failed set-up may have left parts running. The request passes them to the de-init thread
    // and also steers the gate decision below.
    set_flag(rt->photo_deinit_request, 1);
  } else {
    app_log(MOD_PHOTO_AV, LVL_INFO, "libimp initialised successfully");
  }
  // The duration in microseconds is stored for a failed set-up too.
  rt->shot_timing[0] = platform::mono_us() - t0;
  // Tests the request and not the set-up result, so a teardown that is already pending also keeps
  // the gate from opening.
  if (rt->photo_deinit_request == 0) {
    SemLock lk(state_sem);
    rt->photo_gate = 0;
    return 0;
  }
  // No photo will follow, so nothing later in the series would turn the LEDs off.
  ir_led_off();
  SemLock lk(state_sem);
  rt->photo_gate = 1;
  return -1;
}

// ---- exposure ------------------------------------------------------------------

namespace {

// Spaces after the colon are skipped and text after the digits is ignored. A line without a colon
// or without a number gives 0.
int number_after_colon(const char* line) {
  const char* c = std::strchr(line, ':');
  return c != nullptr ? static_cast<int>(std::strtol(c + 1, nullptr, 10)) : 0;
}

}  // namespace

int read_isp_exposure(int source, int shot) {
  if (source == 1) {
    FILE* f = std::fopen(platform::path("/proc/jz/isp/isp-m0").c_str(), "r");
    if (f == nullptr) {
      std::printf("Error opening file.\n");
      return -1;
    }
    char line[256];
    int expo = 0, again = 0, dgain = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::size_t n = std::strlen(line);
      if (n > 0) line[n - 1] = '\0';
      // The gain names also occur inside the "MAX ..." lines, so those are excluded below;
      // otherwise the maximum could overwrite the current gain. A value that is not found is
      // logged as 0, and the call still returns 0.
      if (std::strstr(line, "ISP EV value us:") != nullptr) {
        expo = number_after_colon(line);
        rt->exposure[0] = expo;
      } else if (std::strstr(line, "ISP digital gain :") != nullptr &&
                 std::strstr(line, "MAX ISP digital gain :") == nullptr) {
        dgain = number_after_colon(line);
      } else if (std::strstr(line, "SENSOR analog gain :") != nullptr &&
                 std::strstr(line, "MAX SENSOR analog gain :") == nullptr) {
        again = number_after_colon(line);
      }
    }
    std::fclose(f);
    app_log(MOD_PHOTO_AV, LVL_INFO, "exposure time :%d again :%d dgain :%d", expo, again, dgain);
    return 0;
  }
  ImpEvAttr ev{};
  if (IMP_ISP_Tuning_GetEVAttr(&ev) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
    return -1;
  }
  // Slot 0 holds the boot exposure time, so shots use slots 1 to 3. Other shot numbers are only
  // logged, which keeps the index within those slots.
  if (shot >= 1 && shot <= 3) rt->exposure[shot] = static_cast<std::int32_t>(ev.expo_us);
  app_log(MOD_PHOTO_AV, LVL_INFO, "exposure time : %d again : %d dgain : %d", static_cast<int>(ev.expo_us),
          static_cast<int>(ev.again), static_cast<int>(ev.dgain));
  return 0;
}

// ---- de-init thread ----------------------------------------------------------------

DeinitPass sensor_deinit_step() {
  // One pass serves at most one request, and photo is looked at before video. The references let
  // the same code work on either mode's flags.
  struct Kind {
    Flag& request;
    Flag& up;
    int (*teardown)(int);
    const char* power_line;
    bool video;
  };
  Kind kinds[] = {
      {rt->photo_deinit_request, rt->photo_pipeline_up, yuv_enc_deinit, "Sensor_Power_Down_P", false},
      {rt->video_deinit_request, rt->video_pipeline_up, sensor_power_down_video, "Sensor_Power_Down_V", true},
  };
  for (Kind& k : kinds) {
    bool now = false;
    {
      // A switching caller sets the request and deinit_now in one locked
      // step: read them in one too.
      SemLock lk(state_sem);
      if (k.request == 0) continue;
      now = rt->deinit_now != 0;
    }
    const int adc = rt->adc;
    const std::uint32_t ev = static_cast<std::uint32_t>(rt->ev.load());  // the SDK's EV is unsigned
    // An unforced teardown needs all three conditions. With adc 240, ev 12 and no earlier refusal
    // it goes ahead; with adc 200 it is refused and deinit_skipped becomes 1, after which further
    // unforced requests are refused while that flag stays set. A forced request skips these tests.
    if ((adc >= 237 && ev >= 10 && rt->deinit_skipped == 0) || now) {
      set_flag(rt->sensor_deinit_running, 1);
      // A forced teardown belongs to a mode switch and leaves the sensor powered for the next
      // set-up; an unforced one powers it down.
      if (k.teardown(now ? 0 : 1) == -1) {
        // The next set-up must start from a powered-down sensor.
        sensor_power_down(k.power_line);
        set_flag(k.up, 0);
        run_shell("sync");
      }
      SemLock lk(state_sem);
      k.request = 0;
      // Done with a forced request, also when its caller stopped waiting.
      if (now) rt->deinit_now = 0;
      // Cleared last, because wait_deinit_idle reads this flag without the lock and takes 0 to
      // mean that the teardown and its bookkeeping are done.
      rt->sensor_deinit_running = 0;
      return DeinitPass::teardown;
    }
    if (k.video)
      app_log(MOD_PHOTO_AV, LVL_INFO, "No sensor deinit(H265). Reason: adc = %d, ev = %u", adc, ev);
    else
      app_log(MOD_PHOTO_AV, LVL_INFO, "No sensor deinit(YUV). Reason: adc = %d, ev = %u", adc, ev);
    SemLock lk(state_sem);
    k.request = 0;
    rt->sensor_deinit_running = 0;
    rt->deinit_skipped = 1;
    return DeinitPass::refused;
  }
  return DeinitPass::idle;
}

void* sensor_deinit_thread(void*) {
  while (!sensor_deinit_quit) {
    // Goes round again at once after a refusal, so a video request waiting behind a refused photo
    // request is not delayed. This cannot spin, as the refused request has been cleared.
    if (sensor_deinit_step() != DeinitPass::refused) platform::sleep_ms(10);
  }
  return nullptr;
}
