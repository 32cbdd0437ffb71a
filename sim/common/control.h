// Control sockets of the simulated world.
//
// Every simulator (MCU, wire relay, ...) listens on a Unix stream socket in
// its world directory. A client sends one command per line: words separated
// by blanks ("set camera_state 4", "notify pir"). The server answers with
// zero or more output lines, each marked ". ", and a last line "ok" or
// "err <reason>".
// Simulators register their own words, so the vocabulary grows without
// touching this module.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace simctl {

// Handles one command. Returns true for "ok"; false for "err", with the
// reason in `out`. On success `out` holds the output lines (may be empty).
using Handler = std::function<bool(const std::vector<std::string>& words, std::string& out)>;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `socket_path` (an old socket there is replaced; mode 0600) and
  // serves it from a thread of its own. The name appears only once the
  // socket accepts connections (it is bound in a private folder beside it
  // and renamed). `socket_path` must lie inside the simulator's world
  // (simworld::inside_world) and hold nothing but an old socket. 0, or -1
  // with errno set (and the reason of a refusal in *why).
  int start(const std::string& socket_path, Handler handler, std::string* why = nullptr);
  void stop();

 private:
  void serve();

  std::string path_;
  Handler handler_;
  platform::UniqueFd listen_fd_;
  platform::UniqueFd wake_r_, wake_w_;
  std::thread thread_;
};

// Sends one command line and waits (bounded) for its answer.
// Returns 0 for "ok" (output lines in `out`), 1 for "err" (reason in `out`),
// -1 when the socket cannot be reached or the answer does not come.
int request(const std::string& socket_path, const std::string& line, std::string& out,
            int timeout_ms = 5000);

// Blank-separated words of a line.
std::vector<std::string> split_words(const std::string& line);

// Number parsing of command words: false when `s` is not entirely a number
// in range.
bool parse_u64(const std::string& s, unsigned long long& v);
bool parse_i64(const std::string& s, long long& v);
bool parse_double(const std::string& s, double& v);

}  // namespace simctl
