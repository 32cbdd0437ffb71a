// A uplinkd test root with the modem stand-in's radio, AT port and data
// call ready for the cellular module, and helpers for its scenario files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/modem/modem_sdk.h"
#include "platform/modem/modem_sim.h"
#include "tests/uplinkd/modem_root_test.h"
#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cell/timezone.h"
#include "uplinkd/config/config.h"

namespace uplinkdtest {

class CellTest : public ModemRootTest {
 protected:
  void SetUp() override {
    ModemRootTest::SetUp();
    modemsim::set_value("nw.slot", "0");
    modemsim::set_value("datacall", "down");
    ASSERT_EQ(config_load(), 0);
    ASSERT_TRUE(modemsim::at_start(kAtPortDevice));
    modemsim::at_clear_commands();
    ASSERT_EQ(uartModem_open(), 0);
    g_slot = 0;
    CellTestSeam& s = cell_testSeam();
    s.sim_getCurrentSlot = [] { return static_cast<std::uint8_t>(g_slot); };
    s.sim_isSimInvalid = [] { return !g_simValid; };
    s.sim_getCardState = [] { return g_cardState; };
    g_simValid = true;
    g_cardState = SIM_CARD_LOADED;
    tz_reset();
  }
  void TearDown() override {
    data_stopCall();
    uartModem_close();
    modemsim::at_stop();
    cell_testSeam() = {};
    tz_reset();
    ModemRootTest::TearDown();
  }

  // Writes a stand-in scenario file as a new file (the stand-in sees the
  // change whatever the clock's resolution).
  void scenario(const std::string& devicePath, const std::string& text) {
    std::string path = root.path(devicePath);
    std::string tmp = path + ".tmp";
    ASSERT_TRUE(testsupport::write_file(tmp, text));
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  }
  void radio(int slot, const std::string& text) { scenario("/var/sim/radio.slot" + std::to_string(slot), text); }

  // Journal lines of the stand-in starting with `call`.
  static std::vector<std::string> calls(const std::string& call) {
    std::vector<std::string> out;
    for (const std::string& line : modemsim::journal()) {
      if (line.rfind(call + "(", 0) == 0) out.push_back(line);
    }
    return out;
  }

  static inline int g_slot = 0;
  static inline bool g_simValid = true;
  static inline int g_cardState = SIM_CARD_LOADED;
};

// The LTE RSRP whose normalised value is `norm`; 0 when none gives it.
inline int rsrp_for(int norm) {
  for (int r = -141; r < 0; ++r) {
    if (cell_normalize(RAT_LTE, -60, r) == norm) return r;
  }
  return 0;
}

}  // namespace uplinkdtest
