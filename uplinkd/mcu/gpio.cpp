/*
 * Puts range checks and error logging in front of the SDK's GPIO calls. Each function keeps no
 * state and folds a rejected argument and an SDK failure into one result, so both take the same
 * logging path.
 */
#include "uplinkd/mcu/gpio.h"

#include "platform/modem/modem_sdk.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "gpio";

bool pin_ok(int pin) { return pin >= 0 && pin <= kGpioMaxPin; }
bool bit_ok(int v) { return v == 0 || v == 1; }

}  // namespace

int gpio_init(int pin, int direction, int level, int pull) {
  // The checks short-circuit, so the SDK is reached only when all four hold: pin 144 with pull 3
  // passes, while pin 145 or pull 4 gives -2.
  int rc = pin_ok(pin) && bit_ok(direction) && bit_ok(level) && pull >= 0 && pull <= 3
               ? Ql_GPIO_Init(pin, direction, level, pull)
               : kGpioBadArgument;
  if (rc != 0) log_write(kTag, LOG_ERROR, "initialize error - %d", rc);
  return rc;
}

int gpio_deinit(int pin) {
  int rc = pin_ok(pin) ? Ql_GPIO_Uninit(pin) : kGpioBadArgument;
  if (rc != 0) log_write(kTag, LOG_ERROR, "deinitialize error - %d", rc);
  return rc;
}

int gpio_setLevel(int pin, int level) {
  int rc = pin_ok(pin) && bit_ok(level) ? Ql_GPIO_SetLevel(pin, level) : kGpioBadArgument;
  if (rc != 0) log_write(kTag, LOG_ERROR, "set level error - %d", rc);
  return rc;
}

int gpio_setDirection(int pin, int direction) {
  int rc = pin_ok(pin) && bit_ok(direction) ? Ql_GPIO_SetDirection(pin, direction) : kGpioBadArgument;
  if (rc != 0) log_write(kTag, LOG_ERROR, "set direction error - %d", rc);
  return rc;
}
