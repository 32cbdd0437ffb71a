#include "camhub/control/leds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "platform/simtime.h"
#include "tests/camhub/control/card_fixture.h"

namespace {

class Leds : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    mount_both();
    pSysInfo->battery_type = 1;
    battery_level_shown = 0;
    signal_level_shown = 0;
  }
  void set_percent(std::uint32_t p) {
    SemLock lock(config_sem);
    pSysInfo->battery_entries[1][2] = p;
  }
  std::vector<int> battery_modes() {
    std::vector<int> m;
    for (auto& l : battery_led) m.push_back(l.mode.load());
    return m;
  }
  std::vector<int> signal_modes() {
    std::vector<int> m;
    for (auto& l : signal_led) m.push_back(l.mode.load());
    return m;
  }
  // Value writes recorded for a line.
  int writes(int pin) {
    int n = 0;
    for (const auto& e : platform::gpio_events()) n += e.pin == pin && e.op == "value" ? 1 : 0;
    return n;
  }
};

TEST_F(Leds, BatteryTableBoundaries) {
  const int B = LED_BLINK, N = LED_ON, F = LED_OFF;
  struct Row {
    std::uint32_t percent;
    std::vector<int> modes;
  };
  const Row rows[] = {
      {14, {B, F, F, F}}, {15, {N, F, F, F}}, {25, {N, F, F, F}}, {26, {N, N, F, F}},   {50, {N, N, F, F}},
      {51, {N, N, N, F}}, {75, {N, N, N, F}}, {76, {N, N, N, N}}, {100, {N, N, N, N}}, {101, {F, F, F, F}},
      {0xffffffffu, {F, F, F, F}},  // -1 compares as above 100
  };
  for (const Row& r : rows) {
    set_percent(r.percent);
    led_set_level(0, 0);
    EXPECT_EQ(battery_modes(), r.modes) << r.percent;
  }
  // Red in FIRSTBOOT for a low battery.
  rt->state = STATE_FIRSTBOOT;
  set_percent(14);
  led_set_level(0, 0);
  EXPECT_EQ(mcu_requests(), std::vector<std::string>{"51 ON"});
  // An index from the MCU without an entry shows nothing.
  pSysInfo->battery_type = 6;
  led_set_level(0, 0);
  EXPECT_EQ(battery_modes(), (std::vector<int>{F, F, F, F}));
}

TEST_F(Leds, SignalTable) {
  const int B = LED_BLINK, N = LED_ON, F = LED_OFF;
  for (int bars = 0; bars <= 5; ++bars) {
    pSysInfo->signal_strength = bars;
    led_set_level(1, 1);
    std::vector<int> want(5, F);
    for (int i = 0; i < bars; ++i) want[i] = N;
    if (bars == 0) want[0] = B;
    EXPECT_EQ(signal_modes(), want) << bars;
  }
  // Bars 6: unchanged, but the SD LED state is still evaluated.
  sd_led_state = 7;
  pSysInfo->signal_strength = 6;
  led_set_level(1, 1);
  EXPECT_EQ(signal_modes(), (std::vector<int>{N, N, N, N, N}));
  EXPECT_EQ(sd_led_state.load(), 2);
  led_set_level(1, 0);
  EXPECT_EQ(signal_modes(), (std::vector<int>{B, B, B, B, B}));
}

TEST_F(Leds, SdLedStateEval) {
  battery_level_shown = 1;
  signal_level_shown = 1;
  battery_percent = 80;
  pSysInfo->signal_strength = 3;
  sd_led_state_eval();
  EXPECT_EQ(sd_led_state.load(), 1);
  pSysInfo->signal_strength = 0;
  sd_led_state_eval();
  EXPECT_EQ(sd_led_state.load(), 0);
  pSysInfo->signal_strength = 3;
  format_requested = 1;
  sd_led_state_eval();
  EXPECT_EQ(sd_led_state.load(), 2);
  format_requested = 0;
  ASSERT_EQ(simcard::remove(w_.card), 0);
  sd_led_state_eval();
  EXPECT_EQ(sd_led_state.load(), 0);
}

TEST_F(Leds, StatusCacheRedOverBlueOverGreen) {
  struct Step {
    int colour, mode;
    std::vector<std::string> sent;
  };
  const Step steps[] = {
      {LED_GREEN, LED_ON, {"52 ON"}},
      {LED_GREEN, LED_ON, {}},           // duplicate
      {LED_BLUE, LED_BLINK, {"53 BLINK"}},  // blue replaces green
      {LED_GREEN, LED_BLINK, {}},        // green under blue
      {LED_RED, LED_ON, {"51 ON"}},
      {LED_BLUE, LED_ON, {}},            // blue under red
      {LED_RED, LED_ON, {}},
      {LED_RED, LED_BLINK, {"51 BLINK"}},
      {LED_RED, LED_OFF, {"50 OFF"}},
      {LED_RED, LED_OFF, {}},
      {LED_GREEN, LED_OFF, {}},
      {LED_GREEN, 7, {}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(status_led_request(s.colour, s.mode), 0);
    EXPECT_EQ(mcu_requests(), s.sent) << s.colour << " " << s.mode;
  }
  EXPECT_EQ(status_led_cache[CACHE_RED].load(), LED_OFF);
  EXPECT_EQ(status_led_cache[CACHE_GREEN].load(), LED_OFF);
  EXPECT_EQ(status_led_cache[CACHE_BLUE].load(), LED_OFF);
}

// Threads that ask for the same colour at once (the main thread, the MCU
// link, the SD threads): the MCU is asked once.
TEST_F(Leds, StatusRequestsFromManyThreadsAreSentOnce) {
  for (int round = 0; round < 100; ++round) {
    led_off(3);  // the cache back to off; nothing is sent
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (!go.load()) {
        }
        status_led_request(LED_RED, LED_ON);
      });
    }
    while (ready.load() < 8) {
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(mcu_requests(), std::vector<std::string>{"51 ON"}) << "round " << round;
  }
}

TEST_F(Leds, ManagerPasses) {
  led_set_on(sd_ok_led);
  led_set_counted_blink(battery_led[0], 5);
  led_set_blink(signal_led[0]);
  signal_led[1].mode = 7;
  for (int pass = 0; pass < 30; ++pass) led_manager_pass();
  // On: one write however many passes.
  EXPECT_EQ(writes(53), 1);
  EXPECT_EQ(sd_ok_led.output.load(), 1);
  // Off and still dark: no write.
  EXPECT_EQ(writes(52), 0);
  // Counted blink of 5: five toggles, then dark (written 0 once a period).
  EXPECT_EQ(battery_led[0].output.load(), 0);
  EXPECT_EQ(battery_led[0].toggles_left.load(), 0);
  EXPECT_EQ(writes(39), 5 + 3);
  // Endless blink at 4 ticks: passes 1, 5, ... 29.
  EXPECT_EQ(writes(62), 8);
  // Any other mode writes 0 every pass.
  EXPECT_EQ(writes(61), 30);
  // Model index 6 leaves GPIO 42 to the warning LED threads.
  rt->kest_model = 6;
  led_set_on(warning_led);
  led_manager_pass();
  EXPECT_EQ(writes(42), 0);
  rt->kest_model = 0;
  led_manager_pass();
  EXPECT_EQ(writes(42), 1);
}

// Triggers that keep coming prolong a reset-timer lighting up to D x M
// cycles, never beyond: the lighting then ends although they go on. With
// the solid pattern each cycle writes 1 to GPIO 42 and the end of a
// lighting writes 0.
TEST_F(Leds, WarningLedResetTimerNeverPassesItsMaximum) {
  rt->kest_model = 6;
  rt->warn_active = 1;
  rt->warn_duration = 15;
  rt->warn_mtm = 5;
  rt->warn_pattern = 0;
  rt->warn_closemech = 2;
  rt->warning_led_armed = 1;
  rt->warning_led_stop = 0;
  rt->boot_reason = 1;
  ASSERT_EQ(warning_led_mutex_init(), 0);
  ASSERT_EQ(warning_led_start(), 0);
  // Cycles of each lighting that has ended.
  auto lightings = [] {
    std::vector<int> runs;
    int run = 0;
    for (const auto& e : platform::gpio_events()) {
      if (e.pin != 42 || e.op != "value") continue;
      if (e.arg == "1") {
        ++run;
      } else if (run > 0) {
        runs.push_back(run);
        run = 0;
      }
    }
    return runs;
  };
  // (A lighting that a stalled test let run out early is followed by the
  // next one.)
  bool reached = testsupport::wait_until(
      [&] {
        warning_led_set_trigger(1);
        auto runs = lightings();
        return std::find_if(runs.begin(), runs.end(), [](int n) { return n >= 75; }) != runs.end();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(reached) << "the lighting never ended";
  for (int n : lightings()) EXPECT_LE(n, 75);
  warning_led_join();
  rt->warn_active = 0;
  rt->kest_model = 0;
}

}  // namespace
