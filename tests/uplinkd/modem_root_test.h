// A uplinkd test root with the modem stand-in set back to its defaults.
#pragma once

#include <sys/stat.h>

#include "platform/modem/modem_sim.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/cell/modem_dm.h"

namespace uplinkdtest {

// A root whose modem stand-in reports its default identity and no GPS fix,
// with /usr/share for the position file. The daemon's device-management
// client outlives a test: the stand-in's clients are kept and only what
// tests change is set back.
class ModemRootTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    modemsim::clear_failures();
    modemsim::clear_journal();
    modemsim::set_value("firmware", modemsim::kDefaultFirmware);
    modemsim::set_value("gps.fix", "");
    ASSERT_EQ(modem_readIdentity(), 0);
    mkdir(root.path("/usr").c_str(), 0755);
    mkdir(root.path("/usr/share").c_str(), 0755);
  }
};

}  // namespace uplinkdtest
