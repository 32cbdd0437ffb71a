// Photo capture: stability check, exposure settling, multishot series and
// timing, failures, renaming, IR LEDs and the IR-cut filter.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "tests/camhub/media/media_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;

class Photo : public MediaTest {
 protected:
  void TearDown() override {
    photo_testSeam() = {};
    MediaTest::TearDown();
  }
  std::string snap(int k) { return root_.path("/tmp/snap" + std::to_string(k) + ".yuv"); }
  // The delivered frame whose bytes are in `path`.
  const mediasim::FrameRecord* frame_of(const std::string& path, const std::vector<mediasim::FrameRecord>& frames) {
    std::string bytes = read_file(path);
    std::uint64_t h = mediasim::fnv1a64(bytes.data(), bytes.size());
    for (auto& f : frames)
      if (f.hash == h && f.size == bytes.size()) return &f;
    return nullptr;
  }
};

TEST_F(Photo, StableCheckTable) {
  ASSERT_EQ(yuv_enc_init(), 0);
  mediasim::set_ae_mode(mediasim::AeMode::never);  // the SDK says "not stable"
  auto samples = [](std::vector<std::uint32_t> ev, int again_jump_at = -1) {
    std::vector<ImpEvAttr> s;
    for (std::size_t i = 0; i < ev.size(); ++i)
      s.push_back(ImpEvAttr{ev[i], 8000, 0, static_cast<int>(i) == again_jump_at ? 1026u : 1024u, 256, 0});
    return s;
  };
  struct Case {
    const char* what;
    std::vector<ImpEvAttr> s;
    int window;
    int want;
  } cases[] = {
      {"steps of 1", samples({100, 101, 100, 101, 102, 101, 100, 101, 100, 101}), 10, 1},
      {"one step of 2 in EV", samples({100, 101, 100, 101, 103, 102, 101, 101, 100, 101}), 10, 2},
      {"a step of 2 in a gain", samples({100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 6), 10, 2},
      {"the step before the window does not count", samples({90, 100, 101, 100, 101, 100, 101, 100, 101, 100, 101}),
       10, 1},
      {"window 1 asks the SDK", samples({100, 100}), 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ae_stable_check(c.s.data(), static_cast<int>(c.s.size()), c.window, 1), c.want) << c.what;
  }
  auto few = samples({100, 100, 100});
  EXPECT_EQ(ae_stable_check_guarded(few.data(), 3, 10, 1), 2);
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  ImpFrame* f = nullptr;
  ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
  ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
  EXPECT_EQ(ae_stable_check(cases[1].s.data(), 10, 10, 1), 1) << "the SDK's AE state decides";
}

TEST_F(Photo, SettlingFrameCounts) {
  std::vector<mediasim::AeSample> jump(40, mediasim::AeSample{1500, 8000, 1024, 256, true});
  jump[11].ev = 1504;
  jump[11].stable = false;
  struct Case {
    const char* what;
    std::function<void()> script;
    int frames;
  } cases[] = {
      {"stable from the start", [] { mediasim::set_ae_mode(mediasim::AeMode::stable); }, 14},
      {"never stable", [] { mediasim::set_ae_mode(mediasim::AeMode::never); }, 30},
      {"an unstable 12th frame resets the count", [&] { mediasim::set_ae_script(jump); }, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mediasim::reset();
    platform::gpio_write(17, 1);  // the capture thread's power-up
    c.script();
    ASSERT_EQ(yuv_enc_init(), 0);
    ASSERT_EQ(photo_capture(1, 1), 0);
    EXPECT_TRUE(logged("Skipped " + std::to_string(c.frames) + " frames."));
    EXPECT_EQ(mediasim::frames_delivered().size(), static_cast<std::size_t>(c.frames) + 1);
    ASSERT_EQ(yuv_enc_deinit(0), 0);
  }
}

TEST_F(Photo, BootSeriesOfThree) {
  // A detection boot at night: the fast start opens the gate.
  rt->boot_reason = 1;
  rt->prev_ir_mode = 1;
  rt->camera_busy = 1;
  rt->quality_mode = 1;
  rt->multishot = 3;
  rt->first_capture_pending = 1;
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  std::thread photo([] { multishot_thread(nullptr); });
  ASSERT_TRUE(testsupport::wait_until([] { return multishot_at_gate.load(); }, std::chrono::seconds(10)));
  libimp_init();
  ASSERT_TRUE(testsupport::wait_until([] { return rt->photo_gate == 1; }, std::chrono::seconds(60)));
  multishot_quit = true;
  photo.join();

  auto frames = mediasim::frames_delivered();
  const mediasim::FrameRecord* f3 = frame_of(snap(3), frames);
  const mediasim::FrameRecord* f2 = frame_of(snap(2), frames);
  const mediasim::FrameRecord* f1 = frame_of(snap(1), frames);
  ASSERT_TRUE(f3 && f2 && f1) << "each raw photo is byte-identical to a delivered frame";
  EXPECT_EQ(f3->size, 1920u * 1080u * 3u / 2u);
  EXPECT_LT(f3->index, f2->index);
  EXPECT_LT(f2->index, f1->index);
  EXPECT_EQ(frames.size(), 14u + 1 + 1 + 1) << "settling before the first shot only";
  EXPECT_EQ(rt->shot_timing[2].load(), f1->timestamp) << "the last shot's frame";
  // The second shot is due 240 ms after the first photo's frame; later
  // shots follow 1 s apart (SDK clock, device time; this test runs at
  // SIM_SPEED 1, so device time is real time).
  // The wait was planned at shot_timing[1]; when the first shot's own work
  // (slow under a sanitizer) already used the budget, the second shot
  // follows at once. A shot takes the next frame (one period) and its work
  // (writing 3 MB); the rest of the slack is for a loaded machine, well
  // under the 1 s by which a wrong wait would miss.
  const std::int64_t period = 33334, rounding = 1000;
  const std::int64_t late = 600000;
  const std::int64_t due = std::max<std::int64_t>(f3->timestamp + 240000, rt->shot_timing[1]);
  EXPECT_GE(f2->timestamp - f3->timestamp, 240000 - period - rounding);
  EXPECT_LE(f2->timestamp, due + late);
  EXPECT_GE(f1->timestamp - f2->timestamp, 1000000 - 2 * period - rounding);
  EXPECT_LE(f1->timestamp - f2->timestamp, 1000000 + late);

  EXPECT_EQ(rt->photo_deinit_request, 1);
  EXPECT_EQ(rt->first_capture_pending, 0);
  EXPECT_EQ(first_series, 0);
  EXPECT_EQ(rt->exposure[0], 33000) << "night exposure from the ISP status file";
  EXPECT_EQ(rt->ev, 8);
  EXPECT_TRUE(mediasim::night_mode());
  // At night the thread switches the IR LEDs off although it did not light them.
  EXPECT_TRUE(logged("IR OFF"));
  auto g = gpio_values();
  EXPECT_NE(std::find(g.begin(), g.end(), "49=0"), g.end());
  EXPECT_NE(std::find(g.begin(), g.end(), "50=0"), g.end());
  std::string log = log_text();
  EXPECT_NE(log.find("Skipped 14 frames."), std::string::npos);
  EXPECT_EQ(log.find("Set EV Start at"), std::string::npos) << "not in the first series";
  EXPECT_EQ(log.find("Failed"), std::string::npos);
}

// An awake PIR series on a pipeline set up for it: the second shot waits
// the 240 ms budget less the pipeline's start-up time (shot_timing[0]).
TEST_F(Photo, AwakeSeriesWaitsTheBudgetLessTheStartUp) {
  rt->camera_busy = 0;
  rt->capture_trigger = 1;
  rt->multishot = 2;
  first_series = 0;
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  const std::int64_t period = 33334, rounding = 1000;
  struct Case {
    const char* what;
    std::int64_t startup_us;
    std::int64_t wait_us;  // the wait before the second shot
  } cases[] = {
      {"start-up used the budget: no wait", 240000, 0},
      {"a start-up of -760 ms leaves 1 s", -760000, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mediasim::reset();
    platform::gpio_write(17, 1);
    ASSERT_EQ(yuv_enc_init(), 0);
    rt->shot_timing[0] = c.startup_us;
    multishot_series(false);
    auto frames = mediasim::frames_delivered();
    const mediasim::FrameRecord* f2 = frame_of(snap(2), frames);
    const mediasim::FrameRecord* f1 = frame_of(snap(1), frames);
    ASSERT_TRUE(f2 && f1);
    const std::int64_t gap = f1->timestamp - f2->timestamp;
    EXPECT_GE(gap, c.wait_us - period - rounding);
    // Far below the 1 s the other case waits (room for a loaded machine).
    if (c.wait_us == 0) {
      EXPECT_LT(gap, 700000);
    }
    ASSERT_EQ(yuv_enc_deinit(0), 0);
  }
}

TEST_F(Photo, AwakeCapturesTakeOneShot) {
  struct Case {
    int trigger;
    int shots;
  } cases[] = {{1, 3}, {2, 1}, {3, 1}, {4, 1}};
  rt->multishot = 3;
  rt->camera_busy = 0;
  first_series = 0;
  rt->ev = 900;
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    for (int k = 1; k <= 3; ++k) ::unlink(snap(k).c_str());
    rt->capture_trigger = c.trigger;
    platform::gpio_write(17, 1);  // the capture thread's power-up
    ASSERT_EQ(yuv_enc_init(), 0);
    multishot_series(true);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(file_exists(snap(k)), k <= c.shots) << k;
    ASSERT_EQ(yuv_enc_deinit(0), 0);
  }
  EXPECT_TRUE(logged("Set EV Start at: "));
}

TEST_F(Photo, BusyCameraInLowQualitySkipsNoFrame) {
  rt->camera_busy = 1;
  rt->quality_mode = 0;
  ASSERT_EQ(yuv_enc_init(), 0);
  ASSERT_EQ(photo_capture(1, 1), 0);
  EXPECT_TRUE(logged("No frame skip!"));
  EXPECT_EQ(mediasim::frames_delivered().size(), 1u);
}

TEST_F(Photo, FailedShotsLeaveNoRawFileAndTheSeriesGoesOn) {
  rt->camera_busy = 0;
  rt->capture_trigger = 1;
  rt->multishot = 3;
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  ASSERT_EQ(yuv_enc_init(), 0);
  // Shot 2 fails at its white balance, shot 1 at its frame.
  mediasim::fail_call("IMP_ISP_Tuning_GetWB", 1);
  mediasim::fail_call("IMP_FrameSource_GetFrame", 16);
  ASSERT_TRUE(testsupport::write_file(snap(2), "stale"));
  multishot_series(true);
  EXPECT_TRUE(file_exists(snap(3)));
  EXPECT_FALSE(file_exists(snap(2)));
  EXPECT_FALSE(file_exists(snap(1)));
  EXPECT_FALSE(file_exists(snap(2) + ".part"));
  EXPECT_TRUE(logged("Photo Capture Multishot 2 : Failed"));
  EXPECT_TRUE(logged("Photo Capture Multishot 1 : Failed"));
  EXPECT_TRUE(logged("photo_capture("));
  EXPECT_EQ(rt->photo_gate, 1);
  // Only frames actually obtained were released.
  int gets = 0, releases = 0;
  for (auto& e : mediasim::journal()) {
    if (e == "IMP_FrameSource_GetFrame(0)") ++gets;
    if (e.rfind("IMP_FrameSource_ReleaseFrame(0)", 0) == 0) {
      ++releases;
      EXPECT_EQ(e, "IMP_FrameSource_ReleaseFrame(0)");
    }
  }
  EXPECT_EQ(gets, releases);
  // The channel is still usable.
  ImpFrame* f = nullptr;
  ASSERT_EQ(IMP_FrameSource_GetFrame(0, &f), 0);
  ASSERT_EQ(IMP_FrameSource_ReleaseFrame(0, f), 0);
}

TEST_F(Photo, SettlingReleasesOnlyFramesObtained) {
  mediasim::set_ae_mode(mediasim::AeMode::stable);
  ASSERT_EQ(yuv_enc_init(), 0);
  mediasim::fail_call("IMP_FrameSource_GetFrame", 2, 3);
  mediasim::fail_call("IMP_ISP_Tuning_GetEVAttr", 4, 1);
  ASSERT_EQ(photo_capture(1, 1), 0);
  auto j = mediasim::journal();
  for (std::size_t i = 0; i + 1 < j.size(); ++i) {
    if (j[i] == "IMP_FrameSource_GetFrame(0) = -1") {
      EXPECT_NE(j[i + 1].rfind("IMP_FrameSource_ReleaseFrame", 0), 0u);
    }
  }
  // The failed read counts as a frame but adds no sample: 15 frames.
  EXPECT_TRUE(logged("IMP_ISP_Tuning_GetEVAttr failed"));
  EXPECT_TRUE(logged("Skipped 15 frames."));
}

TEST_F(Photo, SnapRename) {
  ASSERT_TRUE(testsupport::write_file(snap(2), "frame two"));
  rt->exposure[0] = 111;
  rt->exposure[2] = 222;
  rt->multishot_left = 2;
  snap_rename(0);
  EXPECT_EQ(read_file(root_.path("/tmp/snap.yuv")), "frame two");
  EXPECT_FALSE(file_exists(snap(2)));
  EXPECT_EQ(pSysInfo->exif_scratch.exposure_time_us, 222u);
  ASSERT_TRUE(testsupport::write_file(snap(2), "again"));
  snap_rename(1);
  EXPECT_EQ(pSysInfo->exif_scratch.exposure_time_us, 111u);
}

TEST_F(Photo, IrLedTable) {
  struct Case {
    int day_night_val, prev_ir_mode, intensity;
    const char* lit;  // pin value written, or nullptr
  } cases[] = {
      {0, 0, 1, nullptr}, {1, 0, 1, "49=1"}, {0, 1, 0, "50=1"}, {1, 1, 0, "50=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.day_night_val << c.prev_ir_mode << c.intensity);
    ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
    rt->day_night_val = c.day_night_val;
    rt->prev_ir_mode = c.prev_ir_mode;
    rt->irIntesity = c.intensity;
    ir_led_on();
    ir_led_off();
    auto g = gpio_values();
    if (c.lit == nullptr) {
      EXPECT_TRUE(g.empty());
      EXPECT_EQ(rt->ir_led_lit, 0);
    } else {
      EXPECT_EQ(g, (std::vector<std::string>{c.lit, "49=0", "50=0"}));
    }
  }
  // The lines were prepared once.
  int exports = 0;
  for (auto& e : platform::gpio_events()) exports += e.op == "export";
  EXPECT_EQ(exports, 0) << "prepared in the first case, before the log was cleared";
  EXPECT_EQ(read_file(root_.path("/sys/class/gpio/gpio49/direction")), "out\n");
}

TEST_F(Photo, AfterCaptureHookWhenModemOff) {
  static int calls = 0;
  photo_testSeam().sm_after_capture = [] { ++calls; };
  rt->modem_on = 0;
  rt->install_date_known = 1;
  rt->kest_model = 1;
  ir_led_off();
  rt->kest_model = 2;
  ir_led_off();
  EXPECT_EQ(calls, 1);
}

TEST_F(Photo, IrCutPulsesOnce) {
  struct Case {
    int boot_reason, day_night_val;
    std::vector<std::string> values;
    int pulse_pin;
  } cases[] = {
      {0, 0, {"38=0", "41=1", "41=0"}, 41},
      {0, 1, {"38=1", "41=0", "38=0"}, 38},
      {1, 0, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pulse_pin);
    photo_module_reset();
    ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
    rt->boot_reason = c.boot_reason;
    rt->day_night_val = c.day_night_val;
    ir_cut_set();
    ir_cut_set();  // only the first call of the process acts
    EXPECT_EQ(gpio_values(), c.values);
    if (c.pulse_pin < 0) continue;
    std::int64_t up = 0, down = 0;
    for (auto& e : platform::gpio_events()) {
      if (e.pin != c.pulse_pin || e.op != "value") continue;
      (e.arg == "1" ? up : down) = e.t_us;
    }
    EXPECT_GE(down - up, 100000) << "a 100 ms pulse";
    EXPECT_EQ(read_file(root_.path("/sys/class/gpio/gpio38/value")), "0\n");
    EXPECT_EQ(read_file(root_.path("/sys/class/gpio/gpio41/value")), "0\n");
  }
}

}  // namespace
