// The keep-alive message of the watchdog manager and its queue.
//
// camhub sends one WdmMessage of type 3 to "/wdm_mngr_queue" every 5 s;
// wdmd reads them and resets the camera processor when they stop. The queue
// is opened by whichever of the two comes first: read-write, created when
// missing (owner-only access), non-blocking, at most 3 messages of 36 bytes.
// Both programs run on the ISP, so the message travels in its own byte
// order; only its size and the first field matter.
#pragma once

#include <cstdint>

inline constexpr const char* kWdmQueueName = "/wdm_mngr_queue";
inline constexpr long kWdmQueueMaxMsg = 3;
inline constexpr int kWdmKeepAlive = 3;

struct WdmMessage {
  std::int32_t type;           // 3 = keep-alive, the only type
  std::uint8_t reserved[32];   // not read by wdmd; sent as 0
};
static_assert(sizeof(WdmMessage) == 36, "WdmMessage is 36 bytes");

inline constexpr long kWdmQueueMsgSize = static_cast<long>(sizeof(WdmMessage));
