/*
 * Checks, resets and flashes the ISP and the MCU through GPIO lines, shell commands and version
 * queries, and reports the outcome as error codes. Flashing the ISP is built from the boot-select,
 * reset and power-hold helpers, and resetting the ISP resets the MCU as well. Resets and flashes
 * clear the monitor state, because device_isp_requestStatus takes a set state as proof that the
 * ISP is alive. The variants ending in Unmounted first try to unmount the SD card and then run the
 * plain operation.
 */
#include "uplinkd/health/devices.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "protocol/mcu_regs.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/link/device_version.h"
#include "uplinkd/mcu/gpio.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/sdcard/sdcard.h"

namespace {

constexpr const char* kTagIsp = "device_isp";
constexpr const char* kTagMcu = "device_mcu";
constexpr const char* kTagInit = "HealthMonitorInitializer";
constexpr int kStatusTries = 3;
// 200 ms for the ISP's lines; the MCU's pulse below is a thousand times shorter, 200 microseconds.
constexpr long kIspPulseNs = 200L * 1000 * 1000;
constexpr long kMcuPulseNs = 200L * 1000;

constexpr const char* kFirmwareFolder = "/media/ram/FW";
constexpr const char* kRamFolder = "/media/ram/";
constexpr const char* kIspArchive = "/usrdata/isp/isp.tar.xz";
constexpr const char* kIspFolder = "/usrdata/isp";

void set_monitor_state_zero() {
  health_testSeam().pipes_setMonitorState(0);
}

bool monitor_state_set() {
  return health_testSeam().pipes_getMonitorState() != 0;
}

// The flasher's exit status as a result: -1 not started 3, failed 70.
int program_result(int status) { return status == -1 ? ERR_SRCH : status != 0 ? ERR_COMM : ERR_NONE; }

// Configures a line as an output at `level`, holds it `holdNs` and
// releases it. 0, or 1 (init failed) / 2 (release failed).
int pulse_level(int pin, int level, long holdNs) {
  // After a failed init the line is neither held nor released here.
  if (gpio_init(pin, kGpioOutput, level, kGpioPullNone) != 0) return 1;
  if (holdNs > 0) util_sleep(0, holdNs);
  return gpio_deinit(pin) != 0 ? 2 : 0;
}

bool sdcard_mounted() { return util_mount_find("/proc/mounts", "/media/sdcard", false) != 0; }

// A card that cannot be unmounted is only logged; the reset or flash goes ahead.
void unmount_before(const char* what) {
  if (!sdcard_mounted()) return;
  int rc = sdcard_unmount(false, true);
  if (rc != ERR_NONE) log_write(kTagInit, LOG_ERROR, "Unable to unmount sd card before %s: %s", what, errorToString(rc));
}

}  // namespace

bool device_mcu_expectedId(const char* packageVersion, std::uint32_t* id) {
  const char* g = packageVersion != nullptr ? std::strstr(packageVersion, "-g") : nullptr;
  if (g == nullptr) return false;
  // Seven digits plus the zero that ends the string for strtoul. "1.4-12-g3fa9c21b" gives
  // 0x3fa9c21: the eighth digit is left out.
  char hex[8] = {};
  std::size_t n = 0;
  // The version's terminating zero is no hex digit, so the loop cannot run past the end of a short
  // string.
  while (n < 7 && std::isxdigit(static_cast<unsigned char>(g[2 + n])) != 0) {
    hex[n] = g[2 + n];
    ++n;
  }
  if (n == 0) return false;
  *id = static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16));
  return true;
}

// A non-zero result makes healthMonitor_checkDevices flash the ISP, so missing information counts
// as valid and only a real difference gives ERR_INVALID.
int device_isp_validateVersion() {
  int rc = getDeviceVersion_subscribe();
  if (rc == ERR_NONE) rc = getDeviceVersion();
  if (rc != ERR_NONE) {
    // After a failed subscription or request, 3 s pass before the stored version is read, as it
    // may be set in the meantime.
    for (int i = 0; i < 3; ++i) util_sleep(1, 0);
  }
  std::string running = getDeviceVersion_isp();
  if (running.empty()) {
    log_write(kTagIsp, LOG_WARNING, "isp version is not set yet");
    return ERR_NONE;
  }
  // A debug build skips the comparison only when this call's own query succeeded; otherwise its
  // version is compared like any other.
  if (rc == ERR_NONE && running.find("DEBUG") != std::string::npos) return ERR_NONE;
  char expected[257];
  int prc = util_getPackageVersions(1, expected);
  if (prc != ERR_NONE) {
    // No expected version: flashing could never make the check pass.
    log_write(kTagIsp, LOG_WARNING, "Expected ISP version unavailable (%s); version not checked.", errorToString(prc));
    return ERR_NONE;
  }
  if (running == expected) {
    log_write(kTagIsp, LOG_INFO, "ISP version is valid.");
    return ERR_NONE;
  }
  log_write(kTagIsp, LOG_WARNING, "Invalid ISP version: %s, expected: %s.", running.c_str(), expected);
  return ERR_INVALID;
}

int device_mcu_validateVersion() {
  std::uint8_t raw[mcuregs::kVersionLength] = {};
  // Unlike a missing expected version, an unreadable register counts as a failure and so leads to
  // a flash.
  if (i2cMessages_readMcuVersion(raw) != ERR_NONE) return ERR_INVALID;
  std::uint32_t running = mcuregs::version_from_bytes(raw);
  char package[257];
  int prc = util_getPackageVersions(2, package);
  std::uint32_t expected = 0;
  if (prc != ERR_NONE || !device_mcu_expectedId(package, &expected)) {
    log_write(kTagMcu, LOG_WARNING, "Expected MCU version unavailable (\"%s\"); version not checked.",
              prc != ERR_NONE ? errorToString(prc) : package);
    return ERR_NONE;
  }
  if (running == expected) {
    log_write(kTagMcu, LOG_INFO, "MCU version is valid.");
    return ERR_NONE;
  }
  log_write(kTagMcu, LOG_WARNING, "Invalid MCU version: \"%x\", expected: \"%x\".", running, expected);
  return ERR_INVALID;
}

int device_isp_requestStatus() {
  int rc = ERR_COMM;
  for (int i = 0; i < kStatusTries; ++i) {
    // Tested anew in each round, since the state can become set during the sleep.
    if (monitor_state_set()) return ERR_NONE;
    rc = getDeviceVersion_subscribe();
    if (rc == ERR_NONE) rc = getDeviceVersion();
    if (rc == ERR_NONE) return ERR_NONE;
    util_sleep(1, 0);
  }
  return rc;
}

int device_mcu_requestStatus() { return i2cMessages_mcuAlive(); }

// Drives the line to 1 and then to 0, waits 200 microseconds after each, and releases it. A failed
// release also fails the reset. The 5 s wait follows only a pulse without errors.
int device_mcu_reset() {
  const int pin = mcuregs::kGpioMcuReset;
  int rc = ERR_NONE;
  if (gpio_init(pin, kGpioOutput, 1, kGpioPullNone) != 0 || gpio_setDirection(pin, kGpioOutput) != 0 ||
      gpio_setLevel(pin, 1) != 0) {
    rc = ERR_PERM;
  } else {
    util_sleep(0, kMcuPulseNs);
    if (gpio_setLevel(pin, 0) != 0) rc = ERR_PERM;
    util_sleep(0, kMcuPulseNs);
  }
  if (gpio_deinit(pin) != 0) rc = ERR_PERM;
  if (rc == ERR_NONE) util_sleep(5, 0);
  // A state left from before the reset would let device_isp_requestStatus report the ISP alive
  // without asking it.
  set_monitor_state_zero();
  return rc;
}

// The MCU is reset while the ISP's line is still configured, and its failure fails the whole
// reset. A run without errors waits about 6.4 s: twice 200 ms, 5 s in the MCU reset and 1 s after
// it. A failed release of the ISP's line is only logged.
int device_isp_reset() {
  const int pin = mcuregs::kGpioIspReset;
  if (gpio_init(pin, kGpioOutput, 1, kGpioPullNone) != 0) return ERR_PERM;
  int rc = ERR_NONE;
  if (gpio_setDirection(pin, kGpioOutput) != 0 || gpio_setLevel(pin, 1) != 0) {
    rc = ERR_PERM;
  } else {
    util_sleep(0, kIspPulseNs);
    if (gpio_setLevel(pin, 0) != 0) rc = ERR_PERM;
    util_sleep(0, kIspPulseNs);
  }
  if (device_mcu_reset() != ERR_NONE) {
    log_write(kTagIsp, LOG_ERROR, "Unable to reset the MCU.");
    rc = ERR_PERM;
  }
  util_sleep(1, 0);
  if (gpio_deinit(pin) != 0) log_write(kTagIsp, LOG_ERROR, "Unable to deinitialize GPIO_ISP_RESET.");
  set_monitor_state_zero();
  return rc;
}

namespace {

// The ISP's boot source: 1 flash mode, 0 normal. 0, or 1.
int set_boot_select(int level) {
  int rc = pulse_level(mcuregs::kGpioIspBootSelect, level, kIspPulseNs);
  if (rc == 2) log_write(kTagIsp, LOG_ERROR, "Unable to deinitialize GPIO_ISP_BOOT_SELECT.");
  return rc == 0 ? ERR_NONE : ERR_PERM;
}

int set_power_hold(int level) {
  // A hold time of 0 skips the sleep, so the line is set and released at once.
  int rc = pulse_level(mcuregs::kGpioMainPowerHold, level, 0);
  if (rc == 1) log_write(kTagIsp, LOG_ERROR, "Unable to initialize GPIO_MAIN_PWR_HOLD.");
  if (rc == 2) log_write(kTagIsp, LOG_ERROR, "Unable to deinitialize GPIO_MAIN_PWR_HOLD.");
  return rc == 0 ? ERR_NONE : ERR_PERM;
}

// Unpacks the ISP archive, then runs the flasher from its own folder. Both go through a shell, so
// all four paths must have a shell form before the first command runs.
int burn_isp() {
  std::string fw, archive, ram, folder;
  if (!platform::shell_path(kFirmwareFolder, &fw) || !platform::shell_path(kIspArchive, &archive) || !platform::shell_path(kRamFolder, &ram) ||
      !platform::shell_path(kIspFolder, &folder)) {
    log_write(kTagIsp, LOG_ERROR, "Unable to prepare ISP firmware files (%d).", -1);
    return ERR_SRCH;
  }
  // The old folder goes first, and "&&" keeps tar from running when that fails, so old and new
  // firmware files cannot mix.
  std::string prepare = "rm -rf " + fw + " && tar -xf " + archive + " -C " + ram + " ";
  int st = util_system(prepare.c_str());
  if (st != 0) {
    log_write(kTagIsp, LOG_ERROR, "Unable to prepare ISP firmware files (%d).", st);
    return program_result(st);
  }
  std::string burn = "cd " + folder + " && ./ispburn -t 5 -V";
  st = util_system(burn.c_str());
  if (st != 0) {
    log_write(kTagIsp, LOG_ERROR, "Unable to flash ISP (%d).", st);
    return program_result(st);
  }
  return ERR_NONE;
}

}  // namespace

// Selects flash mode, resets, holds power, burns and releases power. The steps after that run even
// when an early one failed, because the ISP would otherwise stay set to flash mode. A GPIO failure
// there replaces the earlier result: a burn that gave 70 followed by a failed reset returns 1.
int device_isp_flash() {
  int rc = ERR_NONE;
  if (set_boot_select(1) != ERR_NONE) {
    log_write(kTagIsp, LOG_ERROR, "Unable to set the isp BootSel to flash mode.");
    rc = ERR_PERM;
  }
  if (rc == ERR_NONE && device_isp_reset() != ERR_NONE) {
    log_write(kTagIsp, LOG_ERROR, "Unable to reset the ISP.");
    rc = ERR_PERM;
  }
  if (rc == ERR_NONE) {
    // Failing to hold power does not stop the burn, whereas failing to release it afterwards makes
    // the result ERR_PERM.
    if (set_power_hold(1) != ERR_NONE) log_write(kTagIsp, LOG_ERROR, "Unable to hold power during update.");
    statusLedUI_setState(1);
    rc = burn_isp();
    if (set_power_hold(0) != ERR_NONE) {
      log_write(kTagIsp, LOG_ERROR, "Unable to release hold power after update.");
      rc = ERR_PERM;
    }
  }
  if (set_boot_select(0) != ERR_NONE) {
    log_write(kTagIsp, LOG_ERROR, "Unable to set the isp BootSel to normal mode.");
    rc = ERR_PERM;
  }
  // Must follow the switch back to normal mode, so that the ISP restarts with that selection.
  if (device_isp_reset() != ERR_NONE) {
    log_write(kTagIsp, LOG_ERROR, "Unable to reset the ISP.");
    rc = ERR_PERM;
  }
  set_monitor_state_zero();
  statusLedUI_setState(0);
  return rc;
}

int device_mcu_flash() {
  int rc = program_result(util_system("mcuload"));
  // Waited only after a successful load; the monitor state is cleared either way.
  if (rc == ERR_NONE) util_sleep(5, 0);
  set_monitor_state_zero();
  return rc;
}

int device_isp_resetUnmounted() {
  unmount_before("isp reset");
  return device_isp_reset();
}

int device_isp_flashUnmounted() {
  unmount_before("isp flashing");
  return device_isp_flash();
}

int device_mcu_resetUnmounted() {
  unmount_before("mcu reset");
  return device_mcu_reset();
}

int device_mcu_flashUnmounted() {
  unmount_before("mcu flashing");
  return device_mcu_flash();
}

// The slot needs a real function: healthMonitor_initDevices refuses a record with a null one.
int device_isp_sendRevId() { return ERR_NONE; }
