// worldbin DEVICE_ROOT [STANDIN_DIR...]: lays out the world's program
// folder DEVICE_ROOT/var/sim/bin (see world_bin.h).
#include <cstdio>
#include <string>
#include <vector>

#include "sim/common/world_bin.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: worldbin DEVICE_ROOT [STANDIN_DIR...]\n");
    return 2;
  }
  std::vector<std::string> dirs(argv + 2, argv + argc);
  std::string err;
  if (!simworld::lay_out_bin(argv[1], dirs, &err)) {
    std::fprintf(stderr, "worldbin: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
