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

// Puts a terminal descriptor into raw mode. 0 or -1.
int make_raw(int fd);

}  // namespace platform
