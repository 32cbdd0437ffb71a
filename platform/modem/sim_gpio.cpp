// Modem SDK stand-in: GPIO lines (levels only).
#include <map>
#include <string>

#include "platform/modem/sim_internal.h"

using modemsim::detail::Call;

namespace modemsim::detail {
namespace {

constexpr int kGpioMax = 144;

struct Line {
  bool initialised = false;
  int direction = 0;
  int level = 0;
};
std::map<int, Line> g_lines;

bool parse_pin(const std::string& text, int* pin) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *pin = std::stoi(text);
  return *pin <= kGpioMax;
}

}  // namespace

bool gpio_owns(const std::string& key) { return key.rfind("gpio.", 0) == 0; }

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
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax || (direction != 0 && direction != 1) || (level != 0 && level != 1) || pull < 0 ||
      pull > 3) {
    return c.done(-2);
  }
  auto& line = g_lines[pin];
  line.initialised = true;
  line.direction = direction;
  if (direction == 1) line.level = level;
  return c.done(0);
}

int Ql_GPIO_SetLevel(int pin, int level) {
  Call c("Ql_GPIO_SetLevel", "%d,%d", pin, level);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax || (level != 0 && level != 1)) return c.done(-2);
  auto it = g_lines.find(pin);
  if (it == g_lines.end() || !it->second.initialised || it->second.direction != 1) return c.done(-1);
  it->second.level = level;
  return c.done(0);
}

int Ql_GPIO_GetLevel(int pin) {
  Call c("Ql_GPIO_GetLevel", "%d", pin);
  if (c.injected()) return c.done(c.code());
  if (pin < 0 || pin > kGpioMax) return c.done(-2);
  return c.done(modemsim::detail::gpio_level(pin));
}

}  // extern "C"
