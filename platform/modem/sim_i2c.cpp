// Modem SDK stand-in: the I2C bus. A bus opens the host's I2C seam at the
// device path (platform/i2c.h), where the simulated MCU serves its register
// map; every call is journaled.
#include <cerrno>
#include <set>
#include <vector>

#include "platform/i2c.h"
#include "platform/modem/sim_internal.h"

namespace {

using modemsim::detail::Call;

// Gives SDK callers register reads and writes on descriptors that Ql_I2C_Init opened. Reads and
// writes go through the same order: journal and injected failure, descriptor check, argument
// check, transfer, so an unknown descriptor is reported before a bad buffer. The size cap also
// keeps lengths inside the 16-bit message field: a full write is 4000 data bytes plus the register
// byte, 4001 in all.
constexpr std::uint32_t kMaxData = 4000;

// Descriptors opened by Ql_I2C_Init; guarded by the stand-in's lock.
std::set<int>& open_fds() {
  static std::set<int> s;
  return s;
}

int code_of_errno(int e) {
  switch (e) {
    case EREMOTEIO:
    case ENXIO:
      return QL_I2C_ENACK;
    case EBADF:
    case ENOTSOCK:
    case ENOTCONN:
      return QL_I2C_EFD;
    default:
      return QL_I2C_EBUS;
  }
}

}  // namespace

extern "C" {

int Ql_I2C_Init(const char* device) {
  Call c("Ql_I2C_Init", "%s", device != nullptr ? device : "(null)");
  if (c.injected()) return c.done(c.code());
  if (device == nullptr) return c.done(QL_I2C_EINVAL);
  int fd = platform::i2c_open(device);
  if (fd < 0) return c.done(QL_I2C_EBUS);
  open_fds().insert(fd);
  return c.done(fd);
}

int Ql_I2C_Deinit(int fd) {
  Call c("Ql_I2C_Deinit", "%d", fd);
  if (c.injected()) return c.done(c.code());
  // Erasing first makes a second Deinit of the same number fail instead of closing a descriptor
  // the host may have reused.
  if (open_fds().erase(fd) == 0) return c.done(QL_I2C_EFD);
  platform::i2c_close(fd);
  return c.done(0);
}

int Ql_I2C_Write(int fd, std::uint16_t addr, std::uint8_t reg, const std::uint8_t* data, std::uint32_t len) {
  Call c("Ql_I2C_Write", "%d,0x%x,0x%x,%u", fd, addr, reg, len);
  if (c.injected()) return c.done(c.code());
  if (open_fds().count(fd) == 0) return c.done(QL_I2C_EFD);
  if ((data == nullptr && len > 0) || len > kMaxData) return c.done(QL_I2C_EINVAL);
  std::vector<std::uint8_t> bytes;
  // Register number and data travel as one message, so they are joined in a buffer that outlives
  // the transfer; len 0 sends the register byte alone.
  bytes.push_back(reg);
  if (len > 0) bytes.insert(bytes.end(), data, data + len);
  platform::I2cMessage m;
  m.addr = addr;
  m.buf = bytes.data();
  m.len = static_cast<std::uint16_t>(bytes.size());
  if (platform::i2c_transfer(fd, &m, 1) < 0) return c.done(code_of_errno(errno));
  return c.done(0);
}

int Ql_I2C_Read(int fd, std::uint16_t addr, std::uint8_t reg, std::uint8_t* buf, std::uint32_t len) {
  Call c("Ql_I2C_Read", "%d,0x%x,0x%x,%u", fd, addr, reg, len);
  if (c.injected()) return c.done(c.code());
  if (open_fds().count(fd) == 0) return c.done(QL_I2C_EFD);
  if (buf == nullptr || len == 0 || len > kMaxData) return c.done(QL_I2C_EINVAL);
  std::uint8_t r = reg;
  // A one-byte write selects the register and the read follows it in the same transfer, so both
  // are handed over together.
  platform::I2cMessage m[2];
  m[0].addr = addr;
  m[0].buf = &r;
  m[0].len = 1;
  m[1].addr = addr;
  m[1].read = true;
  m[1].buf = buf;
  m[1].len = static_cast<std::uint16_t>(len);
  if (platform::i2c_transfer(fd, m, 2) < 0) return c.done(code_of_errno(errno));
  return c.done(0);
}

}  // extern "C"
