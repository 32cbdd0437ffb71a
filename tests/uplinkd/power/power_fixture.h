// A test root with the simulated MCU on the Modem's bus, the low-power and
// power modules back at their start state, and a reader on "/tmp/cell2mon"
// that catches what uplinkd sends to the monitoring process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/uplinkd/health/health_fakes.h"
#include "tests/uplinkd/mcu/mcu_bus.h"
#include "uplinkd/config/config.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/power/pipes.h"
#include "uplinkd/power/power_management.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace uplinkdtest {

class PowerTest : public McuBusTest {
 protected:
  void SetUp() override {
    McuBusTest::SetUp();
    mkdir(root.path("/tmp").c_str(), 0755);
    ASSERT_EQ(mkfifo(root.path("/tmp/cell2mon").c_str(), 0600), 0);
    reader = ::open(root.path("/tmp/cell2mon").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(pipes_setMonitorName("no-such-monitor-for-test"));
    taskList_clear();
    healthMonitor_resetForTest();
    lowPowerMode_resetForTest();
    powerManagement_resetForTest();
    healthfake::install();
  }
  void TearDown() override {
    powerManagement_resetForTest();
    lowPowerMode_resetForTest();
    healthMonitor_resetForTest();
    config_resetForTest();
    if (reader >= 0) ::close(reader);
    McuBusTest::TearDown();
  }
  // Everything sent to the monitor since the last call.
  std::string sent() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // The health check ends healthy at once.
  void finish_health_check() {
    ASSERT_EQ(healthMonitor_init(0), 0);
    ASSERT_EQ(healthMonitor_initDevices(&healthfake::isp(), &healthfake::mcu()), 0);
    ASSERT_EQ(healthMonitor_start(), 0);
    healthMonitor_join();
    ASSERT_EQ(healthMonitor_isCheckDone(), 1);
  }
  int reader = -1;
};

}  // namespace uplinkdtest
