// Video and audio recording, MP4 and previews: record_av runs the video
// thread (pipeline, OSD, encoder stream into "/tmp/stream-%d.h265" and the
// three one-GOP files "/tmp/stream1.h265" to "/tmp/stream3.h265") and the
// audio thread (microphone into "/tmp/record_file.pcm", aligned to the first
// video frame); finish_video_capture numbers the video, muxes it with ffmpeg
// into "VID%04d.MP4" and makes the preview set "VI%04d_N.JPG". Log modules
// "PHOTO_AV" (recording), "VID_ENC" (stream loop), "IMGFINISH" (finishing).
//
// Every wait of a recording is bounded: the audio thread ends when the video
// ends before it has started, and once the video has ended it takes at most
// kAudioTailMs more. Whatever step fails, the video thread takes down what it
// set up in reverse order, switches the IR LED off and asks for the
// pipeline teardown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/media/media_sdk.h"

constexpr const char* kAudioFile = "/tmp/record_file.pcm";
constexpr int kAudioDevice = 1;
constexpr int kAudioChannel = 0;
constexpr int kAudioFramesPerSecond = 20;  // 1600 samples at 32 kHz
constexpr int kAudioMaxSkips = 51;
constexpr std::int64_t kAudioTailMs = 1500;
constexpr std::int64_t kPreviewWaitMs = 60000;  // f2_jpeg's frames 1 and 2

// Hand-shake of a recording (cleared by record_av).
extern std::atomic<int> video_done;
extern std::atomic<int> audio_done;
extern std::atomic<std::uint8_t> audio_enabled;
// GOP being written (0 before the first and after the recording).
extern std::atomic<int> gop_counter;
// Set with preview stamp 1; the OSD thread withdraws it while the RTC is
// not valid.
extern std::atomic<std::uint8_t> stamp1_taken;
// The audio device is initialised (once per process).
extern std::atomic<std::uint8_t> audio_device_ready;

// The recording length in seconds (0 in the configuration becomes 15 and is
// written back).
int video_length_seconds();

void record_av();
int record_video();
void* record_audio(void* file);  // argument: the file name; returns 0
int audio_device_init();
int get_video_stream(int arg);
int write_stream_packs(int fd, const ImpEncStream* stream);

// Alignment of the audio to the first video frame, one frame at a time.
struct AudioFraming {
  int length_s = 15;
  int limit = 0;      // frames to take
  int skips = 0;
  bool writing = false;
  std::int64_t video_start_ms = 0;
};
void audio_framing_start(AudioFraming& f, int length_s);
// One frame stamped `ts_us`, with the video start read for it: true when
// it goes to the file.
bool audio_framing_frame(AudioFraming& f, std::int64_t ts_us, std::int64_t video_start_ms);

// Video finishing. 0 when the MP4 (and, with cellular, its preview set) is
// stored; -1 when it could not start or a step failed (then every file of
// the number is removed and reuse_media_number is set).
int finish_video_capture();
int video_mux(const char* root);
// "-metadata creation_time=\"Y-M-DTh:m:s\"" of capture_clock; 0, or -1 when
// it does not fit.
int mp4_creation_time_arg(char* out, std::size_t size);
int video_previews(const char* root);
