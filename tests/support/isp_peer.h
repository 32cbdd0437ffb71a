// A frame-level ISP for tests of the Modem's side of the ISP link: the
// other end of uplinkd's "/dev/ttyHS0", speaking zel frames as camhub does
// (protocol/link_frame.h: zel_isp_build to write, zel_modem_receive to
// read), so no second codec exists.
//
//   testsupport::IspPeer isp;
//   isp.open();                                  // pty linked at /dev/ttyHS0
//   isp.send(msg);                               // a zel_ISP2Modem
//   zel_Modem2ISP got;
//   isp.receive(&got, std::chrono::seconds(2));  // next decoded message
//
// attach() takes an existing terminal instead (for example the ISP's end of
// the wire relay, WORLD/isp/dev/ttyS0). Nothing here allocates per frame
// beyond the byte vectors the raw helpers return.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/pty.h"
#include "protocol/link_frame.h"

namespace testsupport {

class IspPeer {
 public:
  // A raw pty pair whose slave is linked at the device path (mapped through
  // the current DEVICE_ROOT). 0 or -1.
  int open(const char* device_path = "/dev/ttyHS0");
  // Opens an existing terminal (a host path) raw. 0 or -1.
  int attach(const std::string& host_path);
  // Ends the peer's side: the Modem's reads then see the line gone.
  void close();
  int fd() const;

  // Frames and writes one message as the ISP does. false on a failed write.
  bool send(const zel_ISP2Modem& msg);
  bool send_bytes(const std::vector<std::uint8_t>& bytes);

  // The next message the Modem sent, within the time-out (real time).
  // Frames that do not decode are skipped and counted in dropped().
  bool receive(zel_Modem2ISP* out, std::chrono::milliseconds timeout, zel_rx_info* info = nullptr);
  // Bytes that arrive within the time-out, at most max of them (returns
  // early once max bytes are there).
  std::vector<std::uint8_t> read_bytes(std::size_t max, std::chrono::milliseconds timeout);
  unsigned dropped() const { return dropped_; }

 private:
  platform::PtyPair pair_;
  platform::UniqueFd attached_;
  unsigned dropped_ = 0;
};

}  // namespace testsupport
