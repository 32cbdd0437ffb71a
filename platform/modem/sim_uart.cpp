// Modem SDK stand-in: the UART, over termios on the mapped device path.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/modem/sim_internal.h"
#include "platform/serial.h"

using modemsim::detail::Call;

namespace {

bool speed_of(std::uint32_t baud, speed_t* out) {
  struct {
    std::uint32_t baud;
    speed_t speed;
  } const table[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
                     {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (auto e : table) {
    if (e.baud == baud) {
      *out = e.speed;
      return true;
    }
  }
  return false;
}

int apply(int fd, const ST_UARTDCB& d) {
  platform::SerialSettings s;
  if (!speed_of(d.baudrate, &s.speed) || d.databit != 8 || (d.stopbit != 1 && d.stopbit != 2) ||
      d.parity > PB_EVEN || d.flowctrl > FC_HW) {
    return -1;
  }
  s.two_stop_bits = d.stopbit == 2;
  // Reads return what is there; the caller waits with select.
  s.vmin = 0;
  s.vtime = 0;
  if (platform::serial_configure(fd, s) != 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CRTSCTS);
  if (d.parity != PB_NONE) t.c_cflag |= PARENB | (d.parity == PB_ODD ? PARODD : 0);
  if (d.flowctrl == FC_HW) t.c_cflag |= CRTSCTS;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int Ql_UART_Open(const char* port, std::uint32_t baudrate, std::uint32_t flowctrl) {
  Call c("Ql_UART_Open", "%s,%u,%u", port != nullptr ? port : "(null)", static_cast<unsigned>(baudrate),
         static_cast<unsigned>(flowctrl));
  if (c.injected()) return c.done(c.code());
  if (port == nullptr) return c.done(-1);
  modemsim::detail::at_start_if_absent(port);
  int fd = platform::serial_open(port, O_RDWR | O_NOCTTY);
  if (fd < 0) return c.done(-1);
  if (fd == 0) {
    // Callers take 0 for a failure: move it out of the way.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    if (moved < 0) return c.done(-1);
    fd = moved;
  }
  ST_UARTDCB d{baudrate, 8, 1, PB_NONE, flowctrl};
  if (apply(fd, d) != 0) {
    ::close(fd);
    return c.done(-1);
  }
  // The Modem's UART starts empty when its program starts (the chip was
  // powered up or rebooted). The pty behind the path kept what the ISP sent
  // while no program had it open: those bytes never reached a real Modem.
  tcflush(fd, TCIFLUSH);
  return c.done(fd);
}

int Ql_UART_SetDCB(int fd, const ST_UARTDCB* dcb) {
  Call c("Ql_UART_SetDCB", "%d", fd);
  if (c.injected()) return c.done(c.code());
  if (fd < 1 || dcb == nullptr) return c.done(-1);
  return c.done(apply(fd, *dcb));
}

int Ql_UART_Close(int fd) {
  Call c("Ql_UART_Close", "%d", fd);
  if (c.injected()) return c.done(c.code());
  if (fd < 1) return c.done(-1);
  return c.done(::close(fd) == 0 ? 0 : -1);
}

}  // extern "C"
