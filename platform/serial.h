// Serial ports by their device path ("/dev/ttyS1"). The path is mapped
// through the device root; in the simulation it names a pseudo-terminal
// (a link to the slave side), and termios works on it as on a UART.
#pragma once

namespace platform {

// open() of the mapped path with `flags` (O_CLOEXEC is added). Returns the
// descriptor or -1 with errno set.
int serial_open(const char* device_path, int flags);

}  // namespace platform
