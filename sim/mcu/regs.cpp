/*
 * Answers bus and pin requests that arrive as packets on a local socket, so the other side sees a
 * register map with faults that can be injected. One thread polls the wake pipe, the listener and
 * the clients, and handle() turns each received packet into changes of registers, lines and
 * journal. The control command and the accessors reach the same state from other threads, so mu_
 * guards it. start() must succeed before stop() has anything to end.
 */
#include "sim/mcu/regs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/mcu_regs.h"
#include "sim/common/loop.h"
#include "sim/mcu/sim.h"

namespace simmcu {

namespace {

constexpr std::size_t kMaxJournal = 4000;
// Five header bytes (op, address, length, both numbers low byte first) and up to 4096 bytes of
// payload. Longer packets are cut by recv, so a write's length no longer matches and it gets
// EINVAL.
constexpr std::size_t kMaxPacket = 5 + 4096;

std::string hex(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char t[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X", b[i]);
    s += t;
  }
  return s;
}

std::string hex2(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%02X", v & 0xFF);
  return t;
}

// A reply is the error number as four bytes, low byte first, then the data: 121 goes out as 79 00
// 00 00. A read may ask for up to 65535 bytes, so the clamp keeps the copy inside the buffer.
void answer(int fd, int err, const std::uint8_t* data = nullptr, std::size_t n = 0) {
  std::uint8_t out[4 + 4096];
  if (n > 4096) n = 4096;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(err) >> (8 * i));
  if (n != 0) std::memcpy(out + 4, data, n);
  ::send(fd, out, 4 + n, MSG_NOSIGNAL);
}

bool parse_long(const std::string& s, int base, long long& out) {
  // strtoll would accept an empty string as 0 with no error, so it is refused here. On failure the
  // caller's value may still have been overwritten.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

}  // namespace

Registers::~Registers() { stop(); }

int Registers::start(const std::string& socket_path) {
  path_ = socket_path;
  listen_ = simctl::listen_seqpacket(path_, 16);
  if (!listen_.valid()) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  wake_r_.reset(p[0]);
  wake_w_.reset(p[1]);
  // Set only once socket and pipe exist; after a failed start, stop() returns at once.
  started_ = true;
  thread_ = std::thread([this] { serve(); });
  return 0;
}

void Registers::stop() {
  // The exchange lets one caller through, so an explicit stop() followed by the destructor joins
  // once. The byte in the pipe is needed because the thread polls without a timeout.
  if (!started_ || stop_.exchange(true)) return;
  char c = 1;
  (void)!::write(wake_w_.get(), &c, 1);
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void Registers::install(Sim& sim) {
  sim.add_command("i2c",
                  "i2c set KEY V | get REG | fault KIND [count=N] | fault clear | lines | journal [N]: the "
                  "Modem's register map",
                  [this](const std::vector<std::string>& w, std::string& out) {
                    // Drops the leading "i2c", so command() finds the verb at w[0]. The lambda
                    // holds this object, which must outlive its use.
                    return command(std::vector<std::string>(w.begin() + 1, w.end()), out);
                  });
}

bool Registers::command(const std::vector<std::string>& w, std::string& out) {
  std::lock_guard<std::mutex> lk(mu_);
  long long v = 0;
  if (w.size() == 3 && w[0] == "set") {
    // Handled before the other keys because it is a 32-bit hex number, while they are single bytes
    // in any C notation.
    if (w[1] == "version") {
      if (!parse_long(w[2], 16, v) || v < 0 || v > 0xFFFFFFFFLL) return out = "bad value", false;
      version_ = static_cast<std::uint32_t>(v);
      return out = "ok\n", true;
    }
    if (!parse_long(w[2], 0, v) || v < 0 || v > 255) return out = "bad value", false;
    auto b = static_cast<std::uint8_t>(v);
    if (w[1] == "firstboot") {
      first_boot_ = b;
    } else if (w[1] == "status") {
      status_ = b;
    } else if (w[1] == "echo") {
      // Setting both makes a stale read return this value too, until the next alive write.
      echo_ = previous_echo_ = b;
    } else {
      return out = "keys: firstboot version status echo", false;
    }
    return out = "ok\n", true;
  }
  if (w.size() == 2 && w[0] == "get") {
    // The register is read as hex: "get 21" means 0x21. read_locked() is used since value() would
    // lock mu_ a second time.
    if (!parse_long(w[1], 16, v) || v < 0 || v > 255) return out = "bad register", false;
    out = hex2(read_locked(static_cast<std::uint8_t>(v))) + "\n";
    return true;
  }
  if (w.size() == 2 && w[0] == "fault" && w[1] == "clear") {
    faults_.clear();
    hang_resets_ = 0;
    return out = "ok\n", true;
  }
  if ((w.size() == 2 || w.size() == 3) && w[0] == "fault" &&
      (w[1] == "nack" || w[1] == "stale" || w[1] == "silent" || w[1] == "hang")) {
    int count = 1;
    if (w.size() == 3) {
      if (w[2].rfind("count=", 0) != 0 || !parse_long(w[2].substr(6), 10, v) || v == 0 || v < -1 || v > 1000000)
        return out = "usage: i2c fault KIND [count=N]", false;
      count = static_cast<int>(v);
    }
    if (w[1] == "hang") {
      // For a hang the count is MCU resets, not requests: count=2 lasts until the second reset,
      // and -1 survives them all. A new hang replaces the old count, whereas other faults queue
      // up.
      hang_resets_ = count;
      return out = "ok\n", true;
    }
    faults_.push_back({w[1], count});
    return out = "ok\n", true;
  }
  if (w.size() == 1 && w[0] == "lines") {
    auto level = [this](int pin) {
      auto it = lines_.find(pin);
      return it == lines_.end() ? std::string("-") : std::to_string(it->second);
    };
    out = "mcu_resets=" + std::to_string(mcu_resets_) + " isp_resets=" + std::to_string(isp_resets_) +
          " bootsel=" + level(mcuregs::kGpioIspBootSelect) + " hold=" + level(mcuregs::kGpioMainPowerHold) + "\n";
    return true;
  }
  if ((w.size() == 1 || w.size() == 2) && w[0] == "journal") {
    std::size_t n = 50;
    if (w.size() == 2) {
      if (!parse_long(w[1], 10, v) || v < 0) return out = "usage: i2c journal [N]", false;
      n = static_cast<std::size_t>(v);
    }
    std::size_t from = journal_.size() > n ? journal_.size() - n : 0;
    out.clear();
    for (std::size_t i = from; i < journal_.size(); ++i) out += journal_[i] + "\n";
    return true;
  }
  out = "usage: i2c set KEY V | get REG | fault KIND [count=N] | fault clear | lines | journal [N]";
  return false;
}

std::vector<std::string> Registers::journal() {
  std::lock_guard<std::mutex> lk(mu_);
  return {journal_.begin(), journal_.end()};
}

void Registers::clear_journal() {
  std::lock_guard<std::mutex> lk(mu_);
  journal_.clear();
}

std::uint8_t Registers::value(std::uint8_t reg) {
  std::lock_guard<std::mutex> lk(mu_);
  return read_locked(reg);
}

int Registers::mcu_resets() {
  std::lock_guard<std::mutex> lk(mu_);
  return mcu_resets_;
}

int Registers::isp_resets() {
  std::lock_guard<std::mutex> lk(mu_);
  return isp_resets_;
}

void Registers::set_modem_hooks(std::function<void(bool, int)> low_power, std::function<void(int)> wake_pin) {
  std::lock_guard<std::mutex> lk(mu_);
  on_low_power_ = std::move(low_power);
  on_wake_pin_ = std::move(wake_pin);
}

int Registers::line(int pin) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lines_.find(pin);
  return it == lines_.end() ? -1 : it->second;
}

void Registers::note(const std::string& line) {
  journal_.push_back(line);
  if (journal_.size() > kMaxJournal) journal_.pop_front();
}

// Needs mu_ held. The simulated values win over written ones: a write to the instant status
// register is stored, yet reading it still gives status_.
std::uint8_t Registers::read_locked(std::uint8_t reg) {
  std::uint8_t v[mcuregs::kVersionLength];
  mcuregs::version_to_bytes(version_, v);
  if (reg == mcuregs::kFirstBoot) return first_boot_;
  if (reg >= mcuregs::kVersion && reg < mcuregs::kVersion + mcuregs::kVersionLength) return v[reg - mcuregs::kVersion];
  if (reg == mcuregs::kAliveEcho) return echo_;
  if (reg == mcuregs::kInstantStatus) return status_;
  return written_[reg];
}

bool Registers::take_fault(const char* kind) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind) continue;
    // A count of 2 drops to 1, then the entry is erased on its second use; a negative count never
    // runs out. Returning right away avoids touching the erased iterator.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Registers::gpio(int pin, int level) {
  auto it = lines_.find(pin);
  int before = it == lines_.end() ? -1 : it->second;
  lines_[pin] = level;
  note("gpio " + std::to_string(pin) + " " + std::to_string(level));
  // Called for every wake pin request, even a repeated level, and with mu_ held: the hook must not
  // call back into a method that locks it.
  if (pin == mcuregs::kGpioMcuWake && on_wake_pin_) on_wake_pin_(level);
  // A reset needs a fall from a known high: levels 1, 0, 0 count once, and a first-ever 0 counts
  // nothing.
  if (before != 1 || level != 0) return;
  if (pin == mcuregs::kGpioMcuReset) {
    ++mcu_resets_;
    written_.fill(0);
    echo_ = previous_echo_ = 0;
    note("reset mcu");
    if (hang_resets_ > 0 && --hang_resets_ == 0) note("hang cured");
  } else if (pin == mcuregs::kGpioIspReset) {
    ++isp_resets_;
    note("reset isp");
  }
}

// Returns false only when no answer was sent. For 'G' the address field carries the pin and the
// length field the level.
bool Registers::handle(int fd, const std::uint8_t* req, std::size_t n) {
  if (n < 5) {
    answer(fd, EINVAL);
    return true;
  }
  char op = static_cast<char>(req[0]);
  int addr = req[1] | req[2] << 8;
  int len = req[3] | req[4] << 8;
  std::lock_guard<std::mutex> lk(mu_);
  if (op == 'H' || op == 'T' || op == 'N') {
    answer(fd, 0);
    return true;
  }
  if (op == 'G') {
    gpio(addr, len);
    answer(fd, 0);
    return true;
  }
  if (op != 'W' && op != 'R') {
    answer(fd, EINVAL);
    return true;
  }
  const std::uint8_t* data = req + 5;
  std::size_t have = n - 5;
  // Checked ahead of the faults, so a request to another address uses none up.
  if (addr != mcuregs::kAddress) {
    answer(fd, EREMOTEIO);
    return true;
  }
  if (take_fault("silent")) {
    note("silent");
    return false;
  }
  if (take_fault("nack")) {
    note("nack " + hex2(op == 'W' && have > 0 ? data[0] : pointer_));
    answer(fd, EREMOTEIO);
    return true;
  }
  if (op == 'W') {
    if (have == 0 || have != static_cast<std::size_t>(len)) {
      answer(fd, EINVAL);
      return true;
    }
    // The first byte selects the register and is counted in the length. A write of that byte alone
    // just positions the next read; the pointer is shared by all connections and reads don't
    // advance it.
    pointer_ = data[0];
    if (have > 1) {
      note("write " + hex2(data[0]) + " " + hex(data + 1, have - 1));
      for (std::size_t i = 1; i < have; ++i) {
        // The cast wraps the register number: a write starting at FF puts its second value in 00.
        auto reg = static_cast<std::uint8_t>(data[0] + i - 1);
        if (reg == mcuregs::kAliveWrite) {
          previous_echo_ = echo_;
          echo_ = data[i];
        }
        written_[reg] = data[i];
        // Any value but 1 means leaving low power. The keep-alive passed is the one stored so far,
        // and the hook runs under mu_.
        if (reg == mcuregs::kInstantStatus && on_low_power_) on_low_power_(data[i] == 1, written_[mcuregs::kKeepAlive]);
      }
    }
    answer(fd, 0);
    return true;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) out[i] = read_locked(static_cast<std::uint8_t>(pointer_ + i));
  // Applies only to reads that start at the echo register: after writes of 11 and 5A, a stale read
  // gives 11. An active hang then overrides it, though the stale fault is still used up.
  if (pointer_ == mcuregs::kAliveEcho && len > 0 && take_fault("stale")) out[0] = previous_echo_;
  if (pointer_ == mcuregs::kAliveEcho && len > 0 && hang_resets_ != 0) {
    // Whatever the MCU held, never the byte the alive test wrote.
    out[0] = static_cast<std::uint8_t>(~written_[mcuregs::kAliveWrite]);
    note("hung");
  }
  note("read " + hex2(pointer_) + " " + std::to_string(len));
  answer(fd, 0, out.data(), out.size());
  return true;
}

void Registers::serve() {
  std::vector<platform::UniqueFd> conns;
  std::vector<std::uint8_t> buf(kMaxPacket);
  while (!stop_.load()) {
    std::vector<pollfd> p;
    p.push_back({wake_r_.get(), POLLIN, 0});
    p.push_back({listen_.get(), POLLIN, 0});
    for (auto& c : conns) p.push_back({c.get(), POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the clients, so no further request is handled once stop() has signalled.
    if (p[0].revents != 0) return;
    std::vector<platform::UniqueFd> keep;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // Clients follow the two fixed entries, so client i is at i + 2. Accepting waits until after
      // this loop, or the two lists would no longer match.
      short ev = p[i + 2].revents;
      if (ev == 0) {
        keep.push_back(std::move(conns[i]));
        continue;
      }
      ssize_t n = ::recv(conns[i].get(), buf.data(), buf.size(), 0);
      // A connection not moved to the kept list is closed when the list is replaced below.
      if (n <= 0) continue;  // closed
      handle(conns[i].get(), buf.data(), static_cast<std::size_t>(n));
      keep.push_back(std::move(conns[i]));
    }
    conns = std::move(keep);
    if (p[1].revents & POLLIN) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.emplace_back(fd);
    }
  }
}

}  // namespace simmcu
