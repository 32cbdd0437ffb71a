// Camera pipeline on the media SDK: sensor and ISP power-up, the photo mode
// (raw NV12 frames) and the video mode (H.265 encoder), their teardown by the
// sensor de-init thread, and exposure reads.
//
// Only one mode exists at a time. A capture thread that switches modes asks
// the de-init thread for the teardown of the old mode (request, deinit_now
// and sensor_deinit_running in one locked step) and waits for it, at most
// kDeinitWaitMs. Teardowns go on past a failing step and report the failure
// at the end; what a failed teardown left in the SDK is released before the
// next set-up. Log modules: "PHOTO_AV" for the modes, "VID_ENC" for the
// system and channel wrappers.
#pragma once

#include <atomic>
#include <cstdint>

#include "camhub/media/video.h"
#include "platform/media/media_sdk.h"

// The one capture channel.
struct PipelineChannel {
  std::int32_t index;      // FrameSource channel, encoder group and channel
  std::int32_t enable;     // 0 makes every channel wrapper a no-op
  std::uint32_t profile;   // encoder type in the top byte (1 = H.265)
  ImpFsChnAttr fs_attr;    // picture, crop, scaler, frame rate, buffers, type
  ImpCell fs_cell;         // {0, 0, 0}
  ImpCell enc_cell;        // {1, 0, 0}
};

extern PipelineChannel pipeline_channel;
extern PipelineChannel* chn_defAV;                // mode set-up
extern std::atomic<PipelineChannel*> chn_defVE;  // channel wrappers (set by T31_system_init)

// Module state (touched by the capture threads and the de-init thread).
extern std::atomic<int> capture_pipeline_mode;    // 0 photo, 1 video
extern std::atomic<int> photo_pipeline_released;  // 1 at start and after a photo teardown
extern std::atomic<int> ttff_done;
extern std::atomic<int> gpio17_ready;
// A teardown failed: the next T31_system_init first releases what it left.
extern std::atomic<int> teardown_incomplete;

constexpr std::int64_t kDeinitWaitMs = 10000;  // bound of a mode-switch wait

int T31_system_init(PipelineChannel* chn);
int T31_system_exit();
int switch_day_night();
int set_resolution(int width);  // 1280 or 1920
int yuv_enc_init();
int yuv_enc_deinit(int power_down);
int T31_init_h265();
int h265_enc_init();
int ttff_frame_skip_1080p();
int sensor_power_down_video(int power_down);
// The boot fast start: photo mode up and the photo gate open. 0, or -1 when
// the set-up failed (the gate is then closed without a photo).
int libimp_init();

int framesource_create_chn();
int framesource_destroy_chn();
int framesource_enable_chn();
int framesource_disable_chn();
int encoder_create_chn();
int encoder_destroy_chn();
int default_video_channel();

// Test seam: the call of the pipeline into the video recorder that tests
// replace. Holds the real function; only tests assign to it (and put it back
// with pipeline_testSeam() = {}).
struct PipelineTestSeam {
  int (*get_video_stream)(int arg) = ::get_video_stream;
};
PipelineTestSeam& pipeline_testSeam();

// Runs the video stream capture on the channel; always 0. The recorder's
// get_video_stream is called with (profile >> 24) << 16 | channel.
int capture_stream();

// source 1: the ISP status file (boot exposure time); else the SDK, stored
// for shot 1-3.
int read_isp_exposure(int source, int shot);

// GPIO 17 low (the sensor's power-down), with the caller's log line.
void sensor_power_down(const char* line);

// The de-init thread: one pass of its loop (returns after a teardown, a
// refusal or nothing to do), and the thread (ends only when
// sensor_deinit_quit is set, for tests).
enum class DeinitPass { idle, teardown, refused };
DeinitPass sensor_deinit_step();
void* sensor_deinit_thread(void* arg);
extern std::atomic<bool> sensor_deinit_quit;

// Asks the de-init thread for a forced teardown (`video` selects the
// request) and waits for it. 0, or -1 when it did not finish in time; the
// request then stays pending as a forced one (deinit_now set), and the
// de-init thread clears it with the request when it acts.
int request_forced_deinit(bool video);
