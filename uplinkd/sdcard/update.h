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

#include <string>

#include "uplinkd/base/slot.h"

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

struct update_slotTable {
  uplinkd_slot<void(int state)> statusLedUI_setState{"statusLedUI_setState"};
  uplinkd_slot<int(int seconds)> i2cMessages_setWatchdogTimeout{"i2cMessages_setWatchdogTimeout"};
  uplinkd_slot<int(bool returnToIsp, bool force)> sdcard_unmount{"sdcard_unmount"};
  uplinkd_slot<int()> mcu_reset{"mcu_reset"};
  uplinkd_slot<int(int reason, bool recovery)> power_requestReboot{"power_requestReboot"};
};
update_slotTable& update_slots();
