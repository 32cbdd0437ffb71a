// uplinkd: the cellular daemon of the Modem.
#include "platform/devroot.h"
#include "uplinkd/daemon/daemon.h"

int main(int argc, char** argv) {
  if (platform::require_device_root("uplinkd") != 0) return 255;
  return uplinkd_main(argc, argv, uplinkd_modules());
}
