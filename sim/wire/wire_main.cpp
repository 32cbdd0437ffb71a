// wire: joins two pseudo-terminals and damages bytes on request.
//
//   wire --a PATH --b PATH [--control SOCKET] [--seed N] [--script FILE]
//        [-c COMMAND]...
//
// PATH are host paths where the links to the two slaves are made; they and
// SOCKET must lie inside the world (SIM_WORLD, or else DEVICE_ROOT) and hold
// nothing but an old link or socket. Commands
// (see relay.h) come from --script (one per line, '#' starts a comment),
// from -c, and at run time from the control socket. "ready" is printed
// once both links and the socket exist. SIGTERM or SIGINT ends the relay.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/common/control.h"
#include "sim/common/loop.h"
#include "sim/common/world.h"
#include "sim/wire/relay.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: wire --a PATH --b PATH [--control SOCKET] [--seed N] [--script FILE] [-c COMMAND]...\n");
}

bool run_command(simwire::Relay& relay, const std::string& line, const char* where) {
  std::vector<std::string> w = simctl::split_words(line);
  if (w.empty() || w[0][0] == '#') return true;
  std::string out;
  if (!relay.command(w, out)) {
    std::fprintf(stderr, "wire: %s: %s: %s\n", where, line.c_str(), out.c_str());
    return false;
  }
  if (!out.empty()) std::fputs(out.c_str(), stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  simwire::RelayOptions opt;
  std::string control, script;
  std::vector<std::string> cmds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--a" && (v = next())) {
      opt.link_a = v;
    } else if (a == "--b" && (v = next())) {
      opt.link_b = v;
    } else if (a == "--control" && (v = next())) {
      control = v;
    } else if (a == "--script" && (v = next())) {
      script = v;
    } else if (a == "-c" && (v = next())) {
      cmds.push_back(v);
    } else if (a == "--seed" && (v = next())) {
      unsigned long long s = 0;
      if (!simctl::parse_u64(v, s)) {
        usage();
        return 2;
      }
      opt.seed = s;
    } else {
      usage();
      return 2;
    }
  }
  if (opt.link_a.empty() || opt.link_b.empty()) {
    usage();
    return 2;
  }
  if (!simworld::require_world("wire")) return 1;
  simctl::block_stop_signals();

  simwire::Relay relay(opt);
  if (relay.open() != 0) {
    std::fprintf(stderr, "wire: %s\n", relay.error().c_str());
    return 1;
  }
  if (!script.empty()) {
    std::ifstream f(script);
    if (!f) {
      std::fprintf(stderr, "wire: cannot read %s\n", script.c_str());
      return 1;
    }
    std::string line;
    while (std::getline(f, line)) {
      if (!run_command(relay, line, script.c_str())) return 1;
    }
  }
  for (const auto& c : cmds) {
    if (!run_command(relay, c, "-c")) return 1;
  }
  simctl::ControlServer server;
  std::string why;
  if (!control.empty() &&
      server.start(
          control, [&relay](const std::vector<std::string>& w, std::string& out) { return relay.command(w, out); },
          &why) != 0) {
    std::fprintf(stderr, "wire: control socket %s: %s\n", control.c_str(),
                 why.empty() ? std::strerror(errno) : why.c_str());
    return 1;
  }
  int rc = simctl::run_until_signal([&relay] { return relay.run(); }, [&relay] { relay.stop(); });
  server.stop();
  ::unlink(opt.link_a.c_str());
  ::unlink(opt.link_b.c_str());
  return rc == 0 ? 0 : 1;
}
