// Camera pipeline: golden SDK call sequences, day/night, failures at every
// set-up step, the de-init thread's rule and mode switches.
#include <thread>

#include "tests/camhub/media/media_fixture.h"

namespace {

using Journal = std::vector<std::string>;

// The journal without the frame and exposure calls.
Journal setup_calls() {
  Journal out;
  for (auto& e : mediasim::journal())
    if (e.rfind("log[", 0) != 0) out.push_back(e);
  return out;
}

const Journal kSystemInitDay = {
    "IMP_OSD_SetPoolSize(0x80000)",       "IMP_ISP_Open()",
    "IMP_ISP_AddSensor(os02g10,1,os02g10,0x3c)", "IMP_ISP_EnableSensor()",
    "IMP_System_Init()",                  "IMP_ISP_EnableTuning()",
    "IMP_ISP_Tuning_SetContrast(128)",    "IMP_ISP_Tuning_SetBrightness(128)",
    "IMP_ISP_Tuning_SetISPRunningMode(1)", "IMP_ISP_Tuning_SetISPRunningMode(0)",
};

Journal photo_setup() {
  Journal j = kSystemInitDay;
  j.insert(j.end(), {"IMP_FrameSource_CreateChn(0)", "IMP_FrameSource_SetChnAttr(0,1920x1080,fmt10,scaler0)",
                     "IMP_FrameSource_GetChnAttr(0)", "IMP_FrameSource_SetChnAttr(0,1920x1080,fmt10,scaler0)",
                     "IMP_FrameSource_EnableChn(0)", "IMP_FrameSource_SetFrameDepth(0,1)"});
  return j;
}

const Journal kSystemExit = {"IMP_System_Exit()", "IMP_ISP_DisableSensor()", "IMP_ISP_DelSensor(os02g10)",
                             "IMP_ISP_DisableTuning()", "IMP_ISP_Close()"};

Journal photo_teardown() {
  Journal j = {"IMP_FrameSource_SetFrameDepth(0,0)", "IMP_FrameSource_DisableChn(0)",
               "IMP_FrameSource_DestroyChn(0)"};
  j.insert(j.end(), kSystemExit.begin(), kSystemExit.end());
  return j;
}

Journal video_setup(int w, int h) {
  Journal j = kSystemInitDay;
  char attr[80], param[96];
  std::snprintf(attr, sizeof attr, "IMP_FrameSource_SetChnAttr(0,%dx%d,fmt10,scaler%d)", w, h, w == 1280 ? 1 : 0);
  std::snprintf(param, sizeof param, "IMP_Encoder_SetDefaultParam(0x1000001,1,%d,%d,30,1,30,1,-1,1000)", w, h);
  j.insert(j.end(), {"IMP_FrameSource_CreateChn(0)", attr, "IMP_Encoder_CreateGroup(0)", param,
                     "IMP_Encoder_CreateChn(0)", "IMP_Encoder_RegisterChn(0,0)"});
  return j;
}

Journal video_teardown() {
  Journal j = {"IMP_Encoder_Query(0)", "IMP_Encoder_UnRegisterChn(0)", "IMP_Encoder_DestroyChn(0)",
               "IMP_FrameSource_DestroyChn(0)"};
  j.insert(j.end(), kSystemExit.begin(), kSystemExit.end());
  return j;
}

class Pipeline : public MediaTest {};

TEST_F(Pipeline, PhotoSetupAndTeardownGolden) {
  ASSERT_EQ(yuv_enc_init(), 0);
  EXPECT_EQ(setup_calls(), photo_setup());
  EXPECT_EQ(rt->photo_pipeline_up, 1);
  EXPECT_EQ(photo_pipeline_released, 0);
  mediasim::clear_journal();
  ASSERT_EQ(yuv_enc_deinit(1), 0);
  EXPECT_EQ(setup_calls(), photo_teardown());
  EXPECT_EQ(rt->photo_pipeline_up, 0);
  EXPECT_EQ(photo_pipeline_released, 1);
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
  ASSERT_EQ(sensor_power_down_video(0), 0);
  mediasim::clear_journal();
  ASSERT_EQ(h265_enc_init(), 0);
  EXPECT_EQ(setup_calls(), video_setup(1280, 720));
}

TEST_F(Pipeline, DayNightTable) {
  struct Case {
    int boot_reason, prev_ir_mode, day_night_val;
    const char* second_mode;  // nullptr: fails
    const char* fail_text;    // when the second call fails
  } cases[] = {
      {1, 1, 0, "1", "failed to set running mode2"}, {1, 0, 1, "0", "failed to set running mode1"},
      {0, 1, 0, "0", "failed to set running mode3"}, {0, 0, 1, "1", "failed to set running mode4"},
      {2, 0, 0, nullptr, "switch_day_night: invalid boot_reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_text);
    rt->boot_reason = c.boot_reason;
    rt->prev_ir_mode = c.prev_ir_mode;
    rt->day_night_val = c.day_night_val;
    mediasim::reset();
    platform::gpio_write(17, 1);
    int rc = yuv_enc_init();
    if (c.second_mode == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(logged("VID_ENC : ERR : switch_day_night failed"));
      EXPECT_TRUE(logged(c.fail_text));
      continue;
    }
    ASSERT_EQ(rc, 0);
    Journal j = setup_calls();
    std::string second = std::string("IMP_ISP_Tuning_SetISPRunningMode(") + c.second_mode + ")";
    std::string first = std::string("IMP_ISP_Tuning_SetISPRunningMode(") + (c.second_mode[0] == '1' ? "0" : "1") + ")";
    EXPECT_EQ(j[8], first);
    EXPECT_EQ(j[9], second);
    EXPECT_EQ(mediasim::night_mode(), c.second_mode[0] == '1');
    EXPECT_TRUE(logged(c.second_mode[0] == '1' ? "Night-capture" : "Day-capture"));
    // The same path with the second call failing names its path.
    mediasim::reset();
    platform::gpio_write(17, 1);
    mediasim::fail_call("IMP_ISP_Tuning_SetISPRunningMode", 1);
    EXPECT_EQ(switch_day_night(), -1);  // tuning is off: both calls fail
    EXPECT_TRUE(logged(c.fail_text));
  }
}

TEST_F(Pipeline, SetResolutionRewritesTheRecord) {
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
    int skip;
    const char* text;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " skip " + std::to_string(c.skip));
    mediasim::fail_call(c.call, c.skip);
    EXPECT_EQ(c.video ? h265_enc_init() : yuv_enc_init(), -1);
    EXPECT_TRUE(logged(c.text));
    // The caller asks for the teardown; a conditional one powers down.
    (c.video ? rt->video_deinit_request : rt->photo_deinit_request) = 1;
    EXPECT_EQ(sensor_deinit_step(), DeinitPass::teardown);
    EXPECT_FALSE(mediasim::sensor_powered());
    EXPECT_EQ(rt->photo_pipeline_up, 0);
    EXPECT_EQ(rt->video_pipeline_up, 0);
    EXPECT_EQ(rt->sensor_deinit_running, 0);
    // The capture thread powers the sensor up for the next capture.
    platform::gpio_write(17, 1);
    ASSERT_EQ(c.video ? h265_enc_init() : yuv_enc_init(), 0);
    if (c.video) {
      ASSERT_EQ(sensor_power_down_video(0), 0);
    } else {
      ImpFrame* f = nullptr;
      ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
      ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
      ASSERT_EQ(yuv_enc_deinit(0), 0);
    }
    capture_pipeline_mode = 0;
  }
}

TEST_F(Pipeline, TeardownGoesOnPastAFailingStep) {
  ASSERT_EQ(yuv_enc_init(), 0);
  mediasim::fail_call("IMP_FrameSource_SetFrameDepth");
  mediasim::clear_journal();
  EXPECT_EQ(yuv_enc_deinit(1), -1);
  Journal want = photo_teardown();
  want[0] += " = -1";
  EXPECT_EQ(setup_calls(), want);
  EXPECT_EQ(rt->photo_pipeline_up, 1) << "left as it was";
  platform::gpio_write(17, 1);
  EXPECT_EQ(yuv_enc_init(), 0) << "nothing left half open";
}

TEST_F(Pipeline, DeinitRuleTable) {
  struct Case {
    int adc, ev, skipped, now;
    bool teardown;
  } cases[] = {
      {237, 10, 0, 0, true},  {236, 10, 0, 0, false}, {237, 9, 0, 0, false},
      {237, 10, 1, 0, false}, {236, 9, 1, 1, true},   {240, 50, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adc << " " << c.ev << " " << c.skipped << " " << c.now);
    platform::gpio_write(17, 1);
    ASSERT_EQ(yuv_enc_init(), 0);
    ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
    rt->adc = static_cast<std::uint16_t>(c.adc);
    rt->ev = c.ev;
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
      ASSERT_EQ(yuv_enc_deinit(0), 0);
    }
    rt->deinit_skipped = 0;
  }
  // A refusal is sticky: later conditional requests are refused too.
  rt->adc = 236;
  rt->deinit_now = 0;
  rt->video_deinit_request = 1;
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::refused);
  rt->adc = 240;
  rt->video_deinit_request = 1;
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::refused);
  EXPECT_TRUE(logged("No sensor deinit(H265). Reason: adc = 240, ev = 50"));
  EXPECT_EQ(sensor_deinit_step(), DeinitPass::idle);
}

TEST_F(Pipeline, ModeSwitchesThroughTheDeinitThread) {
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
  sensor_deinit_quit = true;
  deinit.join();
}

TEST_F(Pipeline, ModeSwitchWaitIsBounded) {
  ASSERT_EQ(yuv_enc_init(), 0);
  // No de-init thread runs: the switch gives up.
  EXPECT_EQ(h265_enc_init(), -1);
  EXPECT_TRUE(logged("Sensor deinit did not finish in 10000 ms"));
  EXPECT_EQ(rt->deinit_now, 0);
}

TEST_F(Pipeline, LibimpInitOpensTheGate) {
  ASSERT_EQ(rt->photo_gate, -1);
  libimp_init();
  EXPECT_EQ(rt->photo_gate, 0);
  EXPECT_GT(rt->shot_timing[0].load(), 0);
  EXPECT_TRUE(logged("libimp initialised successfully"));
  ASSERT_EQ(yuv_enc_deinit(0), 0);

  mediasim::fail_call("IMP_ISP_Open");
  rt->ir_led_lit = 1;
  libimp_init();
  EXPECT_EQ(rt->photo_gate, 1);
  EXPECT_EQ(rt->photo_deinit_request, 1);
  EXPECT_EQ(rt->ir_led_lit, 0);
  EXPECT_TRUE(logged("Failed to initialise libimp"));
}

TEST_F(Pipeline, ReadIspExposure) {
  EXPECT_EQ(read_isp_exposure(1, 3), -1);  // no file ("Error opening file.")
  ASSERT_TRUE(testsupport::write_file(root_.path("/proc/jz/isp/isp-m0"),
                                      "MAX SENSOR analog gain : 9999\nSENSOR analog gain : 2048\n"
                                      "ISP EV value us: 12345\nMAX ISP digital gain : 8888\n"
                                      "ISP digital gain : 300\n"));
  ASSERT_EQ(read_isp_exposure(1, 3), 0);
  EXPECT_EQ(rt->exposure[0], 12345);
  EXPECT_TRUE(logged("exposure time :12345 again :2048 dgain :300"));
  ASSERT_TRUE(testsupport::write_file(root_.path("/proc/jz/isp/isp-m0"), "nothing here\n"));
  EXPECT_EQ(read_isp_exposure(1, 1), 0);
  EXPECT_TRUE(logged("exposure time :0 again :0 dgain :0"));
  // From the SDK, for shot 2.
  ASSERT_EQ(yuv_enc_init(), 0);
  ASSERT_EQ(read_isp_exposure(0, 2), 0);
  EXPECT_EQ(rt->exposure[2], static_cast<int>(mediasim::current_ae().expo_us));
  EXPECT_TRUE(logged("exposure time : 8000 again : 1024 dgain : 256"));
}

TEST_F(Pipeline, CaptureStreamPacksTypeAndChannel) {
  static int seen = -1;
  capture_stream_fn = [](int arg) {
    seen = arg;
    return -1;
  };
  ASSERT_EQ(h265_enc_init(), 0);
  EXPECT_EQ(capture_stream(), 0);
  EXPECT_EQ(seen, 0x10000);
  EXPECT_TRUE(logged("get_video_stream failed"));
  capture_stream_fn = nullptr;
}

}  // namespace
