#include "tools/memtap/memtap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/devroot.h"

namespace {

// The start address from the argument: hexadecimal, "0x" allowed; 0 for
// anything that is not a whole number.
std::uint64_t parse_start(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 16);
  if (end == s || *end != '\0' || errno != 0 || s[0] == '-') return 0;
  return v;
}

}  // namespace

int memtap_main(int argc, char** argv, std::FILE* out) {
  if (argc > 2) return kMemTooManyArgs;
  std::uint64_t start = kMemDefaultStart;
  if (argc == 2) {
    start = parse_start(argv[1]);
    if (start == 0 || start > kMemMaxStart) return kMemBadOffset;
  }
  std::string dev = platform::path("/dev/mem");
  int fd = ::open(dev.c_str(), O_RDONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(out, "open %s failed\n", "/dev/mem");
    return kMemOpenFailed;
  }
  void* map = mmap(nullptr, kMemMapSize, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(out, "mmap failed");
    ::close(fd);
    return kMemMapFailed;
  }
  const auto* mem = static_cast<const unsigned char*>(map);
  std::size_t at = static_cast<std::size_t>(start);
  std::size_t printed = 0;
  // The first byte is printed whatever it is, and ends the text when it is
  // not text itself.
  std::fputc(mem[at], out);
  std::fflush(out);
  ++printed;
  while (mem[at] < 0x7F && printed < kMemMaxText && mem[at + printed] < 0x7F) {
    std::fputc(mem[at + printed], out);
    ++printed;
  }
  std::fflush(out);
  munmap(map, kMemMapSize);
  ::close(fd);
  return 0;
}
