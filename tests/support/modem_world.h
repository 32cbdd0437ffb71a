// The Modem in a world: lays out WORLD/modem as uplinkd needs it and starts
// uplinkd there, as a world starts camhub in WORLD/isp (DEVICE_ROOT set to
// the device root, the world's own IPC prefix). Its "/dev/ttyHS0" is a link
// to a pseudo-terminal: the wire relay's Modem end (WireRelay below, the
// sim/wire program joining WORLD/isp/dev/ttyS0 to WORLD/modem/dev/ttyHS0),
// or an IspPeer opened on it directly.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testsupport {

// /proc/mounts listing /usrdata read-write, /usrdata, /etc, /var/run, /usr/share,
// /version.txt, /dev and the world's program folder (/var/sim/bin) under
// the Modem's device root. true when done.
bool lay_out_modem_root(const std::string& modem_root);

// Starts the build's uplinkd in the foreground (-f, plus extra arguments)
// with DEVICE_ROOT = modem_root (and the "NAME=value" entries of env); its
// output goes to log_path when given.
bool start_uplinkd(Child& child, const std::string& modem_root, const std::vector<std::string>& extra = {},
                   const std::string& log_path = "", const std::vector<std::string>& env = {});

// Starts the Modem platform's monitoring process (sim/monitor) in
// modem_root, as the Modem's power starts it before uplinkd, with the
// world's pidof beside it; true once its FIFOs exist in "/tmp".
bool start_monitor(Child& child, const std::string& modem_root, const std::string& log_path = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts the build's cloudsim for the world (folder WORLD/cloud) and
// points WORLD/modem at it with sim/world/connect-cloud, as scripts/run-sim
// does: the cloud's CA trusted, uplinkd's API host its port, the data call
// `datacall` ("up" or "down"). true once done.
bool start_cloud(Child& child, const std::string& world, const std::string& datacall = "up",
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The wire relay between a world's two UARTs, run as the sim/wire program;
// start() returns once both links exist.
class WireRelay {
 public:
  bool start(const std::string& world, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string isp_end() const { return world_ + "/isp/dev/ttyS0"; }
  std::string modem_end() const { return world_ + "/modem/dev/ttyHS0"; }
  Child& child() { return child_; }

 private:
  std::string world_;
  Child child_;
};

}  // namespace testsupport
