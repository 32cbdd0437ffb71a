// The capture control threads over scripted entries of the card service,
// the naming and the finishing: every road ends with exactly one of
// EVENT_CAP_DONE and EVENT_CAP_ERROR, the finishers take the shots the photo
// thread took, and a capture error leaves its reboot marks.
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camhub/control/queues.h"
#include "camhub/control/sd_card.h"
#include "camhub/media/capture.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/camhub/media/media_fixture.h"
#include "platform/simtime.h"

namespace {

// What the scripted entries answer and what they saw.
struct Script {
  // One lets the card come up; the "card not up" road answers zero.
  int sd_init = 1;
  int sd_check_fail_at = 0;   // the n-th sd_check (1-based) reports no card; 0 never
  int counter = 0;
  int finish_fail_at = 0;     // the n-th finishing fails; 0 never
  int yuv = 0;
  bool pipeline_up_after_libimp = true;
  // Seen.
  int sd_checks = 0;
  // Counts failing calls too, so a road whose second finishing fails can still expect three.
  int finishes = 0;
  std::vector<int> renamed;  // multishot_left at each snap_rename
};
// One shared instance, because the fakes are plain functions in capture_deps and cannot carry
// state of their own. SetUp and the loops over the roads assign a fresh Script, so the counts
// start at zero.
Script script;

int fake_sd_init() { return script.sd_init; }
int fake_sd_check() {
  // Counted before the comparison, so the first call is number 1 and a setting of 0 matches no
  // call. With sd_check_fail_at = 2 the answers are ready, not inserted, ready.
  ++script.sd_checks;
  int r = script.sd_check_fail_at == script.sd_checks ? SD_NOT_INSERTED : SD_READY;
  // The status is stored as well as returned, so code that reads pSysInfo sees the same card as
  // code that uses the result.
  pSysInfo->sd_status = r;
  return r;
}
int fake_parts() { return 1; }
int fake_counter() { return script.counter; }
int fake_finish() {
  ++script.finishes;
  bool fail = script.finish_fail_at == script.finishes;
  // Written on success too, so a later good finishing wipes the flag of an earlier bad one. In the
  // road whose first finishing fails, the third call leaves the flag at 0 and the error event is
  // still expected, so the failure must be remembered for the whole series.
  rt->reuse_media_number = fail ? 1 : 0;
  return fail ? -1 : 0;
}
int fake_yuv() {
  // Only a good set-up raises the pipeline; a failing one leaves the flag as the test put it.
  if (script.yuv == 0) rt->photo_pipeline_up = 1;
  return script.yuv;
}
int fake_libimp() {
  rt->photo_pipeline_up = script.pipeline_up_after_libimp ? 1 : 0;
  // A gate of 0 lets the photo thread take its shots and 1 is closed. A failed set-up leaves the
  // gate closed, since no photos will come.
  rt->photo_gate = script.pipeline_up_after_libimp ? 0 : 1;
  return script.pipeline_up_after_libimp ? 0 : -1;
}
// Keeps the value at the moment of the call, so the list shows both how many shots were finished
// and in which order.
void fake_rename(int) { script.renamed.push_back(rt->multishot_left); }
int fake_clock() { return 0; }

class Capture : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    camhubtest::unlink_queues();
    camhub_queue_fd = create_sys_queue(kCamhubQueueName);
    ASSERT_NE(camhub_queue_fd, static_cast<mqd_t>(-1));
    capture_module_reset();
    script = Script{};
    use_script();
    // bootkeep and memtap record their arguments.
    const std::string rec = root_.path("/tags.txt");
    const std::string shim = "#!/bin/sh\necho \"$*\" >> " + rec + "\n";
    for (const char* p : {"/system/bin/bootkeep", "/system/bin/memtap", "/var/sim/bin/bootkeep"}) {
      ASSERT_TRUE(testsupport::write_file(root_.path(p), shim));
      ::chmod(root_.path(p).c_str(), 0755);
    }
    ASSERT_TRUE(testsupport::write_file(root_.path("/config/.keep"), ""));
    ASSERT_TRUE(testsupport::write_file(root_.path("/proc/meminfo"), "MemTotal: 65536 kB\nMemFree: 40000 kB\n"));
    old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (root_.path("/var/sim/bin") + ":" + old_path_).c_str(), 1);
    pSysInfo->multishot = 3;
    pSysInfo->cellular = 1;
    pSysInfo->sd_status = SD_READY;
    sd_init_done = 0;
  }
  // The scripted entries in the seam (capture_module_reset puts the real
  // ones back).
  static void use_script() {
    CaptureTestSeam& s = capture_testSeam();
    s.sd_init = fake_sd_init;
    s.sd_check = fake_sd_check;
    s.sd_partition_count = fake_parts;
    s.save_last_file_fldr_val = fake_counter;
    s.finish_photo_capture = fake_finish;
    s.yuv_enc_init = fake_yuv;
    s.libimp_init = fake_libimp;
    s.snap_rename = fake_rename;
    s.set_system_time_from_rtc = fake_clock;
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    mq_close(camhub_queue_fd);
    camhub_queue_fd = static_cast<mqd_t>(-1);
    camhubtest::unlink_queues();
    capture_module_reset();
    MediaTest::TearDown();
  }
  // The capture events posted so far.
  std::vector<std::uint32_t> events() {
    std::vector<std::uint32_t> out;
    QueueMessage m{};
    while (queue_receive(camhub_queue_fd, m) == 1) out.push_back(m.code);
    return out;
  }
  std::string tags() { return testsupport::read_file(root_.path("/tags.txt")); }

  // Stands in for the photo thread: closes the gate with `shots` taken.
  void photo_thread(int shots) {
    // The count is captured by value because this function returns while the thread still runs.
    gate_ = std::thread([shots] {
      // Waits for the gate to open, at most 2000 times 5 ms, about ten seconds, so a worker that
      // never opens it fails the test and does not hang the join.
      for (int i = 0; i < 2000 && rt->photo_gate != 0; ++i) platform::sleep_ms(5);
      // The count is stored before the gate closes: whoever waits for the closed gate reads
      // series_shots right after it.
      series_shots = shots;
      SemLock lk(state_sem);
      rt->photo_gate = 1;
    });
  }
  void join_photo_thread() {
    // Roads without photos start no thread, hence the test. Otherwise the join is needed before
    // the next photo_thread(), as assigning over a running std::thread ends the program.
    if (gate_.joinable()) gate_.join();
  }

  std::string old_path_;
  std::thread gate_;
};

// ---- the detection boot's bottom half ----------------------------------------

struct BottomRoad {
  const char* name;
  int sd_init, sd_status, counter, trigger, cap_mode, shots;
  int check_fail_at, finish_fail_at;
  // top_failed is put straight into top_half_failed, as these roads run the bottom half alone.
  // stale_reuse leaves the reuse flag of an earlier failure standing.
  bool top_failed, stale_reuse;
  std::uint32_t event;
  int finishes;
  const char* text;  // logged; "" none checked
};

TEST_F(Capture, BottomHalfRoadsEndWithOneEvent) {
  const BottomRoad roads[] = {
      {"series of three", 1, 1, 0, 1, 0, 3, 0, 0, false, false, EVENT_CAP_DONE, 3, "Multishot ended"},
      {"one shot", 1, 1, 0, 1, 0, 1, 0, 0, false, false, EVENT_CAP_DONE, 1, ""},
      {"stale reuse flag", 1, 1, 0, 1, 0, 1, 0, 0, false, true, EVENT_CAP_DONE, 1, ""},
      {"card not up", 0, 0, 0, 1, 0, 3, 0, 0, false, false, EVENT_CAP_ERROR, 0, "Bottom half: sdcard not mounted"},
      {"counter rebuild", 1, 1, -1, 1, 0, 3, 0, 0, false, false, EVENT_CAP_ERROR, 0, "Error in save_last_file_fldr_val"},
      {"not a PIR", 1, 1, 0, 2, 0, 3, 0, 0, false, false, EVENT_CAP_ERROR, 0,
       "Invalid capture type in capture thread bottom half"},
      {"bad capture mode", 1, 1, 0, 1, 7, 3, 0, 0, false, false, EVENT_CAP_ERROR, 0, "Invalid capture Mode"},
      {"set-up failed", 1, 1, 0, 1, 0, 3, 0, 0, true, false, EVENT_CAP_ERROR, 0, "photo capture failed"},
      {"card gone before the first", 1, 0, 0, 1, 0, 3, 0, 0, false, false, EVENT_CAP_ERROR, 0,
       "PIR/TIMELAPSE: photo imgfinish SD not mounted"},
      {"card gone inside the series", 1, 1, 0, 1, 0, 3, 2, 0, false, false, EVENT_CAP_ERROR, 2,
       "PIR/TIMELAPSE: photo imgfinish SD not mounted"},
      {"first finishing fails", 1, 1, 0, 1, 0, 3, 0, 1, false, false, EVENT_CAP_ERROR, 3,
       "PIR/TIMELAPSE: photo imgfinish failed"},
      {"second finishing fails", 1, 1, 0, 1, 0, 3, 0, 2, false, false, EVENT_CAP_ERROR, 3,
       "PIR/TIMELAPSE: photo imgfinish multishot failed"},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    capture_module_reset();
    use_script();
    script = Script{};
    script.sd_init = r.sd_init;
    script.counter = r.counter;
    script.sd_check_fail_at = r.check_fail_at;
    script.finish_fail_at = r.finish_fail_at;
    pSysInfo->sd_status = r.sd_status;
    rt->capture_trigger = r.trigger;
    rt->cap_mode = static_cast<std::uint8_t>(r.cap_mode);
    rt->capture_ongoing = 1;
    rt->reuse_media_number = r.stale_reuse ? 1 : 0;
    rt->photo_gate = 1;
    series_shots = r.shots;
    top_half_failed = r.top_failed ? 1 : 0;
    clear_log();
    capture_bottom_half_thread(nullptr);
    EXPECT_EQ(events(), std::vector<std::uint32_t>{r.event});
    EXPECT_EQ(script.finishes, r.finishes);
    EXPECT_EQ(rt->capture_ongoing.load(), 0);
    if (r.text[0] != '\0') {
      EXPECT_TRUE(logged(r.text)) << r.text;
    }
  }
}

TEST_F(Capture, DetectionSeriesFinishesShotsThreeTwoOne) {
  rt->capture_trigger = 1;
  rt->photo_gate = 1;
  series_shots = 3;
  pSysInfo->multishot = 1;  // the configuration disagrees with the boot tag: the shots taken count
  capture_bottom_half_thread(nullptr);
  EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_CAP_DONE});
  // multishot_left counts down from the three shots taken; going by the configured 1 would give a
  // single entry.
  EXPECT_EQ(script.renamed, (std::vector<int>{3, 2, 1}));
  auto lines = camhubtest::lines_of(log_text());
  EXPECT_TRUE(camhubtest::in_order(lines, {"start multishot", "Multishot No: 2", "Multishot No: 1", "Multishot ended"}));
  EXPECT_NE(tags().find("--set tovi last_ev_value 20"), std::string::npos);
}

TEST_F(Capture, CaptureErrorMarksTheTagsAndTheFile) {
  rt->capture_trigger = 1;
  rt->photo_gate = 1;
  series_shots = 1;
  script.finish_fail_at = 1;
  capture_bottom_half_thread(nullptr);
  EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_CAP_ERROR});
  auto lines = camhubtest::lines_of(tags());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(camhubtest::find_line(lines, "--set tovi cap_error_reboot 1"), -1);
  long at = camhubtest::find_line(lines, "--set tovi cap_error_rebootEpoch ");
  // Must stop the test here: -1 turned into an index would read far outside the lines.
  ASSERT_NE(at, -1);
  // The searched text ends with a blank, so the rest of the line is the time alone. The file must
  // hold the same value plus a newline, which shows that one reading of the clock serves both
  // marks.
  std::string epoch = lines[static_cast<std::size_t>(at)].substr(std::string("--set tovi cap_error_rebootEpoch ").size());
  EXPECT_EQ(testsupport::read_file(root_.path("/config/cap_error_file")), epoch + "\n");
  EXPECT_LT(camhubtest::find_line(lines, "cap_error_reboot 1"), at);
  EXPECT_TRUE(logged("Sending EVENT_CAP_ERROR"));
}

// The epoch of the capture-error marks is the local wall clock counted as
// if it were UTC: local noon of 1 January 2024 is 1704110400 whatever the
// zone (here one hour east of UTC).
TEST_F(Capture, CaptureErrorEpochIsTheLocalWallClock) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "CET-1", 1);
  tzset();
  ASSERT_EQ(platform::set_wall_clock(1704110400 - 3600), 0);  // 11:00 UTC, 12:00 local
  send_cap_error_event();
  const std::string file = testsupport::read_file(root_.path("/config/cap_error_file"));
  platform::set_wall_clock(::time(nullptr));
  if (old_tz != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_CAP_ERROR});
  const long long epoch = std::atoll(file.c_str());
  EXPECT_GE(epoch, 1704110400LL) << file;
  EXPECT_LE(epoch, 1704110400LL + 5) << file;
  EXPECT_NE(tags().find("--set tovi cap_error_rebootEpoch " + file.substr(0, file.size() - 1)), std::string::npos)
      << tags();
}

// The capture error asks for the teardown of the pipeline that is up: the
// photo pipeline's unless it was released already, the video's in video
// mode; never the other one.
TEST_F(Capture, CaptureErrorTeardownFollowsThePipelineMode) {
  struct Case {
    int mode, released;
    int photo_request, video_request;
  } cases[] = {{0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " released " << c.released);
    capture_pipeline_mode = c.mode;
    photo_pipeline_released = c.released;
    rt->photo_deinit_request = 0;
    rt->video_deinit_request = 0;
    send_cap_error_event();
    EXPECT_EQ(rt->photo_deinit_request.load(), c.photo_request);
    EXPECT_EQ(rt->video_deinit_request.load(), c.video_request);
    EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_CAP_ERROR});
  }
  capture_pipeline_mode = 0;
  photo_pipeline_released = 1;
}

// No end of a capture is posted while the sensor de-init runs: the state
// machine would act on a pipeline still being torn down.
TEST_F(Capture, NoEventWhileTheSensorDeinitRuns) {
  struct Road {
    const char* name;
    std::function<void()> run;
    std::uint32_t event;
  } roads[] = {
      {"capture error", [] { send_cap_error_event(); }, EVENT_CAP_ERROR},
      {"capture done",
       [] {
         rt->capture_trigger = 1;
         rt->photo_gate = 1;
         series_shots = 1;
         capture_bottom_half_thread(nullptr);
       },
       EVENT_CAP_DONE},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    rt->sensor_deinit_running = 1;
    std::thread t(r.run);
    platform::sleep_ms(1000);  // device time, well inside the wait's bound
    EXPECT_EQ(events(), std::vector<std::uint32_t>{}) << "posted during the de-init";
    rt->sensor_deinit_running = 0;
    t.join();
    EXPECT_EQ(events(), std::vector<std::uint32_t>{r.event});
  }
}

TEST_F(Capture, TopHalfFailureEndsTheFastCapture) {
  script.pipeline_up_after_libimp = false;
  rt->cap_mode = 0;
  rt->first_capture_pending = 1;
  capture_top_half_thread(nullptr);
  EXPECT_EQ(top_half_failed.load(), 1);
  EXPECT_EQ(rt->first_capture_pending.load(), 0);
  EXPECT_EQ(rt->photo_gate.load(), 1);
}

// These counters lie outside Script, so the test sets them back itself on each pass.
int video_finishes = 0;
int video_result = 0;
int records = 0;
void fake_record() { ++records; }
int fake_finish_video() {
  ++video_finishes;
  return video_result;
}

// A detection boot in video mode records in the top half; the bottom half
// only finishes the video.
TEST_F(Capture, VideoDetectionBootFinishesInTheBottomHalf) {
  for (int result : {0, -1}) {
    SCOPED_TRACE(result);
    capture_module_reset();
    use_script();
    capture_testSeam().record_av = fake_record;
    capture_testSeam().finish_video_capture = fake_finish_video;
    records = video_finishes = 0;
    video_result = result;
    rt->cap_mode = 1;
    rt->capture_trigger = 1;
    rt->first_capture_pending = 1;
    capture_top_half_thread(nullptr);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(top_half_failed.load(), 0);
    EXPECT_EQ(top_half_av_done.load(), 1);
    clear_log();
    capture_bottom_half_thread(nullptr);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(video_finishes, 1);
    EXPECT_EQ(events(), std::vector<std::uint32_t>{result == 0 ? EVENT_CAP_DONE : EVENT_CAP_ERROR});
    EXPECT_EQ(logged("Video: imgfinish failed"), result != 0);
  }
}

// ---- the awake capture worker -------------------------------------------------

struct WorkerRoad {
  const char* name;
  // As the rows name them, 1 is a PIR, 2 a timelapse, 3 the test button and 4 an instant capture.
  int trigger;
  bool cellular, tag_reflashed, stale_reuse;
  int check_fail_at, finish_fail_at, yuv;
  int shots;  // what the photo thread takes; 0: it is not asked
  std::uint32_t event;
  int finishes;
  const char* text;
};

TEST_F(Capture, WorkerRoadsEndWithOneEvent) {
  // The card checks are counted over the whole step. Check 1 comes at the start, check 2 before
  // the first finishing and check 3 after it. So a timelapse with check 2 failing finishes
  // nothing, one with check 3 failing has finished its photo, and a PIR series with check 3
  // failing stops after one of three.
  const WorkerRoad roads[] = {
      {"PIR series", 1, true, false, false, 0, 0, 0, 3, EVENT_CAP_DONE, 3, ""},
      {"timelapse", 2, true, false, false, 0, 0, 0, 1, EVENT_CAP_DONE, 1, ""},
      {"test button", 3, true, false, false, 0, 0, 0, 1, EVENT_CAP_DONE, 1, ""},
      {"test button, no cellular", 3, false, false, false, 0, 0, 0, 0, EVENT_CAP_DONE, 0, ""},
      {"test button, no cellular, stale reuse", 3, false, false, true, 0, 0, 0, 0, EVENT_CAP_DONE, 0, ""},
      {"instant", 4, true, false, false, 0, 0, 0, 1, EVENT_CAP_DONE, 1, ""},
      {"unknown trigger", 9, true, false, false, 0, 0, 0, 0, EVENT_CAP_DONE, 0, ""},
      {"tags reflashed", 1, true, true, false, 0, 0, 0, 0, EVENT_CAP_ERROR, 0, "Capture skipping: Tag error"},
      {"no card", 1, true, false, false, 1, 0, 0, 0, EVENT_CAP_ERROR, 0, "Normal capture: sdcard not mounted"},
      {"pipeline", 2, true, false, false, 0, 0, -1, 0, EVENT_CAP_ERROR, 0, "normal capture: Initialisation failed"},
      {"card gone in the series", 1, true, false, false, 3, 0, 0, 3, EVENT_CAP_ERROR, 1,
       "Normal capture PIR: SDCARD not mounted"},
      {"PIR finishing", 1, true, false, false, 0, 2, 0, 3, EVENT_CAP_ERROR, 3, "Normal capture PIR: imgfinish failed"},
      {"timelapse card", 2, true, false, false, 2, 0, 0, 0, EVENT_CAP_ERROR, 0,
       "Normal capture TIMELAPSE: SDCARD not mounted"},
      {"timelapse finishing", 2, true, false, false, 0, 1, 0, 1, EVENT_CAP_ERROR, 1,
       "Normal capture TIMELAPSE: imgfinish failed"},
      {"test card", 3, true, false, false, 2, 0, 0, 0, EVENT_CAP_ERROR, 0, "Normal capture TEST: SDCARD not mounted"},
      {"instant finishing", 4, true, false, false, 0, 1, 0, 1, EVENT_CAP_ERROR, 1,
       "Normal capture INSTANT: imgfinish failed"},
      {"card gone at the end", 2, true, false, false, 3, 0, 0, 1, EVENT_CAP_ERROR, 1,
       "Normal capture video: After imgfinish SDCARD not mounted"},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    script = Script{};
    script.sd_check_fail_at = r.check_fail_at;
    script.finish_fail_at = r.finish_fail_at;
    script.yuv = r.yuv;
    // The pipeline starts down on each road, so the step has to bring it up through fake_yuv,
    // where the "pipeline" road fails.
    rt->photo_pipeline_up = 0;
    rt->photo_gate = 1;
    pSysInfo->cellular = r.cellular ? 1 : 0;
    rt->tag_reflashed = r.tag_reflashed ? 1 : 0;
    rt->reuse_media_number = r.stale_reuse ? 1 : 0;
    rt->capture_trigger = r.trigger;
    rt->test_capture = r.trigger == 3 ? 1 : 0;
    rt->capture_ongoing = 1;
    rt->capture_request = 1;
    // Started before the step, because the step runs on this thread and waits for the other one to
    // close the gate.
    if (r.shots > 0) photo_thread(r.shots);
    clear_log();
    EXPECT_TRUE(capture_thread_step());
    join_photo_thread();
    EXPECT_EQ(events(), std::vector<std::uint32_t>{r.event});
    EXPECT_EQ(script.finishes, r.finishes);
    // Cleared on error roads as well; a request left standing would start the same capture again.
    EXPECT_EQ(rt->capture_request.load(), 0);
    EXPECT_EQ(rt->capture_ongoing.load(), 0);
    if (r.text[0] != '\0') {
      EXPECT_TRUE(logged(r.text)) << r.text;
    }
    // The worker waits again.
    EXPECT_FALSE(capture_thread_step());
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(Capture, WorkerTakesTheShotsOfTheSeries) {
  rt->capture_trigger = 1;
  rt->capture_request = 1;
  pSysInfo->multishot = 3;
  photo_thread(2);  // the photo thread's own count wins
  capture_thread_step();
  join_photo_thread();
  EXPECT_EQ(script.renamed, (std::vector<int>{2, 1}));
  EXPECT_EQ(events(), std::vector<std::uint32_t>{EVENT_CAP_DONE});
  EXPECT_EQ(rt->camera_busy.load(), 0);
}
}  // namespace
