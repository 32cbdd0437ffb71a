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

// The parent exits inside daemon(), so 0 is returned only in the surviving child; -1 means it
// failed, and the caller then ends with 255.
int detach_process() { return daemon(1, 1); }

// The power thread may sit in bus retries: they end first.
void powerManagement_stopWithBus() {
  // The shutdown sequence calls i2c_shutdown again as an entry of its own, so that function has to
  // tolerate a second call.
  i2c_shutdown();
  powerManagement_stop();
}

// The table's entry takes no argument, so the update action is bound here.
int sdcard_start() { return sdcard_init(update_fromSdCard); }
// At shutdown: returned to the ISP, without forcing.
int sdcard_unmountOnShutdown() { return sdcard_unmount(true, false); }

// The configuration comes first at start-up, with the modules it needs ready.
int config_loadWithModules() {
  cameraCommands_start();
  cell_init();
  mqtt_setWorldPort();
  return config_load();
}

const UplinkdModules& uplinkd_modules() {
  static const UplinkdModules table{};
  return table;
}
