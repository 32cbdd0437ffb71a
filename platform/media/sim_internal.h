// Shared state of the media SDK stand-in. One lock guards all of it; calls
// that wait (frames, streams, audio) drop it while they sleep.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media_sdk.h"
#include "platform/media/media_sim.h"

namespace mediasim::detail {

constexpr int kFsChannels = 3;
constexpr int kEncGroups = 2;
constexpr int kEncChannels = 2;
constexpr int kOsdGroups = 4;
constexpr int kAudioDevs = 2;
constexpr int kAudioChns = 1;
constexpr std::size_t kFrameRecordLimit = 4096;

struct HeldFrame {
  ImpFrame frame{};
  std::vector<std::uint8_t> buf;
};

struct FsChn {
  bool created = false;
  bool enabled = false;
  ImpFsChnAttr attr{};
  int depth = 0;
  std::int64_t t0 = 0;           // SDK time of frame 0 (the enable)
  std::uint32_t last_index = 0;  // last frame handed to the user
  std::vector<std::unique_ptr<HeldFrame>> held;
  std::vector<std::vector<std::uint8_t>> pool;
};

struct StreamSlot {
  std::vector<ImpEncPack> packs;
  std::uint32_t bytes = 0;
  std::uint32_t seq = 0;
};

struct X265State;  // sim_encoder.cpp

struct EncChn {
  bool created = false;
  int grp = -1;  // registered group, -1 none
  ImpEncChnAttr attr{};
  bool receiving = false;
  std::uint32_t next_index = 0;  // frame index of the next picture to encode
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> ring;
  std::uint32_t wpos = 0;
  std::uint32_t in_use = 0;
  std::deque<std::unique_ptr<StreamSlot>> ready;
  std::vector<std::unique_ptr<StreamSlot>> out;  // handed to the user
  std::vector<std::uint8_t> input;               // last picture encoded
  std::unique_ptr<X265State, void (*)(X265State*)> x265{nullptr, nullptr};
};

struct OsdRgn {
  ImpOsdRgnAttr attr{};
  std::vector<std::uint32_t> pixels;  // picture copy, width x height
  int grp = -1;
  ImpOsdGrpRgnAttr grp_attr{};
};

struct AiChn {
  bool param_set = false;
  ImpAudioChnParam param{};
  bool enabled = false;
  int vol = 0;
  int gain = 0;
  std::int64_t t0 = 0;
  std::uint32_t next_seq = 0;
  std::vector<std::unique_ptr<std::vector<std::int16_t>>> held;
};

struct AiDev {
  bool attr_set = false;
  ImpAudioAttr attr{};
  bool enabled = false;
  std::array<AiChn, kAudioChns> chn;
};

struct Failure {
  std::string call;
  int skip;
  int count;
};

struct State {
  std::mutex mu;
  std::vector<std::string> journal;
  std::vector<Failure> failures;

  bool pool_set = false;
  int pool_bytes = 0;
  bool isp_open = false;
  bool sensor_added = false;
  ImpSensorInfo sensor{};
  bool sensor_enabled = false;
  bool system_up = false;
  bool tuning = false;
  int running_mode = IMP_ISP_RUNNING_MODE_DAY;
  int contrast = 128;
  int brightness = 128;

  // exposure model
  AeMode ae_mode = AeMode::converge;
  int ae_period = 10;
  std::vector<AeSample> ae_script;
  AeSample ae_target_day{1500, 8000, 1024, 256, true};
  AeSample ae_target_night{8, 33000, 8192, 512, true};
  AeSample ae_cur{};
  std::uint32_t ae_frames = 0;
  std::uint32_t ev_start = 0;

  std::array<FsChn, kFsChannels> fs;
  std::array<bool, kEncGroups> enc_grp{};
  std::array<EncChn, kEncChannels> enc;
  std::uint32_t ring_size = 512 * 1024;
  std::array<bool, kOsdGroups> osd_grp{};
  std::array<bool, kOsdGroups> osd_started{};
  std::map<int, OsdRgn> rgn;
  int next_rgn = 0;
  std::vector<std::pair<ImpCell, ImpCell>> binds;
  std::array<AiDev, kAudioDevs> ai;

  std::vector<FrameRecord> frames;
};

State& st();

// One journal entry for a call; the caller holds st().mu.
class Call {
 public:
  Call(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  bool injected() const { return injected_; }
  int ok() const { return 0; }
  int fail(int rc = -1);

 private:
  std::size_t idx_;
  bool injected_;
};

bool cell_eq(const ImpCell& a, const ImpCell& b);
// The source of frames for encoder group `grp`: the frame source channel
// and the OSD group between them (-1 when none). False when not bound.
bool encoder_source(int grp, int* fs_chn, int* osd_grp);
void blend_osd(int osd_grp, std::uint8_t* nv12, int width, int height);
void release_encoder(EncChn& c);
std::int64_t frame_period_us(const ImpFsChnAttr& a);

}  // namespace mediasim::detail
