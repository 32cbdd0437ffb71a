// Fuzz target: util_mount_find over any mount table: the first line is the
// path looked up, the rest the table (written to "/proc/mounts" of a
// temporary device root). The answer is 0, 1 or 2 and 0 for a path that
// is not in the text.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/base/util.h"

namespace {
std::string g_root, g_mounts;

// The temporary device root goes when the fuzzer ends.
void remove_root() {
  unlink(g_mounts.c_str());
  rmdir((g_root + "/proc").c_str());
  rmdir(g_root.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_mount_find.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  setenv("DEVICE_ROOT", tmpl, 1);
  std::string proc = std::string(tmpl) + "/proc";
  platform::make_parents(proc + "/");
  g_root = tmpl;
  g_mounts = proc + "/mounts";
  std::atexit(remove_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string::npos) return 0;
  std::string path = in.substr(0, nl), table = in.substr(nl + 1);
  path = path.c_str();  // up to a NUL, as the function sees it
  FILE* f = std::fopen(g_mounts.c_str(), "w");
  if (f == nullptr) return 0;
  std::fwrite(table.data(), 1, table.size(), f);
  std::fclose(f);
  int r = util_mount_find("/proc/mounts", path.c_str(), false);
  if (r < 0 || r > 2) __builtin_trap();
  if (r != 0 && (path.empty() || table.find(path) == std::string::npos)) __builtin_trap();
  return 0;
}
