/*
 * Turns device paths into paths under the device root and decides whether that root may be used.
 * The environment is read afresh on each call; the comparison with the host's "/" is cached per
 * thread, except in the start-up check, which runs it in full. Mapping a path ends the process on
 * an unusable root, while the start-up check and the empty-string variant report it to the caller.
 */
#include "platform/devroot.h"

#include <sys/stat.h>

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
