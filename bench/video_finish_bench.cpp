// The finishing of one 15 s video (mux, three preview frames, EXIF) in a
// fresh device root. The video is recorded once on the stand-in (its
// encoder's speed is not measured), its files kept, and every run finishes a
// copy of them. Run by bench/video_finish; prints "part seconds" lines.
//
//   video_finish_bench BUILD_DIR SOURCE_DIR [RUNS]
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "camhub/media/finish.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "camhub/media/pipeline.h"
#include "camhub/media/video.h"
#include "platform/devroot.h"
#include "platform/media/media_sim.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/common/world_bin.h"

namespace {

// Length in seconds. The share printed at the end also takes it as the recording time, because the
// recording made here runs sped up.
constexpr int kLength = 15;
const char* const kKept[] = {"stream-0.h265", "stream3.h265", "record_file.pcm", "frame1.jpg", "frame2.jpg"};

double seconds_since(std::int64_t start_us) { return static_cast<double>(platform::real_mono_us() - start_us) / 1e6; }

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: of four runs, the third smallest. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs cp without a shell and stops at the first failure, so one missing file fails the whole
// copy. Used once from /tmp to /keep, then back before each measurement.
bool copy_files(const std::string& from, const std::string& to) {
  for (const char* f : kKept)
    if (!platform::exited_ok(platform::spawn_argv({"cp", from + "/" + f, to + "/" + f}))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: video_finish_bench BUILD_DIR SOURCE_DIR [RUNS]\n");
    return 2;
  }
  char build_abs[PATH_MAX], source_abs[PATH_MAX];
  // The build folder becomes the target of a symlink below; a relative target would be looked up
  // from the link's own folder, so the paths are made absolute.
  if (realpath(argv[1], build_abs) == nullptr || realpath(argv[2], source_abs) == nullptr) {
    std::fprintf(stderr, "video_finish_bench: no such folder\n");
    return 2;
  }
  const std::string build = build_abs, source = source_abs;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  setenv("SIM_SPEED", "20", 1);  // the recording only makes the input
  char tmpl[] = "/tmp/videobench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  setenv("DEVICE_ROOT", root.c_str(), 1);
  // make_parents creates the folders above the last name, so the added "/x" makes it create the
  // listed folder itself.
  for (const char* d : {"/tmp", "/keep", "/system/bin", "/sdcard/primary/DCIM", "/sdcard/secondary/DCIM",
                        "/sdcard/primary/TRANSMIT", "/sdcard/secondary/TRANSMIT"})
    platform::make_parents(root + d + "/x");
  std::string err;
  // As run-sim lays out the ISP: bootkeep and its environment block for the
  // boot tags, a memory report with enough free memory for the page-cache
  // check.
  platform::SpawnOptions quiet;
  std::string ignored;
  quiet.out = &ignored;
  platform::make_parents(root + "/proc/meminfo");
  // 40960 kB is above the 20480 kB limit of drop_page_cache_if_low, so that check leaves the cache
  // alone.
  std::FILE* mem = std::fopen((root + "/proc/meminfo").c_str(), "w");
  const bool mem_ok = mem != nullptr && std::fputs("MemTotal: 65536 kB\nMemFree: 40960 kB\n", mem) >= 0;
  if (mem != nullptr) std::fclose(mem);
  if (!mem_ok || !simworld::lay_out_bin(root, {}, &err) ||
      symlink((build + "/tools/bootkeep/bootkeep").c_str(), (root + "/system/bin/bootkeep").c_str()) != 0 ||
      !platform::exited_ok(platform::spawn_argv({build + "/sim/bootloader/sim-bootloader", "prepare"}, quiet)) ||
      !platform::exited_ok(platform::spawn_argv({source + "/sim/world/install-product-data", root, build}))) {
    std::fprintf(stderr, "video_finish_bench: cannot lay out %s\n", root.c_str());
    return 1;
  }
  if (records_init() != 0) return 1;
  app_log_open();
  rt->kest_model = 0;
  rt->rtc_valid = 1;
  rt->time_valid = 1;
  pSysInfo->video_length = kLength;
  pSysInfo->cellular = 1;
  // Both units are set by hand and have to agree: (68 - 32) * 5 / 9 = 20.
  temperature_f = 68;
  temperature_c = 20;
  save_last_file_fldr_val();
  set_resolution(1920);

  pthread_t f2;
  pthread_create(&f2, nullptr, f2_jpeg, nullptr);
  std::int64_t s = platform::real_mono_us();
  record_av();
  const double recording = seconds_since(s);
  // The worker is given time to become idle before it is told to quit, and the join comes before
  // the copy, so it can no longer change files in /tmp while they are being kept.
  f2_jpeg_wait_idle(600000);
  f2_jpeg_quit = true;
  pthread_join(f2, nullptr);
  if (!copy_files(root + "/tmp", root + "/keep")) {
    std::fprintf(stderr, "video_finish_bench: the recording left no input (see %s/tmp/app.log)\n", root.c_str());
    return 1;
  }

  std::map<std::string, std::vector<double>> t;
  for (int r = 0; r < runs; ++r) {
    if (!copy_files(root + "/keep", root + "/tmp")) return 1;
    // The clock starts after the copy, so the time cp takes is not counted.
    s = platform::real_mono_us();
    if (finish_video_capture() != 0) {
      std::fprintf(stderr, "video_finish_bench: the finishing failed (see %s/tmp/app.log)\n", root.c_str());
      return 1;
    }
    t["whole finishing"].push_back(seconds_since(s));
    // The parts, on the same number.
    if (!copy_files(root + "/keep", root + "/tmp")) return 1;
    s = platform::real_mono_us();
    video_mux(kPrimaryRoot);
    t["mux (ffmpeg)"].push_back(seconds_since(s));
    s = platform::real_mono_us();
    video_previews(kPrimaryRoot);
    t["previews: 3 frames, EXIF"].push_back(seconds_since(s));
    // The next round starts from 0, whatever the direct calls left here.
    finish_failed = 0;
  }
  const double whole = median(t["whole finishing"]);
  std::printf("video finishing of a %d s video, median of %d runs (seconds)\n", kLength, runs);
  // These names must match the keys used above exactly: operator[] would add an empty list for an
  // unknown one and 0.000 would be printed.
  for (const char* k : {"whole finishing", "mux (ffmpeg)", "previews: 3 frames, EXIF"})
    std::printf("  %-30s %7.3f\n", k, median(t[k]));
  // If the finishing takes 5 s, this is 100 * 5 / (15 + 5) = 25 %.
  std::printf("  %-30s %7.1f%%\n", "share of recording+finishing", 100.0 * whole / (kLength + whole));
  std::printf("  (stand-in recording, not counted: %.1f s real at SIM_SPEED 20)\n", recording);
  app_log_close();
  // The error returns above leave the root in place, since some of their messages point to the log
  // inside it.
  platform::spawn_argv({"rm", "-rf", root});
  return 0;
}
