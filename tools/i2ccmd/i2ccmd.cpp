/*
 * Sends 8-byte command frames to the controller over I2C and repeats the Wi-Fi reset until one is
 * acknowledged. Control runs from z_cmd_reset_wifi through z_cmd_send to the mcu_* pointers, which
 * lead to the transfer functions sharing g_bus. system_init has to run first, because it fills
 * those pointers and opens the bus. A failed attempt is answered by closing and reopening the bus,
 * so g_bus may be empty between attempts and the transfer functions check for that.
 */
#include "tools/i2ccmd/i2ccmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/simtime.h"

namespace {

// The bus between i2c_init and i2c_exit.
struct Bus {
  int fd = -1;
  std::unique_ptr<platform::I2cMessage> msg;
  std::unique_ptr<std::uint8_t[]> buf;  // 8 bytes
};
Bus g_bus;

// All three parts are tested together, so a half-built bus counts as closed.
bool bus_ready() { return g_bus.fd >= 0 && g_bus.msg && g_bus.buf; }

}  // namespace

// Null until system_init runs; z_cmd_send calls through these pointers without testing them.
int (*mcu_write)(const std::uint8_t* frame, int size) = nullptr;
int (*mcu_read)(std::uint8_t* buffer, int length) = nullptr;
void (*mcu_exit)() = nullptr;

int z_cmd_is_valid(const ZCmd& cmd) {
  if (cmd.head != kZHead) return 1;
  if (cmd.end != kZEnd) return 2;
  // The cast matters: ~ works on a promoted int, so ~0x4005 is 0xFFFFBFFA and would never equal
  // the 16-bit 0xBFFA.
  if (static_cast<std::uint16_t>(~cmd.index) != cmd.index_n) return 4;
  return 0;
}

const char* z_cmd_resp_to_string(std::uint32_t resp) {
  switch (resp) {
    case 0x5AA5A55A: return "OK";
    case 0x80000001: return "Busy";
    case 0x80010002: return "err: invalid head";
    case 0x80020002: return "err: invalid end";
    case 0x80030002: return "err: invalid index";
    case 0x80040002: return "err: invalid index_n";
    default: return "Unknown";
  }
}

// Shifts rather than a memory copy fix the byte order whatever the host's. Index 0x4005 gives C3
// 09 40 05 BF FA 55 AA.
void z_cmd_encode(const ZCmd& cmd, std::uint8_t out[8]) {
  const std::uint16_t f[4] = {cmd.head, cmd.index, cmd.index_n, cmd.end};
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(f[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(f[i] & 0xFF);
  }
}

// Folds the two failure codes, -1 for the open and -2 for the write, into -1 after printing which
// step failed.
int sys_write(const char* path, const char* text) {
  int rc = platform::sysfs_write(path, text);
  if (rc == -1) {
    std::printf("open %s error: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (rc == -2) {
    std::printf("write %s error: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

int i2c_init() {
  i2c_exit();  // a second init never leaks the first
  int fd = platform::i2c_open(kI2cDevice);
  if (fd < 0) {
    std::printf("open %s failed:%s\n", kI2cDevice, std::strerror(errno));
    return -1;
  }
  if (platform::i2c_set_timeout(fd, kI2cTimeout) != 0) {
    std::printf("set i2c timeout failed:%s\n", std::strerror(errno));
    platform::i2c_close(fd);
    return -1;
  }
  if (platform::i2c_set_retries(fd, kI2cRetries) != 0) {
    std::printf("set i2c retries failed:%s\n", std::strerror(errno));
    platform::i2c_close(fd);
    return -1;
  }
  std::unique_ptr<platform::I2cMessage> msg(new (std::nothrow) platform::I2cMessage);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[8]);
  if (!msg || !buf) {
    std::printf("Allocation failed:%s\n", std::strerror(ENOMEM));
    platform::i2c_close(fd);
    return -1;
  }
  // The globals are set only once every step has succeeded; an earlier return closes the local fd
  // and leaves g_bus empty.
  g_bus.fd = fd;
  g_bus.msg = std::move(msg);
  g_bus.buf = std::move(buf);
  return 0;
}

void i2c_exit() {
  g_bus.msg.reset();
  g_bus.buf.reset();
  if (g_bus.fd >= 0) platform::i2c_close(g_bus.fd);
  // Resetting to -1 keeps a second call from closing the same descriptor number again.
  g_bus.fd = -1;
}

int i2c_write(const std::uint8_t* frame, int size) {
  // No system call has failed here, so errno is set by hand to give the message below a reason.
  if (!bus_ready()) errno = EBADF;
  // The bound of 8 is the size of g_bus.buf; a larger frame would overrun it.
  if (bus_ready() && size >= 0 && size <= 8) {
    std::memcpy(g_bus.buf.get(), frame, static_cast<std::size_t>(size));
    *g_bus.msg = {kMcuAddress, false, g_bus.buf.get(), static_cast<std::uint16_t>(size)};
    if (platform::i2c_transfer(g_bus.fd, g_bus.msg.get(), 1) == 1) return 8;
  } else if (bus_ready()) {
    errno = EINVAL;
  }
  std::printf("%s:%d write data error:%s\n", "i2c_write", 103, std::strerror(errno));
  return -1;
}

int i2c_read(std::uint8_t* buffer, int length) {
  int r = -1;
  if (bus_ready()) {
    *g_bus.msg = {kMcuAddress, true, g_bus.buf.get(), 8};
    // The transfer asks for 8 bytes whatever length is; length only limits how many are copied to
    // the caller.
    r = platform::i2c_transfer(g_bus.fd, g_bus.msg.get(), 1);
  }
  if (r < 0) {
    std::printf("%s:%d I2C: read error\n", "i2c_read", 132);
    return r;
  }
  int n = length < 0 ? 0 : (length > 8 ? 8 : length);
  std::memcpy(buffer, g_bus.buf.get(), static_cast<std::size_t>(n));
  return 4;
}

int system_init() {
  mcu_write = i2c_write;
  mcu_read = i2c_read;
  mcu_exit = i2c_exit;
  int rc = i2c_init();
  if (rc != 0) {
    std::printf("i2c init failed");
    return rc;
  }
  // Results are ignored, so a GPIO that is already exported, which the kernel refuses to export
  // again, does not stop the start-up.
  sys_write("/sys/class/gpio/export", "81");
  sys_write("/sys/class/gpio/gpio81/direction", "out");
  return 0;
}

int z_cmd_send(std::uint16_t index, std::uint8_t* data, int length) {
  ZCmd cmd{kZHead, index, static_cast<std::uint16_t>(~index), kZEnd};
  std::printf("CMD: head=%04x, index=%04x, index_n=%04x, end=%04x\n", cmd.head, cmd.index, cmd.index_n, cmd.end);
  if (int v = z_cmd_is_valid(cmd); v != 0) {
    std::printf("z_cmd_is_valid:%d\n", v);
    return -1;
  }
  std::uint8_t frame[8];
  z_cmd_encode(cmd, frame);
  // Success is exactly 8 here and exactly 4 for the response below, so any replacement bound to
  // the pointers must return the same values.
  int w = mcu_write(frame, 8);
  if (w != 8) {
    std::printf("%s: send error:%d\n", "z_cmd_send", w);
    return -1;
  }
  if ((index & kZRespFollows) != 0) {
    std::uint8_t r[8] = {};
    int n = mcu_read(r, 4);
    if (n != 4) {
      std::printf("%s: recv resp error:%d\n", "z_cmd_send", n);
      return -1;
    }
    // Low byte first, unlike the frame: 01 00 00 80 becomes 0x80000001, "Busy".
    std::uint32_t resp = static_cast<std::uint32_t>(r[0]) | static_cast<std::uint32_t>(r[1]) << 8 |
                         static_cast<std::uint32_t>(r[2]) << 16 | static_cast<std::uint32_t>(r[3]) << 24;
    if (resp != kZRespOk) {
      std::printf("%s: resp error:%s(0x%08x)\n", "z_cmd_send", z_cmd_resp_to_string(resp), static_cast<unsigned>(resp));
      return -1;
    }
    std::printf("resp:%s\n", "OK");
  }
  // Without the data bit the result is the write's 8; with it, the result of the data read.
  if ((index & kZDataFollows) == 0) return w;
  if (data == nullptr || length <= 0) {
    std::printf("%s: invalid data pointer\n", "z_cmd_send");
    return -1;
  }
  int n = mcu_read(data, length);
  if (n <= 0) {
    std::printf("%s: recv data err:%d\n", "z_cmd_send", n);
    return -1;
  }
  // At most the 8 bytes one read brings.
  int shown = length > 8 ? 8 : length;
  std::printf("data: ");
  for (int i = 0; i < shown; ++i) std::printf(" %02x", data[i]);
  std::printf("\n");
  return n;
}

int z_cmd_reset_wifi() {
  std::printf("%s()\n", "z_cmd_reset_wifi");
  int rc = -1;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    sys_write("/sys/class/gpio/gpio81/value", "1");
    platform::sleep_ms(10);
    sys_write("/sys/class/gpio/gpio81/value", "0");
    platform::sleep_ms(10);
    // 0x4005 has the response bit but not the data bit, so the null buffer is never used and
    // success means the controller answered OK.
    rc = z_cmd_send(kZResetWifi, nullptr, 0);
    if (rc >= 0) break;
    std::printf("z_cmd_send failed");
    i2c_exit();
    // The result is not needed: if reopening fails, the next attempt's write returns -1 and the
    // loop comes back here.
    i2c_init();
    platform::sleep_ms(50);
  }
  return rc;
}
