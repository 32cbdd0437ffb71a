// The media SDK stand-in: call order, journal, failures, frames, exposure,
// encoder, OSD and audio.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "platform/gpio.h"
#include "platform/media/media_sdk.h"
#include "platform/media/media_sim.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDeviceRoot;

ImpSensorInfo sensor() {
  ImpSensorInfo s;
  // The zeroed rest of the record keeps unset fields from holding stack garbage when it is passed
  // to the SDK.
  std::memset(&s, 0, sizeof s);
  std::strcpy(s.name, "os02g10");
  s.bus_type = IMP_SENSOR_BUS_I2C;
  std::strcpy(s.i2c_type, "os02g10");
  s.i2c_addr = 0x3c;
  return s;
}

// A valid NV12 channel at 30/1 frames per second with the crop equal to the picture. The value
// initialisation leaves the scaler at zero, so a test that wants another output size has to fill
// it in.
ImpFsChnAttr fs_attr(int w, int h) {
  ImpFsChnAttr a{};
  a.pic_width = w;
  a.pic_height = h;
  a.pix_fmt = IMP_PIXFMT_NV12;
  a.crop = ImpCrop{0, 0, 0, w, h};
  a.fps_num = 30;
  a.fps_den = 1;
  a.nr_vbs = 2;
  return a;
}

// The simulator's state is global to the process, so it is reset on both sides of each test. root_
// is built before SetUp and destroyed after TearDown, so both resets run while the temporary
// device root exists.
class MediaSim : public ::testing::Test {
 protected:
  void SetUp() override { mediasim::reset(); }
  void TearDown() override { mediasim::reset(); }

  // ISP, sensor, system and tuning.
  void up() {
    // Static, so the pointer handed to AddSensor stays valid after up() returns.
    static const ImpSensorInfo s = sensor();
    // The pool size has to come first: once IMP_System_Init has succeeded, this call is refused.
    ASSERT_EQ(IMP_OSD_SetPoolSize(0x80000), 0);
    ASSERT_EQ(IMP_ISP_Open(), 0);
    ASSERT_EQ(IMP_ISP_AddSensor(&s), 0);
    ASSERT_EQ(IMP_ISP_EnableSensor(), 0);
    ASSERT_EQ(IMP_System_Init(), 0);
    ASSERT_EQ(IMP_ISP_EnableTuning(), 0);
  }
  // Sets up channel 0. The depth is the number of frames a caller may hold at once, and at depth 0
  // GetFrame fails, so a test that reads frames needs at least 1. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void channel(int w, int h, int depth) {
    ImpFsChnAttr a = fs_attr(w, h);
    ASSERT_EQ(IMP_FrameSource_CreateChn(0, &a), 0);
    ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
    ASSERT_EQ(IMP_FrameSource_SetFrameDepth(0, depth), 0);
  }

  TempDeviceRoot root_;
};

// Climbs from a closed ISP to an enabled channel and back down, trying calls at each level before
// they are allowed. A refused call must leave the state as it was, or the ASSERTs that follow it
// would fail.
TEST_F(MediaSim, CallsOutOfOrderFail) {
  const ImpSensorInfo s = sensor();
  ImpFsChnAttr a = fs_attr(1920, 1080);
  ImpFrame* f = nullptr;
  EXPECT_EQ(IMP_ISP_AddSensor(&s), -1);  // ISP not open
  EXPECT_EQ(IMP_System_Init(), -1);      // no sensor
  EXPECT_EQ(IMP_FrameSource_CreateChn(0, &a), -1);
  ASSERT_EQ(IMP_ISP_Open(), 0);
  EXPECT_EQ(IMP_ISP_Open(), -1);  // already open
  // Same record with another sensor name: refused although the ISP is open, so the name itself is
  // checked.
  ImpSensorInfo other = s;
  std::strcpy(other.name, "xx");
  EXPECT_EQ(IMP_ISP_AddSensor(&other), -1);
  ASSERT_EQ(IMP_ISP_AddSensor(&s), 0);
  EXPECT_EQ(IMP_ISP_Tuning_SetContrast(128), -1);  // tuning off
  ASSERT_EQ(IMP_ISP_EnableSensor(), 0);
  EXPECT_EQ(IMP_ISP_Close(), -1);  // sensor still in
  ASSERT_EQ(IMP_System_Init(), 0);
  EXPECT_EQ(IMP_OSD_SetPoolSize(0x80000), -1);  // after the system is up
  EXPECT_EQ(IMP_ISP_DisableSensor(), -1);       // system still up
  ASSERT_EQ(IMP_FrameSource_CreateChn(0, &a), 0);
  EXPECT_EQ(IMP_FrameSource_CreateChn(0, &a), -1);
  EXPECT_EQ(IMP_FrameSource_GetFrame(0, &f), -1);  // not enabled
  ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
  EXPECT_EQ(IMP_FrameSource_GetFrame(0, &f), -1);  // depth 0
  EXPECT_EQ(IMP_FrameSource_DestroyChn(0), -1);   // still enabled
  EXPECT_EQ(IMP_System_Exit(), -1);               // channel still there
  // A frame that GetFrame never handed out cannot be given back.
  ImpFrame fake{};
  EXPECT_EQ(IMP_FrameSource_ReleaseFrame(0, &fake), -1);
  // Teardown runs in the reverse order of the setup, since each layer refuses to close while the
  // one above it is still in place.
  ASSERT_EQ(IMP_FrameSource_DisableChn(0), 0);
  ASSERT_EQ(IMP_FrameSource_DestroyChn(0), 0);
  ASSERT_EQ(IMP_System_Exit(), 0);
  ASSERT_EQ(IMP_ISP_DisableSensor(), 0);
  ASSERT_EQ(IMP_ISP_DelSensor(&s), 0);
  ASSERT_EQ(IMP_ISP_Close(), 0);
  auto j = mediasim::journal();
  // The journal keeps refused calls too. A failure carries its result at the end, while a success
  // is written without one, as the last entry shows.
  EXPECT_EQ(j[0], "IMP_ISP_AddSensor(os02g10,1,os02g10,0x3c) = -1");
  EXPECT_EQ(j.back(), "IMP_ISP_Close()");
}

TEST_F(MediaSim, AttributesAreChecked) {
  up();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(ImpFsChnAttr&);
    int result;
  } cases[] = {
      {"1080p", [](ImpFsChnAttr&) {}, 0},
      {"720p through the scaler",
       [](ImpFsChnAttr& a) {
         // The picture size must equal the scaler's output, here 1280x720 cut from the full
         // 1920x1080. The next two cases break that rule: one leaves the scaler off, the other has
         // it put out 1920x1080 for a 1280x720 picture.
         a.pic_width = 1280, a.pic_height = 720, a.scaler = {1, 1280, 720}, a.crop = {0, 0, 0, 1920, 1080};
       },
       0},
      {"720p without the scaler", [](ImpFsChnAttr& a) { a.pic_width = 1280, a.pic_height = 720; }, -1},
      {"scaler output differs",
       [](ImpFsChnAttr& a) { a.pic_width = 1280, a.pic_height = 720, a.scaler = {1, 1920, 1080}; }, -1},
      {"not NV12", [](ImpFsChnAttr& a) { a.pix_fmt = 3; }, -1},
      {"no frame rate", [](ImpFsChnAttr& a) { a.fps_num = 0; }, -1},
  };
  for (const Case& c : cases) {
    ImpFsChnAttr a = fs_attr(1920, 1080);
    c.edit(a);
    int rc = IMP_FrameSource_CreateChn(0, &a);
    EXPECT_EQ(rc, c.result) << c.what;
    // A channel that was created must go again, because creating channel 0 twice fails and would
    // spoil the next case.
    if (rc == 0) {
      ASSERT_EQ(IMP_FrameSource_DestroyChn(0), 0);
    }
  }
}

TEST_F(MediaSim, InjectedFailuresByNameAndCount) {
  // The numbers are the calls to let through and then the calls to fail: open 1 succeeds, opens 2
  // and 3 fail, open 4 succeeds. An injected failure does not open the ISP, or open 4 would be
  // refused as a second open.
  mediasim::fail_call("IMP_ISP_Open", 1, 2);
  EXPECT_EQ(IMP_ISP_Open(), 0);
  EXPECT_EQ(IMP_ISP_Close(), 0);
  EXPECT_EQ(IMP_ISP_Open(), -1);  // injected
  EXPECT_EQ(IMP_ISP_Open(), -1);  // injected
  EXPECT_EQ(IMP_ISP_Open(), 0);
  // A count of -1 has no end: the call fails until clear_failures.
  mediasim::fail_call("IMP_ISP_Close", 0, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IMP_ISP_Close(), -1);
  mediasim::clear_failures();
  EXPECT_EQ(IMP_ISP_Close(), 0);
  auto j = mediasim::journal();
  // Five calls up to the fourth open, three failed closes and the good one make nine. Arming and
  // clearing failures is not journalled.
  ASSERT_EQ(j.size(), 9u);
  EXPECT_EQ(j[2], "IMP_ISP_Open() = -1");
  EXPECT_EQ(j[4], "IMP_ISP_Open()");
}

TEST_F(MediaSim, FramesArePacedNv12OfTheScene) {
  up();
  channel(1920, 1080, 1);
  ImpFrame* f = nullptr;
  std::vector<std::int64_t> ts;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
    ImpFrame* g = nullptr;
    EXPECT_EQ(IMP_FrameSource_GetFrame(0, &g), -1) << "depth 1 holds one frame";
    ASSERT_EQ(f->size, 1920u * 1080u * 3u / 2u);
    // The scene depends on the frame index, so the test can draw the same picture itself and
    // compare it byte for byte. For 1920x1080 that is 3110400 bytes, the Y plane plus half as much
    // for the interleaved UV plane.
    std::vector<std::uint8_t> expect(f->size);
    mediasim::render_frame(f->index, 1920, 1080, false, expect.data());
    EXPECT_EQ(std::memcmp(expect.data(), f->data, f->size), 0);
    // Frame fields are read before the release, while the frame still belongs to the test.
    ts.push_back(f->timestamp);
    EXPECT_LE(f->timestamp, IMP_System_GetTimeStamp());
    ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
    EXPECT_EQ(IMP_FrameSource_ReleaseFrame(0, f), -1) << "released twice";
  }
  for (std::size_t i = 1; i < ts.size(); ++i) {
    // At 30 frames per second a period is 1000000 / 30 = 33333 us. A slow test may miss frames, so
    // a gap of 66666 passes as well, but the timestamps must stay on the grid.
    EXPECT_GE(ts[i] - ts[i - 1], 33333);
    EXPECT_EQ((ts[i] - ts[i - 1]) % 33333, 0);
  }
  auto rec = mediasim::frames_delivered();
  // Only the four frames handed out are recorded, not the refused second GetFrame of each round.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[3].timestamp, ts[3]);
}

TEST_F(MediaSim, NightIsGreyAndDarker) {
  const int w = 320, h = 180;
  std::vector<std::uint8_t> day(w * h * 3 / 2), night(day.size()), later(day.size());
  // Day and night use the same index, so only the night flag can make them differ.
  mediasim::render_frame(5, w, h, false, day.data());
  mediasim::render_frame(5, w, h, true, night.data());
  mediasim::render_frame(6, w, h, false, later.data());
  auto mean = [&](const std::vector<std::uint8_t>& v) {
    long s = 0;
    // Only the first w * h bytes, the Y plane, count for brightness.
    for (int i = 0; i < w * h; ++i) s += v[i];
    return s / (w * h);
  };
  EXPECT_GT(mean(day), mean(night) + 30);
  // The UV bytes follow the Y plane, from 57600 to 86399 here. 128 is the neutral value, which
  // makes the picture grey.
  for (std::size_t i = w * h; i < night.size(); ++i) ASSERT_EQ(night[i], 128);
  EXPECT_NE(day, later) << "the scene moves";
}

TEST_F(MediaSim, SensorPowerPin) {
  // The kernel's line after "echo 17 > export" and a low level.
  ASSERT_EQ(platform::gpio_export(17), 0);
  ASSERT_EQ(platform::gpio_write(17, 0), 0);
  const ImpSensorInfo s = sensor();
  ASSERT_EQ(IMP_ISP_Open(), 0);
  ASSERT_EQ(IMP_ISP_AddSensor(&s), 0);
  EXPECT_EQ(IMP_ISP_EnableSensor(), -1);
  // The refused enable left the sensor registered, so raising the level is enough and AddSensor is
  // not repeated.
  ASSERT_EQ(platform::gpio_write(17, 1), 0);
  ASSERT_EQ(IMP_ISP_EnableSensor(), 0);
  ASSERT_EQ(IMP_System_Init(), 0);
  channel(640, 360, 1);
  ImpFrame* f = nullptr;
  ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
  ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
  // Losing power under a running channel stops the frames, though the channel is still enabled.
  ASSERT_EQ(platform::gpio_write(17, 0), 0);
  EXPECT_EQ(IMP_FrameSource_GetFrame(0, &f), -1);
}

TEST_F(MediaSim, ExposureModels) {
  up();
  channel(320, 180, 1);
  struct Case {
    mediasim::AeMode mode;
    std::vector<bool> stable;  // AE state after each frame
  } cases[] = {
      {mediasim::AeMode::stable, {true, true, true, true, true, true}},
      {mediasim::AeMode::never, {false, false, false, false, false, false}},
      {mediasim::AeMode::oscillating, {true, true, false, true, true, false}},
  };
  for (const Case& c : cases) {
    // The 3 is the period of the oscillating model: each third frame is unstable, which gives
    // true, true, false twice over six frames.
    mediasim::set_ae_mode(c.mode, 3);
    // Going to the other running mode and back starts the model afresh. Without it the pattern of
    // one case would begin wherever the frames of the case before had left it.
    ASSERT_EQ(IMP_ISP_Tuning_SetISPRunningMode(1), 0);
    ASSERT_EQ(IMP_ISP_Tuning_SetISPRunningMode(0), 0);  // restarts the model
    std::set<std::uint32_t> evs;
    for (bool want : c.stable) {
      ImpFrame* f = nullptr;
      // The exposure model advances with delivered frames, so a frame is taken before each
      // reading.
      ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
      ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
      ImpEvAttr ev{};
      ImpAeState ae{};
      ASSERT_EQ(IMP_ISP_Tuning_GetEVAttr(&ev), 0);
      ASSERT_EQ(IMP_ISP_Tuning_GetAeState(&ae), 0);
      EXPECT_EQ(ae.stable != 0, want);
      evs.insert(ev.ev);
    }
    // A steady exposure keeps one EV for all six frames, and the other two models move between
    // exactly two values.
    EXPECT_EQ(evs.size(), c.mode == mediasim::AeMode::stable ? 1u : 2u);
  }
  // Converging from the EV start.
  mediasim::set_ae_mode(mediasim::AeMode::converge);
  ASSERT_EQ(IMP_ISP_Tuning_SetEvStart(300), 0);
  ImpEvAttr ev{};
  ASSERT_EQ(IMP_ISP_Tuning_GetEVAttr(&ev), 0);
  EXPECT_EQ(ev.ev, 300u);
  bool settled = false;
  // The limit of 40 frames turns a model that never settles into a failed test instead of an
  // endless loop.
  for (int i = 0; i < 40 && !settled; ++i) {
    ImpFrame* f = nullptr;
    ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
    ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
    ImpAeState ae{};
    ASSERT_EQ(IMP_ISP_Tuning_GetAeState(&ae), 0);
    settled = ae.stable != 0;
  }
  EXPECT_TRUE(settled);
  EXPECT_EQ(mediasim::current_ae().ev, 1500u);
  ImpWbAttr wb{};
  ASSERT_EQ(IMP_ISP_Tuning_GetWB(&wb), 0);
  EXPECT_EQ(wb.mode, 0u);
}

TEST_F(MediaSim, IspStatusFile) {
  // The status text below shows which value is which: 7000 is the EV in microseconds, 2048 the
  // analog gain and 300 the ISP digital gain.
  mediasim::set_ae_target(false, {1200, 7000, 2048, 300, true});
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  up();
  channel(320, 180, 1);
  ImpFrame* f = nullptr;
  ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
  ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
  std::string text = testsupport::read_file(root_.path("/proc/jz/isp/isp-m0"));
  EXPECT_NE(text.find("ISP EV value us: 7000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSENSOR analog gain : 2048\n"), std::string::npos);
  // The leading newline ties the label to the start of a line. Without it the search could also
  // hit the end of the "MAX ISP digital gain" label.
  EXPECT_NE(text.find("\nISP digital gain : 300\n"), std::string::npos);
  EXPECT_NE(text.find("MAX ISP digital gain :"), std::string::npos);
}

// The encoder's packs, reassembled from the ring.
std::string stream_bytes(const ImpEncStream& s) {
  std::string out;
  for (std::uint32_t i = 0; i < s.pack_count; ++i) {
    const ImpEncPack& p = s.packs[i];
    // A pack that runs past the end of the ring goes on at its base. With a ring of 16384, offset
    // 16000 and length 1000, first is 384 and the other 616 bytes come from the base. A pack that
    // does not wrap appends zero bytes in the second step.
    std::uint32_t first = std::min(p.length, s.size - p.offset);
    out.append(reinterpret_cast<const char*>(s.base + p.offset), first);
    out.append(reinterpret_cast<const char*>(s.base), p.length - first);
  }
  return out;
}

TEST_F(MediaSim, EncoderGivesH265WithOsdBlended) {
  const int w = 320, h = 240;
  mediasim::set_stream_ring_size(16 * 1024);  // small, so packs wrap
  up();
  ImpFsChnAttr a = fs_attr(w, h);
  ASSERT_EQ(IMP_FrameSource_CreateChn(0, &a), 0);
  ASSERT_EQ(IMP_Encoder_CreateGroup(0), 0);
  ImpEncChnAttr ea{};
  ASSERT_EQ(IMP_Encoder_SetDefaultParam(&ea, IMP_ENC_PROFILE_HEVC_MAIN, IMP_ENC_RC_CBR, w, h, 30, 1, 30, 1, -1, 1000),
            0);
  ASSERT_EQ(IMP_Encoder_CreateChn(0, &ea), 0);
  ASSERT_EQ(IMP_Encoder_RegisterChn(0, 0), 0);
  ASSERT_EQ(IMP_OSD_CreateGroup(0), 0);
  // Returns a region handle or a negative value, so the check is for at least 0 and not for
  // equality with 0.
  int rgn = IMP_OSD_CreateRgn(nullptr);
  ASSERT_GE(rgn, 0);
  ASSERT_EQ(IMP_OSD_RegisterRgn(rgn, 0, nullptr), 0);
  ImpOsdRgnAttr ra{};
  ra.type = IMP_OSD_RGN_PIC;
  ra.p0 = {16, 200};
  // The corners are inclusive: 16 to 79 is 64 pixels and 200 to 215 is 16 rows, which matches the
  // 64 * 16 bitmap below.
  ra.p1 = {16 + 63, 200 + 15};
  ra.fmt = IMP_PIXFMT_BGRA;
  ASSERT_EQ(IMP_OSD_SetRgnAttr(rgn, &ra), 0);
  std::vector<std::uint32_t> white(64 * 16, 0xFFFFFFFFu);
  ImpOsdRgnData data{white.data()};
  ASSERT_EQ(IMP_OSD_UpdateRgnAttrData(rgn, &data), 0);
  ImpOsdGrpRgnAttr ga{};
  // Read first and then changed, so the group attributes not named here keep their values.
  ASSERT_EQ(IMP_OSD_GetGrpRgnAttr(rgn, 0, &ga), 0);
  ga.global_alpha_en = 1, ga.fg_alpha = 255, ga.layer = 3;
  ASSERT_EQ(IMP_OSD_SetGrpRgnAttr(rgn, 0, &ga), 0);
  ASSERT_EQ(IMP_OSD_Start(0), 0);
  ASSERT_EQ(IMP_OSD_ShowRgn(rgn, 0, 1), 0);
  ImpCell fs{IMP_DEV_FS, 0, 0}, osd{IMP_DEV_OSD, 0, 0}, enc{IMP_DEV_ENC, 0, 0};
  // Frames go from the source through the OSD to the encoder, so the encoder's input already
  // carries the overlay.
  ASSERT_EQ(IMP_System_Bind(&fs, &osd), 0);
  ASSERT_EQ(IMP_System_Bind(&osd, &enc), 0);
  ASSERT_EQ(IMP_FrameSource_EnableChn(0), 0);
  ASSERT_EQ(IMP_Encoder_StartRecvPic(0), 0);

  std::string es;
  std::vector<int> first_types;
  std::int64_t last_ts = 0;
  // 32 pictures go just past a GOP of 30, so the second set of parameter sets at index 30 is seen
  // too.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(IMP_Encoder_PollingStream(0, 1000), 0);
    ImpEncStream s{};
    ASSERT_EQ(IMP_Encoder_GetStream(0, &s, true), 0);
    ASSERT_GT(s.pack_count, 0u);
    first_types.push_back(s.packs[0].nal_type);
    EXPECT_GT(s.packs[0].timestamp, last_ts);
    last_ts = s.packs[0].timestamp;
    // The bytes are copied out before the release, after which the encoder may use that part of
    // the ring again.
    es += stream_bytes(s);
    ASSERT_EQ(IMP_Encoder_ReleaseStream(0, &s), 0);
  }
  // Every GOP of 30 starts with the parameter sets.
  EXPECT_EQ(first_types[0], 32);
  EXPECT_EQ(first_types[30], 32);
  EXPECT_NE(first_types[1], 32);
  auto in = mediasim::last_encoded_input(0);
  ASSERT_EQ(in.size(), static_cast<std::size_t>(w * h * 3 / 2));
  // Row 205 and column 40 lie inside the region, and 235 is white in video-range luma.
  EXPECT_EQ(in[205 * w + 40], 235) << "white OSD pixel blended";

  ASSERT_EQ(IMP_Encoder_StopRecvPic(0), 0);
  ASSERT_EQ(IMP_FrameSource_DisableChn(0), 0);
  EXPECT_EQ(IMP_OSD_DestroyGroup(0), -1) << "still bound";
  // Both links of the OSD group have to go before the group can be destroyed.
  ASSERT_EQ(IMP_System_UnBind(&osd, &enc), 0);
  ASSERT_EQ(IMP_System_UnBind(&fs, &osd), 0);
  ASSERT_EQ(IMP_OSD_ShowRgn(rgn, 0, 0), 0);
  ASSERT_EQ(IMP_OSD_UnRegisterRgn(rgn, 0), 0);
  ASSERT_EQ(IMP_OSD_DestroyRgn(rgn), 0);
  ASSERT_EQ(IMP_OSD_DestroyGroup(0), 0);
  ImpEncChnStat stat{};
  ASSERT_EQ(IMP_Encoder_Query(0, &stat), 0);
  EXPECT_EQ(stat.registered, 1);
  ASSERT_EQ(IMP_Encoder_UnRegisterChn(0), 0);
  ASSERT_EQ(IMP_Encoder_DestroyChn(0), 0);
  ASSERT_EQ(IMP_FrameSource_DestroyChn(0), 0);
  ASSERT_EQ(IMP_System_Exit(), 0);

  // The stream decodes: 32 pictures of 320x240.
  std::string file = root_.path("/tmp/test.h265");
  ASSERT_TRUE(testsupport::write_file(file, es));
  std::string out;
  platform::SpawnOptions opt;
  opt.out = &out;
  opt.discard_stderr = true;
  // Counting frames makes ffprobe decode the whole stream, so the last number is of pictures
  // decoded, not merely packets found.
  int rc = platform::spawn_argv({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file},
                                opt);
  ASSERT_TRUE(platform::exited_ok(rc)) << out;
  EXPECT_EQ(out, "hevc,320,240,32\n");
}

TEST_F(MediaSim, AudioFramesOnTheSdkClock) {
  // 1600 samples at 32000 Hz last 50 ms, hence the timestamp step of 50000 us, and at 16 bits each
  // they take 3200 bytes.
  ImpAudioAttr a{32000, 16, IMP_AUDIO_MONO, 20, 1600, 1};
  EXPECT_EQ(IMP_AI_Enable(1), -1);
  ASSERT_EQ(IMP_AI_SetPubAttr(1, &a), 0);
  ASSERT_EQ(IMP_AI_Enable(1), 0);
  ImpAudioChnParam p{20, 0};
  ASSERT_EQ(IMP_AI_SetChnParam(1, 0, &p), 0);
  EXPECT_EQ(IMP_AI_SetVol(1, 0, 60), -1) << "channel not enabled";
  ASSERT_EQ(IMP_AI_EnableChn(1, 0), 0);
  ASSERT_EQ(IMP_AI_SetVol(1, 0, 60), 0);
  ASSERT_EQ(IMP_AI_SetGain(1, 0, 31), 0);
  std::int64_t prev = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(IMP_AI_PollingFrame(1, 0, 1000), 0);
    ImpAudioFrame f{};
    ASSERT_EQ(IMP_AI_GetFrame(1, 0, &f, true), 0);
    EXPECT_EQ(f.len, 3200u);
    EXPECT_EQ(f.seq, static_cast<std::uint32_t>(i));
    if (prev >= 0) {
      EXPECT_EQ(f.timestamp - prev, 50000);
    }
    prev = f.timestamp;
    const auto* s = reinterpret_cast<const std::int16_t*>(f.data);
    int peak = 0;
    // A peak above 1000 shows that the frame holds a signal and not silence.
    for (int k = 0; k < 1600; ++k) peak = std::max(peak, std::abs(static_cast<int>(s[k])));
    EXPECT_GT(peak, 1000);
    ASSERT_EQ(IMP_AI_ReleaseFrame(1, 0, &f), 0);
  }
  ASSERT_EQ(IMP_AI_DisableChn(1, 0), 0);
  EXPECT_EQ(IMP_AI_PollingFrame(1, 0, 10), -1);
}

}  // namespace
