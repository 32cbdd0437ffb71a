// Video recording on the SDK stand-in (real H.265 from libx265, 32 kHz
// audio), muxed by the real ffmpeg and checked with ffprobe: the stream
// writer across the ring wrap, the audio framing, the creation time, a whole
// recording with its preview set, and the failure roads.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camhub/control/startup.h"
#include "camhub/media/finish.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "camhub/media/osd.h"
#include "camhub/media/video.h"
#include "platform/proc.h"
#include "tests/camhub/media/jpeg_probe.h"
#include "tests/camhub/media/media_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

// ---- write_stream_packs ----------------------------------------------------------

class Streams : public MediaTest {};

struct PackCase {
  const char* name;
  std::uint32_t size;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> packs;  // offset, length
};

TEST_F(Streams, RingWrapLandsContiguous) {
  const PackCase cases[] = {
      {"no wrap", 64, {{0, 10}, {10, 20}}},
      {"wrap with remainder", 64, {{50, 30}}},
      {"ends exactly at the end", 64, {{40, 24}, {0, 8}}},
      {"zero length pack skipped", 64, {{5, 0}, {5, 7}}},
      {"wrap then plain", 64, {{60, 10}, {6, 4}}},
  };
  for (const PackCase& c : cases) {
    std::vector<std::uint8_t> ring(c.size);
    for (std::uint32_t i = 0; i < c.size; ++i) ring[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<ImpEncPack> packs;
    std::string want;
    for (auto [off, len] : c.packs) {
      packs.push_back(ImpEncPack{off, len, 0, 1, 0});
      for (std::uint32_t k = 0; k < len; ++k) want.push_back(static_cast<char>(ring[(off + k) % c.size]));
    }
    ImpEncStream s{ring.data(), c.size, packs.data(), static_cast<std::uint32_t>(packs.size()), 0};
    char tmpl[] = "/tmp/packsXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_stream_packs(fd, &s), 0) << c.name;
    ::close(fd);
    EXPECT_EQ(read_file(tmpl), want) << c.name;
    ::unlink(tmpl);
  }
}

TEST_F(Streams, ShortWriteFails) {
  std::vector<std::uint8_t> ring(64, 1);
  struct {
    std::uint32_t off, len;
  } cases[] = {{0, 10}, {60, 10}};
  for (auto c : cases) {
    ImpEncPack p{c.off, c.len, 0, 1, 0};
    ImpEncStream s{ring.data(), 64, &p, 1, 0};
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_stream_packs(fd, &s), -1);
    ::close(fd);
  }
}

// ---- audio framing ---------------------------------------------------------------

TEST_F(Streams, AudioFramingStartWindowAndSkipRule) {
  struct Case {
    const char* name;
    std::int64_t start_ms;
    std::vector<std::int64_t> d_ms;  // frame time minus video start
    std::vector<bool> written;
    int limit;  // frames to take once writing has begun (L = 2)
  };
  const Case cases[] = {
      {"exactly at the start is dropped, 1 ms later starts", 5000, {0, 1, 51}, {false, true, true}, 41 + 1},
      {"250 starts", 5000, {250}, {true}, 41},
      {"251 and earlier frames dropped", 5000, {-40, 251, 120}, {false, false, true}, 43},
  };
  for (const Case& c : cases) {
    AudioFraming f;
    audio_framing_start(f, 2);
    EXPECT_EQ(f.limit, 40) << c.name;
    for (std::size_t i = 0; i < c.d_ms.size(); ++i)
      EXPECT_EQ(audio_framing_frame(f, (c.start_ms + c.d_ms[i]) * 1000, c.start_ms), c.written[i])
          << c.name << " frame " << i;
    EXPECT_EQ(f.limit, c.limit) << c.name;
  }
  // The 51st skip begins the writing with that frame: L x 20 + 2 frames.
  AudioFraming f;
  audio_framing_start(f, 2);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(audio_framing_frame(f, 9'000'000, 5000));
  EXPECT_TRUE(audio_framing_frame(f, 9'000'000, 5000));
  EXPECT_EQ(f.limit, 40 + 1 + 51);
  EXPECT_EQ(f.limit - 50, 2 * 20 + 2);
  // No video start: the 51st skip begins, but nothing is written.
  audio_framing_start(f, 2);
  for (int i = 0; i < 51; ++i) EXPECT_FALSE(audio_framing_frame(f, 1000, 0));
  EXPECT_TRUE(f.writing);
  EXPECT_FALSE(audio_framing_frame(f, 2000, 0));
}

// ---- recording ---------------------------------------------------------------------

constexpr std::int32_t kEpoch = 1704488587;  // 2024-01-05 21:03:07 UTC

class Video : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_TRUE(testsupport::install_product_data(root_.root()));
    for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/secondary/DCIM", "/sdcard/primary/TRANSMIT",
                          "/sdcard/secondary/TRANSMIT"})
      ASSERT_TRUE(write_file(root_.path(std::string(d) + "/.keep"), ""));
    rt->kest_model = 0;
    rt->boot_reason = 0;
    rt->rtc_valid = 1;
    rt->time_valid = 1;
    pSysInfo->video_length = 2;
    pSysInfo->cellular = 1;
    pSysInfo->time_format = 0;
    pSysInfo->date_format = 0;
    std::memset(pSysInfo->encrypt_password, 0, sizeof pSysInfo->encrypt_password);
    temperature_f = 68;
    temperature_c = 20;
    audio_device_ready = 0;
    ASSERT_EQ(save_last_file_fldr_val(), 0);
    f2_jpeg_quit = false;
    ASSERT_EQ(pthread_create(&f2_, nullptr, f2_jpeg, nullptr), 0);
  }
  void TearDown() override {
    f2_jpeg_quit = true;
    pthread_join(f2_, nullptr);
    MediaTest::TearDown();
  }
  std::string media(int kind) {
    char n[128];
    media_name(n, sizeof n, kind, kPrimaryRoot, folder_number, file_number);
    return root_.path(n);
  }
  std::string probe(const std::string& file, const std::string& entries) {
    std::string out;
    platform::SpawnOptions o;
    o.out = &out;
    o.discard_stderr = true;
    platform::spawn_argv({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", file}, o);
    return out;
  }
  pthread_t f2_{};
};

TEST_F(Video, RecordsMuxesAndMakesThePreviewSet) {
  record_av();
  EXPECT_EQ(video_done.load(), 1);
  EXPECT_EQ(audio_done.load(), 1);
  EXPECT_EQ(rt->video_deinit_request.load(), 1);
  EXPECT_EQ(gop_counter.load(), 0);
  // GOP files (GOP 1 feeds all three when L is 2) and the audio: L x 20 + 1
  // frames of 3200 bytes (L x 20 + 2 after the skip rule).
  EXPECT_TRUE(file_exists(root_.path("/tmp/stream3.h265")));  // frame 3's input, made at the finishing
  const std::size_t pcm = read_file(root_.path("/tmp/record_file.pcm")).size();
  EXPECT_TRUE(pcm == 41u * 3200u || pcm == 42u * 3200u) << pcm;
  EXPECT_EQ(stamp1_taken.load(), 1);
  EXPECT_EQ(stamp1_clock_valid.load(), 1);
  struct stat st {};
  ASSERT_EQ(stat(root_.path("/tmp/stream-0.h265").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  pSysInfo->rtc_epoch = kEpoch;
  ASSERT_EQ(finish_video_capture(), 0) << log_text();
  const std::string mp4 = media(MEDIA_VIDEO);
  ASSERT_TRUE(file_exists(mp4)) << log_text();
  const std::string v = probe(mp4, "stream=codec_name,codec_tag_string,avg_frame_rate,sample_rate,channels");
  EXPECT_NE(v.find("codec_name=hevc"), std::string::npos) << v;
  EXPECT_NE(v.find("codec_tag_string=hvc1"), std::string::npos) << v;
  EXPECT_NE(v.find("avg_frame_rate=30/1"), std::string::npos) << v;
  EXPECT_NE(v.find("codec_name=aac"), std::string::npos) << v;
  EXPECT_NE(v.find("sample_rate=32000"), std::string::npos) << v;
  EXPECT_NE(v.find("channels=1"), std::string::npos) << v;
  const std::string d = probe(mp4, "format=duration:format_tags=creation_time");
  const std::size_t at = d.find("duration=");
  ASSERT_NE(at, std::string::npos) << d;
  const double seconds = std::atof(d.c_str() + at + 9);
  EXPECT_GT(seconds, 1.9) << d;
  EXPECT_LT(seconds, 2.3) << d;
  // One frame for a look: the overlay's date and time (kept in the build).
  platform::spawn_argv({"ffmpeg", "-v", "0", "-y", "-ss", "1", "-i", mp4, "-frames:v", "1",
                        testsupport::build_path("video_frame.png")});
  EXPECT_NE(d.find("creation_time="), std::string::npos) << d;
  for (int k : {MEDIA_PREVIEW_1, MEDIA_PREVIEW_2, MEDIA_PREVIEW_3}) EXPECT_TRUE(file_exists(media(k))) << k;
  // Nothing of the recording stays in /tmp.
  for (const char* f : {"/tmp/stream-0.h265", "/tmp/stream3.h265", "/tmp/record_file.pcm"})
    EXPECT_FALSE(file_exists(root_.path(f))) << f;
}

// Without cellular no preview set is made, and the MP4 stays plain even with
// a media password (only the preview road encrypts).
TEST_F(Video, CellularOffNoPreviewsNoEncryption) {
  pSysInfo->cellular = 0;
  {
    SemLock lk(config_sem);
    std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "%s", "secret-pass");
  }
  record_av();
  EXPECT_EQ(rt->frame2_request.load(), 0);
  ASSERT_EQ(finish_video_capture(), 0) << log_text();
  const std::string mp4 = read_file(media(MEDIA_VIDEO));
  ASSERT_GT(mp4.size(), 1000u);
  EXPECT_NE(mp4.substr(0, 8), "Salted__");
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
  for (int k : {MEDIA_PREVIEW_1, MEDIA_PREVIEW_2, MEDIA_PREVIEW_3}) EXPECT_FALSE(file_exists(media(k))) << k;
  EXPECT_FALSE(log_text().find("secret-pass") != std::string::npos);
}

TEST_F(Video, CreationTimeArgument) {
  {
    SemLock lk(config_sem);
    pSysInfo->capture_clock = ClockFields{2024, 1, 5, 9, 3, 7, "PM"};
  }
  pSysInfo->time_format = 0;
  char arg[96];
  ASSERT_EQ(mp4_creation_time_arg(arg, sizeof arg), 0);
  EXPECT_STREQ(arg, "-metadata creation_time=\"2024-1-5T21:3:7\"");
  EXPECT_EQ(mp4_creation_time_arg(arg, 20), -1);
}

// A failing SDK step: both threads end, everything set up is taken down,
// the teardown is requested, the IR LED is off and no half file is stored.
TEST_F(Video, SdkFailureAtEachStep) {
  const char* steps[] = {"IMP_ISP_Open",           "IMP_OSD_CreateGroup",      "IMP_OSD_CreateRgn",
                         "IMP_OSD_Start",          "IMP_System_Bind",          "IMP_FrameSource_EnableChn",
                         "IMP_Encoder_StartRecvPic", "IMP_Encoder_GetStream",  "IMP_OSD_ShowRgn"};
  for (const char* step : steps) {
    mediasim::reset();
    capture_pipeline_mode = 0;
    chn_defAV = nullptr;
    chn_defVE = nullptr;
    set_resolution(1920);
    rt->video_pipeline_up = 0;
    rt->video_deinit_request = 0;
    rt->boot_reason = 1;
    rt->prev_ir_mode = 1;
    rt->ir_led_lit = 1;
    mediasim::fail_call(step, 0, 1);
    record_av();
    EXPECT_EQ(video_done.load(), 1) << step;
    EXPECT_EQ(audio_done.load(), 1) << step;
    EXPECT_EQ(rt->video_deinit_request.load(), 1) << step;
    EXPECT_EQ(rt->ir_led_lit.load(), 0) << step;
    EXPECT_EQ(osd_regions, nullptr) << step;
    // OSD group 0 is gone: the next video can make it again.
    if (std::string(step) != "IMP_ISP_Open") {
      EXPECT_EQ(IMP_OSD_CreateGroup(0), 0) << step;
      IMP_OSD_DestroyGroup(0);
    }
    sensor_power_down_video(0);
  }
}

TEST_F(Video, FailingMuxRemovesTheVideoAndReusesTheNumber) {
  // No stream file: ffmpeg fails.
  ASSERT_TRUE(write_file(root_.path("/tmp/record_file.pcm"), std::string(3200, '\0')));
  const std::int32_t before = file_number;
  EXPECT_EQ(finish_video_capture(), -1);
  EXPECT_TRUE(logged("FFMPEG Muxing failed"));
  EXPECT_FALSE(file_exists(media(MEDIA_VIDEO)));
  EXPECT_EQ(rt->reuse_media_number.load(), 1);
  EXPECT_EQ(file_number.load(), before + 1);
  EXPECT_FALSE(file_exists(root_.path("/tmp/record_file.pcm")));
  // The next capture takes the same number.
  EXPECT_EQ(finish_video_capture(), -1);
  EXPECT_EQ(file_number.load(), before + 1);
}

TEST_F(Video, MissingPreviewFailsTheWholeVideo) {
  record_av();
  // The preview-frame thread never served the request: frame 1 is missing.
  ASSERT_TRUE(f2_jpeg_wait_idle(120000));
  ::unlink(root_.path("/tmp/frame1.jpg").c_str());
  EXPECT_EQ(finish_video_capture(), -1);
  EXPECT_FALSE(file_exists(media(MEDIA_VIDEO)));
  for (int k : {MEDIA_PREVIEW_1, MEDIA_PREVIEW_2, MEDIA_PREVIEW_3}) EXPECT_FALSE(file_exists(media(k))) << k;
  EXPECT_EQ(rt->reuse_media_number.load(), 1);
}

TEST_F(Video, LatePreviewFramesFailAfterTheBound) {
  record_av();
  ASSERT_TRUE(f2_jpeg_wait_idle(120000));
  f2_jpeg_busy = 1;  // still composing
  pSysInfo->cellular = 1;
  EXPECT_EQ(finish_video_capture(), -1);
  EXPECT_TRUE(logged("Preview frames 1 and 2 not ready"));
  EXPECT_FALSE(file_exists(media(MEDIA_VIDEO)));
  f2_jpeg_busy = 0;
}

// Offsets of the VPS units (NAL type 32) of an Annex-B stream.
std::vector<std::size_t> vps_offsets(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && ((static_cast<unsigned char>(s[i + 3]) >> 1) & 0x3f) == 32)
      out.push_back(i);
  }
  return out;
}

// The GOP (counted from 0) whose first stream a GOP file holds: -1 when it
// is not the start of a GOP of the stream file.
int gop_of(const std::string& stream, const std::string& gop_file) {
  if (gop_file.size() < 8) return -1;
  const std::size_t at = stream.find(gop_file);
  if (at == std::string::npos) return -1;
  const auto v = vps_offsets(stream);
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (at <= v[k] && v[k] <= at + 1) return static_cast<int>(k);  // 3- or 4-byte start code
  }
  return -1;
}

std::string decrypt(const std::string& file, const char* pw) {
  const std::string clear = file + ".clear";
  std::remove(clear.c_str());
  platform::SpawnOptions quiet;
  quiet.discard_stderr = true;
  platform::spawn_argv({"/usr/bin/openssl", "enc", "-d", "-aes-128-cbc", "-md", "sha256", "-in", file, "-out", clear,
                        "-pass", std::string("pass:") + pw},
                       quiet);
  std::string out = read_file(clear);
  std::remove(clear.c_str());
  return out;
}

// L of 3 and more: the GOP files are the first streams of GOPs 1, L/2 and
// L-1; with a media password the MP4 and its three previews are stored
// salted and decrypt (-md sha256) to an MP4 and JPEGs.
TEST_F(Video, GopFilesOfLongerVideosAndTheEncryptedSet) {
  const char* pw = "media-pw";
  {
    SemLock lk(config_sem);
    std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "%s", pw);
  }
  for (int length : {3, 4}) {
    SCOPED_TRACE(length);
    pSysInfo->video_length = length;
    // The preview thread takes frames 1 and 2 (and removes its inputs) once
    // the recording is read.
    f2_jpeg_quit = true;
    pthread_join(f2_, nullptr);
    record_av();
    const std::string stream = read_file(root_.path("/tmp/stream-0.h265"));
    EXPECT_EQ(vps_offsets(stream).size(), static_cast<std::size_t>(length));
    const int want[3] = {1, length / 2, length - 1};
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(gop_of(stream, read_file(root_.path("/tmp/stream" + std::to_string(n) + ".h265"))), want[n - 1])
          << "GOP file " << n;
    }
    f2_jpeg_quit = false;
    ASSERT_EQ(pthread_create(&f2_, nullptr, f2_jpeg, nullptr), 0);
    ASSERT_TRUE(f2_jpeg_wait_idle(120000));
    pSysInfo->rtc_epoch = kEpoch;
    ASSERT_EQ(finish_video_capture(), 0) << log_text();
    const std::string mp4 = read_file(media(MEDIA_VIDEO));
    EXPECT_EQ(mp4.substr(0, 8), "Salted__") << "the MP4 is encrypted";
    const std::string clear = decrypt(media(MEDIA_VIDEO), pw);
    EXPECT_EQ(clear.substr(4, 4), "ftyp");
    for (int k : {MEDIA_PREVIEW_1, MEDIA_PREVIEW_2, MEDIA_PREVIEW_3}) {
      EXPECT_EQ(read_file(media(k)).substr(0, 8), "Salted__") << k;
      ASSERT_TRUE(write_file(root_.path("/var/clear.jpg"), decrypt(media(k), pw)));
      EXPECT_TRUE(jpeg_decodes(root_.path("/var/clear.jpg"))) << k;
    }
  }
}

// A failing openssl leaves the video and its previews stored unencrypted:
// only a failed mux or preview move fails a video.
TEST_F(Video, FailedEncryptionKeepsTheVideoAndItsPreviews) {
  {
    SemLock lk(config_sem);
    std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "%s", "pw");
  }
  shim("openssl", "for a; do case $prev in -out) echo partial > \"$a\";; esac; prev=$a; done; exit 1\n");
  record_av();
  ASSERT_EQ(finish_video_capture(), 0) << log_text();
  EXPECT_EQ(rt->reuse_media_number.load(), 0);
  EXPECT_EQ(read_file(media(MEDIA_VIDEO)).substr(4, 4), "ftyp");
  for (int k : {MEDIA_PREVIEW_1, MEDIA_PREVIEW_2, MEDIA_PREVIEW_3}) EXPECT_TRUE(jpeg_decodes(media(k))) << k;
  EXPECT_TRUE(logged("Failed to execute openssl command"));
}

}  // namespace
