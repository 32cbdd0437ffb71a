// A mosquitto broker for a test: mutual TLS on a loopback port chosen at
// run time, with the cloud's test certificates of a folder, logging every
// packet to DIR/mosquitto.log. Started, killed, paused and ended by its own
// pid only.
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace testsupport {

class Broker {
 public:
  Broker() = default;
  ~Broker() { stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Makes the certificates (CA, server, the camera's and the cloud's
  // client certificates) in `dir` when missing and starts the broker on a
  // free port; true once it accepts connections. With `thing_acl` it keeps
  // the world's ACL (simcloud::write_broker_acl): each camera certificate
  // only its own topics.
  bool start(const std::string& dir, bool thing_acl = false);
  // Starts it again on the same port (after kill()).
  bool restart();
  // SIGKILL, and waits for the exit.
  void kill();
  // SIGSTOP / SIGCONT.
  void pause();
  void resume();
  void stop();
  bool running() { return child_.running(); }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string log() const;
  // Occurrences of `text` in the broker's log.
  int log_count(const std::string& text) const;

 private:
  bool launch();

  Child child_;
  std::string dir_;
  int port_ = 0;
  bool paused_ = false;
  bool thing_acl_ = false;
};

// A loopback TCP port that was free a moment ago.
int free_loopback_port();

}  // namespace testsupport
