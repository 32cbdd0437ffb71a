// monitoring: the Modem platform's monitoring process (see monitor.h).
//
//   monitoring [--daemon NAME]     DEVICE_ROOT = the Modem's device root
//
// NAME is the daemon a reboot or a power-down ends (default uplinkd).
// "ready" is printed once both FIFOs exist; SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/monitor/monitor.h"

namespace {

// Write end of the signal pipe. main sets it before it installs the handlers, so on_signal never
// sees the -1.
int g_signal_w = -1;

// Only passes the signal number on as one byte; the work is done in main's loop, since journalling
// or ending processes is not allowed inside a handler. The pipe is non-blocking, so a full one
// loses the byte instead of hanging here.
void on_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  // The handler may interrupt code that is about to read errno, so write must not change it.
  int e = errno;
  (void)!::write(g_signal_w, &b, 1);
  errno = e;
}

// The journal file gets the bare line; stdout gets the same line with the local time in front.
void journal(const std::string& line) {
  std::string p = platform::path(simmonitor::kJournal);
  platform::make_parents(p);
  if (FILE* f = std::fopen(p.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
  std::time_t now = std::time(nullptr);
  char when[32];
  std::tm tm {};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::printf("%s monitoring: %s\n", when, line.c_str());
  std::fflush(stdout);
}

// A FIFO of ours at the device path, made (mode 0600) in place of anything
// else there. True when it had to be made.
bool make_fifo(const char* device_path) {
  const std::string p = platform::path(device_path);
  struct stat st {};
  // lstat, not stat: a symbolic link at the path is itself replaced, even when it leads to a good
  // FIFO.
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600) return false;
    ::unlink(p.c_str());
  }
  platform::make_parents(p);
  // EEXIST passes as success: something else made the path after the check above. The chmod then
  // restores bits the umask may have removed.
  if (::mkfifo(p.c_str(), 0600) != 0 && errno != EEXIST) {
    journal(std::string("cannot make ") + device_path + ": " + std::strerror(errno));
    return false;
  }
  ::chmod(p.c_str(), 0600);
  return true;
}

// The read end of "/tmp/cell2mon" and a write end held by the monitor, so
// that a writer's close never ends the reads.
struct Reader {
  int fd = -1;
  int keep = -1;
  void close() {
    if (fd >= 0) ::close(fd);
    if (keep >= 0) ::close(keep);
    fd = keep = -1;
  }
  bool open() {
    close();
    const std::string p = platform::path(simmonitor::kToMonitor);
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // Must come after the read end: a non-blocking open for writing fails with ENXIO while the
    // FIFO has no reader.
    if (fd >= 0) keep = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || keep < 0) {
      journal(std::string("cannot open ") + simmonitor::kToMonitor + ": " + std::strerror(errno));
      close();
      return false;
    }
    return true;
  }
  // The FIFO at the path is still the one held.
  bool current() const {
    // The held descriptor keeps its inode in use, so a FIFO made anew at the path cannot have the
    // same device and inode pair.
    struct stat a {}, b {};
    return fd >= 0 && ::fstat(fd, &a) == 0 && ::lstat(platform::path(simmonitor::kToMonitor).c_str(), &b) == 0 &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  }
};

// Safe to repeat: a FIFO still in place keeps its descriptors and any unread bytes. A new Reader
// holds -1, so the first call opens it.
void make_pipes(Reader& reader) {
  make_fifo(simmonitor::kToMonitor);
  make_fifo(simmonitor::kFromMonitor);
  if (!reader.current()) reader.open();
}

// Ends the daemon's processes of this world: SIGTERM, SIGKILL after 2 s.
void end_daemon(const std::string& daemon) {
  auto pids = platform::world_program_pids(daemon.c_str());
  if (pids.empty()) {
    journal("no " + daemon + " running");
    return;
  }
  for (pid_t p : pids) {
    journal("ending " + daemon + " pid=" + std::to_string(p));
    ::kill(p, SIGTERM);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Looks the processes up again every 20 ms, so a quick exit ends the wait early.
  while (!platform::world_program_pids(daemon.c_str()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Uses a new lookup, not the first list, whose numbers may belong to other processes by now.
  for (pid_t p : platform::world_program_pids(daemon.c_str())) ::kill(p, SIGKILL);
  for (pid_t p : pids) journal("ended " + daemon + " pid=" + std::to_string(p));
}

// A reboot of the monitor's own: "reboot" to uplinkd first.
void own_reboot(const std::string& daemon) {
  const std::string p = platform::path(simmonitor::kFromMonitor);
  // Non-blocking, so that without a reader the open fails at once instead of stopping the monitor.
  int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    journal("no reader for reboot");
  } else {
    static const char kText[] = "reboot";
    // sizeof counts the closing NUL, so 7 bytes go out. SIGPIPE is ignored in main, so a reader
    // that has just gone gives a failed write, not the monitor's death.
    bool ok = ::write(fd, kText, sizeof kText) == static_cast<ssize_t>(sizeof kText);
    ::close(fd);
    journal(ok ? "announced reboot" : "no reader for reboot");
  }
  // Leaves the reader time to act on the word before SIGTERM. The main loop stands still
  // meanwhile; new signals and messages wait in their pipes.
  platform::sleep_ms(1000);
  journal("reboot (own)");
  end_daemon(daemon);
}

void handle(const simmonitor::Message& m, const std::string& daemon) {
  journal("got \"" + simmonitor::printable(m.text) + "\" (" + std::to_string(m.bytes) + " bytes)");
  const std::string action = simmonitor::action_of(m.text);
  if (action == "reboot" || action == "power down") {
    journal(action + " (" + simmonitor::printable(m.text) + ")");
    end_daemon(daemon);
  } else if (action == "unknown") {
    journal("unknown message");
  }
}

// Accepts 1 to 64 letters, digits, dots, underscores and hyphens. The first may not be a hyphen,
// so "--daemon --daemon" ends in the usage text.
bool plain(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
         std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::require_device_root("monitoring") != 0) return 127;
  std::string daemon = "uplinkd";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < argc && plain(argv[i + 1])) {
      daemon = argv[++i];
    } else {
      std::fprintf(stderr, "usage: monitoring [--daemon NAME]\n");
      return 2;
    }
  }
  int sp[2];
  // Non-blocking at both ends: the handler must not wait on a full pipe, nor the reading loop on
  // an empty one.
  if (::pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  g_signal_w = sp[1];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Reader reader;
  make_pipes(reader);
  if (reader.fd < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  journal("started pid=" + std::to_string(::getpid()));

  char buf[simmonitor::kMessageMax];
  for (;;) {
    // Built anew on each pass because SIGUSR1 can change reader.fd. After a failed reopening it is
    // -1, which poll skips, so signals still work and another SIGUSR1 can try again.
    pollfd p[2] = {{sp[0], POLLIN, 0}, {reader.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Signals go first: SIGTERM ends the program even with messages unread.
    if ((p[0].revents & POLLIN) != 0) {
      unsigned char sig = 0;
      while (::read(sp[0], &sig, 1) == 1) {
        if (sig == SIGTERM || sig == SIGINT) {
          journal("stopped");
          return 0;
        }
        if (sig == SIGUSR1) {
          make_pipes(reader);
          journal("pipes made again");
        } else if (sig == SIGUSR2) {
          own_reboot(daemon);
        }
      }
    }
    if ((p[1].revents & POLLIN) != 0) {
      // After SIGUSR1 this may be a newer descriptor than the one polled; it is non-blocking, so
      // an empty FIFO gives -1 and nothing is handled.
      ssize_t n = ::read(reader.fd, buf, sizeof buf);
      if (n > 0) {
        for (const auto& m : simmonitor::split_messages(buf, static_cast<std::size_t>(n))) handle(m, daemon);
      }
    }
  }
}
