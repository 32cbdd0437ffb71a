// flashpoke: issues the SPI flash controller driver's requests 1 and 0 of
// type 'S' (as the ISP's MIPS kernel numbers them) to "/dev/jz_sfc".
// Neither the open nor the requests are checked: the tool is for service
// use and always ends with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/devctl.h"
#include "platform/devroot.h"

namespace {
constexpr unsigned long kSfcRequest1 = 0x20005301;
constexpr unsigned long kSfcRequest0 = 0x20005300;
}  // namespace

int main() {
  if (platform::require_device_root("flashpoke") != 0) return 255;
  const char* dev = "/dev/jz_sfc";
  int fd = ::open(platform::path(dev).c_str(), O_RDWR | O_CLOEXEC);
  std::printf("\nHere1");
  std::fflush(stdout);
  platform::device_request(fd, dev, kSfcRequest1);
  platform::device_request(fd, dev, kSfcRequest0);
  if (fd >= 0) ::close(fd);
  return 0;
}
