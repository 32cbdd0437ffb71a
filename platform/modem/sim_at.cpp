// Modem SDK stand-in: the AT port, a scripted responder on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/devroot.h"
#include "platform/modem/sim_internal.h"
#include "platform/pty.h"
#include "platform/simtime.h"

namespace modemsim {
namespace {

// One answer the port can give, whether it comes from a script line, a handler or the built-in
// replies. A split of 0 writes the reply in one piece, and gapMs matters only between pieces.
struct Rule {
  std::string prefix;
  bool silent = false;
  std::size_t split = 0;
  int gapMs = 0;
  std::string reply;
};

// One instance serves the process. The commands, handlers and parsed script outlive a stop, so
// restarting on another path keeps them; only the thread, pipe, pty and link are replaced.
struct Responder {
  std::mutex mu;  // guards everything but the thread's own buffer
  platform::PtyPair pty;
  std::string linkPath;
  std::thread thread;
  int wake[2] = {-1, -1};
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> handlers;
  std::vector<Rule> rules;
  bool scriptKnown = false;
  timespec scriptMtime{};
  off_t scriptSize = -1;

  ~Responder() { stop(); }

  // Harmless when nothing runs: the thread is not joinable, the descriptors are -1 and the link
  // path is empty. The join comes before the pipe and pty go because the thread uses their raw
  // descriptors. The link is removed while pty still describes the pair it belongs to.
  void stop() {
    if (thread.joinable()) {
      char b = 1;
      ssize_t n = ::write(wake[1], &b, 1);
      (void)n;
      thread.join();
    }
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // The link goes with the responder (a later one replaces a stale one).
    if (!linkPath.empty()) platform::pty_unlink_host(pty, platform::path(linkPath));
    linkPath.clear();
    pty = platform::PtyPair{};
  }
};

// Built on first use; at normal exit its destructor ends the thread and removes the link.
Responder& responder() {
  static Responder r;
  return r;
}

// Without a device root no script is read and no journal file written; commands are still kept in
// memory and answered.
bool have_root() {
  const char* r = std::getenv("DEVICE_ROOT");
  return r != nullptr && r[0] != '\0';
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string unescape(const std::string& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // An escape consumes the character after it, and an unknown one yields that character, so
    // "\{fill:3}" stays literal text while "{fill:3}" becomes "abc".
    if (t[i] == '\\' && i + 1 < t.size()) {
      char c = t[++i];
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else if (t.compare(i, 6, "{fill:") == 0) {
      std::size_t close = t.find('}', i);
      long n = close == std::string::npos ? 0 : std::strtol(t.c_str() + i + 6, nullptr, 10);
      // An unclosed, negative or over 1 MiB fill is copied as plain text, starting with its brace.
      if (close == std::string::npos || n < 0 || n > (1 << 20)) {
        out += t[i];
        continue;
      }
      for (long k = 0; k < n; ++k) out += static_cast<char>('a' + k % 26);
      i = close;
    } else {
      out += t[i];
    }
  }
  return out;
}

bool parse_rule(const std::string& line, Rule* rule) {
  std::size_t arrow = line.find("=>");
  if (arrow == std::string::npos) return false;
  std::string prefix = line.substr(0, arrow);
  while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
  std::string rest = line.substr(arrow + 2);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  // An empty prefix would match every command and hide all later rules.
  if (prefix.empty()) return false;
  rule->prefix = unescape(prefix);
  if (rest == "silent") {
    rule->silent = true;
    return true;
  }
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    std::string opts = rest.substr(1, close - 1);
    rest.erase(0, close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    unsigned long split = 0;
    int gap = 0;
    // One converted field is enough: "split=4" is accepted with a gap of 0, but "gap=20" alone
    // converts nothing and drops the whole line.
    if (std::sscanf(opts.c_str(), "split=%lu,gap=%d", &split, &gap) < 1) return false;
    rule->split = split;
    rule->gapMs = gap;
  }
  rule->reply = unescape(rest);
  return true;
}

// Re-reads the script when it changed. With r.mu held.
void sync_script(Responder& r) {
  if (!have_root()) return;
  std::string path = platform::path(kAtScriptPath);
  struct stat st {};
  bool present = ::stat(path.c_str(), &st) == 0;
  // A missing file counts as size -1, so deleting the script is noticed as a change and clears its
  // rules.
  off_t size = present ? st.st_size : -1;
  timespec mtime = present ? st.st_mtim : timespec{};
  if (r.scriptKnown && size == r.scriptSize && mtime.tv_sec == r.scriptMtime.tv_sec &&
      mtime.tv_nsec == r.scriptMtime.tv_nsec) {
    return;
  }
  r.scriptKnown = true;
  r.scriptSize = size;
  r.scriptMtime = mtime;
  r.rules.clear();
  FILE* f = present ? std::fopen(path.c_str(), "r") : nullptr;
  if (f == nullptr) return;
  std::string line;
  int c = 0;
  while ((c = std::fgetc(f)) != EOF) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    Rule rule;
    if (!line.empty() && line[0] != '#' && parse_rule(line, &rule)) r.rules.push_back(rule);
    line.clear();
  }
  // The last line may lack a newline and is still in the buffer when the loop ends.
  Rule rule;
  if (!line.empty() && line[0] != '#' && parse_rule(line, &rule)) r.rules.push_back(rule);
  std::fclose(f);
}

// The last resort, so it always gives a reply. Plain "AT" is compared whole, not as a prefix;
// otherwise every AT command would be answered OK instead of ERROR.
Rule builtin(const std::string& command) {
  Rule r;
  const std::string ok = "\r\nOK\r\n";
  if (starts_with_nocase(command, "AT+QNVFR=")) {
    r.reply = "\r\n+QNVFR: 01\r\n" + ok;
  } else if (starts_with_nocase(command, "at+qeng=\"servingcell\"")) {
    r.reply = "\r\n" + detail::nw_serving_cell() + "\r\n" + ok;
  } else if (starts_with_nocase(command, "AT+QNVFW=") || command == "AT" || command == "at") {
    r.reply = ok;
  } else {
    r.reply = "\r\nERROR\r\n";
  }
  return r;
}

// The first source that knows the command wins: script, SIM holders, handlers, built-in. A silent
// script rule therefore also suppresses the later sources. The rule is returned by value so that
// serve can write and pause without holding r.mu.
Rule answer(Responder& r, const std::string& command) {
  std::lock_guard<std::mutex> lock(r.mu);
  sync_script(r);
  for (const Rule& rule : r.rules) {
    if (starts_with_nocase(command, rule.prefix)) return rule;
  }
  if (std::string reply; sim_card_at_command(command, &reply)) {
    Rule rule;
    // The SIM side replies with "OK\r\n"; the added line break gives the "\r\nOK\r\n" form of the
    // built-in replies.
    rule.reply = "\r\n" + reply;
    return rule;
  }
  for (auto& [prefix, handler] : r.handlers) {
    if (!starts_with_nocase(command, prefix)) continue;
    Rule rule;
    rule.reply = handler(command);
    rule.silent = rule.reply.empty();
    return rule;
  }
  return builtin(command);
}

// Runs before the command is answered, so whoever has seen the reply also finds the command in
// at_commands(). The lock covers only the list and is released before the file is touched. The
// file is opened anew for each command, so a journal deleted meanwhile is created again.
void journal(Responder& r, const std::string& command) {
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.commands.push_back(command);
  }
  if (!have_root()) return;
  std::string path = platform::path(kAtJournalPath);
  platform::make_parents(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = command + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // The master is non-blocking, so a full pty buffer shows up here; wait up to 100 ms for room,
    // then try the rest again.
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The thread's loop: collect bytes, cut them into commands, journal, answer, write. It gets the
// descriptors as plain numbers, which stay valid because stop() joins it before closing them.
void serve(Responder* r, int master, int wake) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    // With no program holding the other end open, poll returns at once with a hang-up. The short
    // sleep keeps the loop from spinning until someone opens the port.
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
      platform::sleep_ms(1);
      continue;
    }
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    // Either line-end character closes a command and empty ones are skipped, so "AT\r\nAT+X"
    // yields "AT" once and leaves "AT+X" pending until its own end arrives.
    for (std::size_t end; (end = pending.find_first_of("\r\n")) != std::string::npos;) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command.empty()) continue;
      journal(*r, command);
      Rule rule = answer(*r, command);
      if (rule.silent) continue;
      // A 6-byte reply with split=4,gap=20 goes out as 4 bytes, a pause of 20 device ms, then 2
      // bytes. An empty reply never enters the loop, so the step of 0 does no harm.
      std::size_t step = rule.split > 0 ? rule.split : rule.reply.size();
      for (std::size_t at = 0; at < rule.reply.size(); at += step) {
        if (at > 0 && rule.gapMs > 0) platform::sleep_ms(rule.gapMs);
        if (!write_all(master, rule.reply.data() + at, std::min(step, rule.reply.size() - at))) return;
      }
    }
  }
}

}  // namespace

bool at_start(const std::string& devicePath) {
  Responder& r = responder();
  // The old thread must be gone before r.pty is reused, as it still reads the old master.
  r.stop();
  if (platform::pty_open(r.pty) != 0) return false;
  if (platform::pty_link(r.pty, devicePath.c_str()) != 0) {
    r.pty = platform::PtyPair{};
    return false;
  }
  if (::pipe2(r.wake, O_CLOEXEC) != 0) return false;
  // Non-blocking must be set before the thread starts, since write_all relies on EAGAIN to notice
  // a full buffer.
  int flags = fcntl(r.pty.master.get(), F_GETFL);
  fcntl(r.pty.master.get(), F_SETFL, flags | O_NONBLOCK);
  r.linkPath = devicePath;
  r.thread = std::thread(serve, &r, r.pty.master.get(), r.wake[0]);
  return true;
}

void at_stop() {
  Responder& r = responder();
  r.stop();
}

std::vector<std::string> at_commands() {
  std::lock_guard<std::mutex> lock(responder().mu);
  return responder().commands;
}

void at_clear_commands() {
  std::lock_guard<std::mutex> lock(responder().mu);
  responder().commands.clear();
}

// Handlers are tried in the order added, so a later one whose prefix extends an earlier one is
// never asked. They run on the responder's thread with r.mu held: calling at_commands,
// at_clear_commands or at_add_handler from one would deadlock, and at_stop would join its own
// thread.
void at_add_handler(const std::string& prefix, std::function<std::string(const std::string& command)> handler) {
  std::lock_guard<std::mutex> lock(responder().mu);
  responder().handlers.emplace_back(prefix, std::move(handler));
}

namespace detail {

// Ql_UART_Open of the AT port starts the responder unless this program's
// own already serves it. A link an earlier program left there (a power cut
// ends it before it removes the link) names a pty number that another
// program, of any world, may hold by now: it is replaced, never opened.
void at_start_if_absent(const char* port) {
  if (port == nullptr || !have_root() || std::string(port) != kAtPortPath) return;
  Responder& r = responder();
  // A responder already running on this path keeps its pty; restarting it would cut off a program
  // that has the port open.
  if (r.thread.joinable() && r.linkPath == port) return;
  at_start(port);
}

}  // namespace detail
}  // namespace modemsim
