/*
 * Measures file-system space with statfs and, on a host, lets the simulated card's figures take
 * its place. The resolved path is matched against the card's partition list, and the files under
 * the matching folder are then summed; both public calls share this lookup. Nothing is cached, so
 * the figures follow the files.
 */
#include "platform/fsinfo.h"

#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

#ifndef CAM_TARGET_PATHS
constexpr std::uint64_t kSimBlock = 4096;

// nftw has no user pointer: the sum goes through a thread-local.
thread_local std::uint64_t t_used = 0;

// A non-zero return would stop the walk, so entries that are not files are passed over with 0.
int add_size(const char*, const struct stat* sb, int type, FTW*) {
  if (type == FTW_F) t_used += static_cast<std::uint64_t>(sb->st_size);
  return 0;
}

// The simulated card's answer for `real`, when it lies in a partition.
bool card_space(const char* real, FsSpace* out, std::uint64_t* used_out = nullptr,
                std::uint64_t* capacity_out = nullptr) {
  const char* dir = std::getenv("SIM_CARD_DIR");
  if (dir == nullptr || dir[0] == '\0') return false;
  std::string map = std::string(dir) + "/space";
  FILE* f = std::fopen(map.c_str(), "r");
  if (f == nullptr) return false;
  char folder[PATH_MAX];
  unsigned long long capacity = 0;
  bool found = false;
  while (std::fscanf(f, "%4095s %llu", folder, &capacity) == 2) {
    std::size_t n = std::strlen(folder);
    // The next character must end the name or be a slash: "/c/p1" covers "/c/p1/a" but not
    // "/c/p10".
    if (std::strncmp(real, folder, n) == 0 && (real[n] == '\0' || real[n] == '/')) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found) return false;
  // The sum outlives a walk in this thread, so it starts again from zero.
  t_used = 0;
  nftw(folder, add_size, 16, FTW_PHYS);
  std::uint64_t used = t_used;
  if (used_out != nullptr) *used_out = used;
  if (capacity_out != nullptr) *capacity_out = capacity;
  out->block_size = kSimBlock;
  out->blocks = capacity / kSimBlock;
  // The guard keeps the unsigned difference from wrapping. With a capacity of 40960 and 5000 used,
  // 35960 / 4096 leaves 8 of 10 blocks free.
  out->free_blocks = used >= capacity ? 0 : (capacity - used) / kSimBlock;
  return true;
}
#endif

}  // namespace

int fs_space(const char* mapped_path, FsSpace* out) {
  if (mapped_path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statfs sf {};
  if (statfs(mapped_path, &sf) != 0) return -1;
#ifndef CAM_TARGET_PATHS
  char real[PATH_MAX];
  // The list is compared as text, so links and ".." must be resolved first.
  if (realpath(mapped_path, real) != nullptr && card_space(real, out)) return 0;
#endif
  out->block_size = static_cast<std::uint64_t>(sf.f_bsize);
  out->blocks = static_cast<std::uint64_t>(sf.f_blocks);
  out->free_blocks = static_cast<std::uint64_t>(sf.f_bfree);
  return 0;
}

int fs_written_fits(const char* mapped_path) {
#ifndef CAM_TARGET_PATHS
  char real[PATH_MAX];
  FsSpace s;
  std::uint64_t used = 0, capacity = 0;
  if (mapped_path != nullptr && realpath(mapped_path, real) != nullptr && card_space(real, &s, &used, &capacity) &&
      used > capacity) {
    errno = ENOSPC;
    return -1;
  }
#else
  (void)mapped_path;
#endif
  return 0;
}

}  // namespace platform
