/*
 * Runs a mosquitto process for a test and follows it through its life. start() makes the client
 * certificates and picks a port, then launch() writes the configuration, spawns the child and
 * polls until it accepts a connection. restart() goes through launch() again with the folder, port
 * and ACL choice that start() stored, so start() has to come first.
 */
#include "tests/support/broker.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/cloud/certs.h"

namespace testsupport {
namespace {

// Completes a plain TCP connect and closes it at once; no TLS handshake takes place, so true means
// only that something listens on the port.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string mosquitto_path() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(p, X_OK) == 0) return p;
  return "mosquitto";
}

}  // namespace

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
  // back; 0 is returned if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Broker::launch() {
  std::string why;
  if (!simcloud::write_broker_conf(dir_, port_, &why, thing_acl_)) return false;
  if (!child_.start({mosquitto_path(), "-c", dir_ + "/mosquitto.conf"}, {}, dir_ + "/mosquitto.out")) return false;
  // Where the cloud's certificate maker finds the broker to reload its ACL.
  write_file(dir_ + "/mosquitto.pid", std::to_string(child_.pid()) + "\n");
  paused_ = false;
  // A child that exits early ends the wait at once, and the second running() check then turns that
  // into false.
  return wait_until([&] { return accepts(port_) || !child_.running(); }, std::chrono::seconds(20)) && child_.running();
}

bool Broker::start(const std::string& dir, bool thing_acl) {
  dir_ = dir;
  thing_acl_ = thing_acl;
  std::string why;
  if (!simcloud::make_client_cert(dir_, simcloud::kCameraClient, &why) ||
      !simcloud::make_client_cert(dir_, simcloud::kCloudClient, &why))
    return false;
  // The port may be taken between the probe and the broker's bind.
  for (int tries = 0; tries < 5; ++tries) {
    port_ = free_loopback_port();
    if (port_ != 0 && launch()) return true;
    child_.stop();
  }
  return false;
}

bool Broker::restart() {
  child_.stop();
  // The port stays the same here, so a failed launch is retried after 100 ms, up to 50 times.
  for (int tries = 0; tries < 50; ++tries) {
    if (launch()) return true;
    child_.stop();
    usleep(100 * 1000);
  }
  return false;
}

void Broker::kill() {
  if (!child_.running()) return;
  child_.signal(SIGKILL);
  child_.wait(std::chrono::seconds(10));
  paused_ = false;
}

void Broker::pause() {
  child_.signal(SIGSTOP);
  paused_ = true;
}

void Broker::resume() {
  child_.signal(SIGCONT);
  paused_ = false;
}

void Broker::stop() {
  // A stopped process does not act on SIGTERM until it is continued.
  if (paused_) resume();
  child_.stop();
}

std::string Broker::log() const { return read_file(dir_ + "/mosquitto.log"); }

int Broker::log_count(const std::string& text) const {
  std::string t = log();
  int n = 0;
  // Matches do not overlap: "aa" in "aaaa" counts 2.
  for (std::size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + text.size())) ++n;
  return n;
}

}  // namespace testsupport
