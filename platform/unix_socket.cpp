/*
 * Uses the path itself when it fits and otherwise a short /proc/self/fd name. That name resolves
 * only while the descriptor in the UnixAddress is open, so the object must outlive the bind() or
 * connect() call, as the locals below do.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

bool copy_into(sockaddr_un& sa, const std::string& p) {
  if (p.empty() || p.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

int UnixAddress::set(const std::string& path, bool to_bind) {
  sa_ = sockaddr_un{};
  sa_.sun_family = AF_UNIX;
  held_.reset();
  if (copy_into(sa_, path)) return 0;
  std::string opened = path, name;
  if (to_bind) {
    const std::size_t slash = path.rfind('/');
    name = "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    // "/a/b" splits into "/a" and "/b", "/b" into "/" and "/b", and a bare "b" into "." and "/b".
    opened = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (name.size() == 1) {
      errno = EINVAL;
      return -1;
    }
  }
  char lead[32];
  // Reserves the whole prefix buffer, so a name with its slash may take 75 bytes.
  if (name.size() + sizeof lead >= sizeof sa_.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // O_PATH yields a descriptor even for a socket file, which a normal open() refuses.
  UniqueFd fd(::open(opened.c_str(), O_PATH | O_CLOEXEC | (to_bind ? O_DIRECTORY : 0)));
  if (!fd.valid()) return -1;
  std::snprintf(lead, sizeof lead, "/proc/self/fd/%d", fd.get());
  if (!copy_into(sa_, lead + name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  held_ = std::move(fd);
  return 0;
}

int unix_bind(int fd, const std::string& path) {
  UnixAddress a;
  if (a.set(path, true) != 0) return -1;
  return ::bind(fd, a.get(), a.size());
}

int unix_connect(int fd, const std::string& path) {
  UnixAddress a;
  if (a.set(path) != 0) return -1;
  return ::connect(fd, a.get(), a.size());
}

}  // namespace platform
