// A realistic message of every member of the four directions, for the wire
// and size tests. `full` fills lists and strings to their realistic maximum
// (valid times, percentages, millivolts, current epochs).
#pragma once

#include "protocol/zel.h"

namespace zeltest {

// Sets which_payload = tag and fills the member; false when the direction
// has no member `tag`.
bool sample(zel_ISP2MCU* m, pb_size_t tag, bool full);
bool sample(zel_MCU2ISP* m, pb_size_t tag, bool full);
bool sample(zel_ISP2Modem* m, pb_size_t tag, bool full);
bool sample(zel_Modem2ISP* m, pb_size_t tag, bool full);

}  // namespace zeltest
