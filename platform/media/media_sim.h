// Test and simulation hooks of the media SDK stand-in (media_sdk.h).
//
// The stand-in keeps the state of every SDK object (ISP, sensor, system,
// tuning, frame source channels, encoder groups and channels, OSD groups and
// regions, bindings, audio devices and channels) and fails a call made out of
// order. It keeps a journal of every call ("IMP_ISP_Open()",
// "IMP_FrameSource_SetFrameDepth(0,1)", a failed call gets " = -1"), can fail
// calls by name and count, and produces:
//   - NV12 frames of a synthetic scene (gradient, a moving block, the frame
//     number as bars; coloured and bright by day, grey and dark at night),
//     paced by the channel's frame rate on the SDK clock (platform mono_us, so
//     SIM_SPEED scales it); the sensor delivers only while its power pin
//     GPIO 17 is not low;
//   - exposure values from a scripted model, and the ISP status file
//     "/proc/jz/isp/isp-m0" under the device root;
//   - H.265 streams from libx265 of the frames bound to an encoder channel,
//     with the OSD regions of a bound OSD group blended in;
//   - 16-bit mono audio frames (a 1 kHz tone) on the same clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mediasim {

// Back to power-on: every object released, journal, failures and exposure
// script cleared.
void reset();

// The call journal, oldest first.
std::vector<std::string> journal();
void clear_journal();

// Makes calls of `call` fail: after `skip` more calls that succeed, the next
// `count` calls return -1 (count < 0: every later call). Failed calls change
// no state. A program in a simulated world starts with the failures of
// "/var/sim/media.fail" under its device root: one "CALL [SKIP [COUNT]]" per
// line (reset() clears them like the others).
void fail_call(const std::string& call, int skip = 0, int count = 1);
void clear_failures();

// ---- exposure model ----------------------------------------------------

struct AeSample {
  std::uint32_t ev;
  std::uint32_t expo_us;
  std::uint32_t again;
  std::uint32_t dgain;
  bool stable;  // what IMP_ISP_Tuning_GetAeState reports
};

enum class AeMode {
  converge,     // from the SetEvStart value towards the scene's target (default)
  stable,       // the target from the first frame on, reported stable
  never,        // EV swings by 4 every frame, never reported stable
  oscillating,  // stable, with a jump of 4 every `period` frames
  scripted,     // the samples given, one per frame; the last one repeats
};

// The model steps one sample per frame delivered on channel 0.
void set_ae_mode(AeMode mode, int period = 10);
void set_ae_script(const std::vector<AeSample>& samples);
// The scene's settled exposure by day and by night.
void set_ae_target(bool night, const AeSample& target);
AeSample current_ae();

// ---- frames --------------------------------------------------------------

struct FrameRecord {
  int chn;
  std::uint32_t index;
  std::int64_t timestamp;
  int width, height;
  std::uint32_t size;
  std::uint64_t hash;  // FNV-1a 64 over the bytes
};

// Every frame handed out by IMP_FrameSource_GetFrame, oldest first.
std::vector<FrameRecord> frames_delivered();
std::uint64_t fnv1a64(const void* data, std::size_t size);

// The scene: the NV12 picture of frame `index` (what the sensor delivers).
void render_frame(std::uint32_t index, int width, int height, bool night, std::uint8_t* out);
bool night_mode();  // the ISP running mode is night

// ---- encoder and OSD ------------------------------------------------------

// Size of each encoder channel's stream ring (default 512 KiB), for the
// next channel created.
void set_stream_ring_size(std::uint32_t bytes);
// A copy of the last picture the encoder channel took (OSD blended in).
std::vector<std::uint8_t> last_encoded_input(int chn);

// ---- sensor power ---------------------------------------------------------

// The sensor is powered unless GPIO 17's value file reads 0.
bool sensor_powered();

}  // namespace mediasim
