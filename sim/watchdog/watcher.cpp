/*
 * Follows a growing text record and turns its lines into an armed state with a deadline. Each
 * step() opens the path afresh, reads on from offset_, hands the complete lines to line() and only
 * then judges the deadline, so a feed already in the record counts first. The caller has to poll
 * step() with times from one clock.
 */
#include "sim/watchdog/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fd.h"
#include "platform/simtime.h"

namespace simwdog {

void Watcher::line(const std::string& l, std::int64_t now_us) {
  if (l.rfind("open", 0) == 0) {
    // An "open" while already armed restarts the deadline but keeps the feed count.
    if (!st_.armed) st_.feeds = 0;
    st_.armed = true;
    last_feed_us_ = now_us;
    return;
  }
  if (!st_.armed) return;
  if (l.rfind("close", 0) == 0) {
    st_.armed = false;
    return;
  }
  if (l.rfind("timeout ", 0) == 0) {
    int t = std::atoi(l.c_str() + 8);
    // atoi gives 0 for text that is no number; the old time-out then stands.
    if (t > 0) st_.timeout_s = t;
  } else if (l.rfind("feed", 0) == 0) {
    ++st_.feeds;
  }
  last_feed_us_ = now_us;
}

bool Watcher::step(std::int64_t now_us) {
  platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && fstat(fd.get(), &st) == 0) {
    // A new or truncated record starts over, disarmed: the ISP lost its
    // power (the simulated MCU empties the record when it cuts it).
    if (static_cast<std::uint64_t>(st.st_ino) != inode_ || static_cast<std::uint64_t>(st.st_size) < offset_) {
      if (inode_ != 0) st_.armed = false;
      inode_ = static_cast<std::uint64_t>(st.st_ino);
      offset_ = 0;
      partial_.clear();
    }
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd.get(), buf, sizeof buf, static_cast<off_t>(offset_))) > 0) {
      offset_ += static_cast<std::uint64_t>(n);
      partial_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t nl;
    // A line still without its newline waits in partial_ for a later call.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      line(partial_.substr(0, nl), now_us);
      partial_.erase(0, nl + 1);
    }
  }
  if (!st_.armed) return false;
  std::int64_t limit = platform::scaled_us(static_cast<std::int64_t>(st_.timeout_s) * 1000000);
  if (now_us - last_feed_us_ < limit) return false;
  st_.armed = false;
  ++st_.resets;
  return true;
}

}  // namespace simwdog
