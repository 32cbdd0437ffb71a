// Fuzz target: uplinkd's receiver, frame check and ISP2Modem decoding.
#include <cstddef>
#include <cstdint>

#include "protocol/uplink_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zel_uplink_rx rx;
  for (size_t i = 0; i < size; ++i) {
    if (zel_uplink_rx_step(rx, data[i]) != zel_uplink_rx_event::frame) continue;
    // A completed frame must fit the receive area, because the check below is handed rx.len as the
    // number of bytes to look at there. A larger value traps, so the fuzzer reports it.
    if (rx.len > rx.area.size()) __builtin_trap();
    const uint8_t* payload;
    size_t n;
    if (zel_uplink_check_frame(rx.area.data(), rx.len, &payload, &n) != zel_uplink_check::ok) continue;
    zel_ISP2Modem m;
    const char* err;
    (void)zel_decode(payload, n, &m, &err);
  }
  return 0;
}
