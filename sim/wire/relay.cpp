/*
 * Reads bytes from one pty master, queues them with a release time and writes them to the other
 * master, applying faults on the way in. One loop in run() alternates between flushing what is due
 * and polling for more; take() decides each byte's fate as it is read, and flush() only honours
 * the times and breaks stored with it. open() must succeed before run(), which copies the
 * descriptors once at its start. Commands, stop() and the loop share the queues, rules and
 * counters under mu_, and a wake pipe interrupts a sleeping poll.
 */
#include "sim/wire/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/simtime.h"
#include "sim/common/control.h"
#include "sim/common/ptylink.h"

namespace simwire {

namespace {

constexpr std::size_t kMaxQueued = 1 << 16;  // stop reading a side while this much waits

bool parse_hex_bytes(const std::string& s, std::vector<std::uint8_t>& out) {
  if (s.empty() || s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    // A pair such as "4g" stops the conversion after one character, so end falls short and the
    // text is refused. "0aff" gives 10 and 255.
    if (end != pair + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

const char* dir_name(int d) { return d == kAtoB ? "a2b" : "b2a"; }

}  // namespace

bool parse_dirs(const std::string& s, std::vector<Dir>& out) {
  out.clear();
  if (s == "a2b") {
    out.push_back(kAtoB);
  } else if (s == "b2a") {
    out.push_back(kBtoA);
  } else if (s == "both") {
    out.push_back(kAtoB);
    out.push_back(kBtoA);
  } else {
    return false;
  }
  return true;
}

// The seed is read from opt_, which is declared before rng_ and so is already filled here.
Relay::Relay(RelayOptions opt) : opt_(std::move(opt)), rng_(opt_.seed) {}

Relay::~Relay() {
  simctl::close_linked_pty(a_, opt_.link_a);
  simctl::close_linked_pty(b_, opt_.link_b);
}

int Relay::open() {
  if (wake_.open() != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  std::string why_a;
  if (simctl::open_linked_pty(a_, opt_.link_a, &why_a) != 0) {
    error_ = "side a (" + opt_.link_a + "): " + (why_a.empty() ? std::strerror(errno) : why_a);
    return -1;
  }
  std::string why_b;
  if (simctl::open_linked_pty(b_, opt_.link_b, &why_b) != 0) {
    error_ = "side b (" + opt_.link_b + "): " + (why_b.empty() ? std::strerror(errno) : why_b);
    return -1;
  }
  return 0;
}

void Relay::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  // run() may be in a poll without a time-out and tests stop_ only at the top of its loop, so
  // setting the flag alone would not end it.
  wake_.wake();
}

DirStats Relay::stats(Dir d) {
  std::lock_guard<std::mutex> l(mu_);
  return dirs_[d].st;
}

void Relay::push(Direction& dir, std::uint8_t b, std::int64_t release_us, bool brk) {
  // Release times never decrease along the queue, which keeps the byte order and lets flush() look
  // at the front alone. After a byte due at 1050000 us, one read at 1010000 us is also released at
  // 1050000.
  release_us = std::max(release_us, dir.last_release_us);
  dir.last_release_us = release_us;
  dir.queue.push_back({release_us, b, brk});
}

// Burst faults: a run of damaged bytes starts at a clean byte with the
// probability that makes runs of mean length N damage the share P of all
// bytes (P = drop + corrupt); its length is geometric with mean N, and the
// whole run drops or corrupts, chosen by the two rates' shares. False when
// the byte is dropped.
bool Relay::damage_in_burst(Direction& dir, std::uint8_t& b) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // A run in progress is finished without consulting the rates again; new rates count from the
  // next clean byte.
  if (dir.burst_left == 0) {
    double p = std::min(1.0, dir.drop + dir.corrupt);
    if (p <= 0) return true;
    // With p = 0.1 and a mean run of 10 this is 0.1 / 9.1, about 0.011: on average 90 clean bytes
    // precede each run of 10, so 10 in 100 are damaged. The added p allows for a run that starts
    // right after another.
    double start = p >= 1 ? 1.0 : p / (dir.burst * (1 - p) + p);
    if (u(rng_) >= start) return true;
    // Scaling the random number by the sum gives each kind its share: drop 0.03 and corrupt 0.01
    // make three runs in four drop.
    dir.burst_drops = u(rng_) * (dir.drop + dir.corrupt) < dir.drop;
    std::geometric_distribution<std::uint64_t> len(1.0 / dir.burst);
    // The distribution starts at 0 and has mean N - 1, so adding 1 gives runs of at least one byte
    // with mean N.
    dir.burst_left = len(rng_) + 1;
  }
  dir.burst_left--;
  if (dir.burst_drops) {
    dir.st.dropped++;
    return false;
  }
  // Zero is left out because XOR with it would count a corruption that changed nothing.
  std::uniform_int_distribution<int> xv(1, 255);
  b = static_cast<std::uint8_t>(b ^ xv(rng_));
  dir.st.corrupted++;
  return true;
}

// The caller holds mu_. For each byte the scripted rules come first, then drops still owed, then
// random damage, then random delay and split; a dropped byte skips the remaining steps.
void Relay::take(Dir d, const std::uint8_t* data, std::size_t n, std::int64_t now_us) {
  Direction& dir = dirs_[d];
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> xv(1, 255);
  for (std::size_t i = 0; i < n; ++i) {
    // Dropped bytes are counted here too and inserted ones are not, so script offsets refer to the
    // stream as the sender wrote it.
    std::uint64_t idx = dir.st.in++;
    std::uint8_t b = data[i];
    std::int64_t release = now_us;
    bool brk = false;
    // Rules for the same offset apply in the order they were added, and each is erased once used.
    for (auto it = dir.rules.begin(); it != dir.rules.end();) {
      if (it->offset != idx) {
        ++it;
        continue;
      }
      switch (it->action) {
        case Action::Drop:
          // The current byte is the first to go: "drop 3" at offset 10 removes bytes 10, 11 and
          // 12. Overlapping drops add up.
          dir.drop_left += it->count;
          break;
        case Action::Corrupt:
          b = static_cast<std::uint8_t>(b ^ it->count);
          dir.st.corrupted++;
          break;
        case Action::Delay:
          release = std::max(release, now_us + static_cast<std::int64_t>(it->count) * 1000);
          dir.st.delayed++;
          break;
        case Action::Split:
          brk = true;
          // The pause runs from the previous byte's release if that is still ahead, so earlier
          // delays do not swallow it. With now at 1000000 us, the last release at 1050000 and a 20
          // ms split, the byte goes at 1070000.
          release = std::max(release, std::max(now_us, dir.last_release_us) + static_cast<std::int64_t>(it->count) * 1000);
          dir.st.split++;
          break;
        case Action::Insert:
          // Inserted bytes enter the queue ahead of the current byte and bypass the random faults.
          // They take the release time reached so far, so a delay rule added earlier for this
          // offset holds them back as well.
          for (std::uint8_t x : it->bytes) push(dir, x, release, false);
          dir.st.inserted += it->bytes.size();
          break;
      }
      it = dir.rules.erase(it);
    }
    // Scripted drops draw no random numbers and do not use up a burst.
    if (dir.drop_left > 0) {
      dir.drop_left--;
      dir.st.dropped++;
      continue;
    }
    if (dir.burst > 1) {
      if (!damage_in_burst(dir, b)) continue;
    } else {
      // A rate of zero draws no random number, so the sequence a seed produces depends on which
      // rates are set.
      if (dir.drop > 0 && u(rng_) < dir.drop) {
        dir.st.dropped++;
        continue;
      }
      if (dir.corrupt > 0 && u(rng_) < dir.corrupt) {
        b = static_cast<std::uint8_t>(b ^ xv(rng_));
        dir.st.corrupted++;
      }
    }
    if (dir.delay > 0 && u(rng_) < dir.delay) {
      release = std::max(release, now_us + dir.delay_ms * 1000);
      dir.st.delayed++;
    }
    if (dir.split > 0 && u(rng_) < dir.split) {
      brk = true;
      release = std::max(release, std::max(now_us, dir.last_release_us) + dir.split_ms * 1000);
      dir.st.split++;
    }
    push(dir, b, release, brk);
  }
}

// Writes what is due. Returns 1 when the output is full (wait for POLLOUT),
// 0 otherwise, -1 on a failure. next_us gets the next release time or -1.
int Relay::flush(Dir d, int out_fd, std::int64_t now_us, std::int64_t& next_us) {
  Direction& dir = dirs_[d];
  next_us = -1;
  // Leaving next_us at -1 means a paused direction sets no poll time-out; the wake sent by
  // "resume" gets it moving again.
  if (dir.paused) return 0;
  while (!dir.queue.empty() && dir.queue.front().release_us <= now_us) {
    std::uint8_t chunk[4096];
    std::size_t n = 0;
    for (const Pending& p : dir.queue) {
      // The n > 0 test lets a byte marked with a break open its own write; without it the chunk
      // would stay empty.
      if (n == sizeof chunk || p.release_us > now_us || (n > 0 && p.break_before)) break;
      chunk[n++] = p.byte;
    }
    ssize_t w = ::write(out_fd, chunk, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      return -1;
    }
    // Only the bytes the pty accepted leave the queue; the rest stay in front for the next
    // attempt.
    dir.queue.erase(dir.queue.begin(), dir.queue.begin() + w);
    dir.st.out += static_cast<std::uint64_t>(w);
    if (static_cast<std::size_t>(w) < n) return 1;
    // Ends this round even if the next byte is due, so the split stays visible as separate writes.
    // run() then sees a time already reached and polls without waiting.
    if (!dir.queue.empty() && dir.queue.front().break_before) break;
  }
  if (!dir.queue.empty()) next_us = dir.queue.front().release_us;
  return 0;
}

int Relay::run() {
  int src_fd[2] = {a_.master.get(), b_.master.get()};
  int dst_fd[2] = {b_.master.get(), a_.master.get()};
  bool blocked[2] = {false, false};
  for (;;) {
    std::int64_t next_us = -1;
    bool want_read[2];
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return 0;
      std::int64_t now = platform::mono_us();
      for (int d = 0; d < 2; ++d) {
        std::int64_t nx = -1;
        // A blocked direction is not written again until poll reports its output ready.
        int r = blocked[d] ? 1 : flush(static_cast<Dir>(d), dst_fd[d], now, nx);
        if (r < 0) {
          std::fprintf(stderr, "wire: write %s: %s\n", dir_name(d), std::strerror(errno));
          return -1;
        }
        blocked[d] = r == 1;
        if (nx >= 0 && !dirs_[d].paused && (next_us < 0 || nx < next_us)) next_us = nx;
        // A full queue takes the source out of the poll set, so further bytes wait in the pty.
        want_read[d] = dirs_[d].queue.size() < kMaxQueued;
      }
    }
    // Room for the wake pipe plus a source and a destination for each of the two directions.
    pollfd fds[5];
    int nf = 0;
    fds[nf++] = {wake_.fd(), POLLIN, 0};
    int idx_src[2] = {-1, -1}, idx_dst[2] = {-1, -1};
    for (int d = 0; d < 2; ++d) {
      if (want_read[d]) {
        idx_src[d] = nf;
        fds[nf++] = {src_fd[d], POLLIN, 0};
      }
      if (blocked[d]) {
        idx_dst[d] = nf;
        fds[nf++] = {dst_fd[d], POLLOUT, 0};
      }
    }
    int timeout = -1;
    if (next_us >= 0) {
      std::int64_t left = next_us - platform::mono_us();
      // Adding 1 makes up for the truncating division, so poll does not wake early and spin: 1500
      // us becomes 2 ms. A wait cut at 60 s just goes round the loop again.
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(platform::scaled_us(left) / 1000 + 1, 60000));
    }
    int n = ::poll(fds, static_cast<nfds_t>(nf), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents != 0) wake_.drain();
    for (int d = 0; d < 2; ++d) {
      // Errors and hang-ups also unblock, so that the next write meets the failure and reports it.
      if (idx_dst[d] >= 0 && (fds[idx_dst[d]].revents & (POLLOUT | POLLERR | POLLHUP))) blocked[d] = false;
      if (idx_src[d] < 0 || fds[idx_src[d]].revents == 0) continue;
      std::uint8_t buf[4096];
      ssize_t r = ::read(src_fd[d], buf, sizeof buf);
      if (r > 0) {
        std::lock_guard<std::mutex> l(mu_);
        take(static_cast<Dir>(d), buf, static_cast<std::size_t>(r), platform::mono_us());
      } else if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        std::fprintf(stderr, "wire: read %s: %s\n", dir_name(d), std::strerror(errno));
        return -1;
      }
    }
  }
}

bool Relay::set_rate(Direction& dir, const std::vector<std::string>& w, std::string& out) {
  // w: rate DIR KIND P [MS] | rate DIR burst N
  if (w.size() >= 3 && w[2] == "burst") {
    double n = 0;
    if (w.size() != 4 || !simctl::parse_double(w[3], n) || n < 1 || n > 1e6) {
      out = "usage: rate DIR burst N (1 <= N, the mean length of a run of damaged bytes)";
      return false;
    }
    dir.burst = n;
    // Ends the current run, so the new mean applies from the next byte.
    dir.burst_left = 0;
    return true;
  }
  double p = 0;
  if (w.size() < 4 || !simctl::parse_double(w[3], p) || p < 0 || p > 1) {
    out = "usage: rate DIR drop|corrupt P | delay|split P MS (0 <= P <= 1) | burst N";
    return false;
  }
  long long ms = 0;
  const std::string& kind = w[2];
  bool timed = kind == "delay" || kind == "split";
  if (timed && (w.size() != 5 || !simctl::parse_i64(w[4], ms) || ms < 0)) {
    out = "usage: rate DIR " + kind + " P MS";
    return false;
  }
  if (!timed && w.size() != 4) {
    out = "usage: rate DIR " + kind + " P";
    return false;
  }
  if (kind == "drop") {
    dir.drop = p;
  } else if (kind == "corrupt") {
    dir.corrupt = p;
  } else if (kind == "delay") {
    dir.delay = p;
    dir.delay_ms = ms;
  } else if (kind == "split") {
    dir.split = p;
    dir.split_ms = ms;
  } else {
    out = "unknown rate " + kind;
    return false;
  }
  return true;
}

bool Relay::add_rule(Direction& dir, const std::vector<std::string>& w, std::string& out) {
  // w: at DIR OFFSET ACTION [ARG]
  if (w.size() < 4) {
    out = "usage: at DIR OFFSET drop N|corrupt XOR|delay MS|split MS|insert HEX";
    return false;
  }
  Rule r;
  unsigned long long off = 0;
  bool rel = !w[2].empty() && w[2][0] == '+';
  if (!simctl::parse_u64(rel ? w[2].substr(1) : w[2], off)) {
    out = "bad offset " + w[2];
    return false;
  }
  r.offset = rel ? dir.st.in + off : off;
  // take() matches offsets by equality, so a rule behind the count would never fire. An offset
  // equal to the count is the next byte and is accepted: with 100 bytes read, "+0" means offset
  // 100.
  if (r.offset < dir.st.in) {
    out = "offset already passed (" + std::to_string(dir.st.in) + " bytes read)";
    return false;
  }
  const std::string& a = w[3];
  unsigned long long v = 0;
  if (a == "insert") {
    if (w.size() != 5 || !parse_hex_bytes(w[4], r.bytes)) {
      out = "usage: insert HEX (pairs of hex digits)";
      return false;
    }
    r.action = Action::Insert;
  } else {
    if (a == "split" && w.size() == 4) {
      v = 0;
    } else if (w.size() != 5 || !simctl::parse_u64(w[4], v)) {
      out = "usage: at DIR OFFSET " + a + " N";
      return false;
    }
    if (a == "drop") {
      r.action = Action::Drop;
    } else if (a == "corrupt") {
      if (v == 0 || v > 255) {
        out = "corrupt needs an XOR value 1..255";
        return false;
      }
      r.action = Action::Corrupt;
    } else if (a == "delay") {
      r.action = Action::Delay;
    } else if (a == "split") {
      r.action = Action::Split;
    } else {
      out = "unknown action " + a;
      return false;
    }
    r.count = v;
  }
  dir.rules.push_back(std::move(r));
  return true;
}

bool Relay::command(const std::vector<std::string>& w, std::string& out) {
  if (w.empty()) {
    out = "empty command";
    return false;
  }
  const std::string& c = w[0];
  std::vector<Dir> ds;
  // Held to the end, so the counters are read directly below; stats() would lock the same
  // non-recursive mutex again.
  std::lock_guard<std::mutex> l(mu_);
  if (c == "seed") {
    unsigned long long s = 0;
    if (w.size() != 2 || !simctl::parse_u64(w[1], s)) {
      out = "usage: seed N";
      return false;
    }
    rng_.seed(s);
    return true;
  }
  bool all_dirs = w.size() == 1 && (c == "clear" || c == "stats");
  if (all_dirs) {
    ds = {kAtoB, kBtoA};
  } else if (w.size() < 2 || !parse_dirs(w[1], ds)) {
    out = "a direction (a2b, b2a or both) is needed";
    return false;
  }
  if (c == "rate" || c == "at") {
    // Check on a copy first so that "both" changes both or neither.
    Direction probe;
    probe.st.in = dirs_[ds[0]].st.in;
    if (c == "rate" ? !set_rate(probe, w, out) : !add_rule(probe, w, out)) return false;
    for (Dir d : ds) {
      bool ok = c == "rate" ? set_rate(dirs_[d], w, out) : add_rule(dirs_[d], w, out);
      if (!ok) return false;
    }
  } else if (c == "clear") {
    for (Dir d : ds) {
      Direction& dir = dirs_[d];
      // Bytes already queued keep their release times and breaks, and the counters stay. A paused
      // direction is resumed as well.
      dir.drop = dir.corrupt = dir.delay = dir.split = 0;
      dir.rules.clear();
      dir.drop_left = 0;
      dir.burst = 1;
      dir.burst_left = 0;
      dir.paused = false;
    }
  } else if (c == "pause" || c == "resume") {
    for (Dir d : ds) dirs_[d].paused = c == "pause";
  } else if (c == "stats") {
    for (Dir d : ds) {
      const DirStats& s = dirs_[d].st;
      char line[256];
      std::snprintf(line, sizeof line,
                    "%s in=%llu out=%llu dropped=%llu corrupted=%llu delayed=%llu split=%llu inserted=%llu queued=%zu\n",
                    dir_name(d), static_cast<unsigned long long>(s.in), static_cast<unsigned long long>(s.out),
                    static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.corrupted),
                    static_cast<unsigned long long>(s.delayed), static_cast<unsigned long long>(s.split),
                    static_cast<unsigned long long>(s.inserted), dirs_[d].queue.size());
      out += line;
    }
  } else {
    out = "unknown command " + c;
    return false;
  }
  // Makes run() flush again and work out a new time-out, which a resumed direction needs.
  wake_.wake();
  return true;
}

}  // namespace simwire
