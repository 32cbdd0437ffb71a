/*
 * Keeps small counts as one-byte files, so that they outlast a restart. The health monitor raises
 * a count before a flash and deletes the file once the flash succeeded, so a file found at the
 * next start tells of a flash that did not finish. Paths are mapped by platform::path before a
 * file call, and a stored count is followed by a sync.
 */
#include "uplinkd/health/flash_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"

namespace {

// lstat does not follow a link, so a symbolic link is no lock file here; is_dir uses stat and
// accepts a linked folder.
bool is_regular(const std::string& mapped) {
  struct stat st {};
  return ::lstat(mapped.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& mapped) {
  struct stat st {};
  return ::stat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int healthMonitor_readLock(const char* path, int* count) {
  *count = 0;
  std::string p = platform::path(path);
  if (!is_regular(p)) return ERR_NONE;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return ERR_PERM;
  int c = std::fgetc(f);
  // fgetc gives EOF for an empty file as well as for a read error; ferror tells them apart.
  bool failed = c == EOF && std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return ERR_PERM;
  *count = c == EOF ? 1 : c;
  return ERR_NONE;
}

int healthMonitor_removeLock(const char* path) {
  std::string p = platform::path(path);
  int rc = ERR_NONE;
  if (is_regular(p) && ::unlink(p.c_str()) != 0) rc = ERR_PERM;
  platform::shell_run("sync");
  return rc;
}

int healthMonitor_countLock(const char* path, const char* tag) {
  std::string folder = platform::path(kFlashLockFolder);
  if (!is_dir(folder)) {
    char cmd[256];
    int n = std::snprintf(cmd, sizeof cmd, "mkdir -p %s", folder.c_str());
    // The path becomes part of a shell command, so a truncated command or a path with shell
    // characters is not run.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd || folder.find_first_of("'\"\\$` ;&|<>") != std::string::npos ||
        platform::shell_run(cmd) != 0) {
      log_write(tag, LOG_ERROR, "unable to create flashlock folder; %s", std::strerror(errno != 0 ? errno : EIO));
    }
  }
  std::string p = platform::path(path);
  bool exists = is_regular(p);
  // "r+b" keeps the old byte for the read below; "wb" would empty the file first.
  std::FILE* f = std::fopen(p.c_str(), exists ? "r+b" : "wb");
  if (f == nullptr) {
    log_write(tag, LOG_ERROR, "unable to add flashLock; %s", std::strerror(errno));
    return ERR_PERM;
  }
  int count = 0;
  if (exists) {
    int c = std::fgetc(f);
    count = c == EOF ? 1 : c;
    // Back to byte 0: the new count replaces the old one, and C demands a reposition between
    // reading and writing a stream.
    std::rewind(f);
  }
  // The count stays at its top instead of wrapping to 0.
  unsigned char next = static_cast<unsigned char>(count >= 255 ? 255 : count + 1);
  if (std::fwrite(&next, 1, 1, f) != 1) log_write(tag, LOG_ERROR, "unable to write to flashlock; %s", std::strerror(errno));
  if (std::fclose(f) != 0) {
    std::printf("%s\n", std::strerror(errno));
    log_write(tag, LOG_ERROR, "unable to close flashlock; %s", std::strerror(errno));
    return ERR_PERM;
  }
  platform::shell_run("sync");
  return ERR_NONE;
}

int healtMonitorFlashLock(int device) {
  const char* path = device == kDeviceIsp ? kFlashLockIsp : device == kDeviceMcu ? kFlashLockMcu : nullptr;
  if (path == nullptr) return ERR_INVALID;
  return healthMonitor_countLock(path, "healtMonitorFlashLock");
}
