// uplinkd with every module entry but the identity ones replaced by a hook
// that appends its name (and argument) as a line to "/hooks.txt" of the
// device root (the link engine's registerHandlers, timer_start and
// timer_stop are noted and then run), so a test sees the start-up and shutdown order. Settings
// from the environment:
//   HOOK_STALL=<entry>     that entry writes "/stalled", then never returns;
//                          while it waits, "/signals" holds the signal
//                          counts "term=<n> int=<n>", and "/alarms" gets a
//                          line "<term> <int> <ms>" at each change: the
//                          CLOCK_MONOTONIC time (ms) at which the shutdown
//                          alarm goes off, -1 while none is set
//   HOOK_HM_INIT=<code>    healthMonitor_init returns the code
//   HOOK_HM_START=<code>   healthMonitor_start returns the code
//   HOOK_FLASH_FLAGS=<n>   forceFlashFlags returns n
//   HOOK_SYNC_STATUS=<n>   serverSync_getStatus returns n
// uartModem_open (the first step after detaching) writes the process's pid
// to "/hooked.pid".
//   HOOK_AWAIT_FILES=<folder>:<n>
//                          uartModem_open (the first hook after the logcat
//                          start) waits, at most 60 s, until the folder holds
//                          n files whose names are numbers
#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/daemon/daemon.h"
#include "uplinkd/daemon/modules.h"

namespace {

void append(const char* abs, const std::string& text, bool truncate = false) {
  std::string p = platform::path(abs);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::atoi(v) : def;
}

// When the process's real-time alarm goes off (CLOCK_MONOTONIC ms), -1
// when none is set.
long long alarm_ends_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerval left{};
  if (getitimer(ITIMER_REAL, &left) != 0) return -1;
  if (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0) return -1;
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
         static_cast<long long>(left.it_value.tv_sec) * 1000 + left.it_value.tv_usec / 1000;
}

void stall_here() {
  append("/stalled", "1\n");
  std::string last;
  for (;;) {
    char line[64];
    unsigned term = signals_termCount(), intr = signals_intCount();
    std::snprintf(line, sizeof line, "term=%u int=%u\n", term, intr);
    if (line != last) {
      char alarm[64];
      std::snprintf(alarm, sizeof alarm, "%u %u %lld\n", term, intr, alarm_ends_ms());
      append("/alarms", alarm);
      append("/signals", line, true);
      last = line;
    }
    usleep(5000);
  }
}

int numbered_files(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const char* c = e->d_name;
      while (std::isdigit(static_cast<unsigned char>(*c))) ++c;
      n += *c == '\0' && c != e->d_name;
    }
    closedir(d);
  }
  return n;
}

void await_files() {
  const char* spec = std::getenv("HOOK_AWAIT_FILES");
  if (spec == nullptr) return;
  std::string s = spec;
  std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return;
  std::string folder = s.substr(0, colon);
  int want = std::atoi(s.c_str() + colon + 1);
  for (int i = 0; i < 6000 && numbered_files(folder) < want; ++i) usleep(10000);
}

void note(const char* name, const std::string& arg = "") {
  append("/hooks.txt", arg.empty() ? std::string(name) + "\n" : std::string(name) + " " + arg + "\n");
  const char* stall = std::getenv("HOOK_STALL");
  if (stall != nullptr && std::strcmp(stall, name) == 0) stall_here();
}

#define HOOK_INT(entry) \
  m.entry = [] {        \
    note(#entry);       \
    return 0;           \
  }
#define HOOK_VOID(entry) m.entry = [] { note(#entry); }

UplinkdModules make_table() {
  UplinkdModules m = uplinkd_modules();
  HOOK_INT(config_load);
  m.forceFlashFlags = [] {
    note("forceFlashFlags");
    return static_cast<std::uint32_t>(env_int("HOOK_FLASH_FLAGS", 0));
  };
  m.uartModem_open = [] {
    append("/hooked.pid", std::to_string(getpid()) + "\n", true);
    await_files();
    note("uartModem_open");
    return 0;
  };
  HOOK_INT(uart_open);
  // The engine's steps are noted and then run for real.
  m.registerHandlers = [](const zelCodec* codec, const linkIoTable* io) {
    note("registerHandlers");
    registerHandlers(codec, io);
  };
  m.timer_start = [] {
    note("timer_start");
    return timer_start();
  };
  m.timer_stop = [] {
    note("timer_stop");
    timer_stop();
  };
  HOOK_INT(pipes_start);
  HOOK_INT(gpsManager_start);
  m.healthMonitor_init = [](std::uint32_t flags) {
    note("healthMonitor_init", std::to_string(flags));
    return env_int("HOOK_HM_INIT", 0);
  };
  m.healthMonitor_start = [] {
    note("healthMonitor_start");
    return env_int("HOOK_HM_START", 0);
  };
  HOOK_INT(i2c_open);
  HOOK_INT(statusLedUI_start);
  HOOK_INT(cell_start);
  m.crypto_init = [](const char* imei) {
    note("crypto_init", imei);
    return 0;
  };
  HOOK_INT(serverSync_start);
  HOOK_INT(powerManagement_start);
  HOOK_INT(sdcard_init);
  HOOK_INT(sdcard_unmount);
  HOOK_VOID(powerManagement_stop);
  HOOK_VOID(pipes_stop);
  HOOK_VOID(serverSync_stop);
  HOOK_VOID(cell_stop);
  HOOK_VOID(statusLedUI_stop);
  HOOK_VOID(uart_close);
  HOOK_VOID(uartModem_close);
  m.sdcard_manage = [](int state) {
    note("sdcard_manage", std::to_string(state));
    return 0;
  };
  m.serverSync_setSyncType = [](int type) { note("serverSync_setSyncType", std::to_string(type)); };
  m.serverSync_setTest = [](bool on) { note("serverSync_setTest", on ? "1" : "0"); };
  m.serverSync_getStatus = [] {
    note("serverSync_getStatus");
    return env_int("HOOK_SYNC_STATUS", 0);
  };
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::require_device_root("uplinkd") != 0) return 255;
  static const UplinkdModules table = make_table();
  return uplinkd_main(argc, argv, table);
}
