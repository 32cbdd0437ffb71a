// simctl SOCKET COMMAND...: sends one command to a simulator's control
// socket and prints its answer. Exit status 0 for "ok", 1 for "err", 2 when
// the socket does not answer.
#include <cstdio>
#include <string>

#include "sim/common/control.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: simctl SOCKET COMMAND [WORDS...]\n");
    return 2;
  }
  std::string line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += ' ';
    line += argv[i];
  }
  std::string out;
  int rc = simctl::request(argv[1], line, out, 10000);
  if (rc < 0) {
    std::fprintf(stderr, "simctl: no answer from %s\n", argv[1]);
    return 2;
  }
  if (rc == 1) {
    std::fprintf(stderr, "simctl: %s\n", out.c_str());
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
