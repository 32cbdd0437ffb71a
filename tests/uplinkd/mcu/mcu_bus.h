// A uplinkd test root whose Modem "/dev/i2c-2" is served by the simulated
// MCU's register map, in the test's own process.
#pragma once

#include "platform/devroot.h"
#include "platform/modem/modem_sim.h"
#include "sim/common/control.h"
#include "sim/mcu/regs.h"
#include "tests/uplinkd/uplinkd_test_root.h"

namespace uplinkdtest {

class McuBusTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    modemsim::reset();
    ASSERT_EQ(platform::make_parents(root.path("/dev/i2c-2")), 0);
    ASSERT_EQ(regs.start(root.path("/dev/i2c-2")), 0);
  }
  void TearDown() override {
    regs.stop();
    modemsim::reset();
    RootTest::TearDown();
  }
  // Journal lines of the modem stand-in that start with `call`.
  std::vector<std::string> calls(const std::string& call) {
    std::vector<std::string> out;
    for (const auto& l : modemsim::journal()) {
      if (l.rfind(call + "(", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // The register map's journal without the GPIO lines.
  std::vector<std::string> bus() {
    std::vector<std::string> out;
    for (const auto& l : regs.journal()) {
      if (l.rfind("gpio ", 0) != 0) out.push_back(l);
    }
    return out;
  }
  void fault(const std::string& line) {
    std::string out;
    ASSERT_TRUE(regs.command(simctl::split_words(line), out)) << out;
  }

  simmcu::Registers regs;
};

}  // namespace uplinkdtest
