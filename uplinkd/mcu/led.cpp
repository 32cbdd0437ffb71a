/*
 * Keeps the wanted LED UI state in memory and lets a thread carry it to the hardware, so setting a
 * state costs the caller no transfer. A setter stores the number and raises a changed flag under
 * g_ledMutex; the thread's step takes both, looks up the state's record and hands it to led_set.
 * Start and stop share g_startMutex and can alternate, while g_run and g_wakeCv cut the thread's
 * pause short.
 */
#include "uplinkd/mcu/led.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/simtime.h"
#include "protocol/mcu_regs.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/mcu/gpio.h"
#include "uplinkd/mcu/i2c_messages.h"

namespace {

constexpr const char* kTag = "statusLedUI";

struct LedRecord {
  int colour;
  std::uint16_t first;
  std::uint16_t second;
};
// Per UI state.
constexpr LedRecord kUiRecords[kStatusLedUiStates] = {{1, 1000, 0}, {3, 1000, 0}, {2, 500, 5000}, {2, 0, 0}};

std::mutex g_ledMutex;
// g_ledMutex guards both values. The flag starts false, so state 0 is not written until some other
// state has been set.
int g_state = 0;
bool g_changed = false;

std::mutex g_startMutex;
std::thread g_thread;
std::atomic<bool> g_run{true};
// Wakes the thread's pause when it is told to stop.
std::mutex g_wakeMutex;
std::condition_variable g_wakeCv;

int pin_of(int which) { return which == 0 ? kLedPinColour0 : which == 1 ? kLedPinColour1 : -1; }

void thread_main() {
  while (g_run.load()) {
    // After a pass that did work the next follows at once, so a state set during the transfers
    // does not wait out a pause.
    if (statusLedUI_step()) continue;
    std::unique_lock<std::mutex> lock(g_wakeMutex);
    g_wakeCv.wait_for(lock, std::chrono::microseconds(platform::scaled_us(1000000)), [] { return !g_run.load(); });
  }
}

}  // namespace

int led_set(int colour, std::uint16_t first, std::uint16_t second, int mode) {
  if (mode == 1) {
    int pin = pin_of(colour);
    if (pin < 0) return ERR_INVALID;
    if (gpio_init(pin, kGpioOutput, 1, kGpioPullKeeper) != 0) return ERR_PERM;
    gpio_deinit(pin);
    return ERR_NONE;
  }
  // UI state 2 (500, 5000) gives the bytes 02 01 F4 13 88, as 500 is 0x01F4 and 5000 is 0x1388.
  const std::uint8_t record[mcuregs::kLedCount] = {
      static_cast<std::uint8_t>(colour),       static_cast<std::uint8_t>(first >> 8),
      static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(second >> 8),
      static_cast<std::uint8_t>(second & 0xFF)};
  return i2cMessages_setStatusLed(record, sizeof record);
}

int led_off(int which) {
  int pin = pin_of(which);
  if (pin < 0) return ERR_INVALID;
  int rc = gpio_init(pin, kGpioInput, 0, kGpioPullNone);
  gpio_deinit(pin);
  return rc == 0 ? ERR_NONE : ERR_PERM;
}

int statusLedUI_setState(int state) {
  if (state < 0 || state >= kStatusLedUiStates) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_ledMutex);
  if (state != g_state) {
    g_state = state;
    g_changed = true;
  }
  return ERR_NONE;
}

int statusLedUI_getState() {
  std::lock_guard<std::mutex> lock(g_ledMutex);
  return g_state;
}

bool statusLedUI_step() {
  int state;
  {
    std::lock_guard<std::mutex> lock(g_ledMutex);
    if (!g_changed) return false;
    state = g_state;
    // Cleared under the same lock as the read: a state set from here on raises the flag again and
    // gets its own pass.
    g_changed = false;
    if (state == 0) {
      led_off(0);
      led_off(1);
    }
  }
  if (state < 0 || state >= kStatusLedUiStates) {
    log_write(kTag, LOG_WARNING, "Invalid status led UI State");
    return true;
  }
  const LedRecord& r = kUiRecords[state];
  led_set(r.colour, r.first, r.second, 0);
  return true;
}

int statusLedUI_start() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_thread.joinable()) {
    log_write(kTag, LOG_WARNING, "Status led UI handler thread already created");
    return ERR_PERM;
  }
  // Set before the thread exists; after an earlier stop it is still false and the new thread would
  // end at its first test.
  g_run.store(true);
  try {
    g_thread = std::thread(thread_main);
  } catch (...) {
    log_write(kTag, LOG_ERROR, "Fail to create status led UI handler thread");
    return ERR_SRCH;
  }
  log_write(kTag, LOG_INFO, "Status led UI handler thread created successfully");
  return ERR_NONE;
}

void statusLedUI_stop() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  {
    // Storing under the wake mutex keeps the change from falling between the thread's test of
    // g_run and its wait, where the notify would be lost.
    std::lock_guard<std::mutex> wake(g_wakeMutex);
    g_run.store(false);
  }
  g_wakeCv.notify_all();
  if (!g_thread.joinable()) return;
  try {
    g_thread.join();
  } catch (...) {
    log_write(kTag, LOG_ERROR, "Problem joining pthread, exiting!");
  }
}
