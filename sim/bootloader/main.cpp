// sim-bootloader: the simulated boot loader of the camera processor.
// Run as flash_eraseall or flashcp (links to this program), it is the
// stand-in for those MTD tools. See usage() for the commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/devroot.h"
#include "sim/bootloader/bootloader.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: sim-bootloader COMMAND [options]   (device root from DEVICE_ROOT)\n"
               "  prepare [--reset]    create the tag partition image and the factory image\n"
               "  boot [--reason N] [--cap-mode N] [--tag-corrupt N] [--exp-reuse N] [--prev-ir N]\n"
               "       [--ev N] [--adc N] [--repair TAGBK,RISCV,SENSOR] [--no-config-mount]\n"
               "                       write /proc/cmdline for one boot; cap mode, IR mode and EV\n"
               "                       not given come from the tags\n"
               "  tags                 print the env text of the tag block\n"
               "  set-tags TEXT        write a tag block holding TEXT\n"
               "  corrupt              damage the tag block\n");
}

// Accepts a whole decimal int and nothing else: end == s refuses empty text, and a leftover
// character refuses "12x". The lower bound is -2147483647, so -2147483648 is refused too. *out is
// written only on success.
bool to_int(const char* s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Parses the options that follow the command word, then prepares the flash and boots. All parsing
// comes first, so a bad option returns 2 before the flash is touched.
int do_boot(const std::string& root, int argc, char** argv) {
  simboot::BootValues v;
  simboot::RepairRequests r;
  bool mount_config = true;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-config-mount") {
      mount_config = false;
      continue;
    }
    // Every option from here on takes a value, so one standing last on the line is a usage error.
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* val = argv[++i];
    // At most one of the two pointers is set for an option. The optional fields stay empty unless
    // given, which keeps an explicit 0 apart from an option left out.
    int* field = a == "--reason"        ? &v.boot_reason
                 : a == "--tag-corrupt" ? &v.tag_corrupt
                 : a == "--exp-reuse"   ? &v.exp_reuse
                 : a == "--adc"         ? &v.adc
                                        : nullptr;
    std::optional<int>* tagged = a == "--cap-mode" ? &v.cap_mode
                                 : a == "--prev-ir" ? &v.prev_ir_mode
                                 : a == "--ev"      ? &v.last_ev_value
                                                    : nullptr;
    int number = 0;
    if (field != nullptr || tagged != nullptr) {
      if (!to_int(val, &number)) {
        std::fprintf(stderr, "sim-bootloader: %s needs a number\n", a.c_str());
        return 2;
      }
      if (field != nullptr) *field = number;
      else *tagged = number;
    } else if (a == "--repair") {
      // sscanf must convert all three numbers: "1,2" gives 2, leaves present false and ends the
      // command.
      r.present = std::sscanf(val, "%d,%d,%d", &r.tagbk, &r.riscv_fw, &r.sensor_setting_fw) == 3;
      if (!r.present) {
        std::fprintf(stderr, "sim-bootloader: --repair needs three numbers A,B,C\n");
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (simboot::prepare_flash(root) != 0) return 1;
  return simboot::boot(root, v, r, mount_config) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The name the program was called by picks the tool: "/usr/sbin/flashcp" becomes "flashcp". This
  // comes before the device root check, and the tool gets the full argument list.
  const char* base = std::strrchr(argv[0], '/');
  base = base != nullptr ? base + 1 : argv[0];
  if (std::strcmp(base, "flash_eraseall") == 0) return simboot::flash_eraseall_main(argc, argv);
  if (std::strcmp(base, "flashcp") == 0) return simboot::flashcp_main(argc, argv);

  // 255 keeps a missing device root apart from a failed command (1) and wrong usage (2).
  if (platform::require_device_root("sim-bootloader") != 0) return 255;
  std::string root = platform::device_root();
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "prepare") {
    // --reset counts only as the sole extra argument; a third argument that is anything else shows
    // the usage and leaves the flash alone.
    bool reset = argc == 3 && std::strcmp(argv[2], "--reset") == 0;
    if (argc > 3 || (argc == 3 && !reset)) {
      usage();
      return 2;
    }
    return simboot::prepare_flash(root, reset) == 0 ? 0 : 1;
  }
  // do_boot gets only the words after "boot", so its index 0 is the first option.
  if (cmd == "boot") return do_boot(root, argc - 2, argv + 2);
  if (cmd == "tags" && argc == 2) {
    std::string text;
    if (!simboot::read_tags(root, &text)) {
      std::fprintf(stderr, "sim-bootloader: the tag block is damaged or missing\n");
      return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
  }
  if (cmd == "set-tags" && argc == 3) {
    // As for boot, the flash is prepared before the tags are written; "tags" and "corrupt" work on
    // what is already there.
    if (simboot::prepare_flash(root) != 0) return 1;
    return simboot::write_tags(root, argv[2]) == 0 ? 0 : 1;
  }
  if (cmd == "corrupt" && argc == 2) return simboot::corrupt_tags(root) == 0 ? 0 : 1;
  usage();
  return 2;
}
