// The transmit files of the SD card ("/media/sdcard/TRANSMIT/"): listing in
// upload order, preparation for upload (decryption, jpegoptim, Video
// Packages, encryption) and the HD counterparts in DCIM. Log tags
// "fileHelper" and "image_helper".
//
// Names from the card or the cloud reach programs only as argv elements,
// and are compared as exact names, never as patterns.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr const char* kTransmitFolder = "/media/sdcard/TRANSMIT/";
inline constexpr const char* kDcimFolder = "/media/sdcard/DCIM/";

struct fileEntry {
  std::string name;
  std::time_t time = 0;
  std::int64_t size = 0;
};

// Transmit kinds: "PICT" + 4 digits (1..9999) + ".JPG" (a photo), "VI" + 4
// digits + "_1.JPG" (the first frame of a preview set), "VID" + 4 digits +
// ".TGZ" (a Video Package). The suffix must end the name, so temporary
// files ("PICT0001.JPG.tmp") are never taken.
bool fileHelper_hasNumberedName(const std::string& name, const char* prefix, const char* suffix);
bool fileHelper_parsePictName(const std::string& name);
bool fileHelper_isPreviewSet(const std::string& name);
bool fileHelper_parseTgzName(const std::string& name);

// The transmit files of `folder` (device path ending in "/"), newest first,
// equal times by names descending. 0, 902 missing folder, 1 not readable.
int fileHelper_analyzeFolder(const char* folder, std::vector<fileEntry>& list);
// Prepares one listed file for upload. 0 ready (entry updated: a preview
// set becomes its Video Package); otherwise the file was skipped (13 not
// writable, 1) or, when it was truly rejected, erased.
int fileHelper_decodeFiles(const char* folder, fileEntry& entry);
// Deletes every regular file of the folder. 0, 1 not readable, 902.
int fileHelper_removeFiles(const char* folder);
// Packs VI<number>_1..3.JPG of the folder into `package` and removes the
// frames. 0, or 1.
int fileHelper_makePreviews(const char* folder, const std::string& number, const std::string& package);

// Strips metadata with jpegoptim and, for pictures of at least the trigger
// size, reduces them to the day or night target (night: EXIF Flash value 1).
// 0; 1 jpegoptim rejected the file; 2 jpegoptim could not run (the file is
// kept); 902 no path.
int image_helper_analyzePicture(const char* path, std::int64_t sizeKb);
// The file of the DCIM tree named like `name` with its extension replaced by
// `extension`, modified within 60 s of `time`. 0 found (path and size, the
// decoded size for an encrypted file), 1 no folder, 61 none, 902 bad
// argument.
int image_helper_findPictures(const char* folder, const std::string& name, std::time_t time, const char* extension,
                              std::string* path, std::int64_t* size);
// image_helper_findPictures with the time as "YYYY-MM-DDThh:mm:ss.000Z"
// (UTC); 902 for another date form.
int image_helper_getHdFile(const char* folder, const std::string& name, const char* date, const char* extension,
                           std::string* path);
