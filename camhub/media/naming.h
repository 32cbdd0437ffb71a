// Media naming and numbering: the only place where the names of the files
// camhub stores on the SD card are defined, the counter pair shared by every
// medium (folder 100-999, file 1-9999), its rebuild from the card after a
// start, the step to the next number and the removal of a failed capture's
// files. Log module "IMGFINISH".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr const char* kPrimaryRoot = "/sdcard/primary";
constexpr const char* kSecondaryRoot = "/sdcard/secondary";
constexpr std::int32_t kFolderFirst = 100;
constexpr std::int32_t kFolderLast = 999;
constexpr std::int32_t kFileLast = 9999;

// The counter pair: the last number handed out (0 before the first) and its
// folder. Valid only after a rebuild (media_counter_valid).
extern std::atomic<std::int32_t> file_number;
extern std::atomic<std::int32_t> folder_number;
extern std::atomic<std::uint8_t> media_counter_valid;

enum MediaKind : int {
  MEDIA_PHOTO = 0,      // "%s/DCIM/%dDSCIM/PICT%04d.JPG"
  MEDIA_HD = 1,         // "%s/DCIM/%dDSCIM/HD%04d.JPG"
  MEDIA_VIDEO = 2,      // "%s/DCIM/%dDSCIM/VID%04d.MP4"
  MEDIA_TRANSMIT = 3,   // "%s/TRANSMIT/PICT%04d.JPG"
  MEDIA_PREVIEW_1 = 4,  // "%s/TRANSMIT/VI%04d_1.JPG" (and _2, _3)
  MEDIA_PREVIEW_2 = 5,
  MEDIA_PREVIEW_3 = 6,
};

// The device path of one medium (root "/sdcard/primary" or
// "/sdcard/secondary"). 0, or -1 when it does not fit in `size`.
int media_name(char* out, std::size_t size, int kind, const char* root, std::int32_t folder, std::int32_t file);

// The capture root by SystemState's use_secondary.
const char* media_root();

// Highest media folder number (100-999) in a DCIM directory (device path),
// creating "100DSCIM" when there is none. -1 when it cannot be listed.
int scan_last_folder_number(const char* dcim);
// Highest file number (1-9999) of PICT/HD/VID names in a folder (device
// path); 0 when none or when the folder cannot be listed.
int scan_last_file_number(const char* folder);

// Rebuilds the counter pair from both roots and makes sure both hold the
// current folder; removes what a finishing cut by a power loss left beside
// the media (work files and temporaries) in that folder and the transmit
// folders. 0; -1 (counter unchanged) while partition 1 is lent to the
// Modem or when a DCIM directory cannot be listed: a counter built without
// the primary could hand out numbers that already exist there.
int save_last_file_fldr_val();

// Steps the counter, rolling over to the next folder after file 9999
// (created on the secondary root always, on the primary unless the card is
// lent). 0, or -1 after folder 999 file 9999 (counter unchanged).
int media_next_number();

// Removes the outputs of the current number: kind 1 the photo files (HD
// when the HD option is on, transmit copy when cellular is set), kind 2 the
// video and its preview frames. Returns 0.
int remove_prev_cap(int kind);
