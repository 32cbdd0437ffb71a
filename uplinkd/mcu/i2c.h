// The Modem's I2C bus to the MCU ("/dev/i2c-2", log tag "i2c").
//
// One register access is one i2c_transfer: under the transfer mutex it
// releases the wake pin 41, opens the bus, tries up to 11 times with 200 ms
// (device time) after every attempt, closes the bus and sets pin 41 up as
// an input again. The transfer mutex is always taken before the bus mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kI2cAttempts = 11;
inline constexpr int kI2cAttemptPauseMs = 200;
inline constexpr std::size_t kI2cMaxLength = 256;
inline constexpr int kI2cWakePin = 41;
inline constexpr int kI2cBusPin = 42;

// 0, or -1 ("Failed to initialize").
int i2c_open();
// 0, or the SDK's failure.
int i2c_close();
// The SDK's result; -3 without an open bus, -1 for a length of 256 or more
// or no buffer.
int i2c_write(std::uint8_t address, std::uint8_t reg, const std::uint8_t* data, std::size_t length);
int i2c_read(std::uint8_t address, std::uint8_t reg, std::uint8_t* buffer, std::size_t length);
// The bus mutex, for the wake pin pulse.
void i2c_lock();
void i2c_unlock();
// The daemon's shutdown: a running transfer makes no further attempt and
// new ones make none (they give 70).
void i2c_shutdown();
// 0 → 0; -1 → 902; -2, -3 → 70; -4 → 1; else -1.
int i2c_mapResult(int result);
// One register access with its retries: the mapped result of the last
// attempt.
int i2c_transfer(bool write, std::uint8_t address, std::uint8_t reg, std::uint8_t* buffer, std::size_t length);
