// A device root for uplinkd unit tests: /usrdata mounted read-write, /etc
// present and the log started on flash at DEBUG, with helpers to read it.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "uplinkd/base/log.h"

namespace uplinkdtest {

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::write_file(root.path("/proc/mounts"), "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n"));
    mkdir(root.path("/usrdata").c_str(), 0755);
    mkdir(root.path("/etc").c_str(), 0755);
    log_resetLink();
    ASSERT_EQ(log_init(), 0);
    log_setLevel(LOG_DEBUG);
  }
  void TearDown() override {
    log_resetLink();
    log_setLevel(LOG_WARNING);
  }
  std::string log_text() { return testsupport::read_file(root.path(kLogFlashPath)); }
  void clear_log() { testsupport::write_file(root.path(kLogFlashPath), ""); }
  // Log lines containing `part`.
  int log_count(const std::string& part) {
    std::string t = log_text();
    int n = 0;
    for (std::size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + part.size())) ++n;
    return n;
  }

  testsupport::TempDeviceRoot root;
};

}  // namespace uplinkdtest
