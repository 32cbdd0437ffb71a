// The auxiliary ADC of the camera chip (the thermistor's channel).
//
// On the target these are open, ioctl, read and close on the maker's driver
// ("/dev/jz_adc_aux_0"). On a host build the mapped device path is a plain
// file of "key=value" lines that a test or the world writes:
//   sample=900      millivolts returned by each read
//   read=4          bytes a read returns: 4, or 0 (nothing read), or -1 (error)
//   request2=0      driver result of request 2 (set the reference voltage)
//   request0=0      driver result of request 0 (start)
//   request1=0      driver result of request 1 (stop)
//   power_gpio=8    the divider is fed from this GPIO line: while its value
//                   file ("/sys/class/gpio/gpioN/value") does not read 1, a
//                   read gives 0 mV (unpowered)
// A missing file is a missing device. Every call is appended to the file
// "<device>.calls" ("open", "request 2 1800", "read 900", "close"), so a test
// sees the order of the calls.
#pragma once

#include <cstdint>

namespace platform {

// Opens the device read-only: a descriptor, or -1 (errno set).
int adc_open(const char* mapped_path);
// Driver request `req` with `arg`: 0, or the driver's non-zero result.
int adc_request(int fd, unsigned long req, unsigned long arg);
// Reads one 32-bit sample: the bytes read (4), 0, or -1.
int adc_read(int fd, std::int32_t* value);
void adc_close(int fd);

}  // namespace platform
