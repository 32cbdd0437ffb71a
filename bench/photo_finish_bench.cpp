// The whole finishing of one photo (bar, transmit, full and HD outputs with
// their EXIF) in a fresh device root, with the time of each part. Run by
// bench/photo_finish; prints "part seconds" lines.
//
//   photo_finish_bench BUILD_DIR SOURCE_DIR [RUNS]
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "camhub/media/finish.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "platform/devroot.h"
#include "platform/media/media_sim.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/common/world_bin.h"

namespace {

double seconds_since(std::int64_t start_us) { return static_cast<double>(platform::real_mono_us() - start_us) / 1e6; }

// Writes the input frame of one finishing. False when the file could not be opened, written in
// full or closed.
bool write_snap(const std::string& root) {
  // YUV 4:2:0 takes 12 bits per pixel: 1920 x 1080 x 3 / 2 = 3,110,400 bytes.
  std::vector<std::uint8_t> frame(1920 * 1080 * 3 / 2);
  mediasim::render_frame(5, 1920, 1080, false, frame.data());
  std::FILE* f = std::fopen((root + "/tmp/snap.yuv").c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok;
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: with four samples, the third smallest. No samples give 0.0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: photo_finish_bench BUILD_DIR SOURCE_DIR [RUNS]\n");
    return 2;
  }
  char build_abs[PATH_MAX], source_abs[PATH_MAX];
  // Absolute paths are needed because the build folder becomes the target of a symlink, and a
  // relative target would be resolved from the link's own folder.
  if (realpath(argv[1], build_abs) == nullptr || realpath(argv[2], source_abs) == nullptr) {
    std::fprintf(stderr, "photo_finish_bench: no such folder\n");
    return 2;
  }
  const std::string build = build_abs, source = source_abs;
  // At least one run, so that every median has a sample.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  char tmpl[] = "/tmp/finishbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  setenv("DEVICE_ROOT", root.c_str(), 1);
  // make_parents creates the folders above a file, so the dummy name "/x" makes the listed folder
  // itself come into being.
  for (const char* d : {"/tmp", "/system/bin", "/sdcard/primary/DCIM", "/sdcard/secondary/DCIM",
                        "/sdcard/primary/TRANSMIT", "/sdcard/secondary/TRANSMIT"})
    platform::make_parents(root + d + "/x");
  std::string err;
  if (!simworld::lay_out_bin(root, {}, &err) ||
      symlink((build + "/tools/imgfinish/imgfinish").c_str(), (root + "/system/bin/imgfinish").c_str()) != 0 ||
      !platform::exited_ok(platform::spawn_argv({source + "/sim/world/install-product-data", root, build}))) {
    std::fprintf(stderr, "photo_finish_bench: cannot lay out %s\n", root.c_str());
    return 1;
  }
  // Has to succeed before the settings below are written through rt and pSysInfo.
  if (records_init() != 0) return 1;
  app_log_open();
  rt->kest_model = 1;  // HD 8064x4536
  rt->multishot = 1;
  rt->multishot_left = 1;
  rt->jpeg_quality = 90;
  rt->resize_method = 1;
  pSysInfo->cellular = 1;
  pSysInfo->resolution = 1;
  pSysInfo->preview_width = 640;
  // 2024-01-01 12:00:00 UTC, the same moment that compose_photo is given by hand below.
  pSysInfo->rtc_epoch = 1704110400;
  temperature_f = 68;
  temperature_c = 20;
  save_last_file_fldr_val();

  std::map<std::string, std::vector<double>> t;
  const char* root_dir = kPrimaryRoot;
  for (int r = 0; r < runs; ++r) {
    // A new frame is written before each measurement, outside the timed span.
    if (!write_snap(root)) return 1;
    std::int64_t s = platform::real_mono_us();
    if (finish_photo_capture() != 0) {
      std::fprintf(stderr, "photo_finish_bench: the finishing failed (see %s/tmp/app.log)\n", root.c_str());
      return 1;
    }
    t["whole finishing"].push_back(seconds_since(s));

    // The parts, one by one on the same number.
    if (!write_snap(root)) return 1;
    s = platform::real_mono_us();
    compose_photo(2024, 1, 1, 12, 0, 0, "PM", "full_moon.png");
    t["bar (ffmpeg)"].push_back(seconds_since(s));
    struct Part {
      const char* name;
      int kind, width, height;
    } parts[] = {{"transmit 640x360", OUTPUT_TRANSMIT, 640, 360},
                 {"full 1920x1080", OUTPUT_FULL, 1920, 1080},
                 {"HD 8064x4536", OUTPUT_HD_8064, 8064, 4536}};
    double exif = 0;
    for (const Part& p : parts) {
      // The output is selected through this global and not by an argument, so it must be set
      // before photo_finish_output is called.
      photo_output_kind = p.kind;
      s = platform::real_mono_us();
      photo_finish_output(root_dir);
      const double whole = seconds_since(s);
      s = platform::real_mono_us();
      exif_for_output(root_dir, p.width, p.height);
      const double e = seconds_since(s);
      exif += e;
      // photo_finish_output covers the EXIF step too, so that step is repeated alone and its time
      // taken off. With 0.50 s for the output and 0.08 s for the EXIF, 0.42 s is booked to
      // imgfinish and 0.08 s goes into the EXIF sum.
      t[std::string(p.name) + " (imgfinish)"].push_back(whole - e);
    }
    // One sample per run, the sum over the three files, so the median is taken of sums and not of
    // single files.
    t["EXIF, three files (exiv2)"].push_back(exif);
    ::unlink((root + "/tmp/out_420p.yuv").c_str());
  }
  std::printf("photo finishing, median of %d runs (seconds)\n", runs);
  // These texts must match the keys filled in above, including the " (imgfinish)" suffix.
  // operator[] makes an empty entry for an unknown key, which would print as 0.000.
  for (const char* k : {"whole finishing", "bar (ffmpeg)", "transmit 640x360 (imgfinish)", "full 1920x1080 (imgfinish)",
                        "HD 8064x4536 (imgfinish)", "EXIF, three files (exiv2)"})
    std::printf("  %-30s %7.3f\n", k, median(t[k]));
  // The log lies inside the device root, so it is closed before the tree is removed.
  app_log_close();
  platform::spawn_argv({"rm", "-rf", root});  // rm of the world's programs
  return 0;
}
