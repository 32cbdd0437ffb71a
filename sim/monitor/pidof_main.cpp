// pidof [-s] NAME...: the ids of the processes that run one of the programs
// in this world (DEVICE_ROOT, platform::world_program_pids), newest first,
// on one line; never a process of the host or of another world. -s gives
// one id only. Exit status 0 when one was found, 1 when none.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/proc.h"

int main(int argc, char** argv) {
  if (platform::require_device_root("pidof") != 0) return 127;
  bool single = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0) {
      single = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: pidof [-s] NAME...\n");
      return 2;
    } else {
      names.emplace_back(argv[i]);
    }
  }
  std::string line;
  for (const auto& n : names) {
    for (pid_t p : platform::world_program_pids(n.c_str())) {
      if (p == ::getpid()) continue;
      if (!line.empty()) line += ' ';
      line += std::to_string(p);
      if (single) break;
    }
    if (single && !line.empty()) break;
  }
  if (line.empty()) return 1;
  std::printf("%s\n", line.c_str());
  return 0;
}
