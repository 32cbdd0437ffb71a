// Fuzzes the kernel command-line parser: any text, no crash, values within
// the limits the rest of camhub relies on.
#include <cstddef>
#include <cstdint>

#include "camhub/control/boot_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BootCmdline c = boot_cmdline_parse(reinterpret_cast<const char*>(data), size);
  if (c.multishot_present && (c.multishot < 1 || c.multishot > 3)) __builtin_trap();
  if (c.time_format_present && (c.time_format < 0 || c.time_format > 1)) __builtin_trap();
  if (c.kest_model_present && c.kest_model < 0) __builtin_trap();
  if (c.warn_pattern < 0 || c.warn_pattern > 1 || c.warn_closemech < 0 || c.warn_closemech > 2) __builtin_trap();
  if (c.warn_duration < 0 || c.warn_mtm < 0 || (c.warn_active != 0 && c.warn_active != 1)) __builtin_trap();
  return 0;
}
