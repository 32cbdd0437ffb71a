#include "camhub/media/naming.h"

#include <dirent.h>
#include <unistd.h>
#include <limits.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "platform/devroot.h"

std::atomic<std::int32_t> file_number{0};
std::atomic<std::int32_t> folder_number{0};
std::atomic<std::uint8_t> media_counter_valid{0};

namespace {

// Serialises changes to the pair. Atomics alone would let two callers both see file 9999 and both
// roll the folder over.
std::mutex media_counter_mutex;

// The entries of a directory (device path) sorted by name, "." and ".."
// left out. False when it cannot be listed.
bool list_sorted(const char* dir, std::vector<std::string>* names) {
  DIR* d = opendir(platform::path(dir).c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  closedir(d);
  // readdir gives no useful order. Folder names begin with three digits, so byte order is also
  // numeric order, which scan_last_folder_number relies on.
  std::sort(names->begin(), names->end());
  return true;
}

// Value of `n` decimal digits at `s`, or -1 when one is not a digit.
int digits(const char* s, int n) {
  // A terminating NUL counts as a non-digit, so a short string ends the loop before it is overrun.
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int folder_of(const std::string& name) {
  // "101DSCIM" gives 101, while "099DSCIM" gives -1 because it is below kFolderFirst.
  if (name.size() != 8 || name.compare(3, 5, "DSCIM") != 0) return -1;
  int v = digits(name.c_str(), 3);
  return v >= kFolderFirst && v <= kFolderLast ? v : -1;
}

int file_of(const std::string& name) {
  struct Pattern {
    const char* head;
    const char* tail;
  };
  static const Pattern patterns[] = {{"PICT", ".JPG"}, {"VID", ".MP4"}, {"HD", ".JPG"}};
  for (const Pattern& p : patterns) {
    const std::size_t hl = std::strlen(p.head);
    // The length test comes first because compare throws when its start lies past the end.
    // "VID0042.MP4" has 3 + 8 characters and gives 42; "PICT0000.JPG" matches but gives -1.
    if (name.size() != hl + 8 || name.compare(0, hl, p.head) != 0 || name.compare(hl + 4, 4, p.tail) != 0) continue;
    int v = digits(name.c_str() + hl, 4);
    return v >= 1 && v <= kFileLast ? v : -1;
  }
  return -1;
}

// What a cut finishing leaves beside the media: work files (".NAME.new",
// imgfinish's ".NAME.XXXXXX", the EXIF copy ".NAME.exif"), encryption
// temporaries ("_NAME") and copies under way ("NAME.tmp").
bool leftover_of_finishing(const std::string& name) {
  std::size_t at = 0;
  while (at < name.size() && (name[at] == '.' || name[at] == '_')) ++at;
  const bool hidden = at > 0;
  const bool copy = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
  if (!hidden && !copy) return false;
  for (const char* head : {"PICT", "HD", "VID", "VI"}) {
    if (name.compare(at, std::strlen(head), head) == 0) return true;
  }
  return false;
}

void remove_leftovers(const char* folder) {
  std::vector<std::string> names;
  if (!list_sorted(folder, &names)) return;
  for (const std::string& n : names) {
    if (!leftover_of_finishing(n)) continue;
    const std::string dev = std::string(folder) + "/" + n;
    if (::unlink(platform::path(dev).c_str()) == 0)
      app_log(MOD_IMGFINISH, LVL_INFO, "Removed what a cut finishing left: %s", dev.c_str());
  }
}

// "mkdir" (with `opts`) of a device folder through the shell.
void make_folder(const char* opts, const char* abs) {
  char mapped[PATH_MAX];
  if (shell_path(abs, mapped, sizeof mapped) != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Folder path not usable in a command: %s", abs);
    return;
  }
  // `opts` brings its own trailing blank ("-p "), otherwise it would run into the path.
  run_shellf("mkdir %s%s", opts, mapped);
}

void make_media_folder(const char* opts, const char* root, std::int32_t folder) {
  char abs[128];
  std::snprintf(abs, sizeof abs, "%s/DCIM/%03dDSCIM", root, static_cast<int>(folder));
  make_folder(opts, abs);
}

}  // namespace

int media_name(char* out, std::size_t size, int kind, const char* root, std::int32_t folder, std::int32_t file) {
  const int f = static_cast<int>(folder), n = static_cast<int>(file);
  // Stays -1 for an unknown kind, which then takes the same refusal path as a name that is too
  // long.
  int len = -1;
  switch (kind) {
    case MEDIA_PHOTO: len = std::snprintf(out, size, "%s/DCIM/%dDSCIM/PICT%04d.JPG", root, f, n); break;
    case MEDIA_HD: len = std::snprintf(out, size, "%s/DCIM/%dDSCIM/HD%04d.JPG", root, f, n); break;
    case MEDIA_VIDEO: len = std::snprintf(out, size, "%s/DCIM/%dDSCIM/VID%04d.MP4", root, f, n); break;
    case MEDIA_TRANSMIT: len = std::snprintf(out, size, "%s/TRANSMIT/PICT%04d.JPG", root, n); break;
    case MEDIA_PREVIEW_1:
    case MEDIA_PREVIEW_2:
    case MEDIA_PREVIEW_3:
      // MEDIA_PREVIEW_2 is 5, so the suffix is 5 - 4 + 1 = 2, as in "VI0042_2.JPG".
      len = std::snprintf(out, size, "%s/TRANSMIT/VI%04d_%d.JPG", root, n, kind - MEDIA_PREVIEW_1 + 1);
      break;
    default: break;
  }
  // snprintf returns the length it wanted, without the NUL, so a length equal to `size` is already
  // cut. The output is emptied so that no shortened path can name another file.
  if (len < 0 || static_cast<std::size_t>(len) >= size) {
    if (size > 0) out[0] = '\0';
    return -1;
  }
  return 0;
}

const char* media_root() { return rt->use_secondary == 0 ? kPrimaryRoot : kSecondaryRoot; }

int scan_last_folder_number(const char* dcim) {
  std::vector<std::string> names;
  if (!list_sorted(dcim, &names)) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Cannot list %s", dcim);
    return -1;
  }
  // From the end, the first name that parses is the highest; foreign entries give -1 and are
  // passed over.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int v = folder_of(*it);
    if (v > 0) return v;
  }
  char abs[PATH_MAX];
  std::snprintf(abs, sizeof abs, "%s/100DSCIM", dcim);
  make_folder("", abs);
  return kFolderFirst;
}

int scan_last_file_number(const char* folder) {
  std::vector<std::string> names;
  if (!list_sorted(folder, &names)) return 0;
  int best = 0;
  // Every name is checked because sorting groups by prefix: "VID0003.MP4" comes after
  // "PICT0950.JPG". The -1 of a foreign name never beats the initial 0.
  for (auto it = names.rbegin(); it != names.rend(); ++it) best = std::max(best, file_of(*it));
  return best;
}

int save_last_file_fldr_val() {
  if (rt->sd_with_modem != 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Media counter not rebuilt: the card is with the Modem");
    return -1;
  }
  const int p = scan_last_folder_number("/sdcard/primary/DCIM");
  const int s = scan_last_folder_number("/sdcard/secondary/DCIM");
  if (p < 0 || s < 0) {
    app_log(MOD_IMGFINISH, LVL_ERR, "Media counter not rebuilt: a DCIM directory cannot be listed");
    return -1;
  }
  char pf[64], sf[64];
  std::snprintf(pf, sizeof pf, "/sdcard/primary/DCIM/%03dDSCIM", std::max(p, s));
  std::snprintf(sf, sizeof sf, "/sdcard/secondary/DCIM/%03dDSCIM", std::max(p, s));
  int files = 0;
  if (s < p) {
    make_media_folder("", kSecondaryRoot, p);
    files = scan_last_file_number(pf);
  } else if (s == p) {
    files = std::max(scan_last_file_number(pf), scan_last_file_number(sf));
  } else {
    make_media_folder("", kPrimaryRoot, s);
    files = scan_last_file_number(sf);
  }
  remove_leftovers(pf);
  remove_leftovers(sf);
  remove_leftovers("/sdcard/primary/TRANSMIT");
  remove_leftovers("/sdcard/secondary/TRANSMIT");
  {
    std::lock_guard<std::mutex> lk(media_counter_mutex);
    folder_number = std::max(p, s);
    file_number = files;
  }
  app_log(MOD_IMGFINISH, LVL_INFO, "Last folder name is %3dDSCIM & last file value is %04d", std::max(p, s), files);
  return 0;
}

int media_next_number() {
  std::lock_guard<std::mutex> lk(media_counter_mutex);
  // The folder limit is tested before anything changes. From 100/9999 the pair becomes 101/0, and
  // the common increment below makes it 101/1.
  if (file_number >= kFileLast) {
    if (folder_number >= kFolderLast) return -1;
    folder_number += 1;
    file_number = 0;
    // With -p a folder that already exists is no error, and a missing DCIM parent is made too.
    if (rt->sd_with_modem == 0) make_media_folder("-p ", kPrimaryRoot, folder_number);
    make_media_folder("-p ", kSecondaryRoot, folder_number);
  }
  file_number += 1;
  return 0;
}

int remove_prev_cap(int kind) {
  const char* root = media_root();
  // Copied once so that all paths belong to the same capture even if the counter steps while the
  // commands run.
  const std::int32_t folder = folder_number, file = file_number;
  std::vector<int> kinds;
  if (kind == 1) {
    kinds.push_back(MEDIA_PHOTO);
    if (pSysInfo->resolution == 1) kinds.push_back(MEDIA_HD);
    if (pSysInfo->cellular != 0) kinds.push_back(MEDIA_TRANSMIT);
  } else if (kind == 2) {
    kinds.push_back(MEDIA_VIDEO);
    if (pSysInfo->cellular != 0) {
      kinds.push_back(MEDIA_PREVIEW_1);
      kinds.push_back(MEDIA_PREVIEW_2);
      kinds.push_back(MEDIA_PREVIEW_3);
    }
  }
  for (int k : kinds) {
    char abs[128], mapped[PATH_MAX], cmd[PATH_MAX + 16];
    // A path that cannot be built or mapped skips only that file; the others are still removed.
    if (media_name(abs, sizeof abs, k, root, folder, file) != 0 || shell_path(abs, mapped, sizeof mapped) != 0) continue;
    // The video's command has two blanks after -f.
    std::snprintf(cmd, sizeof cmd, k == MEDIA_VIDEO ? "rm -f  %s" : "rm -f %s", mapped);
    app_log(MOD_IMGFINISH, LVL_ERR, "remove_prev_cap: removed: %s", cmd);
    run_shell(cmd);
  }
  return 0;
}
