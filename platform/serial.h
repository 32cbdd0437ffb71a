// Serial ports by their device path ("/dev/ttyS1"). The path is mapped
// through the device root; in the simulation it names a pseudo-terminal
// (a link to the slave side), and termios works on it as on a UART.
#pragma once

#include <termios.h>

namespace platform {

// open() of the mapped path with `flags` (O_CLOEXEC is added). Returns the
// descriptor or -1 with errno set.
int serial_open(const char* device_path, int flags);

struct SerialSettings {
  speed_t speed = B115200;
  bool two_stop_bits = false;
  cc_t vmin = 0;   // bytes a read waits for
  cc_t vtime = 5;  // tenths of a second a read waits without data
};

// The ISP's MCU link ("/dev/ttyS1"): 8N2, reads return after 0.5 s without
// data. camhub's link and wdmd's one frame use it.
inline SerialSettings mcu_link_settings(speed_t speed = B115200) {
  SerialSettings s;
  s.speed = speed;
  s.two_stop_bits = true;
  s.vmin = 0;
  s.vtime = 5;
  return s;
}

// Raw 8-bit, no parity, receiver on, modem lines ignored, with the given
// speed, stop bits and read timing; applied at once (TCSANOW). 0 or -1.
int serial_configure(int fd, const SerialSettings& s);

}  // namespace platform
