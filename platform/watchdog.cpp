/*
 * Drives the watchdog in one of two ways chosen at build time: through the device's ioctls and
 * writes, or by appending text lines to a regular file. In the file variant each successful
 * operation goes through record(), and the timeout is not kept in memory but parsed back from the
 * file. The descriptor from watchdog_open() belongs to the caller and is passed to the other calls
 * until watchdog_disarm_close() closes it.
 */
#include "platform/watchdog.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef CAM_TARGET_PATHS
#include <linux/watchdog.h>
#endif

#include "platform/devroot.h"
#include "platform/simtime.h"

namespace platform {

#ifdef CAM_TARGET_PATHS

int watchdog_open(const char* device_path) { return ::open(device_path, O_RDWR | O_CLOEXEC); }

int watchdog_set_timeout(int fd, int seconds) { return ioctl(fd, WDIOC_SETTIMEOUT, &seconds) < 0 ? -1 : 0; }

int watchdog_get_timeout(int fd, int* seconds) { return ioctl(fd, WDIOC_GETTIMEOUT, seconds) < 0 ? -1 : 0; }

int watchdog_feed(int fd) {
  const char zero = 0;
  return ::write(fd, &zero, 1) == 1 ? 0 : -1;
}

int watchdog_disarm_close(int fd) {
  const char magic = 'V';
  bool ok = ::write(fd, &magic, 1) == 1;
  // close() comes first in the condition so that the descriptor is released even when the magic
  // write failed.
  return (::close(fd) == 0 && ok) ? 0 : -1;
}

#else

namespace {

// The last timeout set per descriptor is read back from the record's tail.
int record(int fd, const char* what, int arg, bool with_arg) {
  char line[96];
  int n = with_arg ? std::snprintf(line, sizeof line, "%s %d %lld\n", what, arg, static_cast<long long>(mono_ms()))
                   : std::snprintf(line, sizeof line, "%s %lld\n", what, static_cast<long long>(mono_ms()));
  if (n <= 0) return -1;
  // The line goes out in one write() on an O_APPEND descriptor, so it lands at the end of the file
  // whatever the offset is. A short write counts as failure.
  return ::write(fd, line, static_cast<std::size_t>(n)) == n ? 0 : -1;
}

}  // namespace

int watchdog_open(const char* device_path) {
  std::string p = path(device_path);
  // Only a record file is accepted: never a device node of the host.
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // O_NOFOLLOW has refused a symbolic link as the last path component; this check refuses devices,
  // pipes and directories, reported as ENODEV.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENODEV;
    return -1;
  }
  if (record(fd, "open", 0, false) != 0) {
    // close() may change errno, so the cause of the failed write is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int watchdog_set_timeout(int fd, int seconds) {
  if (seconds <= 0) {
    errno = EINVAL;
    return -1;
  }
  return record(fd, "timeout", seconds, true);
}

int watchdog_get_timeout(int fd, int* seconds) {
  // The last "timeout" line of the record.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  char buf[4096];
  // Only the tail is searched: a 10000-byte record is read from offset 5904. One byte of buf is
  // left for the terminator that strstr() needs.
  off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
  ssize_t n = pread(fd, buf, sizeof buf - 1, from);
  if (n < 0) return -1;
  buf[n] = '\0';
  int value = -1;
  for (char* p = buf; (p = std::strstr(p, "timeout ")) != nullptr; ++p) {
    // A match counts only at the start of a line or of the buffer. Later matches overwrite earlier
    // ones, so the newest wins, and atoi() stops at the blank before the time: "timeout 30 12345"
    // gives 30.
    if (p == buf || p[-1] == '\n') value = std::atoi(p + 8);
  }
  if (value <= 0) {
    errno = EIO;
    return -1;
  }
  *seconds = value;
  return 0;
}

int watchdog_feed(int fd) { return record(fd, "feed", 0, false); }

int watchdog_disarm_close(int fd) {
  bool ok = record(fd, "close", 0, false) == 0;
  return (::close(fd) == 0 && ok) ? 0 : -1;
}

#endif

}  // namespace platform
