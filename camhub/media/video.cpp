#include "camhub/media/video.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "camhub/media/capture.h"
#include "camhub/media/finish.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "camhub/media/osd.h"
#include "camhub/media/photo.h"
#include "camhub/media/pipeline.h"
#include "camhub/media/time_fields.h"
#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"

std::atomic<int> video_done{0};
std::atomic<int> audio_done{0};
std::atomic<std::uint8_t> audio_enabled{1};
std::atomic<int> gop_counter{0};
std::atomic<std::uint8_t> stamp1_taken{0};
std::atomic<std::uint8_t> audio_device_ready{0};

namespace {

constexpr ImpCell kOsdCell{IMP_DEV_OSD, 0, 0};
constexpr std::size_t kThreadStack = 2u << 20;

template <typename T, typename V>
void set_locked(T& field, V value) {
  SemLock lk(state_sem);
  field = value;
}

// Creates or truncates a recording file (device path): never through a link.
int open_record_file(const char* abs, int flags) {
  const std::string p = platform::path(abs);
  platform::make_parents(p);
  // O_CLOEXEC matters because record_av runs a shell command beside both threads, and the child
  // would otherwise inherit the descriptors of open recordings.
  return ::open(p.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Repeats write until all of `len` is out, since one call may take only part. `last` receives the
// result of the latest write for the caller's log line, or `len` on success. A result of 0 counts
// as failure, as retrying without progress could loop forever.
bool write_all(int fd, const std::uint8_t* data, std::size_t len, ssize_t* last) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    *last = n;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  *last = static_cast<ssize_t>(len);
  return true;
}

// The IR step at the end of a recording (once per recording).
std::atomic<int> ir_step_done{0};
// Called by get_video_stream and by the teardown in record_video, on good and bad paths; the
// exchange lets only the first caller through until record_av clears ir_step_done again.
void recording_ir_off() {
  if (ir_step_done.exchange(1) != 0) return;
  if (rt->boot_reason == 1 && rt->prev_ir_mode == 1) set_locked(rt->ir_led_lit, static_cast<std::uint8_t>(1));
  if (rt->boot_reason == 1 || rt->ir_led_lit != 0) ir_led_off();
  set_locked(rt->ir_led_lit, static_cast<std::uint8_t>(0));
}

// Copies the clock in one hold of the lock, so that a stamp cannot mix the minute of one tick with
// the second of the next. Temperatures and moon phase are not touched here.
void fill_stamp(PreviewStamp& s) {
  SemLock lk(state_sem);
  const OsdClock& c = rt->osd_clock;
  s.year = c.year; s.month = c.month; s.day = c.day;
  s.hour = c.hour; s.minute = c.minute; s.second = c.second;
  std::snprintf(s.meridiem, sizeof s.meridiem, "%.2s", c.meridiem);
}

// Writes one stream into a GOP file. 0, or -1 ("failed: %s" logged when it
// cannot be opened).
int write_gop_file(int n, const ImpEncStream* stream) {
  char name[32];
  std::snprintf(name, sizeof name, "/tmp/stream%d.h265", n);
  int fd = open_record_file(name, O_RDWR);
  if (fd < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed: %s", strerror(errno));
    return -1;
  }
  int r = write_stream_packs(fd, stream);
  if (::close(fd) != 0) r = -1;
  return r;
}

// Exposure settling before the encoder starts.
void settle_video_exposure(int chn) {
  // Samples the exposure until ae_stable_check_guarded has returned 1 kAeStableChecks times in a
  // row; any other answer sets the run back to 0. `count` grows even when an SDK call fails, so
  // the loop ends after kAeMaxSamples at the latest and stays inside `samples`.
  ImpEvAttr samples[kAeMaxSamples] = {};
  int count = 0, stable = 0;
  while (count < kAeMaxSamples && stable < kAeStableChecks) {
    ImpFrame* f = nullptr;
    if (IMP_FrameSource_GetFrame(chn, &f) < 0)
      app_log(MOD_VID_ENC, LVL_ERR, "IMP_FrameSource_GetFrame failed");
    else if (IMP_FrameSource_ReleaseFrame(chn, f) < 0)
      app_log(MOD_VID_ENC, LVL_ERR, "IMP_FrameSource_ReleaseFrame failed");
    if (IMP_ISP_Tuning_GetEVAttr(&samples[count]) < 0) app_log(MOD_VID_ENC, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
    ++count;
    stable = ae_stable_check_guarded(samples, count, kAeWindow, kAeThreshold) == 1 ? stable + 1 : 0;
  }
  ImpEvAttr ev{};
  if (IMP_ISP_Tuning_GetEVAttr(&ev) < 0) app_log(MOD_VID_ENC, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
  app_log(MOD_VID_ENC, LVL_INFO, "exposure time : %d again : %d dgain : %d", static_cast<int>(ev.expo_us),
          static_cast<int>(ev.again), static_cast<int>(ev.dgain));
  app_log(MOD_VID_ENC, LVL_INFO, "Skipped %d frames.", count);
}

void* record_video_entry(void*) {
  record_video();
  return nullptr;
}

}  // namespace

int video_length_seconds() {
  int l = pSysInfo->video_length;
  if (l <= 0) {
    SemLock lk(config_sem);
    pSysInfo->video_length = 15;
    l = 15;
  }
  return l;
}

// ---- recording ----------------------------------------------------------------

void record_av() {
  // The handshake is cleared before either thread exists; clearing it later could wipe a flag that
  // a fast thread had already raised.
  video_done = 0;
  audio_done = 0;
  {
    SemLock lk(av_start_sem);
    rt->video_start_ms = 0;
    rt->video_started = 0;
  }
  // A flag left by an earlier recording would let the audio start unaligned.
  set_locked(rt->audio_started, static_cast<std::uint8_t>(0));
  audio_enabled = 1;
  ir_step_done = 0;
  // Frames of an earlier recording must never be taken for this one's.
  for (const char* f : {"/tmp/frame1.jpg", "/tmp/frame2.jpg", "/tmp/frame3.jpg"})
    ::unlink(platform::path(f).c_str());

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t video{}, audio{};
  int e = pthread_create(&video, &attr, record_video_entry, nullptr);
  if (e != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Thread Create Failed record_video , errno : %d", e);
    pthread_attr_destroy(&attr);
    audio_enabled = 0;
    audio_done = 1;
    video_done = 1;
    return;
  }
  static char audio_file[] = "/tmp/record_file.pcm";
  e = pthread_create(&audio, &attr, record_audio, audio_file);
  const bool audio_running = e == 0;
  if (!audio_running) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "Thread Create Failed record_audio, errno : %d", e);
    audio_done = 1;
  }
  pthread_attr_destroy(&attr);
  // Loads ffmpeg for the finishing; it has no input, so its failure is no news.
  platform::shell_run("ffmpeg -loglevel 1 > /dev/null 2>&1");
  if (audio_running && (e = pthread_join(audio, nullptr)) != 0)
    app_log(MOD_PHOTO_AV, LVL_ERR, "pthread join failed audio thread, errno : %d", e);
  if ((e = pthread_join(video, nullptr)) != 0)
    app_log(MOD_PHOTO_AV, LVL_ERR, "pthread join failed video thread, errno : %d", e);
}

int record_video() {
  app_log(MOD_PHOTO_AV, LVL_INFO, "Video capture thread started");
  int result = 0;
  bool group = false, bound_fs = false, bound_enc = false, fs_on = false;
  pthread_t updater{};
  bool updater_running = false;
  PipelineChannel* chn = &pipeline_channel;

  auto setup = [&]() -> bool {
    if (rt->video_pipeline_up == 0) {
      if (h265_enc_init() != 0) {
        app_log(MOD_PHOTO_AV, LVL_INFO, "Failed to initialise encoder");
        return false;
      }
      app_log(MOD_PHOTO_AV, LVL_INFO, "Encoder initialised successfully");
      set_locked(rt->video_pipeline_up, static_cast<std::uint8_t>(1));
    }
    if (chn_defVE.load() != nullptr) chn = chn_defVE.load();
    if (IMP_OSD_CreateGroup(0) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "IMP_OSD_CreateGroup(%d) error !", 0);
      return false;
    }
    group = true;
    osd_regions = osd_init(0);
    if (osd_regions == nullptr) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "OSD init failed");
      return false;
    }
    if (IMP_System_Bind(&chn->fs_cell, &kOsdCell) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Bind FrameSource channel0 and OSD failed");
      return false;
    }
    bound_fs = true;
    if (IMP_System_Bind(&kOsdCell, &chn->enc_cell) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Bind OSD and Encoder failed");
      return false;
    }
    bound_enc = true;
    const int e = pthread_create(&updater, nullptr, time_update_thread, nullptr);
    if (e != 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Failed to create time_update_thread errno : %d", e);
      return false;
    }
    updater_running = true;
    IMP_FrameSource_SetFrameDepth(chn->index, 0);
    if (framesource_enable_chn() != 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "ImpStreamOn failed");
      return false;
    }
    fs_on = true;
    return true;
  };

  if (!setup())
    result = -1;
  else
    capture_stream();

  // One road down, in reverse order, past any failing step.
  app_log(MOD_PHOTO_AV, LVL_INFO, "Clearing video_recorded");
  video_done = 1;
  if (fs_on && framesource_disable_chn() != 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "FrameSource StreamOff failed");
    result = -1;
  }
  if (updater_running) {
    const int e = pthread_join(updater, nullptr);
    if (e != 0) app_log(MOD_PHOTO_AV, LVL_ERR, "pthread_join timestamp_update_id  failed : errno : %d", e);
  }
  if (bound_enc && IMP_System_UnBind(&kOsdCell, &chn->enc_cell) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "UnBind OSD and Encoder failed");
    result = -1;
  }
  if (bound_fs && IMP_System_UnBind(&chn->fs_cell, &kOsdCell) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "UnBind FrameSource and OSD failed");
    result = -1;
  }
  if (group) {
    int* regions = osd_regions;
    osd_regions = nullptr;
    const int r = regions != nullptr ? osd_exit(regions, 0) : IMP_OSD_DestroyGroup(0);
    if (r < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "OSD exit failed");
      if (regions != nullptr) std::free(regions);
      result = -1;
    }
  }
  gop_counter = 0;
  recording_ir_off();
  set_locked(rt->video_deinit_request, static_cast<std::uint8_t>(1));
  app_log(MOD_PHOTO_AV, LVL_INFO, "Video capture thread ended");
  return result;
}

// The encoder's buffer is a ring of s->size bytes, and a pack may run over its end. Then the bytes
// up to the end go out first and the rest comes from the base: with size 1000, offset 900 and
// length 250, `room` is 100 and `rest` is 150.
int write_stream_packs(int fd, const ImpEncStream* s) {
  for (std::uint32_t i = 0; i < s->pack_count; ++i) {
    const ImpEncPack& p = s->packs[i];
    if (p.length == 0) continue;
    ssize_t ret = 0;
    // Has to come before `room` is computed, which is unsigned: an offset past the size would wrap
    // it to a huge number.
    if (p.offset >= s->size) {
      app_log(MOD_VID_ENC, LVL_ERR, "stream write ret(%d) != pack[%u].length(%u) error:%s", 0, i, p.length,
              "offset out of the buffer");
      return -1;
    }
    const std::uint32_t room = s->size - p.offset;
    if (room < p.length) {
      if (!write_all(fd, s->base + p.offset, room, &ret)) {
        app_log(MOD_VID_ENC, LVL_ERR, "stream write ret(%d) != pack[%u].remSize(%u) error:%s", static_cast<int>(ret),
                i, room, strerror(errno));
        return -1;
      }
      const std::uint32_t rest = p.length - room;
      if (rest > s->size || !write_all(fd, s->base, rest, &ret)) {
        app_log(MOD_VID_ENC, LVL_ERR, "stream write ret(%d) != pack[%u].(length-remSize)(%u) error:%s",
                static_cast<int>(ret), i, rest, strerror(errno));
        return -1;
      }
    } else if (!write_all(fd, s->base + p.offset, p.length, &ret)) {
      app_log(MOD_VID_ENC, LVL_ERR, "stream write ret(%d) != pack[%u].length(%u) error:%s", static_cast<int>(ret), i,
              p.length, strerror(errno));
      return -1;
    }
  }
  return 0;
}

// Settles the exposure, then drains the encoder into the stream file, copying three chosen GOPs to
// files of their own. The low 16 bits of `arg` are the channel, so 0x10002 gives channel 2.
// Returns 0 only after the file is closed, the exposure is stored and reception has stopped.
int get_video_stream(int arg) {
  const int chn = arg & 0xFFFF;
  const char* ext = "h265";  // arg >> 16 == 1: the H.265 channel
  // While first_series is nonzero the stored EV is passed over, unless kest_model is 7. The flag
  // is cleared just below, and a call that finds it 0 starts from rt->ev, which a good recording
  // updates at its end.
  if (first_series == 0 || rt->kest_model == 7) {
    app_log(MOD_VID_ENC, LVL_INFO, "Set EV start at: %d", rt->ev.load());
    IMP_ISP_Tuning_SetEvStart(static_cast<std::uint32_t>(rt->ev.load()));
  }
  first_series = 0;
  if (IMP_FrameSource_SetFrameDepth(chn, 1) < 0) app_log(MOD_VID_ENC, LVL_ERR, "IMP_FrameSource_SetFrameDepth failed");
  set_locked(rt->first_capture_pending, static_cast<std::uint8_t>(0));
  settle_video_exposure(chn);
  IMP_FrameSource_SetFrameDepth(chn, 0);
  gop_counter = 0;
  if (IMP_Encoder_StartRecvPic(chn) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_StartRecvPic(%d) failed", chn);
    recording_ir_off();
    return -1;
  }
  ImpEncStream held{};
  bool holding = false;
  int fd = -1;
  // Every error exit: stream back, file closed, reception stopped, IR off.
  auto fail = [&]() {
    if (holding) IMP_Encoder_ReleaseStream(chn, &held);
    if (fd >= 0) ::close(fd);
    gop_counter = 0;
    if (IMP_Encoder_StopRecvPic(chn) < 0) app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_StopRecvPic(%d) failed", chn);
    recording_ir_off();
    return -1;
  };
  char file[64];
  std::snprintf(file, sizeof file, "%s/stream-%d.%s", "/tmp", chn, ext);
  app_log(MOD_VID_ENC, LVL_DEBUG, "Video ChnNum=%d Open Stream file %s ", chn, file);
  fd = open_record_file(file, O_RDWR);
  if (fd < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed: %s", strerror(errno));
    return fail();
  }
  app_log(MOD_VID_ENC, LVL_DEBUG, "OK");
  const int length = video_length_seconds();
  app_log(MOD_VID_ENC, LVL_INFO, "videoLength is %d", length);
  // Lets the waiting record_audio go on. It comes after the stream file is open, so a recording
  // that fails earlier leaves the flag at 0 and the sound thread ends through video_done.
  set_locked(rt->audio_started, static_cast<std::uint8_t>(1));
  // GOP indexes are compared with these, so one GOP is taken as one second. A 15-second video
  // gives 7 and 14; a 2-second one gives 1 and 1, and GOP 1 then goes into all three files, which
  // is why the tests below are separate ifs.
  const int half = length / 2, last = length - 1;
  bool first = true;
  // 15 seconds make 450 turns. A poll that times out uses up a turn as well, so a silent encoder
  // cannot keep the loop running without end.
  for (int turn = 0; turn < length * 30; ++turn) {
    if (IMP_Encoder_PollingStream(chn, 1000) < 0) {
      app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_PollingStream(%d) timeout", chn);
      continue;
    }
    if (IMP_Encoder_GetStream(chn, &held, true) < 0) {
      app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_GetStream(%d) failed", chn);
      return fail();
    }
    holding = true;
    // The first stream fixes the zero point for the sound. Its timestamp goes from microseconds to
    // milliseconds, and both fields change under av_start_sem, so record_audio cannot see
    // video_started without the time that belongs to it.
    if (first && held.pack_count > 0) {
      SemLock lk(av_start_sem);
      rt->video_start_ms = held.packs[0].timestamp / 1000;
      rt->video_started = 1;
      first = false;
    }
    // NAL type 32 is the H.265 video parameter set, taken here as the start of a GOP. The counter
    // is raised only after the tests, so the first GOP is 0 and stream1.h265 gets the second.
    if (held.pack_count > 0 && held.packs[0].nal_type == 32) {
      const int gop = gop_counter;
      if (gop == 1) {
        fill_stamp(preview_stamp_1);
        stamp1_clock_valid = rt->time_valid != 0 && preview_stamp_1.year != 1970 ? 1 : 0;
        // Raised after the stamp and its validity are filled in, so a thread that sees it finds
        // both ready.
        stamp1_taken = 1;
        if (write_gop_file(1, &held) != 0) return fail();
      }
      if (gop == half) {
        fill_stamp(preview_stamp_2);
        preview_stamp_2.temperature_c = temperature_c;
        preview_stamp_2.temperature_f = temperature_f;
        set_locked(rt->snapshot_time, rt->osd_time.load());
        if (write_gop_file(2, &held) != 0) return fail();
        if (pSysInfo->cellular != 0) set_locked(rt->frame2_request, static_cast<std::uint8_t>(1));
      }
      if (gop == last) {
        fill_stamp(preview_stamp_3);
        if (write_gop_file(3, &held) != 0) return fail();
      }
      gop_counter = gop + 1;
    }
    if (write_stream_packs(fd, &held) != 0) return fail();
    // Cleared with the release, so that a later fail() does not hand the same stream back twice.
    holding = false;
    IMP_Encoder_ReleaseStream(chn, &held);
  }
  const int closed = ::close(fd);
  // Marks the descriptor as gone before fail() can run, since a second close might hit a number
  // another thread has just been given.
  fd = -1;
  if (closed != 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "failed: %s", strerror(errno));
    return fail();
  }
  gop_counter = 0;
  ImpEvAttr ev{};
  if (IMP_ISP_Tuning_GetEVAttr(&ev) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_ISP_Tuning_GetEVAttr failed");
    return fail();
  }
  recording_ir_off();
  app_log(MOD_VID_ENC, LVL_INFO, "attr_ev.ev %d", static_cast<int>(ev.ev));
  set_locked(rt->ev, static_cast<std::int32_t>(ev.ev));
  save_last_ev_value();
  if (IMP_Encoder_StopRecvPic(chn) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_Encoder_StopRecvPic(%d) failed", chn);
    return -1;
  }
  return 0;
}

// ---- audio -----------------------------------------------------------------------

int audio_device_init() {
  const int dev = kAudioDevice;
  // 32000 samples a second in frames of 1600 make 50 ms a frame, the 20 frames a second of
  // kAudioFramesPerSecond. The raw file has no header, so video_mux repeats rate, width and
  // channel count on its command line; change them together.
  ImpAudioAttr a{32000, 16, IMP_AUDIO_MONO, 20, 1600, 1};
  int r = IMP_AI_SetPubAttr(dev, &a);
  if (r < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "set ai %d attr err: %d", dev, r);
    return -1;
  }
  ImpAudioAttr got{};
  if ((r = IMP_AI_GetPubAttr(dev, &got)) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "get ai %d attr err: %d", dev, r);
    return -1;
  }
  app_log(MOD_PHOTO_AV, LVL_INFO,
          "Audio :\tsamplerate : %d\tbitwidth : %d\tsoundmode : %d\tfrmNum : %d\tnumPerFrm : %d\tchnCnt : %d",
          got.samplerate, got.bitwidth, got.soundmode, got.frm_num, got.num_per_frm, got.chn_cnt);
  if (IMP_AI_Enable(dev) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "enable ai %d err", dev);
    return -1;
  }
  ImpAudioChnParam p{20, 0};
  if ((r = IMP_AI_SetChnParam(dev, kAudioChannel, &p)) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "set ai %d channel %d attr err: %d", dev, kAudioChannel, r);
    return -1;
  }
  if ((r = IMP_AI_GetChnParam(dev, kAudioChannel, &p)) < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "get ai %d channel %d attr err: %d", dev, kAudioChannel, r);
    return -1;
  }
  return 0;
}

void audio_framing_start(AudioFraming& f, int length_s) {
  f = AudioFraming{};
  f.length_s = length_s;
  f.limit = length_s * kAudioFramesPerSecond;
}

// Drops frames until one lies 1 to 250 ms after the video start, then stops checking. With a start
// at 5000 ms, a frame at 4980 is skipped and one at 5030 begins the writing. The 51st skip ends
// the search whatever the time, after about 2.5 seconds of sound.
bool audio_framing_frame(AudioFraming& f, std::int64_t ts_us, std::int64_t video_start_ms) {
  if (!f.writing) {
    f.video_start_ms = video_start_ms;
    const std::int64_t d = ts_us / 1000 - video_start_ms;
    const bool aligned = video_start_ms != 0 && d >= 1 && d <= 250;
    if (!aligned) {
      ++f.skips;
      if (f.skips < kAudioMaxSkips) return false;
    }
    app_log(MOD_PHOTO_AV, LVL_INFO, "Audio skip count %d", f.skips);
    // Skipped frames count as taken in record_audio, so they are added back. Three skips in a
    // 15-second recording give 300 + 1 + 3 = 304; frames 4 to 304 are written, 301 in all.
    f.limit = f.length_s * kAudioFramesPerSecond + 1 + f.skips;
    f.writing = true;
  }
  // Still 0 when the skips ran out without a video start: frames are then taken but not written,
  // as there is nothing to align them to.
  return f.video_start_ms != 0;
}

// Every way out goes through one of three lambdas, by how much there is to undo: `end` only raises
// audio_done, close_end also closes the file, and disable_end also disables the channel.
void* record_audio(void* arg) {
  const char* file = static_cast<const char*>(arg);
  app_log(MOD_PHOTO_AV, LVL_INFO, "Audio capture thread started");
  auto end = [](const char* text, int level) {
    if (text != nullptr) app_log(MOD_PHOTO_AV, level, "%s", text);
    audio_done = 1;
    return nullptr;
  };
  if (file == nullptr || *file == '\0') return end("Please input the record file name.", LVL_ERR);
  const int fd = open_record_file(file, O_WRONLY);
  if (fd < 0) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "fopen %s failed", file);
    return end(nullptr, LVL_ERR);
  }
  auto close_end = [&](const char* text, int level) {
    audio_done = 1;
    ::close(fd);
    return end(text, level);
  };
  if (audio_device_ready == 0) {
    if (audio_device_init() != 0) return close_end("Audio initialization failed", LVL_INFO);
    audio_device_ready = 1;
  }
  const int dev = kAudioDevice, ch = kAudioChannel;
  if (IMP_AI_EnableChn(dev, ch) < 0) return close_end("Audio Record enable channel failed", LVL_ERR);
  auto disable_end = [&](const char* text) {
    audio_done = 1;
    ::close(fd);
    if (text != nullptr) app_log(MOD_PHOTO_AV, LVL_ERR, "%s", text);
    if (IMP_AI_DisableChn(dev, ch) < 0) app_log(MOD_PHOTO_AV, LVL_ERR, "Audio channel disable error");
    app_log(MOD_PHOTO_AV, LVL_INFO, "Audio capture thread ended");
    return nullptr;
  };
  int v = 0;
  if (IMP_AI_SetVol(dev, ch, 60) < 0) return disable_end("Audio Record set volume failed");
  if (IMP_AI_GetVol(dev, ch, &v) < 0) return disable_end("Audio Record get volume failed");
  if (IMP_AI_SetGain(dev, ch, 31) < 0) return disable_end("Audio Record Set Gain failed");
  if (IMP_AI_GetGain(dev, ch, &v) < 0) return disable_end("Audio Record Get Gain failed");

  AudioFraming framing;
  audio_framing_start(framing, video_length_seconds());
  // The video opens its stream file, or ends without one.
  while (rt->audio_started == 0) {
    if (video_done != 0) return disable_end("Audio not recorded: the video ended before it started");
    platform::sleep_ms(10);
  }
  set_locked(rt->audio_started, static_cast<std::uint8_t>(0));

  int taken = 0, failed_polls = 0;
  std::int64_t video_end_ms = -1;
  // Until the writing has begun the skip rule bounds the loop, not the
  // frame limit: a late first video frame must not end the sound unwritten.
  while (audio_enabled != 0 && (taken < framing.limit || !framing.writing)) {
    // The tail is measured from the moment this thread first notices video_done, not from when the
    // flag was set.
    if (video_done != 0) {
      if (video_end_ms < 0) video_end_ms = platform::mono_ms();
      if (platform::mono_ms() - video_end_ms > kAudioTailMs) break;
    }
    if (IMP_AI_PollingFrame(dev, ch, 1000) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Audio Polling Frame Data error");
      if (++failed_polls >= 3) break;
      continue;
    }
    failed_polls = 0;
    ImpAudioFrame fr{};
    if (IMP_AI_GetFrame(dev, ch, &fr, true) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Audio Get Frame Data error");
      break;
    }
    ++taken;
    // Until writing begins the start is read anew for each frame, as the video may not have one
    // yet; 0 stands for that. Afterwards the value kept in `framing` is enough and no lock is
    // taken.
    std::int64_t start_ms = framing.video_start_ms;
    if (!framing.writing) {
      SemLock lk(av_start_sem);
      start_ms = rt->video_started != 0 ? rt->video_start_ms : 0;
    }
    if (audio_framing_frame(framing, fr.timestamp, start_ms)) {
      ssize_t last = 0;
      if (!write_all(fd, fr.data, fr.len, &last)) app_log(MOD_PHOTO_AV, LVL_ERR, "Audio write error");
    }
    if (IMP_AI_ReleaseFrame(dev, ch, &fr) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "Audio release frame data error");
      break;
    }
  }
  return disable_end(nullptr);
}

// ---- finishing -------------------------------------------------------------------

int mp4_creation_time_arg(char* out, std::size_t size) {
  ClockFields c;
  {
    SemLock lk(config_sem);
    c = pSysInfo->capture_clock;
  }
  // capture_clock holds the hour by the 12-hour rule, so with time_format 0 an hour of 3 with "PM"
  // has to become 15 again for the metadata.
  const std::int32_t hour = hour_24_from(c.hour, c.meridiem, pSysInfo->time_format);
  const int n = std::snprintf(out, size, "-metadata creation_time=\"%d-%d-%dT%d:%d:%d\"", c.year, c.month, c.day,
                              hour, c.minute, c.second);
  return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

namespace {

bool media_password_set() {
  SemLock lk(config_sem);
  return pSysInfo->encrypt_password[0] != '\0';
}

// Encryption of a medium being finished (its work file or its frame in
// "/tmp"). A failure leaves it unencrypted, logged; the finishing goes on.
void encrypt_before_storing(const char* shown, const char* file) {
  app_log(MOD_IMGFINISH, LVL_DEBUG, "Encrypting file: %s\n", shown);
  if (encrypt_media_file(file) != 0) app_log(MOD_IMGFINISH, LVL_ERR, "%s stored unencrypted", shown);
}

// A preview frame from "/tmp" into the transmit folder: EXIF and encryption
// first, then the move (synced; a copy and a rename across file systems),
// so that the frame's name holds it whole or nothing. 0, or -1 with the
// failure flag set.
int store_frame(int n, const char* root, bool encrypt, char* dest, std::size_t size) {
  char from[32];
  std::snprintf(from, sizeof from, "/tmp/frame%d.jpg", n);
  if (media_name(dest, size, MEDIA_PREVIEW_1 + n - 1, root, folder_number, file_number) != 0 ||
      ::access(platform::path(from).c_str(), F_OK) != 0) {  // a missing frame is a failed move
    finish_failed = 1;
    return -1;
  }
  exif_write_frame(from);
  if (encrypt) encrypt_before_storing(dest, from);
  if (store_media_file(from, dest) != 0) {
    finish_failed = 1;
    return -1;
  }
  return 0;
}

}  // namespace

int video_mux(const char* root) {
  char mp4[128], mapped_mp4[PATH_MAX], stream[64], mapped_stream[PATH_MAX], pcm[PATH_MAX], when[96];
  app_log(MOD_IMGFINISH, LVL_INFO, "Video file is %s/DCIM/%dDSCIM/VID%04d.MP4", root, folder_number.load(),
          file_number.load());
  std::snprintf(stream, sizeof stream, "/tmp/stream-%d.h265", default_video_channel());
  std::string work;
  if (media_name(mp4, sizeof mp4, MEDIA_VIDEO, root, folder_number, file_number) == 0) work = media_work_file(mp4);
  if (work.empty() || shell_path(work.c_str(), mapped_mp4, sizeof mapped_mp4) != 0 ||
      shell_path(stream, mapped_stream, sizeof mapped_stream) != 0 ||
      shell_path(kAudioFile, pcm, sizeof pcm) != 0 || mp4_creation_time_arg(when, sizeof when) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Video not muxed: its paths are not usable in a command");
    finish_failed = 1;
    return -1;
  }
  // Into the work file (its name tells ffmpeg no format: -f mp4).
  if (run_shellf("ffmpeg -loglevel 1 -y  -f hevc -r 30 -i %s -f s16le -ar 32000 -ac 1 -i %s  -acodec aac -vcodec copy "
                 "-tag:v hvc1 %s -f mp4 %s",
                 mapped_stream, pcm, when, mapped_mp4) != 0) {
    ::unlink(platform::path(work).c_str());
    finish_failed = 1;
    return -1;
  }
  // The MP4 is encrypted with its preview set only (cellular).
  if (pSysInfo->cellular != 0 && media_password_set()) encrypt_before_storing(mp4, work.c_str());
  if (store_media_file(work.c_str(), mp4) != 0) {
    finish_failed = 1;
    return -1;
  }
  return 0;
}

int video_previews(const char* root) {
  char dest[128];
  const bool encrypt = media_password_set();
  // f2_jpeg makes frames 1 and 2 during the recording: never move a frame
  // it is still writing.
  if (!f2_jpeg_wait_idle(kPreviewWaitMs)) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Preview frames 1 and 2 not ready");
    finish_failed = 1;
  } else {
    for (int n = 1; n <= 2; ++n) {
      if (store_frame(n, root, encrypt, dest, sizeof dest) == 0) app_log(MOD_IMGFINISH, LVL_INFO, "Frame %d : %s", n, dest);
    }
  }
  const PreviewStamp& s3 = preview_stamp_3;
  PreviewStamp& s2 = preview_stamp_2;
  std::snprintf(s2.moon_picture, sizeof s2.moon_picture, "%s", moon_picture_name(static_cast<int>(s2.moon_phase)));
  if (rt->kest_model == 6)
    frame_overlay_talmiz(s3.year, s3.month, s3.day, s3.hour, s3.minute, s3.second, s3.meridiem, s2.temperature_f,
                         s2.temperature_c, "stream3.h265", "frame3.jpg");
  else
    compose_frame(s3.year, s3.month, s3.day, s3.hour, s3.minute, s3.second, s3.meridiem, s2.moon_picture,
                  s2.temperature_f, s2.temperature_c, "stream3.h265", "frame3.jpg");
  // Frame 3's EXIF is that of the last GOP ("/tmp/frame3.jpg" is not one of
  // the middle GOP's frames), written before the move.
  if (store_frame(3, root, encrypt, dest, sizeof dest) == 0) app_log(MOD_IMGFINISH, LVL_INFO, "Frame 3 : %s", dest);
  preview_stamp_1.moon_phase = 0;
  preview_stamp_2.moon_phase = 0;
  preview_stamp_3.moon_phase = 0;
  return 0;
}

int finish_video_capture() {
  // After a failed finish the files of that number were removed, so the number is used again and
  // leaves no gap.
  if (rt->reuse_media_number != 0) {
    set_locked(rt->reuse_media_number, static_cast<std::uint8_t>(0));
  } else if (media_next_number() != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Reached maximum file limit");
    return -1;
  }
  app_log(MOD_IMGFINISH, LVL_INFO, "Starting video imgfinish");
  const std::int64_t start = platform::mono_us();
  std::int32_t hour, minute, second, year, month, day;
  char meridiem[kMeridiemSize];
  // The local fields are not used afterwards; the call is needed for its copy into capture_clock,
  // which mp4_creation_time_arg reads during the mux.
  capture_time_fields(&hour, &minute, &second, &year, &month, &day, meridiem, 0);
  const char* root = media_root();
  finish_failed = 0;
  if (video_mux(root) != 0)
    app_log(MOD_IMGFINISH, LVL_ERR, "FFMPEG Muxing failed");
  else if (pSysInfo->cellular != 0)
    video_previews(root);
  char tmp[PATH_MAX];
  // Runs after the previews, which still need stream3.h265, and after a failure too, so that raw
  // streams do not pile up in /tmp.
  if (shell_path("/tmp", tmp, sizeof tmp) == 0) run_shellf("rm -f %s/*.h265 %s/*.pcm", tmp, tmp);
  int result = 0;
  if (finish_failed != 0) {
    remove_prev_cap(2);
    set_locked(rt->reuse_media_number, static_cast<std::uint8_t>(1));
    finish_failed = 0;
    result = -1;
  }
  app_log(MOD_IMGFINISH, LVL_INFO, "Time taken for video imgfinish : %fs",
          static_cast<double>(platform::mono_us() - start) / 1e6);
  return result;
}
