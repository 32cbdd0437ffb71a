/*
 * Reads, writes and copies through raw descriptors, resuming calls that a signal interrupted. The
 * copy is built from the other two helpers and succeeds only after sync and close.
 */
#include "uplinkd/base/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

bool fileio_writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

ssize_t fileio_read(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool fileio_copy(const std::string& from, const std::string& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return false;
  char buf[65536];
  for (;;) {
    ssize_t r = fileio_read(in.get(), buf, sizeof buf);
    if (r < 0) return false;
    if (r == 0) break;
    if (!fileio_writeAll(out.get(), buf, static_cast<std::size_t>(r))) return false;
  }
  if (fsync(out.get()) != 0) return false;
  // Releasing first keeps the destructor from closing the descriptor again.
  return ::close(out.release()) == 0;
}
