/*
 * Issues a driver request on a target and logs it as a line of text on a host, where the same log
 * is read back as the list of requests.
 */
#include "platform/devctl.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <fstream>

#include "platform/devroot.h"

namespace platform {

int device_request(int fd, const char* device_path, unsigned long request) {
#ifdef CAM_TARGET_PATHS
  (void)device_path;
  return ioctl(fd, request);
#else
  (void)fd;
  std::string p = path("/var/sim/ioctl.log");
  if (make_parents(p) != 0) return -1;
  FILE* f = std::fopen(p.c_str(), "a");
  if (f == nullptr) return -1;
  bool ok = std::fprintf(f, "%s 0x%08lx\n", device_path, request) > 0;
  // Closing comes first so that it happens even after a failed print; buffered text can still fail
  // here.
  return (std::fclose(f) == 0 && ok) ? 0 : -1;
#endif
}

std::vector<std::string> device_requests() {
  std::vector<std::string> out;
#ifndef CAM_TARGET_PATHS
  std::ifstream f(path("/var/sim/ioctl.log"));
  for (std::string l; std::getline(f, l);) out.push_back(l);
#endif
  return out;
}

}  // namespace platform
