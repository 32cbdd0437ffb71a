// Modem SDK stand-in: low power, wakelock, autosleep and power-down. Every
// call is journaled; nothing suspends or powers off the host.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "platform/unix_socket.h"
#include "platform/modem/modem_sim.h"
#include "platform/modem/sim_internal.h"

using modemsim::detail::Call;

namespace modemsim::detail {
namespace {

// One plain struct holds the state, so lpm_reset can restore all of it by assigning a fresh Lpm.
struct Lpm {
  QL_Lpm_Handler handler = nullptr;
  // Lock handles are plain numbers, not open descriptors: the first create returns 3, the next 4.
  int nextLock = 3;
  int lockFd = -1;  // the one wakelock
  bool held = false;
  bool autosleep = false;
  bool forbidInd = false;
  int powerdowns = 0;
};
Lpm g_lpm;
// The handler as the wake thread reads it, outside the stand-in's lock.
std::atomic<QL_Lpm_Handler> g_handler{nullptr};

// The simulated MCU's wake-up line (modem_sim.h): one listener per process,
// bound in the device root of the first QL_Lpm_Init that has one.
void start_wake_listener() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* r = std::getenv("DEVICE_ROOT");
    if (r == nullptr || r[0] == '\0') return;
    const std::string p = platform::path(modemsim::kLpmWakeSocket);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(p.c_str());
    if (platform::unix_bind(fd, p) != 0) {
      ::close(fd);
      return;
    }
    std::thread([fd] {
      for (;;) {
        char level = 0;
        // One datagram is one wake, since recv drops what lies beyond the first byte. The raw byte
        // is the level: a byte of value 1 gives 1, the character "1" gives 49. An empty datagram
        // (n == 0) is skipped.
        ssize_t n = ::recv(fd, &level, 1, 0);
        if (n == 1) {
          modemsim::lpm_wake(level);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
  });
}

}  // namespace

bool lpm_owns(const std::string& key) { return key.rfind("lpm.", 0) == 0 || key == "powerdown"; }

std::string lpm_value(const std::string& key) {
  if (key == "lpm.autosleep") return g_lpm.autosleep ? "1" : "0";
  if (key == "lpm.wakelock") return g_lpm.held ? "1" : "0";
  // Derived, not stored: with autosleep on and the lock held this is "0", and the unlock alone
  // turns it to "1".
  if (key == "lpm.asleep") return g_lpm.autosleep && !g_lpm.held ? "1" : "0";
  if (key == "powerdown") return std::to_string(g_lpm.powerdowns);
  return "";
}

void lpm_reset() {
  g_lpm = Lpm{};
  g_handler.store(nullptr);
}

}  // namespace modemsim::detail

using modemsim::detail::g_lpm;

namespace modemsim {

// Runs the handler on a thread of its own and joins it, so the call returns only after the handler
// has finished. False means no handler is registered, as after lpm_reset.
bool lpm_wake(int wakeupIn) {
  QL_Lpm_Handler h = detail::g_handler.load();
  if (h == nullptr) return false;
  std::thread t([h, wakeupIn] { h(wakeupIn); });
  t.join();
  return true;
}

}  // namespace modemsim

extern "C" {

int QL_Lpm_Init(QL_Lpm_Handler handler, int mode) {
  Call c("QL_Lpm_Init", "%s,%d", handler != nullptr ? "cb" : "null", mode);
  if (c.injected()) return c.done(c.code());
  if (handler == nullptr) return c.done(-1);
  g_lpm.handler = handler;
  modemsim::detail::g_handler.store(handler);
  // Started after the handler is stored, so that the first datagram already finds it.
  modemsim::detail::start_wake_listener();
  return c.done(0);
}

int Ql_SLP_WakeLock_Create(const char* name, int length) {
  Call c("Ql_SLP_WakeLock_Create", "%s,%d", name != nullptr ? name : "null", length);
  if (c.injected()) return c.done(c.code());
  // The length must count the terminating NUL: "cam" needs 4, and 3 is refused.
  if (name == nullptr || length <= 0 || std::strlen(name) + 1 != static_cast<std::size_t>(length)) return c.done(-1);
  // A new handle replaces the old one, which Lock and Unlock refuse from then on.
  g_lpm.lockFd = g_lpm.nextLock++;
  return c.done(g_lpm.lockFd);
}

int Ql_SLP_WakeLock_Lock(int fd) {
  Call c("Ql_SLP_WakeLock_Lock", "%d", fd);
  if (c.injected()) return c.done(c.code());
  // Before any create lockFd is -1, so the sign test keeps an fd of -1 from matching it.
  if (fd < 0 || fd != g_lpm.lockFd) return c.done(-1);
  g_lpm.held = true;
  return c.done(0);
}

int Ql_SLP_WakeLock_Unlock(int fd) {
  Call c("Ql_SLP_WakeLock_Unlock", "%d", fd);
  if (c.injected()) return c.done(c.code());
  if (fd < 0 || fd != g_lpm.lockFd) return c.done(-1);
  // Locks are not counted: one unlock releases the lock however often it was taken.
  g_lpm.held = false;
  return c.done(0);
}

int Ql_Autosleep_Enable(char enable) {
  Call c("Ql_Autosleep_Enable", "%d", static_cast<int>(enable));
  if (c.injected()) return c.done(c.code());
  g_lpm.autosleep = enable != 0;
  return c.done(0);
}

int QL_NW_ForbidInd(int forbid) {
  Call c("QL_NW_ForbidInd", "%d", forbid);
  if (c.injected()) return c.done(c.code());
  g_lpm.forbidInd = forbid != 0;
  return c.done(0);
}

int Ql_Powerdown(int mode) {
  Call c("Ql_Powerdown", "%d", mode);
  if (c.injected()) return c.done(c.code());
  // Only counted, and the caller carries on. An injected result returns earlier and leaves the
  // count alone.
  ++g_lpm.powerdowns;
  return c.done(0);
}

}  // extern "C"
