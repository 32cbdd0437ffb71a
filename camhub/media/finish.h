// Photo finishing, EXIF and media encryption: turns the raw photo
// "/tmp/snap.yuv" into its files on the SD card (numbered, stamped with the
// information bar, encoded by "/system/bin/imgfinish" into the transmit,
// full and HD JPEGs, EXIF written with exiv2, encrypted with openssl when a
// media password is set). The EXIF writer of video preview frames and the
// encryption of any media file serve the video finishing too. Log module
// "IMGFINISH".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Size of the stamped picture "/tmp/out_420p.yuv" (1920x1080, 4:2:0).
constexpr long kStampedPictureBytes = 1920L * 1080L * 3L / 2L;

// The output being made (photo_finish_output reads it).
enum PhotoOutputKind : int {
  OUTPUT_FULL = 0,      // 1920x1080 "%s/DCIM/%dDSCIM/PICT%04d.JPG"
  OUTPUT_TRANSMIT = 1,  // preview_width wide "%s/TRANSMIT/PICT%04d.JPG"
  OUTPUT_HD_7680 = 2,   // "%s/DCIM/%dDSCIM/HD%04d.JPG" in the model's HD size
  OUTPUT_HD_8064 = 3,
  OUTPUT_HD_8432 = 4,
  OUTPUT_HD_7056 = 5,
};
extern std::atomic<int> photo_output_kind;
// Set by a failed outside program of the current finishing; read and
// cleared at its end (shared with the video finishing).
extern std::atomic<std::uint8_t> finish_failed;

// Finishes the photo in "/tmp/snap.yuv" (after snap_rename). 0 when every
// output of the photo is stored. -1 when nothing of it is stored: the
// numbering limit ("Reached maximum file limit"), a missing or short
// stamped picture, or a failed output (then every file of the number is
// removed and reuse_media_number is set, so the next photo takes the same
// number). A capture that gets -1 is a failed capture.
int finish_photo_capture();

// One output of the kind in photo_output_kind, below root ("/sdcard/..."):
// imgfinish, EXIF, encryption. 0, or -1 with finish_failed set.
int photo_finish_output(const char* root);

// Writes the EXIF data of the output being made (the file of
// photo_output_kind, not one guessed from the width).
void exif_for_output(const char* root, int width, int height);
// exiv2 on a photo file (device path): the scratch of SysInfo filled from
// the shot, then the tags and the user comment. exiv2 edits a copy beside
// the file, which replaces it once both runs succeeded: 0; -1 when the EXIF
// was not written (the file is left as it was).
int exif_write_photo(int length, int width, const char* file);
// exiv2 on a preview frame (device path): flash, time of preview stamp 2
// ("/tmp/frame1.jpg", "/tmp/frame2.jpg") or 3 (any other), user comment.
int exif_write_frame(const char* file);

// Replaces a media file (device path) by its encryption under the same name
// and modification time: openssl enc -aes-128-cbc, salted, -md sha256, with
// SysInfo's encrypt_password handed over in the child's own environment.
// 0, or 1 on failure, which leaves the file as it was and no temporary file.
int encrypt_media_file(const char* path);

// A medium is written first to its work file, the hidden ".NAME.new"
// beside it (device paths), and stored by store_media_file once whole
// (EXIF and encryption done): synced and renamed, so that a power cut leaves
// the medium whole or absent, never torn. store_media_file: 0, or -1 (the
// work file removed, logged).
std::string media_work_file(const char* file);
int store_media_file(const char* work, const char* file);

// Sizes of the outputs: the transmit width (preview_width bounded to
// 640..960, an odd width raised by one) and height, and the HD size of a
// model index.
int transmit_width();
int transmit_height(int width);
void hd_size(int model, int* width, int* height);
