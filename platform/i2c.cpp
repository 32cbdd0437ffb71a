#include "platform/i2c.h"
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef CAM_TARGET_PATHS
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#endif

#include "platform/devroot.h"
#include "platform/simtime.h"

namespace platform {

#ifdef CAM_TARGET_PATHS

int i2c_open(const char* device_path) { return ::open(device_path, O_RDWR | O_CLOEXEC); }

int i2c_set_timeout(int fd, int tens_of_ms) {
  return ioctl(fd, I2C_TIMEOUT, static_cast<unsigned long>(tens_of_ms)) < 0 ? -1 : 0;
}

int i2c_set_retries(int fd, int retries) {
  return ioctl(fd, I2C_RETRIES, static_cast<unsigned long>(retries)) < 0 ? -1 : 0;
}

int i2c_transfer(int fd, I2cMessage* msgs, int n) {
  std::vector<i2c_msg> m(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    m[i].addr = msgs[i].addr;
    m[i].flags = msgs[i].read ? I2C_M_RD : 0;
    m[i].len = msgs[i].len;
    // Read bytes land straight in the caller's buffer, so nothing is copied back after the ioctl.
    m[i].buf = msgs[i].buf;
  }
  i2c_rdwr_ioctl_data d{m.data(), static_cast<__u32>(n)};
  return ioctl(fd, I2C_RDWR, &d);
}

int i2c_close(int fd) { return ::close(fd); }

#else

namespace {

// The adapter's time-out per descriptor (units of 10 ms; the kernel's
// default is 1 s).
constexpr int kMaxFds = 1024;
constexpr std::size_t kMaxLen = 4096;  // bytes of one message
int g_timeout[kMaxFds];

// An unset entry or a descriptor outside the table gives 100 units, the 1 s default.
int timeout_of(int fd) { return fd >= 0 && fd < kMaxFds && g_timeout[fd] > 0 ? g_timeout[fd] : 100; }

// How long the answer to a request may take (real ms): a bus transfer has
// the adapter's time-out; the set-up requests are the local adapter's own
// and answer at once, so they get a fixed bound for a loaded machine.
int answer_wait_ms(int fd, char op) {
  // A time-out of 20 units is 200 ms of device time, which then goes through scaled_ms().
  if (op == 'W' || op == 'R') return static_cast<int>(scaled_ms(static_cast<std::int64_t>(timeout_of(fd)) * 10));
  return 10000;
}

// One request and its answer. Returns the answer's data length or -1.
int exchange(int fd, char op, std::uint16_t addr, std::uint16_t len, const std::uint8_t* data, std::uint8_t* in,
             std::size_t in_cap) {
  if (data != nullptr && len > kMaxLen) {
    errno = EINVAL;
    return -1;
  }
  std::uint8_t req[5 + kMaxLen];
  req[0] = static_cast<std::uint8_t>(op);
  req[1] = static_cast<std::uint8_t>(addr & 0xFF);
  req[2] = static_cast<std::uint8_t>(addr >> 8);
  // Low byte first: a length of 258 travels as 2, 1.
  req[3] = static_cast<std::uint8_t>(len & 0xFF);
  req[4] = static_cast<std::uint8_t>(len >> 8);
  std::size_t size = 5;
  if (data != nullptr) {
    std::memcpy(req + 5, data, len);
    size += len;
  }
  // The packet socket keeps message borders, so one send and one receive carry a whole message.
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
  if (::send(fd, req, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return -1;
  pollfd p{fd, POLLIN, 0};
  int r;
  // A signal restarts the wait with the full time-out.
  while ((r = ::poll(&p, 1, answer_wait_ms(fd, op))) < 0 && errno == EINTR) {
  }
  if (r < 0) return -1;
  if (r == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  std::uint8_t ans[4 + kMaxLen];
  ssize_t n = ::recv(fd, ans, sizeof ans, 0);
  if (n < 4) {
    errno = n == 0 ? ENXIO : EIO;
    return -1;
  }
  int err = ans[0] | ans[1] << 8 | ans[2] << 16 | ans[3] << 24;
  if (err != 0) {
    errno = err;
    return -1;
  }
  std::size_t got = static_cast<std::size_t>(n) - 4;
  // Set-up and write requests pass a capacity of 0, so data in their answers is dropped.
  if (got > in_cap) got = in_cap;
  if (in != nullptr) std::memcpy(in, ans + 4, got);
  return static_cast<int>(got);
}

}  // namespace

int i2c_open(const char* device_path) {
  std::string p = path(device_path);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (unix_connect(fd, p) != 0 || fd >= kMaxFds) {
    int e = fd >= kMaxFds ? EMFILE : errno;
    ::close(fd);
    errno = e == ECONNREFUSED ? ENOENT : e;
    return -1;
  }
  g_timeout[fd] = 0;
  if (exchange(fd, 'H', 0, 0, nullptr, nullptr, 0) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int i2c_set_timeout(int fd, int tens_of_ms) {
  if (exchange(fd, 'T', 0, static_cast<std::uint16_t>(tens_of_ms), nullptr, nullptr, 0) < 0) return -1;
  // Stored once the controller has accepted it, so a refused request keeps the old time-out.
  if (fd >= 0 && fd < kMaxFds) g_timeout[fd] = tens_of_ms;
  return 0;
}

int i2c_set_retries(int fd, int retries) {
  return exchange(fd, 'N', 0, static_cast<std::uint16_t>(retries), nullptr, nullptr, 0) < 0 ? -1 : 0;
}

int i2c_transfer(int fd, I2cMessage* msgs, int n) {
  // Messages go out one by one and the first failure stops the loop; those before it have already
  // been carried out.
  for (int i = 0; i < n; ++i) {
    I2cMessage& m = msgs[i];
    if (m.read) {
      int got = exchange(fd, 'R', m.addr, m.len, nullptr, m.buf, m.len);
      if (got < 0) return -1;
      // A read the chip ended early: the adapter reports it as not acknowledged.
      if (got < m.len) {
        errno = EREMOTEIO;
        return -1;
      }
    } else if (exchange(fd, 'W', m.addr, m.len, m.buf, nullptr, 0) < 0) {
      return -1;
    }
  }
  return n;
}

int i2c_close(int fd) {
  if (fd >= 0 && fd < kMaxFds) g_timeout[fd] = 0;
  return ::close(fd);
}

#endif

}  // namespace platform
