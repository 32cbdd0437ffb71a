// A frame-level Modem for tests of camhub's Modem link: the other end of
// camhub's "/dev/ttyS0", speaking zel frames as uplinkd does
// (protocol/uplink_frame.h: zel_uplink_build_frame and zel_uplink_stuff to
// write, zel_uplink_rx_step and zel_uplink_check_frame to read), so no
// second codec exists.
//
//   testsupport::ModemPeer modem;
//   modem.open();                                  // pty linked at /dev/ttyS0
//   modem.send(msg);                               // a zel_Modem2ISP
//   zel_ISP2Modem got;
//   modem.receive(&got, std::chrono::seconds(2));  // next decoded message
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/isp_peer.h"
#include "protocol/uplink_frame.h"

namespace testsupport {

class ModemPeer : public PeerLine {
 public:
  int open(const char* device_path = "/dev/ttyS0") { return PeerLine::open(device_path); }

  // Frames and writes one message as uplinkd does. false on a failed write.
  bool send(const zel_Modem2ISP& msg);
  // Frames an already encoded payload (a member camhub does not know, for
  // example) and writes it.
  bool send_payload(const std::vector<std::uint8_t>& payload);
  // The bytes send() would write for msg (empty when it cannot be framed).
  std::vector<std::uint8_t> frame_bytes(const zel_Modem2ISP& msg);

  // The next message the ISP sent, within the time-out (real time). Frames
  // that fail the check or do not decode are skipped and counted.
  bool receive(zel_ISP2Modem* out, std::chrono::milliseconds timeout);
  // True when nothing decodable arrives within the time-out.
  bool silent(std::chrono::milliseconds timeout);
  unsigned dropped() const { return dropped_; }

 private:
  zel_uplink_rx rx_{};
  std::uint16_t counter_ = ZEL_UPLINK_COUNTER_START;
  unsigned dropped_ = 0;
};

}  // namespace testsupport
