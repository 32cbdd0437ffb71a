/*
 * Runs a line-based command server on a Unix socket and the client side that talks to it. start()
 * puts the socket in place and launches one thread in serve(), which polls the wake pipe, the
 * listener and the clients; a complete line goes through answer() to the handler, and the reply is
 * written back on that same thread. Handler calls of one server therefore never overlap, and a
 * slow one holds up the other clients. stop() wakes the thread, joins it and then gives up the
 * socket. request() parses the framing that answer() writes.
 */
#include "sim/common/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/unix_socket.h"
#include "sim/common/world.h"

namespace simctl {

namespace {

// send() may take part of the data, so `off` tracks what has gone. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE.
bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string answer(const Handler& h, const std::string& line) {
  std::vector<std::string> words = split_words(line);
  if (words.empty()) return "err empty command\n";
  std::string out;
  bool ok = h(words, out);
  if (!ok) {
    // A newline inside the reason would split the "err" line, and request() stops reading at the
    // first one.
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    return "err " + (out.empty() ? std::string("failed") : out) + "\n";
  }
  // Output lines carry a ". " mark so that no output can pass for the end.
  std::string wire;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // A last line without a newline counts as a whole line: "a\nb" goes out as ". a", ". b", "ok".
    // A closing newline adds no empty line, because `start` has then reached the size.
    if (nl == std::string::npos) nl = out.size();
    wire += ". " + out.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return wire + "ok\n";
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

int ControlServer::start(const std::string& socket_path, Handler handler, std::string* why) {
  if (!simworld::may_replace(socket_path, true, why)) return -1;
  // Bound and listening in a private folder (mode 0700) first, made
  // owner-only, then renamed into place: a client that sees the socket's
  // name can connect at once, and nobody else could in between. The
  // process-wide umask is left alone (other threads create files).
  std::string dir_tmpl = socket_path + ".XXXXXX";
  // The folder is made beside the socket's final name, so the rename() below stays on one file
  // system.
  if (::mkdtemp(dir_tmpl.data()) == nullptr) return -1;
  const std::string dir = dir_tmpl;
  const std::string side = dir + "/s";
  auto fail = [&] {
    // The clean-up calls may change errno, and the caller needs the one of the step that failed.
    int e = errno;
    ::unlink(side.c_str());
    ::rmdir(dir.c_str());
    errno = e;
    return -1;
  };
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail();
  if (platform::unix_bind(fd.get(), side) != 0 || ::chmod(side.c_str(), 0600) != 0 ||
      ::listen(fd.get(), 64) != 0 || ::rename(side.c_str(), socket_path.c_str()) != 0) {
    return fail();
  }
  ::rmdir(dir.c_str());
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wake_r_.reset(p[0]);
  wake_w_.reset(p[1]);
  path_ = socket_path;
  handler_ = std::move(handler);
  listen_fd_ = std::move(fd);
  // serve() reads the handler, the listener and the pipe without a lock, so they must be set
  // before the thread starts.
  thread_ = std::thread([this] { serve(); });
  return 0;
}

void ControlServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!thread_.joinable()) return;
  char c = 'q';
  (void)!::write(wake_w_.get(), &c, 1);
  // The thread still polls the listener's descriptor until it ends, so the close has to come after
  // the join. A running handler is waited for, and a handler must not call stop() itself: it runs
  // on the thread being joined.
  thread_.join();
  listen_fd_.reset();
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  std::map<int, std::string> clients;  // fd -> partial line
  for (;;) {
    // Built afresh each round because clients come and go; slots 0 and 1 are fixed, clients start
    // at 2.
    std::vector<pollfd> fds;
    fds.push_back({wake_r_.get(), POLLIN, 0});
    fds.push_back({listen_fd_.get(), POLLIN, 0});
    for (auto& [fd, buf] : clients) fds.push_back({fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Creates an empty buffer for the new client, which is polled from the next round on.
      if (c >= 0) clients[c];
    }
    // Walks the snapshot and not the map, so clients can be erased on the way. No accept happens
    // inside this loop, so a descriptor number closed here cannot come back as a new client in the
    // same round.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors also go on to recv(), whose result then closes the client.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      char buf[1024];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(buf, static_cast<std::size_t>(r));
      bool alive = true;
      std::size_t nl;
      // One read can bring several commands or a piece of one: "a\nb\nc" answers a and b in order
      // and keeps "c" until its newline comes.
      while (alive && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        alive = write_all(fd, answer(handler_, line));
      }
      // Whole lines are already taken out, so the limit concerns an unfinished one. The "&& false"
      // drops the client even when the error text was sent.
      if (pending.size() > 65536) alive = write_all(fd, "err line too long\n") && false;
      if (!alive) {
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (auto& [fd, buf] : clients) ::close(fd);
}

int request(const std::string& socket_path, const std::string& line, std::string& out, int timeout_ms) {
  out.clear();
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  if (platform::unix_connect(fd.get(), socket_path) != 0) return -1;
  if (!write_all(fd.get(), line + "\n")) return -1;
  // One deadline covers the whole answer, so output that trickles in does not extend the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  for (;;) {
    // Output lines start with ". "; the answer ends with "ok" or "err ...".
    std::size_t start = 0;
    // Each pass parses `got` from its beginning, so the collected lines start empty again and
    // `out` stays empty until the end line is seen.
    std::string lines;
    while (true) {
      std::size_t nl = got.find('\n', start);
      if (nl == std::string::npos) break;
      std::string l = got.substr(start, nl - start);
      start = nl + 1;
      // Tested first, so an output line reading "ok", sent as ". ok", is not taken for the end.
      if (l.rfind(". ", 0) == 0) {
        lines += l.substr(2) + "\n";
      } else if (l == "ok") {
        out = lines;
        return 0;
      } else if (l.rfind("err", 0) == 0) {
        // "err no world" yields "no world"; a bare "err" yields an empty reason.
        out = l.size() > 4 ? l.substr(4) : std::string();
        return 1;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char buf[4096];
    ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
    if (r <= 0) return -1;
    got.append(buf, static_cast<std::size_t>(r));
  }
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream ss(line);
  std::string s;
  while (ss >> s) w.push_back(s);
  return w;
}

bool parse_u64(const std::string& s, unsigned long long& v) {
  // strtoull would accept "-1" and wrap it to a huge value. Words from split_words() hold no
  // blanks, so the first character is enough to look at.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. `v` is written even when the result is false.
  v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool parse_i64(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool parse_double(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  // strtod also reads "inf" and "nan", which isfinite() refuses; "1e999" already fails through
  // errno.
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(v);
}

}  // namespace simctl
