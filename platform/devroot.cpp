#include "platform/devroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

// Null stands for an unset or empty variable, which can happen on a host build only.
const char* root_env() {
#ifdef CAM_TARGET_PATHS
  return "";
#else
  const char* r = std::getenv("DEVICE_ROOT");
  if (r == nullptr || r[0] == '\0') return nullptr;
  return r;
#endif
}

#ifndef CAM_TARGET_PATHS
// True when `r` is the host's own "/" under another name ("/", "//",
// "/tmp/..", a link to "/").
bool is_host_root(const char* r) {
  char buf[PATH_MAX];
  // Resolving the name handles links and ".."; the device and inode comparison below also covers a
  // root whose resolved name is not "/".
  if (realpath(r, buf) != nullptr && std::strcmp(buf, "/") == 0) return true;
  struct stat a {}, b {};
  return stat(r, &a) == 0 && stat("/", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// is_host_root, checked once per value of DEVICE_ROOT in each thread.
bool host_root_cached(const char* r) {
  thread_local std::string checked;
  thread_local bool host = false;
  // The first call in a thread does the check, because `checked` starts empty and `r` is not empty
  // here.
  if (checked != r) {
    host = is_host_root(r);
    checked = r;
  }
  return host;
}
#endif

const char* root_or_die() {
  const char* r = root_env();
  if (r == nullptr) {
    std::fprintf(stderr, "fatal: DEVICE_ROOT is not set; refusing to use the host's device paths\n");
    std::_Exit(255);
  }
#ifndef CAM_TARGET_PATHS
  if (host_root_cached(r)) {
    std::fprintf(stderr, "fatal: DEVICE_ROOT %s is the host's own root; refusing to use the host's device paths\n", r);
    std::_Exit(255);
  }
#endif
  return r;
}

}  // namespace

bool holds_world_marker(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && lstat((dir + "/" + kWorldMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool in_world_folder(const std::string& dir) {
  if (dir.empty()) return false;
  std::string cur = dir;
  char buf[PATH_MAX];
  // The nearest existing folder, resolved.
  while (realpath(cur.c_str(), buf) == nullptr) {
    std::size_t slash = cur.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return false;
    cur.resize(slash);
  }
  for (std::string p = buf; p.size() > 1; p.resize(p.find_last_of('/'))) {
    if (holds_world_marker(p)) return true;
    if (p.find_last_of('/') == 0) break;
  }
  return false;
}

int write_world_marker(const std::string& dir) {
  const std::string file = dir + "/" + kWorldMarker;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  static const char kText[] = "a simulated world's folder, laid out by worldbin\n";
  bool ok = ::write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
  return ::close(fd) == 0 && ok ? 0 : -1;
}

const char* how_to_make_a_world() {
  return "make a world with scripts/run-sim (or lay out a device root with sim/common/worldbin DIR)";
}

int require_device_root(const char* program) {
#ifdef CAM_TARGET_PATHS
  (void)program;
  return 0;
#else
  const char* r = root_env();
  if (r == nullptr) {
    std::fprintf(stderr, "%s: DEVICE_ROOT is not set: this host build runs only inside a device root\n", program);
    return -1;
  }
  struct stat st {};
  if (stat(r, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: DEVICE_ROOT %s is not a directory\n", program, r);
    return -1;
  }
  if (is_host_root(r)) {
    std::fprintf(stderr, "%s: DEVICE_ROOT %s is the host's own root: this host build runs only inside a device root\n",
                 program, r);
    return -1;
  }
  if (!in_world_folder(r)) {
    std::fprintf(stderr, "%s: DEVICE_ROOT %s is in no world (no %s in it or above it): %s\n", program, r,
                 kWorldMarker, how_to_make_a_world());
    return -1;
  }
  return 0;
#endif
}

std::string device_root() { return root_or_die(); }

std::string device_root_or_empty() {
#ifdef CAM_TARGET_PATHS
  return "";
#else
  const char* r = root_env();
  if (r == nullptr || host_root_cached(r)) return "";
  return r;
#endif
}

std::string path(std::string_view abs) {
  if (abs.empty() || abs.front() != '/') return std::string(abs);
  // Trailing slashes go, so that "/tmp/w/" and "/etc/x" join as "/tmp/w/etc/x".
  std::string out = root_or_die();
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(abs);
  return out;
}

int map_path(const char* abs, char* out, std::size_t size) {
  std::string p = path(abs);
  if (p.size() + 1 > size) return -1;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return 0;
}

namespace {

bool shell_safe(std::string_view p) {
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != '\0' && std::strchr("/._-+,:@", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int shell_path(const char* abs, char* out, std::size_t size) {
  if (map_path(abs, out, size) != 0) return -1;
  if (!shell_safe(out)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

bool shell_path(std::string_view abs, std::string* out) {
  *out = path(abs);
  if (shell_safe(*out)) return true;
  out->clear();
  return false;
}

int make_parents(const std::string& mapped) {
  std::string cur;
  std::size_t pos = 0;
  // Starting at pos + 1 skips the leading slash: "/r/var/x" makes "/r" and "/r/var", and the last
  // part is left to the caller.
  while ((pos = mapped.find('/', pos + 1)) != std::string::npos) {
    cur = mapped.substr(0, pos);
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace platform
