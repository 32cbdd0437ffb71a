#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

// The tick thread's descriptor. It is replaced (closed) only under g_fdMutex,
// and the event pump waits on a duplicate of its own taken under the same
// lock, so the pump never waits on a closed or reused descriptor.
std::atomic<int> g_tickFd{-1};
std::mutex g_fdMutex;
unsigned g_tickGen = 0;  // changes with every new or closed tick descriptor
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
pthread_t g_thread;

std::atomic<int (*)()> g_linkFd{nullptr};
std::atomic<bool (*)()> g_quit{nullptr};
bool g_pumpReady = false;  // main thread only
int g_pumpTick = -1;       // main thread only: the pump's duplicate
unsigned g_pumpGen = 0;    // the g_tickGen it duplicates

void publish_tick(int fd) {
  std::lock_guard<std::mutex> lock(g_fdMutex);
  g_tickFd.store(fd);
  ++g_tickGen;
}

void close_tick(int fd) {
  std::lock_guard<std::mutex> lock(g_fdMutex);
  g_tickFd.store(-1);
  ++g_tickGen;
  ::close(fd);
}

// The pump's own duplicate of the current tick descriptor (-1 while there
// is none).
int pump_tick() {
  std::lock_guard<std::mutex> lock(g_fdMutex);
  int cur = g_tickFd.load();
  if (g_pumpGen != g_tickGen || (cur >= 0 && g_pumpTick < 0)) {
    if (g_pumpTick >= 0) ::close(g_pumpTick);
    g_pumpTick = cur >= 0 ? ::fcntl(cur, F_DUPFD_CLOEXEC, 0) : -1;
    g_pumpGen = g_tickGen;
  }
  return g_pumpTick;
}

// A 1 ms periodic descriptor on the monotonic clock (the wall clock is
// stepped by the network and would make timers jump). -1 on failure, logged.
int create_tick() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) {
    log_write("timer", LOG_ERROR, "%s", "timerfd_create");
    return -1;
  }
  itimerspec spec{};
  spec.it_value.tv_nsec = 1000000;
  spec.it_interval.tv_nsec = 1000000;
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    log_write("timer", LOG_ERROR, "%s", "timerfd_settime");
    ::close(fd);
    return -1;
  }
  return fd;
}

void* tick_thread(void*) {
  int fd = -1;
  std::int64_t last = platform::mono_ms();
  while (!g_stop.load()) {
    if (fd < 0) {
      fd = create_tick();
      publish_tick(fd);
      if (fd < 0) {
        platform::sleep_ms(1000);
        continue;
      }
    }
    // poll, not select: no descriptor number is too big for it.
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);  // wake now and then to see the stop flag
    if (r < 0 && errno == EINTR) continue;
    bool failed = r < 0;
    const char* what = "Select failed";
    if (r > 0) {
      std::uint64_t expirations = 0;
      ssize_t n = ::read(fd, &expirations, sizeof expirations);
      if (n != static_cast<ssize_t>(sizeof expirations) && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        failed = true;
        what = "read";
      }
    }
    // The clock follows the device's monotonic time (scaled by SIM_SPEED).
    std::int64_t now = platform::mono_ms();
    if (now > last) tarnlib_clockAdvance(static_cast<std::uint64_t>(now - last));
    last = now;
    if (failed) {
      log_write("timer", LOG_ERROR, "%s", what);
      close_tick(fd);
      fd = -1;
      platform::sleep_ms(1000);
      last = platform::mono_ms();  // the clock stands still meanwhile
    }
  }
  if (fd >= 0) close_tick(fd);
  return nullptr;
}

bool quit_requested() {
  auto* q = g_quit.load();
  return q != nullptr && q();
}

}  // namespace

int timer_start() {
  if (g_running.load()) return ERR_NONE;
  g_stop.store(false);
  // The thread starts with the termination signals blocked: they belong to
  // the main thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&g_thread, nullptr, tick_thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    std::printf("Problem creating thread %s\n", std::strerror(rc));
    log_write("timer", LOG_ERROR, "Tick timer thread start failed");
    return ERR_INIT;
  }
  g_running.store(true);
  return ERR_NONE;
}

void timer_stop() {
  if (!g_running.exchange(false)) return;
  g_stop.store(true);
  pthread_join(g_thread, nullptr);
  std::lock_guard<std::mutex> lock(g_fdMutex);
  if (g_pumpTick >= 0) ::close(g_pumpTick);
  g_pumpTick = -1;
  g_pumpGen = g_tickGen;
}

int timer_getFd() { return g_tickFd.load(); }

void eventPump_setSources(int (*linkFd)(), bool (*quitRequested)()) {
  g_linkFd.store(linkFd);
  g_quit.store(quitRequested);
  g_pumpReady = false;
}

std::int32_t eventPump_wait() {
  auto* linkFd = g_linkFd.load();
  while (!g_pumpReady) {
    if (quit_requested()) return -1;
    if (timer_getFd() >= 0 && (linkFd == nullptr || linkFd() >= 0)) {
      g_pumpReady = true;
      break;
    }
    for (int i = 0; i < 10 && !quit_requested(); ++i) platform::sleep_ms(100);
  }
  // The descriptors are read on every pass: the tick thread may have made a
  // new one. The tick is waited on through the pump's own duplicate.
  int tick = pump_tick();
  int link = linkFd != nullptr ? linkFd() : -1;
  pollfd fds[2];
  nfds_t n = 0;
  if (tick >= 0) fds[n++] = {tick, POLLIN, 0};
  if (link >= 0) fds[n++] = {link, POLLIN, 0};
  timeval tv = platform::scaled_timeval(100);
  int r = poll(fds, n, static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
  if (r < 0) return -1;
  return taskList_runAll();
}
