// Capture control: the threads that run a capture from its trigger to the
// event that tells the state machine how it ended. Log module "PHOTO_AV".
//
//   capture_top_half_thread     detection boot: camera up and photo gate open
//                               (or the video recorded) before the rest of
//                               start-up; ends by itself
//   capture_bottom_half_thread  started by CAPTUREDETECTION: waits for the
//                               photos, checks the card, finishes, posts
//   capture_thread              awake captures, one per capture_request
//
// Every run of the bottom half and every capture of the worker posts exactly
// one of EVENT_CAP_DONE and EVENT_CAP_ERROR on "/camhub_queue"; success is
// judged by the capture itself, never by a flag left by an earlier one. A
// capture error also marks the boot tags and "/config/cap_error_file". The
// finishers take as many photos as the photo thread actually took.
//
// The calls into other modules that tests replace go through
// capture_testSeam(). The media counter rebuild is recorded in the naming
// module's media_counter_valid.
#pragma once

#include <atomic>
#include <cstdint>

#include "camhub/control/device_services.h"
#include "camhub/control/sd_card.h"
#include "camhub/media/finish.h"
#include "camhub/media/naming.h"
#include "camhub/media/photo.h"
#include "camhub/media/pipeline.h"
#include "camhub/media/video.h"

// Test seam: the calls of the capture threads into other modules that tests
// replace. Holds the real functions; only tests assign to it (and put it
// back with capture_testSeam() = {}).
struct CaptureTestSeam {
  // SD card service.
  int (*sd_init)() = ::sd_init;
  int (*sd_check)() = ::sd_check;
  int (*sd_partition_count)() = ::sd_partition_count;
  // Media naming: rebuilds the counter from the card; 0.
  int (*save_last_file_fldr_val)() = ::save_last_file_fldr_val;
  // Finishing of "/tmp/snap.yuv" and of a video: 0, or -1.
  int (*finish_photo_capture)() = ::finish_photo_capture;
  int (*finish_video_capture)() = ::finish_video_capture;
  // Video recorder: returns after video and audio have ended.
  void (*record_av)() = ::record_av;
  // Camera pipeline and photo capture.
  int (*libimp_init)() = ::libimp_init;
  int (*yuv_enc_init)() = ::yuv_enc_init;
  void (*snap_rename)(int source) = ::snap_rename;
  // Clock.
  int (*set_system_time_from_rtc)() = ::set_system_time_from_rtc;
};
CaptureTestSeam& capture_testSeam();

// Bounds of the waits of a capture, in real time (the work waited for takes
// real time whatever SIM_SPEED is).
constexpr std::int64_t kPhotoGateWaitMs = 60000;      // a series of three with settling
constexpr std::int64_t kVideoWaitMs = 600000;         // a recording
constexpr std::int64_t kCaptureRequestPollMs = 100;

void* capture_top_half_thread(void*);
void* capture_bottom_half_thread(void*);
void* capture_thread(void*);

// One pass of the worker: waits up to one poll for capture_request and
// runs the capture when it is set. Returns true when a capture ran.
bool capture_thread_step();
// Ends capture_thread at its next poll (tests).
extern std::atomic<bool> capture_thread_quit;

// The end of a failed capture: teardown request, flags cleared, event 24,
// reboot mark.
void send_cap_error_event();
void mark_capture_error_reboot();
int save_last_ev_value();

// Module state back to its start, the test seam included, and the media
// counter not yet rebuilt (tests).
void capture_module_reset();
// The top half could not bring the camera up (the bottom half then ends
// with EVENT_CAP_ERROR).
extern std::atomic<int> top_half_failed;
// The top half has ended its recording (video detection boot).
extern std::atomic<int> top_half_av_done;
// Runs of the bottom half and the worker that have not yet posted their
// event: POWERDOWN waits for them as for capture_ongoing, so that the end
// of the capture is in the queue when it closes.
extern std::atomic<int> capture_runs_in_flight;
