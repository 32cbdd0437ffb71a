// The Modem's own GPIO lines through the modem SDK (log tag "gpio").
//
// Each call checks its arguments first: an invalid one logs the call's
// failure text with -2 and returns -2 without calling the SDK. A failing
// SDK call logs and returns its result.
#pragma once

inline constexpr int kGpioMaxPin = 144;
inline constexpr int kGpioInput = 0;
inline constexpr int kGpioOutput = 1;
inline constexpr int kGpioPullNone = 0;
inline constexpr int kGpioPullKeeper = 3;
inline constexpr int kGpioBadArgument = -2;

// pin 0..144, direction 0 input / 1 output, level 0 or 1, pull 0..3.
int gpio_init(int pin, int direction, int level, int pull);
int gpio_deinit(int pin);
int gpio_setLevel(int pin, int level);
int gpio_setDirection(int pin, int direction);
