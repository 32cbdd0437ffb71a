// Update from the SD card (log tag "update"): an encrypted archive on the
// card is decrypted with the update pass phrase (openssl's salted
// AES-256-CBC "enc" format, MD5 key derivation), unpacked and its script
// run; then the MCU is reset and a reboot requested.
//
// The archive's members are listed before anything is unpacked: one with
// an absolute path, a ".." component or a link refuses the whole archive
// and nothing of it is written. A wrong pass phrase changes nothing (the
// archive stays on the card). The pass phrase reaches openssl on its
// standard input, never its command line or the log.
#pragma once

#include <cstdint>
#include <string>

#include "uplinkd/health/devices.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/power/power_management.h"

inline constexpr const char* kUpdatePassPhrasePath = "/etc/update.pass";
inline constexpr const char* kSimPrioPath = "/usr/share/simPrio.cfg";
inline constexpr std::size_t kUpdateOutputMax = 8192;

// Device paths of one update.
struct update_paths {
  const char* workFolder = "/media/ram/opkg";
  const char* archive = "/media/sdcard/update.tar.xz";
  const char* decrypted = "/media/ram/opkg/update.tar.xz";
  const char* script = "/media/ram/opkg/update_sd.sh";
  const char* keepMarker = "/media/sdcard/updatepr.req";
};

// 0 when no archive was found or an update ran; 1 on failure.
int update_fromSdCard(const update_paths& paths);
// 0, or -1.
int update_runScript(const char* script);

// The card's unmount (sdcard.h, which includes this header).
int sdcard_unmount(bool returnToIsp, bool force);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// update_testSeam() = {}).
struct UpdateTestSeam {
  int (*statusLedUI_setState)(int state) = ::statusLedUI_setState;
  int (*i2cMessages_resetWatchdogTimer)(std::uint8_t seconds) = ::i2cMessages_resetWatchdogTimer;
  int (*sdcard_unmount)(bool returnToIsp, bool force) = ::sdcard_unmount;
  int (*device_mcu_reset)() = ::device_mcu_reset;
  void (*powerManagement_requestReboot)(int reason, bool recovery) = ::powerManagement_requestReboot;
};
UpdateTestSeam& update_testSeam();
