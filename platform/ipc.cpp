/*
 * Builds queue names that keep one device's programs together and apart from those of other
 * devices, and opens message queues under them. ipc_name() puts the prefix between the leading
 * slash and the name; queue_open_owned() uses it, opens or creates the queue, then checks the
 * owner and mode of what it got. On failure the reason goes to `why`, and errno is set last
 * because the calls before it may change it.
 */
#include "platform/ipc.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devroot.h"

namespace platform {

std::string ipc_prefix() {
#ifdef CAM_TARGET_PATHS
  return "";
#else
  if (const char* p = std::getenv("IPC_PREFIX"); p != nullptr && p[0] != '\0') return p;
  // FNV-1a of the device root: the programs of one device share it, other
  // devices and worlds do not.
  std::string root = device_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::uint32_t h = 2166136261u;
  // Unsigned 32-bit arithmetic wraps, as this hash requires.
  for (unsigned char c : root) h = (h ^ c) * 16777619u;
  char buf[16];
  // Eight hex digits with leading zeros make the prefix 10 characters long for any root.
  std::snprintf(buf, sizeof buf, "w%08x_", h);
  return buf;
#endif
}

std::string ipc_name(std::string_view name) {
  std::string_view bare = name;
  // "cam" and "/cam" give the same name, such as "/w0012ab34_cam".
  if (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
  std::string out = "/";
  out += ipc_prefix();
  out.append(bare);
  return out;
}

int ipc_name(const char* name, char* out, std::size_t size) {
  std::string n = ipc_name(std::string_view(name));
  if (n.size() + 1 > size) return -1;
  std::memcpy(out, n.c_str(), n.size() + 1);
  return 0;
}

namespace {

// A reason of at most one line.
struct Why {
  char text[NAME_MAX + 256];
};

}  // namespace

mqd_t queue_open_owned(const char* name, long maxmsg, long msgsize, mq_attr* have, std::string* why) {
  char ipc[NAME_MAX + 1];
  if (ipc_name(name, ipc, sizeof ipc) != 0) {
    Why w;
    std::snprintf(w.text, sizeof w.text, "Queue %s: name too long with the IPC prefix", name);
    *why = w.text;
    errno = ENAMETOOLONG;
    return static_cast<mqd_t>(-1);
  }
  // These sizes apply when the queue is created; an existing one keeps its own, so the real ones
  // are returned in `have`.
  mq_attr want{};
  want.mq_maxmsg = maxmsg;
  want.mq_msgsize = msgsize;
  Why w;
  mqd_t q = mq_open(ipc, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600, &want);
  if (q == static_cast<mqd_t>(-1)) {
    int e = errno;
    std::snprintf(w.text, sizeof w.text, "Queue %s: cannot open: %s", ipc, std::strerror(e));
    *why = w.text;
    errno = e;
    return q;
  }
  struct stat st {};
  // A queue that already existed keeps its owner and mode, so both are checked. A mode of 0644 has
  // 044 outside the owner's bits and is brought down to 0600.
  int problem = 0;
  if (mq_getattr(q, have) != 0 || fstat(q, &st) != 0) {
    problem = errno;
    std::snprintf(w.text, sizeof w.text, "Queue %s: cannot read its attributes: %s", ipc, std::strerror(problem));
  } else if (st.st_uid != geteuid()) {
    problem = EPERM;
    std::snprintf(w.text, sizeof w.text, "Queue %s belongs to user %ld, not to this process", ipc,
                  static_cast<long>(st.st_uid));
  } else if ((st.st_mode & 077) != 0 && fchmod(q, 0600) != 0) {
    problem = errno;
    std::snprintf(w.text, sizeof w.text, "Queue %s: cannot restrict its access: %s", ipc, std::strerror(problem));
  }
  if (problem != 0) {
    *why = w.text;
    mq_close(q);
    errno = problem;
    return static_cast<mqd_t>(-1);
  }
  return q;
}

}  // namespace platform
