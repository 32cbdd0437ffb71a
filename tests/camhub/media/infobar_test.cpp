// Information bar: golden command texts of every distinct layout, the
// clock and text table, the member selection, refusals, real ffmpeg runs of
// every member on a stand-in photo and on H.265 GOP files from the media
// SDK stand-in, and the preview-frame thread.
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


#include "camhub/control/startup.h"
#include "camhub/media/infobar.h"
#include "platform/simtime.h"
#include "tests/camhub/media/jpeg_probe.h"
#include "tests/camhub/media/media_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;


// Drives the bar's command builders, the two compose functions that run ffmpeg, and the thread
// that composes preview frames. Tests choose a layout through the globals pSysInfo, rt and the two
// temperatures, which SetUp puts at known values before each test. photo_cmd and frame_cmd build a
// command as text without running it, so layouts can be checked by searching strings. Tests that
// do run ffmpeg first install the overlays and fonts, then put an input file under the temporary
// device root and inspect the file that comes out. A successful compose deletes its input, so the
// input must be written again before each run.
class Infobar : public MediaTest {
 protected:
  // The base SetUp has to come first: it resets the records, and the values set here would be lost
  // if the order were turned round. The temperatures matter to photo commands, which read them
  // from these globals; frame commands get theirs as arguments.
  void SetUp() override {
    MediaTest::SetUp();
    pSysInfo->date_format = 0;
    pSysInfo->time_format = 0;
    pSysInfo->temperatureUnit = 0;
    rt->kest_model = 0;
    rt->boot_reason = 0;
    rt->day_night_val = 0;
    rt->prev_ir_mode = 0;
    temperature_f = 72;
    temperature_c = 22;
  }
  // The command with the device root taken out.
  std::string normalised(const char* cmd) {
    // Without this the golden text would hold the path of one run's device root. Each pass erases
    // one occurrence, so the loop ends as long as the root is not empty.
    std::string s = cmd;
    const std::string& r = root_.root();
    for (std::size_t at; (at = s.find(r)) != std::string::npos;) s.erase(at, r.size());
    return s;
  }
  // The buffer the members use: 1200 bytes and the device root in front of
  // each path.
  std::vector<char> buffer() { return std::vector<char>(kBarCommandSize + 16 * root_.root().size()); }
  // The date is fixed at 21 December 2026 and the second at 9, so a test varies just model, clock,
  // meridiem and moon picture. Any non-zero result becomes the word "refused", which lets a test
  // compare refusals and commands with the same EXPECT_EQ.
  std::string photo_cmd(int model, int h, int mi, const char* mer, const char* moon = "full_moon.png") {
    std::vector<char> cmd = buffer();
    if (photo_overlay_command(model, 2026, 12, 21, h, mi, 9, mer, moon, cmd.data(), cmd.size()) != 0) return "refused";
    return normalised(cmd.data());
  }
  // Uses the same date and second as photo_cmd, but passes the temperatures in, so changing
  // temperature_f or temperature_c has no effect on the arguments given here.
  std::string frame_cmd(int model, int h, int mi, const char* mer, int tf = 70, int tc = 21) {
    std::vector<char> cmd = buffer();
    if (frame_overlay_command(model, 2026, 12, 21, h, mi, 9, mer, "waxing_gibbous.png", tf, tc, "stream3.h265",
                              "frame3.jpg", cmd.data(), cmd.size()) != 0)
      return "refused";
    return normalised(cmd.data());
  }
  // A failed ASSERT returns from this helper alone; the calling test still carries on to its own
  // checks.
  void install_world() {
    ASSERT_TRUE(testsupport::install_product_data(root_.root()));
    ASSERT_TRUE(file_exists(root_.path("/system/opt/fonts/oswald.bold.ttf")));
  }
  // 1920 x 1080 x 3 / 2 is 3110400 bytes: 2073600 of luma, then 1036800 of chroma at half
  // resolution both ways. The arguments are fixed, so a later call asks for the same picture
  // again.
  void write_snap() {
    std::string frame(1920 * 1080 * 3 / 2, '\0');
    mediasim::render_frame(7, 1920, 1080, false, reinterpret_cast<std::uint8_t*>(frame.data()));
    ASSERT_TRUE(write_file(root_.path("/tmp/snap.yuv"), frame));
  }
  // One GOP (30 frames) of the video mode of `model` from the SDK stand-in.
  std::string record_gop(int model) {
    // The model stays set after the call, so callers must choose their own kest_model afterwards.
    rt->kest_model = model;
    mediasim::set_ae_mode(mediasim::AeMode::stable);
    EXPECT_EQ(h265_enc_init(), 0);
    ImpCell fs = pipeline_channel.fs_cell, enc = pipeline_channel.enc_cell;
    EXPECT_EQ(IMP_System_Bind(&fs, &enc), 0);
    EXPECT_EQ(framesource_enable_chn(), 0);
    EXPECT_EQ(IMP_Encoder_StartRecvPic(0), 0);
    std::string es;
    for (int i = 0; i < 30; ++i) {
      // A timeout or error ends the recording early and returns what was gathered so far; callers
      // check the size before they use it.
      if (IMP_Encoder_PollingStream(0, 5000) != 0) break;
      ImpEncStream s{};
      if (IMP_Encoder_GetStream(0, &s, true) != 0) break;
      for (std::uint32_t k = 0; k < s.pack_count; ++k) {
        const ImpEncPack& p = s.packs[k];
        // A pack may run past the end of the stream buffer and go on at its start. With a size of
        // 1000, an offset of 900 and a length of 300, the first append takes 100 bytes and the
        // second takes 200 from the base. A pack that does not wrap makes the second append zero
        // bytes long.
        std::uint32_t first = std::min(p.length, s.size - p.offset);
        es.append(reinterpret_cast<const char*>(s.base + p.offset), first);
        es.append(reinterpret_cast<const char*>(s.base), p.length - first);
      }
      // The packs point into the encoder's buffer, so they are released after their bytes have
      // been copied.
      IMP_Encoder_ReleaseStream(0, &s);
    }
    // The teardown undoes the start-up in reverse: receiving stops, the channel is disabled, and
    // then the two cells are unbound.
    IMP_Encoder_StopRecvPic(0);
    framesource_disable_chn();
    IMP_System_UnBind(&fs, &enc);
    rt->video_pipeline_up = 1;
    sensor_power_down_video(0);
    return es;
  }
};

// Every distinct layout, compared with the golden file (CAM_UPDATE_GOLDEN=1
// rewrites it).
TEST_F(Infobar, GoldenCommands) {
  // The name becomes the heading above the command in the golden file, so renaming a case changes
  // that file too. The frame flag chooses between the preview-frame and the photo command.
  struct Case {
    const char* name;
    int model;
    std::uint32_t date_format, time_format;
    std::int32_t unit;
    bool frame;
  } cases[] = {
      {"base 12-hour month first", 0, 0, 0, 0, false}, {"base 24-hour month first", 0, 0, 1, 0, false},
      {"base 12-hour day first", 0, 1, 0, 0, false},   {"base 24-hour day first", 0, 1, 1, 0, false},
      {"model 1", 1, 0, 0, 0, false},                  {"model 2 badge", 2, 0, 0, 0, false},
      {"model 3 badge", 3, 0, 1, 0, false},            {"model 4 badge", 4, 0, 0, 0, false},
      {"model 5", 5, 0, 0, 0, false},                  {"model 7 photo", 7, 0, 0, 0, false},
      {"model 8", 8, 0, 0, 0, false},                  {"model 9", 9, 0, 1, 0, false},
      {"model 6 12-hour fahrenheit", 6, 0, 0, 0, false}, {"model 6 24-hour celsius", 6, 1, 1, 1, false},
      {"base frame", 0, 0, 0, 0, true},                {"model 7 frame 12-hour", 7, 0, 0, 0, true},
      {"model 7 frame 24-hour day first", 7, 1, 1, 0, true}, {"model 6 frame 12-hour day first", 6, 1, 0, 1, true},
      {"model 6 frame 24-hour", 6, 0, 1, 0, true},     {"model 3 frame", 3, 0, 0, 0, true},
  };
  std::ostringstream got;
  for (const Case& c : cases) {
    pSysInfo->date_format = c.date_format;
    pSysInfo->time_format = c.time_format;
    pSysInfo->temperatureUnit = c.unit;
    rt->kest_model = c.model;
    // Both values mean five past one in the afternoon. The builder prints the hour it is given, so
    // the 12-hour form must be passed in already converted.
    const int hour = c.time_format == 0 ? 1 : 13;
    got << "== " << c.name << "\n" << (c.frame ? frame_cmd(c.model, hour, 5, "PM") : photo_cmd(c.model, hour, 5, "PM"))
        << "\n";
  }
  const std::string golden = testsupport::source_path("tests/camhub/media/golden/infobar_commands.txt");
  if (const char* u = std::getenv("CAM_UPDATE_GOLDEN"); u != nullptr && u[0] == '1') {
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete file. A run that rewrites the golden file therefore compares the text with itself.
    std::ofstream(golden) << got.str();
  }
  EXPECT_EQ(got.str(), read_file(golden));
}

// The expected clock texts carry a backslash before the colon because a bare colon separates
// options in an ffmpeg filter. In 24-hour layouts the meridiem goes and what follows moves 80
// pixels left: 648 to 568, 865 to 785, and the moon from 1090 to 1010. Date format 2 prints month
// first, like 0.
TEST_F(Infobar, ClockAndTextTable) {
  struct Case {
    std::uint32_t date_format, time_format;
    int hour, minute;
    const char* mer;
    int tf, tc;
    // Substrings that must occur in the command, and substrings that must not.
    std::vector<std::string> has, lacks;
  } cases[] = {
      {0, 0, 0, 30, "AM", 72, 22, {"text='12/21/2026'", "text='00\\:30'", "text='AM'"}, {"text='PM'"}},
      {0, 0, 12, 15, "PM", 72, 22, {"text='12\\:15'", "text='PM'"}, {}},
      {2, 0, 1, 5, "PM", 72, 22, {"text='12/21/2026'", "text='01\\:05'", "text='PM'", "x=648:", "x=865:", "overlay=x=1090:y=1036"}, {}},
      {1, 1, 13, 5, "PM", 72, 22, {"text='21/12/2026'", "text='13\\:05'", "x=568:", "x=785:", "overlay=x=1010:y=1036"},
       {"text='PM'", "x=488:"}},
      {0, 0, 1, 5, "PM", 255, 255, {"text='255\u00b0F'", "text='255\u00b0C'"}, {}},
      {0, 0, 1, 5, "PM", -5, -21, {"text='-5\u00b0F'", "text='-21\u00b0C'"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << " " << c.mer);
    pSysInfo->date_format = c.date_format;
    pSysInfo->time_format = c.time_format;
    temperature_f = c.tf;
    temperature_c = c.tc;
    const std::string cmd = photo_cmd(0, c.hour, c.minute, c.mer);
    for (const auto& s : c.has) EXPECT_NE(cmd.find(s), std::string::npos) << s << "\n" << cmd;
    for (const auto& s : c.lacks) EXPECT_EQ(cmd.find(s), std::string::npos) << s << "\n" << cmd;
  }
}

// Model 6: the photo's date stands at x 10 in every layout; only the
// preview frame moves it to x 20 (12-hour layout, day first).
TEST_F(Infobar, Model6DatePosition) {
  struct Case {
    bool frame;
    std::uint32_t time_format, date_format;
    const char* date_at;
  } cases[] = {
      {false, 0, 0, "x=10:y=1032"}, {false, 0, 1, "x=10:y=1032"}, {false, 1, 1, "x=10:y=1032"},
      {true, 0, 0, "x=10:y=1032"},  {true, 0, 1, "x=20:y=1032"},  {true, 1, 1, "x=10:y=1032"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.frame ? "frame" : "photo") << " tf " << c.time_format << " df "
                                    << c.date_format);
    pSysInfo->time_format = c.time_format;
    pSysInfo->date_format = c.date_format;
    const std::string cmd = c.frame ? frame_cmd(6, 1, 5, "PM") : photo_cmd(6, 1, 5, "PM");
    // The closing quote and colon belong to the search text, so it matches the whole date and the
    // position where its options begin.
    const std::size_t date = cmd.find(c.date_format == 0 ? "text='12/21/2026':" : "text='21/12/2026':");
    ASSERT_NE(date, std::string::npos) << cmd;
    // Both searches start at the date. They agree when the first font size after it is directly
    // followed by the expected position; if the date stood elsewhere, the longer text would be
    // found later or not at all.
    EXPECT_EQ(cmd.find("fontsize=46:" + std::string(c.date_at), date), cmd.find("fontsize=46:", date)) << cmd;
  }
}

TEST_F(Infobar, SelectionAndRefusals) {
  const std::string base = photo_cmd(0, 1, 5, "PM");
  // Model numbers outside the known range, above or below, get the base layout.
  EXPECT_EQ(photo_cmd(10, 1, 5, "PM"), base);
  EXPECT_EQ(photo_cmd(-1, 1, 5, "PM"), base);
  EXPECT_NE(photo_cmd(3, 1, 5, "PM").find("/system/opt/overlay/T-58C.png"), std::string::npos);
  // The closing quote in the search text shows that the badge is the last overlay in the filter
  // graph.
  EXPECT_NE(photo_cmd(3, 1, 5, "PM").find(",overlay=x=1829:y=1050\""), std::string::npos);
  EXPECT_EQ(photo_cmd(6, 1, 5, "PM").find("full_moon"), std::string::npos) << "model 6 has no moon";
  EXPECT_NE(photo_cmd(7, 1, 5, "PM").find("x=1768:y=1056"), std::string::npos) << "model 7 photos at 1080p";
  EXPECT_EQ(photo_cmd(0, 1, 5, "P'M"), "refused");
  EXPECT_EQ(photo_cmd(0, 1, 5, "PMPM"), "refused");
  EXPECT_EQ(photo_cmd(0, 1, 5, "PM", "../x.png"), "refused");
  EXPECT_EQ(photo_cmd(0, 1, 5, "PM", ""), "refused");
  // Called directly because photo_cmd brings a buffer of its own that is large enough.
  char small[600];
  EXPECT_EQ(photo_overlay_command(0, 2026, 12, 21, 1, 5, 9, "PM", "full_moon.png", small, sizeof small), -1)
      << "a command that does not fit is refused, not cut";
  char cmd[kBarCommandSize];
  EXPECT_EQ(frame_overlay_command(0, 2026, 12, 21, 1, 5, 9, "PM", "full_moon.png", 1, 2, "a;b", "frame1.jpg", cmd,
                                  sizeof cmd),
            -1);
  // Model 6's logo by boot reason and day or night.
  struct Logo {
    // Boot reason 1 lets day_night_val decide; the other reasons tested use prev_ir_mode, and in
    // both cases 1 means day. The first four rows give the two flags opposite values, so reading
    // the wrong one would pick the wrong logo.
    int boot_reason, prev_ir, day_night;
    const char* logo;
  } logos[] = {{1, 0, 1, "talmiz_day.png"}, {1, 1, 0, "talmiz_night.png"}, {0, 1, 0, "talmiz_day.png"},
               {0, 0, 1, "talmiz_night.png"}, {2, 0, 0, "talmiz_night.png"}};
  for (const Logo& l : logos) {
    rt->boot_reason = l.boot_reason;
    rt->prev_ir_mode = l.prev_ir;
    rt->day_night_val = l.day_night;
    EXPECT_NE(photo_cmd(6, 1, 5, "PM").find(std::string("/system/opt/overlay/") + l.logo), std::string::npos) << l.logo;
  }
  // Strictly less, because the terminating zero needs a place as well.
  for (int p = 0; p < 8; ++p) EXPECT_LT(std::strlen(moon_picture_name(p)), kMoonNameSize);
  EXPECT_STREQ(moon_picture_name(1), "waxing_crescent.png");
  // Phases run from 0 to 7; a value on either side falls back to the new moon.
  EXPECT_STREQ(moon_picture_name(8), "new_moon.png");
  EXPECT_STREQ(moon_picture_name(-1), "new_moon.png");
}

TEST_F(Infobar, RealFfmpegOnEveryPhotoMember) {
  install_world();
  for (int model = 0; model <= 9; ++model) {
    for (std::uint32_t tf : {0u, 1u}) {
      // Leaves twelve runs: ten models on the 12-hour clock, plus models 0 and 6 on the 24-hour
      // one.
      if (tf == 1 && model != 0 && model != 6) continue;
      SCOPED_TRACE(testing::Message() << "model " << model << " time_format " << tf);
      rt->kest_model = model;
      pSysInfo->time_format = tf;
      // Tied to the clock format so that model 6, which shows a single temperature, runs once in
      // each unit.
      pSysInfo->temperatureUnit = tf;
      write_snap();
      // Removes the previous round's output, which would otherwise satisfy the size check even if
      // nothing new had been written.
      std::remove(root_.path("/tmp/out_420p.yuv").c_str());
      EXPECT_EQ(compose_photo(2026, 12, 21, tf == 0 ? 1 : 13, 5, 9, "PM", "waxing_gibbous.png"), 0)
          << log_text();
      EXPECT_EQ(read_file(root_.path("/tmp/out_420p.yuv")).size(), 1920u * 1080u * 3u / 2u);
      EXPECT_FALSE(file_exists(root_.path("/tmp/snap.yuv"))) << "removed after success";
    }
  }
}

TEST_F(Infobar, RealFfmpegOnEveryFrameMember) {
  install_world();
  // Both streams are recorded before the loop because recording changes kest_model and runs the
  // whole pipeline. Model 7 gets its own since its video is 720p.
  const std::string gop1080 = record_gop(0);
  const std::string gop720 = record_gop(7);
  ASSERT_GT(gop1080.size(), 1000u);
  ASSERT_GT(gop720.size(), 1000u);
  for (int model = 0; model <= 9; ++model) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    rt->kest_model = model;
    ASSERT_TRUE(write_file(root_.path("/tmp/stream3.h265"), model == 7 ? gop720 : gop1080));
    std::remove(root_.path("/tmp/frame3.jpg").c_str());
    EXPECT_EQ(compose_frame(2026, 12, 21, 1, 5, 9, "PM", "waxing_gibbous.png", 70, 21, "stream3.h265", "frame3.jpg"), 0)
        << log_text();
    // Previews come out at 640 x 360 from 1080p and 720p streams alike.
    EXPECT_EQ(jpeg_size(root_.path("/tmp/frame3.jpg")), (std::pair<int, int>{640, 360}));
    EXPECT_FALSE(file_exists(root_.path("/tmp/stream3.h265")));
  }
}

// The photo is full range from the camera to its JPEG: the bar's black is 0
// and its text 255, in the composed picture and in the finished photo; the
// picture outside the bar is not converted; model 6's band of 20 % black
// keeps four fifths of the picture under it.
TEST_F(Infobar, BarColoursAreFullRangeInTheFinishedPhoto) {
  install_world();
  constexpr int kW = 1920;
  const std::string out420 = root_.path("/tmp/out_420p.yuv");
  // Goes through unsigned char because plain char may be signed, and a luma of 255 would then read
  // as -1.
  auto sample = [](const std::string& p, std::size_t at) { return static_cast<int>(static_cast<unsigned char>(p[at])); };
  auto luma = [&](const std::string& p, int x, int y) { return sample(p, static_cast<std::size_t>(y) * kW + x); };
  // The brightest luma of the date's text (x 20 to 300 on the band).
  auto text_peak = [](auto&& sample) {
    // Takes the maximum because the edges of letters are blended with the band; a pixel inside a
    // stroke shows the true text colour.
    int peak = 0;
    for (int y = 1032; y < 1080; ++y)
      for (int x = 20; x < 300; ++x) peak = std::max(peak, sample(x, y));
    return peak;
  };
  rt->kest_model = 0;
  write_snap();
  // Read before composing, since success deletes the file.
  const std::string snap = read_file(root_.path("/tmp/snap.yuv"));
  ASSERT_EQ(compose_photo(2026, 12, 21, 1, 5, 9, "PM", "waxing_gibbous.png"), 0) << log_text();
  const std::string pic = read_file(out420);
  ASSERT_EQ(pic.size(), kW * 1080u * 3u / 2u);
  EXPECT_EQ(luma(pic, 5, 1040), 0) << "black band";
  EXPECT_EQ(text_peak([&](int x, int y) { return luma(pic, x, y); }), 255) << "white text";
  for (int x : {0, 700, 1919}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(luma(pic, x, 500), luma(snap, x, 500)) << "picture above the bar as the camera gave it";
    // The two files store chroma differently: the camera interleaves both differences in rows of
    // 1920 bytes, the output keeps a separate plane with rows of 960. Picture row 500 is chroma
    // row 250. For x 700 the output sample is at 2073600 + 240000 + 350, the camera's at 2073600 +
    // 480000 + 700. For x 1919, x / 2 * 2 gives 1918, the even byte of the pair.
    EXPECT_EQ(sample(pic, kW * 1080 + 250 * (kW / 2) + x / 2), sample(snap, kW * 1080 + 250 * kW + x / 2 * 2))
        << "its blue difference";
  }
  // The finished photo, as imgfinish stores it.
  const std::string jpg = root_.path("/tmp/photo.jpg");
  testsupport::Child c;
  ASSERT_TRUE(c.start({testsupport::build_path("tools/imgfinish/imgfinish"), jpg, "1920", "1080", "90", "1"},
                      {"DEVICE_ROOT=" + root_.root()}, root_.path("/tmp/imgfinish.log")));
  const int st = c.wait(std::chrono::seconds(120));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(root_.path("/tmp/imgfinish.log"));
  const JpegPixels px = jpeg_ycc(jpg);
  // An unreadable JPEG gives width 0 and no pixels, and at() does not check its index, so the test
  // must stop here in that case.
  ASSERT_EQ(px.width, kW);
  // JPEG is lossy, hence the small tolerances. Chroma of 128 is neutral, so the next two checks
  // show that the band has no tint.
  EXPECT_LE(px.at(5, 1040, 0), 2) << "black band";
  EXPECT_NEAR(px.at(5, 1040, 1), 128, 2);
  EXPECT_NEAR(px.at(5, 1040, 2), 128, 2);
  EXPECT_GE(text_peak([&](int x, int y) { return px.at(x, y, 0); }), 250) << "white text";

  rt->kest_model = 6;
  write_snap();
  ASSERT_EQ(compose_photo(2026, 12, 21, 1, 5, 9, "PM", "waxing_gibbous.png"), 0) << log_text();
  const std::string dim = read_file(out420);
  // The earlier snap still serves as the reference, because write_snap renders the same frame each
  // time.
  ASSERT_EQ(dim.size(), pic.size());
  for (int x : {1000, 1300}) {
    SCOPED_TRACE(x);
    // A camera luma of 100 should become 80; the tolerance of 1 covers rounding. The two columns
    // must stay clear of text and logo.
    EXPECT_NEAR(luma(dim, x, 1070), luma(snap, x, 1070) * 0.8, 1.0) << "20 % black over the picture";
  }
}

// (A missing font does not fail here: Debian's ffmpeg falls back to a
// fontconfig font.)
TEST_F(Infobar, MissingPictureKeepsTheInput) {
  for (const char* missing : {"/system/opt/overlay/quorvane.png", "/system/opt/overlay/full_moon.png"}) {
    SCOPED_TRACE(missing);
    // Installed again in each round to bring back the picture that the previous round removed.
    install_world();
    std::remove(root_.path(missing).c_str());
    write_snap();
    std::remove(root_.path("/tmp/out_420p.yuv").c_str());
    EXPECT_EQ(compose_photo(2026, 12, 21, 1, 5, 9, "PM", "full_moon.png"), -1);
    EXPECT_TRUE(file_exists(root_.path("/tmp/snap.yuv")));
  }
}

TEST_F(Infobar, PreviewThreadModel6RewindsStampOne) {
  install_world();
  const std::string gop = record_gop(0);
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(write_file(root_.path("/tmp/stream" + std::to_string(n) + ".h265"), gop));
  rt->kest_model = 6;
  pSysInfo->time_format = 1;
  // Stamp 1 starts empty with its clock marked not valid, so its time has to be worked out from
  // snapshot_time, here 7 seconds back: 13:05:09 becomes 13:05:02.
  stamp1_clock_valid = 0;
  stamp1_trusted = 1;
  preview_stamp_1 = PreviewStamp{};
  // The moon picture is left empty; phase 3 must lead the thread to fill in waxing_gibbous.png,
  // checked below.
  preview_stamp_2 = PreviewStamp{2026, 12, 21, 13, 5, 9, "PM", 21, 70, 3, ""};
  rt->snapshot_time = 1704067200 + 13 * 3600 + 5 * 60 + 9;  // 2024-01-01 13:05:09 UTC
  rt->frame2_request = 1;
  // Cleared before the thread starts, and raised again only once it is idle, so that the join can
  // return.
  f2_jpeg_quit = false;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, f2_jpeg, nullptr), 0);
  // This first wait shows that the thread has taken up the request; the next one gives it up to
  // two minutes to finish both frames.
  EXPECT_TRUE(testsupport::wait_until([] { return rt->frame2_request == 0 || f2_jpeg_busy != 0; },
                                      std::chrono::seconds(30)));
  EXPECT_TRUE(f2_jpeg_wait_idle(120000));
  f2_jpeg_quit = true;
  pthread_join(t, nullptr);
  EXPECT_EQ(rt->snapshot_time, 1704067200 + 13 * 3600 + 5 * 60 + 2) << "7 s back, stored";
  EXPECT_EQ(preview_stamp_1.second, 2);
  EXPECT_EQ(preview_stamp_1.hour, 13);
  EXPECT_STREQ(preview_stamp_2.moon_picture, "waxing_gibbous.png");
  EXPECT_EQ(jpeg_size(root_.path("/tmp/frame1.jpg")), (std::pair<int, int>{640, 360}));
  EXPECT_EQ(jpeg_size(root_.path("/tmp/frame2.jpg")), (std::pair<int, int>{640, 360}));
  EXPECT_FALSE(file_exists(root_.path("/tmp/stream1.h265")));
  EXPECT_TRUE(f2_jpeg_wait_idle(0));
}

// No preview thread runs here, so the flags keep the values set and a busy case lasts the full 200
// ms. Idle means that no request is pending and no work is under way; either flag alone is enough
// to keep the caller waiting.
TEST_F(Infobar, WaitForThePreviewThreadIsBounded) {
  struct Case {
    std::uint8_t request, busy;
    bool idle;
  } cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {1, 1, false}};
  for (const Case& c : cases) {
    rt->frame2_request = c.request;
    f2_jpeg_busy = c.busy;
    const std::int64_t start = platform::mono_ms();
    // The flags are bytes, which a stream would print as characters without the casts.
    EXPECT_EQ(f2_jpeg_wait_idle(200), c.idle) << int(c.request) << int(c.busy);
    if (!c.idle) {
      EXPECT_GE(platform::mono_ms() - start, 200) << "waits its bound";
    }
  }
  // The last case leaves both flags set, and f2_jpeg_busy is a global that outlives this test.
  rt->frame2_request = 0;
  f2_jpeg_busy = 0;
}

}  // namespace
