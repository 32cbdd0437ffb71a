/*
 * Writes log lines to standard output and to one shared file, and runs shell commands whose
 * failures end up in that log. app_log formats each line on its own stack and takes the mutex only
 * for the file and its byte count. The mutex is not recursive, so code that holds it must not call
 * app_log. Commands reach run_shell directly or through run_shellf, and it first looks for the
 * marker that command_path puts in place of a refused path.
 */
#include "camhub/control/app_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"

const char log_level_names[kLogLevels][6] = {"FATAL", "ERR", "WARN", "INFO", "DEBUG"};

// Indexed by LogModule, so the order must follow that enum; an entry left out would shift every
// name after it.
const char log_module_names[kLogModules][20] = {
    "MAIN",     "IMGFINISH",  "PHOTO_AV", "VID_ENC", "LED_MGR",       "SD_CONF",
    "CONF_SET", "MCU_UART",   "MODEM_UART", "INIT",  "FIRSTBOOT",     "CAP_DET",
    "SYNC",     "CAP_TIMELAPSE", "CAP_TEST", "INST_REQ", "PWR_DWN",   "LOG",
};

namespace {

constexpr const char* kLogPath = "/tmp/app.log";
constexpr std::size_t kLineSize = 1024;

// Guards the stream and the count (app_log_sem).
std::mutex g_log_mutex;
FILE* g_stream = nullptr;
std::int32_t g_count = 0;

// Opens the file without following a link, not world-readable. Caller holds
// the mutex.
bool open_stream_locked() {
  char path[PATH_MAX];
  if (platform::map_path(kLogPath, path, sizeof path) != 0) return false;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  g_stream = fdopen(fd, "a");
  if (g_stream == nullptr) {
    ::close(fd);
    return false;
  }
  // Whole lines reach the file at once, so a killed or powered-off process
  // loses none of its last lines.
  std::setvbuf(g_stream, nullptr, _IOLBF, 0);
  return true;
}

// The caller holds the mutex and has closed the stream; an open one would go on writing to the
// deleted file.
void unlink_log_locked() {
  char path[PATH_MAX];
  if (platform::map_path(kLogPath, path, sizeof path) == 0) ::unlink(path);
}

}  // namespace

int app_log_open() {
  char path[PATH_MAX];
  if (platform::map_path(kLogPath, path, sizeof path) == 0) platform::make_parents(path);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_stream != nullptr) return 1;
  return open_stream_locked() ? 1 : 0;
}

void app_log(int module, int level, const char* format, ...) {
  if (level < 0 || level >= kLogLevels) return;
  const char* module_name = (module >= 0 && module < kLogModules) ? log_module_names[module] : "UNKNOWN";

  std::time_t now = platform::wall_time();
  std::tm tm_now{};
  localtime_r(&now, &tm_now);
  char time_text[128];
  std::snprintf(time_text, sizeof time_text, "%d-%02d-%02d %02d:%02d:%02d", tm_now.tm_year + 1900,
                tm_now.tm_mon + 1, tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec);

  char line[kLineSize];
  int head = std::snprintf(line, sizeof line, "%s : %s : %s : ", time_text, module_name, log_level_names[level]);
  std::size_t len = head < 0 ? 0 : static_cast<std::size_t>(head);
  // snprintf returns the length it wanted, not what it wrote, so len is capped before it serves as
  // an offset. The body then gets 1023 - len bytes including its NUL: after a 40-character head at
  // most 982 characters, which leaves room for the newline.
  if (len > sizeof line - 2) len = sizeof line - 2;
  va_list ap;
  va_start(ap, format);
  int body = std::vsnprintf(line + len, sizeof line - len - 1, format, ap);
  va_end(ap);
  if (body > 0) len += static_cast<std::size_t>(body);
  if (len > sizeof line - 2) len = sizeof line - 2;  // cut: keep the newline
  line[len++] = '\n';
  line[len] = '\0';

  // Done before the file is touched, so the line appears here even when the file cannot be opened.
  // Outside the mutex, lines of two threads may come in another order than in the file.
  std::fwrite(line, 1, len, stdout);

  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Tested before the write, so the line that passes the limit still ends the old file and the
  // next one begins the new.
  if (g_count >= kAppLogRestartBytes) {
    g_count = 0;
    if (g_stream != nullptr) {
      std::fclose(g_stream);
      g_stream = nullptr;
    }
    unlink_log_locked();
  }
  if (g_stream == nullptr && !open_stream_locked()) return;
  std::size_t written = std::fwrite(line, 1, len, g_stream);
  if (written > 0) g_count += static_cast<std::int32_t>(written);
}

// The count is kept, because a later reopening appends to the same file.
void app_log_close() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_stream != nullptr) {
    std::fclose(g_stream);
    g_stream = nullptr;
  }
}

std::int32_t app_log_count() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_count;
}

const char kUnusableShellPath[] = "\x01unusable-device-path\x01";

bool command_refused(const char* command) {
  if (std::strstr(command, kUnusableShellPath) == nullptr) return false;
  app_log(MOD_MAIN, LVL_ERR, "Command not run: a device path in it is not usable");
  return true;
}

std::string command_path(int module, const char* abs) {
  char buf[PATH_MAX];
  if (shell_path(abs, buf, sizeof buf) != 0) {
    app_log(module, LVL_ERR, "device path %s not usable in a command", abs);
    return kUnusableShellPath;
  }
  return buf;
}

int run_shell(const char* command) {
  if (command_refused(command)) return -1;
  int status = platform::shell_run(command);
  if (status < 0) {
    app_log(MOD_MAIN, LVL_ERR, "Error in system()");
    return -1;
  }
  if (!WIFEXITED(status)) {
    // Ended by a signal: the number logged is the signal's.
    app_log(MOD_MAIN, LVL_INFO, "exit status = [ %d ]", WIFSIGNALED(status) ? WTERMSIG(status) : status);
    return -1;
  }
  int code = WEXITSTATUS(status);
  if (code != 0) {
    app_log(MOD_MAIN, LVL_ERR, "%s: run fail, exit code [ %d ]", command, code);
    return -1;
  }
  return 0;
}

int run_shellf(const char* format, ...) {
  char cmd[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(cmd, sizeof cmd, format, ap);
  va_end(ap);
  // vsnprintf returns the full length, so 1023 characters still fit and 1024 are refused. The log
  // shows the start of the format, not the filled-in text.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) {
    app_log(MOD_MAIN, LVL_ERR, "Command too long, not run: %.64s...", format);
    return -1;
  }
  return run_shell(cmd);
}

int shell_path(const char* abs, char* out, std::size_t size) { return platform::shell_path(abs, out, size); }

int drop_page_cache_if_low() {
  char meminfo[PATH_MAX];
  char drop[PATH_MAX];
  if (shell_path("/proc/meminfo", meminfo, sizeof meminfo) != 0 ||
      shell_path("/proc/sys/vm/drop_caches", drop, sizeof drop) != 0) {
    app_log(MOD_MAIN, LVL_ERR, "drop cache: device path not usable in a command");
    return -1;
  }
  // The shell's "if" ends with status 0 when its test is false, so 0 does not tell whether
  // anything was dropped: a MemFree of 40960 gives 0 and writes nothing. sync comes first because
  // the kernel drops only clean pages.
  return run_shellf(
      "if [ $(cat %s | grep MemFree | grep -o '[[:digit:]]*') -lt 20480 ]; then echo drop cache; sync; echo 1 > %s; fi",
      meminfo, drop);
}
