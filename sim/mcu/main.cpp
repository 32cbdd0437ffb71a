// mcusim: the simulated MCU at the far end of the ISP's "/dev/ttyS1".
//
//   mcusim --world WORLD            folder WORLD/mcu, terminal linked at
//                                   WORLD/isp/dev/ttyS1
//   mcusim --dir DIR (--link PATH | --attach TTY) [--seed N] [-c COMMAND]...
//
// --link makes a pty and links its slave at PATH (where the ISP opens its
// UART); --attach opens an existing terminal instead (the far end of a wire
// relay). DIR and PATH must lie inside the world: WORLD, or else the folder
// in SIM_WORLD or DEVICE_ROOT. Commands (see sim.h) come from -c, all run before the control
// socket DIR/control appears, and then from the socket. "ready" is printed
// once the socket exists. SIGTERM or SIGINT ends it (and cuts the ISP's
// power first).
//
// Power control (see power.h), on when an ISP program is given:
//   --isp-program PATH   a program started at each wake (repeatable, in order)
//   --isp-root DIR       the ISP's device root (default WORLD/isp)
//   --bootloader PATH    sim-bootloader, run as "boot --reason R" at each wake
//   --isp-logs DIR       the programs' output, DIR/<name>.log (default WORLD/logs)
//   --modem-program PATH the Modem's program (uplinkd), started with -f while
//                        the ISP has the Modem powered on
//   --modem-root DIR     the Modem's device root (default WORLD/modem)
//   --modem-monitor PATH the Modem platform's monitoring process, started
//                        before the Modem's program and ended after it
//
// The register map of the Modem's I2C bus (see regs.h) is served at
// --modem-i2c PATH (default WORLD/modem/dev/i2c-2 with --world).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/common/control.h"
#include "sim/common/loop.h"
#include "sim/common/world.h"
#include "sim/mcu/power.h"
#include "sim/mcu/regs.h"
#include "platform/devroot.h"
#include "sim/mcu/sim.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: mcusim --world WORLD | --dir DIR (--link PATH | --attach TTY) [--seed N] [-c COMMAND]...\n"
               "              [--isp-program PATH]... [--isp-root DIR] [--bootloader PATH] [--isp-logs DIR]\n"
               "              [--modem-program PATH] [--modem-root DIR] [--modem-i2c PATH] [--modem-monitor PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
  simmcu::Options opt;
  simmcu::PowerOptions power;
  std::string modem_i2c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) {
      usage();
      return 2;
    }
    ++i;
    if (a == "--world") {
      // The paths of --world, --dir and --link must lie in the world.
      setenv("SIM_WORLD", v, 1);
      opt.dir = std::string(v) + "/mcu";
      if (power.isp_root.empty()) power.isp_root = std::string(v) + "/isp";
      if (power.log_dir.empty()) power.log_dir = std::string(v) + "/logs";
      if (power.modem_root.empty()) power.modem_root = std::string(v) + "/modem";
      if (opt.link.empty() && opt.attach.empty()) opt.link = std::string(v) + "/isp/dev/ttyS1";
      if (modem_i2c.empty()) modem_i2c = std::string(v) + "/modem/dev/i2c-2";
    } else if (a == "--dir") {
      opt.dir = v;
    } else if (a == "--link") {
      opt.link = v;
      opt.attach.clear();
    } else if (a == "--attach") {
      opt.attach = v;
      opt.link.clear();
    } else if (a == "--seed") {
      unsigned long long s = 0;
      if (!simctl::parse_u64(v, s)) {
        usage();
        return 2;
      }
      opt.seed = s;
    } else if (a == "--isp-program") {
      power.programs.push_back(v);
    } else if (a == "--isp-root") {
      power.isp_root = v;
    } else if (a == "--bootloader") {
      power.bootloader = v;
    } else if (a == "--isp-logs") {
      power.log_dir = v;
    } else if (a == "--modem-program") {
      power.modem_program = v;
    } else if (a == "--modem-root") {
      power.modem_root = v;
    } else if (a == "--modem-monitor") {
      power.modem_monitor = v;
    } else if (a == "--modem-i2c") {
      modem_i2c = v;
    } else if (a == "-c") {
      opt.commands.push_back(v);
    } else {
      usage();
      return 2;
    }
  }
  if (opt.dir.empty() || (opt.link.empty() && opt.attach.empty())) {
    usage();
    return 2;
  }
  if (!simworld::require_world("mcusim")) return 1;
  simctl::block_stop_signals();
  if ((!power.programs.empty() && power.isp_root.empty()) ||
      (!power.modem_program.empty() && power.modem_root.empty())) {
    usage();
    return 2;
  }
  simmcu::Sim sim(opt);
  simmcu::Registers regs;
  regs.install(sim);
  if (!modem_i2c.empty() && (platform::make_parents(modem_i2c) != 0 || regs.start(modem_i2c) != 0)) {
    // A world without the bus it was laid out with is no world to run.
    std::fprintf(stderr, "mcusim: cannot serve the Modem's I2C bus at %s: %s\n", modem_i2c.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::unique_ptr<simmcu::Power> pc;
  if (!power.programs.empty()) {
    pc = std::make_unique<simmcu::Power>(sim, power);
    pc->install();
    pc->watch_modem(regs);
  }
  if (sim.open() != 0) {
    std::fprintf(stderr, "mcusim: %s\n", sim.error().c_str());
    return 1;
  }
  if (pc) pc->start();
  int rc = simctl::run_until_signal([&sim] { return sim.run(); }, [&sim] { sim.stop(); });
  if (pc) pc->stop();
  regs.stop();  // its hooks reach the power control
  if (rc != 0) std::fprintf(stderr, "mcusim: %s\n", sim.error().c_str());
  if (!opt.link.empty()) ::unlink(opt.link.c_str());
  return rc == 0 ? 0 : 1;
}
