// The modules that uplinkd's main starts, in the table that their own
// folders fill. Every entry is optional: a null entry is a module that is
// not part of this build, and its step is skipped. The daemon calls them in
// its fixed start-up and shutdown order (daemon.h).
#pragma once

#include <cstdint>

#include "uplinkd/tarnlib/tarnlib.h"

struct UplinkdModules {
  // Configuration (read before the version block).
  int (*config_load)() = nullptr;
  // Health monitor flag word: bit 0 force-flash ISP, bit 1 force-flash MCU.
  std::uint32_t (*forceFlashFlags)() = nullptr;
  const char* (*getFirmwareVersion)() = nullptr;
  const char* (*getModelName)() = nullptr;
  const char* (*getModuleName)() = nullptr;
  // 0 with the id; id 0 when it cannot be read.
  int (*getHwRevId)(std::uint8_t* id) = nullptr;

  // Ports and the link engine's binding.
  int (*uartModem_open)() = nullptr;
  int (*uart_open)() = nullptr;
  int (*modem_readIdentity)() = nullptr;
  const zelCodec* (*getZelCodec)() = nullptr;
  const linkIoTable* (*getLinkIoTable)() = nullptr;
  int (*uart_getFd)() = nullptr;
  // The link engine's handlers and its tick timer (tarnlib's own unless a
  // table replaces them).
  void (*registerHandlers)(const zelCodec* codec, const linkIoTable* ioTable) = ::registerHandlers;
  int (*timer_start)() = ::timer_start;
  void (*timer_stop)() = ::timer_stop;

  int (*pipes_start)() = nullptr;  // not in test mode
  int (*gpsManager_start)() = nullptr;
  int (*healthMonitor_init)(std::uint32_t flags) = nullptr;
  int (*healthMonitor_start)() = nullptr;

  int (*i2c_open)() = nullptr;
  int (*statusLedUI_start)() = nullptr;
  int (*cell_start)() = nullptr;
  const char* (*modem_getImei)() = nullptr;
  // With the IMEI from modem_getImei.
  int (*crypto_init)(const char* imei) = nullptr;
  int (*serverSync_start)() = nullptr;
  int (*powerManagement_start)() = nullptr;
  // With update_fromSdCard as its update action.
  int (*sdcard_init)() = nullptr;

  // Shutdown, in this order after the card check.
  int (*sdcard_unmount)() = nullptr;
  void (*powerManagement_stop)() = nullptr;
  void (*pipes_stop)() = nullptr;
  // Ends the I2C retries, so that the threads joined below are not held by
  // an MCU that does not answer.
  void (*i2c_shutdown)() = nullptr;
  void (*serverSync_stop)() = nullptr;
  void (*cell_stop)() = nullptr;
  void (*statusLedUI_stop)() = nullptr;
  void (*uart_close)() = nullptr;
  void (*uartModem_close)() = nullptr;
  // Ends a health check still running (last: the process exits after it).
  void (*healthMonitor_stop)() = nullptr;

  // Test mode.
  int (*sdcard_manage)(int state) = nullptr;
  void (*serverSync_setSyncType)(int type) = nullptr;
  void (*serverSync_setTest)(bool on) = nullptr;
  // 2 successful, 3 error, anything else still running.
  int (*serverSync_getStatus)() = nullptr;

  // Detaching from the terminal (keeps the working folder and the streams).
  int (*detach)() = nullptr;
};

// The program's table.
const UplinkdModules& uplinkd_modules();
