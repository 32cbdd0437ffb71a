// i2ccmd: framed commands to the controller at address 0x11 of the ISP's
// I2C bus 2, and its one job, the Wi-Fi reset (GPIO 81 pulse and command
// 0x4005 until the controller acknowledges it).
//
// Frame (8 bytes, each field high byte first): head 0xC309, index (bit
// 0x4000: a 4-byte response follows; 0x8000: data follow), index_n (~index),
// end 0x55AA. The response word is read little-endian.
//
// The bus is reached through mcu_write / mcu_read / mcu_exit, which
// system_init binds to i2c_write / i2c_read / i2c_exit. The transfer
// buffers live between i2c_init and i2c_exit only: after a failed
// (re)initialisation every transfer fails at once, and i2c_exit may be
// called any number of times.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kI2cDevice = "/dev/i2c-2";
inline constexpr std::uint16_t kMcuAddress = 0x11;
inline constexpr int kI2cTimeout = 500;  // units of 10 ms
inline constexpr int kI2cRetries = 10;

inline constexpr std::uint16_t kZHead = 0xC309;
inline constexpr std::uint16_t kZEnd = 0x55AA;
inline constexpr std::uint16_t kZRespFollows = 0x4000;
inline constexpr std::uint16_t kZDataFollows = 0x8000;
inline constexpr std::uint16_t kZResetWifi = 0x4005;
inline constexpr std::uint32_t kZRespOk = 0x5AA5A55A;
inline constexpr int kResetAttempts = 9;
inline constexpr int kWifiGpio = 81;

struct ZCmd {
  std::uint16_t head;
  std::uint16_t index;
  std::uint16_t index_n;
  std::uint16_t end;
};

// 0 valid; 1 bad head, 2 bad end, 4 index_n not the complement of index.
int z_cmd_is_valid(const ZCmd& cmd);
// The response word's text ("OK", "Busy", "err: invalid head", ...,
// "Unknown").
const char* z_cmd_resp_to_string(std::uint32_t resp);
// The 8 bytes on the bus.
void z_cmd_encode(const ZCmd& cmd, std::uint8_t out[8]);

// Writes `text` to a sysfs file. 0 or -1 (printed).
int sys_write(const char* path, const char* text);

int i2c_init();
void i2c_exit();
// 8, or -1 (printed).
int i2c_write(const std::uint8_t* frame, int size);
// 4 (the caller's at most 8 bytes filled), or the failed transfer's
// negative result (printed).
int i2c_read(std::uint8_t* buffer, int length);

extern int (*mcu_write)(const std::uint8_t* frame, int size);
extern int (*mcu_read)(std::uint8_t* buffer, int length);
extern void (*mcu_exit)();

int system_init();
int z_cmd_send(std::uint16_t index, std::uint8_t* data, int length);
int z_cmd_reset_wifi();
