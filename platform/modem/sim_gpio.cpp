// Modem SDK stand-in: GPIO lines (levels only). Nothing touches the host.
// The lines that reach the ISP and the MCU (reset, boot select, power hold, wake)
// tell the simulated MCU their level through its socket at the Modem's
// "/dev/i2c-2" when one listens there.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/devroot.h"
#include "platform/unix_socket.h"
#include "platform/modem/sim_internal.h"
#include "protocol/mcu_regs.h"

using modemsim::detail::Call;

namespace modemsim::detail {
namespace {

// The highest valid pin, inclusive. It fits the single pin byte of the packet tell_mcu sends.
constexpr int kGpioMax = 144;

// The level survives release and re-initialisation as an input; only gpio_reset forgets it.
struct Line {
  bool initialised = false;
  int direction = 0;
  int level = 0;
  bool driven = false;  // driven as an output since its last release
};
std::map<int, Line> g_lines;

bool parse_pin(const std::string& text, int* pin) {
  // At most three digits pass, so stoi cannot overflow; a sign or a space is refused too.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *pin = std::stoi(text);
  return *pin <= kGpioMax;
}

bool wired(int pin) {
  return pin == mcuregs::kGpioIspReset || pin == mcuregs::kGpioIspBootSelect ||
         pin == mcuregs::kGpioMainPowerHold || pin == mcuregs::kGpioMcuReset || pin == mcuregs::kGpioMcuWake;
}

// One 'G' packet (pin, level) to the simulated MCU's socket; best effort.
void tell_mcu(int pin, int level) {
  const char* r = std::getenv("DEVICE_ROOT");
  if (r == nullptr || r[0] == '\0') return;
  std::string p = platform::path(mcuregs::kBusPath);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (platform::unix_connect(fd, p) == 0) {
    // Pin 6 driven high is sent as 'G', 6, 0, 1, 0.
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

// A line driven to `level`: the MCU hears of a change on a wired line.
void drive(Line& line, int pin, int level) {
  // A fresh line driven to 0 already has level 0 but is not yet driven, so the MCU is told;
  // driving it to 0 again is silent. After a release the next drive is told again, whatever the
  // level.
  bool changed = line.level != level || !line.driven;
  line.level = level;
  line.driven = true;
  if (changed && wired(pin)) tell_mcu(pin, level);
}

}  // namespace

bool gpio_owns(const std::string& key) { return key.rfind("gpio.", 0) == 0; }

// Expects a key that gpio_owns accepted, as it cuts off the five characters of "gpio.". It sets
// the level as if from outside: the line need not be initialised and the MCU is not told.
bool gpio_set(const std::string& key, const std::string& value) {
  int pin = 0;
  if (!parse_pin(key.substr(5), &pin) || (value != "0" && value != "1")) return false;
  g_lines[pin].level = value == "1";
  return true;
}

std::string gpio_value(const std::string& key) {
  int pin = 0;
  if (!parse_pin(key.substr(5), &pin)) return "";
  return std::to_string(gpio_level(pin));
}

void gpio_reset() { g_lines.clear(); }

// Looks up without inserting, so reading an unknown pin leaves no entry behind.
int gpio_level(int pin) {
  auto it = g_lines.find(pin);
  return it == g_lines.end() ? 0 : it->second.level;
}

}  // namespace modemsim::detail

using modemsim::detail::g_lines;
using modemsim::detail::kGpioMax;

extern "C" {

int Ql_GPIO_Init(int pin, int direction, int level, int pull) {
  Call c("Ql_GPIO_Init", "%d,%d,%d,%d", pin, direction, level, pull);
  // An injected failure is decided before the arguments are checked, so its code wins even over a
  // bad pin, and the line stays unchanged.
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax || (direction != 0 && direction != 1) || (level != 0 && level != 1) || pull < 0 ||
      pull > 3) {
    return c.done(-2);
  }
  auto& line = g_lines[pin];
  line.initialised = true;
  line.direction = direction;
  if (direction == 1) {
    modemsim::detail::drive(line, pin, level);
  } else {
    // As an input the line ignores the level argument and keeps the level it had, for example one
    // set through its state key.
    line.driven = false;
  }
  return c.done(0);
}

int Ql_GPIO_SetLevel(int pin, int level) {
  Call c("Ql_GPIO_SetLevel", "%d,%d", pin, level);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax || (level != 0 && level != 1)) return c.done(-2);
  auto it = g_lines.find(pin);
  // A line known only through its state key is not initialised, so it gives -1 like an unknown
  // one; -2 is kept for bad arguments.
  if (it == g_lines.end() || !it->second.initialised || it->second.direction != 1) return c.done(-1);
  modemsim::detail::drive(it->second, pin, level);
  return c.done(0);
}

int Ql_GPIO_Uninit(int pin) {
  Call c("Ql_GPIO_Uninit", "%d", pin);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax) return c.done(-2);
  auto it = g_lines.find(pin);
  // Releasing a line that was never set up still succeeds.
  if (it != g_lines.end()) {
    it->second.initialised = false;
    it->second.driven = false;
  }
  return c.done(0);
}

int Ql_GPIO_SetDirection(int pin, int direction) {
  Call c("Ql_GPIO_SetDirection", "%d,%d", pin, direction);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax || (direction != 0 && direction != 1)) return c.done(-2);
  auto it = g_lines.find(pin);
  if (it == g_lines.end() || !it->second.initialised) return c.done(-1);
  // Only the direction is stored; after a switch to output the MCU hears nothing until a level is
  // set.
  it->second.direction = direction;
  return c.done(0);
}

int Ql_GPIO_GetLevel(int pin) {
  Call c("Ql_GPIO_GetLevel", "%d", pin);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax) return c.done(-2);
  // Needs no initialisation: an untouched line reads 0, and the errors found here are negative, so
  // they cannot be mistaken for a level.
  return c.done(modemsim::detail::gpio_level(pin));
}

}  // extern "C"
