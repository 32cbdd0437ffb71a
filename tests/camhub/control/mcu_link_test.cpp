// The MCU link against the simulated MCU over a real pseudo-terminal (and,
// for the fault test, through the wire relay). Time runs 5 times faster
// (SIM_SPEED in the test's environment: 2 for the timing tests, 5, and 25
// for the relay test).
#include <fcntl.h>
#include <sys/stat.h>
#include <mqueue.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/mcu_link.h"
#include "camhub/control/records.h"
#include "platform/ipc.h"
#include "platform/simtime.h"
#include "sim/common/control.h"
#include "sim/mcu/sim.h"
#include "sim/wire/relay.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDeviceRoot;

std::atomic<bool> g_format_requested{false};

mqd_t open_queue(const char* name) {
  mq_attr a{};
  a.mq_maxmsg = 10;
  a.mq_msgsize = sizeof(QueueMessage);
  return mq_open(platform::ipc_name(name).c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &a);
}

struct LinkFixture {
  TempDeviceRoot dr;
  std::unique_ptr<simwire::Relay> relay;
  std::thread relay_th;
  std::unique_ptr<simmcu::Sim> sim;
  std::thread sim_th, link_th;
  std::atomic<bool> quit{false};
  mqd_t sysq = -1, mcuq = -1;

  // `prepare` runs before the link thread starts (hooks are set then).
  explicit LinkFixture(bool through_relay = false, const std::function<void()>& prepare = {}) {
    records_init();
    std::memset(static_cast<void*>(rt), 0, sizeof *rt);
    std::memset(static_cast<void*>(pSysInfo), 0, sizeof *pSysInfo);
    mcu_pending_request = 0;
    test_leds_shown = 0;
    g_format_requested = false;
    mcu_link_hooks = McuLinkHooks{};
    mcu_link_hooks.format_requested = [] { return g_format_requested.load(); };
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
  QueueMessage event(int ms = 5000) {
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
    // Waits never end early; under load they may end late.
    EXPECT_GE(t[1] - t[0], c.first * 0.85);
    EXPECT_LT(t[1] - t[0], c.first + 3.0);
    for (int i = 2; i < 4; ++i) {
      EXPECT_GE(t[i] - t[i - 1], c.period * 0.85);
      EXPECT_LT(t[i] - t[i - 1], c.period + 3.0);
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
  } cases[] = {
      {"sync, idle", false, false, false, false, STATE_SYNC, kEvent, kEvent, kEvent},
      {"syncdaily, idle", false, false, false, false, STATE_SYNCDAILY, kEvent, kEvent, kEvent},
      {"capturing state", false, false, false, false, STATE_CAPTUREDETECTION, kNothing, kNothing, kNothing},
      {"fsck", true, false, false, false, STATE_SYNC, kAnswer, kAnswer, kAnswer},
      {"capture ongoing", false, true, false, false, STATE_SYNC, kAnswer, kAnswer, kAnswer},
      {"format", false, false, true, false, STATE_SYNC, kAnswer, kAnswer, kAnswer},
      {"format and move", false, false, true, true, STATE_SYNC, kAnswer, kAnswer, kAnswer},
      {"move", false, false, false, true, STATE_SYNC, kNothing, kNothing, kNothing},
      {"init", false, false, false, false, STATE_INIT, kNothing, kNothing, kNothing},
  };
  LinkFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt->fsck_running = c.fsck;
    rt->capture_ongoing = c.capture ? 1 : 0;
    g_format_requested = c.format;
    rt->move_ongoing = c.move;
    rt->state = c.state;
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
      EXPECT_TRUE(wait_for([&] { return f.count("rx", k.answer) == want_answers; }, 2000));
    }
    if (c.pir != kNothing) {
      EXPECT_EQ(rt->warning_led_armed.load(), c.pir == kEvent ? 1 : 0);
    }
  }
  // The test button outside INIT and POWERDOWN set test mode (unless fsck ran).
  EXPECT_EQ(rt->test_capture.load(), 1);
  EXPECT_EQ(test_leds_shown.load(), 1);
}

TEST(McuLinkAdmission, TestButtonLedDisplayShownOnce) {
  static std::atomic<int> sd_checks, bars, blinks;
  sd_checks = bars = blinks = 0;
  LinkFixture f(false, [] {
    mcu_link_hooks.sd_check = [] { sd_checks++; };
    mcu_link_hooks.show_signal_bars = [] { bars++; };
    mcu_link_hooks.blink_signal_leds = [] { blinks++; };
  });
  rt->state = STATE_CAPTUREDETECTION;
  for (int i = 0; i < 2; ++i) {
    f.cmd("notify test");
    f.request(MCU_REQ_GET_DEVICE_INFO);
    EXPECT_EQ(f.event().response_id, MCU_RESP_GET_DEVICE_INFO);
  }
  EXPECT_EQ(sd_checks, 1);
  EXPECT_EQ(blinks, 1);  // no signal level known yet
  EXPECT_EQ(bars, 0);
  EXPECT_EQ(rt->test_mode.load(), 1);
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
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->rtc_valid.load(), 1);
         EXPECT_EQ(rt->clock_set_from_rtc.load(), 1);
         EXPECT_TRUE(testsupport::file_exists(f.dr.path("/var/sim/clock_set")));
       }},
      {"set install_epoch 1700000000", MCU_REQ_GET_RTC_INSTALL_DATE_TIME, MCU_RESP_GET_RTC_INSTALL_DATE_TIME,
       [](const QueueMessage&) {
         EXPECT_EQ(rt->install_date_known.load(), 1);
         SemLock l(config_sem);
         EXPECT_EQ(pSysInfo->install_clock.year, 2023);
         EXPECT_EQ(pSysInfo->install_clock.month, 11);
       }},
      {"set is_night 1", MCU_REQ_DAY_NIGHT, MCU_RESP_DAY_NIGHT,
       [&](const QueueMessage&) {
         EXPECT_EQ(rt->day_night_val.load(), 1);
         EXPECT_EQ(testsupport::read_file(f.dr.path("/system/bin/bootkeep.calls")), "--set tovi prev_ir_mode 1\n");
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
  // Messages without a member known to the link make no event.
  int asked = f.count("rx", 41);
  f.cmd("fault empty");
  f.request(MCU_REQ_GET_CAMERA_STATE);
  ASSERT_TRUE(wait_for([&] { return f.count("tx", 51) == asked + 1; }, 5000));
  f.cmd("fault unknown");
  f.request(MCU_REQ_GET_CAMERA_STATE);
  ASSERT_TRUE(wait_for([&] { return f.count("tx", 51) == asked + 2; }, 5000));
  // (The resend of the request follows after 1 s of real time.)
  QueueMessage e = f.event(500);
  EXPECT_EQ(e.code, 0u);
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
