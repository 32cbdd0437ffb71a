// i2ccmd: resets the Wi-Fi part through the controller on I2C bus 2.
#include <cstdio>

#include "platform/devroot.h"
#include "tools/i2ccmd/i2ccmd.h"

int main() {
  if (platform::require_device_root("i2ccmd") != 0) return 255;
  if (system_init() != 0) {
    std::fflush(stdout);
    return 255;
  }
  z_cmd_reset_wifi();
  mcu_exit();
  return 0;
}
