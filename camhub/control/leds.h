// LEDs: the GPIO LEDs that the manager thread drives from their records
// (battery level, signal bars, SD card, test LED), the tri-colour status LED
// that the MCU drives on request, and the warning LED of model index 6.
#pragma once

#include <atomic>
#include <cstdint>

enum LedMode : std::int32_t { LED_ON = 0, LED_OFF = 1, LED_BLINK = 2 };
enum LedColour : std::int32_t { LED_GREEN = 0, LED_RED = 1, LED_BLUE = 2 };

// One LED. Modes are written by many threads; output, toggles_left and the
// GPIO line belong to the manager.
struct LedRecord {
  std::atomic<std::int32_t> mode{LED_OFF};   // 0 on, 1 off, 2 blinking; other values: off
  std::atomic<std::int32_t> output{0};       // last value written to the line
  std::atomic<std::int32_t> toggles_left{0}; // counted blink: toggles still to do
  std::atomic<std::int32_t> kind{1};         // 1 endless blink, 0 counted
  std::atomic<std::int32_t> period{4};       // ticks of 250 ms between toggles
};

extern LedRecord sd_ok_led;        // GPIO 53
extern LedRecord sd_error_led;     // GPIO 52
extern LedRecord signal_led[5];    // GPIO 62, 61, 60, 59, 58
extern LedRecord battery_led[4];   // GPIO 39, 45, 40, 46
extern LedRecord warning_led;      // GPIO 42

// The colours last requested from the MCU: red, green, blue (LedMode values).
extern std::atomic<std::int32_t> status_led_cache[3];
enum { CACHE_RED = 0, CACHE_GREEN = 1, CACHE_BLUE = 2 };

extern std::atomic<std::int32_t> battery_percent;
extern std::atomic<std::int32_t> battery_level_shown;
extern std::atomic<std::int32_t> signal_level_shown;
extern std::atomic<std::int32_t> sd_led_state;  // 0 problem, 1 all good, 2 undecided (2 at start)

// Start values: every record off, the cache off, sd_led_state 2.
void leds_init();

// Record settings.
void led_set_on(LedRecord& r);
void led_set_off(LedRecord& r);
void led_set_blink(LedRecord& r);                 // endless, 4 ticks
void led_set_counted_blink(LedRecord& r, int toggles);  // counted, 4 ticks

// SD LED settings: ok-on, error-blink, ok-blink.
void sd_leds_ok_on();
void sd_leds_error_blink();
void sd_leds_ok_blink();

// LED groups that led_off switches off.
enum LedGroup : int {
  LED_GROUP_SIGNAL = 0,   // the five signal LEDs
  LED_GROUP_BATTERY = 1,  // the four battery LEDs
  LED_GROUP_SD = 2,       // SD ok and SD error
  LED_GROUP_TEST = 3,     // the test LED and the remembered status-LED colours
};

// Switches a group (LedGroup) off.
void led_off(int group);

void led_gpio_export();
// One pass of the manager over every record; the GPIO 42 record is left
// alone on model index 6.
void led_manager_pass();
void* led_manager_thread(void*);

void led_set_level(int group, int show);
int status_led_request(int colour, int mode);
void sd_led_state_eval();

// Warning LED of model index 6.
int warning_led_mutex_init();
int warning_led_start();
void warning_led_set_trigger(std::uint8_t value);
// Ends both warning-LED threads and waits for them (shutdown; tests).
void warning_led_join();
// Cycles shown in the current lighting and cycles still to show.
std::int32_t warning_led_shown();
std::int32_t warning_led_count();
