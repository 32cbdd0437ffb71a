/*
 * Builds the overlay bar of a video and keeps its texts current. Slot numbers tie the parts
 * together: osd_has_slot says which slots a model uses, region_rect and osd_group_attr place and
 * blend them, and the handle array from osd_init has the same index. The regions start hidden;
 * time_update_thread takes the handles from osd_regions, shows them, then alternates
 * osd_update_cycle and osd_pace until video_done is set. A cycle renders strings into OsdBuffers
 * and passes the pixel pointers to the SDK. Set-up, update and teardown each read rt->kest_model
 * again, so it must not change between osd_init and osd_exit.
 */
#include "camhub/media/osd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "camhub/media/infobar.h"
#include "camhub/media/time_fields.h"
#include "camhub/media/video.h"
#include "overlay_pictures.h"
#include "platform/simtime.h"

// time_update_thread reads this once when it starts, so it has to be set before that thread is
// created; with a null value the thread ends without drawing.
int* osd_regions = nullptr;

namespace {

// Only the pixel pointer is handed to the SDK, which learns the size from the region. A picture of
// another size therefore needs a matching change in region_rect.
struct Picture {
  const std::uint32_t* pixels;
  int width, height;
};
// Token pasting: the argument must be the bare array name, and constants of that name ending in
// _width and _height must exist beside it.
#define PICTURE(name) Picture{name, static_cast<int>(name##_width), static_cast<int>(name##_height)}

struct Rect {
  int x, y, w, h;
};

// Names of a slot in the messages of osd_init.
struct SlotNames {
  const char* create;
  const char* reg;
  const char* attr;
};
// Rows are indexed by slot number, not by creation order, so a new slot needs its row at its own
// OsdSlot position.
constexpr SlotNames kNames[kOsdMaxSlots] = {
    {"Date", "Date", "Date"},           {"Logo:QUORVANE", "logo", "Logo"}, {"Cover", "Infobar", "Cover"},
    {"Time", "Time", "Time"},           {"Meridiem", "Meridiem", "Meridiem"},
    {"Farenheit", "Farenheit", "Farenheit"}, {"Logo1:KEST", "logo1", "Logo1"},
    {"Logo2:Moon symbol", "logo2", "Logo2"}, {"Celcius", "Celcius", "Celcius"}, {"Logo3:T-58 ", "logo3", "Logo3"},
};
// Creation order of the slots.
constexpr int kCreateOrder[kOsdMaxSlots] = {OSD_DATE,  OSD_TIME, OSD_MERIDIEM, OSD_FARENHEIT, OSD_CELCIUS,
                                            OSD_COVER, OSD_LOGO, OSD_LOGO1,    OSD_LOGO2,     OSD_LOGO3};

bool badge_model(int model) { return model >= 2 && model <= 4; }
int model_now() { return rt->kest_model; }

// The state that decides depends on the boot reason: reason 1 goes by the previous IR mode, reason
// 0 by the current day/night value, and other reasons count as night.
bool night_logo() {
  switch (rt->boot_reason.load()) {
    case 1: return rt->prev_ir_mode != 0;
    case 0: return rt->day_night_val != 0;
    default: return true;
  }
}

// Gives position and size in frame pixels. The widths and heights of the text boxes must equal
// those of osd_buffer_size, because the region takes its pixels from a buffer of that size.
Rect region_rect(int model, int tf, int slot) {
  // A non-zero format moves what follows the time to the left, into the place of the unused
  // meridiem text. On model 7 the Farenheit box goes from x 528 to 448, 80 pixels.
  const bool alt = tf != 0;
  if (model == 6) {
    switch (slot) {
      case OSD_DATE: return {10, 1032, 380, 46};
      case OSD_TIME: return {272, 1032, 342, 46};
      case OSD_MERIDIEM: return {466, 1032, 76, 46};
      case OSD_FARENHEIT: return {alt ? 482 : 563, 1032, 190, 46};
      case OSD_COVER: return {0, 1020, 1920, 60};
      case OSD_LOGO: return {1640, 1022, 270, 56};
      default: return {0, 0, 0, 0};
    }
  }
  if (model == 7) {
    switch (slot) {
      case OSD_DATE: return {20, 672, 320, 48};
      case OSD_TIME: return {298, 672, 160, 48};
      case OSD_MERIDIEM: return {428, 672, 68, 48};
      case OSD_FARENHEIT: return {alt ? 448 : 528, 672, 160, 48};
      case OSD_CELCIUS: return {alt ? 605 : 685, 672, 160, 48};
      case OSD_COVER: return {0, 672, 1280, 48};
      case OSD_LOGO: return {900, 677, 219, 39};
      case OSD_LOGO1: return {1128, 696, 142, 16};
      case OSD_LOGO2: return {alt ? 760 : 840, 676, 40, 40};
      default: return {0, 0, 0, 0};
    }
  }
  const bool m1 = model == 1;
  switch (slot) {
    case OSD_DATE: return {20, 1032, 320, 48};
    case OSD_TIME: return {m1 ? 365 : 358, 1032, 160, 48};
    case OSD_MERIDIEM: return {m1 ? 495 : 488, 1032, 68, 48};
    case OSD_FARENHEIT: return {m1 ? (alt ? 575 : 652) : (alt ? 568 : 648), 1032, 160, 48};
    case OSD_CELCIUS: return {m1 ? (alt ? 767 : 844) : (alt ? 785 : 865), 1032, 160, 48};
    case OSD_COVER: return {0, 1032, 1920, 48};
    case OSD_LOGO: {
      int x = 1581;
      if (m1) x = 1555;
      else if (model >= 2 && model <= 5) x = 1415;
      else if (model == 8) x = 1400;
      else if (model == 9) x = 1352;
      return {x, 1037, 219, 39};
    }
    // These sizes go with the choices in logo1_picture: models 2 to 4 share one picture and so
    // share one box.
    case OSD_LOGO1:
      if (badge_model(model)) return {1663, 1047, 148, 22};
      if (model == 5) return {1663, 1050, 239, 15};
      if (model == 8) return {1670, 1050, 222, 16};
      if (model == 9) return {1610, 1050, 270, 17};
      return {1811, 1056, 86, 13};
    case OSD_LOGO2: return {m1 ? (alt ? 942 : 1018) : (alt ? 1010 : 1090), 1036, 40, 40};
    case OSD_LOGO3: return {1829, 1050, 68, 18};
    default: return {0, 0, 0, 0};
  }
}

Picture logo1_picture(int model) {
  switch (model) {
    case 1: return PICTURE(kOverlay_KEST_S);
    case 2: case 3: case 4: return PICTURE(kOverlay_KEST_T58);
    case 5: return PICTURE(kOverlay_kest_plus);
    case 7: return PICTURE(kOverlay_kest_m);
    case 8: return PICTURE(kOverlay_kestdark);
    case 9: return PICTURE(kOverlay_kests_dark);
    default: return PICTURE(kOverlay_kest);
  }
}

// Keep the cases in step with logo1_picture, or the log names another logo than the one shown.
const char* logo1_line(int model) {
  switch (model) {
    case 1: return "Kest-S logo selected !";
    case 2: case 3: case 4: return "Kest -t/v58 logo selected !";
    case 5: return "Kest-Plus logo selected !";
    case 7: return "Kest-M logo selected !";
    case 8: return "Kest-Dark logo selected !";
    case 9: return "Kest-S-Dark logo selected !";
    default: return "Kest logo selected !";
  }
}

Picture badge_picture(int model) {
  if (model == 3) return PICTURE(kOverlay_T_58C);
  if (model == 4) return PICTURE(kOverlay_V_58);
  return PICTURE(kOverlay_T_58);
}

// Indexed by the phase number from osd_update_cycle, which masks it to 0 to 7; the order runs from
// new moon through full moon to waning crescent.
const Picture kMoons[8] = {PICTURE(kOverlay_new_moon),     PICTURE(kOverlay_waxing_crescent),
                           PICTURE(kOverlay_first_quarter), PICTURE(kOverlay_waxing_gibbous),
                           PICTURE(kOverlay_full_moon),     PICTURE(kOverlay_waning_gibbous),
                           PICTURE(kOverlay_last_quarter),  PICTURE(kOverlay_waning_crescent)};

// The picture osd_init gives a picture slot (and logs the choice).
const void* slot_picture(int model, int slot, bool log) {
  switch (slot) {
    case OSD_LOGO:
      if (model == 6) {
        const bool night = night_logo();
        if (log) app_log(MOD_VID_ENC, LVL_INFO, night ? "Talmiz Night logo selected !" : "Talmiz Day logo selected !");
        return night ? kOverlay_talmiz_night : kOverlay_talmiz_day;
      }
      if (log) app_log(MOD_VID_ENC, LVL_INFO, "Quorvane logo selected !");
      return kOverlay_quorvane;
    case OSD_LOGO1:
      if (log) app_log(MOD_VID_ENC, LVL_INFO, "%s", logo1_line(model));
      return logo1_picture(model).pixels;
    case OSD_LOGO3:
      if (log)
        app_log(MOD_VID_ENC, LVL_INFO, "%s",
                model == 3 ? "T58C logo selected !" : model == 4 ? "V58 logo selected !" : "T58 logo selected !");
      return badge_picture(model).pixels;
    // The text slots and the moon start without pixels; the first update that is not withheld
    // supplies them.
    default: return nullptr;
  }
}

// Turns a box into the SDK's two corners, both inclusive, hence the minus one. The model 7 cover
// at {0, 672, 1280, 48} becomes (0, 672) to (1279, 719).
ImpOsdRgnAttr make_attr(int model, int tf, int slot, bool log) {
  const Rect r = region_rect(model, tf, slot);
  ImpOsdRgnAttr a{};
  a.type = slot == OSD_COVER ? IMP_OSD_RGN_COVER : IMP_OSD_RGN_PIC;
  a.p0 = {r.x, r.y};
  a.p1 = {r.x + r.w - 1, r.y + r.h - 1};
  a.fmt = IMP_PIXFMT_BGRA;
  // The cover is a plain filled rectangle, so it takes a colour where the other slots take a
  // picture pointer.
  if (slot == OSD_COVER)
    a.color = 0xFF000000u;
  else
    a.picture = slot_picture(model, slot, log);
  return a;
}

// Releases the regions made so far by a failing osd_init.
void release_regions(const int* handles, const bool* registered, int group) {
  for (int s = 0; s < kOsdMaxSlots; ++s) {
    if (handles[s] < 0) continue;
    if (registered[s]) IMP_OSD_UnRegisterRgn(handles[s], group);
    IMP_OSD_DestroyRgn(handles[s]);
  }
}

// Slots in show/hide order: 0 to 5, 6 to 8 (not model 6), 9 (models 2-4).
template <typename F>
void for_each_slot(int model, F f) {
  for (int s = 0; s < kOsdMaxSlots; ++s)
    if (osd_has_slot(model, s)) f(s);
}

const OverlayGlyph* font_of(int model) { return model == 6 ? kFontA : kFontB; }
std::uint32_t font_rows(int model) { return model == 6 ? kFontA_rows : kFontB_rows; }

// Maps a character to its place in the font tables: digits from 0, capitals from 10, small letters
// from 36, so 'M' is 10 + 12 = 22. A return of -1 means that the character cannot be drawn.
int glyph_index(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return 10 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 36 + (c - 'a');
  switch (c) {
    case '-': return 62;
    case ' ': return 63;
    case '*': return 64;
    case '.': return 69;
    case '/': return 70;
    case '~': return 81;
    case ':': return 82;
    default: return -1;
  }
}

}  // namespace

// This is the length of the handle array, not the number of regions in use. Model 1 has ten
// entries but no OSD_LOGO3, so loops over the array must also ask osd_has_slot.
int osd_slot_count(int model) { return model == 6 ? 6 : 10; }

bool osd_has_slot(int model, int slot) {
  if (slot < 0 || slot >= kOsdMaxSlots) return false;
  if (model == 6) return slot <= OSD_FARENHEIT;
  if (model == 7 && slot == OSD_LOGO3) return false;
  if (slot == OSD_LOGO3) return badge_model(model);
  return true;
}

ImpOsdRgnAttr osd_region_attr(int model, int boot_time_format, int slot) {
  return make_attr(model, boot_time_format, slot, false);
}

// Fills in only the blending and layer fields; osd_init copies these over the values it reads from
// the SDK. The texts get layer 3 and the bar they overlap gets layer 2.
ImpOsdGrpRgnAttr osd_group_attr(int model, int slot) {
  ImpOsdGrpRgnAttr g{};
  switch (slot) {
    case OSD_COVER:
      if (model == 6) {
        g.global_alpha_en = 1; g.fg_alpha = 63; g.bg_alpha = 1;
      } else {
        g.global_alpha_en = 0; g.fg_alpha = 127; g.bg_alpha = 0;
      }
      g.layer = 2;
      break;
    case OSD_LOGO: case OSD_LOGO1: case OSD_LOGO2: case OSD_LOGO3:
      g.global_alpha_en = 1; g.fg_alpha = 255; g.bg_alpha = 0; g.layer = 2;
      break;
    default:
      g.global_alpha_en = 1; g.fg_alpha = 255; g.bg_alpha = 0; g.layer = 3;
      break;
  }
  return g;
}

// Works in three passes, so that all regions exist before one is registered and all are registered
// before one gets attributes. The group is not created here and must already exist.
int* osd_init(int group) {
  const int model = model_now();
  const int tf = rt->time_format;
  const int n = osd_slot_count(model);
  int* handles = static_cast<int*>(std::malloc(sizeof(int) * n));
  if (handles == nullptr) {
    app_log(MOD_VID_ENC, LVL_ERR, "malloc() error !");
    return nullptr;
  }
  int made[kOsdMaxSlots];
  bool registered[kOsdMaxSlots] = {};
  // The value -1 marks a slot without a region. It is also what a failed create returns, so
  // release_regions skips the failing slot by itself.
  for (int& h : made) h = -1;
  // "<call> <region> <ending>"
  auto fail = [&](const char* call, const char* name, const char* ending) {
    app_log(MOD_VID_ENC, LVL_ERR, "%s %s %s", call, name, ending);
    release_regions(made, registered, group);
    std::free(handles);
    return nullptr;
  };
  for (int slot : kCreateOrder) {
    if (!osd_has_slot(model, slot)) continue;
    made[slot] = IMP_OSD_CreateRgn(nullptr);
    if (made[slot] == -1) return fail("IMP_OSD_CreateRgn", kNames[slot].create, "error !");
  }
  for (int slot : kCreateOrder) {
    if (!osd_has_slot(model, slot)) continue;
    if (IMP_OSD_RegisterRgn(made[slot], group, nullptr) < 0)
      return fail("IVS IMP_OSD_RegisterRgn", kNames[slot].reg, "failed");
    registered[slot] = true;
  }
  for (int slot : kCreateOrder) {
    if (!osd_has_slot(model, slot)) continue;
    const ImpOsdRgnAttr a = make_attr(model, tf, slot, true);
    if (IMP_OSD_SetRgnAttr(made[slot], &a) < 0) return fail("IMP_OSD_SetRgnAttr", kNames[slot].attr, "error !");
    // The group attributes are read first and then changed, so fields not assigned below keep the
    // values the SDK reported.
    ImpOsdGrpRgnAttr g{};
    if (IMP_OSD_GetGrpRgnAttr(made[slot], group, &g) < 0)
      return fail("IMP_OSD_GetGrpRgnAttr", kNames[slot].attr, "error !");
    const ImpOsdGrpRgnAttr want = osd_group_attr(model, slot);
    // The regions stay hidden until time_update_thread shows them.
    g.show = 0;
    g.offset = {0, 0};
    g.scale_x = 0;
    g.scale_y = 0;
    g.global_alpha_en = want.global_alpha_en;
    g.fg_alpha = want.fg_alpha;
    g.bg_alpha = want.bg_alpha;
    g.layer = want.layer;
    if (IMP_OSD_SetGrpRgnAttr(made[slot], group, &g) < 0)
      return fail("IMP_OSD_SetGrpRgnAttr", kNames[slot].attr, "error !");
  }
  if (IMP_OSD_Start(group) < 0) return fail("IMP_OSD_Start", "TimeStamp, Logo, Cover and Rect", "error !");
  // Slots that the model lacks are copied as -1. For model 6 only the first six entries exist, so
  // a higher index would leave the array.
  for (int s = 0; s < n; ++s) handles[s] = made[s];
  return handles;
}

// Undoes osd_init in reverse: hide, unregister, destroy, then the group. Failures on single
// regions are logged and passed over, so that one bad region does not keep the others alive.
int osd_exit(int* handles, int group) {
  // Without handles there are no regions to take down, but the group still has to go.
  if (handles == nullptr) return IMP_OSD_DestroyGroup(group) < 0 ? -1 : 0;
  const int model = model_now();
  static const char* const kHide[kOsdMaxSlots] = {
      "IMP_OSD_ShowRgn close Date data error",      "IMP_OSD_ShowRgn close Logo error",
      "IMP_OSD_ShowRgn close cover error",          "IMP_OSD_ShowRgn close Time data error",
      "IMP_OSD_ShowRgn close meridiem data error",  "IMP_OSD_ShowRgn close Farenheit data error",
      "IMP_OSD_ShowRgn close Logo1 data error",     "IMP_OSD_ShowRgn close Logo2 data error",
      "IMP_OSD_ShowRgn close Celcius data error",   "IMP_OSD_ShowRgn close t-58 data error"};
  static const char* const kUnreg[kOsdMaxSlots] = {
      "IMP_OSD_UnRegisterRgn Date error",      "IMP_OSD_UnRegisterRgn logo error",
      "IMP_OSD_UnRegisterRgn Cover error",     "IMP_OSD_UnRegisterRgn Time error",
      "IMP_OSD_UnRegisterRgn Meridiem error",  "IMP_OSD_UnRegisterRgn Farenheit error",
      "IMP_OSD_UnRegisterRgn logo1 error",     "IMP_OSD_UnRegisterRgn logo2 error",
      "IMP_OSD_UnRegisterRgn Celcius error",   "IMP_OSD_UnRegisterRgn t-58 error"};
  for_each_slot(model, [&](int s) {
    if (IMP_OSD_ShowRgn(handles[s], group, 0) < 0) app_log(MOD_VID_ENC, LVL_ERR, "%s", kHide[s]);
  });
  for_each_slot(model, [&](int s) {
    if (IMP_OSD_UnRegisterRgn(handles[s], group) < 0) app_log(MOD_VID_ENC, LVL_ERR, "%s", kUnreg[s]);
  });
  for_each_slot(model, [&](int s) { IMP_OSD_DestroyRgn(handles[s]); });
  if (IMP_OSD_DestroyGroup(group) < 0) {
    app_log(MOD_VID_ENC, LVL_ERR, "IMP_OSD_DestroyGroup(%d) error", group);
    // On this path the handle array is not freed and stays with the caller.
    return -1;
  }
  std::free(handles);
  return 0;
}

// The sizes are in pixels and repeat the text boxes of region_rect; the two must change together.
// Temperature and unknown kinds take the default case.
void osd_buffer_size(int model, int kind, int* width, int* height) {
  const bool a = model == 6;
  *height = a ? 46 : 48;
  switch (kind) {
    case OSD_TEXT_DATE: *width = a ? 380 : 320; break;
    case OSD_TEXT_TIME: *width = a ? 342 : 160; break;
    case OSD_TEXT_MERIDIEM: *width = a ? 76 : 68; break;
    default: *width = a ? 190 : 160; break;
  }
}

// Copies glyphs side by side, advancing x by each glyph's width. It writes only where glyphs land,
// so the caller clears the buffer beforehand. The font and the row offsets both depend on the
// model and must be changed as a pair.
int osd_render_text(const char* text, std::uint32_t* buffer, int kind) {
  if (text == nullptr || buffer == nullptr) return 0;
  const int model = model_now();
  const bool a = model == 6;
  const OverlayGlyph* font = font_of(model);
  const int glyph_rows = static_cast<int>(font_rows(model));
  int bw = 0, bh = 0;
  osd_buffer_size(model, kind, &bw, &bh);
  const std::size_t capacity = static_cast<std::size_t>(bw) * bh;
  const int n = static_cast<int>(strnlen(text, 10));
  const int rows = a ? 46 : 48;
  int x = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[i];
    const int gi = glyph_index(c);
    // A character without a glyph is left out and takes no space, so the next one moves up into
    // its place.
    if (gi < 0 || font[gi].pixels == nullptr) continue;
    const int gw = static_cast<int>(font[gi].width);
    int first, row_len;
    // These letters select the meridiem row length whatever the kind is, so a text of another kind
    // that contained them would be laid out with the wrong stride.
    const bool meridiem_char = c == 'A' || c == 'M' || c == 'P';
    if (a) {
      // The first glyph row to copy, which sets how high the character sits in the strip. The
      // colon starts three rows further down in its glyph than the others.
      first = c == ':' ? 11 : 8;
      if (c == ':') row_len = 342;
      else if (c == '~') row_len = 190;
      else if (meridiem_char) row_len = 76;
      else if (kind == OSD_TEXT_TEMPERATURE) row_len = 190;
      else if (kind == OSD_TEXT_TIME) row_len = 342;
      else row_len = 380;
    } else {
      // Font B needs its own start row for '~', and for '7' in dates and times.
      first = c == '~' ? 12 : (c == '7' && (kind == OSD_TEXT_DATE || kind == OSD_TEXT_TIME)) ? 15 : 14;
      if (c == '~') row_len = 160;
      else if (meridiem_char) row_len = 68;
      else if (kind == OSD_TEXT_TEMPERATURE) row_len = 160;
      else row_len = n * 32;
    }
    // Clipped to the row and to the buffer of the kind.
    const int cols = x + gw <= row_len ? gw : row_len - x;
    if (cols > 0) {
      for (int r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * row_len + x;
        // Rows only move further into the buffer, so the first one that does not fit ends the
        // glyph.
        if (at + cols > capacity) break;
        const int src = first + r;
        // The start offset can push the last rows past the end of the glyph; those are cleared,
        // not read from beyond its pixels.
        if (src < glyph_rows)
          std::memcpy(buffer + at, font[gi].pixels + static_cast<std::size_t>(src) * gw, sizeof(std::uint32_t) * cols);
        else
          std::memset(buffer + at, 0, sizeof(std::uint32_t) * cols);
      }
    }
    x += gw;
  }
  return 0;
}

// ---- update thread -----------------------------------------------------------

OsdBuffers::~OsdBuffers() {
  std::free(date);
  std::free(time);
  std::free(meridiem);
  std::free(fahrenheit);
  std::free(celsius);
}

// The order of the kinds fixes the meaning of bytes[], which osd_update_cycle uses by number when
// it clears the buffers. A date buffer of 320 by 48 takes 61440 bytes.
bool OsdBuffers::allocate(int model) {
  std::uint32_t** slots[5] = {&date, &time, &meridiem, &fahrenheit, &celsius};
  const int kinds[5] = {OSD_TEXT_DATE, OSD_TEXT_TIME, OSD_TEXT_MERIDIEM, OSD_TEXT_TEMPERATURE, OSD_TEXT_TEMPERATURE};
  for (int i = 0; i < 5; ++i) {
    int w, h;
    osd_buffer_size(model, kinds[i], &w, &h);
    bytes[i] = static_cast<std::size_t>(w) * h * 4;
    // Freeing first lets allocate be called again on the same object. After a failure the buffers
    // already made stay in place for the destructor.
    std::free(*slots[i]);
    *slots[i] = static_cast<std::uint32_t*>(std::calloc(1, bytes[i]));
    if (*slots[i] == nullptr) return false;
  }
  return true;
}

// Needs handles from osd_init for the current model and buffers that allocate filled successfully;
// neither is checked here.
bool osd_update_cycle(const int* handles, OsdBuffers& b) {
  const int model = model_now();
  // Without clearing, a shorter text would leave the tail of the longer one before it, as when
  // "99~F" follows "100~F".
  std::memset(b.date, 0, b.bytes[0]);
  std::memset(b.time, 0, b.bytes[1]);
  std::memset(b.meridiem, 0, b.bytes[2]);
  std::memset(b.fahrenheit, 0, b.bytes[3]);
  std::memset(b.celsius, 0, b.bytes[4]);
  std::int32_t hour, minute, second, year, month, day;
  char meridiem[kMeridiemSize] = {};
  {
    // The clock fields and osd_time change under one lock, so that readers who take state_sem see
    // values of the same moment. Rendering uses the local copies and runs after the lock is
    // released.
    SemLock lk(state_sem);
    std::memset(rt->osd_clock.meridiem, 0, sizeof rt->osd_clock.meridiem);
    const std::int32_t epoch = capture_time_fields(&hour, &minute, &second, &year, &month, &day, meridiem, 0);
    OsdClock& c = rt->osd_clock;
    c.hour = hour; c.minute = minute; c.second = second;
    c.year = year; c.month = month; c.day = day;
    std::snprintf(c.meridiem, sizeof c.meridiem, "%s", meridiem);
    rt->osd_time = epoch;
  }
  bool withheld = false;
  if (rt->rtc_valid == 0) {
    // An invalid RTC also withdraws the first stamp and its trusted mark, but only if a stamp had
    // been taken.
    if (stamp1_taken != 0) {
      stamp1_taken = 0;
      stamp1_trusted = 0;
    }
    withheld = true;
  }
  char date[24], time[24], tf[16], tc[16];
  if (pSysInfo->date_format == 0)
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", month, day, year);
  else
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", day, month, year);
  // Only model 6 shows seconds; the 160-pixel time box of the others has room for five characters
  // of 32.
  if (model == 6)
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", hour, minute, second);
  else
    std::snprintf(time, sizeof time, "%02d:%02d", hour, minute);
  std::snprintf(tf, sizeof tf, "%d~F", temperature_f.load());
  std::snprintf(tc, sizeof tc, "%d~C", temperature_c.load());
  // Zero means a 12-hour clock. Otherwise the meridiem text is neither rendered nor sent to its
  // region.
  const bool twelve_hour = pSysInfo->time_format == 0;
  osd_render_text(time, b.time, OSD_TEXT_TIME);
  osd_render_text(date, b.date, OSD_TEXT_DATE);
  if (twelve_hour) osd_render_text(meridiem, b.meridiem, OSD_TEXT_MERIDIEM);
  osd_render_text(tf, b.fahrenheit, OSD_TEXT_TEMPERATURE);
  osd_render_text(tc, b.celsius, OSD_TEXT_TEMPERATURE);
  const void* moon = nullptr;
  if (model != 6) {
    // The mask keeps the index inside kMoons whatever moon_phase returns; -1, for example, becomes
    // 7.
    const int phase = moon_phase(year, month, day) & 7;
    preview_stamp_2.moon_phase = static_cast<std::uint32_t>(phase);
    moon = kMoons[phase].pixels;
  }
  // Placed after the clock fields and moon phase are stored, so those are refreshed even when the
  // picture on screen is left as it was.
  if (withheld) {
    platform::sleep_ms(10);
    return false;
  }
  auto update = [&](int slot, const void* pixels) {
    ImpOsdRgnData d{pixels};
    IMP_OSD_UpdateRgnAttrData(handles[slot], &d);
  };
  update(OSD_DATE, b.date);
  if (model != 6) update(OSD_LOGO2, moon);
  update(OSD_TIME, b.time);
  if (twelve_hour) update(OSD_MERIDIEM, b.meridiem);
  // Model 6 has a single temperature region, so the configured unit picks the buffer; the other
  // models show both units in separate regions.
  update(OSD_FARENHEIT, model == 6 && pSysInfo->temperatureUnit != 0 ? b.celsius : b.fahrenheit);
  if (model != 6) update(OSD_CELCIUS, b.celsius);
  return true;
}

// While gop_counter is between 1 and 14, cycle k waits until the counter reaches k. With k at 3
// and the counter at 2 it polls every 10 ms until 3 or the end of the video; if the counter is
// already ahead it returns at once. Outside that range the pace is one second.
void osd_pace(int k) {
  const int gop = gop_counter;
  if (gop >= 1 && gop <= 14) {
    while (gop_counter < k && video_done == 0) platform::sleep_ms(10);
  } else {
    platform::sleep_ms(1000);
  }
}

void* time_update_thread(void*) {
  stamp1_trusted = 1;
  const int model = model_now();
  OsdBuffers buffers;
  // A failed allocation ends the thread before any region is shown, so the bar stays hidden but
  // recording is not touched from here.
  if (!buffers.allocate(model)) {
    app_log(MOD_PHOTO_AV, LVL_ERR, "malloc() error !");
    return nullptr;
  }
  const int* handles = osd_regions;
  if (handles == nullptr) return nullptr;
  static const char* const kShow[kOsdMaxSlots] = {
      "IMP_OSD_ShowRgn() Date error",     "IMP_OSD_ShowRgn() Logo error",      "IMP_OSD_ShowRgn() Infobar error",
      "IMP_OSD_ShowRgn() Time error",     "IMP_OSD_ShowRgn() Meridiem error",  "IMP_OSD_ShowRgn() Farenheit error",
      "IMP_OSD_ShowRgn() Logo1 error",    "IMP_OSD_ShowRgn() Logo2 error",     "IMP_OSD_ShowRgn() Celcius error",
      "IMP_OSD_ShowRgn() T-58 error"};
  for (int s = 0; s < kOsdMaxSlots; ++s) {
    if (!osd_has_slot(model, s)) continue;
    // Shows the regions in group 0, so the handles must have been registered in that group.
    if (IMP_OSD_ShowRgn(handles[s], 0, 1) < 0) {
      app_log(MOD_PHOTO_AV, LVL_ERR, "%s", kShow[s]);
      app_log(MOD_PHOTO_AV, LVL_ERR, "OSD show error");
      return nullptr;  // the buffers go with `buffers`
    }
  }
  // Counting starts at 1 to match the GOP numbers that osd_pace compares with. A withheld cycle
  // counts as well, and the next one tries again.
  for (int k = 1; video_done == 0; ++k) {
    osd_update_cycle(handles, buffers);
    osd_pace(k);
  }
  return nullptr;
}
