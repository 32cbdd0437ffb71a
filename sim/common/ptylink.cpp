#include "sim/common/ptylink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/devroot.h"
#include "sim/common/world.h"

namespace simctl {

int open_linked_pty(platform::PtyPair& pair, const std::string& link_path, std::string* why) {
  // Only an old link of ours is replaced: never a file or a device node.
  if (!simworld::may_replace(link_path, false, why)) return -1;
  if (platform::pty_open(pair) != 0) return -1;
  int fl = ::fcntl(pair.master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(pair.master.get(), F_SETFL, fl | O_NONBLOCK) != 0) return -1;
  return platform::pty_link_host(pair, link_path);
}

void close_linked_pty(platform::PtyPair& pair, const std::string& link_path) {
  platform::pty_unlink_host(pair, link_path);
  pair = platform::PtyPair{};
}

}  // namespace simctl
