// sim-factory-config: writes the configuration partition of the ISP's
// device root ("/config/cam.cfg" and "/config/cam_backup.cfg") with camhub's
// built-in defaults, as the camera leaves the factory. An existing
// configuration is kept unless --reset is given. --set KEY=VALUE
// (repeatable) changes a numeric setting of the written file (a scenario's
// camera) or the media password (encrypt_password=TEXT); a value the camera
// would refuse is refused here.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "platform/devroot.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sim-factory-config [--reset] [--set KEY=VALUE]...   (in DEVICE_ROOT)\n");
  return 2;
}

// Applies "KEY=VALUE" to the values; false (with a message) when the key is
// not a numeric setting or the camera would refuse the value.
bool apply(const char* setting, ConfigValues& v) {
  const char* eq = std::strchr(setting, '=');
  if (eq == nullptr) return false;
  const std::string key(setting, eq);
  if (key == config_key_table[CFG_ENCRYPT_PASSWORD].name) {
    // The media password a camera that synchronised before keeps.
    if (std::strlen(eq + 1) >= sizeof v.password || !config_password_ok(eq + 1)) {
      std::fprintf(stderr, "sim-factory-config: %s: value not accepted\n", setting);
      return false;
    }
    std::snprintf(v.password, sizeof v.password, "%s", eq + 1);
    return true;
  }
  for (int k = 0; k < kConfigNumbers; ++k) {
    if (key != config_key_table[k].name) continue;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(eq + 1, &end, 10);
    if (end == eq + 1 || *end != '\0' || errno != 0 || !config_value_ok(static_cast<ConfigKey>(k), n)) {
      std::fprintf(stderr, "sim-factory-config: %s: value not accepted\n", setting);
      return false;
    }
    v.number[k] = static_cast<std::int32_t>(n);
    return true;
  }
  std::fprintf(stderr, "sim-factory-config: %s: no such numeric setting\n", setting);
  return false;
}

// True when the saved file reads back (magic, CRC, every line) as `values`.
bool saved(const ConfigValues& values) {
  SysInfo si{};
  ModemCameraConfig none{};
  if (config_file_verify(0) != 0 || config_file_parse(0, si) != 0) {
    std::fprintf(stderr, "sim-factory-config: /config/cam.cfg does not read back\n");
    return false;
  }
  const ConfigValues back = config_values_from(si, none, 0);
  for (int k = 0; k < kConfigNumbers; ++k) {
    if (back.number[k] != values.number[k]) {
      std::fprintf(stderr, "sim-factory-config: %s was not saved as asked\n", config_key_table[k].name);
      return false;
    }
  }
  if (std::strcmp(back.password, values.password) != 0) {
    std::fprintf(stderr, "sim-factory-config: the media password was not saved\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool reset = false;
  ConfigValues values = config_defaults();
  bool sets = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reset") == 0) {
      reset = true;
    } else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
      if (!apply(argv[++i], values)) return 2;
      sets = true;
    } else {
      return usage();
    }
  }
  if (platform::require_device_root("sim-factory-config") != 0) return 1;
  const std::string cfg = platform::path("/config/cam.cfg");
  if (!reset && access(cfg.c_str(), F_OK) == 0) {
    if (!sets) return 0;  // the factory's configuration is there
    std::fprintf(stderr, "sim-factory-config: /config/cam.cfg exists: --set writes a new one only with --reset\n");
    return 1;
  }
  if (platform::make_parents(cfg) != 0) {
    std::perror(cfg.c_str());
    return 1;
  }
  // The store logs through camhub's log: the factory leaves no log behind.
  const std::string log = platform::path("/tmp/app.log");
  const bool had_log = access(log.c_str(), F_OK) == 0;
  SysInfo si{};
  config_values_to_sysinfo(values, si);
  si.install_clock = InstallClock{};
  ModemCameraConfig none{};
  int rc = config_file_save(si, none, 0);
  if (rc == 0 && !saved(values)) rc = 1;
  app_log_close();
  if (!had_log) unlink(log.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "sim-factory-config: cannot write %s\n", cfg.c_str());
    return 1;
  }
  return 0;
}
