// worldbin DEVICE_ROOT [STANDIN_DIR...]: lays out a device root of a world
// (its world marker and its program folder DEVICE_ROOT/var/sim/bin, see
// world_bin.h).
// worldbin --world DIR: makes DIR a world's folder (its world marker), for
// the simulators that take it as --world or SIM_WORLD.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "sim/common/world.h"
#include "sim/common/world_bin.h"

int main(int argc, char** argv) {
  std::string err;
  if (argc == 3 && std::string(argv[1]) == "--world") {
    if (!simworld::mark_world(argv[2], &err)) {
      std::fprintf(stderr, "worldbin: refused: %s; %s\n", err.c_str(), platform::how_to_make_a_world());
      return 1;
    }
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: worldbin DEVICE_ROOT [STANDIN_DIR...] | worldbin --world DIR\n");
    return 2;
  }
  std::vector<std::string> dirs(argv + 2, argv + argc);
  if (!simworld::lay_out_bin(argv[1], dirs, &err)) {
    std::fprintf(stderr, "worldbin: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
