// Fuzz target: string2severity with any text and any length up to the
// text's: the threshold stays one of the eight levels.
#include <cstddef>
#include <cstdint>
#include <string>

#include "uplinkd/base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t length = data[0] % (text.size() + 2);  // sometimes past the text: its NUL
  if (length > text.size()) length = text.size();
  string2severity(text.c_str(), length);
  int level = log_getLevel();
  if (level < 0 || level > 7) __builtin_trap();
  return 0;
}
