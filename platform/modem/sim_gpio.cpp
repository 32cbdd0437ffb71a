// Modem SDK stand-in: GPIO lines. Every call is journaled; nothing touches
// the host. The lines that reach the ISP and the MCU (reset, boot select,
// power hold) tell the simulated MCU their level through its socket at the
// Modem's "/dev/i2c-2" when one listens there.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <poll.h>

#include "platform/devroot.h"
#include "platform/modem/sim_internal.h"
#include "protocol/mcu_regs.h"

namespace {

using modemsim::detail::Call;

constexpr int kMaxPin = 144;

// Level of each line driven as an output; guarded by the stand-in's lock.
std::map<int, int>& levels() {
  static std::map<int, int> m;
  return m;
}

bool wired(int pin) {
  return pin == mcuregs::kGpioIspReset || pin == mcuregs::kGpioIspBootSelect ||
         pin == mcuregs::kGpioMainPowerHold || pin == mcuregs::kGpioMcuReset;
}

// One 'G' packet (pin, level) to the MCU's socket; best effort.
void tell_mcu(int pin, int level) {
  const char* r = std::getenv("DEVICE_ROOT");
  if (r == nullptr || r[0] == '\0') return;
  std::string p = platform::path(mcuregs::kBusPath);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (p.size() >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::uint8_t req[5] = {'G', static_cast<std::uint8_t>(pin), 0, static_cast<std::uint8_t>(level), 0};
    if (::send(fd, req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 2000) > 0) {
        std::uint8_t ans[8];
        ssize_t n = ::recv(fd, ans, sizeof ans, 0);
        (void)n;
      }
    }
  }
  ::close(fd);
}

void drive(int pin, int level) {
  auto it = levels().find(pin);
  bool changed = it == levels().end() || it->second != level;
  levels()[pin] = level;
  if (changed && wired(pin)) tell_mcu(pin, level);
}

bool pin_ok(int pin) { return pin >= 0 && pin <= kMaxPin; }
bool bit_ok(int v) { return v == 0 || v == 1; }

}  // namespace

extern "C" {

int Ql_GPIO_Init(int pin, int direction, int level, int pull) {
  Call c("Ql_GPIO_Init", "%d,%d,%d,%d", pin, direction, level, pull);
  if (c.injected()) return c.done(c.code());
  if (!pin_ok(pin) || !bit_ok(direction) || !bit_ok(level) || pull < 0 || pull > 3) return c.done(-1);
  if (direction == 1) {
    drive(pin, level);
  } else {
    levels().erase(pin);
  }
  return c.done(0);
}

int Ql_GPIO_Uninit(int pin) {
  Call c("Ql_GPIO_Uninit", "%d", pin);
  if (c.injected()) return c.done(c.code());
  if (!pin_ok(pin)) return c.done(-1);
  levels().erase(pin);
  return c.done(0);
}

int Ql_GPIO_SetLevel(int pin, int level) {
  Call c("Ql_GPIO_SetLevel", "%d,%d", pin, level);
  if (c.injected()) return c.done(c.code());
  if (!pin_ok(pin) || !bit_ok(level)) return c.done(-1);
  drive(pin, level);
  return c.done(0);
}

int Ql_GPIO_SetDirection(int pin, int direction) {
  Call c("Ql_GPIO_SetDirection", "%d,%d", pin, direction);
  if (c.injected()) return c.done(c.code());
  if (!pin_ok(pin) || !bit_ok(direction)) return c.done(-1);
  return c.done(0);
}

}  // extern "C"
