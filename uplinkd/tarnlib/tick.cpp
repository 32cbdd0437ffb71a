#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

std::atomic<int> g_tickFd{-1};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
pthread_t g_thread;

std::atomic<int (*)()> g_linkFd{nullptr};
std::atomic<bool (*)()> g_quit{nullptr};
bool g_pumpReady = false;  // main thread only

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
      g_tickFd.store(fd);
      if (fd < 0) {
        platform::sleep_ms(1000);
        continue;
      }
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 100000};  // wake now and then to see the stop flag
    int r = select(fd + 1, &set, nullptr, nullptr, &tv);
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
      g_tickFd.store(-1);
      ::close(fd);
      fd = -1;
      platform::sleep_ms(1000);
      last = platform::mono_ms();  // the clock stands still meanwhile
    }
  }
  g_tickFd.store(-1);
  if (fd >= 0) ::close(fd);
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
  // The descriptors are read on every pass: the tick thread may have made a new one.
  int tick = timer_getFd();
  int link = linkFd != nullptr ? linkFd() : -1;
  fd_set set;
  FD_ZERO(&set);
  int maxFd = -1;
  if (tick >= 0) {
    FD_SET(tick, &set);
    maxFd = tick;
  }
  if (link >= 0) {
    FD_SET(link, &set);
    if (link > maxFd) maxFd = link;
  }
  timeval tv = platform::scaled_timeval(100);
  int r = select(maxFd + 1, &set, nullptr, nullptr, &tv);
  if (r < 0) return -1;
  return taskList_runAll();
}
