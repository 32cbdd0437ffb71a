/*
 * Drives the panel LEDs, the status LED and the warning LED. For the panel, the setters only store
 * a wanted mode in a LedRecord; led_manager_thread goes through the records every 250 ms and
 * writes the GPIO lines. The status LED belongs to the MCU, so status_led_request posts a message,
 * filtered by a cache of what was last asked for. On the warning model two more threads take over
 * the warning line, which led_manager_pass then leaves alone: one turns triggers into a count of
 * seconds, the other lights the LED and counts down.
 */
#include "camhub/control/leds.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "camhub/control/app_log.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "platform/gpio.h"
#include "platform/simtime.h"

LedRecord sd_ok_led;
LedRecord sd_error_led;
LedRecord signal_led[5];
LedRecord battery_led[4];
LedRecord warning_led;

// Last mode requested per colour. At most one entry differs from LED_OFF, since cache_set rewrites
// all three.
std::atomic<std::int32_t> status_led_cache[3] = {LED_OFF, LED_OFF, LED_OFF};
std::atomic<std::int32_t> battery_percent{0};
std::atomic<std::int32_t> battery_level_shown{0};
std::atomic<std::int32_t> signal_level_shown{0};
std::atomic<std::int32_t> sd_led_state{2};

namespace {

// Ties a record to its GPIO number; the position in kLines is also the index into g_ticks.
struct LedLine {
  LedRecord* rec;
  int gpio;
};

const LedLine kLines[] = {
    {&sd_ok_led, 53},      {&sd_error_led, 52},   {&signal_led[0], 62},  {&signal_led[1], 61},
    {&signal_led[2], 60},  {&signal_led[3], 59},  {&signal_led[4], 58},  {&battery_led[0], 39},
    {&battery_led[1], 45}, {&battery_led[2], 40}, {&battery_led[3], 46}, {&warning_led, 42},
};
constexpr int kLineCount = sizeof kLines / sizeof kLines[0];
// Must match the warning_led entry of kLines: the manager and led_gpio_export recognise that line
// by this number.
constexpr int kWarningGpio = 42;
constexpr int kWarningModel = 6;

// Guards the status-LED cache between its check and its update.
std::mutex status_led_mutex;

// Tick counters of the manager, one per record (manager thread only).
int g_ticks[kLineCount] = {};

bool in_state(std::int32_t s) { return rt->state.load() == s; }

// Warning LED.
std::mutex warning_led_flag_mutex;
std::mutex warning_led_timer_mutex;
std::uint8_t g_trigger = 0;            // under warning_led_flag_mutex
// Cycles still to light, each about a second; the timer thread sets it and the pattern thread
// counts it down.
std::int32_t g_warn_count = 0;         // under warning_led_timer_mutex
std::int32_t g_warn_shown = 0;         // under warning_led_timer_mutex
std::atomic<std::uint8_t> g_warn_run{1};
pthread_t g_timer_thread, g_pattern_thread;
// True only once both threads were created and until they are joined, so warning_led_join has two
// valid handles.
bool g_warn_threads = false;

}  // namespace

// Resets the records without touching a line. An output of 0 is taken as the level already there,
// so a record that stays off causes no write.
void leds_init() {
  for (const auto& l : kLines) {
    l.rec->mode = LED_OFF;
    l.rec->output = 0;
    l.rec->toggles_left = 0;
    l.rec->kind = 1;
    l.rec->period = 4;
  }
  for (auto& c : status_led_cache) c = LED_OFF;
  for (int& t : g_ticks) t = 0;
  battery_percent = 0;
  battery_level_shown = 0;
  signal_level_shown = 0;
  sd_led_state = 2;
}

void led_set_on(LedRecord& r) { r.mode = LED_ON; }
void led_set_off(LedRecord& r) { r.mode = LED_OFF; }

// The mode is stored last, so a pass that sees an idle record turn to LED_BLINK finds kind and
// period already set.
void led_set_blink(LedRecord& r) {
  r.kind = 1;
  r.period = 4;
  r.mode = LED_BLINK;
}

// The argument counts level changes, not flashes: 6 from dark gives three flashes. When they are
// used up the mode stays LED_BLINK and the manager holds the line low.
void led_set_counted_blink(LedRecord& r, int toggles) {
  r.kind = 0;
  r.period = 4;
  r.toggles_left = toggles;
  r.mode = LED_BLINK;
}

void sd_leds_ok_on() {
  led_set_on(sd_ok_led);
  led_set_off(sd_error_led);
}

void sd_leds_error_blink() {
  led_set_blink(sd_error_led);
  led_set_off(sd_ok_led);
}

void sd_leds_ok_blink() {
  led_set_blink(sd_ok_led);
  led_set_off(sd_error_led);
}

void led_off(int group) {
  switch (group) {
    case 0:
      for (auto& l : signal_led) led_set_off(l);
      break;
    case 1:
      for (auto& l : battery_led) led_set_off(l);
      break;
    case 2:
      led_set_off(sd_ok_led);
      led_set_off(sd_error_led);
      break;
    case 3: {
      led_set_off(warning_led);
      std::lock_guard<std::mutex> lock(status_led_mutex);
      // No message goes to the MCU; the cleared cache lets the next ON or BLINK request through
      // even if it repeats the last one sent.
      for (auto& c : status_led_cache) c = LED_OFF;
      break;
    }
    default:
      break;
  }
}

void led_gpio_export() {
  for (const auto& l : kLines) {
    if (l.gpio == kWarningGpio) continue;
    char p[96];
    std::snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/direction", l.gpio);
    char exp[PATH_MAX], dir[PATH_MAX];
    if (shell_path("/sys/class/gpio/export", exp, sizeof exp) != 0 || shell_path(p, dir, sizeof dir) != 0) continue;
    run_shellf("echo %d > %s", l.gpio, exp);
    // Setting the direction to out also drives the line low, which agrees with the output of 0
    // stored by leds_init.
    run_shellf("echo \"out\" > %s", dir);
  }
}

void led_manager_pass() {
  const bool warning_model = rt->kest_model.load() == kWarningModel;
  for (int i = 0; i < kLineCount; ++i) {
    LedRecord& r = *kLines[i].rec;
    const int gpio = kLines[i].gpio;
    if (gpio == kWarningGpio && warning_model) continue;
    switch (r.mode.load()) {
      case LED_OFF:
        g_ticks[i] = 0;
        if (r.output.load() != 0) {
          r.output = 0;
          platform::gpio_write(gpio, 0);
        }
        break;
      case LED_ON:
        g_ticks[i] = 0;
        if (r.output.load() != 1) {
          r.output = 1;
          platform::gpio_write(gpio, 1);
        }
        break;
      case LED_BLINK: {
        std::int32_t period = r.period.load();
        if (period <= 0) period = 4;
        // With period 4 the counter runs 1, 2, 3, 0 and acts at 1: on the first pass after a
        // steady mode, then on every fourth pass, which is one change a second.
        g_ticks[i] = (g_ticks[i] + 1) % period;
        // With a period of 1 every pass toggles.
        if (g_ticks[i] == (period == 1 ? 0 : 1)) {
          if (r.kind.load() == 1) {
            r.toggles_left = 0;
            r.output = 1 - r.output.load();
            platform::gpio_write(gpio, r.output.load());
          } else if (r.toggles_left.load() > 0) {
            r.toggles_left = r.toggles_left.load() - 1;
            r.output = 1 - r.output.load();
            platform::gpio_write(gpio, r.output.load());
          } else {
            r.output = 0;
            platform::gpio_write(gpio, 0);
          }
        }
        break;
      }
      default:
        platform::gpio_write(gpio, 0);
        break;
    }
  }
}

void* led_manager_thread(void*) {
  app_log(MOD_LED_MGR, LVL_INFO, "LED MANAGER STARTED");
  led_gpio_export();
  for (int& t : g_ticks) t = 0;
  for (;;) {
    led_manager_pass();
    platform::sleep_ms(250);
  }
  return nullptr;
}

// Group 0 shows the battery and ignores the second argument; group 1 shows the signal, or with 0
// there makes all signal LEDs blink. Only the display of an actual signal level goes on to
// re-evaluate sd_led_state; the other paths return before it.
void led_set_level(int group, int show) {
  if (group == 0) {
    std::uint32_t type = pSysInfo->battery_type.load();
    std::uint32_t word1 = 0, percent = 0;
    bool known = type < static_cast<std::uint32_t>(kBatteryTypes);
    if (known) {
      SemLock lock(config_sem);
      word1 = pSysInfo->battery_entries[type][1];
      percent = pSysInfo->battery_entries[type][2];
    }
    if (!known) {
      // The MCU's power-source index has no entry: show nothing.
      app_log(MOD_LED_MGR, LVL_ERR, "Battery type %u out of range", type);
      for (auto& l : battery_led) led_set_off(l);
      return;
    }
    app_log(MOD_LED_MGR, LVL_INFO, "FUEL GUAGE TYPE  : %d", static_cast<int>(word1));
    battery_percent = static_cast<std::int32_t>(percent);
    const std::uint32_t p = percent;
    int lit = 0;
    const char* text = nullptr;
    // The steps by percentage: 14 blinks the first LED, 15 to 25 lights one, 26 lights two, 76 to
    // 100 lights four, and anything above 100 turns all of them off.
    if (p < 15) {
      led_set_blink(battery_led[0]);
      for (int i = 1; i < 4; ++i) led_set_off(battery_led[i]);
      if (in_state(STATE_FIRSTBOOT)) status_led_request(LED_RED, LED_ON);
      app_log(MOD_LED_MGR, LVL_INFO, "Setting battery LED 1 : BLINK");
      return;
    } else if (p <= 25) {
      lit = 1, text = "Setting battery LED 1 : ON";
    } else if (p <= 50) {
      lit = 2, text = "Setting battery LED 1,2 : ON";
    } else if (p <= 75) {
      lit = 3, text = "Setting battery LED 1,2,3 : ON";
    } else if (p <= 100) {
      lit = 4, text = "Setting battery LED 1,2,3,4 : ON";
    } else {
      lit = 0, text = "Setting battery LED 1,2,3,4 : OFF";
    }
    for (int i = 0; i < 4; ++i) {
      if (i < lit) led_set_on(battery_led[i]);
      else led_set_off(battery_led[i]);
    }
    app_log(MOD_LED_MGR, LVL_INFO, "%s", text);
    return;
  }
  if (group != 1) return;
  if (show == 0) {
    app_log(MOD_LED_MGR, LVL_INFO, "SETTING ALL SIGNAL LEDs : BLINK");
    for (auto& l : signal_led) led_set_blink(l);
    return;
  }
  static const char* const kSignalText[6] = {
      "Setting signal LED 1 : BLINK",     "Setting signal LED 1 : ON",         "Setting signal LED 1,2 : ON",
      "Setting signal LED 1,2,3 : ON",    "Setting signal LED 1,2,3,4 : ON",   "Setting signal LED 1,2,3,4,5 : ON",
  };
  std::int32_t bars = pSysInfo->signal_strength.load();
  // A value outside 0 to 5 matches neither branch and leaves the signal LEDs as they were.
  if (bars == 0) {
    led_set_blink(signal_led[0]);
    for (int i = 1; i < 5; ++i) led_set_off(signal_led[i]);
    if (in_state(STATE_FIRSTBOOT)) status_led_request(LED_RED, LED_ON);
    app_log(MOD_LED_MGR, LVL_INFO, "%s", kSignalText[0]);
  } else if (bars >= 1 && bars <= 5) {
    for (int i = 0; i < 5; ++i) {
      if (i < bars) led_set_on(signal_led[i]);
      else led_set_off(signal_led[i]);
    }
    app_log(MOD_LED_MGR, LVL_INFO, "%s", kSignalText[bars]);
  }
  if (format_requested.load() == 0 && rt->test_mode.load() != 0) sd_check();
  sd_led_state_eval();
}

namespace {

void post_status_led(std::uint32_t id, const char* text) {
  QueueMessage msg{};
  msg.code = MCU_REQUEST;
  msg.request_id = id;
  set_payload_text(msg, text);
  app_log(MOD_MAIN, LVL_INFO, "ISP to MCU - MCU_REQ_SET_STATUS_LED");
  // Not the pending request: posted as it is.
  post_mcu_message(msg, "\r\n Error : mq_send (mcu q): ");
}

const char* mode_text(int mode) { return mode == LED_ON ? "ON" : mode == LED_BLINK ? "BLINK" : "OFF"; }

void cache_set(std::int32_t red, std::int32_t green, std::int32_t blue) {
  status_led_cache[CACHE_RED] = red;
  status_led_cache[CACHE_GREEN] = green;
  status_led_cache[CACHE_BLUE] = blue;
}

}  // namespace

// Red outranks blue and blue outranks green: a lower colour is refused while a higher one is
// showing, and a higher one replaces a lower. With blue on, green ON is dropped and red ON is
// sent. OFF works only through the colour now showing. The result is 0 in every case, so it does
// not tell whether a message was posted.
int status_led_request(int colour, int mode) {
  if (mode != LED_ON && mode != LED_OFF && mode != LED_BLINK) return 0;
  // The check and the update of the cache are one step: two threads asking
  // for the same colour send it once.
  std::lock_guard<std::mutex> lock(status_led_mutex);
  const std::int32_t red = status_led_cache[CACHE_RED].load();
  const std::int32_t green = status_led_cache[CACHE_GREEN].load();
  const std::int32_t blue = status_led_cache[CACHE_BLUE].load();
  if (colour == LED_GREEN) {
    if (green == mode || red != LED_OFF || blue != LED_OFF) return 0;
    if (mode == LED_OFF) {
      cache_set(LED_OFF, LED_OFF, LED_OFF);
      post_status_led(MCU_REQ_SET_STATUS_LED_OFF, "OFF");
    } else {
      cache_set(LED_OFF, mode, LED_OFF);
      post_status_led(MCU_REQ_SET_STATUS_LED_GREEN, mode_text(mode));
    }
  } else if (colour == LED_BLUE) {
    if (blue == mode || red != LED_OFF) return 0;
    if (mode == LED_OFF) {
      cache_set(LED_OFF, LED_OFF, LED_OFF);
      post_status_led(MCU_REQ_SET_STATUS_LED_OFF, "OFF");
    } else {
      cache_set(LED_OFF, LED_OFF, mode);
      post_status_led(MCU_REQ_SET_STATUS_LED_BLUE, mode_text(mode));
    }
  } else if (colour == LED_RED) {
    if (mode == LED_ON) {
      // ON is refused while red blinks, but BLINK may replace ON.
      if (red != LED_OFF) return 0;
    } else if (red == mode) {
      return 0;
    }
    if (mode == LED_OFF) {
      cache_set(LED_OFF, LED_OFF, LED_OFF);
      post_status_led(MCU_REQ_SET_STATUS_LED_OFF, "OFF");
    } else {
      cache_set(mode, LED_OFF, LED_OFF);
      post_status_led(MCU_REQ_SET_STATUS_LED_RED, mode_text(mode));
    }
  }
  return 0;
}

// The first match wins: a level that is shown and low (no bars, or battery under 15) gives 0, a
// requested format 2, a missing or faulty card 0, both levels shown 1, anything else 2. A level
// counts only when its shown flag is 1, and this function neither initialises nor checks the card
// while a format is requested.
void sd_led_state_eval() {
  const bool format = format_requested.load() != 0;
  if (!format) sd_init();
  const bool signal_shown = signal_level_shown.load() == 1;
  const bool battery_shown = battery_level_shown.load() == 1;
  if ((signal_shown && pSysInfo->signal_strength.load() == 0) ||
      (battery_shown && static_cast<std::uint32_t>(battery_percent.load()) < 15)) {
    sd_led_state = 0;
  } else if (format) {
    sd_led_state = 2;
  } else if (sd_check() == SD_NOT_INSERTED) {
    sd_led_state = 0;
  } else if (sd_check() == SD_ERROR) {
    sd_led_state = 0;
  } else if (signal_shown && battery_shown) {
    sd_led_state = 1;
  } else {
    sd_led_state = 2;
  }
}

// ----------------------------------------------------------- warning LED

namespace {

std::int32_t count_get() {
  std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
  return g_warn_count;
}

void count_set(std::int32_t v) {
  std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
  g_warn_count = v < 0 ? 0 : v;
}

void* warning_led_timer_thread(void*) {
  std::int32_t d = rt->warn_duration.load();
  std::int32_t mtm = rt->warn_mtm.load();
  if (d < 0) d = 0;
  if (mtm < 0) mtm = 0;
  // The limit for closing mechanism 2, capped at the largest int32; testing by division avoids the
  // overflow. A duration of 60 and a multiplier of 5 give 300.
  const std::int32_t m = d > 0 && mtm > 0x7fffffff / d ? 0x7fffffff : d * mtm;
  if (rt->warn_active.load() == 0) return nullptr;
  while (g_warn_run.load() != 0) {
    bool triggered = false;
    {
      std::lock_guard<std::mutex> lock(warning_led_flag_mutex);
      triggered = g_trigger != 0;
    }
    // A trigger that comes before arming is kept and acts once the LED is armed.
    if (!triggered || rt->warning_led_armed.load() == 0) {
      platform::sleep_ms(250);
      continue;
    }
    if (rt->warning_led_stop.load() != 0) {
      g_warn_run = 0;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(warning_led_flag_mutex);
      // Cleared before lighting, so a trigger that arrives meanwhile is kept for the next round.
      g_trigger = 0;
    }
    const std::int32_t mech = rt->warn_closemech.load();
    if (mech == 1) {
      // Mechanism 1 lights for d cycles, cut short by warning_led_stop. A new trigger during the
      // wait starts another lighting afterwards.
      count_set(d);
      while (count_get() > 0 && rt->warning_led_stop.load() == 0 && g_warn_run.load() != 0) platform::sleep_ms(250);
      count_set(0);
    } else if (mech == 2) {
      std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
      // Mechanism 2 sets the count back to d at each trigger, but the cycles lit in a row may not
      // pass m. With d 10 and m 30, after 25 cycles only 5 more are granted, and after 30 none.
      // There is no wait here, so further triggers extend the lighting at once.
      std::int64_t total = static_cast<std::int64_t>(d) + g_warn_shown;
      g_warn_count = total > m ? (m - g_warn_shown > 0 ? m - g_warn_shown : 0) : d;
    } else {
      {
        SemLock sl(state_sem);
        // Any other mechanism runs the full duration, marked busy meanwhile; warning_led_stop does
        // not cut it short.
        rt->warning_led_busy = 1;
      }
      count_set(d);
      while (count_get() > 0 && g_warn_run.load() != 0) platform::sleep_ms(250);
      SemLock sl(state_sem);
      rt->warning_led_busy = 0;
    }
  }
  return nullptr;
}

void* warning_led_pattern_thread(void*) {
  bool lit = false;
  bool dark = false;
  while (g_warn_run.load() != 0) {
    if (count_get() <= 0) {
      // Dark while idle; the line is written once per lighting's end.
      if (!dark) platform::gpio_write(kWarningGpio, 0);
      dark = true;
      {
        std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
        // Going idle ends the run that mechanism 2 limits, so the next lighting has the whole
        // limit again.
        g_warn_shown = 0;
      }
      lit = false;
      platform::sleep_ms(100);
      continue;
    }
    if (!lit) {
      app_log(MOD_LED_MGR, LVL_INFO, "Warning LED pattern started.");
      lit = true;
    }
    dark = false;
    platform::gpio_write(kWarningGpio, 1);
    // Both patterns last about a second, which makes the count a number of seconds: pattern 1 is
    // half lit and half dark, any other stays lit.
    if (rt->warn_pattern.load() == 1) {
      for (int i = 0; i < 5; ++i) platform::sleep_ms(100);
      platform::gpio_write(kWarningGpio, 0);
      for (int i = 0; i < 5; ++i) platform::sleep_ms(100);
    } else {
      for (int i = 0; i < 10; ++i) platform::sleep_ms(100);
    }
    std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
    // The timer thread may have zeroed the count during the cycle; the test keeps it from going
    // negative.
    if (g_warn_count > 0) --g_warn_count;
    ++g_warn_shown;
  }
  platform::gpio_write(kWarningGpio, 0);
  return nullptr;
}

}  // namespace

int warning_led_mutex_init() { return 0; }

int warning_led_start() {
  if (rt->warn_active.load() == 0 || rt->kest_model.load() != kWarningModel) {
    app_log(MOD_LED_MGR, LVL_INFO, "Waring LED not active");
    return 0;
  }
  // Boot reason 1 counts as a trigger, set before the threads start so that the timer thread finds
  // it.
  if (rt->boot_reason.load() == 1) warning_led_set_trigger(1);
  g_warn_run = 1;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    app_log(MOD_LED_MGR, LVL_ERR, "Warning LED pthread_attr_init failed ,errno : %d", rc);
    return rc;
  }
  rc = pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  if (rc != 0) {
    app_log(MOD_LED_MGR, LVL_ERR, "Warning LED pthread_attr_setstacksize failed ,errno : %d", rc);
    pthread_attr_destroy(&attr);
    return rc;
  }
  rc = pthread_create(&g_timer_thread, &attr, warning_led_timer_thread, nullptr);
  if (rc == 0) {
    rc = pthread_create(&g_pattern_thread, &attr, warning_led_pattern_thread, nullptr);
    if (rc != 0) {
      // Without the pattern thread nothing would count down, so the timer thread is told to end
      // and is joined.
      g_warn_run = 0;
      pthread_join(g_timer_thread, nullptr);
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    app_log(MOD_LED_MGR, LVL_ERR, "Warning LED thread creation failed : %d", rc);
    return rc;
  }
  g_warn_threads = true;
  app_log(MOD_LED_MGR, LVL_INFO, "Started Warning LED threads.");
  return 0;
}

void warning_led_set_trigger(std::uint8_t value) {
  std::lock_guard<std::mutex> lock(warning_led_flag_mutex);
  g_trigger = value;
}

// Waits until both threads notice the cleared flag, about a second when a pattern cycle is under
// way. The counters are reset after the joins, when neither thread can change them. A second call
// returns at once.
void warning_led_join() {
  if (!g_warn_threads) return;
  g_warn_run = 0;
  pthread_join(g_timer_thread, nullptr);
  pthread_join(g_pattern_thread, nullptr);
  g_warn_threads = false;
  std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
  g_warn_count = 0;
  g_warn_shown = 0;
}

std::int32_t warning_led_shown() {
  std::lock_guard<std::mutex> lock(warning_led_timer_mutex);
  return g_warn_shown;
}

std::int32_t warning_led_count() { return count_get(); }
