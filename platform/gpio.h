// GPIO lines through the sysfs files of the kernel ("/sys/class/gpio/...").
//
// The paths go through the device root, so on the host they are plain files.
// There, exporting a line creates its gpioN folder (direction "in", value 0)
// as the kernel would, and every operation is appended to the record
// "/var/sim/gpio.log" ("<mono_us> <pin> <op> <arg>") so that tests and the
// simulated world can check what the camera did and when.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Each returns 0, or -1 when the sysfs file could not be written.
int gpio_export(int pin);
int gpio_set_direction(int pin, const char* dir);  // "in" or "out"
int gpio_write(int pin, int value);                 // 0 or 1

// Writes `text` to a sysfs file by its device path, for programs that
// drive sysfs themselves ("/sys/class/gpio/export", ".../gpio81/value").
// On the host, writing a number to "/sys/class/gpio/export" makes the
// line's folder as gpio_export() does, and writes to a line's "direction"
// or "value" are recorded as above. 0; -1 when the file cannot be opened,
// -2 when the write fails (errno set).
int sysfs_write(const char* abs_path, const char* text);

// The line's value file: 0 or 1, or -1 when it cannot be read.
int gpio_read(int pin);

struct GpioEvent {
  std::int64_t t_us;  // device monotonic time (mono_us)
  int pin;
  std::string op;     // "export", "direction" or "value"
  std::string arg;    // "out", "1", ...
};

// The recorded operations, oldest first (host builds; empty on a target).
std::vector<GpioEvent> gpio_events();

}  // namespace platform
