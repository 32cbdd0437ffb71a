// Camera pipeline: golden SDK call sequences, day/night, failures at every
// set-up step, the de-init thread's rule and mode switches.
#include <thread>

#include "tests/camhub/media/media_fixture.h"

namespace {

using Journal = std::vector<std::string>;

// The journal without the frame and exposure calls.
Journal setup_calls() {
  // Only entries that start with "log[" are dropped. Those are the SDK's own log lines, which the
  // journal keeps among the calls. Everything else stays in order, including a failed call, which
  // carries " = -1" after its text.
  Journal out;
  for (auto& e : mediasim::journal())
    if (e.rfind("log[", 0) != 0) out.push_back(e);
  return out;
}

// Every photo and video set-up here starts with this list. The last two entries are the day path:
// the opposite running mode first, then the wanted one. DayNightTable reads them by position as
// j[8] and j[9], so a call added before them moves both indices.
const Journal kSystemInitDay = {
    "IMP_OSD_SetPoolSize(0x80000)",       "IMP_ISP_Open()",
    "IMP_ISP_AddSensor(os02g10,1,os02g10,0x3c)", "IMP_ISP_EnableSensor()",
    "IMP_System_Init()",                  "IMP_ISP_EnableTuning()",
    "IMP_ISP_Tuning_SetContrast(128)",    "IMP_ISP_Tuning_SetBrightness(128)",
    "IMP_ISP_Tuning_SetISPRunningMode(1)", "IMP_ISP_Tuning_SetISPRunningMode(0)",
};

// SetChnAttr appears twice on purpose, once before and once after the attributes are read back.
// FailureAtEachSetupStepThenUpAgain relies on this: it fails the first call with skip 0 and the
// second with skip 1, and expects a different text for each.
Journal photo_setup() {
  Journal j = kSystemInitDay;
  j.insert(j.end(), {"IMP_FrameSource_CreateChn(0)", "IMP_FrameSource_SetChnAttr(0,1920x1080,fmt10,scaler0)",
                     "IMP_FrameSource_GetChnAttr(0)", "IMP_FrameSource_SetChnAttr(0,1920x1080,fmt10,scaler0)",
                     "IMP_FrameSource_EnableChn(0)", "IMP_FrameSource_SetFrameDepth(0,1)"});
  return j;
}

// Both teardowns end with these calls. IMP_ISP_Close() has to stay last, because
// FailureAtEachTeardownStepThenUpAgain takes it as the sign that a teardown ran to its end.
const Journal kSystemExit = {"IMP_System_Exit()", "IMP_ISP_DisableSensor()", "IMP_ISP_DelSensor(os02g10)",
                             "IMP_ISP_DisableTuning()", "IMP_ISP_Close()"};

// Undoes the channel part of photo_setup() in reverse: the frame depth goes back to 0, then the
// channel is disabled and destroyed, all before the system exit.
Journal photo_teardown() {
  Journal j = {"IMP_FrameSource_SetFrameDepth(0,0)", "IMP_FrameSource_DisableChn(0)",
               "IMP_FrameSource_DestroyChn(0)"};
  j.insert(j.end(), kSystemExit.begin(), kSystemExit.end());
  return j;
}

// Expects the scaler only at a width of 1280; at 1920 the picture has the sensor's own size and
// the scaler stays off. Unlike the photo set-up, this one neither enables the channel nor sets a
// frame depth.
Journal video_setup(int w, int h) {
  Journal j = kSystemInitDay;
  char attr[80], param[96];
  std::snprintf(attr, sizeof attr, "IMP_FrameSource_SetChnAttr(0,%dx%d,fmt10,scaler%d)", w, h, w == 1280 ? 1 : 0);
  std::snprintf(param, sizeof param, "IMP_Encoder_SetDefaultParam(0x1000001,1,%d,%d,30,1,30,1,-1,1000)", w, h);
  // The list elements are std::string, so the text in the two local buffers is copied here and the
  // returned journal does not depend on them.
  j.insert(j.end(), {"IMP_FrameSource_CreateChn(0)", attr, "IMP_Encoder_CreateGroup(0)", param,
                     "IMP_Encoder_CreateChn(0)", "IMP_Encoder_RegisterChn(0,0)"});
  return j;
}

// The encoder channel is queried, unregistered and destroyed before the frame source under it
// goes. There is no DisableChn or SetFrameDepth, since video_setup() has no matching call to undo.
Journal video_teardown() {
  Journal j = {"IMP_Encoder_Query(0)", "IMP_Encoder_UnRegisterChn(0)", "IMP_Encoder_DestroyChn(0)",
               "IMP_FrameSource_DestroyChn(0)"};
  j.insert(j.end(), kSystemExit.begin(), kSystemExit.end());
  return j;
}

class Pipeline : public MediaTest {
 protected:
  void TearDown() override {
    pipeline_testSeam() = {};
    MediaTest::TearDown();
  }
};

TEST_F(Pipeline, PhotoSetupAndTeardownGolden) {
  ASSERT_EQ(yuv_enc_init(), 0);
  EXPECT_EQ(setup_calls(), photo_setup());
  EXPECT_EQ(rt->photo_pipeline_up, 1);
  EXPECT_EQ(photo_pipeline_released, 0);
  // Cleared so that the next comparison sees the teardown calls alone.
  mediasim::clear_journal();
  ASSERT_EQ(yuv_enc_deinit(1), 0);
  EXPECT_EQ(setup_calls(), photo_teardown());
  EXPECT_EQ(rt->photo_pipeline_up, 0);
  EXPECT_EQ(photo_pipeline_released, 1);
  // The argument 1 to yuv_enc_deinit asks for the power-down, which shows as a single write of 0
  // to pin 17. With 0 the sensor stays powered.
  EXPECT_EQ(gpio_values(), (std::vector<std::string>{"17=0"}));
  EXPECT_FALSE(mediasim::sensor_powered());
  EXPECT_TRUE(logged("PHOTO_AV : INFO : Sensor_Power_Down_P"));
}

TEST_F(Pipeline, Video1080pGolden) {
  ASSERT_EQ(h265_enc_init(), 0);
  EXPECT_EQ(setup_calls(), video_setup(1920, 1080));
  EXPECT_EQ(capture_pipeline_mode, 1);
  EXPECT_EQ(default_video_channel(), 0);
  mediasim::clear_journal();
  // h265_enc_init() leaves this flag to its caller. Without setting it here, the later check for 0
  // could pass even if the teardown never cleared it.
  rt->video_pipeline_up = 1;
  ASSERT_EQ(sensor_power_down_video(1), 0);
  EXPECT_EQ(setup_calls(), video_teardown());
  EXPECT_EQ(rt->video_pipeline_up, 0);
  EXPECT_EQ(gpio_values(), (std::vector<std::string>{"17=0"}));
}

TEST_F(Pipeline, Model7SkipsTwoFramesAt1080pOnceThenRecords720p) {
  rt->kest_model = 7;
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  ASSERT_EQ(h265_enc_init(), 0);
  // The expected journal is three runs joined: a full photo set-up with two frames taken and
  // released and one EV read, then the whole photo teardown, then a fresh 1280x720 video set-up.
  // The system part is therefore brought up twice within one h265_enc_init().
  Journal want = photo_setup();
  want.insert(want.end(), {"IMP_FrameSource_GetFrame(0)", "IMP_FrameSource_ReleaseFrame(0)",
                           "IMP_FrameSource_GetFrame(0)", "IMP_FrameSource_ReleaseFrame(0)",
                           "IMP_ISP_Tuning_GetEVAttr()"});
  Journal td = photo_teardown();
  want.insert(want.end(), td.begin(), td.end());
  Journal v = video_setup(1280, 720);
  want.insert(want.end(), v.begin(), v.end());
  EXPECT_EQ(setup_calls(), want);
  EXPECT_TRUE(logged("TTFF Skipped successfully"));
  EXPECT_EQ(gpio_values(), std::vector<std::string>{}) << "the skip keeps the sensor powered";
  EXPECT_EQ(rt->ev, 1500) << "the EV of the skip";

  // A second video in the same process skips nothing.
  rt->video_pipeline_up = 1;
  // Brings the video down without a power-down, so the second set-up finds the sensor still on.
  // Its journal must then hold the 720p calls alone.
  ASSERT_EQ(sensor_power_down_video(0), 0);
  mediasim::clear_journal();
  ASSERT_EQ(h265_enc_init(), 0);
  EXPECT_EQ(setup_calls(), video_setup(1280, 720));
}

// Builds the journal text of a successful call. For a failed one the tests append " = -1".
std::string running_mode(int mode) { return "IMP_ISP_Tuning_SetISPRunningMode(" + std::to_string(mode) + ")"; }

TEST_F(Pipeline, DayNightTable) {
  // With boot_reason 1 the mode follows prev_ir_mode, and with 0 it follows day_night_val. Each
  // valid row gives the other input the opposite value, so reading the wrong one would pick the
  // wrong mode: {1, 1, 0} must give night (1), while {0, 1, 0} must give day (0).
  struct Case {
    int boot_reason, prev_ir_mode, day_night_val;
    int mode;               // the second call's running mode; -1: no valid path
    const char* fail_text;  // when the second call fails
  } cases[] = {
      {1, 1, 0, 1, "failed to set running mode2"}, {1, 0, 1, 0, "failed to set running mode1"},
      {0, 1, 0, 0, "failed to set running mode3"}, {0, 0, 1, 1, "failed to set running mode4"},
      {2, 0, 0, -1, "switch_day_night: invalid boot_reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_text);
    rt->boot_reason = c.boot_reason;
    rt->prev_ir_mode = c.prev_ir_mode;
    rt->day_night_val = c.day_night_val;
    // The rows do not tear their pipeline down, so the simulator is started over to give each
    // set-up an empty journal and no leftover channel.
    mediasim::reset();
    clear_log();
    int rc = yuv_enc_init();
    if (c.mode < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(logged("VID_ENC : ERR : switch_day_night failed"));
      EXPECT_TRUE(logged(c.fail_text));
      // An unknown boot_reason has to be rejected before the ISP is touched: neither running mode
      // call may appear, not even the first.
      for (auto& e : setup_calls()) EXPECT_EQ(e.find("SetISPRunningMode"), std::string::npos) << e;
      continue;
    }
    ASSERT_EQ(rc, 0);
    Journal j = setup_calls();
    // Positions 8 and 9 are the end of the system part. 1 - c.mode is the opposite mode, so for a
    // night row the pair is 0 and then 1.
    EXPECT_EQ(j[8], running_mode(1 - c.mode));
    EXPECT_EQ(j[9], running_mode(c.mode));
    EXPECT_EQ(mediasim::night_mode(), c.mode == 1);
    EXPECT_TRUE(logged(c.mode == 1 ? "Night-capture" : "Day-capture"));

    // On the running pipeline, only the second call fails: the path's text.
    mediasim::clear_journal();
    // The second argument is the number of calls let through first. With 1, the opposite mode is
    // set and the wanted one fails, which leaves the simulator in the opposite mode.
    mediasim::fail_call("IMP_ISP_Tuning_SetISPRunningMode", 1);
    EXPECT_EQ(switch_day_night(), -1);
    EXPECT_EQ(setup_calls(), (Journal{running_mode(1 - c.mode), running_mode(c.mode) + " = -1"}));
    EXPECT_TRUE(logged(c.fail_text));
    EXPECT_EQ(mediasim::night_mode(), c.mode == 0) << "the first call took effect";

    // Only the second call's result counts: a failing first one does not.
    clear_log();
    mediasim::clear_journal();
    // Without a skip count the failure hits the first call. switch_day_night() must still make the
    // second call and return 0.
    mediasim::fail_call("IMP_ISP_Tuning_SetISPRunningMode");
    EXPECT_EQ(switch_day_night(), 0);
    EXPECT_EQ(setup_calls(), (Journal{running_mode(1 - c.mode) + " = -1", running_mode(c.mode)}));
    EXPECT_FALSE(logged(c.fail_text));
    EXPECT_EQ(mediasim::night_mode(), c.mode == 1);
  }
}

TEST_F(Pipeline, SetResolutionRewritesTheRecord) {
  // At 1280 the crop stays 1920 wide and the scaler is on, so the full view is scaled down rather
  // than cut. Going back to 1920 afterwards shows that the scaler flag is cleared again and not
  // just left at its initial value.
  ASSERT_EQ(set_resolution(1280), 0);
  EXPECT_EQ(pipeline_channel.fs_attr.pic_width, 1280);
  EXPECT_EQ(pipeline_channel.fs_attr.scaler.enable, 1);
  EXPECT_EQ(pipeline_channel.fs_attr.crop.width, 1920);
  ASSERT_EQ(set_resolution(1920), 0);
  EXPECT_EQ(pipeline_channel.fs_attr.pic_height, 1080);
  EXPECT_EQ(pipeline_channel.fs_attr.scaler.enable, 0);
  EXPECT_EQ(set_resolution(1000), -1);
  EXPECT_TRUE(logged("Invalid Resolution!"));
}

// A failure at each set-up step: a clear error, the de-init thread's
// teardown powers the sensor down, and the next set-up works.
TEST_F(Pipeline, FailureAtEachSetupStepThenUpAgain) {
  struct Case {
    bool video;
    const char* call;
    // Number of successful calls to let through before the failing one. SetISPRunningMode needs 1
    // here because a failure of its first call is ignored, as DayNightTable shows.
    int skip;
    const char* text;
    int model = 0;
  } cases[] = {
      {false, "IMP_ISP_Open", 0, "failed to open ISP"},
      {false, "IMP_ISP_AddSensor", 0, "failed to AddSensor"},
      {false, "IMP_ISP_EnableSensor", 0, "failed to EnableSensor"},
      {false, "IMP_System_Init", 0, "IMP_System_Init failed"},
      {false, "IMP_ISP_EnableTuning", 0, "IMP_ISP_EnableTuning failed"},
      {false, "IMP_ISP_Tuning_SetContrast", 0, "IMP_ISP_Tuning_SetContrast failed"},
      {false, "IMP_ISP_Tuning_SetBrightness", 0, "IMP_ISP_Tuning_SetBrightness failed"},
      {false, "IMP_ISP_Tuning_SetISPRunningMode", 1, "failed to set running mode3"},
      {false, "IMP_FrameSource_CreateChn", 0, "IMP_FrameSource_CreateChn(chn0) error !"},
      {false, "IMP_FrameSource_SetChnAttr", 0, "IMP_FrameSource_SetChnAttr(chn0) error !"},
      {false, "IMP_FrameSource_GetChnAttr", 0, "IMP_FrameSource_GetChnAttr failed"},
      {false, "IMP_FrameSource_SetChnAttr", 1, "yuv_enc_init("},
      {false, "IMP_FrameSource_EnableChn", 0, "IMP_FrameSource_EnableChn(0) error: -1"},
      {false, "IMP_FrameSource_SetFrameDepth", 0, "):IMP_FrameSource_SetFrameDepth failed"},
      {true, "IMP_Encoder_CreateGroup", 0, "IMP_Encoder_CreateGroup(0) error !"},
      {true, "IMP_Encoder_SetDefaultParam", 0, "IMP_Encoder_SetDefaultParam(0) error !"},
      {true, "IMP_Encoder_CreateChn", 0, "IMP_Encoder_CreateChn(0) error !"},
      {true, "IMP_Encoder_RegisterChn", 0, "IMP_Encoder_RegisterChn(0, 0) error: -1"},
      // Model 7: the one-time 1080p frame skip before the video set-up.
      {true, "IMP_FrameSource_GetFrame", 0, "IMP_FrameSource_GetFrame failed: ttff_frame_skip_1080p", 7},
      {true, "IMP_FrameSource_GetFrame", 1, "IMP_FrameSource_GetFrame failed: ttff_frame_skip_1080p", 7},
      {true, "IMP_FrameSource_ReleaseFrame", 0, "IMP_FrameSource_ReleaseFrame failed: ttff_frame_skip_1080p", 7},
      {true, "IMP_FrameSource_ReleaseFrame", 1, "IMP_FrameSource_ReleaseFrame failed: ttff_frame_skip_1080p", 7},
      {true, "IMP_FrameSource_SetFrameDepth", 0, "yuv_enc_init failed: ttff_frame_skip_1080p", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " skip " + std::to_string(c.skip) + " model " + std::to_string(c.model));
    rt->kest_model = c.model;
    // The 1080p skip runs once per process. Without this reset, a model 7 row that follows a
    // successful one would go straight to the video set-up and never reach the call it wants to
    // fail.
    ttff_done = 0;
    clear_log();
    mediasim::fail_call(c.call, c.skip);
    EXPECT_EQ(c.video ? h265_enc_init() : yuv_enc_init(), -1);
    EXPECT_TRUE(logged(c.text));
    if (c.model == 7) {
      EXPECT_TRUE(logged("TTFF frame skip fail!: h265_enc_init:"));
      // The flag is set only after a complete skip, so a failed attempt leaves it at 0 and the
      // next set-up tries again.
      EXPECT_EQ(ttff_done, 0);
    }
    // The caller asks for the teardown; a conditional one powers down.
    (c.video ? rt->video_deinit_request : rt->photo_deinit_request) = 1;
    // The step is called directly instead of through the thread, so the teardown is finished when
    // the checks below run.
    EXPECT_EQ(sensor_deinit_step(), DeinitPass::teardown);
    EXPECT_FALSE(mediasim::sensor_powered());
    EXPECT_EQ(rt->photo_pipeline_up, 0);
    EXPECT_EQ(rt->video_pipeline_up, 0);
    EXPECT_EQ(rt->sensor_deinit_running, 0);
    platform::gpio_write(17, 1);  // the capture thread's power-up
    ASSERT_EQ(c.video ? h265_enc_init() : yuv_enc_init(), 0);
    if (c.model == 7) {
      EXPECT_EQ(ttff_done, 1) << "the skip runs again";
    }
    if (c.video) {
      ASSERT_EQ(sensor_power_down_video(0), 0);
    } else {
      // Taking and returning one frame shows that the second photo set-up really delivers, not
      // just that it returned 0.
      ImpFrame* f = nullptr;
      ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
      ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
      ASSERT_EQ(yuv_enc_deinit(0), 0);
    }
    // h265_enc_init() leaves this at 1. Putting it back lets the next row, photo or video, start
    // from the same state.
    capture_pipeline_mode = 0;
  }
}

// A failure at each teardown step: the teardown goes on to its end and
// reports the failure, leaves the mode marked up, and the next set-up
// releases what it left.
TEST_F(Pipeline, FailureAtEachTeardownStepThenUpAgain) {
  struct Case {
    bool video;
    const char* call;
    // Application texts are looked up with logged(). The SDK's own are compared with whole journal
    // entries, so such a row needs the complete text, including the "log[AV-Common] " prefix and
    // the line break.
    const char* text;  // in the application log or the SDK's own
  } cases[] = {
      {false, "IMP_FrameSource_SetFrameDepth", "yuv_enc_deinit("},
      {false, "IMP_FrameSource_DisableChn", "log[AV-Common] \nIMP_FrameSource_DisableChn(0) error: -1"},
      {false, "IMP_FrameSource_DestroyChn", "IMP_FrameSource_DestroyChn(0) error: -1"},
      {false, "IMP_System_Exit", "T31_system_exit() failed"},
      {false, "IMP_ISP_DisableSensor", "failed to DisableSensor"},
      {false, "IMP_ISP_DelSensor", "failed to DelSensor"},
      {false, "IMP_ISP_DisableTuning", "IMP_ISP_DisableTuning failed"},
      {false, "IMP_ISP_Close", "failed to close ISP"},
      {true, "IMP_Encoder_Query", "IMP_Encoder_Query(0) error: -1"},
      {true, "IMP_Encoder_UnRegisterChn", "IMP_Encoder_UnRegisterChn(0) error: -1"},
      {true, "IMP_Encoder_DestroyChn", "IMP_Encoder_DestroyChn(0) error: -1"},
      {true, "IMP_FrameSource_DestroyChn", "FrameSource exit failed"},
      {true, "IMP_System_Exit", "T31_system_exit() failed"},
      {true, "IMP_ISP_DisableSensor", "failed to DisableSensor"},
      {true, "IMP_ISP_DelSensor", "failed to DelSensor"},
      {true, "IMP_ISP_DisableTuning", "IMP_ISP_DisableTuning failed"},
      {true, "IMP_ISP_Close", "failed to close ISP"},
  };
  auto setup = [](bool video) {
    if (!video) return yuv_enc_init();
    int rc = h265_enc_init();
    // Set only on success, as the teardown is expected to clear it, or to leave it at 1 when one
    // of its steps fails.
    if (rc == 0) rt->video_pipeline_up = 1;  // as the video recorder does
    return rc;
  };
  auto teardown = [](bool video, int power_down) {
    return video ? sensor_power_down_video(power_down) : yuv_enc_deinit(power_down);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video ? "video " : "photo ") + c.call);
    clear_log();
    ASSERT_EQ(setup(c.video), 0);
    mediasim::clear_journal();
    mediasim::fail_call(c.call);
    EXPECT_EQ(teardown(c.video, 1), -1);
    // Takes the raw journal, because setup_calls() would remove the "log[" entries that some rows
    // look for.
    Journal j = mediasim::journal();
    ASSERT_FALSE(j.empty());
    // Only the start of the entry is compared. In the rows where IMP_ISP_Close itself fails, the
    // entry has " = -1" after it and still has to match.
    EXPECT_EQ(j.back().rfind("IMP_ISP_Close()", 0), 0u) << "the teardown goes on to its end";
    bool in_journal = false;
    for (auto& e : j) in_journal = in_journal || e == c.text;
    EXPECT_TRUE(in_journal || logged(c.text)) << c.text;
    // The flag staying at 1 is how the next set-up learns that something was left behind. The
    // sensor is powered down all the same.
    EXPECT_EQ(c.video ? rt->video_pipeline_up.load() : rt->photo_pipeline_up.load(), 1) << "left as it was";
    EXPECT_FALSE(mediasim::sensor_powered());

    platform::gpio_write(17, 1);  // the capture thread's power-up
    ASSERT_EQ(setup(c.video), 0) << "what the teardown left is released first";
    EXPECT_TRUE(logged("Releasing what the last teardown left"));
    clear_log();
    // This teardown has no failing call, so it clears the flags, and the set-up after it must not
    // log a release again.
    ASSERT_EQ(teardown(c.video, 0), 0);
    EXPECT_EQ(rt->photo_pipeline_up, 0);
    EXPECT_EQ(rt->video_pipeline_up, 0);
    ASSERT_EQ(setup(c.video), 0);
    EXPECT_FALSE(logged("Releasing what the last teardown left")) << "only after a failed teardown";
    ASSERT_EQ(teardown(c.video, 0), 0);
    capture_pipeline_mode = 0;
  }
}

TEST_F(Pipeline, DeinitRuleTable) {
  // A conditional teardown needs adc >= 237, ev >= 10 and no earlier refusal; deinit_now overrides
  // all three. The rows sit on both sides of each limit: {237, 10} is torn down, {236, 10} and
  // {237, 9} are refused, and {236, 9} with a refusal already recorded goes through because it is
  // forced.
  struct Case {
    int adc;
    std::uint32_t ev;  // unsigned, as the SDK gives it
    int skipped, now;
    bool teardown;
  } cases[] = {
      {237, 10, 0, 0, true},  {236, 10, 0, 0, false}, {237, 9, 0, 0, false},
      {237, 10, 1, 0, false}, {236, 9, 1, 1, true},   {240, 50, 0, 1, true},
      {237, 3000000000u, 0, 0, true}, {236, 3000000000u, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adc << " " << c.ev << " " << c.skipped << " " << c.now);
    platform::gpio_write(17, 1);
    ASSERT_EQ(yuv_enc_init(), 0);
    // Empties the pin log after the power-up write above, so that the later check sees only what
    // the de-init step wrote.
    ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
    rt->adc = static_cast<std::uint16_t>(c.adc);
    // The field is signed, so 3000000000 is stored as -1294967296. The row with adc 237 expects a
    // teardown, which holds only if the rule compares the value as unsigned; the refusal text also
    // has to print it unsigned.
    rt->ev = static_cast<std::int32_t>(c.ev);
    rt->deinit_skipped = static_cast<std::uint8_t>(c.skipped);
    rt->deinit_now = static_cast<std::uint8_t>(c.now);
    rt->photo_deinit_request = 1;
    EXPECT_EQ(sensor_deinit_step(), c.teardown ? DeinitPass::teardown : DeinitPass::refused);
    EXPECT_EQ(rt->photo_deinit_request, 0);
    EXPECT_EQ(rt->photo_pipeline_up, c.teardown ? 0 : 1);
    // A forced teardown keeps the sensor powered; a conditional one not.
    EXPECT_EQ(gpio_values().empty(), !c.teardown || c.now != 0);
    if (!c.teardown) {
      EXPECT_EQ(rt->deinit_skipped, 1);
      EXPECT_TRUE(logged("No sensor deinit(YUV). Reason: adc = " + std::to_string(c.adc) +
                         ", ev = " + std::to_string(c.ev)));
      // A refused request leaves the pipeline up, so the test brings it down itself before the
      // next row.
      ASSERT_EQ(yuv_enc_deinit(0), 0);
    }
    // The last row is a refusal and leaves the flag at 1. Starting the sticky check from 0 makes
    // sure that its first refusal comes from adc 236 and not from that row.
    rt->deinit_skipped = 0;
  }
  // A refusal is sticky: later conditional requests are refused too.
  rt->adc = 236;
  rt->deinit_now = 0;
  rt->video_deinit_request = 1;
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::refused);
  // These values would pass the rule on their own, so the second refusal can only come from the
  // one recorded just before.
  rt->adc = 240;
  rt->ev = 50;
  rt->video_deinit_request = 1;
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::refused);
  EXPECT_TRUE(logged("No sensor deinit(H265). Reason: adc = 240, ev = 50"));
  // Both requests have been consumed, the refused ones too, so a further pass finds nothing to do.
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::idle);
}

TEST_F(Pipeline, ModeSwitchesThroughTheDeinitThread) {
  // A mode switch only posts a forced request and waits for this thread to carry it out. Without
  // the thread the switches below would run into the time limit and return -1.
  std::thread deinit([] { sensor_deinit_thread(nullptr); });
  ASSERT_EQ(yuv_enc_init(), 0);
  ASSERT_EQ(h265_enc_init(), 0) << "photo torn down, video up";
  rt->video_pipeline_up = 1;
  EXPECT_EQ(rt->photo_pipeline_up, 0);
  EXPECT_EQ(rt->deinit_now, 0);
  ASSERT_EQ(yuv_enc_init(), 0) << "video torn down, photo up";
  EXPECT_EQ(rt->video_pipeline_up, 0);
  EXPECT_EQ(capture_pipeline_mode, 0);
  EXPECT_EQ(gpio_values(), std::vector<std::string>{}) << "forced teardowns keep the sensor powered";
  // The flag has to be set before the join, since it is what ends the thread's loop.
  sensor_deinit_quit = true;
  deinit.join();
}

// A switch that gives up leaves its request forced: the late teardown
// neither powers the sensor down nor is refused, and then the rule holds
// again.
TEST_F(Pipeline, ModeSwitchWaitIsBoundedAndTheRequestStaysForced) {
  ASSERT_EQ(yuv_enc_init(), 0);
  // No de-init thread runs: the switch gives up.
  EXPECT_EQ(h265_enc_init(), -1);
  EXPECT_TRUE(logged("Sensor deinit did not finish in 10000 ms"));
  // After giving up, all three values stay set: the request itself, the mark that it is forced,
  // and the mark that a teardown is still owed. The late pass needs the first two to act correctly
  // and clears all of them.
  EXPECT_EQ(rt->photo_deinit_request, 1);
  EXPECT_EQ(rt->deinit_now, 1);
  EXPECT_EQ(rt->sensor_deinit_running, 1) << "the teardown has not happened";

  // The de-init thread comes late, when a conditional request would be refused.
  rt->adc = 236;
  ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
  // With adc at 236 a conditional request would be refused, so a teardown here proves that the
  // forced mark outlived the wait.
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::teardown);
  EXPECT_EQ(rt->photo_pipeline_up, 0);
  EXPECT_EQ(rt->photo_deinit_request, 0);
  EXPECT_EQ(rt->deinit_now, 0);
  EXPECT_EQ(rt->sensor_deinit_running, 0);
  // A forced pass must not record a refusal, because that would block every later conditional
  // request.
  EXPECT_EQ(rt->deinit_skipped, 0);
  EXPECT_EQ(gpio_values(), std::vector<std::string>{}) << "a forced teardown keeps the sensor powered";

  // Switches work again.
  std::thread deinit([] { sensor_deinit_thread(nullptr); });
  // The photo pipeline is already down, so this is a plain set-up. The switch that needs the
  // thread is the yuv_enc_init() below.
  ASSERT_EQ(h265_enc_init(), 0);
  rt->video_pipeline_up = 1;
  ASSERT_EQ(yuv_enc_init(), 0) << "video torn down, photo up";
  sensor_deinit_quit = true;
  deinit.join();

  // A conditional request follows the rule again.
  rt->photo_deinit_request = 1;
  // adc is still 236 and the forced mark was cleared after the last switch, so the rule applies
  // and the photo pipeline stays up.
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::refused);
  EXPECT_EQ(rt->photo_pipeline_up, 1);
  ASSERT_EQ(yuv_enc_deinit(0), 0);
}

TEST_F(Pipeline, LibimpInitOpensTheGate) {
  // The gate has three values: -1 before the start-up has finished, 0 when it succeeded and 1 when
  // it failed.
  ASSERT_EQ(rt->photo_gate, -1);
  libimp_init();
  EXPECT_EQ(rt->photo_gate, 0);
  // Holds the start-up time in microseconds, which the photo series takes off its 240 ms budget
  // before the second shot.
  EXPECT_GT(rt->shot_timing[0].load(), 0);
  EXPECT_TRUE(logged("libimp initialised successfully"));
  // Brings the pipeline down first, so that the second libimp_init() does a full set-up and
  // reaches the failing IMP_ISP_Open.
  ASSERT_EQ(yuv_enc_deinit(0), 0);

  mediasim::fail_call("IMP_ISP_Open");
  // Set beforehand so that the 0 expected below shows the failure path clearing it.
  rt->ir_led_lit = 1;
  libimp_init();
  EXPECT_EQ(rt->photo_gate, 1);
  EXPECT_EQ(rt->photo_deinit_request, 1);
  EXPECT_EQ(rt->ir_led_lit, 0);
  EXPECT_TRUE(logged("Failed to initialise libimp"));
}

TEST_F(Pipeline, ReadIspExposure) {
  EXPECT_EQ(read_isp_exposure(1, 3), -1);  // no file ("Error opening file.")
  // The "MAX ..." lines are decoys that contain the wanted labels and come first. A search
  // anywhere in the line would return 9999 and 8888 instead of 2048 and 300.
  ASSERT_TRUE(testsupport::write_file(root_.path("/proc/jz/isp/isp-m0"),
                                      "MAX SENSOR analog gain : 9999\nSENSOR analog gain : 2048\n"
                                      "ISP EV value us: 12345\nMAX ISP digital gain : 8888\n"
                                      "ISP digital gain : 300\n"));
  ASSERT_EQ(read_isp_exposure(1, 3), 0);
  // The shot number is not the index: shot 3 is stored in exposure[0] and shot 2, further down, in
  // exposure[2].
  EXPECT_EQ(rt->exposure[0], 12345);
  EXPECT_TRUE(logged("exposure time :12345 again :2048 dgain :300"));
  ASSERT_TRUE(testsupport::write_file(root_.path("/proc/jz/isp/isp-m0"), "nothing here\n"));
  // Missing labels are not an error. The call returns 0 and the values read as 0; -1 is for a file
  // that cannot be opened.
  EXPECT_EQ(read_isp_exposure(1, 1), 0);
  EXPECT_TRUE(logged("exposure time :0 again :0 dgain :0"));
  // From the SDK, for shot 2.
  ASSERT_EQ(yuv_enc_init(), 0);
  // A first argument of 0 reads from the SDK instead of the status file, which is why the pipeline
  // is set up just before.
  ASSERT_EQ(read_isp_exposure(0, 2), 0);
  EXPECT_EQ(rt->exposure[2], static_cast<int>(mediasim::current_ae().expo_us));
  EXPECT_TRUE(logged("exposure time : 8000 again : 1024 dgain : 256"));
}

TEST_F(Pipeline, CaptureStreamPacksTypeAndChannel) {
  static int seen = -1;
  pipeline_testSeam().get_video_stream = [](int arg) {
    seen = arg;
    return -1;
  };
  ASSERT_EQ(h265_enc_init(), 0);
  EXPECT_EQ(capture_stream(), 0);
  EXPECT_EQ(seen, 0x10000);
  EXPECT_TRUE(logged("get_video_stream failed"));
}

}  // namespace
