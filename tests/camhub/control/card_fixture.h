// A camhub control test over the simulated card: fresh records, module
// state, LEDs and the MCU queue, with the card mounted as at boot.
#pragma once

#include <fcntl.h>
#include <mqueue.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "platform/ipc.h"
#include "tests/sim/card/card_world.h"

class CardTest : public ::testing::Test {
 protected:
  explicit CardTest(const simcard::CardOptions& opt = {}) : w_(opt) {}

  void SetUp() override {
    ASSERT_TRUE(w_.ok);
    app_log_close();
    ASSERT_EQ(records_init(), 0);
    rt->state = STATE_SYNC;
    rt->test_mode = 0;
    rt->sd_with_modem = 0;
    rt->sd_state = 0;
    rt->sd_cleanup_request = 0;
    rt->fsck_running = 0;
    rt->log_index = 0;
    rt->boot_reason = 0;
    rt->riscv_log_copied = 0;
    rt->kest_model = 0;
    pSysInfo->sd_status = 0;
    pSysInfo->signal_strength = 3;
    pSysInfo->min_free_space_sdcard = 100;
    sd_module_reset();
    leds_init();
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = sizeof(QueueMessage);
    mq_ = mq_open(platform::ipc_name("/mcu_manager_queue").c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    if (mq_ == static_cast<mqd_t>(-1)) mq_errno_ = errno;
    mcu_queue_fd = mq_;  // where status-LED requests go
  }

  void TearDown() override {
    mcu_queue_fd = static_cast<mqd_t>(-1);
    if (mq_ != static_cast<mqd_t>(-1)) mq_close(mq_);
    // Unlinked here: the queue would outlive the test otherwise.
    mq_unlink(platform::ipc_name("/mcu_manager_queue").c_str());
    app_log_close();
  }

  // Mounts the card's partitions as the boot does.
  void mount_both() {
    ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
    ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  }

  // Status-LED requests posted since the last call: "51 ON".
  std::vector<std::string> mcu_requests() {
    std::vector<std::string> out;
    EXPECT_NE(mq_, static_cast<mqd_t>(-1)) << "MCU queue: " << std::strerror(mq_errno_);
    QueueMessage m{};
    while (mq_receive(mq_, reinterpret_cast<char*>(&m), sizeof m, nullptr) == sizeof m) {
      out.push_back(std::to_string(m.request_id) + " " + m.payload);
    }
    return out;
  }

  bool journal_has(const std::string& line) {
    auto j = simcard::journal(w_.card);
    return std::find(j.begin(), j.end(), line) != j.end();
  }

  int journal_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : simcard::journal(w_.card)) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::CardWorld w_;
  mqd_t mq_ = static_cast<mqd_t>(-1);
  int mq_errno_ = 0;
};
