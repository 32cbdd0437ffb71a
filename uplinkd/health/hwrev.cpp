/*
 * Turns the board's ADC voltage into a revision id by counting the ascending thresholds it
 * reaches.
 */
#include "uplinkd/health/hwrev.h"

#include <array>

#include "platform/modem/modem_sdk.h"
#include "uplinkd/base/errors.h"

namespace {

constexpr int kHwRevAdcChannel = 1;
// Lowest reading of each id above 1, in millivolts.
constexpr std::array<int, 14> kHwRevThresholds{100, 400, 600, 900, 1100, 1280, 1580, 1770, 2000, 2280, 2585, 2790, 3033, 3505};

}  // namespace

std::uint8_t hwRevIdOfReading(int millivolts) {
  if (millivolts < 0) return 0;
  unsigned id = 1;
  for (int threshold : kHwRevThresholds) {
    // 250 mV reaches 100 but not 400 and gives id 2; from 3505 mV on all 14 are reached, giving
    // 15.
    if (millivolts < threshold) break;
    ++id;
  }
  return static_cast<std::uint8_t>(id > 15 ? 15 : id);
}

int getHwRevId(std::uint8_t* id) {
  if (id == nullptr) return ERR_INVALID;
  int reading = ql_adc_show(kHwRevAdcChannel);
  *id = hwRevIdOfReading(reading);
  return reading < 0 ? ERR_PERM : ERR_NONE;
}
