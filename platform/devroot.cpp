#include "platform/devroot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

const char* root_env() {
#ifdef CAM_TARGET_PATHS
  return "";
#else
  const char* r = std::getenv("DEVICE_ROOT");
  if (r == nullptr || r[0] == '\0') return nullptr;
  return r;
#endif
}

const char* root_or_die() {
  const char* r = root_env();
  if (r == nullptr) {
    std::fprintf(stderr, "fatal: DEVICE_ROOT is not set; refusing to use the host's device paths\n");
    std::_Exit(255);
  }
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
  return 0;
#endif
}

std::string device_root() { return root_or_die(); }

std::string path(std::string_view abs) {
  if (abs.empty() || abs.front() != '/') return std::string(abs);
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
  while ((pos = mapped.find('/', pos + 1)) != std::string::npos) {
    cur = mapped.substr(0, pos);
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace platform
