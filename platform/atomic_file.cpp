#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"

namespace platform {

void (*atomic_write_step_hook)(const char* path, int step) = nullptr;

namespace {

void step(const char* path, int n) {
  if (atomic_write_step_hook != nullptr) atomic_write_step_hook(path, n);
}

std::string parent_of(const char* path) {
  std::string dir(path);
  std::size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

}  // namespace

int sync_path(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0 ? 0 : -1;
}

int sync_parent(const char* path) {
  UniqueFd dfd(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dfd.valid() && ::fsync(dfd.get()) == 0 ? 0 : -1;
}

int copy_file_atomic(const char* from, const char* to) {
  UniqueFd in(::open(from, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return -1;
  const std::string tmp = std::string(to) + ".tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return -1;
  bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = platform::write_all(out.get(), buf, static_cast<std::size_t>(n));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::futimens(out.get(), times) == 0 && ::fsync(out.get()) == 0;
  int saved = errno;
  out.reset();
  if (!ok || ::rename(tmp.c_str(), to) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  sync_parent(to);
  return 0;
}

int move_file_durable(const char* from, const char* to) {
  if (sync_path(from) != 0) return -1;
  if (::rename(from, to) == 0) {
    sync_parent(to);
    return 0;
  }
  if (errno != EXDEV || copy_file_atomic(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

int write_file_atomic(const char* path, const void* data, std::size_t size, mode_t mode) {
  std::string tmp = std::string(path) + ".tmp";
  const char* bytes = static_cast<const char*>(data);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  step(path, 1);
  std::size_t half = size / 2;
  bool ok = ::fchmod(fd.get(), mode) == 0 && platform::write_all(fd.get(), bytes, half);
  if (ok) step(path, 2);
  ok = ok && platform::write_all(fd.get(), bytes + half, size - half);
  if (ok) step(path, 3);
  ok = ok && ::fsync(fd.get()) == 0;
  if (ok) step(path, 4);
  int saved = errno;
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  step(path, 5);
  sync_parent(path);
  step(path, 6);
  return 0;
}

}  // namespace platform
