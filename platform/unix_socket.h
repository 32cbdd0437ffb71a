// Unix socket addresses for paths of any length.
//
// sun_path holds 107 bytes, less than a deep folder (a world laid out under
// a long checkout) needs. A longer path goes through a descriptor the
// address holds open, named "/proc/self/fd/N...", which the kernel resolves
// like the path itself (the process's working folder is never changed): a
// socket to bind through its folder ("/proc/self/fd/N/NAME", the name must
// fit), an existing one through the socket file itself.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "platform/fd.h"

namespace platform {

class UnixAddress {
 public:
  // The address of `path`: a socket to create there (`to_bind`) or an
  // existing one. 0, or -1 with errno set (ENAMETOOLONG when a name to
  // bind does not fit; open()'s error for a long path's folder or file).
  int set(const std::string& path, bool to_bind = false);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&sa_); }
  socklen_t size() const { return sizeof sa_; }

 private:
  sockaddr_un sa_{};
  UniqueFd held_;  // the long path's folder or file
};

// bind() and connect() of `fd` at a path of any length. 0 or -1 with errno.
int unix_bind(int fd, const std::string& path);
int unix_connect(int fd, const std::string& path);

}  // namespace platform
