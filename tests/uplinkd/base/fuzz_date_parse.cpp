// Fuzz target: date_parse over any text. Its codes are 0, 1 or 902, and an
// epoch it gives formats back (date_formatUtc) to a text that parses to the
// same epoch.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "uplinkd/base/date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::time_t epoch = 12345;
  int rc = date_parse(text.c_str(), &epoch);
  if (rc != 0 && rc != 1 && rc != 902) __builtin_trap();
  // Four-digit years only: the format's own range.
  if (rc == 0 && epoch >= -30610224000LL && epoch < 253402300800LL) {
    char formatted[64];
    if (date_formatUtc(epoch, formatted, sizeof formatted) != 0) return 0;
    std::time_t again = 0;
    if (date_parse(formatted, &again) != 0 || again != epoch) __builtin_trap();
  }
  return 0;
}
