// The MCU link against the simulated MCU over a real pseudo-terminal (and,
// for the fault test, through the wire relay), with the simulated card for
// the SD checks that the test button makes. Time runs 5 times faster
// (SIM_SPEED in the test's environment: 2 for the timing tests, 5, and 25
// for the relay test).
#include <fcntl.h>
#include <sys/stat.h>
#include <mqueue.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>
#include <functional>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/leds.h"
#include "camhub/control/mcu_link.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "platform/ipc.h"
#include "platform/simtime.h"
#include "protocol/link_frame.h"
#include "sim/common/control.h"
#include "sim/mcu/sim.h"
#include "sim/wire/relay.h"
#include "tests/sim/card/card_world.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDeviceRoot;

mqd_t open_queue(const char* name) {
  mq_attr a{};
  a.mq_maxmsg = 10;
  a.mq_msgsize = sizeof(QueueMessage);
  return mq_open(platform::ipc_name(name).c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &a);
}

struct LinkFixture {
  testsupport::CardWorld card;  // its ISP root is the device root
  TempDeviceRoot& dr = card.isp;
  std::unique_ptr<simwire::Relay> relay;
  std::thread relay_th;
  std::unique_ptr<simmcu::Sim> sim;
  std::thread sim_th, link_th;
  std::atomic<bool> quit{false};
  mqd_t sysq = -1, mcuq = -1;

  // `prepare` runs before the link thread starts.
  explicit LinkFixture(bool through_relay = false, const std::function<void()>& prepare = {}) {
    EXPECT_EQ(records_reset(), 0);
    mcu_pending_request = 0;
    test_leds_shown = 0;
    sd_module_reset();
    leds_init();
    EXPECT_TRUE(card.ok) << "card stand-ins missing (CAM_BUILD_DIR)";
    if (card.ok) {
      EXPECT_EQ(card.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
      EXPECT_EQ(card.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
    }
    app_log_close();  // the log file of this device root
    app_log_open();
    sysq = open_queue("/camhub_queue");
    mcuq = open_queue("/mcu_manager_queue");
    EXPECT_NE(sysq, -1) << std::strerror(errno);
    EXPECT_NE(mcuq, -1) << std::strerror(errno);
    camhub_queue_fd = sysq;
    mcu_queue_fd = mcuq;
    simmcu::Options o;
    o.dir = dr.root() + "/world/mcu";
    if (through_relay) {
      relay = std::make_unique<simwire::Relay>(
          simwire::RelayOptions{dr.path("/dev/ttyS1"), dr.root() + "/world/mcu/tty", 11});
      EXPECT_EQ(relay->open(), 0) << relay->error();
      relay_th = std::thread([this] { relay->run(); });
      o.attach = dr.root() + "/world/mcu/tty";
    } else {
      o.link = dr.path("/dev/ttyS1");
    }
    sim = std::make_unique<simmcu::Sim>(o);
    EXPECT_EQ(sim->open(), 0) << sim->error();
    sim_th = std::thread([this] { sim->run(); });
    // A bootkeep stand-in that records its arguments.
    testsupport::write_file(dr.path("/system/bin/bootkeep"), "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n");
    chmod(dr.path("/system/bin/bootkeep").c_str(), 0755);
    if (prepare) prepare();
    link_th = std::thread([this] { mcu_manager_thread(&quit); });
  }
  ~LinkFixture() {
    quit = true;
    post(0, 0);  // wakes the link thread
    link_th.join();
    sim->stop();
    sim_th.join();
    if (relay) {
      relay->stop();
      relay_th.join();
    }
    camhub_queue_fd = -1;
    mcu_queue_fd = -1;
    mq_close(sysq);
    mq_close(mcuq);
    // Without a mounted /dev/mqueue nothing else would remove them.
    mq_unlink(platform::ipc_name("/camhub_queue").c_str());
    mq_unlink(platform::ipc_name("/mcu_manager_queue").c_str());
  }
  std::string cmd(const std::string& line) {
    std::string out;
    EXPECT_TRUE(sim->command(simctl::split_words(line), out)) << line << ": " << out;
    return out;
  }
  int count(const char* dir, int member) { return std::stoi(cmd(std::string("count ") + dir + " " + std::to_string(member))); }
  void post(std::uint32_t code, std::uint32_t request_id, const char* text = nullptr) {
    QueueMessage m{};
    m.code = code;
    m.request_id = request_id;
    if (text != nullptr) set_payload_text(m, text);
    ASSERT_EQ(mq_send(mcuq, reinterpret_cast<const char*>(&m), sizeof m, 0), 0);
  }
  // As a state handler does: the pending id, then the request.
  void request(std::uint32_t id) {
    mcu_pending_request = id;
    post(MCU_REQUEST, id);
  }
  // The next event within `ms` of real time; code 0 when none came.
  QueueMessage event(int ms = 20000) {
    QueueMessage m{};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    char buf[64];
    for (;;) {
      ssize_t n = mq_timedreceive(sysq, buf, sizeof buf, nullptr, &ts);
      if (n == static_cast<ssize_t>(sizeof m)) {
        std::memcpy(&m, buf, sizeof m);
        return m;
      }
      if (n < 0 && errno == EAGAIN) {
        // The queue is non-blocking: poll it until the deadline.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec > ts.tv_sec || (now.tv_sec == ts.tv_sec && now.tv_nsec >= ts.tv_nsec)) return QueueMessage{};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return QueueMessage{};
    }
  }
  // Device times (s) at which the simulator received `member`.
  std::vector<double> rx_times(int member) {
    std::vector<double> t;
    std::string tr = cmd("transcript 2000");
    std::string key = " rx " + std::to_string(member) + " ";
    std::size_t pos = 0;
    while ((pos = tr.find(key, pos)) != std::string::npos) {
      std::size_t plus = tr.rfind('+', pos);
      t.push_back(std::stod(tr.substr(plus + 1, pos - plus - 1)));
      pos += key.size();
    }
    return t;
  }
  std::string app_log_text() {
    app_log_close();  // written out; the next line reopens it
    return testsupport::read_file(dr.path("/tmp/app.log"));
  }
  // The messages the link wrote, decoded from its "Data sent to MCU" lines
  // as the MCU reads them.
  std::vector<zel_ISP2MCU> sent() {
    std::vector<zel_ISP2MCU> out;
    std::istringstream in(app_log_text());
    for (std::string l; std::getline(in, l);) {
      std::size_t at = l.find("Data sent to MCU : ");
      if (at == std::string::npos) continue;
      std::vector<std::uint8_t> bytes;
      std::istringstream hex(l.substr(at + 19));
      for (std::string b; hex >> b;) {
        if (b.size() == 2 && std::isxdigit(static_cast<unsigned char>(b[0])) &&
            std::isxdigit(static_cast<unsigned char>(b[1]))) {
          bytes.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
        }
      }
      if (bytes.empty() || bytes[0] != ZEL_START) continue;
      struct Mem {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at;
      } mem{&bytes, 1};
      zel_byte_source src{[](void* ctx, std::uint8_t* b) {
                            auto* m = static_cast<Mem*>(ctx);
                            if (m->at >= m->bytes->size()) return 0;
                            *b = (*m->bytes)[m->at++];
                            return 1;
                          },
                          &mem};
      zel_ISP2MCU msg;
      if (zel_mcu_side_receive(src, nullptr, &msg, nullptr) == 0) out.push_back(msg);
    }
    return out;
  }
  // The last message of that kind the link wrote.
  bool last_sent(pb_size_t tag, zel_ISP2MCU* msg) {
    bool found = false;
    for (const auto& m : sent()) {
      if (m.which_payload == tag) {
        *msg = m;
        found = true;
      }
    }
    return found;
  }
};

bool wait_for(const std::function<bool()>& pred, int real_ms = 40000) {
  return testsupport::wait_until(pred, std::chrono::milliseconds(real_ms));
}

// ----------------------------------------------------------------- timing

TEST(McuLinkTiming, FirstWaitAndResendPeriodOfEachRequest) {
  struct Case {
    std::uint32_t id;
    int member;
    double first, period;  // device seconds
  } cases[] = {
      {MCU_REQ_GET_RTC_DATE_TIME, 122, 1, 5},
      {MCU_REQ_SET_ISP_READY_TO_SLEEP, 101, 1, 1},
      {MCU_REQ_GET_CAMERA_STATE, 41, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    LinkFixture f;
    f.cmd("fault drop count=-1 on=" + std::to_string(c.member));
    f.request(c.id);
    ASSERT_TRUE(wait_for([&] { return f.rx_times(c.member).size() >= 4; }));
    auto t = f.rx_times(c.member);
    // Waits never end early, but the simulator may see a frame late (then
    // the next spacing is shorter); under load waits may end late. The
    // bounds still tell a 1 s wait from a 5 s one.
    auto low = [](double s) { return std::min(s * 0.85, s - 0.5); };
    EXPECT_GE(t[1] - t[0], low(c.first));
    EXPECT_LT(t[1] - t[0], c.first + 3.5);
    for (int i = 2; i < 4; ++i) {
      EXPECT_GE(t[i] - t[i - 1], low(c.period));
      EXPECT_LT(t[i] - t[i - 1], c.period + 3.5);
    }
  }
}

TEST(McuLinkTiming, AnAnswerStretchesTheWaitButNotEveryAnswerDoes) {
  LinkFixture f;
  // Answered: EVENT_MCU_RESPONSE with the state text, then quiet.
  f.cmd("set camera_state 2");
  f.request(MCU_REQ_GET_CAMERA_STATE);
  QueueMessage e = f.event();
  EXPECT_EQ(e.code, EVENT_MCU_RESPONSE);
  EXPECT_EQ(e.response_id, MCU_RESP_GET_CAMERA_STATE);
  EXPECT_STREQ(e.payload, "2");
  platform::sleep_ms(12000);  // more than two resend periods
  EXPECT_EQ(f.count("rx", 41), 1);

  // A late answer to an earlier request does not stop the resends of the
  // pending one.
  f.cmd("fault delay ms=1500 on=1");
  f.cmd("fault drop count=-1 on=122");
  f.request(MCU_REQ_GET_DEVICE_INFO);
  f.request(MCU_REQ_GET_RTC_DATE_TIME);
  e = f.event();
  EXPECT_EQ(e.response_id, MCU_RESP_GET_DEVICE_INFO);
  EXPECT_TRUE(wait_for([&] { return f.count("rx", 122) >= 3; }));

  // The answers to untracked requests (131, 171) keep the countdown.
  f.cmd("fault clear");
  f.cmd("fault drop count=-1 on=41");
  f.request(MCU_REQ_GET_CAMERA_STATE);
  f.post(MCU_REQUEST, MCU_REQ_SET_RTC_DATE_TIME);
  f.post(MCU_REQUEST, MCU_REQ_SET_STATUS_LED_GREEN, "ON");
  EXPECT_EQ(f.event().response_id, MCU_RESP_SET_RTC_DATE_TIME);
  EXPECT_EQ(f.event().response_id, MCU_RESP_SET_STATUS_LED);
  EXPECT_TRUE(wait_for([&] { return f.count("rx", 41) >= 4; }));
  EXPECT_EQ(mcu_pending_request.load(), MCU_REQ_GET_CAMERA_STATE);

  // Answers whose event is lost ("/camhub_queue" full) do not stretch the
  // wait: the request goes on being resent until an answer gets through.
  constexpr std::uint32_t kFiller = 0xffff;
  QueueMessage filler{};
  filler.code = kFiller;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(mq_send(f.sysq, reinterpret_cast<const char*>(&filler), sizeof filler, 0), 0) << std::strerror(errno);
  }
  const int before = f.count("rx", 41), answers = f.count("tx", 51);
  f.cmd("fault clear");
  EXPECT_TRUE(wait_for([&] { return f.count("rx", 41) >= before + 3; }));
  EXPECT_GE(f.count("tx", 51), answers + 2);  // each one answered
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.event().code, kFiller);
  e = f.event();
  EXPECT_EQ(e.code, EVENT_MCU_RESPONSE);
  EXPECT_EQ(e.response_id, MCU_RESP_GET_CAMERA_STATE);
  const int answered = f.count("rx", 41);
  platform::sleep_ms(12000);
  EXPECT_EQ(f.count("rx", 41), answered);
}

TEST(McuLinkTiming, SentOnceAndNotRetriedOnceAcknowledged) {
  LinkFixture f;
  f.cmd("fault drop count=-1");
  f.post(MCU_REQUEST, MCU_REQ_SET_RTC_DATE_TIME);
  f.post(MCU_REQUEST, MCU_REQ_SET_STATUS_LED_OFF);
  f.post(MCU_REQUEST, MCU_REQ_SET_STATUS_LED_RED, "BLINK");
  f.post(MCU_RESP_ASYNC_NOTIFICATION_PIR, 0);
  f.post(MCU_RESP_ASYNC_NOTIFICATION_TEST, 0);
  f.post(MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE, 0);
  rt->modem_power_acked = 1;
  f.request(MCU_REQ_SET_MODEM_POWER_STATE_ON);
  platform::sleep_ms(15000);
  EXPECT_EQ(f.count("rx", 121), 1);
  EXPECT_EQ(f.count("rx", 161), 2);
  EXPECT_EQ(f.count("rx", 91), 1);
  EXPECT_EQ(f.count("rx", 151), 1);
  EXPECT_EQ(f.count("rx", 92), 1);
  EXPECT_EQ(f.count("rx", 102), 1);
  EXPECT_NE(f.app_log_text().find("No need to retry"), std::string::npos);
  EXPECT_EQ(f.cmd("get modem_power"), "1");
  EXPECT_EQ(rt->modem_on.load(), 1);
  // The red LED blinks with the configured period; "ON" would not.
  EXPECT_EQ(f.cmd("get led_colour"), "1");
  EXPECT_EQ(f.cmd("get led_blink_ms"), std::to_string(pSysInfo->blinkPeriodMs.load()));
}

// -------------------------------------------------------------- admission

TEST(McuLinkAdmission, TableOfChecksStatesAndKinds) {
  enum Result { kEvent, kAnswer, kNothing };
  struct Case {
    const char* name;
    bool fsck, capture, format, move;
    int state;
    Result pir, timelapse, test;
    int test_mode;  // after the test button
  } cases[] = {
      {"sync, idle", false, false, false, false, STATE_SYNC, kEvent, kEvent, kEvent, 1},
      {"syncdaily, idle", false, false, false, false, STATE_SYNCDAILY, kEvent, kEvent, kEvent, 1},
      {"capturing state", false, false, false, false, STATE_CAPTUREDETECTION, kNothing, kNothing, kNothing, 1},
      {"fsck", true, false, false, false, STATE_SYNC, kAnswer, kAnswer, kAnswer, 0},
      {"capture ongoing", false, true, false, false, STATE_SYNC, kAnswer, kAnswer, kAnswer, 1},
      {"format", false, false, true, false, STATE_SYNC, kAnswer, kAnswer, kAnswer, 1},
      {"format and move", false, false, true, true, STATE_SYNC, kAnswer, kAnswer, kAnswer, 1},
      {"move", false, false, false, true, STATE_SYNC, kNothing, kNothing, kNothing, 1},
      // INIT and POWERDOWN take no test capture, but refuse like the others.
      {"init", false, false, false, false, STATE_INIT, kNothing, kNothing, kNothing, 0},
      {"init, capture ongoing", false, true, false, false, STATE_INIT, kAnswer, kAnswer, kAnswer, 0},
      {"powerdown, format", false, false, true, false, STATE_POWERDOWN, kAnswer, kAnswer, kAnswer, 0},
  };
  LinkFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt->fsck_running = c.fsck;
    rt->capture_ongoing = c.capture ? 1 : 0;
    format_requested = c.format ? 1 : 0;
    rt->move_ongoing = c.move;
    rt->state = c.state;
    rt->test_mode = 0;
    rt->test_capture = 0;
    struct Kind {
      const char* notify;
      Result want;
      std::uint32_t event;
      int answer;
    } kinds[] = {{"pir", c.pir, EVENT_MCU_PIR, 91}, {"timelapse", c.timelapse, EVENT_MCU_TIMELAPSE, 92},
                 {"test", c.test, EVENT_MCU_TEST, 151}};
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.notify);
      int answers = f.count("rx", k.answer);
      f.cmd(std::string("notify ") + k.notify);
      // A request behind it: its answer comes after the notification was handled.
      f.request(MCU_REQ_GET_DEVICE_INFO);
      QueueMessage e = f.event();
      if (k.want == kEvent) {
        EXPECT_EQ(e.code, k.event);
        e = f.event();
      }
      EXPECT_EQ(e.code, EVENT_MCU_RESPONSE);
      EXPECT_EQ(e.response_id, MCU_RESP_GET_DEVICE_INFO);
      int want_answers = answers + (k.want == kAnswer ? 1 : 0);
      EXPECT_TRUE(wait_for([&] { return f.count("rx", k.answer) == want_answers; }, 20000));
    }
    if (c.pir != kNothing) {
      EXPECT_EQ(rt->warning_led_armed.load(), c.pir == kEvent ? 1 : 0);
    }
    EXPECT_EQ(rt->test_mode.load(), c.test_mode);
    EXPECT_EQ(rt->test_capture.load(), c.test_mode);
  }
  EXPECT_EQ(test_leds_shown.load(), 1);
}

// The LED display of the first test-button press: the SD LEDs (from a card
// check, or blinking while a format is requested), the battery level and
// the signal bars when known, all signal LEDs blinking otherwise.
TEST(McuLinkAdmission, TestButtonLedDisplayShownOnce) {
  auto modes = [](const LedRecord* leds, int n) {
    std::string m;
    for (int i = 0; i < n; ++i) m += std::to_string(leds[i].mode.load());
    return m;
  };
  auto press = [](LinkFixture& f) {
    f.cmd("notify test");
    f.request(MCU_REQ_GET_DEVICE_INFO);
    QueueMessage e = f.event();
    if (e.code == EVENT_MCU_TEST) e = f.event();
    EXPECT_EQ(e.response_id, MCU_RESP_GET_DEVICE_INFO);
  };
  {
    SCOPED_TRACE("levels not known yet");
    LinkFixture f;
    rt->state = STATE_SYNC;
    press(f);
    EXPECT_EQ(rt->test_mode.load(), 1);
    // The card check ran: card ready, and in test mode the SD ok LED is on.
    EXPECT_EQ(rt->sd_state.load(), SD_READY);
    EXPECT_EQ(sd_ok_led.mode.load(), LED_ON);
    EXPECT_EQ(sd_error_led.mode.load(), LED_OFF);
    EXPECT_EQ(modes(signal_led, 5), "22222");
    EXPECT_EQ(modes(battery_led, 4), "1111");
    // Shown once a boot: a second press leaves the LEDs alone.
    leds_init();
    press(f);
    EXPECT_EQ(sd_ok_led.mode.load(), LED_OFF);
    EXPECT_EQ(modes(signal_led, 5), "11111");
    EXPECT_EQ(f.app_log_text().find("Setting SD LED green : BLINK"), std::string::npos);
  }
  {
    SCOPED_TRACE("format requested, levels shown");
    LinkFixture f;
    rt->state = STATE_CAPTUREDETECTION;
    format_requested = 1;
    battery_level_shown = 1;
    signal_level_shown = 1;
    pSysInfo->battery_type = 1;
    {
      SemLock l(config_sem);
      pSysInfo->battery_entries[1][2] = 60;
    }
    pSysInfo->signal_strength = 2;
    press(f);
    EXPECT_EQ(sd_ok_led.mode.load(), LED_BLINK);
    EXPECT_EQ(sd_ok_led.kind.load(), 1);
    EXPECT_EQ(sd_ok_led.period.load(), 4);
    EXPECT_EQ(modes(battery_led, 4), "0001");
    EXPECT_EQ(modes(signal_led, 5), "00111");
    EXPECT_EQ(sd_led_state.load(), 2);  // undecided while the format is requested
    EXPECT_NE(f.app_log_text().find("Setting SD LED green : BLINK"), std::string::npos);
    // Refused (a format is requested), once: the answer may reach the MCU
    // after the device info's.
    EXPECT_TRUE(wait_for([&] { return f.count("rx", 151) >= 1; }));
    EXPECT_EQ(f.count("rx", 151), 1);
  }
}

// ------------------------------------------------------------ the answers

TEST(McuLinkAnswers, RecordsAndHostileValues) {
  LinkFixture f;
  struct Case {
    const char* setup;
    std::uint32_t request, response;
    std::function<void(const QueueMessage&)> check;
  } cases[] = {
      {"set camera_state 42", MCU_REQ_GET_CAMERA_STATE, MCU_RESP_GET_CAMERA_STATE,
       [&](const QueueMessage& e) {
         EXPECT_STREQ(e.payload, "42");
         EXPECT_EQ(pSysInfo->camera_state.load(), 42u);
         EXPECT_NE(f.app_log_text().find("Camera state : UNKNOWN "), std::string::npos);
       }},
      {"set active_source 9", MCU_REQ_GET_FUEL_GAUGE_VALUES, MCU_RESP_GET_FUEL_GAUGE_VALUES,
       [](const QueueMessage&) { EXPECT_EQ(rt->fuel_gauge_valid.load(), 0); }},
      {"set active_source 1", MCU_REQ_GET_FUEL_GAUGE_VALUES, MCU_RESP_GET_FUEL_GAUGE_VALUES,
       [](const QueueMessage&) { EXPECT_EQ(rt->fuel_gauge_valid.load(), 0); }},  // one entry only
      {"set batteries 0:0:85:6100,1:2:40:5000", MCU_REQ_GET_FUEL_GAUGE_VALUES, MCU_RESP_GET_FUEL_GAUGE_VALUES,
       [](const QueueMessage&) {
         EXPECT_EQ(rt->fuel_gauge_valid.load(), 1);
         EXPECT_EQ(pSysInfo->fuel_gauge_count.load(), 2u);
         SemLock l(config_sem);
         EXPECT_EQ(pSysInfo->battery_entries[1][2], 40u);
       }},
      {"set rtc_valid 0", MCU_REQ_GET_RTC_DATE_TIME, MCU_RESP_GET_RTC_DATE_TIME,
       [](const QueueMessage&) {
         EXPECT_EQ(rt->rtc_valid.load(), 0);
         EXPECT_EQ(rt->clock_set_from_rtc.load(), 0);
       }},
      {"set rtc_valid 1", MCU_REQ_GET_RTC_DATE_TIME, MCU_RESP_GET_RTC_DATE_TIME,
       [](const QueueMessage&) { EXPECT_EQ(rt->rtc_valid.load(), 1); }},
      // The clock service sets the wall clock to the RTC's time (the sim's
      // clock runs on from the value set).
      {"set rtc_epoch 1700000000", MCU_REQ_GET_RTC_DATE_TIME, MCU_RESP_GET_RTC_DATE_TIME,
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->clock_set_from_rtc.load(), 1);
         std::int64_t e = pSysInfo->rtc_epoch.load();
         EXPECT_GE(e, 1700000000);
         EXPECT_LT(e, 1700000000 + 120);
         std::string set = testsupport::read_file(f.dr.path("/var/sim/clock_set"));
         EXPECT_EQ(set.substr(set.rfind('\n', set.size() - 2) + 1), std::to_string(e) + "\n") << set;
         EXPECT_GE(platform::wall_time(), e);
         EXPECT_LT(platform::wall_time(), e + 120);
       }},
      {"set install_epoch 1700000000", MCU_REQ_GET_RTC_INSTALL_DATE_TIME, MCU_RESP_GET_RTC_INSTALL_DATE_TIME,
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->install_date_known.load(), 1);
         EXPECT_EQ(pSysInfo->install_epoch.load(), 1700000000);
         {
           SemLock l(config_sem);
           EXPECT_EQ(pSysInfo->install_clock.year, 2023);
           EXPECT_EQ(pSysInfo->install_clock.month, 11);
           EXPECT_EQ(pSysInfo->install_clock.second, 20);
         }
         EXPECT_NE(f.app_log_text().find("Y:2023M:11D:"), std::string::npos);
       }},
      {"set is_night 1", MCU_REQ_DAY_NIGHT, MCU_RESP_DAY_NIGHT,
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->day_night_val.load(), 1);
         EXPECT_EQ(testsupport::read_file(f.dr.path("/system/bin/bootkeep.calls")), "--set tovi prev_ir_mode 1\n");
       }},
      {"set is_night 0", MCU_REQ_DAY_NIGHT, MCU_RESP_DAY_NIGHT,
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->day_night_val.load(), 0);
         EXPECT_EQ(testsupport::read_file(f.dr.path("/system/bin/bootkeep.calls")),
                   "--set tovi prev_ir_mode 1\n--set tovi prev_ir_mode 0\n");
       }},
      // Without a valid answer the tool is not run.
      {"set day_night_valid 0", MCU_REQ_DAY_NIGHT, MCU_RESP_DAY_NIGHT,
       [&](const QueueMessage&) {
         EXPECT_EQ(testsupport::read_file(f.dr.path("/system/bin/bootkeep.calls")),
                   "--set tovi prev_ir_mode 1\n--set tovi prev_ir_mode 0\n");
       }},
      {"set version MCU-9.9", MCU_REQ_GET_DEVICE_INFO, MCU_RESP_GET_DEVICE_INFO,
       [](const QueueMessage&) {
         SemLock l(config_sem);
         EXPECT_STREQ(pSysInfo->mcu_version, "MCU-9.9");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    f.cmd(c.setup);
    f.request(c.request);
    QueueMessage e = f.event();
    EXPECT_EQ(e.code, EVENT_MCU_RESPONSE);
    EXPECT_EQ(e.response_id, c.response);
    c.check(e);
  }
  // An RTC answer during a capture at boot does not set the clock.
  rt->capture_at_boot = 1;
  rt->clock_set_from_rtc = 0;
  f.request(MCU_REQ_GET_RTC_DATE_TIME);
  EXPECT_EQ(f.event().response_id, MCU_RESP_GET_RTC_DATE_TIME);
  EXPECT_EQ(rt->clock_set_from_rtc.load(), 0);
  EXPECT_EQ(rt->rtc_valid.load(), 1);
  // Messages without a member known to the link make no event. Every
  // answer (the resends' too) stays faulty until the end, so no answer of
  // a resend can come in while the test waits.
  int answered = f.count("tx", 51);
  f.cmd("fault empty count=-1 on=51");
  f.request(MCU_REQ_GET_CAMERA_STATE);
  ASSERT_TRUE(wait_for([&] { return f.count("tx", 51) > answered; }));
  f.cmd("fault unknown count=-1 on=51");
  answered = f.count("tx", 51);
  f.request(MCU_REQ_GET_CAMERA_STATE);
  ASSERT_TRUE(wait_for([&] { return f.count("tx", 51) > answered; }));
  QueueMessage e = f.event(2500);
  EXPECT_EQ(e.code, 0u);
  f.cmd("fault clear");
}

// A wdm-triggered answer: the reboot log gets the MCU's line at the MCU's
// time, or at the camera's time when the MCU's is invalid; no event, and
// the request is not resent.
TEST(McuLinkAnswers, WdmTriggeredWritesTheRebootLog) {
  // The camera's time zone (UTC), set before the fixture's threads start and
  // put back after they end: the environment is not changed under a thread
  // that may start a program.
  struct Utc {
    std::string old;
    bool had = false;
    Utc() {
      if (const char* tz = std::getenv("TZ")) {
        old = tz;
        had = true;
      }
      setenv("TZ", "UTC", 1);
      tzset();
    }
    ~Utc() {
      if (had) setenv("TZ", old.c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } utc;
  LinkFixture f;
  // Neither the card nor /config mounted: the lines wait in /tmp.
  ASSERT_EQ(f.card.sh("umount @/sdcard/primary"), 0);
  const std::string log = f.dr.path("/tmp/reboot_log.txt");
  f.cmd("set wdm_triggered 0");
  f.request(MCU_REQ_WDM_DONE);
  ASSERT_TRUE(wait_for([&] { return f.app_log_text().find("mcu_wdm_triggered_response_tag, value: 0") != std::string::npos; }));
  EXPECT_FALSE(testsupport::file_exists(log));
  EXPECT_EQ(rt->wdm_reboot.load(), 0);

  f.cmd("set wdm_triggered 1");
  f.cmd("set wdm_valid 1");
  f.cmd("set wdm_epoch 1700000000");  // 2023-11-14 22:13:20
  f.request(MCU_REQ_WDM_DONE);
  ASSERT_TRUE(wait_for([&] { return testsupport::file_exists(log); }));
  EXPECT_EQ(testsupport::read_file(log), "[2023/11/14 22:13:20] - MCU - uptime watchdog\n");
  EXPECT_EQ(rt->wdm_reboot.load(), 1);

  // The camera's clock, in the camera's time zone.
  platform::set_wall_clock(1710000000);  // 2024-03-09 16:00:00
  f.cmd("set wdm_valid 0");
  f.request(MCU_REQ_WDM_DONE);
  ASSERT_TRUE(wait_for([&] {  // the whole second line
    std::string t = testsupport::read_file(log);
    return std::count(t.begin(), t.end(), '\n') == 2;
  }));
  std::string text = testsupport::read_file(log);
  EXPECT_EQ(text.substr(text.find('\n') + 1, 16), "[2024/03/09 16:0") << text;
  EXPECT_NE(f.app_log_text().find("Using ISP time since MCU reboot epoch is invalid."), std::string::npos);
  // With the card back, the next line and the waiting ones go to the card.
  ASSERT_EQ(f.card.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  f.cmd("set wdm_valid 1");
  f.request(MCU_REQ_WDM_DONE);
  const std::string on_card = f.dr.path("/sdcard/primary/reboot_log.txt");
  const std::string all = text + "[2023/11/14 22:13:20] - MCU - uptime watchdog\n";
  EXPECT_TRUE(wait_for([&] { return testsupport::read_file(on_card) == all; }));
  EXPECT_EQ(testsupport::read_file(on_card), all);
  EXPECT_FALSE(testsupport::file_exists(log));
  // None of the answers posted an event, and the answered request is not
  // resent (2.5 s real: more than two resend periods).
  int asked = f.count("rx", 104);
  EXPECT_EQ(f.event(2500).code, 0u);
  EXPECT_EQ(f.count("rx", 104), asked);
}

// -------------------------------------------------------- request fields

// Every field of the requests that carry values lands in its own field of
// the message (distinct values, so that two swapped fields show).
TEST(McuLinkRequests, FieldsOfTheCameraConfigurationAndBatteryProtections) {
  LinkFixture f;
  {
    SemLock l(config_sem);
    pModemCameraConfig->captureMode = 2;
    pModemCameraConfig->detectionDelay = 11;
    pModemCameraConfig->timelapseDelay = 2222;
    pModemCameraConfig->syncFrequency = 3;
    pModemCameraConfig->powerSources[0] = 1;
    pModemCameraConfig->powerSources[1] = 0;
    pSysInfo->syncTime.hour = 4;
    pSysInfo->syncTime.minute = 55;
    pSysInfo->pauseCameraConfig.epoch = 1700000000;
    pSysInfo->pauseCameraConfig.duration = 77;
    BatteryProtections& b = pSysInfo->batteryProtections;
    b.count = 2;
    b.entries[0] = BatteryProtection{1, 1, 10, 90, 0};
    b.entries[1] = BatteryProtection{3, 0, 20, 80, 1};
  }
  f.request(MCU_REQ_SET_CAMERA_CONFIG);
  EXPECT_EQ(f.event().response_id, MCU_RESP_SET_CAMERA_CONFIG);
  EXPECT_EQ(f.cmd("get capture_mode"), "2");
  EXPECT_EQ(f.cmd("get detection_delay"), "11");
  EXPECT_EQ(f.cmd("get timelapse_delay"), "2222");
  EXPECT_EQ(f.cmd("get sync_frequency"), "3");
  EXPECT_EQ(f.cmd("get sync_hour"), "4");
  EXPECT_EQ(f.cmd("get sync_minute"), "55");
  EXPECT_EQ(f.cmd("get power_source0"), "1");
  EXPECT_EQ(f.cmd("get power_source1"), "0");
  EXPECT_EQ(f.cmd("get pause_epoch"), "1700000000");
  EXPECT_EQ(f.cmd("get pause_duration"), "77");

  f.request(MCU_REQ_SET_BATTERY_PROTECTION);
  EXPECT_EQ(f.event().response_id, MCU_RESP_SET_BATTERY_PROTECTION);
  zel_ISP2MCU m;
  ASSERT_TRUE(f.last_sent(zel_ISP2MCU_set_battery_protection_request_tag, &m));
  const auto& r = m.payload.set_battery_protection_request;
  ASSERT_EQ(r.batteryProtections_count, 2u);
  struct Want {
    std::uint32_t type;
    bool enabled;
    std::uint32_t low, high, unit;
  } want[] = {{1, true, 10, 90, 0}, {3, false, 20, 80, 1}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.batteryProtections[i].type, want[i].type);
    EXPECT_EQ(r.batteryProtections[i].enabled, want[i].enabled);
    EXPECT_EQ(r.batteryProtections[i].low, want[i].low);
    EXPECT_EQ(r.batteryProtections[i].high, want[i].high);
    EXPECT_EQ(r.batteryProtections[i].unit, want[i].unit);
  }
  EXPECT_EQ(f.cmd("get battery_protections"), "2");
}

// The status-LED text is taken within its 20 payload bytes: only a whole
// "BLINK" blinks.
TEST(McuLinkRequests, StatusLedBlinksOnlyForTheWholeWord) {
  LinkFixture f;
  pSysInfo->blinkPeriodMs = 1500;
  struct Case {
    const char* what;
    std::string payload;  // exactly the 20 bytes sent
    long long blink_ms;   // -1: no blink period
  } cases[] = {
      {"BLINK", std::string("BLINK") + std::string(15, '\0'), 1500},
      {"ON", std::string("ON") + std::string(18, '\0'), -1},
      {"BLINK and more, no end within 20 bytes", std::string("BLINK") + std::string(15, 'x'), -1},
      {"BLINKING", std::string("BLINKING") + std::string(12, '\0'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QueueMessage m{};
    m.code = MCU_REQUEST;
    m.request_id = MCU_REQ_SET_STATUS_LED_RED;
    ASSERT_EQ(c.payload.size(), sizeof m.payload);
    std::memcpy(m.payload, c.payload.data(), sizeof m.payload);
    ASSERT_EQ(mq_send(f.mcuq, reinterpret_cast<const char*>(&m), sizeof m, 0), 0);
    EXPECT_EQ(f.event().response_id, MCU_RESP_SET_STATUS_LED);
    EXPECT_EQ(f.cmd("get led_colour"), "1");
    EXPECT_EQ(f.cmd("get led_blink_ms"), std::to_string(c.blink_ms));
  }
}

// The server thread's resend of the pending asynchronous request reaches
// the MCU (and its answer comes back as an event).
TEST(McuLinkRequests, AsyncRetrySendsThePendingRequest) {
  LinkFixture f;
  f.request(MCU_REQ_GET_DEVICE_INFO);  // the link is up
  ASSERT_EQ(f.event().response_id, MCU_RESP_GET_DEVICE_INFO);
  f.cmd("set camera_state 3");
  const int before = f.count("rx", 41);
  mcu_pending_async_request = MCU_REQ_GET_CAMERA_STATE;
  mcu_request_retry_async();
  EXPECT_TRUE(wait_for([&] { return f.count("rx", 41) == before + 1; }));
  QueueMessage e = f.event();
  EXPECT_EQ(e.response_id, MCU_RESP_GET_CAMERA_STATE);
  EXPECT_STREQ(e.payload, "3");
  mcu_pending_async_request = 0;
}

// ------------------------------------------------------- ready to sleep

// Ready-to-sleep waits while a single-cycle warning-LED lighting runs: as
// long as the lighting lasts (beyond a minute for a long one), and no
// longer than its duration and the slack when the LED never ends.
TEST(McuLinkReadyToSleep, WaitsWhileTheWarningLedIsLit) {
  LinkFixture f;
  rt->warn_duration = 100;  // a 100 s lighting: up to 155 s
  rt->warning_led_busy = 1;
  f.request(MCU_REQ_SET_ISP_READY_TO_SLEEP);
  platform::sleep_ms(70000);
  EXPECT_EQ(f.count("rx", 101), 0) << "sent while the warning LED is lit";
  EXPECT_EQ(rt->warning_led_stop.load(), 1);
  rt->warning_led_busy = 0;
  EXPECT_TRUE(wait_for([&] { return f.count("rx", 101) >= 1; }));
}

TEST(McuLinkReadyToSleep, TheWaitEndsByItsBound) {
  LinkFixture f;
  rt->warn_duration = 4;  // 4 s and 2 s, and the slack
  rt->warning_led_busy = 1;
  EXPECT_EQ(ready_to_sleep_led_wait_ms(), 6000 + kReadyToSleepLedSlackMs);
  const std::int64_t begin = platform::mono_ms();
  f.request(MCU_REQ_SET_ISP_READY_TO_SLEEP);
  ASSERT_TRUE(wait_for([&] { return f.count("rx", 101) >= 1; }));
  EXPECT_GE(platform::mono_ms() - begin, ready_to_sleep_led_wait_ms());
  EXPECT_NE(f.app_log_text().find("Warning LED still busy after"), std::string::npos);
  rt->warning_led_busy = 0;
}

// ------------------------------------------------------------ the relay

TEST(McuLinkRelay, EveryRequestAnsweredThroughAFaultyLine) {
  LinkFixture f(true);
  std::string out;
  ASSERT_TRUE(f.relay->command(simctl::split_words("rate both drop 0.025"), out));
  ASSERT_TRUE(f.relay->command(simctl::split_words("rate both corrupt 0.025"), out));
  struct Req {
    std::uint32_t id, response;
  } reqs[] = {
      {MCU_REQ_GET_DEVICE_INFO, MCU_RESP_GET_DEVICE_INFO},
      {MCU_REQ_GET_CAMERA_STATE, MCU_RESP_GET_CAMERA_STATE},
      {MCU_REQ_GET_ADC_MONITORING_VALUES, MCU_RESP_GET_ADC_MONITORING_VALUES},
      {MCU_REQ_GET_FUEL_GAUGE_VALUES, MCU_RESP_GET_FUEL_GAUGE_VALUES},
      {MCU_REQ_GET_RTC_DATE_TIME, MCU_RESP_GET_RTC_DATE_TIME},
      {MCU_REQ_GET_RTC_INSTALL_DATE_TIME, MCU_RESP_GET_RTC_INSTALL_DATE_TIME},
      {MCU_REQ_SET_PIR_CONFIG, MCU_RESP_SET_PIR_CONFIG},
      {MCU_REQ_SET_CAMERA_CONFIG, MCU_RESP_SET_CAMERA_CONFIG},
      {MCU_REQ_DAY_NIGHT, MCU_RESP_DAY_NIGHT},
      {MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE, MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE},
  };
  std::set<std::uint32_t> asked;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.id);
    rt->install_date_known = 0;
    asked.insert(r.response);
    f.request(r.id);
    bool got = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!got && std::chrono::steady_clock::now() < end) {
      QueueMessage e = f.event(1000);
      if (e.code == 0) continue;
      // Nothing but answers to what was asked, never a notification.
      ASSERT_EQ(e.code, EVENT_MCU_RESPONSE);
      ASSERT_TRUE(asked.count(e.response_id)) << e.response_id;
      got = e.response_id == r.response;
    }
    EXPECT_TRUE(got);
  }
  simwire::DirStats a = f.relay->stats(simwire::kAtoB), b = f.relay->stats(simwire::kBtoA);
  EXPECT_GT(a.dropped + a.corrupted + b.dropped + b.corrupted, 0u);
}

}  // namespace
