#include "uplinkd/daemon/modules.h"

#include <unistd.h>

namespace {

int detach_process() { return daemon(1, 1); }

UplinkdModules make_table() {
  UplinkdModules m;
  m.detach = detach_process;
  // Each module sets its entries here as it joins the program.
  return m;
}

}  // namespace

const UplinkdModules& uplinkd_modules() {
  static const UplinkdModules table = make_table();
  return table;
}
