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
// The entries of other modules that a capture calls come through
// capture_deps (tests replace them; camhub's main hands over the finishing
// from its slot table). An empty finishing entry logs once and counts as done.
#pragma once

#include <atomic>
#include <cstdint>

struct CaptureDeps {
  // SD card service.
  int (*sd_init)();
  int (*sd_check)();
  int (*sd_partition_count)();
  // Media naming and finishing (empty: logged once; the counter counts as
  // rebuilt and a photo or video as finished).
  int (*save_last_file_fldr_val)();
  int (*finish_photo_capture)();
  int (*finish_video_capture)();
  // Video recorder: returns after video and audio have ended (empty: the
  // capture fails).
  void (*record_av)();
  // Camera pipeline and photo capture.
  int (*libimp_init)();
  int (*yuv_enc_init)();
  void (*snap_rename)(int source);
  // Clock.
  int (*set_system_time_from_rtc)();
};

// Starts with the real entries of this tree; finishing and video entries empty.
extern CaptureDeps capture_deps;
void capture_deps_reset();

// The flag of the media numbering that records a counter rebuild in this
// process. Points at the naming module's flag once it is wired in; until
// then at one of this module.
extern std::atomic<std::atomic<std::uint8_t>*> media_counter_valid_flag;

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

// Module state back to its start (tests).
void capture_module_reset();
// The top half could not bring the camera up or record (the bottom half
// then ends with EVENT_CAP_ERROR).
extern std::atomic<int> top_half_failed;
// The top half has ended its recording (video detection boot).
extern std::atomic<int> top_half_av_done;
// Runs of the bottom half and the worker that have not yet posted their
// event: POWERDOWN waits for them as for capture_ongoing, so that the end
// of the capture is in the queue when it closes.
extern std::atomic<int> capture_runs_in_flight;
