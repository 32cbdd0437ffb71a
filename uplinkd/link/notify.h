// Subscribing and requesting a binding_t record, with its resend timer
// (sent once, then every period at most kNotifyTries more times while the
// answer's handler has not acknowledged it).
#pragma once

#include <cstdint>

#include "uplinkd/tarnlib/tarnlib.h"

inline constexpr std::uint8_t kNotifyTries = 5;
inline constexpr std::uint8_t kNotifyMaxIndex = 25;

// Subscribes the record under the index and, with a timer, presets it
// (repeating, stopped) and registers it. 0; 902 no record or index >= 25;
// 1 subscription or timer failed.
int notify_init(binding_t* record, std::uint8_t index, tarnlib_resend* timer, std::uint64_t periodMs);
// Queues the record and, with a timer, starts it. 0; 902 no record; 1 failed.
int notify_request(binding_t* record, tarnlib_resend* timer);
