// A stand-in "logcat" for tests. "logcat -c" returns at once; a capture (a
// call with -f) writes its arguments to <pids>/<its pid> and then becomes a
// process named "logcat" that sleeps 30 s, so that a capture can be found
// by its pid (and would be found by its name). Every call appends its
// arguments to <pids>/calls.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace logcat_shim {

struct Shim {
  std::string bin;      // the world's programs (the platform's PATH)
  std::string pids;     // the captures' files
  std::string sleeper;  // sleep under the name "logcat"
};

inline Shim install(const testsupport::TempDeviceRoot& root) {
  Shim s{root.path("/var/sim/bin"), root.path("/logcat-pids"), root.path("/sleeper/logcat")};
  mkdir(s.pids.c_str(), 0755);
  mkdir(root.path("/sleeper").c_str(), 0755);
  if (symlink("/bin/sleep", s.sleeper.c_str()) != 0 && errno != EEXIST) return {};
  testsupport::write_file(s.bin + "/logcat",
                          "#!/bin/sh\n"
                          "echo \"$*\" >> '" + s.pids + "/calls'\n"
                          "case \"$*\" in *-f*)\n"
                          "  echo \"$*\" > '" + s.pids + "/.'$$ && mv '" + s.pids + "/.'$$ '" + s.pids + "/'$$\n"
                          "  exec '" + s.sleeper + "' 30 ;;\n"
                          "esac\n");
  chmod((s.bin + "/logcat").c_str(), 0755);
  return s;
}

// Pids of the captures that have started so far.
inline std::vector<pid_t> captures(const Shim& s) {
  std::vector<pid_t> out;
  if (DIR* d = opendir(s.pids.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The arguments a capture was started with.
inline std::string arguments(const Shim& s, pid_t pid) {
  std::string text = testsupport::read_file(s.pids + "/" + std::to_string(pid));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Gone, or ended and waiting for a reaper that does not reap.
inline bool ended(pid_t pid) {
  if (gone(pid)) return true;
  std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

// Ends captures left running by a failed test (they are the test's own
// descendants, found by their pids).
inline void end_leftovers(const Shim& s) {
  for (pid_t pid : captures(s)) {
    if (!ended(pid)) kill(pid, SIGKILL);
  }
}

}  // namespace logcat_shim
