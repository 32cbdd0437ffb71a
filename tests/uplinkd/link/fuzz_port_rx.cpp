// Fuzz target: the ISP link port's receive state machine with its area
// hand-over, fed in reads of varying size, each frame released once taken.
#include <cstddef>
#include <cstdint>

#include "protocol/uplink_frame.h"
#include "uplinkd/link/uart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uart_resetAreas();
  const linkIoTable* io = getLinkIoTable();
  if (size > 0 && data[0] & 1) uart_getPort()->prepareReceive(0);
  size_t pos = 1;
  while (pos < size) {
    size_t chunk = 1 + data[pos - 1] % 64;
    if (chunk > size - pos) chunk = size - pos;
    size_t end = pos + chunk;
    while (pos < end) {
      pos += uart_rxFeed(data + pos, end - pos);
      const uint8_t* f = nullptr;
      uint16_t n = 0;
      if (io->getRxFrame(&f, &n)) {
        if (n > ZEL_UPLINK_RX_AREA) __builtin_trap();
        io->releaseRxFrame();
      }
    }
  }
  return 0;
}
