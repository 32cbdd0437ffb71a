// Pseudo-terminal pairs, the stand-in for UARTs in the simulation and tests.
//
// A PtyPair owns the master side and keeps one slave descriptor open, so
// the master never sees a hang-up while the device program reopens its
// port. Both sides start raw (no echo, no line discipline).
#pragma once

#include <string>

#include "platform/fd.h"

namespace platform {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;          // kept open; tests may read and write it directly
  std::string slave_path;  // "/dev/pts/N"
};

// Opens a raw pair. 0 or -1.
int pty_open(PtyPair& pair);

// Makes the device path (mapped through the device root, for example
// "/dev/ttyS1") a symbolic link to the pair's slave. Replaces an old link.
int pty_link(const PtyPair& pair, const char* device_path);

// The same at a host path. Beside the link goes its owner record
// (".<name>.pty": this process's id and start time and the slave's path),
// so a program tells a live link from one whose maker has ended (the pty
// number since given to someone else). 0 or -1.
int pty_link_host(const PtyPair& pair, const std::string& host_path);

// Removes a link made by pty_link_host and its record, when it still names
// the pair's slave (a link someone made since is left alone).
void pty_unlink_host(const PtyPair& pair, const std::string& host_path);

enum class PtyLinkState {
  kNone,   // nothing at the path
  kLive,   // a link to a pty whose maker still runs
  kStale,  // a link to a pty without a live maker: never to be opened
  kOther,  // not a link to a pty (a file, a device, a link elsewhere)
};
PtyLinkState pty_link_state(const std::string& host_path);

// Puts a terminal descriptor into raw mode. 0 or -1.
int make_raw(int fd);

}  // namespace platform
