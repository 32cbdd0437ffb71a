/*
 * Plays the far end of a serial link, over a pseudo-terminal pair it creates or a terminal it
 * attaches to; fd() picks between them, so the traffic code is the same for both. receive() hunts
 * for a start byte under the caller's deadline, then lets zel_modem_receive pull the rest of the
 * frame through a callback on the same descriptor. open() or attach() must succeed before any
 * traffic.
 */
#include "tests/support/isp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// One byte within the deadline: 1, 0 time-out, -1 error.
int read_byte(int fd, std::uint8_t* b, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative time-out would make poll block for ever. With 0, a byte that is already waiting
    // is still taken after the deadline.
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? 0 : -1;
    ssize_t n = ::read(fd, b, 1);
    if (n == 1) return 1;
    // Retries go back through poll with the time left worked out afresh, so they do not extend the
    // deadline. A read of 0 bytes falls through and counts as an error.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

struct Source {
  int fd;
  Clock::time_point deadline;
};

}  // namespace

int IspPeer::open(const char* device_path) {
  if (platform::pty_open(pair_) != 0) return -1;
  return platform::pty_link(pair_, device_path);
}

int IspPeer::attach(const std::string& host_path) {
  attached_.reset(::open(host_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!attached_.valid()) return -1;
  return platform::make_raw(attached_.get());
}

void IspPeer::close() {
  attached_.reset();
  pair_.master.reset();
  pair_.slave.reset();
}

int IspPeer::fd() const { return attached_.valid() ? attached_.get() : pair_.master.get(); }

bool IspPeer::send(const zel_ISP2Modem& msg) {
  zel_camhub_modem_tx tx;
  const char* err = nullptr;
  if (zel_isp_build(msg, tx, &err) != 0) return false;
  return zel_write_frame(fd(), tx.frame.data(), tx.frame_len, false) == static_cast<ssize_t>(tx.frame_len);
}

bool IspPeer::send_bytes(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool IspPeer::receive(zel_Modem2ISP* out, std::chrono::milliseconds timeout, zel_rx_info* info) {
  Source src{fd(), Clock::now() + timeout};
  zel_byte_source bytes{[](void* ctx, std::uint8_t* b) {
                          auto* s = static_cast<Source*>(ctx);
                          // A frame's bytes follow each other closely, as on the UART.
                          auto inFrame = Clock::now() + std::chrono::milliseconds(500);
                          // The later deadline wins: with 100 ms of the caller's time left, a byte
                          // inside a frame still gets 500 ms. A frame begun just before the
                          // time-out is therefore finished, and receive() may return later than
                          // asked.
                          return read_byte(s->fd, b, inFrame < s->deadline ? s->deadline : inFrame);
                        },
                        &src};
  zel_rx_info local;
  zel_rx_info* i = info != nullptr ? info : &local;
  for (;;) {
    std::uint8_t b = 0;
    int r = read_byte(src.fd, &b, src.deadline);
    if (r <= 0) return false;
    // Bytes outside a frame are passed over without raising dropped_.
    if (b != ZEL_START) continue;
    if (zel_modem_receive(bytes, nullptr, out, i) == 0) return true;
    ++dropped_;
  }
}

std::vector<std::uint8_t> IspPeer::read_bytes(std::size_t max, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> got;
  auto deadline = Clock::now() + timeout;
  std::uint8_t b = 0;
  while (got.size() < max && read_byte(fd(), &b, deadline) == 1) got.push_back(b);
  return got;
}

}  // namespace testsupport
