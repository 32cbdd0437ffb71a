// The MCU's status LED and the LED UI thread (log tag "statusLedUI").
//
// UI states: 0 idle, 1 flashing or update running, 2 factory reset
// running, 3 factory reset done. The thread looks at the state once a
// second (device time) and writes the LED record of a changed state
// through the MCU's registers 0x10..0x14.
#pragma once

#include <cstdint>

inline constexpr int kStatusLedUiStates = 4;
// GPIO drive of the LED pins.
inline constexpr int kLedPinColour0 = 26;
inline constexpr int kLedPinColour1 = 25;

// Mode 1: drives a pin (colour 0 pin 26, colour 1 pin 25; others 902, a
// failed init 1). Any other mode: the five-byte record (colour, first
// value and second value big-endian) to 0x10..0x14.
int led_set(int colour, std::uint16_t first, std::uint16_t second, int mode);
// 0 pin 26, 1 pin 25 back to input, low, no pull, then released; else 902.
int led_off(int which);

// 0 created, 1 already created, 3 not created.
int statusLedUI_start();
void statusLedUI_stop();
// 902 for a state outside 0..3 (negative ones too); 0 otherwise. Setting the
// current state changes nothing.
int statusLedUI_setState(int state);
int statusLedUI_getState();

// One pass of the thread's work: drives the LEDs when the state changed.
// True when it did.
bool statusLedUI_step();
