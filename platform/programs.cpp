/*
 * Kills and lists processes by program name. A target build leaves the killing to killall and
 * keeps no records. In a host build, record_program_pid appends pids to a file per name,
 * stop_program reads that file back, and world_program_pids scans /proc instead; the last two
 * accept a process only when ours() matches both its name and its device root.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/proc.h"

namespace platform {

#ifdef CAM_TARGET_PATHS

int stop_program(const char* name) {
  char cmd[128];
  int n = std::snprintf(cmd, sizeof cmd, "killall -9 %s", name);
  // A cut name could make killall hit another program, so one that does not fit is refused.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) return -1;
  return shell_run(cmd) == -1 ? -1 : 0;
}

int record_program_pid(const char*, pid_t) { return 0; }

std::vector<pid_t> world_program_pids(const char*) { return {}; }

#else

namespace {

std::string pid_file(const char* name) { return path(std::string("/var/sim/pids/") + name); }

// The name becomes the last part of a path: a slash, "." or ".." would lead out of the pids
// folder.
bool plain_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == ' ' || *p == '\n') return false;
  }
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// NUL-separated entries of /proc/<pid>/<leaf>.
std::vector<std::string> proc_entries(pid_t pid, const char* leaf) {
  std::vector<std::string> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + leaf, std::ios::binary);
  std::string e;
  while (std::getline(f, e, '\0')) out.push_back(e);
  return out;
}

// Resolves links so that two spellings of one root compare equal; an unresolvable path comes back
// unchanged.
std::string canonical(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (r == nullptr) return p;
  std::string s = r;
  std::free(r);
  return s;
}

// The process still runs `name` (an argv word of that base name: under a
// cross build's emulator the program is not argv[0]) in this device root.
bool ours(pid_t pid, const char* name, const std::string& root) {
  bool named = false;
  for (const auto& a : proc_entries(pid, "cmdline")) {
    std::size_t slash = a.rfind('/');
    if ((slash == std::string::npos ? a : a.substr(slash + 1)) == name) named = true;
  }
  if (!named) return false;
  for (const auto& e : proc_entries(pid, "environ")) {
    // Skips the 12 characters of "DEVICE_ROOT="; the first such entry decides.
    if (e.rfind("DEVICE_ROOT=", 0) == 0) return canonical(e.substr(12)) == root;
  }
  return false;
}

}  // namespace

int stop_program(const char* name) {
  if (!plain_name(name)) return -1;
  std::string root = canonical(device_root());
  std::ifstream f(pid_file(name));
  // No file means nothing was recorded, which is 0 and not an error.
  if (!f) return errno == ENOENT ? 0 : -1;
  int signalled = 0;
  std::string line;
  while (std::getline(f, line)) {
    char* end = nullptr;
    long v = std::strtol(line.c_str(), &end, 10);
    // kill() takes 0 and negative numbers as process groups or, for -1, nearly every process, so
    // they must not get through.
    if (end == line.c_str() || v <= 1 || v == static_cast<long>(getpid())) continue;
    pid_t pid = static_cast<pid_t>(v);
    // The system may have given a recorded pid to another process since.
    if (!ours(pid, name, root)) continue;
    if (kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

int record_program_pid(const char* name, pid_t pid) {
  if (!plain_name(name) || pid <= 1) return -1;
  std::string p = pid_file(name);
  if (make_parents(p) != 0) return -1;
  FILE* f = std::fopen(p.c_str(), "a");
  if (f == nullptr) return -1;
  bool ok = std::fprintf(f, "%ld\n", static_cast<long>(pid)) > 0;
  // Buffered output may fail only when fclose flushes it, so both results count.
  return (std::fclose(f) == 0 && ok) ? 0 : -1;
}

std::vector<pid_t> world_program_pids(const char* name) {
  std::vector<pid_t> out;
  if (!plain_name(name)) return out;
  std::string root = canonical(device_root());
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 1) continue;
    if (ours(static_cast<pid_t>(v), name, root)) out.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  // Sorting through reverse iterators gives descending order: 120, 450, 300 becomes 450, 300, 120.
  std::sort(out.rbegin(), out.rend());
  return out;
}

#endif

}  // namespace platform
