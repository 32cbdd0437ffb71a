// The MCU's register map on the Modem's I2C bus, shared by uplinkd and the
// simulated MCU. Every access is one transfer of the register's length.
#pragma once

#include <cstdint>

namespace mcuregs {

inline constexpr const char* kBusPath = "/dev/i2c-2";
inline constexpr std::uint8_t kAddress = 0x26;  // 7-bit

inline constexpr std::uint8_t kFirstBoot = 0x01;       // read 1: 1 on the Modem's first boot
inline constexpr std::uint8_t kRevId = 0x07;           // write 1: the board's hardware revision id
inline constexpr std::uint8_t kVersion = 0x08;         // read 4: firmware version value
inline constexpr std::uint8_t kLedFirst = 0x10;        // write 1 each, 0x10..0x14: the LED record
inline constexpr std::uint8_t kLedCount = 5;
inline constexpr std::uint8_t kAliveWrite = 0x1A;      // write 1: a byte for the alive test
inline constexpr std::uint8_t kAliveEcho = 0x1B;       // read 1: the echo of 0x1A
inline constexpr std::uint8_t kInstantStatus = 0x20;   // read 1: 0..3; write 1: 1 enter, 0 leave low power
inline constexpr std::uint8_t kKeepAlive = 0x21;       // write 1: wake interval in minutes
inline constexpr std::uint8_t kMainStateWdt = 0x30;    // write 1: 0 disables
inline constexpr std::uint8_t kWdtTimer = 0x31;        // write 1: watchdog time-out

inline constexpr std::uint8_t kVersionLength = 4;

// Register 0x08 holds the version value most significant byte first.
inline void version_to_bytes(std::uint32_t v, std::uint8_t out[kVersionLength]) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t version_from_bytes(const std::uint8_t in[kVersionLength]) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

// The Modem GPIOs that reach the ISP and the MCU.
inline constexpr int kGpioIspReset = 2;
inline constexpr int kGpioIspBootSelect = 6;
inline constexpr int kGpioMainPowerHold = 24;
inline constexpr int kGpioMcuReset = 27;
// The Modem's wake line to the MCU: high as it sleeps, low as it wakes.
inline constexpr int kGpioMcuWake = 41;

}  // namespace mcuregs
