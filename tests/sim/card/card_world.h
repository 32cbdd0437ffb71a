// A simulated card in a temporary world for tests: an ISP device root (set
// as DEVICE_ROOT), a Modem root and the card, with SIM_CARD_DIR set for the
// life of the object and the card's stand-ins in the world's programs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "sim/card/card.h"
#include "tests/support/test_support.h"

namespace testsupport {

class CardWorld {
 public:
  explicit CardWorld(const simcard::CardOptions& opt = {}) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/world.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    world = buf.data();
    // Laid out as a world's folder: the card and its stand-ins refuse any other.
    if (platform::write_world_marker(world) != 0) std::abort();
    card = world + "/card";
    modem = world + "/modem";
    // Absolute, and there: without the stand-ins the host's own mount,
    // fdisk and mkfs would run.
    const std::string bin = absolute(build_path("sim/card/bin"));
    // The stand-in link (in a cross build the emulator's launcher).
    const std::string standin = bin + "/fsck.fat";
    // Not ok: the world keeps no stand-in, and the platform refuses to run
    // the host's device programs in their place.
    ok = ::access((bin + "/mount").c_str(), X_OK) == 0 && ::access(standin.c_str(), X_OK) == 0 &&
         lay_out_world_bin(isp.root(), {bin}) && simcard::create(card, isp.root(), modem, opt) == 0 &&
         simcard::install_device_programs(isp.root(), standin) == 0;
    if (const char* c = std::getenv("SIM_CARD_DIR")) old_card_ = c;
    setenv("SIM_CARD_DIR", card.c_str(), 1);
  }
  ~CardWorld() {
    if (old_card_.empty()) unsetenv("SIM_CARD_DIR");
    else setenv("SIM_CARD_DIR", old_card_.c_str(), 1);
    if (std::getenv("KEEP_DEVICE_ROOT") == nullptr) remove_tree(world);
  }
  CardWorld(const CardWorld&) = delete;
  CardWorld& operator=(const CardWorld&) = delete;

  // Host path of a device path ("/sdcard/primary/DCIM").
  std::string dev(const std::string& abs) const { return isp.root() + abs; }
  // Host path inside a partition folder.
  std::string part(int n, const std::string& rel = "") const {
    return simcard::partition_dir(card, n) + (rel.empty() ? "" : "/" + rel);
  }
  // Runs a command line with device paths written as @/path (mapped to the
  // ISP root); returns the exit code (or -1).
  int sh(const std::string& cmd, std::string* out = nullptr) const {
    std::string text;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      if (cmd[i] == '@' && i + 1 < cmd.size() && cmd[i + 1] == '/') {
        text += isp.root();
      } else {
        text += cmd[i];
      }
    }
    platform::SpawnOptions o;
    o.out = out;
    o.discard_stderr = true;
    int st = platform::spawn_argv({"/bin/sh", "-c", text}, o);
    if (st == -1 || (st & 0x7f) != 0) return -1;
    return (st >> 8) & 0xff;
  }

  TempDeviceRoot isp;
  std::string world, card, modem;
  bool ok = false;

 private:
  // `p` from the current folder when it is relative (links kept as they are).
  static std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
    return std::string(cwd) + "/" + p;
  }

  std::string old_card_;
};

}  // namespace testsupport
