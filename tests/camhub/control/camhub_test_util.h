// Helpers of the camhub start-up tests: the queues of a device root, the
// probe's journal and the log.
#pragma once

#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "tests/support/test_support.h"

namespace camhubtest {

inline const char* const kAllQueues[] = {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue",
                                         "/wdm_mngr_queue"};

// Unlinks the camhub queues of the current IPC prefix (also where
// /dev/mqueue is not mounted, so TempDeviceRoot cannot list them).
inline void unlink_queues() {
  for (const char* q : kAllQueues) mq_unlink(platform::ipc_name(q).c_str());
}

// Creates a queue of the current prefix with the given attributes; the
// descriptor (blocking, read-write) or -1.
inline mqd_t make_queue(const char* name, long maxmsg, long msgsize, mode_t mode = 0600) {
  mq_attr a{};
  a.mq_maxmsg = maxmsg;
  a.mq_msgsize = msgsize;
  return mq_open(platform::ipc_name(name).c_str(), O_RDWR | O_CREAT, mode, &a);
}

// A link queue of the current prefix as the link tests use it: 10
// messages of one QueueMessage (32 bytes), non-blocking, created when
// missing. The descriptor or -1.
inline mqd_t open_link_queue(const char* name) {
  mq_attr a{};
  a.mq_maxmsg = 10;
  a.mq_msgsize = 32;
  return mq_open(platform::ipc_name(name).c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &a);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Lines of `lines` that contain `part`.
inline std::vector<std::string> grep(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

inline std::size_t count(const std::string& text, const std::string& part) { return grep(lines_of(text), part).size(); }

// Index of the first line containing `part` at or after `from`; -1 if none.
inline long find_line(const std::vector<std::string>& lines, const std::string& part, long from = 0) {
  for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// True when every part appears in `lines` in this order.
inline bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  long at = 0;
  for (const auto& p : parts) {
    long i = find_line(lines, p, at);
    if (i < 0) return false;
    at = i + 1;
  }
  return true;
}

// A fresh device root (with its /tmp) whose camhub queues are removed
// before and after, and one child program that the test ends.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink_queues();
    ASSERT_TRUE(testsupport::write_file(root_.path("/tmp/.keep"), ""));
  }
  void TearDown() override {
    child_.stop();
    unlink_queues();
  }
  std::vector<std::string> log() { return lines_of(testsupport::read_file(root_.path("/tmp/app.log"))); }

  testsupport::TempDeviceRoot root_;
  testsupport::Child child_;
};

}  // namespace camhubtest
