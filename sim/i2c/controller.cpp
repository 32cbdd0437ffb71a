/*
 * Plays an I2C chip over a sequenced-packet socket: one thread accepts connections, and each
 * connection gets a thread that answers its requests one packet at a time. A write picks the next
 * script entry and works out the response word; a later read returns that word. This state belongs
 * to the chip and not to the connection, so a read on one connection sees the last write of
 * another. The mutex guards the state, and a pipe wakes the blocked threads when the controller
 * stops.
 */
#include "sim/i2c/controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/common/loop.h"

namespace simi2c {

namespace {

// Upper-case pairs with single spaces between them: the bytes 0xC3, 0x09 give "C3 09".
std::string hex(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char t[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X", b[i]);
    if (i != 0) s += ' ';
    s += t;
  }
  return s;
}

// A reply is the error number in four bytes, low byte first, then at most 64 data bytes: ENODEV
// (19) goes out as 13 00 00 00. MSG_NOSIGNAL turns a peer that has gone away into a failed send
// instead of a SIGPIPE that would end the process.
void answer(int fd, int err, const std::uint8_t* data = nullptr, std::size_t n = 0) {
  std::uint8_t out[4 + 64];
  if (n > 64) n = 64;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(err) >> (8 * i));
  if (n != 0) std::memcpy(out + 4, data, n);
  ::send(fd, out, 4 + n, MSG_NOSIGNAL);
}

}  // namespace

Controller::~Controller() { stop(); }

int Controller::start(const std::string& socket_path) {
  path_ = socket_path;
  listen_ = simctl::listen_seqpacket(path_, 8);
  if (!listen_.valid()) return -1;
  int p[2];
  // The pipe must exist before the accept thread starts, since serve() polls its read end.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  wake_r_.reset(p[0]);
  wake_w_.reset(p[1]);
  accept_thread_ = std::thread([this] { serve(); });
  return 0;
}

void Controller::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop(). stop_ is
  // not cleared again, so a stopped controller cannot serve a second time.
  if (stop_.exchange(true)) return;
  if (wake_w_.valid()) {
    // No thread reads this byte: the pipe stays readable, so one write wakes the accept loop and
    // every session.
    char c = 1;
    (void)!::write(wake_w_.get(), &c, 1);
  }
  // The accept thread is the only one that adds to sessions_, so it must have ended before the
  // vector is walked.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : sessions_) {
    if (t.joinable()) t.join();
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool Controller::script(const std::string& entry) {
  std::istringstream in(entry);
  Entry e;
  in >> e.kind;
  std::lock_guard<std::mutex> lk(mu_);
  // "refuse", "down" and "up" take effect at once and bypass the queue; a new "refuse" count
  // replaces what was left of the old one.
  if (e.kind == "refuse") {
    in >> refuse_;
    return !in.fail();
  }
  if (e.kind == "down" || e.kind == "up") {
    down_ = e.kind == "down";
    return true;
  }
  if (e.kind == "word") {
    std::string w;
    in >> w;
    e.word = static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16));
  } else if (e.kind == "short") {
    in >> e.n;
  }
  static const char* known[] = {"ok",        "busy",        "err_head", "err_end", "err_index",
                                "err_index_n", "word",      "short",    "silent",  "nack"};
  for (const char* k : known) {
    if (e.kind == k) {
      script_.push_back(e);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Controller::journal() {
  std::lock_guard<std::mutex> lk(mu_);
  return journal_;
}

int Controller::frames() {
  std::lock_guard<std::mutex> lk(mu_);
  return frames_;
}

// Takes no lock itself: the caller holds mu_, and locking it again here would deadlock.
void Controller::note(const std::string& line) { journal_.push_back(line); }

void Controller::serve() {
  while (!stop_.load()) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sessions_.emplace_back([this, fd] { session(fd); });
  }
}

void Controller::session(int fd) {
  platform::UniqueFd conn(fd);
  bool open_noted = false;
  while (!stop_.load()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    std::uint8_t req[5 + 4096];
    ssize_t n = ::recv(fd, req, sizeof req, 0);
    if (n <= 0) break;
    // A request starts with five bytes: the operation, then address and length, both low byte
    // first (11 00 is address 0x11). A shorter packet gets no answer.
    if (n < 5) continue;
    char op = static_cast<char>(req[0]);
    std::uint16_t addr = static_cast<std::uint16_t>(req[1] | req[2] << 8);
    std::uint16_t len = static_cast<std::uint16_t>(req[3] | req[4] << 8);
    const std::uint8_t* data = req + 5;
    std::size_t data_len = static_cast<std::size_t>(n) - 5;
    // Held until the request is answered, so requests from different connections do not
    // interleave; it is released before the next poll().
    std::lock_guard<std::mutex> lk(mu_);
    char line[64];
    switch (op) {
      case 'H':
        if (refuse_ > 0) {
          --refuse_;
          note("open refused");
          answer(fd, ENODEV);
          // Returns with open_noted still false, so a refused open leaves no "close" in the
          // journal.
          return;
        }
        note("open");
        open_noted = true;
        answer(fd, 0);
        break;
      case 'T':
      case 'N':
        std::snprintf(line, sizeof line, "%s %u", op == 'T' ? "timeout" : "retries", static_cast<unsigned>(len));
        note(line);
        answer(fd, 0);
        break;
      case 'W': {
        std::snprintf(line, sizeof line, "write %02X ", static_cast<unsigned>(addr));
        note(line + hex(data, data_len));
        // Checked after the journal entry but before the script, so a write on a dead bus is
        // recorded yet uses up no entry and is not counted as a frame.
        if (down_) break;
        if (addr != addr_) {
          answer(fd, ENXIO);
          break;
        }
        ++frames_;
        current_ = Entry{};
        current_.kind = "ok";
        if (!script_.empty()) {
          current_ = script_.front();
          script_.pop_front();
        }
        // The entry is used up and the frame counted, but resp_ keeps the word of an earlier
        // frame.
        if (current_.kind == "nack") {
          answer(fd, EREMOTEIO);
          break;
        }
        // Joins two bytes, high byte first, and gives 0 past the end of the data. In C3 09 00 05
        // FF FA 55 AA, field(2) is 0x0005; its complement, cut to 16 bits, is 0xFFFA and matches
        // field(4), so the result is kRespOk.
        auto field = [&](std::size_t at) {
          return at + 1 < data_len ? static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]) : 0;
        };
        if (data_len != 8 || field(0) != 0xC309) resp_ = kRespBadHead;
        else if (field(6) != 0x55AA) resp_ = kRespBadEnd;
        else if (static_cast<std::uint16_t>(~field(2)) != field(4)) resp_ = kRespBadIndexN;
        else resp_ = kRespOk;
        // A scripted result overrides the checked one; "ok", "short" and "silent" leave it as
        // computed.
        if (current_.kind == "busy") resp_ = kRespBusy;
        if (current_.kind == "err_head") resp_ = kRespBadHead;
        if (current_.kind == "err_end") resp_ = kRespBadEnd;
        if (current_.kind == "err_index") resp_ = kRespBadIndex;
        if (current_.kind == "err_index_n") resp_ = kRespBadIndexN;
        if (current_.kind == "word") resp_ = current_.word;
        answer(fd, 0);
        break;
      }
      case 'R': {
        std::snprintf(line, sizeof line, "read %02X %u", static_cast<unsigned>(addr), static_cast<unsigned>(len));
        note(line);
        if (down_ || current_.kind == "silent") break;
        if (addr != addr_) {
          answer(fd, ENXIO);
          break;
        }
        // The response word, then zeros (the chip sends nothing more).
        std::uint8_t out[64] = {};
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(resp_ >> (8 * i));
        std::size_t give = len < sizeof out ? len : sizeof out;
        // "short 2" turns a 4-byte read of kRespOk into 5A A5. The entry stays current until the
        // next accepted write, so repeated reads are cut as well.
        if (current_.kind == "short" && static_cast<std::size_t>(current_.n) < give) {
          give = static_cast<std::size_t>(current_.n);
        }
        answer(fd, 0, out, give);
        break;
      }
      default:
        answer(fd, EINVAL);
        break;
    }
  }
  if (open_noted) {
    std::lock_guard<std::mutex> lk(mu_);
    note("close");
  }
}

}  // namespace simi2c
