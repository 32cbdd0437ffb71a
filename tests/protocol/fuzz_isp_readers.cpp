// Fuzz target: a link loop over arbitrary bytes, with the ISP's MCU reader
// (default), the ISP's Modem reader (ZEL_FUZZ_MODEM) or the simulated MCU's
// reader of ISP frames (ZEL_FUZZ_MCU_SIDE).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/link_frame.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int next(void* ctx, uint8_t* b) {
  auto* in = static_cast<Input*>(ctx);
  if (in->pos >= in->size) return 0;
  *b = in->data[in->pos++];
  return 1;
}

void line(void* ctx, zel_log_level, const char* text) { *static_cast<size_t*>(ctx) += std::strlen(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  zel_byte_source src{next, &in};
  size_t logged = 0;
  zel_log_sink sink{line, &logged};
  uint8_t b;
  while (src.read(src.ctx, &b) == 1) {
    if (b != ZEL_START) continue;
    zel_rx_info info;
#if defined(ZEL_FUZZ_MODEM)
    zel_Modem2ISP m;
    if (zel_modem_receive(src, &sink, &m, &info) == 0) (void)zel_tag_name(zel_direction::modem2isp, m.which_payload);
#elif defined(ZEL_FUZZ_MCU_SIDE)
    zel_ISP2MCU m;
    if (zel_mcu_side_receive(src, &sink, &m, &info) == 0) (void)zel_tag_name(zel_direction::isp2mcu, m.which_payload);
#else
    zel_MCU2ISP m;
    if (zel_mcu_receive(src, &sink, &m, &info) == 0) (void)zel_tag_name(zel_direction::mcu2isp, m.which_payload);
#endif
  }
  return 0;
}
