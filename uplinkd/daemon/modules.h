// The modules that uplinkd's main starts, in the order of the daemon's fixed
// start-up and shutdown (daemon.h). The table is the daemon's test seam: its
// entries are the real functions, uplinkd runs with them unchanged, and only
// tests (hooked_uplinkd) replace entries in a copy that they hand to
// uplinkd_main.
#pragma once

#include <cstdint>

#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/health/hwrev.h"
#include "uplinkd/link/uart.h"
#include "uplinkd/link/zel_codec.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/power/pipes.h"
#include "uplinkd/power/power_management.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/status/location.h"
#include "uplinkd/sync/server_sync.h"
#include "uplinkd/tarnlib/tarnlib.h"

// The steps that are more than one module call (modules.cpp).
// The configuration, with the modules set up around it.
int config_loadWithModules();
// Detaching from the terminal (keeps the working folder and the streams).
int detach_process();
// The power thread may sit in bus retries: they end first.
void powerManagement_stopWithBus();
// With update_fromSdCard as its update action.
int sdcard_start();
// At shutdown: returned to the ISP, without forcing.
int sdcard_unmountOnShutdown();

struct UplinkdModules {
  // Configuration (read before the version block).
  int (*config_load)() = ::config_loadWithModules;
  // Health monitor flag word: bit 0 force-flash ISP, bit 1 force-flash MCU.
  std::uint32_t (*forceFlashFlags)() = ::config_forceFlashFlags;
  const char* (*getFirmwareVersion)() = ::getFirmwareVersion;
  const char* (*getModelName)() = ::getModelName;
  const char* (*getModuleName)() = ::getModuleName;
  // 0 with the id; id 0 when it cannot be read.
  int (*getHwRevId)(std::uint8_t* id) = ::getHwRevId;

  // Ports and the link engine's binding.
  int (*uartModem_open)() = ::uartModem_open;
  int (*uart_open)() = ::uart_open;
  int (*modem_readIdentity)() = ::modem_readIdentity;
  const zelCodec* (*getZelCodec)() = ::getZelCodec;
  const linkIoTable* (*getLinkIoTable)() = ::getLinkIoTable;
  int (*uart_getFd)() = ::uart_getFd;
  // The link engine's handlers and its tick timer.
  void (*registerHandlers)(const zelCodec* codec, const linkIoTable* ioTable) = ::registerHandlers;
  int (*timer_start)() = ::timer_start;
  void (*timer_stop)() = ::timer_stop;

  int (*pipes_start)() = ::pipes_start;  // not in test mode
  int (*gpsManager_start)() = ::gpsManager_start;
  int (*healthMonitor_init)(std::uint32_t flags) = ::healthMonitor_init;
  int (*healthMonitor_start)() = ::healthMonitor_start;

  int (*i2c_open)() = ::i2c_open;
  int (*statusLedUI_start)() = ::statusLedUI_start;
  int (*cell_start)() = ::cell_start;
  const char* (*modem_getImei)() = ::modem_getImei;
  // With the IMEI from modem_getImei.
  int (*crypto_init)(const char* imei) = ::crypto_init;
  int (*serverSync_start)() = ::serverSync_start;
  int (*powerManagement_start)() = ::powerManagement_start;
  int (*sdcard_init)() = ::sdcard_start;

  // Shutdown, in this order after the card check.
  int (*sdcard_unmount)() = ::sdcard_unmountOnShutdown;
  void (*powerManagement_stop)() = ::powerManagement_stopWithBus;
  void (*pipes_stop)() = ::pipes_stop;
  // Ends the I2C retries, so that the threads joined below are not held by
  // an MCU that does not answer.
  void (*i2c_shutdown)() = ::i2c_shutdown;
  void (*serverSync_stop)() = ::serverSync_stop;
  void (*cell_stop)() = ::cell_stop;
  void (*statusLedUI_stop)() = ::statusLedUI_stop;
  void (*uart_close)() = ::uart_close;
  void (*uartModem_close)() = ::uartModem_close;
  // Ends a health check still running (last: the process exits after it).
  void (*healthMonitor_stop)() = ::healthMonitor_stop;

  // Test mode.
  int (*sdcard_manage)(int state) = ::sdcard_manage;
  void (*serverSync_setSyncType)(int type) = ::serverSync_setSyncType;
  void (*serverSync_setTest)(bool on) = ::serverSync_setTestMode;
  // 2 successful, 3 error, anything else still running.
  int (*serverSync_getStatus)() = ::serverSync_getSyncStatus;

  int (*detach)() = ::detach_process;
};

// The program's table (the real functions).
const UplinkdModules& uplinkd_modules();
