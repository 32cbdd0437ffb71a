#include "uplinkd/mcu/i2c_messages.h"

#include <random>

#include "protocol/mcu_regs.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/health/hwrev.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/status/location.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTag = "i2c_messages";

int write_byte(std::uint8_t reg, std::uint8_t value) {
  // The address of the by-value parameter is enough, because i2c_transfer finishes with the buffer
  // before it returns.
  return i2c_transfer(true, mcuregs::kAddress, reg, &value, 1);
}

int read_bytes(std::uint8_t reg, std::uint8_t* out, std::size_t length) {
  return i2c_transfer(false, mcuregs::kAddress, reg, out, length);
}

std::uint8_t random_byte() {
  static std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint8_t>(gen());
}

}  // namespace

// Writes a random byte to one register and expects it back from another. A fresh value for each
// check makes it unlikely that an echo left from an earlier one passes.
int i2cMessages_mcuAlive() {
  std::uint8_t sent = random_byte();
  std::uint8_t value = sent;
  int rc = write_byte(mcuregs::kAliveWrite, value);
  if (rc != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Failed sending I2C message: %d, mcuAlive", mcuregs::kAliveWrite);
    return rc;
  }
  // Starts as the complement of the sent byte, for example 0xA5 for 0x5A, so a read that leaves
  // the buffer untouched cannot look like a match.
  std::uint8_t echo = static_cast<std::uint8_t>(~sent);
  rc = read_bytes(mcuregs::kAliveEcho, &echo, 1);
  if (rc != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Failed receiving I2C message: %d, mcuAlive", mcuregs::kAliveEcho);
    return rc;
  }
  return echo == sent ? ERR_NONE : ERR_COMM;
}

int i2cMessages_sendRevId() {
  std::uint8_t id = 0;
  int rc = getHwRevId(&id);
  // Without a revision id nothing is written, and the lookup's own error goes back to the caller.
  if (rc != ERR_NONE) return rc;
  rc = write_byte(mcuregs::kRevId, id);
  if (rc != ERR_NONE) log_write(kTag, LOG_ERROR, "Failed sending I2C message: %d, revID", mcuregs::kRevId);
  return rc;
}

// On a failed read the output is still set, to 1, along with the error, so a caller may go on as
// for a first boot. A successful read counts as first boot only if the value is exactly 1; 2 gives
// 0.
int i2cMessages_isModemFirstBoot(std::uint8_t* firstBoot) {
  if (firstBoot == nullptr) return ERR_INVALID;
  std::uint8_t v = 0;
  int rc = read_bytes(mcuregs::kFirstBoot, &v, 1);
  if (rc != ERR_NONE) {
    *firstBoot = 1;
    log_write(kTag, LOG_WARNING, "Unable to read I2C_MSG_MODEM_FIRSTBOOT. Process it as a first boot");
    return rc;
  }
  *firstBoot = v == 1 ? 1 : 0;
  return ERR_NONE;
}

int i2cMessages_getInstantModeStatus(std::uint8_t* status) {
  if (status == nullptr) return ERR_INVALID;
  std::uint8_t v = 0;
  int rc = read_bytes(mcuregs::kInstantStatus, &v, 1);
  if (rc != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Failed receiving I2C message to get Instant Mode Status");
    return rc;
  }
  // Values 0 to 3 are accepted; a larger one counts as a communication error and leaves the
  // caller's status unchanged.
  if (v > 3) {
    log_write(kTag, LOG_ERROR, "Received invalid Instant Mode Status");
    return ERR_COMM;
  }
  *status = v;
  return ERR_NONE;
}

int i2cMessages_setKeepAliveInterval(int minutes) {
  // An interval that is negative or above the maximum is replaced by the fallback, not clamped to
  // the nearest limit. The log line shows the value actually sent.
  int sent = minutes > kKeepAliveMaxMinutes ? kKeepAliveFallbackMinutes : minutes;
  if (sent < 0) sent = kKeepAliveFallbackMinutes;
  int rc = write_byte(mcuregs::kKeepAlive, static_cast<std::uint8_t>(sent));
  if (rc == ERR_NONE) {
    log_write(kTag, LOG_INFO, "Sent I2C message to set keep alive interval: %dmin\n", sent);
  } else {
    log_write(kTag, LOG_ERROR, "Failed sending I2C message: %d, keepAlive", mcuregs::kKeepAlive);
  }
  return rc;
}

int i2cMessages_transitionLowPower(bool enter) {
  // Writes the same register that i2cMessages_getInstantModeStatus reads.
  int rc = write_byte(mcuregs::kInstantStatus, enter ? 1 : 0);
  if (rc != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Failed sending I2C message: %d, transition LowPower", mcuregs::kInstantStatus);
  }
  return rc;
}

// Writes one register per byte, record[i] going to kLedFirst + i, each as its own transfer. The
// first failure stops the loop with the earlier registers already changed and is reported as
// ERR_COMM whatever its cause; a count of 0 writes nothing and succeeds.
int i2cMessages_setStatusLed(const std::uint8_t* record, std::size_t count) {
  if (record == nullptr || count > mcuregs::kLedCount) return ERR_INVALID;
  for (std::size_t i = 0; i < count; ++i) {
    if (write_byte(static_cast<std::uint8_t>(mcuregs::kLedFirst + i), record[i]) != ERR_NONE) {
      log_write(kTag, LOG_ERROR, "Failed sending status led");
      return ERR_COMM;
    }
  }
  return ERR_NONE;
}

int i2cMessages_setMainStateWatchdog(std::uint8_t value) {
  int rc = write_byte(mcuregs::kMainStateWdt, value);
  if (rc != ERR_NONE) log_write(kTag, LOG_ERROR, "Failed sending I2C: setMainStateWatchdog");
  return rc;
}

int i2cMessages_resetWatchdogTimer(std::uint8_t value) {
  int rc = write_byte(mcuregs::kWdtTimer, value);
  if (rc != ERR_NONE) log_write(kTag, LOG_ERROR, "Failed sending I2C message: reset watchodog timer");
  return rc;
}

// The buffer must have room for kVersionLength bytes, since no size is passed in to check.
int i2cMessages_readMcuVersion(std::uint8_t* buffer) {
  if (buffer == nullptr) return ERR_INVALID;
  return read_bytes(mcuregs::kVersion, buffer, mcuregs::kVersionLength);
}

