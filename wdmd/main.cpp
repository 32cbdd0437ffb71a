// wdmd: resets the camera processor when camhub's keep-alives stop.
#include "platform/devroot.h"
#include "wdmd/wdm.h"

int main() {
  if (platform::require_device_root("wdmd") != 0) return 255;
  return wdm_watchdog_loop();
}
