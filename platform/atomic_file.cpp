/*
 * Replaces a file through a synced temporary beside it, calling the test hook after each stage.
 * Once a stage after the open fails, the later ones are skipped and the temporary is removed.
 */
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

}  // namespace

int write_file_atomic(const char* path, const void* data, std::size_t size, mode_t mode) {
  std::string tmp = std::string(path) + ".tmp";
  const char* bytes = static_cast<const char*>(data);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  step(path, 1);
  std::size_t half = size / 2;
  // The mode given to open is cut by the umask and ignored for a leftover temporary, so it is set
  // again here.
  bool ok = ::fchmod(fd.get(), mode) == 0 && platform::write_all(fd.get(), bytes, half);
  if (ok) step(path, 2);
  ok = ok && platform::write_all(fd.get(), bytes + half, size - half);
  if (ok) step(path, 3);
  ok = ok && ::fsync(fd.get()) == 0;
  if (ok) step(path, 4);
  int saved = errno;
  fd.reset();
  if (!ok || ::rename(tmp.c_str(), path) != 0) {
    // Here the rename failed, so its errno replaces the one saved before the close.
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  step(path, 5);
  std::string dir(path);
  std::size_t slash = dir.rfind('/');
  // "a.cfg" gives ".", "/a.cfg" gives "/", "/config/a.cfg" gives "/config".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  step(path, 6);
  return 0;
}

}  // namespace platform
