// memtap: prints the second core's text log from physical memory.
#include <cstdio>

#include "platform/devroot.h"
#include "tools/memtap/memtap.h"

int main(int argc, char** argv) {
  if (platform::require_device_root("memtap") != 0) return 255;
  return memtap_main(argc, argv, stdout);
}
