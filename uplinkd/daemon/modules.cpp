#include "uplinkd/daemon/modules.h"

#include <unistd.h>

#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/health/hwrev.h"

namespace {

int detach_process() { return daemon(1, 1); }

UplinkdModules make_table() {
  UplinkdModules m;
  m.detach = detach_process;
  m.config_load = config_load;
  m.forceFlashFlags = config_forceFlashFlags;
  m.getFirmwareVersion = getFirmwareVersion;
  m.getModelName = getModelName;
  m.getModuleName = getModuleName;
  m.getHwRevId = getHwRevId;
  m.modem_readIdentity = modem_readIdentity;
  m.modem_getImei = modem_getImei;
  // Each module sets its entries here as it joins the program.
  return m;
}

}  // namespace

const UplinkdModules& uplinkd_modules() {
  static const UplinkdModules table = make_table();
  return table;
}
