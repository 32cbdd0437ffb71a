#include "camhub/media/infobar.h"

#include <limits.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "platform/devroot.h"
#include "platform/simtime.h"

// f2_jpeg_step takes the bar of both frames from stamp 2, except on model 6, where the first frame
// shows the time of stamp 1.
PreviewStamp preview_stamp_1, preview_stamp_2, preview_stamp_3;
// Stamp 1 is used as it stands only when this flag and stamp1_trusted are both set; otherwise the
// model 6 path works out its time from snapshot_time.
std::atomic<std::uint8_t> stamp1_clock_valid{0};
std::atomic<std::uint8_t> stamp1_trusted{0};
// Set for the whole of a step, after the request itself has been cleared, so that
// f2_jpeg_wait_idle can still see work under way.
std::atomic<std::uint8_t> f2_jpeg_busy{0};
std::atomic<bool> f2_jpeg_quit{false};

namespace {

// Indexed by moon phase, with new moon at 0 and full moon at 4. The order must match the numbers
// moon_phase returns.
const char moon_names[8][kMoonNameSize] = {
    "new_moon.png",  "waxing_crescent.png", "first_quarter.png", "waxing_gibbous.png",
    "full_moon.png", "waning_gibbous.png",  "last_quarter.png",  "waning_crescent.png",
};

// Positions of one bar; pairs are [24-hour, 12-hour].
struct Geometry {
  // The band is 48 high, so band_y + 48 is the picture height: 1032 + 48 = 1080. The second value
  // of a pair lies further right to leave room for the meridiem text, as with 568 and 648 in
  // kBase.
  int band_y, band_w, text_y;
  int date_x, time_x, meridiem_x;
  int f_x[2], c_x[2], moon_x[2];
  int moon_y;
  int brand_x, brand_y, line_x, line_y;
};

// The frame has its own geometry because its stream may be smaller than the photo; of the members
// below only kMemberM makes use of that.
struct Member {
  const char* line_picture;
  const char* badge;  // nullptr: none
  Geometry photo;
  Geometry frame;
};

// Values follow the field order of Geometry, so a field added in the middle shifts every table
// below.
constexpr Geometry kBase{1032, 1920, 1032, 20, 358, 488, {568, 648}, {785, 865}, {1010, 1090}, 1036,
                         1581, 1037, 1811, 1056};

// Takes a copy and moves just the two pictures; band and text positions stay those of the given
// geometry.
constexpr Geometry with_pictures(Geometry g, int bx, int by, int lx, int ly) {
  g.brand_x = bx;
  g.brand_y = by;
  g.line_x = lx;
  g.line_y = ly;
  return g;
}

constexpr Geometry kKestS{1032, 1920, 1032, 20, 365, 495, {575, 652}, {767, 844}, {942, 1018}, 1036,
                          1555, 1037, 1811, 1056};
constexpr Geometry kT58 = with_pictures(kBase, 1415, 1037, 1663, 1047);
constexpr Geometry kPlus = with_pictures(kBase, 1415, 1037, 1663, 1050);
constexpr Geometry kKestM = with_pictures(kBase, 1540, 1037, 1768, 1056);
// Laid out for a 1280x720 stream: the band is 1280 wide and starts at 672, and 672 + 48 = 720.
constexpr Geometry kKestM720{672, 1280, 672, 20, 298, 428, {448, 528}, {605, 685}, {760, 840}, 676,
                             900, 677, 1128, 696};
constexpr Geometry kDark = with_pictures(kBase, 1400, 1037, 1670, 1050);
constexpr Geometry kSDark = with_pictures(kBase, 1352, 1037, 1610, 1050);

const Member kMemberBase{"kest.png", nullptr, kBase, kBase};
const Member kMemberS{"KEST-S.png", nullptr, kKestS, kKestS};
const Member kMemberT58{"KEST-T58.png", "T-58.png", kT58, kT58};
const Member kMemberT58C{"KEST-T58.png", "T-58C.png", kT58, kT58};
const Member kMemberV58{"KEST-T58.png", "V-58.png", kT58, kT58};
const Member kMemberPlus{"kest-plus.png", nullptr, kPlus, kPlus};
const Member kMemberM{"kest_m.png", nullptr, kKestM, kKestM720};
const Member kMemberDark{"kestdark.png", nullptr, kDark, kDark};
const Member kMemberSDark{"kests_dark.png", nullptr, kSDark, kSDark};

// Models 2, 3 and 4 share line picture and geometry and differ in the badge alone. Unknown models
// get the base member.
const Member& member_of(int model) {
  switch (model) {
    case 1: return kMemberS;
    case 2: return kMemberT58;
    case 3: return kMemberT58C;
    case 4: return kMemberV58;
    case 5: return kMemberPlus;
    case 7: return kMemberM;
    case 8: return kMemberDark;
    case 9: return kMemberSDark;
    default: return kMemberBase;
  }
}

// A command assembled piece by piece in a fixed buffer; any overflow makes
// the whole command refused.
class Command {
 public:
  // Zeroing the buffer matters: raw copies text without a terminator and relies on the zero bytes
  // behind it.
  Command(char* buf, std::size_t size) : buf_(buf), size_(size) {
    std::memset(buf_, 0, size_);
    ok_ = size_ > 0;
  }
  // A piece: separated from the previous one by a tab.
  void piece(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Once a piece has failed, later ones are ignored, so a short piece cannot slip in after a
    // missing one. Callers need to test ok() just once, at the end.
    if (!ok_) return;
    // The tab also lands inside the quoted filter graph, so a piece must end where white space is
    // harmless, such as after a ':' or ','.
    if (len_ > 0) raw("\t");
    va_list ap;
    va_start(ap, fmt);
    vraw(fmt, ap);
    va_end(ap);
  }
  // Text joined to the previous piece without a separator.
  void join(const char* text) {
    if (ok_) raw(text);
  }
  bool ok() const { return ok_; }

 private:
  void raw(const char* text) {
    const std::size_t n = std::strlen(text);
    // The test is >= because one byte must stay free for the terminator: a 10-byte buffer holds at
    // most 9 characters.
    if (len_ + n >= size_) {
      ok_ = false;
      return;
    }
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
  }
  void vraw(const char* fmt, va_list ap) {
    const int n = std::vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
    // vsnprintf returns the length it wanted, not what it wrote, so a cut text shows up here and
    // len_ is left unchanged.
    if (n < 0 || len_ + static_cast<std::size_t>(n) >= size_) {
      ok_ = false;
      return;
    }
    len_ += static_cast<std::size_t>(n);
  }
  char* buf_;
  std::size_t size_;
  std::size_t len_ = 0;
  bool ok_ = false;
};

// These names go unquoted behind a directory in the command. Allowing no slash keeps them in that
// directory, and the small character set leaves nothing for the shell to interpret. Null, empty
// and names of 64 characters or more are refused.
bool bare_name(const char* s) {
  if (s == nullptr || *s == '\0' || std::strlen(s) >= 64 || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0)
    return false;
  for (const char* p = s; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// An empty text passes, since a 24-hour time needs no meridiem; null does not. Letters alone are
// allowed because the text stands between quotes in the filter graph.
bool meridiem_ok(const char* s) {
  if (s == nullptr || std::strlen(s) >= kMeridiemSize) return false;
  for (const char* p = s; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) return false;
  return true;
}

// The mapped device paths a command uses. A path that holds a character
// the shell or ffmpeg's filter syntax would read (':' ',' in a filter
// argument) is refused.
struct Paths {
  char overlay[PATH_MAX];
  char font[PATH_MAX];
  char tmp[PATH_MAX];
  char snap[PATH_MAX];
  char out420[PATH_MAX];
};

bool map_paths(const char* font, Paths* p) {
  if (shell_path(kOverlayDir, p->overlay, sizeof p->overlay) != 0 || shell_path(font, p->font, sizeof p->font) != 0 ||
      shell_path("/tmp", p->tmp, sizeof p->tmp) != 0 || shell_path("/tmp/snap.yuv", p->snap, sizeof p->snap) != 0 ||
      shell_path("/tmp/out_420p.yuv", p->out420, sizeof p->out420) != 0)
    return false;
  // The font is the one path written inside the filter graph, so only it has to be free of the
  // characters that separate options and filters.
  return std::strpbrk(p->font, ":,") == nullptr;
}

// The meridiem is borrowed from the caller and must outlive the building of the command.
struct Clock {
  std::int32_t year, month, day, hour, minute, second;
  const char* meridiem;
};

// The leading date fields by date_format: 1 day first, otherwise month first.
void date_order(const Clock& c, std::int32_t* a, std::int32_t* b) {
  const bool day_first = pSysInfo->date_format == 1;
  *a = day_first ? c.day : c.month;
  *b = day_first ? c.month : c.day;
}

// Completes a drawtext whose font and text were written by the piece before. The trailing comma
// means another filter must follow; the overlay piece, which ends the graph, therefore has none.
void text_colour(Command& cmd, int size, int x, int y) { cmd.piece("fontcolor=white:fontsize=%d:x=%d:y=%d,", size, x, y); }

// Opens the filter graph with the bar's band, `w` x `h` of `colour` at
// (0, y). A frame is video (limited range; ffmpeg's JPEG encoder converts
// it). A photo is full range from the camera (its input is marked so) to
// imgfinish's JPEG: it is drawn on as yuvj420p (the text's
// white is 255), the pictures laid over are converted to full range
// (out_range of the scalers ffmpeg puts in), and the band is a picture of its
// own, as drawbox draws limited-range colours only.
void open_band(Command& cmd, bool frame, int y, int w, int h, const char* colour) {
  if (frame) {
    cmd.piece("-filter_complex \"drawbox=x=%d:y=%d:w=%d:h=%d:c=%s:t=fill,", 0, y, w, h, colour);
    return;
  }
  cmd.piece("-filter_complex \"sws_flags=bicubic:out_range=pc;color=c=%s:s=%dx%d:r=1:d=1,format=rgba[b];", colour, w,
            h);
  cmd.piece("[0:v][b]overlay=y=%d,format=yuvj420p,", y);
}

// Closes the filter graph and adds the output piece: the frame's JPEG or
// the stamped picture, the input removed only on success. A frame is written
// under a hidden name and renamed, so its reader never takes a half file.
int finish_command(Command& cmd, const Paths& p, const char* input, const char* output) {
  cmd.join("\"");
  if (input != nullptr)
    cmd.piece("-frames:v 1 -s 640x360 %s/.%s && mv %s/.%s %s/%s && rm %s/%s", p.tmp, output, p.tmp, output, p.tmp,
              output, p.tmp, input);
  else
    cmd.piece("-pix_fmt yuvj420p %s && rm %s", p.out420, p.snap);
  return cmd.ok() ? 0 : -1;
}

// The bar of every model but 6. `frame` set: the frame member (input and
// output names in "/tmp", the given temperatures).
int build_kest(int model, const Clock& c, const char* moon, std::int32_t temp_f, std::int32_t temp_c,
               const char* input, const char* output, char* buf, std::size_t size) {
  Command cmd(buf, size);
  Paths p;
  const bool frame = input != nullptr;
  if (!map_paths(kBarFont, &p) || !bare_name(moon) || !meridiem_ok(c.meridiem) ||
      (frame && (!bare_name(input) || !bare_name(output)))) {
    return -1;
  }
  const Member& m = member_of(model);
  const Geometry& g = frame ? m.frame : m.photo;
  const int h12 = pSysInfo->time_format == 0 ? 1 : 0;
  std::int32_t a, b;
  date_order(c, &a, &b);
  if (frame)
    cmd.piece("ffmpeg -loglevel 1 -y -i %s/%s -i %s/%s -i %s/quorvane.png -i %s/%s", p.tmp, input, p.overlay, moon,
              p.overlay, p.overlay, m.line_picture);
  else
    cmd.piece("ffmpeg -loglevel 1 -y -s %dx%d -pix_fmt nv12 -color_range pc -i %s -i %s/%s -i %s/quorvane.png -i %s/%s",
              1920, 1080, p.snap, p.overlay, moon, p.overlay, p.overlay, m.line_picture);
  if (m.badge != nullptr) {
    char badge[PATH_MAX + 32];
    std::snprintf(badge, sizeof badge, " -i %s/%s", p.overlay, m.badge);
    cmd.join(badge);
  }
  open_band(cmd, frame, g.band_y, g.band_w, 48, "black");
  cmd.piece("drawtext=fontfile=%s:text='%02d/%02d/%d':", p.font, a, b, c.year);
  text_colour(cmd, 48, g.date_x, g.text_y);
  cmd.piece("drawtext=fontfile=%s:text='%02d\\:%02d':", p.font, c.hour, c.minute);
  text_colour(cmd, 48, g.time_x, g.text_y);
  if (h12 != 0) {
    cmd.piece("drawtext=fontfile=%s:text='%s':", p.font, c.meridiem);
    text_colour(cmd, 48, g.meridiem_x, g.text_y);
  }
  cmd.piece("drawtext=fontfile=%s:text='%d\u00b0F':", p.font, temp_f);
  text_colour(cmd, 48, g.f_x[h12], g.text_y);
  cmd.piece("drawtext=fontfile=%s:text='%d\u00b0C':", p.font, temp_c);
  text_colour(cmd, 48, g.c_x[h12], g.text_y);
  cmd.piece("overlay=x=%d:y=%d,overlay=x=%d:y=%d,overlay=x=%d:y=%d", g.moon_x[h12], g.moon_y, g.brand_x, g.brand_y,
            g.line_x, g.line_y);
  if (m.badge != nullptr) {
    char badge[48];
    std::snprintf(badge, sizeof badge, ",overlay=x=%d:y=%d", 1829, 1050);
    cmd.join(badge);
  }
  return finish_command(cmd, p, input, output);
}

// The second brand's bar (model 6).
int build_talmiz(const Clock& c, std::int32_t temp_f, std::int32_t temp_c, const char* input, const char* output,
                 char* buf, std::size_t size) {
  Command cmd(buf, size);
  Paths p;
  const bool frame = input != nullptr;
  if (!map_paths(kBarFontModel6, &p) || !meridiem_ok(c.meridiem) ||
      (frame && (!bare_name(input) || !bare_name(output)))) {
    return -1;
  }
  const char* logo = "talmiz_night.png";
  if (rt->boot_reason == 1)
    logo = rt->prev_ir_mode == 0 ? "talmiz_day.png" : "talmiz_night.png";
  else if (rt->boot_reason == 0)
    logo = rt->day_night_val == 0 ? "talmiz_day.png" : "talmiz_night.png";
  const bool h12 = pSysInfo->time_format == 0;
  std::int32_t a, b;
  date_order(c, &a, &b);
  const int date_x = frame && h12 && pSysInfo->date_format == 1 ? 20 : 10;
  if (frame)
    cmd.piece("ffmpeg -loglevel 1 -y -i %s/%s -i %s/%s", p.tmp, input, p.overlay, logo);
  else
    cmd.piece("ffmpeg -loglevel 1 -y -s %dx%d -pix_fmt nv12 -color_range pc -i %s -i %s/%s", 1920, 1080, p.snap,
              p.overlay, logo);
  open_band(cmd, frame, 1020, 1920, 60, "black@0.2");
  cmd.piece("drawtext=fontfile=%s:text='%02d/%02d/%d':", p.font, a, b, c.year);
  text_colour(cmd, 46, date_x, 1032);
  cmd.piece("drawtext=fontfile=%s:text='%02d\\:%02d\\:%02d':", p.font, c.hour, c.minute, c.second);
  text_colour(cmd, 46, 272, 1032);
  if (h12) {
    cmd.piece("drawtext=fontfile=%s:text='%s':", p.font, c.meridiem);
    text_colour(cmd, 46, 466, 1032);
  }
  if (pSysInfo->temperatureUnit == 0)
    cmd.piece("drawtext=fontfile=%s:text='%d\u00b0F':", p.font, temp_f);
  else
    cmd.piece("drawtext=fontfile=%s:text='%d\u00b0C':", p.font, temp_c);
  text_colour(cmd, 46, h12 ? 563 : 482, 1032);
  cmd.piece("overlay=x=%d:y=%d", 1640, 1022);
  return finish_command(cmd, p, input, output);
}

// Takes the builder's result together with its buffer, so a refused command is logged and never
// reaches the shell.
int run_built(int rc, const char* cmd) {
  if (rc != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Information bar command refused (too long or bad text)");
    return -1;
  }
  return run_shell(cmd);
}

// The command buffer: 1200 bytes, and on a host build room for the device
// root in front of each of the paths a command holds.
std::vector<char> command_buffer() { return std::vector<char>(kBarCommandSize + 16 * platform::device_root().size()); }

int photo_member(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                 std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon) {
  // The vector owns the command text and must live until run_built returns. The builder fills it
  // while the arguments are evaluated, before run_built reads it.
  std::vector<char> cmd = command_buffer();
  return run_built(
      photo_overlay_command(model, year, month, day, hour, minute, second, meridiem, moon, cmd.data(), cmd.size()),
      cmd.data());
}

int frame_member(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                 std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon, std::int32_t temp_f,
                 std::int32_t temp_c, const char* input, const char* output) {
  std::vector<char> cmd = command_buffer();
  return run_built(frame_overlay_command(model, year, month, day, hour, minute, second, meridiem, moon, temp_f, temp_c,
                                         input, output, cmd.data(), cmd.size()),
                   cmd.data());
}

}  // namespace

// A phase outside 0 to 7 falls back to the new moon, so the result is never null.
const char* moon_picture_name(int phase) { return phase >= 0 && phase < 8 ? moon_names[phase] : moon_names[0]; }

// Builds the text without running it. The photo takes the current global temperatures, while a
// frame is given the ones stored with its stamp.
int photo_overlay_command(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                          std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon,
                          char* cmd, std::size_t size) {
  const Clock c{year, month, day, hour, minute, second, meridiem};
  if (model == 6) return build_talmiz(c, temperature_f, temperature_c, nullptr, nullptr, cmd, size);
  return build_kest(model, c, moon, temperature_f, temperature_c, nullptr, nullptr, cmd, size);
}

int frame_overlay_command(int model, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                          std::int32_t minute, std::int32_t second, const char* meridiem, const char* moon,
                          std::int32_t temp_f, std::int32_t temp_c, const char* input, const char* output,
                          char* cmd, std::size_t size) {
  const Clock c{year, month, day, hour, minute, second, meridiem};
  // A null name must stop here, because the builders would take a missing input for a photo and
  // write the wrong file.
  if (input == nullptr || output == nullptr) return -1;
  if (model == 6) return build_talmiz(c, temp_f, temp_c, input, output, cmd, size);
  return build_kest(model, c, moon, temp_f, temp_c, input, output, cmd, size);
}

// The model argument is an expression placed in the body, so one that reads kest_model is
// evaluated anew on every call.
#define PHOTO_MEMBER(name, model)                                                                                  \
  int name(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,       \
           std::int32_t second, const char* meridiem, const char* moon) {                                         \
    return photo_member(model, year, month, day, hour, minute, second, meridiem, moon);                           \
  }
#define FRAME_MEMBER(name, model)                                                                                  \
  int name(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,       \
           std::int32_t second, const char* meridiem, const char* moon, std::int32_t temp_f, std::int32_t temp_c, \
           const char* input, const char* output) {                                                               \
    return frame_member(model, year, month, day, hour, minute, second, meridiem, moon, temp_f, temp_c, input,     \
                        output);                                                                                   \
  }
// The T-58 member's badge follows kest_model (2, 3 or 4).
PHOTO_MEMBER(photo_overlay_kest, 0)
PHOTO_MEMBER(photo_overlay_kest_s, 1)
PHOTO_MEMBER(photo_overlay_kest_t58, rt->kest_model >= 2 && rt->kest_model <= 4 ? rt->kest_model.load() : 2)
PHOTO_MEMBER(photo_overlay_kest_plus, 5)
PHOTO_MEMBER(photo_overlay_kest_m, 7)
PHOTO_MEMBER(photo_overlay_kest_dark, 8)
PHOTO_MEMBER(photo_overlay_kest_s_dark, 9)
FRAME_MEMBER(frame_overlay_kest, 0)
FRAME_MEMBER(frame_overlay_kest_s, 1)
FRAME_MEMBER(frame_overlay_kest_t58, rt->kest_model >= 2 && rt->kest_model <= 4 ? rt->kest_model.load() : 2)
FRAME_MEMBER(frame_overlay_kest_plus, 5)
FRAME_MEMBER(frame_overlay_kest_m, 7)
FRAME_MEMBER(frame_overlay_kest_dark, 8)
FRAME_MEMBER(frame_overlay_kest_s_dark, 9)
PHOTO_MEMBER(compose_photo, rt->kest_model.load())
FRAME_MEMBER(compose_frame, rt->kest_model.load())
#undef PHOTO_MEMBER
#undef FRAME_MEMBER

int photo_overlay_talmiz(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, const char* meridiem) {
  // The null moon is harmless because model 6 goes to build_talmiz, which takes no moon.
  return photo_member(6, year, month, day, hour, minute, second, meridiem, nullptr);
}

int frame_overlay_talmiz(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, const char* meridiem, std::int32_t temp_f,
                         std::int32_t temp_c, const char* input, const char* output) {
  return frame_member(6, year, month, day, hour, minute, second, meridiem, nullptr, temp_f, temp_c, input, output);
}

void f2_jpeg_step() {
  {
    SemLock lk(state_sem);
    // The request is cleared before the work starts, so one made while the step runs is kept and
    // leads to another pass.
    rt->frame2_request = 0;
    f2_jpeg_busy = 1;
  }
  char in[PATH_MAX], out[PATH_MAX];
  // First makes a plain frame2.jpg without a bar and leaves the stream in place for the stamped
  // version. If the bar command then fails, the plain picture remains, since the stamped one is
  // moved over it only on success.
  if (shell_path("/tmp/stream2.h265", in, sizeof in) == 0 && shell_path("/tmp/frame2.jpg", out, sizeof out) == 0)
    run_shellf("{ ffmpeg -v 0 -y  -i %s -map 0:v -s 640x360  %s ; } ", in, out);
  PreviewStamp& s2 = preview_stamp_2;
  // The stamp holds the phase as a number; its picture name must be filled in before compose_frame
  // uses it.
  std::snprintf(s2.moon_picture, sizeof s2.moon_picture, "%s", moon_picture_name(static_cast<int>(s2.moon_phase)));
  if (rt->kest_model != 6) {
    // Turns stream1.h265 into frame1.jpg and stream2.h265 into frame2.jpg, both with the time and
    // temperatures of stamp 2.
    for (int n = 1; n <= 2; ++n) {
      char input[32], output[32];
      std::snprintf(input, sizeof input, "stream%d.h265", n);
      std::snprintf(output, sizeof output, "frame%d.jpg", n);
      compose_frame(s2.year, s2.month, s2.day, s2.hour, s2.minute, s2.second, s2.meridiem, s2.moon_picture,
                    s2.temperature_f, s2.temperature_c, input, output);
    }
  } else {
    PreviewStamp& s1 = preview_stamp_1;
    // The 7 is taken off the shared snapshot_time itself, which other code may also read, so the
    // change and the conversion share one lock. The lock is released before ffmpeg starts.
    if (stamp1_clock_valid == 0 || stamp1_trusted == 0) {
      SemLock lk(state_sem);
      rt->snapshot_time = rt->snapshot_time - 7;
      time_fields_from(rt->snapshot_time, &s1.year, &s1.month, &s1.day, &s1.hour, &s1.minute, &s1.second, s1.meridiem);
    }
    // The first frame has its own time but borrows the temperatures of stamp 2.
    frame_overlay_talmiz(s1.year, s1.month, s1.day, s1.hour, s1.minute, s1.second, s1.meridiem, s2.temperature_f,
                         s2.temperature_c, "stream1.h265", "frame1.jpg");
    frame_overlay_talmiz(s2.year, s2.month, s2.day, s2.hour, s2.minute, s2.second, s2.meridiem, s2.temperature_f,
                         s2.temperature_c, "stream2.h265", "frame2.jpg");
  }
  // Busy falls only after both frames have been handled, so a waiter that saw it set does not go
  // on while ffmpeg is still writing.
  SemLock lk(state_sem);
  f2_jpeg_busy = 0;
}

// Polls every 100 ms when idle. Setting f2_jpeg_quit does not interrupt a step; the thread ends
// once that step has returned.
void* f2_jpeg(void*) {
  while (!f2_jpeg_quit) {
    if (rt->frame2_request != 0)
      f2_jpeg_step();
    else
      platform::sleep_ms(100);
  }
  return nullptr;
}

// Checks both flags, since a request may be pending without having been picked up yet. When idle
// it returns true even with a timeout of 0; when busy, a timeout of 0 gives false at once.
bool f2_jpeg_wait_idle(std::int64_t timeout_ms) {
  const std::int64_t end = platform::mono_ms() + timeout_ms;
  while (rt->frame2_request != 0 || f2_jpeg_busy != 0) {
    if (platform::mono_ms() >= end) return false;
    platform::sleep_ms(20);
  }
  return true;
}
