// A pseudo-terminal whose slave is reachable under a chosen host path (a
// symbolic link), for the simulators that stand at the far end of a UART.
#pragma once

#include <string>

#include "platform/pty.h"

namespace simctl {

// Opens a raw pair, makes the master non-blocking and links `link_path`
// (a host path, parents created, an old link replaced) to the slave.
// `link_path` must lie inside the simulator's world (simworld::inside_world)
// and hold nothing but an old link. 0, or -1 with errno set (and the
// reason of a refusal in *why).
int open_linked_pty(platform::PtyPair& pair, const std::string& link_path, std::string* why = nullptr);

// Removes the link (when it is still this pair's) and closes the pair: a
// relay's links go when it ends.
void close_linked_pty(platform::PtyPair& pair, const std::string& link_path);

}  // namespace simctl
