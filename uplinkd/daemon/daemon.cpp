#include "uplinkd/daemon/daemon.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "uplinkd/base/curlsafe.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

// Written in signal context (on whichever thread takes the signal), read by
// the main loop and the modules: lock-free atomics, safe in a handler.
std::atomic<std::uint32_t> g_quit{0};
std::atomic<std::uint32_t> g_termCount{0};
std::atomic<std::uint32_t> g_intCount{0};
std::atomic<std::uint32_t> g_pipeCount{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
// The shutdown alarm in real microseconds, fixed before any signal can come.
long g_alarmUs = 500000;

constexpr const char* kUsage =
    "Usage: uplinkd [-fhv]\n"
    "    -f, --foreground\n"
    "        Run in foreground (default: run in background)\n"
    "    -h, --help\n"
    "        Show usage information then exit with success.\n"
    "    -i, --force-flash-isp\n"
    "        uplinkd will flash ISP without checking version\n"
    "    -m, --force-flash-mcu\n"
    "        uplinkd will flash MCU without checking version\n"
    "    -t, --test\n"
    "        Test execution then exit with result.\n"
    "    -p, --pidfile\n"
    "        Enable using a pid file.\n"
    "    -v, --version\n"
    "        Show version information then exit with success.";

// The exits from signal context end the logcat captures too (child
// processes, which would outlive the daemon) and remove the pid file.
[[noreturn]] void exit_now(int status) {
  // Ends with _exit because exit would run atexit handlers and flush stdio, which a signal handler
  // must not do.
  log_endLogcatFromSignal();
  util_releasePidFileFromSignal();
  _exit(status);
}

void quit_handler(int sig) {
  if (sig == SIGALRM) exit_now(14);
  // Only the first request arms the alarm, so a later signal cannot extend the deadline. If
  // shutdown is still running when it fires, SIGALRM comes back to this handler and the process
  // ends with 14.
  if (g_quit == 0) {
    itimerval it{};
    // tv_usec must stay below one million, so the time is split: 500000 gives 0 s and 500000 us,
    // 1500000 gives 1 s and 500000 us.
    it.it_value.tv_sec = g_alarmUs / 1000000;
    it.it_value.tv_usec = g_alarmUs % 1000000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  g_quit = 1;
  std::atomic<std::uint32_t>& count = sig == SIGTERM ? g_termCount : g_intCount;
  // fetch_add returns the old value, so the sum is this signal's own number. The second SIGTERM
  // ends the process with 15 and the second SIGINT with 2; one of each does not, since they are
  // counted apart.
  if (count.fetch_add(1) + 1 >= 2) exit_now(sig);
}

// Having a handler replaces SIGPIPE's default action, which would end the process; a write to a
// closed pipe or socket then fails with EPIPE instead.
void pipe_handler(int) { g_pipeCount.fetch_add(1); }
void segv_handler(int) { exit_now(11); }

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  // All signals are blocked on the handling thread while a handler runs, so handlers do not nest
  // there. Another thread can still take a signal meanwhile, which is why the counters are atomic.
  sigfillset(&sa.sa_mask);
  // Lets interrupted calls such as read resume, where they can, instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

struct Options {
  bool foreground = false;
  bool help = false;
  bool test = false;
  bool version = false;
  bool pidfile = false;
};

// Arguments are compared as whole words, so -f and -p must be given apart. Order does not matter
// and an unknown argument raises no error.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-f") == 0 || std::strcmp(a, "--foreground") == 0) o.foreground = true;
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) o.help = true;
    if (std::strcmp(a, "-t") == 0 || std::strcmp(a, "--test") == 0) o.test = true;
    if (std::strcmp(a, "-v") == 0 || std::strcmp(a, "--version") == 0) o.version = true;
    if (std::strcmp(a, "-p") == 0 || std::strcmp(a, "--pidfile") == 0) o.pidfile = true;
  }
  return o;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The modules that run in both modes, stopped in the fixed order.
void stop_modules(const UplinkdModules& m, bool withPipes) {
  m.powerManagement_stop();
  m.timer_stop();
  if (withPipes) m.pipes_stop();
  m.i2c_shutdown();
  m.serverSync_stop();
  m.cell_stop();
  m.statusLedUI_stop();
  m.uart_close();
  m.uartModem_close();
  m.healthMonitor_stop();
}

int run_test_mode(const UplinkdModules& m) {
  m.sdcard_manage(0);
  m.serverSync_setSyncType(1);
  m.serverSync_setTest(true);
  for (int i = 0; i < 90; ++i) {
    platform::sleep_ms(1000);
    int status = m.serverSync_getStatus();
    if (status == 3 || status == 2) {
      std::puts(status == 3 ? "Test Error: Failed to sync with server!" : "Test Success: Sync with server completed.");
      std::fflush(stdout);
      stop_modules(m, false);
      return status == 3 ? 1 : 0;
    }
  }
  std::puts("Test Error: Timeout while syncing with server!");
  std::fflush(stdout);
  stop_modules(m, false);
  return 1;
}

// 0 to go on, 254 when another instance runs.
int take_pid_file() {
  pid_t pid = 0;
  int rc = util_takePidFile(kPidFilePath, &pid);
  // On ERR_BUSY the pid filled in is that of the running instance, which the log names.
  if (rc == ERR_BUSY) {
    log_write("main", LOG_ERROR, "uplinkd already running as process %d.", static_cast<int>(pid));
    log_write("main", LOG_ERROR, "aborting as only single uplinkd instance supported.");
    return 254;
  }
  // Any other failure is only logged: the daemon then goes on without a pid file.
  if (rc != ERR_NONE) {
    log_write("main", LOG_ERROR, "Unable to write pid file %s", kPidFilePath);
  } else if (pid == getpid()) {
    log_write("main", LOG_WARNING, "uplinkd pid [%d] already matches file.", static_cast<int>(pid));
  }
  return 0;
}

// What every exit after the logcat start undoes: the captures are child
// processes, which outlive the daemon unless ended; the pid file would name
// a dead (later perhaps reused) pid.
void release(const Options& opt) {
  log_stopLogcat();
  // Without the option this process never took the file, so it leaves it alone.
  if (opt.pidfile) util_releasePidFile();
}

}  // namespace

int installSignalHandlers() {
  g_alarmUs = static_cast<long>(platform::scaled_us(500000));
  install(SIGTERM, quit_handler);
  install(SIGINT, quit_handler);
  install(SIGALRM, quit_handler);
  install(SIGPIPE, pipe_handler);
  install(SIGSEGV, segv_handler);
  return 0;
}

// Nothing sets g_quit back to 0, so once this is true it stays true and can be polled from
// anywhere.
bool isQuitRequested() { return g_quit == 1; }
std::uint32_t signals_termCount() { return g_termCount; }
std::uint32_t signals_intCount() { return g_intCount; }
std::uint32_t signals_pipeCount() { return g_pipeCount; }

int uplinkd_main(int argc, char** argv, const UplinkdModules& m) {
  log_init();
  installSignalHandlers();
  Options opt = parse(argc, argv);
  if (opt.help) {
    std::puts(kUsage);
    return 0;
  }
  // Before any thread exists.
  curl_startup();
  m.config_load();
  std::uint32_t healthFlags = m.forceFlashFlags();
  char rootfsVersion[50] = "";
  util_readVersionFile(rootfsVersion, sizeof rootfsVersion);
  std::uint8_t hwRev = 0;
  if (m.getHwRevId(&hwRev) != ERR_NONE) hwRev = 0;
  const char* firmware = text_or_empty(m.getFirmwareVersion());
  if (opt.version) {
    std::printf("Version: %s\nModel: %s\nModule: %s\nHW Rev ID: %d\n", firmware, text_or_empty(m.getModelName()),
                text_or_empty(m.getModuleName()), hwRev);
    return 0;
  }
  // Test mode stays in the foreground: its caller waits for the result.
  if (!opt.foreground && !opt.test && m.detach() != 0) return 255;
  // The instance check comes before anything that would disturb a running
  // instance (its logcat captures).
  if (opt.pidfile) {
    int rc = take_pid_file();
    if (rc != 0) return rc;
  }
  log_startLogcat();

  log_write("main", LOG_INFO, "**********");
  log_write("main", LOG_INFO, "Model: %s", text_or_empty(m.getModelName()));
  log_write("main", LOG_INFO, "Module: %s", text_or_empty(m.getModuleName()));
  log_write("main", LOG_INFO, "HW Rev ID: %d", hwRev);
  log_write("main", LOG_INFO, "Camera Firmware Version: %s", firmware);
  log_write("main", LOG_INFO, "Manufacturing RootFS Version: %s", rootfsVersion);

  m.uartModem_open();
  m.uart_open();
  m.modem_readIdentity();
  m.registerHandlers(m.getZelCodec(), m.getLinkIoTable());
  eventPump_setSources(m.uart_getFd, isQuitRequested);
  if (!opt.test) m.pipes_start();
  m.gpsManager_start();
  int rc = m.healthMonitor_init(healthFlags);
  if (rc != ERR_NONE) {
    log_write("main", LOG_ERROR, "Unable to initialize Device Health             Monitoring thread, reason: %s.",
              errorToString(rc));
    release(opt);
    return 1;
  }
  m.i2c_open();
  m.statusLedUI_start();
  m.cell_start();
  m.crypto_init(text_or_empty(m.modem_getImei()));
  m.serverSync_start();
  m.timer_start();
  m.powerManagement_start();
  m.sdcard_init();

  if (opt.test) {
    rc = run_test_mode(m);
    release(opt);
    return rc;
  }
  rc = m.healthMonitor_start();
  if (rc != ERR_NONE) {
    log_write("main", LOG_ERROR, "Unable to start Device Health             Monitoring thread, reason: %s.",
              errorToString(rc));
    release(opt);
    return 1;
  }

  while (!isQuitRequested()) {
    eventPump_wait();
    if (!isQuitRequested()) platform::sleep_ms(100);
  }

  log_write("main", LOG_WARNING, "Termination Signal Received: Main loop reached exit condition");
  release(opt);
  if (util_mount_find("/proc/mounts", "/media/sdcard", false) != 0) {
    log_write("main", LOG_WARNING, "Found SDCard still mounted on shutdown, attempt to unmount");
    m.sdcard_unmount();
  }
  log_disableFile();
  stop_modules(m, true);
  curl_shutdown();
  return 0;
}
