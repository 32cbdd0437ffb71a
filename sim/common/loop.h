// Pieces shared by the simulators' event loops and programs.
#pragma once

#include <functional>
#include <string>

#include "platform/fd.h"

namespace simctl {

// A pipe that wakes a poll() loop from another thread.
class WakePipe {
 public:
  int open();  // 0 or -1 with errno set
  void wake();
  void drain();
  int fd() const { return r_.get(); }

 private:
  platform::UniqueFd r_, w_;
};

// A SOCK_SEQPACKET Unix socket bound and listening at `path` (a file left
// there is removed first). An invalid fd with errno set when it fails.
platform::UniqueFd listen_seqpacket(const std::string& path, int backlog);

// Blocks SIGTERM and SIGINT (and ignores SIGPIPE) in the calling thread and
// the threads it starts later. Call first in main().
void block_stop_signals();

// Prints "ready", runs `run` until it returns, and calls `stop` (from a
// thread of its own) when SIGTERM or SIGINT arrives. Returns what `run`
// returned. Needs block_stop_signals() first.
int run_until_signal(const std::function<int()>& run, const std::function<void()>& stop);

}  // namespace simctl
