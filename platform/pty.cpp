/*
 * Builds raw pseudo-terminal pairs and links a device path to the slave, so pty_open must fill the
 * pair before pty_link uses its slave_path.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/devroot.h"

namespace platform {

int make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  // A read blocks until at least one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t);
}

int pty_open(PtyPair& pair) {
  UniqueFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m.valid()) return -1;
  if (grantpt(m.get()) != 0 || unlockpt(m.get()) != 0) return -1;
  char name[128];
  if (ptsname_r(m.get(), name, sizeof name) != 0) return -1;
  UniqueFd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s.valid()) return -1;
  if (make_raw(s.get()) != 0) return -1;
  make_raw(m.get());
  // The pair changes only after the checked steps succeed; on an early return the local UniqueFds
  // close what was opened.
  pair.master = std::move(m);
  pair.slave = std::move(s);
  pair.slave_path = name;
  return 0;
}

int pty_link(const PtyPair& pair, const char* device_path) {
  std::string p = path(device_path);
  if (make_parents(p) != 0) return -1;
  // symlink() fails on an existing name, so the old entry goes first.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
  return ::symlink(pair.slave_path.c_str(), p.c_str()) == 0 ? 0 : -1;
}

}  // namespace platform
