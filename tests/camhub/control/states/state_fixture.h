// A state-handler test over the simulated card: the handlers are fed
// QueueMessages as the server loop would, and what they post is read back
// from the three camhub queues of the test's device root.
#pragma once

#include <mqueue.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/camhub/control/card_fixture.h"

class StateTest : public CardTest {
 protected:
  explicit StateTest(const simcard::CardOptions& opt = {}) : CardTest(opt) {}

  void SetUp() override {
    CardTest::SetUp();
    modem_queue_fd = camhubtest::open_link_queue("/modem_mngr_queue");
    camhub_queue_fd = camhubtest::open_link_queue("/camhub_queue");
    ASSERT_NE(modem_queue_fd, static_cast<mqd_t>(-1));
    ASSERT_NE(camhub_queue_fd, static_cast<mqd_t>(-1));
    states_module_reset();
    instant_module_reset();
    mcu_pending_request = 0;
    mcu_pending_async_request = 0;
    modem_pending_request = 0;
    format_threads_started = false;
    format_button_joined = false;
    state_work_wait_ms = kStateWorkWaitMs;
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override {
    state_work_wait_ms = kStateWorkWaitMs;
    mq_close(modem_queue_fd);
    mq_close(camhub_queue_fd);
    modem_queue_fd = camhub_queue_fd = static_cast<mqd_t>(-1);
    mq_unlink(platform::ipc_name("/modem_mngr_queue").c_str());
    mq_unlink(platform::ipc_name("/camhub_queue").c_str());
    CardTest::TearDown();
  }

  // MCU requests posted since the last call, without the status-LED ones
  // (leds() has those).
  std::vector<std::uint32_t> mcu() {
    drain_mcu();
    std::vector<std::uint32_t> out;
    out.swap(mcu_);
    return out;
  }
  // Status-LED requests since the last call: "51 ON".
  std::vector<std::string> leds() {
    drain_mcu();
    std::vector<std::string> out;
    out.swap(leds_);
    return out;
  }
  // What went to the Modem link since the last call: a request's id
  // (64-69) or an answer's code (103-123).
  std::vector<std::uint32_t> modem() {
    std::vector<std::uint32_t> out;
    QueueMessage m{};
    while (queue_receive(modem_queue_fd, m) == 1) out.push_back(m.code == MODEM_REQUEST ? m.request_id : m.code);
    return out;
  }
  std::string log_text() {
    app_log_close();
    std::string t = testsupport::read_file(w_.dev("/tmp/app.log"));
    app_log_open();
    return t;
  }
  std::size_t log_count(const std::string& part) { return camhubtest::count(log_text(), part); }

  static QueueMessage event(std::uint32_t code, std::uint32_t response = 0) {
    QueueMessage m{};
    m.code = code;
    m.response_id = response;
    return m;
  }
  static QueueMessage mcu_answer(std::uint32_t response) { return event(EVENT_MCU_RESPONSE, response); }
  static QueueMessage modem_answer(std::uint32_t response) { return event(EVENT_MODEM_RESPONSE, response); }

 private:
  void drain_mcu() {
    QueueMessage m{};
    while (queue_receive(mcu_queue_fd, m) == 1) {
      if (m.request_id >= MCU_REQ_SET_STATUS_LED_OFF && m.request_id <= MCU_REQ_SET_STATUS_LED_BLUE) {
        leds_.push_back(std::to_string(m.request_id) + " " + m.payload);
      } else {
        mcu_.push_back(m.request_id);
      }
    }
  }
  std::vector<std::uint32_t> mcu_;
  std::vector<std::string> leds_;
};

using Ids = std::vector<std::uint32_t>;
