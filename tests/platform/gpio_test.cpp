/*
 * Exports, drives and reads one GPIO line under a temporary device root, then checks the sysfs
 * files and the event list those calls left.
 */
#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "tests/support/test_support.h"

namespace {

TEST(Gpio, ExportMakesTheLineAndEveryStepIsRecorded) {
  testsupport::TempDeviceRoot dr;
  EXPECT_EQ(platform::gpio_read(49), -1);
  ASSERT_EQ(platform::gpio_export(49), 0);
  EXPECT_EQ(platform::gpio_read(49), 0);
  ASSERT_EQ(platform::gpio_set_direction(49, "out"), 0);
  ASSERT_EQ(platform::gpio_write(49, 1), 0);
  EXPECT_EQ(platform::gpio_read(49), 1);
  EXPECT_EQ(testsupport::read_file(dr.path("/sys/class/gpio/gpio49/direction")), "out\n");
  EXPECT_EQ(testsupport::read_file(dr.path("/sys/class/gpio/export")), "49\n");
  // A line the platform never exported cannot be driven.
  EXPECT_EQ(platform::gpio_write(50, 1), -1);
  auto ev = platform::gpio_events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].op, "export");
  EXPECT_EQ(ev[1].arg, "out");
  EXPECT_EQ(ev[2].pin, 49);
  EXPECT_EQ(ev[2].arg, "1");
  EXPECT_LE(ev[0].t_us, ev[2].t_us);
}

}  // namespace
