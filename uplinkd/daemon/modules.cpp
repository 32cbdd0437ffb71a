#include "uplinkd/daemon/modules.h"

#include <unistd.h>

#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/decoding.h"
#include "uplinkd/health/health_monitor.h"
#include "uplinkd/health/hwrev.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/link/uart.h"
#include "uplinkd/link/zel_codec.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/power/pipes.h"
#include "uplinkd/power/power_management.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/sdcard/update.h"
#include "uplinkd/simcard/simcard.h"
#include "uplinkd/status/location.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"

namespace {

int detach_process() { return daemon(1, 1); }

// The power thread may sit in bus retries: they end first.
void powerManagement_stopWithBus() {
  i2c_shutdown();
  powerManagement_stop();
}

int sdcard_start() { return sdcard_init(update_fromSdCard); }
// At shutdown: returned to the ISP, without forcing.
int sdcard_unmountOnShutdown() { return sdcard_unmount(true, false); }

// The configuration comes first at start-up: the modules' slots are filled
// with it.
int config_loadWithModules() {
  cloudConfig_init();
  cameraCommands_start();
  status_init();
  sim_slots().data_isConnected.set(data_isConnected);
  sim_slots().i2c_readFirstBoot.set(i2cMessages_isModemFirstBoot);
  cell_init();
  mqtt_setWorldPort();
  i2cMessages_fillSlots();
  healthMonitor_fillSlots();
  powerManagement_fillSlots();
  return config_load();
}

UplinkdModules make_table() {
  UplinkdModules m;
  m.detach = detach_process;
  m.config_load = config_loadWithModules;
  m.gpsManager_start = gpsManager_start;
  m.forceFlashFlags = config_forceFlashFlags;
  m.uart_open = uart_open;
  m.uart_close = uart_close;
  m.uart_getFd = uart_getFd;
  m.getZelCodec = getZelCodec;
  m.getLinkIoTable = getLinkIoTable;
  m.serverSync_start = serverSync_start;
  m.serverSync_stop = serverSync_stop;
  m.serverSync_setSyncType = serverSync_setSyncType;
  m.serverSync_setTest = serverSync_setTestMode;
  m.serverSync_getStatus = serverSync_getSyncStatus;
  m.sdcard_init = sdcard_start;
  m.sdcard_unmount = sdcard_unmountOnShutdown;
  m.sdcard_manage = sdcard_manage;
  m.crypto_init = crypto_init;
  m.getFirmwareVersion = getFirmwareVersion;
  m.getModelName = getModelName;
  m.getModuleName = getModuleName;
  m.getHwRevId = getHwRevId;
  m.modem_readIdentity = modem_readIdentity;
  m.modem_getImei = modem_getImei;
  m.uartModem_open = uartModem_open;
  m.uartModem_close = uartModem_close;
  m.cell_start = cell_start;
  m.cell_stop = cell_stop;
  m.i2c_open = i2c_open;
  m.statusLedUI_start = statusLedUI_start;
  m.statusLedUI_stop = statusLedUI_stop;
  m.healthMonitor_init = healthMonitor_init;
  m.healthMonitor_start = healthMonitor_start;
  m.powerManagement_start = powerManagement_start;
  m.powerManagement_stop = powerManagement_stopWithBus;
  m.pipes_start = pipes_start;
  m.pipes_stop = pipes_stop;
  m.healthMonitor_stop = healthMonitor_stop;
  m.i2c_shutdown = i2c_shutdown;
  // Each module sets its entries here as it joins the program.
  return m;
}

}  // namespace

const UplinkdModules& uplinkd_modules() {
  static const UplinkdModules table = make_table();
  return table;
}
