// A device root for uplinkd with cloudsim running beside it: the world's
// CA as uplinkd's CA bundle, the API host set to its port, the IMEI read
// from the modem stand-in.
#pragma once

#include <sys/stat.h>

#include <string>

#include "sim/common/control.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/cloud/curl_helper.h"
#include "uplinkd/config/config.h"

namespace cloudtest {

class CloudTest : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    world = root.path("/world");
    mkdir(world.c_str(), 0755);
    ASSERT_TRUE(cloud.start({testsupport::build_path("sim/cloud/cloudsim"), "--world", world}, {},
                            root.path("/cloudsim.log")));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(world + "/cloud/control"); },
                                        std::chrono::seconds(30)))
        << testsupport::read_file(root.path("/cloudsim.log"));
    port = std::stoi(testsupport::read_file(world + "/cloud/port"));
    mkdir(root.path("/etc/ssl").c_str(), 0755);
    mkdir(root.path("/etc/ssl/certs").c_str(), 0755);
    ASSERT_TRUE(testsupport::write_file(root.path("/etc/ssl/certs/ca-certificates.crt"),
                                        testsupport::read_file(world + "/cloud/ca.crt")));
    config_resetForTest();
    config_setDefaults();
    set_api_host("127.0.0.1:" + std::to_string(port));
    config_setS3Token("");
    ASSERT_EQ(modem_readIdentity(), 0);
    camapi_setRetrySleepMs(1);
    ASSERT_EQ(curlHelper_init(camapi_onCurlFatal), 0);
    // This process runs no cellular thread, MCU, GPS or card handling; the
    // status, the cloud's configuration and its update requests are left to
    // the tests that want them.
    CamapiTestSeam& seam = camapi_testSeam();
    seam.data_stopCall = +[] {};
    seam.cell_isClockValid = +[] { return true; };
    seam.statusReport = +[](json_object*) { return 0; };
    seam.acquireGpsPosition = +[](int) { return -1; };
    seam.sdcard_getState = +[] { return -1; };
    seam.setWatchdogTimeout = +[](int) { return 0; };
    seam.config_setConfigObject = +[](json_object*, json_object*) { return 0; };
    seam.camapi_processUpdate = +[](const char*, json_object*, const char*, camapi_postAction*) {};
  }
  void TearDown() override {
    camapi_testSeam() = {};
    curlHelper_cleanup();
    curlHelper_injectErrorText(nullptr);
    curlHelper_setLowSpeedTime(30);
    cloud.stop();
    RootTest::TearDown();
  }
  static void set_api_host(const std::string& host) {
    config_update([&](config_t& c) { std::snprintf(c.apiHost, sizeof c.apiHost, "%s", host.c_str()); });
  }
  // One control command; its output.
  std::string ctl(const std::string& line) {
    std::string out;
    EXPECT_EQ(simctl::request(world + "/cloud/control", line, out), 0) << line << ": " << out;
    return out;
  }
  int count(const std::string& route) { return std::stoi(ctl("count " + route)); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  testsupport::Child cloud;
  std::string world;
  int port = 0;
};

}  // namespace cloudtest
