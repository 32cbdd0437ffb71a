// Fuzz target: AT replies as the receive thread collects them (in pieces
// whose sizes the input chooses) and the serving-cell parser over them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell_signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char buffer[kAtReplySize + 1];
  std::size_t length = 0;
  buffer[0] = '\0';
  std::size_t at = 0;
  while (at < size) {
    // The first byte of a piece is its length (0: the rest).
    std::size_t piece = data[at++];
    if (piece == 0 || piece > size - at) piece = size - at;
    at_replyAppend(buffer, &length, reinterpret_cast<const char*>(data + at), piece);
    at += piece;
    if (length > kAtReplySize || buffer[length] != '\0' || std::strlen(buffer) != length) std::abort();
  }
  std::int32_t rssi = 0, rsrp = 0;
  int rc = cell_parseQeng(buffer, &rssi, &rsrp);
  if (rc != 0 && rc != 1) std::abort();
  if ((rssi != kSignalNone && rssi >= 0) || (rsrp != kSignalNone && rsrp >= 0)) std::abort();
  if (rsrp != kSignalNone && rssi == kSignalNone) std::abort();
  std::int32_t n = cell_normalize(RAT_LTE, rssi, rsrp);
  if (n < -2 || n > 100) std::abort();
  // Also the whole input as one text.
  char* text = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(text, data, size);
  text[size] = '\0';
  cell_parseQeng(text, &rssi, &rsrp);
  std::free(text);
  return 0;
}
