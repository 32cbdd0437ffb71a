#include "platform/ipc.h"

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
  for (unsigned char c : root) h = (h ^ c) * 16777619u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "w%08x_", h);
  return buf;
#endif
}

std::string ipc_name(std::string_view name) {
  std::string_view bare = name;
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

}  // namespace platform
