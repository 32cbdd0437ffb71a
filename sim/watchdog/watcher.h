// The simulated hardware watchdog of the camera processor.
//
// A host build's watchdog seam (platform/watchdog.h) writes what the program
// does to "/dev/watchdog" under the ISP's device root, one line each: open,
// timeout N, feed, close. The watcher reads the record as it grows: an
// "open" arms the watchdog (time-out 60 s, the kernel's default, until a
// "timeout" line), every line other than "close" counts as a feed, and a
// "close" disarms it only after a magic close (the seam writes "close" for
// that alone). When no feed came for the time-out (device seconds, divided
// by SIM_SPEED as every wait is) the watchdog fires once: the ISP is reset,
// and the watcher waits for the next "open". A record that is emptied or
// replaced starts over disarmed (the ISP's power was cut).
#pragma once

#include <cstdint>
#include <string>

namespace simwdog {

struct Status {
  bool armed = false;
  int timeout_s = 60;
  std::uint64_t feeds = 0;   // since the last open
  std::uint64_t resets = 0;  // since the watcher started
};

class Watcher {
 public:
  explicit Watcher(std::string record_path) : path_(std::move(record_path)) {}

  // Reads what was written since the last call. `now_us` is the real
  // monotonic time (platform::real_mono_us). Returns true when the watchdog
  // fired at this call.
  bool step(std::int64_t now_us);

  const Status& status() const { return st_; }

 private:
  void line(const std::string& l, std::int64_t now_us);

  std::string path_;
  std::uint64_t offset_ = 0;
  std::uint64_t inode_ = 0;
  std::string partial_;
  Status st_;
  std::int64_t last_feed_us_ = 0;
};

}  // namespace simwdog
