// Information-bar composer: the ffmpeg command lines that stamp the bar
// (band, date, time, meridiem, temperatures, moon, brand, product line,
// badge) on a photo ("/tmp/snap.yuv" -> "/tmp/out_420p.yuv") or on the first
// frame of a one-GOP H.265 file ("/tmp/streamN.h265" -> 640x360
// "/tmp/frameN.jpg"), one member per model; the preview stamps and the
// preview-frame thread f2_jpeg.
//
// Commands are built in a 1200-byte buffer and refused when they do not fit
// or a text is not what the bar expects (a meridiem of letters, bare file
// names); nothing is cut. Every member returns run_shell's result: 0 when
// ffmpeg ended with status 0, else -1 (the input stays in "/tmp").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "camhub/media/time_fields.h"

constexpr const char* kOverlayDir = "/system/opt/overlay";
constexpr const char* kBarFont = "/system/opt/fonts/oswald.bold.ttf";
constexpr const char* kBarFontModel6 = "/system/opt/fonts/liberation-sans.regular.ttf";
constexpr std::size_t kBarCommandSize = 1200;
constexpr std::size_t kMoonNameSize = 20;

// The data stamped on one preview frame. The recorder fills the clock of
// stamp n when it writes GOP file n; temperatures, moon phase and picture
// only in stamp 2.
struct PreviewStamp {
  std::int32_t year, month, day, hour, minute, second;
  char meridiem[kMeridiemSize];
  std::int32_t temperature_c;
  std::int32_t temperature_f;
  std::uint32_t moon_phase;
  char moon_picture[kMoonNameSize];
};
extern PreviewStamp preview_stamp_1, preview_stamp_2, preview_stamp_3;
// Set by the recorder with stamp 1: the clock was valid and not 1970.
extern std::atomic<std::uint8_t> stamp1_clock_valid;
// Set by the overlay thread when it starts; cleared while the RTC is not
// valid after stamp 1 was taken.
extern std::atomic<std::uint8_t> stamp1_trusted;

// Moon picture of a phase (0-7; "new_moon.png" for any other value).
const char* moon_picture_name(int phase);

// Command builders (no run): 0, or -1 when refused. `model` is kest_model;
// model 6 takes no moon picture (pass nullptr).
int photo_overlay_command(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                          std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon,
                          char* cmd, std::size_t size);
int frame_overlay_command(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                          std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon,
                          std::int32_t temp_f, std::int32_t temp_c, const char* input, const char* output,
                          char* cmd, std::size_t size);

// The members. Photo composers read the process-wide temperatures.
#define CAM_PHOTO_MEMBER(name)                                                                                       \
  int name(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,         \
           std::int32_t second, const char* meridiem, const char* moon)
#define CAM_FRAME_MEMBER(name)                                                                                       \
  int name(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,         \
           std::int32_t second, const char* meridiem, const char* moon, std::int32_t temp_f, std::int32_t temp_c,  \
           const char* input, const char* output)
CAM_PHOTO_MEMBER(photo_overlay_kest);
CAM_PHOTO_MEMBER(photo_overlay_kest_s);
CAM_PHOTO_MEMBER(photo_overlay_kest_t58);
CAM_PHOTO_MEMBER(photo_overlay_kest_plus);
CAM_PHOTO_MEMBER(photo_overlay_kest_m);
CAM_PHOTO_MEMBER(photo_overlay_kest_dark);
CAM_PHOTO_MEMBER(photo_overlay_kest_s_dark);
int photo_overlay_talmiz(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, const char* meridiem);
CAM_FRAME_MEMBER(frame_overlay_kest);
CAM_FRAME_MEMBER(frame_overlay_kest_s);
CAM_FRAME_MEMBER(frame_overlay_kest_t58);
CAM_FRAME_MEMBER(frame_overlay_kest_plus);
CAM_FRAME_MEMBER(frame_overlay_kest_m);
CAM_FRAME_MEMBER(frame_overlay_kest_dark);
CAM_FRAME_MEMBER(frame_overlay_kest_s_dark);
int frame_overlay_talmiz(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, const char* meridiem, std::int32_t temp_f,
                         std::int32_t temp_c, const char* input, const char* output);

// The member of SystemState's kest_model (model 6 ignores `moon`).
CAM_PHOTO_MEMBER(compose_photo);
CAM_FRAME_MEMBER(compose_frame);
#undef CAM_PHOTO_MEMBER
#undef CAM_FRAME_MEMBER

// The preview-frame thread: waits for frame2_request (checked every 100 ms)
// and composes preview frames 1 and 2. f2_jpeg_busy is set under state_sem
// when it takes a request and cleared when both frames are done; the video
// finisher waits for it (f2_jpeg_wait_idle) before it moves the frames.
void* f2_jpeg(void*);
void f2_jpeg_step();  // one request (clears frame2_request)
extern std::atomic<std::uint8_t> f2_jpeg_busy;
extern std::atomic<bool> f2_jpeg_quit;  // ends the thread (tests)
// True once no request is pending or being composed; false after
// `timeout_ms` of device time.
bool f2_jpeg_wait_idle(std::int64_t timeout_ms);
