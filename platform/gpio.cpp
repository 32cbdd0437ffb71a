/*
 * Drives GPIO lines by writing small text files, and on a host also keeps the log that
 * gpio_events() parses back. Exporting must come first on a host, since it makes the folder that
 * holds the direction and value files. The export, direction and value functions record an
 * operation whatever the result of the write, while sysfs_write() records one after a successful
 * write. One mutex covers appending to and reading the log within this process.
 */
#include "platform/gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/devroot.h"
#include "platform/simtime.h"

namespace platform {

namespace {

std::mutex g_log_mu;

std::string line_path(int pin, const char* leaf) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/sys/class/gpio/gpio%d/%s", pin, leaf);
  return path(buf);
}

int write_text(const std::string& p, const char* text) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (f == nullptr) return -1;
  bool ok = std::fputs(text, f) >= 0;
  // The text is buffered, so a refused write may show up at the close, which also has to run after
  // a failed fputs.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? 0 : -1;
}

void record(int pin, const char* op, const char* arg) {
#ifndef CAM_TARGET_PATHS
  std::lock_guard<std::mutex> lk(g_log_mu);
  std::string p = path("/var/sim/gpio.log");
  if (make_parents(p) != 0) return;
  FILE* f = std::fopen(p.c_str(), "a");
  if (f == nullptr) return;
  // The time is taken under the lock, so this process's lines are written in time order.
  std::fprintf(f, "%lld %d %s %s\n", static_cast<long long>(mono_us()), pin, op, arg);
  std::fclose(f);
#else
  (void)pin, (void)op, (void)arg;
#endif
}

#ifndef CAM_TARGET_PATHS
// The host has no kernel behind the files: make the line's folder.
int host_export(int pin) {
  std::string value = line_path(pin, "value");
  if (make_parents(value) != 0) return -1;
  struct stat st{};
  // A line that already has a value file keeps its value and direction when exported again.
  if (::stat(value.c_str(), &st) != 0) {
    if (write_text(value, "0\n") != 0 || write_text(line_path(pin, "direction"), "in\n") != 0) return -1;
  }
  // The export file's own folder must exist before the caller writes to it.
  return make_parents(path("/sys/class/gpio/export"));
}
#endif

}  // namespace

int gpio_export(int pin) {
  char num[16];
  std::snprintf(num, sizeof num, "%d\n", pin);
  std::string exp = path("/sys/class/gpio/export");
#ifndef CAM_TARGET_PATHS
  if (host_export(pin) != 0) return -1;
#endif
  int rc = write_text(exp, num);
  // The log line adds its own newline, so the number is formatted again without one.
  std::snprintf(num, sizeof num, "%d", pin);
  record(pin, "export", num);
  return rc;
}

int gpio_set_direction(int pin, const char* dir) {
  char text[16];
  std::snprintf(text, sizeof text, "%s\n", dir);
  int rc = write_text(line_path(pin, "direction"), text);
  record(pin, "direction", dir);
  return rc;
}

int gpio_write(int pin, int value) {
  int rc = write_text(line_path(pin, "value"), value != 0 ? "1\n" : "0\n");
  record(pin, "value", value != 0 ? "1" : "0");
  return rc;
}

int sysfs_write(const char* abs_path, const char* text) {
  std::string p = path(abs_path);
  int flags = O_WRONLY | O_TRUNC | O_CLOEXEC;
#ifndef CAM_TARGET_PATHS
  int pin = -1;
  char leaf[16] = "";
  if (std::strcmp(abs_path, "/sys/class/gpio/export") == 0) {
    if (std::sscanf(text, "%d", &pin) == 1 && pin >= 0 && host_export(pin) != 0) return -1;
    flags |= O_CREAT;  // always there on the camera
  } else if (std::sscanf(abs_path, "/sys/class/gpio/gpio%d/%15s", &pin, leaf) != 2 ||
             (std::strcmp(leaf, "direction") != 0 && std::strcmp(leaf, "value") != 0)) {
    // With pin at -1 nothing is recorded: ".../gpio81/value" keeps 81, while ".../gpio81/edge"
    // ends up here.
    pin = -1;
  }
#endif
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return -1;
  std::size_t len = std::strlen(text);
  bool ok = ::write(fd, text, len) == static_cast<ssize_t>(len);
  int e = errno;
  ::close(fd);
  if (!ok) {
    errno = e;
    return -2;
  }
#ifndef CAM_TARGET_PATHS
  if (pin >= 0) {
    std::string arg = text;
    while (!arg.empty() && (arg.back() == '\n' || arg.back() == ' ')) arg.pop_back();
    // The leaf is still empty when the export file was written.
    record(pin, leaf[0] != '\0' ? leaf : "export", arg.c_str());
  }
#endif
  return 0;
}

int gpio_read(int pin) {
  FILE* f = std::fopen(line_path(pin, "value").c_str(), "r");
  if (f == nullptr) return -1;
  // The first character decides, so the trailing newline does not matter.
  int c = std::fgetc(f);
  std::fclose(f);
  if (c == '0') return 0;
  if (c == '1') return 1;
  return -1;
}

std::vector<GpioEvent> gpio_events() {
  std::vector<GpioEvent> out;
#ifndef CAM_TARGET_PATHS
  std::lock_guard<std::mutex> lk(g_log_mu);
  FILE* f = std::fopen(path("/var/sim/gpio.log").c_str(), "r");
  if (f == nullptr) return out;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long long t = 0;
    int pin = 0;
    char op[32], arg[32];
    // A line without all four fields is skipped; the width of 31 leaves room for the ending zero.
    if (std::sscanf(line, "%lld %d %31s %31s", &t, &pin, op, arg) == 4) out.push_back({t, pin, op, arg});
  }
  std::fclose(f);
#endif
  return out;
}

}  // namespace platform
