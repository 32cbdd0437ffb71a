// The MCU's registers at 0x26 (protocol/mcu_regs.h), one operation each
// (log tag "i2c_messages"). Every operation returns the mapped result of
// its transfers (70 for a communication failure); none retries beyond the
// transfer's own attempts.
#pragma once

#include <cstddef>
#include <cstdint>

// Keep-alive intervals above this are sent as 5 minutes.
inline constexpr int kKeepAliveMaxMinutes = 20;
inline constexpr int kKeepAliveFallbackMinutes = 5;

// A random byte to 0x1A, its echo from 0x1B: 0 the same, 70 different.
int i2cMessages_mcuAlive();
// The hardware revision id (its read failure is returned) to 0x07.
int i2cMessages_sendRevId();
// *firstBoot is 1 when 0x01 reads 1; a failed read counts as a first boot.
int i2cMessages_isModemFirstBoot(std::uint8_t* firstBoot);
// 0x20 into *status (untouched when the read fails); 70 for a value above 3.
int i2cMessages_getInstantModeStatus(std::uint8_t* status);
int i2cMessages_setKeepAliveInterval(int minutes);
int i2cMessages_transitionLowPower(bool enter);
// The record's bytes to 0x10, 0x11, ..., one transfer each: 70 at the
// first failure.
int i2cMessages_setStatusLed(const std::uint8_t* record, std::size_t count);
int i2cMessages_setMainStateWatchdog(std::uint8_t value);
int i2cMessages_resetWatchdogTimer(std::uint8_t value);
// The 4 bytes of 0x08 into buffer; 902 without one.
int i2cMessages_readMcuVersion(std::uint8_t* buffer);

