// Fuzzes the configuration file parser; whatever it accepts must format
// and parse back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "camhub/control/config_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConfigValues v = config_defaults();
  ConfigParseResult r = config_parse_text(reinterpret_cast<const char*>(data), size, v);
  if (r.status == 0 && config_password_ok(v.password)) {
    std::string text = config_format_text(v);
    if (text.empty()) __builtin_trap();
    ConfigValues back = config_defaults();
    if (config_parse_text(text.data(), text.size(), back).status != 0) __builtin_trap();
    if (std::memcmp(back.number, v.number, sizeof v.number) != 0 || std::strcmp(back.password, v.password) != 0)
      __builtin_trap();
  }
  return 0;
}
