// A fresh camera for the capture tests: device root, records at their start
// values, the SDK stand-in at power-on, the sensor powered, the log open.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/media/photo.h"
#include "camhub/media/pipeline.h"
#include "platform/gpio.h"
#include "platform/media/media_sim.h"
#include "tests/support/test_support.h"

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(records_reset(), 0);
    rt->photo_gate = -1;
    rt->adc = 240;
    rt->ev = 20;
    rt->multishot = 1;
    mediasim::reset();
    capture_pipeline_mode = 0;
    photo_pipeline_released = 1;
    ttff_done = 0;
    gpio17_ready = 0;
    chn_defAV = nullptr;
    chn_defVE = nullptr;
    set_resolution(1920);
    photo_module_reset();
    sensor_deinit_quit = false;
    multishot_quit = false;
    multishot_at_gate = false;
    // The lines the platform prepares before camhub starts.
    for (int pin : {17, 38, 41}) {
      platform::gpio_export(pin);
      platform::gpio_set_direction(pin, "out");
    }
    platform::gpio_write(17, 1);  // the capture thread's power-up
    ASSERT_TRUE(testsupport::write_file(root_.path("/var/sim/gpio.log"), ""));
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override {
    app_log_close();
    mediasim::reset();
  }
  std::string log_text() {
    app_log_close();
    std::string t = testsupport::read_file(root_.path("/tmp/app.log"));
    app_log_open();
    return t;
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  void clear_log() {
    app_log_close();
    ASSERT_TRUE(testsupport::write_file(root_.path("/tmp/app.log"), ""));
    app_log_open();
  }
  // Puts a shell script into the world's program folder as `name`, in
  // place of the host program.
  void shim(const std::string& name, const std::string& body) {
    const std::string path = root_.path("/var/sim/bin/" + name);
    std::remove(path.c_str());
    ASSERT_TRUE(testsupport::write_file(path, "#!/bin/sh\n" + body));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // GPIO writes of the values ("pin=value"), oldest first.
  std::vector<std::string> gpio_values() {
    std::vector<std::string> out;
    for (auto& e : platform::gpio_events())
      if (e.op == "value") out.push_back(std::to_string(e.pin) + "=" + e.arg);
    return out;
  }

  testsupport::TempDeviceRoot root_;
};
