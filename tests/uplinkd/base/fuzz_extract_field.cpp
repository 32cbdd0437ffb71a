// Fuzz target: util_extractField with any reply, keys, counts, offsets and
// sizes. The field fits the destination of max+1 bytes (ASan sees any byte
// past it), is terminated and is a piece of the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uplinkd/base/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: startCount startOffset endCount endOffset max (signed bytes but
  // max), then "startKey \n endKey \n text"; an empty key is none.
  if (size < 5) return 0;
  int startCount = static_cast<std::int8_t>(data[0]);
  int startOffset = static_cast<std::int8_t>(data[1]);
  int endCount = static_cast<std::int8_t>(data[2]);
  int endOffset = static_cast<std::int8_t>(data[3]);
  std::size_t max = data[4];
  std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  std::size_t a = rest.find('\n');
  std::size_t b = a == std::string::npos ? std::string::npos : rest.find('\n', a + 1);
  if (b == std::string::npos) return 0;
  std::string startKey = rest.substr(0, a), endKey = rest.substr(a + 1, b - a - 1), text = rest.substr(b + 1);
  std::vector<char> out(max + 1, 'x');
  util_extractField(out.data(), text.c_str(), text.size(), startKey.empty() ? nullptr : startKey.c_str(),
                    startCount, startOffset, endKey.empty() ? nullptr : endKey.c_str(), endCount, endOffset, max);
  std::size_t n = strnlen(out.data(), out.size());
  if (n > max) __builtin_trap();
  if (n > 0 && text.find(std::string(out.data(), n)) == std::string::npos) __builtin_trap();
  return 0;
}
