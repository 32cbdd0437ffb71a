/*
 * Gives event loops a wake-up pipe, a listening seqpacket socket and a stop on SIGTERM or SIGINT
 * that runs as ordinary code in its own thread.
 */
#include "sim/common/loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/unix_socket.h"

namespace simctl {

int WakePipe::open() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  r_.reset(p[0]);
  w_.reset(p[1]);
  return 0;
}

// The write end does not block: when the pipe is full the byte is dropped, but the loop has
// something to read anyway.
void WakePipe::wake() {
  char c = 1;
  (void)!::write(w_.get(), &c, 1);
}

void WakePipe::drain() {
  char buf[64];
  // Ends once the pipe is empty, since the read end does not block either.
  while (::read(r_.get(), buf, sizeof buf) > 0) {
  }
}

platform::UniqueFd listen_seqpacket(const std::string& path, int backlog) {
  ::unlink(path.c_str());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  if (platform::unix_bind(fd.get(), path) != 0 || ::listen(fd.get(), backlog) != 0) {
    // Closing the socket may change errno, so it is put back for the caller.
    int e = errno;
    fd.reset();
    errno = e;
  }
  return fd;
}

namespace {
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int run_until_signal(const std::function<int()>& run, const std::function<void()>& stop) {
  sigset_t set = stop_set();
  std::thread sig([&stop, set] {
    int s = 0;
    // Works while both signals are blocked in every thread; otherwise their default action could
    // end the process before stop() runs.
    sigwait(&set, &s);
    stop();
  });
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a waiting parent would not see "ready" yet.
  std::fflush(stdout);
  int rc = run();
  // Ends the signal thread when the loop ended by itself.
  if (rc != 0) kill(getpid(), SIGTERM);
  sig.join();
  return rc;
}

}  // namespace simctl
