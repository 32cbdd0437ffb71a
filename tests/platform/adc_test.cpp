/*
 * Runs the ADC wrapper on plain text files under a temporary device root. A test writes key=value
 * settings into the device file, opens it and checks what requests and reads return. The settings
 * and the GPIO value file are rewritten while the descriptor stays open, so one descriptor passes
 * through several states.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/adc.h"
#include "platform/devroot.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

TEST(Adc, FileBackedDeviceAnswersAndRecordsTheCalls) {
  testsupport::TempDeviceRoot dr;
  const std::string dev = platform::path("/dev/jz_adc_aux_0");
  EXPECT_EQ(platform::adc_open(dev.c_str()), -1);

  ASSERT_TRUE(write_file(dev, "sample=900\nrequest2=0\n"));
  int fd = platform::adc_open(dev.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::adc_request(fd, 2, 1800), 0);
  EXPECT_EQ(platform::adc_request(fd, 0, 0), 0);
  std::int32_t v = 0;
  EXPECT_EQ(platform::adc_read(fd, &v), 4);
  EXPECT_EQ(v, 900);
  // Settings are read at each call: a test changes the sample or a result.
  ASSERT_TRUE(write_file(dev, "sample=1200\nrequest1=5\nread=0\n"));
  // A marker value: with read=0 the call returns 0 bytes and must leave v untouched.
  v = 7;
  EXPECT_EQ(platform::adc_read(fd, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(platform::adc_request(fd, 1, 0), 5);
  platform::adc_close(fd);
  // The first open, which failed, left no entry, while the request that returned 5 is logged like
  // the others.
  EXPECT_EQ(read_file(dev + ".calls"), "open\nrequest 2 1800\nrequest 0 0\nread 900\nread none\nrequest 1 0\nclose\n");
}

TEST(Adc, AnUnpoweredDividerReadsZero) {
  testsupport::TempDeviceRoot dr;
  const std::string dev = platform::path("/dev/jz_adc_aux_0");
  ASSERT_TRUE(write_file(dev, "sample=900\npower_gpio=8\n"));
  int fd = platform::adc_open(dev.c_str());
  ASSERT_GE(fd, 0);
  std::int32_t v = 7;
  EXPECT_EQ(platform::adc_read(fd, &v), 4);  // no value file: unpowered
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(write_file(dr.path("/sys/class/gpio/gpio8/value"), "1\n"));
  EXPECT_EQ(platform::adc_read(fd, &v), 4);
  EXPECT_EQ(v, 900);
  ASSERT_TRUE(write_file(dr.path("/sys/class/gpio/gpio8/value"), "0\n"));
  EXPECT_EQ(platform::adc_read(fd, &v), 4);
  EXPECT_EQ(v, 0);
  platform::adc_close(fd);
}

}  // namespace
