// Fuzz target: the location service's +QLBS reply and the position file.
// A position that comes out must be finite and in range.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/status/location.h"

namespace {

// Feeds each input to two parsers: first as the +QLBS reply through the AT seam, then as the text
// of the position file. The first call makes a scratch root, points DEVICE_ROOT at it and installs
// the responder; later calls reuse it, and it is removed at exit. A parser that reports success
// with a position that location_isValid refuses hits the trap.
std::string g_root;
std::string g_reply;

int responder(const char* command, char* reply, std::size_t size, int, bool) {
  std::string c(command);
  // The token query gets a non-empty answer, so the request goes on to AT+QLBS.
  std::snprintf(reply, size, "%s", c == "AT+QLBS\r" ? g_reply.c_str() : c == "AT+QLBSCFG=\"token\"\r" ? "*" : "OK");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/fuzz-uplinkd-qlocator-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_root = tmpl;
    mkdir((g_root + "/usr").c_str(), 0700);
    mkdir((g_root + "/usr/share").c_str(), 0700);
    setenv("DEVICE_ROOT", g_root.c_str(), 1);
    location_testSeam().sendATCommand = responder;
    std::atexit([] {
      std::string cmd = "rm -rf '" + g_root + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    });
  }
  g_reply.assign(reinterpret_cast<const char*>(data), size);
  double lat = 0, lon = 0;
  if (qLocator_getLocation(&lat, &lon) == 0 && !location_isValid(lat, lon)) __builtin_trap();
  if (std::FILE* f = std::fopen(platform::path(kGpsPositionPath).c_str(), "w")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  if (gps_readPositionFile(&lat, &lon) == 0 && !location_isValid(lat, lon)) __builtin_trap();
  return 0;
}
