/*
 * Lists the numbered photo, preview and package files of a card folder, prepares one listed entry
 * at a time for upload, and searches a folder tree for a file by name and time. Callers list with
 * fileHelper_analyzeFolder, then hand single entries to fileHelper_decodeFiles, which works on the
 * files in place and updates the entry to match. Folders arrive as device paths that must end in
 * "/", since names are appended directly; platform::path turns them into the host paths used for
 * system calls. The tree search keeps its state in one global guarded by a mutex.
 */
#include "uplinkd/files/file_helper.h"

#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libexif/exif-data.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/crypto.h"

namespace {

constexpr const char* kTag = "fileHelper";
constexpr const char* kImageTag = "image_helper";
// fileHelper_decodeFiles refuses paths of this length or more, so 255 bytes is the longest
// accepted.
constexpr std::size_t kPathLimit = 256;

// Follows symbolic links, unlike is_regular. On failure e is left untouched.
bool stat_entry(const std::string& hostPath, const std::string& name, fileEntry& e) {
  struct stat st{};
  if (stat(hostPath.c_str(), &st) != 0) return false;
  e.name = name;
  e.time = st.st_mtime;
  e.size = static_cast<std::int64_t>(st.st_size);
  return true;
}

// lstat looks at the link itself, so a symbolic link is never regular here, even when it points to
// a regular file.
bool is_regular(const std::string& hostPath) {
  struct stat st{};
  return lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Night when the EXIF Flash value is 1 ("Flash fired"), by its number, not
// its translated text.
bool night_picture(const std::string& hostPath) {
  ExifData* data = exif_data_new_from_file(hostPath.c_str());
  ExifEntry* flash = data != nullptr ? exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_FLASH) : nullptr;
  bool night = false;
  // exif_get_short reads two bytes, so the entry must be a SHORT holding at least that many before
  // its data is touched.
  if (flash == nullptr || flash->format != EXIF_FORMAT_SHORT || flash->size < 2) {
    log_write(kImageTag, LOG_ERROR, "Unable to fetch exif from file");
    log_write(kImageTag, LOG_ERROR, "Can't analyze picture for day/night. Assume it is day picture.");
  } else {
    // The value is stored in the byte order the picture's EXIF block declares: the bytes 00 01 are
    // 1 in Motorola order but 256 in Intel order.
    night = exif_get_short(flash->data, exif_data_get_byte_order(data)) == 1;
  }
  // The flash entry belongs to data, so the release must come after the last read of it.
  if (data != nullptr) exif_data_unref(data);
  return night;
}

// Keeps the four characters as text, leading zeros included, because frame and package names are
// rebuilt from them: "VI0012_1.JPG" with "VI" gives "0012".
std::string number_text(const std::string& name, const char* prefix) {
  std::size_t p = name.find(prefix);
  return p == std::string::npos ? "" : name.substr(p + std::strlen(prefix), 4);
}

}  // namespace

// Works from the first occurrence of the prefix: four digits must follow it, and prefix, digits
// and suffix must then run exactly to the end of the name. "PICT0042.JPG" gives p 0, d 4 and
// number 42 and passes; "PICT0000.JPG" fails on the number.
bool fileHelper_hasNumberedName(const std::string& name, const char* prefix, const char* suffix) {
  std::size_t p = name.find(prefix);
  if (p == std::string::npos) return false;
  std::size_t d = p + std::strlen(prefix);
  // Four digits and at least one more character must follow the prefix, which keeps name[i] in the
  // loop inside the string.
  if (name.size() < d + 5) return false;
  int number = 0;
  for (std::size_t i = d; i < d + 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + (name[i] - '0');
  }
  if (number < 1) return false;
  // The prefix, the digits and the suffix together, ending the name.
  std::string tail = name.substr(p, std::strlen(prefix) + 4) + suffix;
  return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

bool fileHelper_parsePictName(const std::string& name) { return fileHelper_hasNumberedName(name, "PICT", ".JPG"); }
// "VI" also begins "VID0012.TGZ", but there a "D" follows instead of a digit, so packages are not
// taken for preview sets. Frames 2 and 3 do not match either, so a set is listed once.
bool fileHelper_isPreviewSet(const std::string& name) { return fileHelper_hasNumberedName(name, "VI", "_1.JPG"); }
bool fileHelper_parseTgzName(const std::string& name) { return fileHelper_hasNumberedName(name, "VID", ".TGZ"); }

namespace {

// Calls each(host path of `folder`, name) for every entry of the device
// folder: 0, ERR_INVALID without a folder, 1 (logged) when it cannot be
// opened.
template <typename Each>
int each_entry(const char* folder, Each each) {
  if (folder == nullptr) return ERR_INVALID;
  std::string host = platform::path(folder);
  DIR* d = opendir(host.c_str());
  if (d == nullptr) {
    log_write(kTag, LOG_ERROR, "Can't open %s\n", folder);
    return 1;
  }
  while (dirent* e = readdir(d)) each(host, std::string(e->d_name));
  closedir(d);
  return 0;
}

}  // namespace

int fileHelper_analyzeFolder(const char* folder, std::vector<fileEntry>& list) {
  // Cleared before anything can fail, so an error never leaves entries of an earlier listing
  // behind.
  list.clear();
  int rc = each_entry(folder, [&](const std::string& host, const std::string& name) {
    if (!fileHelper_parsePictName(name) && !fileHelper_isPreviewSet(name) && !fileHelper_parseTgzName(name)) return;
    // Links and folders with a matching name drop out here, before stat_entry would follow a link
    // to its target.
    if (!is_regular(host + name)) return;
    fileEntry entry;
    if (!stat_entry(host + name, name, entry)) {
      log_write(kTag, LOG_WARNING, "Could not analyze file %s%s", folder, name.c_str());
      return;
    }
    list.push_back(entry);
  });
  if (rc != 0) return rc;
  // The name breaks ties, so the order does not depend on how readdir returns the entries: at
  // equal times "VID0002.TGZ" comes before "PICT0009.JPG".
  std::stable_sort(list.begin(), list.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.name > b.name;
  });
  return 0;
}

// Pays no attention to the name kinds, so files the listing ignores go as well, while subfolders
// and links stay. A failed unlink does not change the result.
int fileHelper_removeFiles(const char* folder) {
  return each_entry(folder, [](const std::string& host, const std::string& name) {
    std::string p = host + name;
    if (is_regular(p)) unlink(p.c_str());
  });
}

// Runs jpegoptim once on the file in place. With a triggerSize of 500 and a dayTargetSize of 400,
// a day picture of 499 KB only loses its metadata, while one of 500 KB also gets "-S 400". A
// target of 0 turns the size reduction off.
int image_helper_analyzePicture(const char* path, std::int64_t sizeKb) {
  if (path == nullptr) return ERR_INVALID;
  std::string host = platform::path(path);
  config_t c = config_copy();
  std::uint16_t target = night_picture(host) ? c.image.jpegOptim.nightTargetSize : c.image.jpegOptim.dayTargetSize;
  std::vector<std::string> argv = {"jpegoptim", "--strip-com", "--strip-iptc", "--strip-icc", "--strip-xmp", "-q"};
  if (target != 0 && sizeKb >= c.image.jpegOptim.triggerSize) {
    argv.push_back("-S");
    argv.push_back(std::to_string(target));
  }
  // Ends the options, so the path is taken as a file name whatever character it begins with.
  argv.push_back("--");
  argv.push_back(host);
  platform::SpawnOptions opt;
  opt.discard_stderr = true;
  // The status is read below in the wait() layout: exit code in bits 8 to 15, signal in the low
  // seven bits. 256 is exit code 1 and returns 1; 32512 is exit code 127, the convention for a
  // program not found, and returns 2, as does 9, a kill by SIGKILL.
  int status = platform::spawn_argv(argv, opt);
  if (platform::exited_ok(status)) return 0;
  log_write(kImageTag, LOG_ERROR, "Error while running jpegoptim command: %d", status);
  // Only a jpegoptim that ran and refused the file is a rejection; one that
  // could not start or was killed says nothing about the picture.
  bool ran = status != -1 && (status & 0x7f) == 0 && ((status >> 8) & 0xff) != 127 && ((status >> 8) & 0xff) != 126;
  return ran ? 1 : 2;
}

// Checks, decrypts and shrinks the three frames in order, stops at the first failure, and packs
// them only when all three succeeded. The folder must not be null or empty, because substr(1)
// drops its leading slash.
int fileHelper_makePreviews(const char* folder, const std::string& number, const std::string& package) {
  std::string host = platform::path(folder);
  std::string rel = std::string(folder).substr(1);  // members as on the camera: "media/sdcard/TRANSMIT/..."
  int result = 0;
  std::vector<std::string> members;
  for (int n = 1; n <= 3 && result == 0; ++n) {
    std::string name = "VI" + number + "_" + std::to_string(n) + ".JPG";
    std::string p = std::string(folder) + name;
    fileEntry e;
    if (!stat_entry(host + name, name, e)) {
      log_write(kTag, LOG_ERROR, "Could not analyze file %s%s", folder, name.c_str());
      result = 1;
    } else if (access((host + name).c_str(), W_OK) != 0) {
      log_write(kTag, LOG_ERROR, "File %s is not writable, skip", p.c_str());
      result = 1;
    } else if (crypto_isEncoded((host + name).c_str()) == 1 && crypto_decodeFile((host + name).c_str(), nullptr) != 1) {
      log_write(kTag, LOG_ERROR, "Could not decode file %s%s", folder, name.c_str());
      result = 1;
    } else if ((result = image_helper_analyzePicture(p.c_str(), e.size / 1024)) != 0) {
      log_write(kTag, LOG_ERROR, "Failed to process file %s, skip", p.c_str());
    }
    // A failed frame is added too, without effect: the list is used only while result is 0.
    members.push_back(rel + name);
  }
  if (result == 0) {
    // Members are relative to the root given with -C, so the archive holds
    // "media/sdcard/TRANSMIT/VI0012_1.JPG" wherever the device root lies on the host.
    std::vector<std::string> argv = {"tar", "-czf", platform::path(package), "-C", platform::path("/"), "--"};
    argv.insert(argv.end(), members.begin(), members.end());
    if (!platform::exited_ok(platform::spawn_argv(argv))) {
      log_write(kTag, LOG_ERROR, "Error running tar command to compress previews");
      result = 1;
    }
  }
  // jpegoptim did not run (2): the frames stay for the next sync, as photos do.
  if (result != 2) {
    for (int n = 1; n <= 3; ++n) unlink((host + "VI" + number + "_" + std::to_string(n) + ".JPG").c_str());
  }
  return result;
}

// The name decides the work. A photo is processed in place; the first preview frame stands for its
// whole set and the entry is renamed to the package built from it; other names, packages among
// them, return 0 unchanged.
int fileHelper_decodeFiles(const char* folder, fileEntry& entry) {
  std::string path = std::string(folder) + entry.name;
  if (path.size() >= kPathLimit) {
    log_write(kTag, LOG_WARNING, "Filename/path too long for %s%s, skip", folder, entry.name.c_str());
    return 1;
  }
  std::string host = platform::path(path);
  bool encryption = config_copy().encryption;
  if (fileHelper_parsePictName(entry.name)) {
    if (access(host.c_str(), W_OK) != 0) {
      log_write(kTag, LOG_WARNING, "File %s is not writable, skip", path.c_str());
      return ERR_ACCES;
    }
    if (crypto_isEncoded(host.c_str()) == 1 && crypto_decodeFile(host.c_str(), nullptr) != 1) {
      log_write(kTag, LOG_ERROR, "Could not decode file %s", path.c_str());
      return 1;
    }
    int r = image_helper_analyzePicture(path.c_str(), entry.size / 1024);
    if (r == 2) return r;  // jpegoptim did not run: the photo stays for the next sync
    fileEntry now;
    if (r != 0 || !stat_entry(host, entry.name, now)) {
      log_write(kTag, LOG_ERROR, "Could not process file %s, erasing", path.c_str());
      unlink(host.c_str());
      return r != 0 ? r : 1;
    }
    // Taken before the encryption step, so the entry carries the size of the processed plain
    // picture.
    entry.size = now.size;
    if (encryption && crypto_encodeFile(host.c_str()) != 1) log_write(kTag, LOG_WARNING, "Could not encode file %s", path.c_str());
    return 0;
  }
  if (fileHelper_isPreviewSet(entry.name)) {
    std::string number = number_text(entry.name, "VI");
    std::string packageName = "VID" + number + ".TGZ";
    std::string package = std::string(folder) + packageName;
    std::string hostPackage = platform::path(package);
    // An older package goes first, so the stat after packing cannot mistake it for the new one.
    unlink(hostPackage.c_str());
    int r = fileHelper_makePreviews(folder, number, package);
    if (r != 0) return r;
    fileEntry pkg;
    if (!stat_entry(hostPackage, packageName, pkg)) {
      log_write(kTag, LOG_ERROR, "Could not process file %s, erasing", package.c_str());
      unlink(hostPackage.c_str());
      return 1;
    }
    // The package takes over the first frame's modification time, so a later listing sorts it
    // where the preview set stood.
    timespec times[2] = {{entry.time, 0}, {entry.time, 0}};
    if (utimensat(AT_FDCWD, hostPackage.c_str(), times, 0) != 0)
      log_write(kTag, LOG_ERROR, "Could not set %s date/time", package.c_str());
    entry.name = packageName;
    entry.size = pkg.size;
    if (encryption && crypto_encodeFile(hostPackage.c_str()) != 1)
      log_write(kTag, LOG_WARNING, "Could not encode file %s", package.c_str());
    return 0;
  }
  return 0;
}

namespace {

// nftw has no user pointer: one search at a time.
std::mutex g_findMutex;
// Input and result of one walk: image_helper_findPictures sets all three fields before each nftw
// call and visit fills found. Touch it only while holding g_findMutex.
struct Search {
  std::string want;
  std::time_t time;
  std::string found;
} g_search;

// Returning 0 lets nftw go on and 1 ends the walk, so the first match wins.
int visit(const char* fpath, const struct stat* st, int type, FTW* ftw) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  if (std::strcmp(fpath + ftw->base, g_search.want.c_str()) != 0) return 0;
  long delta = static_cast<long>(st->st_mtime - g_search.time);
  // Both limits still match: a difference of 60 s passes, 61 s does not.
  if (delta > 60 || delta < -60) {
    log_write(kImageTag, LOG_DEBUG, "Candidate %s has date/time outside tolerances. Expected %ld, got %ld", fpath,
              static_cast<long>(g_search.time), static_cast<long>(st->st_mtime));
    return 0;
  }
  g_search.found = fpath;
  return 1;
}

}  // namespace

// The old extension is cut by length, not at the dot, so the new one must be equally long:
// "PICT0001.JPG" with ".AVI" looks for "PICT0001.AVI". The path handed back is a host path and is
// stored before the size is worked out, so it is set even when the size step returns 1.
int image_helper_findPictures(const char* folder, const std::string& name, std::time_t time, const char* extension,
                              std::string* path, std::int64_t* size) {
  if (folder == nullptr || extension == nullptr || name.empty()) return ERR_INVALID;
  std::size_t ext = std::strlen(extension);
  if (name.size() < ext || name.find('/') != std::string::npos) return ERR_INVALID;
  std::string host = platform::path(folder);
  struct stat st{};
  if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log_write(kImageTag, LOG_ERROR, "Folder not found %s", folder);
    return 1;
  }
  std::string found;
  {
    std::lock_guard<std::mutex> lock(g_findMutex);
    g_search = Search{name.substr(0, name.size() - ext) + extension, time, ""};
    // A walk that fails is not told apart from one without a match: found stays empty and the
    // result is ERR_NODATA.
    nftw(host.c_str(), visit, 16, FTW_PHYS);
    found = g_search.found;
  }
  if (found.empty()) return ERR_NODATA;
  if (path != nullptr) *path = found;
  if (size != nullptr) {
    if (crypto_isEncoded(found.c_str()) == 1) {
      // The decoded size is measured on a full decoded copy beside the file, which is deleted
      // right after the stat.
      std::string tmp = found + ".tmp";
      if (crypto_decodeFile(found.c_str(), tmp.c_str()) != 1) {
        log_write(kImageTag, LOG_ERROR, "Failed to decode file %s", found.c_str());
        return 1;
      }
      fileEntry e;
      bool ok = stat_entry(tmp, "", e);
      unlink(tmp.c_str());
      if (!ok) return 1;
      *size = e.size;
    } else {
      *size = static_cast<std::int64_t>(st.st_size);
      fileEntry e;
      if (stat_entry(found, "", e)) *size = e.size;
    }
  }
  return 0;
}

int image_helper_getHdFile(const char* folder, const std::string& name, const char* date, const char* extension,
                           std::string* path) {
  log_write(kImageTag, LOG_DEBUG, "Getting the HD file: %s", name.c_str());
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n does not count towards the 6 conversions; used == 24 proves that the literal ".000Z" after
  // the seconds matched too.
  bool ok = date != nullptr && std::strlen(date) == 24 &&
            std::sscanf(date, "%4d-%2d-%2dT%2d:%2d:%2d.000Z%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 && used == 24 &&
            mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 60;
  // sscanf also takes blanks and signs as part of a number: "2023- 5-06T07:08:09.000Z" passes
  // above with month 5 and is refused here at index 5.
  for (int i = 0; ok && i < 24; ++i) {
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd.000Z";
    ok = kForm[i] == 'd' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0 : date[i] == kForm[i];
  }
  if (!ok) {
    log_write(kImageTag, LOG_ERROR, "Date format of requested file %s is invalid: %s", name.c_str(),
              date != nullptr ? date : "");
    return ERR_INVALID;
  }
  std::tm t{};
  // tm counts years from 1900 and months from 0, so 2023-05 becomes 123 and 4. timegm reads the
  // fields as UTC, whatever the local time zone.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return image_helper_findPictures(folder, name, timegm(&t), extension, path, nullptr);
}
