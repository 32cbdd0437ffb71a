/*
 * Opens raw pseudo-terminal pairs and publishes the slave end as a symlink at a device's path.
 * Beside each link lies a record with the owner's pid, its start time and the slave path.
 * pty_link_host writes both, pty_unlink_host removes them, and pty_link_state compares them with
 * /proc to tell a live link from one whose owner is gone.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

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
  // The descriptors stay in local UniqueFds until every required step has worked, so a failure
  // closes them and leaves `pair` untouched.
  UniqueFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m.valid()) return -1;
  if (grantpt(m.get()) != 0 || unlockpt(m.get()) != 0) return -1;
  char name[128];
  if (ptsname_r(m.get(), name, sizeof name) != 0) return -1;
  UniqueFd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s.valid()) return -1;
  if (make_raw(s.get()) != 0) return -1;
  make_raw(m.get());
  pair.master = std::move(m);
  pair.slave = std::move(s);
  pair.slave_path = name;
  return 0;
}

namespace {

// The owner record of the link at `host_path`: ".<name>.pty" beside it.
std::string record_path(const std::string& host_path) {
  std::size_t slash = host_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : host_path.substr(0, slash);
  // For example "/r/dev/ttyS1" gives "/r/dev/.ttyS1.pty", and a bare "ttyS1" gives "./.ttyS1.pty".
  std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  return dir + "/." + name + ".pty";
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks), or "" when the
// process is gone.
std::string start_time(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "";
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The program name stands in parentheses and may itself hold spaces or ")", so counting starts
  // after the last ")".
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return "";
  // Fields after the name start at 3 (the state).
  int field = 2;
  for (++p; *p != '\0'; ++p) {
    if (*p == ' ') {
      ++field;
      if (field == 22) {
        const char* e = std::strchr(p + 1, ' ');
        return e == nullptr ? std::string(p + 1) : std::string(p + 1, e);
      }
    }
  }
  return "";
}

std::string link_target(const std::string& host_path) {
  char buf[256];
  ssize_t n = ::readlink(host_path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int pty_link(const PtyPair& pair, const char* device_path) { return pty_link_host(pair, path(device_path)); }

int pty_link_host(const PtyPair& pair, const std::string& p) {
  if (make_parents(p) != 0) return -1;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
  const std::string rec = record_path(p);
  // Written aside and renamed, so a reader never sees half a record. The symlink comes last, so
  // the record is in place when the link appears.
  const std::string tmp = rec + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  const long self = static_cast<long>(::getpid());
  bool ok = std::fprintf(f, "%ld %s %s\n", self, start_time(self).c_str(), pair.slave_path.c_str()) > 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), rec.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return ::symlink(pair.slave_path.c_str(), p.c_str()) == 0 ? 0 : -1;
}

void pty_unlink_host(const PtyPair& pair, const std::string& host_path) {
  // Removes the link only while it still points at this pair, as another owner may have replaced
  // it. link_target gives "" for a missing link, which an empty slave_path would match.
  if (pair.slave_path.empty() || link_target(host_path) != pair.slave_path) return;
  ::unlink(host_path.c_str());
  ::unlink(record_path(host_path).c_str());
}

PtyLinkState pty_link_state(const std::string& host_path) {
  // lstat looks at the link itself, so a link whose pty is gone is still examined.
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) return PtyLinkState::kNone;
  if (!S_ISLNK(st.st_mode)) return PtyLinkState::kOther;
  const std::string target = link_target(host_path);
  if (target.compare(0, 9, "/dev/pts/") != 0) return PtyLinkState::kOther;
  std::FILE* f = std::fopen(record_path(host_path).c_str(), "r");
  if (f == nullptr) return PtyLinkState::kStale;
  long pid = 0;
  char start[32] = "", slave[128] = "";
  // The widths leave room for the NUL. A record with an empty start time yields two fields, not
  // three, and counts as stale.
  int got = std::fscanf(f, "%ld %31s %127s", &pid, start, slave);
  std::fclose(f);
  if (got != 3 || pid <= 0 || target != slave) return PtyLinkState::kStale;
  // A link of this very process is live. (Under qemu-user the start time
  // read from /proc is each thread's own, so it is not compared here.)
  if (pid == static_cast<long>(::getpid())) return PtyLinkState::kLive;
  // A reused pid has another start time. For a process that is gone start_time gives "", which
  // never equals the non-empty field read above.
  if (start_time(pid) != start) return PtyLinkState::kStale;
  return PtyLinkState::kLive;
}

}  // namespace platform
