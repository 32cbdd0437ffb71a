// Fuzz target: the payload decoders of the four directions. A message that
// decodes must encode again and decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/zel.h"

namespace {

uint8_t first[4096], second[4096];

template <typename M>
void roundtrip(const uint8_t* data, size_t size) {
  M m;
  const char* err;
  if (!zel_decode(data, size, &m, &err)) return;
  ssize_t n = zel_encode(m, first, sizeof first, &err);
  if (n < 0) __builtin_trap();
  M again;
  if (!zel_decode(first, static_cast<size_t>(n), &again, &err)) __builtin_trap();
  ssize_t k = zel_encode(again, second, sizeof second, &err);
  if (k != n || std::memcmp(first, second, static_cast<size_t>(n)) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundtrip<zel_ISP2MCU>(data, size);
  roundtrip<zel_MCU2ISP>(data, size);
  roundtrip<zel_ISP2Modem>(data, size);
  roundtrip<zel_Modem2ISP>(data, size);
  (void)zel_payload_is_secret(zel_direction::modem2isp, data, size);
  return 0;
}
