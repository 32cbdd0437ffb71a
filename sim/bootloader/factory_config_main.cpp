// sim-factory-config: writes the configuration partition of the ISP's
// device root ("/config/cam.cfg" and "/config/cam_backup.cfg") with camhub's
// built-in defaults, as the camera leaves the factory. An existing
// configuration is kept unless --reset is given.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "platform/devroot.h"

int main(int argc, char** argv) {
  bool reset = argc > 1 && std::strcmp(argv[1], "--reset") == 0;
  if (argc > (reset ? 2 : 1)) {
    std::fprintf(stderr, "usage: sim-factory-config [--reset]   (in DEVICE_ROOT)\n");
    return 2;
  }
  if (platform::require_device_root("sim-factory-config") != 0) return 1;
  const std::string cfg = platform::path("/config/cam.cfg");
  if (!reset && access(cfg.c_str(), F_OK) == 0) return 0;
  if (platform::make_parents(cfg) != 0) {
    std::perror(cfg.c_str());
    return 1;
  }
  // The store logs through camhub's log: the factory leaves no log behind.
  const std::string log = platform::path("/tmp/app.log");
  const bool had_log = access(log.c_str(), F_OK) == 0;
  SysInfo si{};
  config_values_to_sysinfo(config_defaults(), si);
  si.install_clock = InstallClock{};
  ModemCameraConfig none{};
  int rc = config_file_save(si, none, 0);
  app_log_close();
  if (!had_log) unlink(log.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "sim-factory-config: cannot write %s\n", cfg.c_str());
    return 1;
  }
  return 0;
}
