#include "platform/serial.h"

#include <fcntl.h>

#include <cerrno>

#include <string>

#include "platform/devroot.h"
#include "platform/pty.h"

namespace platform {

int serial_open(const char* device_path, int flags) {
  std::string p = path(device_path);
#ifndef CAM_TARGET_PATHS
  // A pty link whose relay has ended may name a terminal the host has given
  // to another program since: never followed.
  if (pty_link_state(p) == PtyLinkState::kStale) {
    errno = ENOENT;
    return -1;
  }
#endif
  return ::open(p.c_str(), flags | O_CLOEXEC);
}

int serial_configure(int fd, const SerialSettings& s) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  if (cfsetispeed(&t, s.speed) != 0 || cfsetospeed(&t, s.speed) != 0) return -1;
  // CSIZE is a mask of several bits, so it is cleared before CS8 is set.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (s.two_stop_bits) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = s.vmin;
  t.c_cc[VTIME] = s.vtime;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

}  // namespace platform
