// The wire relay: joins two pseudo-terminals, as a cable joins two UARTs,
// and damages the bytes on the way when told to.
//
// Side A and side B are each a pty whose slave is linked at a host path
// (for example WORLD/isp/dev/ttyS0 and WORLD/modem/dev/ttyHS0). Bytes read
// from A's master are written to B's master ("a2b") and the other way round
// ("b2a"). Per direction the relay can
//   - by rate (a seeded random number per byte): drop a byte, corrupt it
//     (XOR with a random non-zero value), delay it, or split the stream
//     (a pause between two writes); drops and corruptions come one byte at
//     a time, or in bursts of a mean length (line noise lasting longer than
//     a byte) with the same share of damaged bytes;
//   - by script, at a byte offset of the direction's stream: drop N bytes,
//     XOR one byte, delay, split, or insert bytes.
// Bytes keep their order; a delayed byte holds back the bytes behind it.
// Durations are device milliseconds (divided by SIM_SPEED).
//
// Commands (control socket and --script files; DIR is a2b, b2a or both):
//   rate DIR drop P | corrupt P | delay P MS | split P MS | burst N
//       burst N: drops and corruptions come in runs of N bytes on average
//       (geometric lengths; 1, the default, damages bytes one by one); P of
//       drop and corrupt stays the share of the bytes they damage
//   at DIR OFFSET drop N | corrupt XOR | delay MS | split MS | insert HEX
//       OFFSET counts the bytes read in that direction; "+N" is relative
//       to the bytes read so far
//   clear [DIR]      no more faults (rates and pending rules)
//   seed N           restarts the random sequence
//   stats [DIR]      counters: in out dropped corrupted delayed split inserted
//   pause DIR / resume DIR   hold the bytes of a direction (a cut cable)
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <deque>

#include "platform/fd.h"
#include "platform/pty.h"
#include "sim/common/loop.h"

namespace simwire {

enum Dir { kAtoB = 0, kBtoA = 1 };

struct DirStats {
  std::uint64_t in = 0, out = 0, dropped = 0, corrupted = 0, delayed = 0, split = 0, inserted = 0;
};

struct RelayOptions {
  std::string link_a;  // host path linked to side A's slave
  std::string link_b;
  std::uint64_t seed = 1;
};

class Relay {
 public:
  explicit Relay(RelayOptions opt);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Creates both ptys and their links. 0, or -1 with the reason in error().
  int open();
  const std::string& error() const { return error_; }

  // Relays until stop() is called. 0, or -1 on a failure of the ptys.
  int run();
  void stop();

  // One command (words as split by the control socket). True for success;
  // output or the error reason goes to `out`.
  bool command(const std::vector<std::string>& words, std::string& out);

  DirStats stats(Dir d);

 private:
  enum class Action { Drop, Corrupt, Delay, Split, Insert };
  struct Rule {
    std::uint64_t offset = 0;
    Action action = Action::Drop;
    std::uint64_t count = 0;  // drop: bytes; corrupt: XOR value; delay/split: ms
    std::vector<std::uint8_t> bytes;
  };
  struct Pending {
    std::int64_t release_us;  // device time
    std::uint8_t byte;
    bool break_before;        // a write ends before this byte
  };
  struct Direction {
    double drop = 0, corrupt = 0, delay = 0, split = 0;
    double burst = 1;               // mean length of a run of damaged bytes
    std::uint64_t burst_left = 0;   // bytes of the current run still to damage
    bool burst_drops = false;       // the current run drops (else corrupts)
    std::int64_t delay_ms = 0, split_ms = 0;
    std::vector<Rule> rules;
    std::uint64_t drop_left = 0;
    std::deque<Pending> queue;
    std::int64_t last_release_us = 0;
    bool paused = false;
    DirStats st;
  };

  void take(Dir d, const std::uint8_t* data, std::size_t n, std::int64_t now_us);
  void push(Direction& dir, std::uint8_t b, std::int64_t release_us, bool brk);
  int flush(Dir d, int out_fd, std::int64_t now_us, std::int64_t& next_us);
  bool set_rate(Direction& dir, const std::vector<std::string>& w, std::string& out);
  bool add_rule(Direction& dir, const std::vector<std::string>& w, std::string& out);
  bool damage_in_burst(Direction& dir, std::uint8_t& b);

  RelayOptions opt_;
  std::string error_;
  platform::PtyPair a_, b_;
  simctl::WakePipe wake_;
  std::mutex mu_;
  Direction dirs_[2];
  std::mt19937_64 rng_;
  bool stop_ = false;
};

// Parses "a2b", "b2a" or "both" into the list of directions.
bool parse_dirs(const std::string& s, std::vector<Dir>& out);

}  // namespace simwire
