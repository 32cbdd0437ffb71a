// The hardware watchdog of the processor ("/dev/watchdog").
//
// A target build opens the device and uses its ioctls. A host build never
// touches the workstation's watchdog (an unfed one reboots the machine):
// "/dev/watchdog" under the device root is a record of what the program did,
// one line per operation, which the simulated world watches (sim/watchdog):
//   open <mono_ms>
//   timeout <seconds> <mono_ms>
//   feed <mono_ms>
//   close <mono_ms>      (only a magic close disarms; wdmd never sends one)
// <mono_ms> is the device monotonic time of the writer. The record must
// exist (the world lays it out), as the device node must on the camera.
#pragma once

namespace platform {

// Opens the watchdog read-write. The descriptor, or -1 with errno set.
int watchdog_open(const char* device_path = "/dev/watchdog");

// WDIOC_SETTIMEOUT and WDIOC_GETTIMEOUT. 0 or -1 (errno set).
int watchdog_set_timeout(int fd, int seconds);
int watchdog_get_timeout(int fd, int* seconds);

// Writes one zero byte (a feed). 0 or -1.
int watchdog_feed(int fd);

// Writes the magic close character 'V' and closes: the watchdog is
// disarmed. 0 or -1.
int watchdog_disarm_close(int fd);

}  // namespace platform
