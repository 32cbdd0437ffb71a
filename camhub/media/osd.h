// Video OSD: the information bar drawn by the media SDK's OSD group into
// every frame between the frame source and the encoder. osd_init creates
// and places the regions of the model, time_update_thread renders the
// changing texts once a GOP (then once a second) while the video records,
// osd_exit takes the regions down. Log modules "VID_ENC" (set-up and
// teardown) and "PHOTO_AV" (the update thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/media/media_sdk.h"

// Slots of the region handle array (6 for model 6, 10 for the others).
enum OsdSlot : int {
  OSD_DATE = 0,
  OSD_LOGO = 1,
  OSD_COVER = 2,
  OSD_TIME = 3,
  OSD_MERIDIEM = 4,
  OSD_FARENHEIT = 5,
  OSD_LOGO1 = 6,   // product line (not model 6)
  OSD_LOGO2 = 7,   // moon (not model 6)
  OSD_CELCIUS = 8, // not model 6
  OSD_LOGO3 = 9,   // badge (models 2 to 4)
};
constexpr int kOsdMaxSlots = 10;

// Slots of a model (6 or 10) and whether it has a slot.
int osd_slot_count(int model);
bool osd_has_slot(int model, int slot);

// The region attributes and group attributes osd_init gives a slot, for a
// model and the boot-tag time_format (0 or other). Pictures point at the
// built-in arrays (null for the text regions).
ImpOsdRgnAttr osd_region_attr(int model, int boot_time_format, int slot);
ImpOsdGrpRgnAttr osd_group_attr(int model, int slot);

// Creates, registers, places and starts the regions of SystemState's
// kest_model in OSD group `group`. The handle array (owned by the caller
// until osd_exit), or nullptr after a failure, when every region it made is
// released again.
int* osd_init(int group);
// Hides, unregisters and destroys the regions, then the group. 0 (the array
// is released); -1 when the group cannot be destroyed.
int osd_exit(int* handles, int group);

// Kinds of text and their region buffers (32-bit BGRA, width x height).
enum OsdTextKind : int { OSD_TEXT_DATE = 1, OSD_TEXT_TIME = 2, OSD_TEXT_MERIDIEM = 3, OSD_TEXT_TEMPERATURE = 4 };
// Width and height of the buffer of a kind for a model.
void osd_buffer_size(int model, int kind, int* width, int* height);
// Draws `text` (at most 10 characters) into a zeroed region buffer of the
// kind, in the model's font (A for model 6, B otherwise). Glyphs are clipped
// to the buffer of the kind. 0.
int osd_render_text(const char* text, std::uint32_t* buffer, int kind);

// The region handles of the current video (set by the recorder).
extern int* osd_regions;

// The update thread (no argument; ends with 0 once video_done is set) and
// its parts, for tests: the five buffers, one cycle (false when the update
// was withheld because the RTC is not valid) and the pacing after cycle k.
struct OsdBuffers {
  std::uint32_t* date = nullptr;
  std::uint32_t* time = nullptr;
  std::uint32_t* meridiem = nullptr;
  std::uint32_t* fahrenheit = nullptr;
  std::uint32_t* celsius = nullptr;
  std::size_t bytes[5] = {};
  OsdBuffers() = default;
  OsdBuffers(const OsdBuffers&) = delete;
  OsdBuffers& operator=(const OsdBuffers&) = delete;
  ~OsdBuffers();
  bool allocate(int model);
};
bool osd_update_cycle(const int* handles, OsdBuffers& buffers);
void osd_pace(int k);
void* time_update_thread(void*);
