// Modem SDK stand-in: unmounting. The mount table is "/proc/mounts" under
// the device root; an unmount takes the target's line out of it.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/atomic_file.h"
#include "platform/devroot.h"
#include "platform/modem/sim_internal.h"

using modemsim::detail::Call;

// Takes the first line whose directory equals target out of the mount table and writes the
// remaining lines back, unless an injected failure or a busy count stops it.
extern "C" int ql_umount(const char* target, int flags) {
  Call c("ql_umount", "%s,%d", target != nullptr ? target : "", flags);
  if (c.injected()) {
    errno = EIO;
    return c.done(-1);
  }
  if (target == nullptr) {
    errno = EINVAL;
    return c.done(-1);
  }
  std::string path = platform::path("/proc/mounts");
  std::ifstream in(path);
  std::string kept, line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string device, dir;
    words >> device >> dir;
    // Only the first match goes, so a directory mounted twice needs two calls.
    if (!found && dir == target) {
      found = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!found) {
    errno = EINVAL;
    return c.done(-1);
  }
  // A plain unmount uses up one busy count: with 2 set, two calls fail and the third goes through.
  // Lazy and forced ones ignore the count.
  if ((flags & (QL_UMOUNT_LAZY | QL_UMOUNT_FORCE)) == 0 && c.st().umountBusy > 0) {
    --c.st().umountBusy;
    errno = EBUSY;
    return c.done(-1);
  }
  if (platform::write_file_atomic(path.c_str(), kept.data(), kept.size(), 0644) != 0) return c.done(-1);
  return c.done(0);
}
