#include "platform/serial.h"

#include <fcntl.h>

#include <string>

#include "platform/devroot.h"

namespace platform {

int serial_open(const char* device_path, int flags) {
  std::string p = path(device_path);
  return ::open(p.c_str(), flags | O_CLOEXEC);
}

}  // namespace platform
