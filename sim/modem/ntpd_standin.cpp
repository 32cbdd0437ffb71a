// ntpd of the Modem's world: appends its arguments, one line of
// space-separated words, to "/var/sim/ntpd.argv" under DEVICE_ROOT, and
// never sets a clock. "/var/sim/ntpd.scenario" may hold "exit=<status>"
// and "sleep_ms=<device ms>" (how long it takes, as ntpd -q does waiting for
// its peer).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "platform/simtime.h"

int main(int argc, char** argv) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "ntpd: no DEVICE_ROOT\n");
    return 1;
  }
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(i > 0 ? " " : "") + argv[i];
  std::string out = platform::path("/var/sim/ntpd.argv");
  platform::make_parents(out);
  if (FILE* f = std::fopen(out.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
  int status = 0;
  long sleepMs = 0;
  if (FILE* f = std::fopen(platform::path("/var/sim/ntpd.scenario").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      if (std::strncmp(buf, "exit=", 5) == 0) status = std::atoi(buf + 5);
      if (std::strncmp(buf, "sleep_ms=", 9) == 0) sleepMs = std::atol(buf + 9);
    }
    std::fclose(f);
  }
  if (sleepMs > 0) platform::sleep_ms(sleepMs);
  return status;
}
