/*
 * Gives access to an ADC through four calls, in one of two builds. With CAM_TARGET_PATHS defined
 * they pass straight to open, ioctl, read and close. Otherwise the device is a text file of
 * key=value lines: adc_open ties the descriptor to its path under g_mu, and the later calls look
 * the path up, take their results from the file and append a line to a ".calls" file beside it.
 */
#include "platform/adc.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/devroot.h"

namespace platform {

#ifdef CAM_TARGET_PATHS

int adc_open(const char* mapped_path) { return ::open(mapped_path, O_RDONLY | O_CLOEXEC); }

int adc_request(int fd, unsigned long req, unsigned long arg) { return ::ioctl(fd, req, arg); }

int adc_read(int fd, std::int32_t* value) {
  return static_cast<int>(::read(fd, value, sizeof *value));
}

void adc_close(int fd) { ::close(fd); }

#else

namespace {

std::mutex g_mu;
std::map<int, std::string> g_paths;  // open descriptor -> device file

std::string path_of(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_paths.find(fd);
  return it == g_paths.end() ? "" : it->second;
}

void note(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  FILE* f = std::fopen((path + ".calls").c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// The value of `key` in the device file, or `def`.
long setting(const std::string& path, const char* key, long def) {
  // Reads the file anew at each call, so an edit between two calls takes effect. The last matching
  // line wins, and the test for '=' keeps "read" from matching a longer key.
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return def;
  char line[128];
  long v = def;
  std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == '=') v = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return v;
}

// False when the device names a power line whose value is not 1.
bool powered(const std::string& path) {
  long pin = setting(path, "power_gpio", -1);
  // No power_gpio line counts as powered, while a pin whose value file cannot be opened counts as
  // off.
  if (pin < 0) return true;
  char abs[64];
  std::snprintf(abs, sizeof abs, "/sys/class/gpio/gpio%ld/value", pin);
  FILE* f = std::fopen(platform::path(abs).c_str(), "r");
  if (f == nullptr) return false;
  int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

}  // namespace

int adc_open(const char* mapped_path) {
  int fd = ::open(mapped_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_paths[fd] = mapped_path;
  }
  note(mapped_path, "open");
  return fd;
}

int adc_request(int fd, unsigned long req, unsigned long arg) {
  std::string path = path_of(fd);
  if (path.empty()) return -1;
  char key[32];
  std::snprintf(key, sizeof key, "request%lu", req);
  int rc = static_cast<int>(setting(path, key, 0));
  char line[64];
  std::snprintf(line, sizeof line, "request %lu %lu", req, arg);
  note(path, line);
  return rc;
}

int adc_read(int fd, std::int32_t* value) {
  std::string path = path_of(fd);
  if (path.empty()) return -1;
  // Only 4, also the default, yields a sample; a negative setting returns -1 and any other 0, both
  // leaving `value` as it was.
  long bytes = setting(path, "read", 4);
  if (bytes == 4) *value = powered(path) ? static_cast<std::int32_t>(setting(path, "sample", 0)) : 0;
  char line[64] = "read none";
  if (bytes == 4) std::snprintf(line, sizeof line, "read %ld", static_cast<long>(*value));
  note(path, line);
  return bytes == 4 ? 4 : static_cast<int>(bytes < 0 ? -1 : 0);
}

void adc_close(int fd) {
  std::string path = path_of(fd);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Forgotten before the close: once closed, the number may go to another adc_open at once,
    // whose entry would then be erased.
    g_paths.erase(fd);
  }
  note(path, "close");
  ::close(fd);
}

#endif

}  // namespace platform
