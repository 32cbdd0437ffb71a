/*
 * Performs single register reads and writes on the I2C bus, opening it for each transfer and
 * closing it afterwards. i2c_transfer holds the transfer mutex for the whole sequence, while open,
 * close and each attempt take the bus mutex only briefly, leaving gaps in which i2c_lock can get
 * the bus. The descriptor in g_fd links these steps, and g_shutdown ends both the retries and the
 * pause between them.
 */
#include "uplinkd/mcu/i2c.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "protocol/mcu_regs.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/mcu/gpio.h"

namespace {

constexpr const char* kTag = "i2c";

std::mutex g_busMutex;
std::mutex g_transferMutex;
std::atomic<int> g_fd{-1};
std::atomic<bool> g_shutdown{false};
std::mutex g_pauseMutex;
std::condition_variable g_pauseCv;

// The pause after an attempt; cut short by i2c_shutdown.
void pause_after_attempt() {
  std::unique_lock<std::mutex> lock(g_pauseMutex);
  // The predicate is tested under the mutex that i2c_shutdown holds while setting the flag, so a
  // shutdown just before the wait is not missed; it also ignores spurious wake-ups.
  g_pauseCv.wait_for(lock, std::chrono::microseconds(platform::scaled_us(kI2cAttemptPauseMs * 1000)),
                     [] { return g_shutdown.load(); });
}

// The bus's descriptor when `length` bytes at `buf` may go over it; otherwise
// logs why not and returns the error (negative). Called under g_busMutex.
int transfer_fd(std::size_t length, const void* buf, const char* what, const char* null_line) {
  int fd = g_fd.load();
  if (fd < 0) {
    log_write(kTag, LOG_ERROR, "Issue with I2C file descriptor");
    return -3;
  }
  // The limit itself is refused: 255 bytes pass and 256 do not. A length of 0 passes if the buffer
  // is not null.
  if (length >= kI2cMaxLength) {
    log_write(kTag, LOG_ERROR, "%s too large: %d. Maximum: %d", what, static_cast<int>(length),
              static_cast<int>(kI2cMaxLength));
    return -1;
  }
  if (buf == nullptr) {
    log_write(kTag, LOG_ERROR, "%s", null_line);
    return -1;
  }
  return fd;
}

}  // namespace

int i2c_open() {
  std::lock_guard<std::mutex> lock(g_busMutex);
  gpio_deinit(kI2cBusPin);
  // An already open bus is reused, so a repeated call only releases the bus pin again.
  if (g_fd.load() < 0) {
    int fd = Ql_I2C_Init(mcuregs::kBusPath);
    if (fd < 0) {
      log_write(kTag, LOG_ERROR, "Failed to initialize");
      return -1;
    }
    g_fd.store(fd);
  }
  return 0;
}

int i2c_close() {
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_busMutex);
    rc = Ql_I2C_Deinit(g_fd.load());
    if (rc != 0) {
      log_write(kTag, LOG_ERROR, "Failed to deinitialize");
    } else {
      // The descriptor is forgotten only on success; after a failed close it stays, and the next
      // i2c_open goes on using it.
      g_fd.store(-1);
    }
    gpio_init(kI2cBusPin, kGpioInput, 0, kGpioPullNone);
  }
  return rc;
}

int i2c_write(std::uint8_t address, std::uint8_t reg, const std::uint8_t* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(g_busMutex);
  int fd = transfer_fd(length, data, "Command length", "Command is NULL");
  if (fd < 0) return fd;
  int rc = Ql_I2C_Write(fd, address, reg, data, static_cast<std::uint32_t>(length));
  if (rc != 0) log_write(kTag, LOG_ERROR, "Failed to write i2c %d@0x%x: %d", length > 0 ? data[0] : 0, address, rc);
  return rc;
}

int i2c_read(std::uint8_t address, std::uint8_t reg, std::uint8_t* buffer, std::size_t length) {
  std::lock_guard<std::mutex> lock(g_busMutex);
  int fd = transfer_fd(length, buffer, "Expected response", "Response buffer is NULL");
  if (fd < 0) return fd;
  int rc = Ql_I2C_Read(fd, address, reg, buffer, static_cast<std::uint32_t>(length));
  if (rc != 0) log_write(kTag, LOG_ERROR, "Failed to read i2c @0x%x: %d", address, rc);
  return rc;
}

void i2c_shutdown() {
  {
    std::lock_guard<std::mutex> lock(g_pauseMutex);
    g_shutdown.store(true);
  }
  g_pauseCv.notify_all();
}

// Holds the bus across several caller steps. The mutex is not recursive, so the holder must not
// call i2c_read, i2c_write or i2c_transfer before i2c_unlock, which has to come from the same
// thread.
void i2c_lock() {
  std::fputs("locking i2c\n", stderr);
  g_busMutex.lock();
}

void i2c_unlock() {
  std::fputs("unlocking i2c\n", stderr);
  g_busMutex.unlock();
}

int i2c_mapResult(int result) {
  switch (result) {
    case 0:
      return ERR_NONE;
    case -1:
      return ERR_INVALID;
    case -2:
    case -3:
      return ERR_COMM;
    case -4:
      return ERR_PERM;
    default:
      return ERR_UNDEFINED;
  }
}

int i2c_transfer(bool write, std::uint8_t address, std::uint8_t reg, std::uint8_t* buffer, std::size_t length) {
  std::lock_guard<std::mutex> lock(g_transferMutex);
  gpio_deinit(kI2cWakePin);
  i2c_open();
  // Stands as the result if shutdown prevents even the first attempt, which maps to ERR_COMM. A
  // failed open gives the same code, since each attempt then finds no descriptor.
  int rc = -3;
  int attempts = 0;
  while (attempts < kI2cAttempts && !g_shutdown.load()) {
    ++attempts;
    rc = write ? i2c_write(address, reg, buffer, length) : i2c_read(address, reg, buffer, length);
    // The pause precedes the success check, so a successful access also holds the bus open for it.
    // Eleven failures pause for 11 × 200 = 2200 ms in total.
    pause_after_attempt();
    if (rc == 0) break;
  }
  // Keeps the retry count printed below at 0 rather than -1 when no attempt was made.
  if (attempts == 0) attempts = 1;
  i2c_close();
  gpio_init(kI2cWakePin, kGpioInput, 0, kGpioPullNone);
  std::fprintf(stderr, "I2C %s %s after %d retries; addr:0x%x cmd:0x%x data:%d\n", write ? "write" : "read",
               rc == 0 ? "passed" : "failed", attempts - 1, address, reg,
               buffer != nullptr && length > 0 ? buffer[0] : 0);
  return i2c_mapResult(rc);
}
