#include "camhub/media/finish.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "camhub/media/time_fields.h"
#include "platform/atomic_file.h"
#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"

std::atomic<int> photo_output_kind{OUTPUT_FULL};
std::atomic<std::uint8_t> finish_failed{0};

namespace {

struct MakeModel {
  const char* make;
  const char* model;
};

// Indexes 0 to 7 have their own names; any other index, such as 8 or 9, takes entry 0. The strings
// are static, so the returned pointers stay valid.
MakeModel make_model(int model) {
  static const MakeModel table[] = {
      {"QUORVANE Camera", "KEST"},      {"QUORVANE Camera", "KEST-S"},    {"QUORVANE Camera", "KEST T-58"},
      {"QUORVANE Camera", "KEST T-58C"}, {"QUORVANE Camera", "KEST V-58"}, {"QUORVANE Camera", "KEST-PLUS"},
      {"TALMIZ Camera", "RQZ"},         {"QUORVANE Camera", "KEST-M"},
  };
  return model >= 0 && model <= 7 ? table[model] : table[0];
}

// Either source is enough: the IR mode kept in prev_ir_mode or the current day_night_val. Both
// EXIF writers use this one test, so flash, infrared flag and mode text agree.
bool night() { return rt->prev_ir_mode == 1 || rt->day_night_val == 1; }

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The file and size of an output kind.
bool output_of(int kind, const char* root, char* file, std::size_t size, int* width, int* height) {
  // The switch fills in the size before the name is built, so a caller gets width and height even
  // when media_name fails. An unknown kind returns false and leaves both untouched.
  int media = MEDIA_PHOTO;
  switch (kind) {
    case OUTPUT_FULL: *width = 1920; *height = 1080; break;
    case OUTPUT_TRANSMIT:
      media = MEDIA_TRANSMIT;
      *width = transmit_width();
      *height = transmit_height(*width);
      break;
    case OUTPUT_HD_7680: media = MEDIA_HD; *width = 7680; *height = 4320; break;
    case OUTPUT_HD_8064: media = MEDIA_HD; *width = 8064; *height = 4536; break;
    case OUTPUT_HD_8432: media = MEDIA_HD; *width = 8432; *height = 4744; break;
    case OUTPUT_HD_7056: media = MEDIA_HD; *width = 7056; *height = 3968; break;
    default: return false;
  }
  return media_name(file, size, media, root, folder_number, file_number) == 0;
}

// Models 1 to 6 and unknown ones fall to the 8064 size; 0, 7, 8 and 9 are the exceptions.
int hd_kind(int model) {
  switch (model) {
    case 0: return OUTPUT_HD_7680;
    case 7: return OUTPUT_HD_7056;
    case 8:
    case 9: return OUTPUT_HD_8432;
    default: return OUTPUT_HD_8064;
  }
}

// The stamped picture is there and whole.
bool stamped_picture_ok() {
  struct stat st {};
  if (stat(platform::path("/tmp/out_420p.yuv").c_str(), &st) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Error locating YUV capture after adding overlay : %s", strerror(errno));
    return false;
  }
  // Existence alone proves little, because ffmpeg can stop halfway and leave a short file. A whole
  // 4:2:0 picture is 1920 * 1080 * 3 / 2 = 3110400 bytes.
  if (st.st_size != kStampedPictureBytes) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Error locating YUV capture after adding overlay : %lld bytes, expected %ld",
            static_cast<long long>(st.st_size), kStampedPictureBytes);
    return false;
  }
  return true;
}

void remove_stamped_picture() {
  char p[PATH_MAX];
  if (shell_path("/tmp/out_420p.yuv", p, sizeof p) == 0) run_shellf("rm %s", p);
}

// exiv2 rewrites the file it edits in place, so a cut during its write
// would leave neither the photo nor its EXIF. It edits a copy beside the
// file (`run` gets the copy's shell path); the copy replaces the file only
// once exiv2 succeeded and the copy is on the card. A failed or cut edit
// leaves the file as it was, without EXIF. 0, or -1.
template <typename Run>
int exif_on_copy(const char* file, Run run) {
  const char* slash = std::strrchr(file, '/');
  if (slash == nullptr) return -1;
  const std::string copy = std::string(file, static_cast<std::size_t>(slash - file) + 1) + "." + (slash + 1) + ".exif";
  const std::string host = platform::path(file), host_copy = platform::path(copy);
  char mapped[PATH_MAX];
  if (shell_path(copy.c_str(), mapped, sizeof mapped) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "EXIF not written, path not usable in a command: %s", file);
    return -1;
  }
  if (platform::copy_file_atomic(host.c_str(), host_copy.c_str()) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "EXIF not written, %s not copied: %s", file, strerror(errno));
    return -1;
  }
  if (run(mapped) != 0 || platform::move_file_durable(host_copy.c_str(), host.c_str()) != 0) {
    ::unlink(host_copy.c_str());
    app_log(MOD_IMGFINISH, LVL_ERR, "EXIF not written to %s", file);
    return -1;
  }
  return 0;
}

int exiv2_run(const char* options, const char* file) {
  return exif_on_copy(file, [&](const char* mapped) { return run_shellf("%s %s", options, mapped); });
}

void exif_for_file(const char* shown, const char* file, int width, int height) {
  if (photo_output_kind == OUTPUT_TRANSMIT && width != 960)
    app_log(MOD_IMGFINISH, LVL_INFO, "op_file is %s", shown);
  else
    app_log(MOD_IMGFINISH, LVL_INFO, "Photo file is %s", shown);
  exif_write_photo(height, width, file);
}

}  // namespace

std::string media_work_file(const char* file) {
  const char* slash = std::strrchr(file, '/');
  if (slash == nullptr) return std::string(".") + file + ".new";
  return std::string(file, static_cast<std::size_t>(slash - file) + 1) + "." + (slash + 1) + ".new";
}

int store_media_file(const char* work, const char* file) {
  const std::string host_work = platform::path(work), host_file = platform::path(file);
  if (platform::move_file_durable(host_work.c_str(), host_file.c_str()) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "%s not stored: %s", file, strerror(errno));
    ::unlink(host_work.c_str());
    return -1;
  }
  return 0;
}

// The configuration's bounds of the transmit width: above 960 is 960, below
// 640 is 640, an odd width is raised by one.
int transmit_width() {
  // Both bounds are even, so raising an odd width cannot pass 960: 641 gives 642 and 959 gives
  // 960.
  const int w = clamp(pSysInfo->preview_width, 640, 960);
  return (w & 1) != 0 ? w + 1 : w;
}

int transmit_height(int width) {
  // Keeps 16:9 with integer division and then makes the height even as well: 960 gives 540, while
  // 642 gives 361 and so 362.
  const int h = width * 1080 / 1920;
  return (h & 1) != 0 ? h + 1 : h;
}

void hd_size(int model, int* width, int* height) {
  char unused[128];
  // Only the size is wanted. The name and the return value are dropped, which works because
  // output_of sets the size first.
  output_of(hd_kind(model), kPrimaryRoot, unused, sizeof unused, width, height);
}

int finish_photo_capture() {
  const std::int64_t start = platform::mono_us();
  app_log(MOD_IMGFINISH, LVL_INFO, "Starting photo imgfinish");
  // A number left over from a failed photo is used again without advancing; the mark is cleared at
  // once so that it serves a single photo. Otherwise the numbering must move on before any file
  // name is built.
  if (rt->reuse_media_number != 0) {
    SemLock lk(state_sem);
    rt->reuse_media_number = 0;
  } else if (media_next_number() != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Reached maximum file limit");
    return -1;
  }
  std::int32_t hour, minute, second, year, month, day;
  char meridiem[kMeridiemSize];
  capture_time_fields(&hour, &minute, &second, &year, &month, &day, meridiem, 1);
  // With more shots of a series to come the mark stays set; it is dropped with the last one.
  if (rt->multishot_left == 1) {
    SemLock lk(state_sem);
    rt->clock_set_from_rtc = 0;
  }
  const char* root = media_root();
  const char* moon = moon_picture_name(moon_phase(year, month, day));
  compose_photo(year, month, day, hour, minute, second, meridiem, moon);
  // The result of compose_photo is not looked at; the picture it should have left decides.
  if (!stamped_picture_ok()) {
    ::unlink(platform::path("/tmp/out_420p.yuv").c_str());  // a short one
    return -1;
  }
  // Cleared before the first output, so a failure left by earlier work cannot condemn this photo.
  finish_failed = 0;
  if (pSysInfo->cellular != 0) {
    photo_output_kind = OUTPUT_TRANSMIT;
    photo_finish_output(root);
  }
  // A failed output does not stop the later ones. Each sets the same flag, and the check after the
  // last one deals with the photo as a whole.
  photo_output_kind = OUTPUT_FULL;
  photo_finish_output(root);
  if (pSysInfo->resolution == 1) {
    photo_output_kind = hd_kind(rt->kest_model);
    photo_finish_output(root);
  }
  remove_stamped_picture();
  int result = 0;
  if (finish_failed != 0) {
    remove_prev_cap(1);
    {
      SemLock lk(state_sem);
      rt->reuse_media_number = 1;
    }
    finish_failed = 0;
    result = -1;
  }
  app_log(MOD_IMGFINISH, LVL_INFO, "Time taken for photo imgfinish : %fs",
          static_cast<double>(platform::mono_us() - start) / 1e6);
  return result;
}

int photo_finish_output(const char* root) {
  char file[128], mapped[PATH_MAX], prog[PATH_MAX];
  int width = 0, height = 0;
  std::string work;
  if (output_of(photo_output_kind, root, file, sizeof file, &width, &height)) work = media_work_file(file);
  if (work.empty() || shell_path(work.c_str(), mapped, sizeof mapped) != 0 ||
      shell_path("/system/bin/imgfinish", prog, sizeof prog) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Output %d not made: its path is not usable", photo_output_kind.load());
    finish_failed = 1;
    return -1;
  }
  const int quality = clamp(rt->jpeg_quality, 1, 100);
  const int method = clamp(rt->resize_method, 0, 2);
  if (run_shellf("%s %s %d %d %d %d > /dev/null 2>&1", prog, mapped, width, height, quality, method) != 0) {
    ::unlink(platform::path(work).c_str());
    finish_failed = 1;
    return -1;
  }
  exif_for_file(file, work.c_str(), width, height);
  bool encrypt;
  {
    SemLock lk(config_sem);
    encrypt = pSysInfo->encrypt_password[0] != '\0';
  }
  if (encrypt) {
    app_log(MOD_IMGFINISH, LVL_DEBUG, "Encrypting file: %s\n", file);
    encrypt_media_file(work.c_str());
  }
  if (store_media_file(work.c_str(), file) != 0) {
    finish_failed = 1;
    return -1;
  }
  return 0;
}

void exif_for_output(const char* root, int width, int height) {
  char file[128];
  int w = 0, h = 0;
  if (!output_of(photo_output_kind, root, file, sizeof file, &w, &h)) return;
  exif_for_file(file, file, width, height);
}

int exif_write_photo(int length, int width, const char* file) {
  const MakeModel mm = make_model(rt->kest_model);
  const bool is_night = night();
  int n = 1, m = 1;
  if (rt->multishot >= 1 && rt->multishot <= 3) {
    m = rt->multishot;
    n = m + 1 - rt->multishot_left;
  }
  ClockFields c;
  ExifScratch x;
  {
    SemLock lk(config_sem);
    ExifScratch& s = pSysInfo->exif_scratch;
    std::snprintf(s.make, sizeof s.make, "%s", mm.make);
    std::snprintf(s.model, sizeof s.model, "%s", mm.model);
    s.f_number = 2;
    s.flash = is_night ? 1 : 0;
    s.focal_length_tenths = 63;
    s.focal_length_35mm = 44;
    s.exposure_mode = rt->exp_reuse != 0 ? 1 : 0;
    s.infrared = is_night ? 1 : 0;
    std::snprintf(s.ir_mode_text, sizeof s.ir_mode_text, "%s", is_night ? "Night" : "Day");
    s.sequence_number = static_cast<std::uint16_t>(n);
    s.sequence_length = static_cast<std::uint16_t>(m);
    x = s;
    c = pSysInfo->capture_clock;
  }
  const int hour = hour_24_from(c.hour, c.meridiem, pSysInfo->time_format);
  char opts[900];
  const int len = std::snprintf(
      opts, sizeof opts,
      "exiv2 -M\"set Exif.Image.Make %s\" -M\"set Exif.Image.Model %s\" "
      "-M\"set Exif.Photo.DateTimeOriginal %d:%02d:%02d %02d:%02d:%02d\" "
      "-M\"set Exif.Photo.ExposureTime %d/1000000\" -M\"set Exif.Photo.FNumber F%d\" -M\"set Exif.Photo.Flash %u\" "
      "-M\"set Exif.Photo.FocalLength %d/10\" -M\"set Exif.Photo.FocalLengthIn35mmFilm %d\" "
      "-M\"set Exif.Photo.ExposureMode %d\" -M\"set Exif.Photo.WhiteBalance %d\" "
      "-M\"set Exif.Image.ImageLength %d\" -M\"set Exif.Image.ImageWidth %d\"",
      x.make, x.model, c.year, c.month, c.day, hour, c.minute, c.second, static_cast<int>(x.exposure_time_us),
      static_cast<int>(x.f_number), static_cast<unsigned>(x.flash), static_cast<int>(x.focal_length_tenths),
      static_cast<int>(x.focal_length_35mm), static_cast<int>(x.exposure_mode), static_cast<int>(x.white_balance),
      length, width);
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof opts) return -1;
  // Both runs on the copy; the copy counts only when both succeeded.
  return exif_on_copy(file, [&](const char* mapped) {
    return run_shellf(
        "%s %s && exiv2 -M\"set Exif.Photo.UserComment {\\\"Infrared\\\":%d,\\\"InfraredMode\\\":\\\"%s\\\","
        "\\\"Sequence\\\":\\\"%d/%d\\\"}\" %s",
        opts, mapped, static_cast<int>(x.infrared), x.ir_mode_text, n, m, mapped);
  });
}

int exif_write_frame(const char* file) {
  const bool is_night = night();
  {
    SemLock lk(config_sem);
    ExifScratch& s = pSysInfo->exif_scratch;
    s.flash = is_night ? 1 : 0;
    s.infrared = is_night ? 1 : 0;
    std::snprintf(s.ir_mode_text, sizeof s.ir_mode_text, "%s", is_night ? "Night" : "Day");
  }
  const bool middle = strcmp(file, "/tmp/frame1.jpg") == 0 || strcmp(file, "/tmp/frame2.jpg") == 0;
  const PreviewStamp& st = middle ? preview_stamp_2 : preview_stamp_3;
  const int hour = hour_24_from(st.hour, st.meridiem, pSysInfo->time_format);
  char opts[400];
  const int len = std::snprintf(
      opts, sizeof opts,
      "exiv2 -M\"set Exif.Photo.Flash %u\" -M\"set Exif.Photo.DateTimeOriginal %d:%02d:%02d %02d:%02d:%02d\" "
      "-M\"set Exif.Photo.UserComment {\\\"Infrared\\\":%d,\\\"InfraredMode\\\":\\\"%s\\\"}\"",
      is_night ? 1u : 0u, st.year, st.month, st.day, hour, st.minute, st.second, is_night ? 1 : 0,
      is_night ? "Night" : "Day");
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof opts) return -1;
  return exiv2_run(opts, file);
}

int encrypt_media_file(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::fprintf(stderr, "Invalid path: %s\n", path);
    return 1;
  }
  const std::string dir(path, static_cast<std::size_t>(slash - path) + 1);
  const std::string src = platform::path(path);
  const std::string tmp = platform::path(dir + "_" + (slash + 1));
  std::string pass_env = "CAM_MEDIA_PASSWORD=";
  {
    SemLock lk(config_sem);
    pass_env.append(pSysInfo->encrypt_password, strnlen(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password));
  }
  platform::SpawnOptions opt;
  opt.extra_env.push_back(pass_env);
  opt.discard_stderr = true;  // openssl's note about its key derivation
  const int st = platform::spawn_argv({"openssl", "enc", "-aes-128-cbc", "-salt", "-md", "sha256", "-in", src,
                                       "-out", tmp, "-pass", "env:CAM_MEDIA_PASSWORD"},
                                      opt);
  explicit_bzero(opt.extra_env[0].data(), opt.extra_env[0].size());
  explicit_bzero(pass_env.data(), pass_env.size());
  if (!platform::exited_ok(st)) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Failed to execute openssl command");
    ::unlink(tmp.c_str());
    return 1;
  }
  struct stat s {};
  if (stat(src.c_str(), &s) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Failed to execute date command");
    ::unlink(tmp.c_str());
    return 1;
  }
  const struct timespec times[2] = {s.st_atim, s.st_mtim};
  if (utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Failed to execute date command");
    ::unlink(tmp.c_str());
    return 1;
  }
  if (platform::move_file_durable(tmp.c_str(), src.c_str()) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Failed to execute move command");
    ::unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
