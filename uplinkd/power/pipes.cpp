/*
 * Exchanges short text messages with the monitoring process over two FIFOs and can prod it with
 * SIGUSR1. A receiver thread repeats pipes_receiveOnce, which opens the incoming FIFO, waits for
 * one message and acts on it; when the open fails, the thread signals the monitor and tries again
 * a second later. Sending runs on the caller's thread and opens the outgoing FIFO anew for each
 * message. Clearing g_run ends the receiver's own waits, which are cut into short slices so that a
 * stop is seen quickly.
 */
#include "uplinkd/power/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/health/health_monitor.h"

namespace {

constexpr const char* kTag = "pipes";
constexpr int kPollSliceMs = 100;
constexpr int kRebootHoldMs = 30000;

// Starts at 1 so that pipes_receiveOnce also works without the thread; pipes_stop leaves it at 0
// until the next start.
std::atomic<int> g_run{1};
std::mutex g_threadMutex;  // the receiver thread handle
std::thread g_receiver;
// The receiver's last read end, kept open until the next one is: the FIFO
// never has no reader, so a message written between two passes stays in it.
int g_heldFd = -1;
std::mutex g_monitorMutex;
int g_monitorState = 0;
std::mutex g_nameMutex;
std::string g_monitorName = kDefaultMonitorName;

// Sleeps a device duration in slices; false once the receiver is told to
// stop.
bool sleep_while_running(std::int64_t ms) {
  // 250 ms is slept as 100, 100 and 50, with g_run checked before each slice. Zero or less does
  // not sleep and just reports g_run.
  while (ms > 0) {
    if (g_run.load() == 0) return false;
    std::int64_t slice = ms < kPollSliceMs ? ms : kPollSliceMs;
    platform::sleep_ms(slice);
    ms -= slice;
  }
  return g_run.load() != 0;
}

// Opens a FIFO that is ours without following a link; -1 with errno set
// otherwise (ENXIO without a reader for a writer, EPERM for a file that is
// no FIFO of this user).
int open_fifo(const char* devicePath, int flags) {
  std::string p = platform::path(devicePath);
  // O_NONBLOCK lets a reader open the FIFO before there is a writer, and makes a writer fail at
  // once instead of hanging when nobody reads.
  int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so that the file tested is the file used
  // even if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// A FIFO at the path (not a link to one).
bool is_fifo(const char* devicePath) {
  struct stat st {};
  return ::lstat(platform::path(devicePath).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Drops bytes until the writer closes.
void drain(int fd) {
  char byte = 0;
  while (g_run.load() != 0) {
    ssize_t n = ::read(fd, &byte, 1);
    // End of file means that no writer has the FIFO open any more. While one does, an empty FIFO
    // gives EAGAIN and the loop polls for more.
    if (n == 0) return;
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return;
      pollfd pf{fd, POLLIN, 0};
      ::poll(&pf, 1, static_cast<int>(platform::scaled_ms(kPollSliceMs)));
    }
  }
}

void handle_message(const char* message) {
  // The match is exact, so one extra character makes the request unknown. An empty message, as a
  // read of 0 bytes leaves it, is dropped without a log line.
  if (std::strcmp(message, "reboot") == 0) {
    log_write(kTag, LOG_INFO, "Monitor rebooting notification");
    healthMonitor_lock();
    // The health monitor's lock stays held for up to 30 s while the announced reboot is awaited;
    // pipes_stop cuts the wait short.
    sleep_while_running(kRebootHoldMs);
    healthMonitor_unlock();
    log_write(kTag, LOG_WARNING, "Monitor did not reboot !!");
  } else if (message[0] != '\0') {
    log_write(kTag, LOG_WARNING, "unknown request \"%s\"", message);
  }
}

void receive_loop() {
  while (g_run.load() != 0) {
    if (!pipes_receiveOnce()) {
      pipes_signalMonitor();
      sleep_while_running(1000);
    }
  }
}

bool name_ok(const char* name) {
  // The name is pasted into the pidof command line, so spaces, quotes and shell characters are
  // refused, and so is a leading '-', which pidof would read as an option.
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > 64) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '_' || *c == '-';
    if (!ok) return false;
  }
  return name[0] != '-';
}

}  // namespace

bool pipes_receiveOnce() {
  // Each pass needs a fresh descriptor: on Linux, poll keeps reporting a hang-up on one whose
  // writer has closed, while a new one waits for the next writer.
  int fd = open_fifo(kPipeFromMonitor, O_RDONLY);
  if (fd < 0) {
    log_write(kTag, LOG_ERROR, "%s Problem opening %s:%s", "pipeReceiveThread", kPipeFromMonitor,
              std::strerror(errno));
    return false;
  }
  if (g_heldFd >= 0 && ::close(g_heldFd) != 0) log_write(kTag, LOG_ERROR, "Problem closing thread\n");
  g_heldFd = fd;
  // Wait for a writer's message (or its close) while running.
  short revents = 0;
  while (g_run.load() != 0) {
    pollfd pf{fd, POLLIN, 0};
    int pr = ::poll(&pf, 1, static_cast<int>(platform::scaled_ms(kPollSliceMs)));
    if (pr > 0) {
      revents = pf.revents;
      break;
    }
  }
  // A stop leaves revents at 0 and a bare hang-up lacks POLLIN, so nothing is read in either case.
  if ((revents & POLLIN) != 0) {
    char buffer[kPipeMessageMax + 1];
    std::memset(buffer, 0, sizeof buffer);
    // At most 80 of the 81 zeroed bytes are filled, so the text always ends in a NUL.
    ssize_t n = ::read(fd, buffer, kPipeMessageMax);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) {
        log_write(kTag, LOG_ERROR, "%s reading to %s interrupted %s", "pipeReceiveThread", kPipeFromMonitor,
                  std::strerror(e));
      } else if (e != EAGAIN) {
        log_write(kTag, LOG_ERROR, "%s Problem reading %s:%s", "pipeReceiveThread", kPipeFromMonitor,
                  std::strerror(e));
      }
      sleep_while_running(1000);
    } else if (static_cast<std::size_t>(n) >= kPipeMessageMax) {
      // A full read cannot be told from the start of something longer, so 79 bytes is the longest
      // message handled. The rest is drained so that it is not taken for a new message.
      log_write(kTag, LOG_ERROR, "Unexpected long message, discarding it");
      drain(fd);
    } else {
      handle_message(buffer);
    }
  }
  return true;
}

int pipes_start() {
  std::lock_guard<std::mutex> lock(g_threadMutex);
  if (g_receiver.joinable()) return 0;
  // Has to be 1 before the thread starts, or receive_loop could return at once.
  g_run.store(1);
  try {
    g_receiver = std::thread(receive_loop);
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : 1;
  }
  return 0;
}

void pipes_stop() {
  std::lock_guard<std::mutex> lock(g_threadMutex);
  g_run.store(0);
  if (g_receiver.joinable()) {
    try {
      // Joined with g_threadMutex held, so code that runs on the receiver must not take that
      // mutex. Nor may it call this function, since a thread cannot join itself.
      g_receiver.join();
    } catch (const std::system_error&) {
      log_write(kTag, LOG_ERROR, "Problem joining pthread, exiting!");
    }
  }
  // Closed only after the join, as the receiver may be polling this descriptor until then.
  if (g_heldFd >= 0) ::close(g_heldFd);
  g_heldFd = -1;
}

int pipes_restart() {
  pipes_signalMonitor();
  platform::sleep_ms(1000);
  bool running;
  {
    // Held just for this look, since pipes_stop and pipes_start lock the same mutex. If there is
    // no receiver, none is started.
    std::lock_guard<std::mutex> lock(g_threadMutex);
    running = g_receiver.joinable();
  }
  if (!running) return 0;
  pipes_stop();
  return pipes_start();
}

int pipes_signalMonitor() {
  std::string command = std::string("pidof ") + pipes_getMonitorName();
  char output[257];
  std::memset(output, 0, sizeof output);
  int rc = util_popenRead(command.c_str(), output, 256);
  if (rc != 0) return rc;
  // Takes the first number: "812 640" gives 812, and output without a number gives 0.
  long pid = std::strtol(output, nullptr, 10);
  // kill would take 0 as this process group and -1 as every process it may signal, and 1 is init,
  // so none of these is passed on.
  if (pid < 2) return static_cast<int>(pid);
  return ::kill(static_cast<pid_t>(pid), SIGUSR1);
}

int pipes_send2Monitor(const char* message, std::size_t length) {
  if (message == nullptr) return 1;
  if (!util_isDirectory("/tmp")) log_write(kTag, LOG_ERROR, "directory %s doesn't exist", "/tmp");
  if (!is_fifo(kPipeToMonitor)) {
    log_write(kTag, LOG_ERROR, "pipe %s doesn't exist", kPipeToMonitor);
    // Signals the monitor and waits; only after the further second below does this function make
    // the FIFO itself, if it is still absent.
    pipes_restart();
    platform::sleep_ms(1000);
  }
  if (length > kPipeMessageMax) {
    log_write(kTag, LOG_ERROR, "%s Message too long for pipe!\n", "pipes_send2Monitor");
    return 1;
  }
  // Made here only when nothing is in its place; anything else that is no
  // FIFO of ours is refused by open_fifo.
  if (::mkfifo(platform::path(kPipeToMonitor).c_str(), 0600) != 0 && errno != EEXIST) {
    log_write(kTag, LOG_ERROR, "%s Problem opening %s:%s on message %s", "pipes_send2Monitor", kPipeToMonitor,
              std::strerror(errno), message);
    return 1;
  }
  int fd = open_fifo(kPipeToMonitor, O_WRONLY);
  if (fd < 0) {
    log_write(kTag, LOG_ERROR, "%s Problem opening %s:%s on message %s", "pipes_send2Monitor", kPipeToMonitor,
              std::strerror(errno), message);
    return 1;
  }
  int result = 1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t n = ::write(fd, message, length);
    // At most 80 bytes is below PIPE_BUF, so the kernel writes the message whole or not at all,
    // and a retry cannot follow half a message.
    if (n == static_cast<ssize_t>(length)) {
      result = 0;
      break;
    }
    int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) {
      log_write(kTag, LOG_ERROR, "%s writing to %s interrupted %s", "pipes_send2Monitor", kPipeToMonitor,
                std::strerror(e));
    } else if (e == EAGAIN) {
      log_write(kTag, LOG_ERROR, "%s Problem to %s failed, no receiver ?", "pipes_send2Monitor", kPipeToMonitor);
    } else {
      log_write(kTag, LOG_ERROR, "%s Problem writing %s:%s", "pipes_send2Monitor", kPipeToMonitor, std::strerror(e));
      break;
    }
  }
  if (::close(fd) != 0) {
    log_write(kTag, LOG_ERROR, "%s Problem closing %s:%s", "pipes_send2Monitor", kPipeToMonitor,
              std::strerror(errno));
    result = 1;
  }
  return result;
}

void pipes_setMonitorState(int state) {
  std::lock_guard<std::mutex> lock(g_monitorMutex);
  g_monitorState = state;
}

int pipes_getMonitorState() {
  std::lock_guard<std::mutex> lock(g_monitorMutex);
  return g_monitorState;
}

bool pipes_setMonitorName(const char* name) {
  if (!name_ok(name)) return false;
  std::lock_guard<std::mutex> lock(g_nameMutex);
  g_monitorName = name;
  return true;
}

const char* pipes_getMonitorName() {
  // One copy per thread keeps the returned pointer valid after the lock is released and while
  // other threads change the name. It holds until the same thread calls again.
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(g_nameMutex);
  copy = g_monitorName;
  return copy.c_str();
}
