// I2C adapters ("/dev/i2c-N") for programs that talk to a chip on a bus.
//
// A target build opens the adapter and uses its ioctls (I2C_TIMEOUT,
// I2C_RETRIES, I2C_RDWR). A host build finds, at the mapped path, the
// socket of a simulated controller (sim/i2c): every call is one request
// packet and, except when the bus stops answering, one answer. A transfer
// the controller does not answer fails with ETIMEDOUT after the adapter's
// time-out (device time, scaled by SIM_SPEED; 1 s until one is set); the
// retry count applies to lost arbitration only, which the simulation does
// not produce.
//
// Packets on the host socket (SOCK_SEQPACKET), little-endian:
//   request  op(1) addr(2) len(2) data(len): op 'H' hello, 'T' time-out
//            (len = units of 10 ms), 'N' retries (len), 'W' write, 'R' read
//   answer   errno(4, 0 = success) data (the bytes read)
// A message holds at most 4096 bytes on the host.
#pragma once

#include <cstdint>

namespace platform {

struct I2cMessage {
  std::uint16_t addr = 0;  // 7-bit address
  bool read = false;
  std::uint8_t* buf = nullptr;
  std::uint16_t len = 0;
};

// The descriptor, or -1 with errno set.
int i2c_open(const char* device_path);
// 0 or -1 (errno set).
int i2c_set_timeout(int fd, int tens_of_ms);
int i2c_set_retries(int fd, int retries);
// One combined transfer of `n` messages: the number of messages done (n),
// or -1 with errno set.
int i2c_transfer(int fd, I2cMessage* msgs, int n);
int i2c_close(int fd);

}  // namespace platform
