// wdogsim: the ISP's hardware watchdog in a simulated world.
//
//   wdogsim --world WORLD [--on-reset COMMAND]
//
// Watches WORLD/isp/dev/watchdog (created when missing) and writes
// WORLD/watchdog/transcript ("<local time> +<device s> <event> <detail>":
// armed, timeout, reset, disarmed). When the watchdog fires it resets the
// ISP: it tells the simulated MCU ("watchdog reset" on WORLD/mcu/control,
// the MCU's power control cycles the ISP's power) and then runs COMMAND
// through /bin/sh, when given, with WDOG_RESETS set to the count. Each
// reset also adds a line to WORLD/watchdog/resets. SIGTERM or SIGINT ends
// it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/proc.h"
#include "platform/simtime.h"
#include "sim/common/control.h"
#include "sim/common/loop.h"
#include "sim/common/world.h"
#include "sim/watchdog/watcher.h"

namespace {

std::atomic<bool> g_stop{false};

void note(std::FILE* f, std::int64_t start_us, const char* what, const std::string& detail) {
  if (f == nullptr) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%H:%M:%S", &tm);
  double dev_s = static_cast<double>(platform::real_mono_us() - start_us) * platform::sim_speed() / 1e6;
  std::fprintf(f, "%s +%.1f %s %s\n", when, dev_s, what, detail.c_str());
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string world, on_reset;
  bool bad = argc % 2 == 0;
  for (int i = 1; !bad && i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--world") {
      world = argv[i + 1];
    } else if (a == "--on-reset") {
      on_reset = argv[i + 1];
    } else {
      bad = true;
    }
  }
  if (bad || world.empty()) {
    std::fprintf(stderr, "usage: wdogsim --world WORLD [--on-reset COMMAND]\n");
    return 2;
  }
  setenv("SIM_WORLD", world.c_str(), 1);
  if (!simworld::require_world("wdogsim")) return 1;
  simctl::block_stop_signals();
  std::string record = world + "/isp/dev/watchdog";
  std::string dir = world + "/watchdog";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::create_directories(world + "/isp/dev", ec);
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(record.c_str());
    return 1;
  }
  ::close(fd);
  std::FILE* transcript = std::fopen((dir + "/transcript").c_str(), "a");
  std::int64_t start = platform::real_mono_us();
  simwdog::Watcher w(record);
  auto run = [&]() -> int {
    bool armed = false;
    int timeout = 0;
    while (!g_stop.load()) {
      bool fired = w.step(platform::real_mono_us());
      const auto& s = w.status();
      if (s.armed && !armed) note(transcript, start, "armed", "");
      if (s.armed && s.timeout_s != timeout) note(transcript, start, "timeout", std::to_string(s.timeout_s) + " s");
      if (!s.armed && armed && !fired) note(transcript, start, "disarmed", "");
      armed = s.armed;
      timeout = s.timeout_s;
      if (fired) {
        note(transcript, start, "reset", "after " + std::to_string(s.feeds) + " feeds");
        if (std::FILE* r = std::fopen((dir + "/resets").c_str(), "a")) {
          std::fprintf(r, "%llu\n", static_cast<unsigned long long>(s.resets));
          std::fclose(r);
        }
        std::string out;
        int rc = simctl::request(world + "/mcu/control", "watchdog reset", out, 5000);
        note(transcript, start, "mcu", rc == 0 ? "ok" : rc == 1 ? "err " + out : "unreachable");
        if (!on_reset.empty()) {
          platform::SpawnOptions opt;
          opt.extra_env.push_back("WDOG_RESETS=" + std::to_string(s.resets));
          platform::spawn_argv({"/bin/sh", "-c", on_reset}, opt);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  };
  int rc = simctl::run_until_signal(run, [] { g_stop.store(true); });
  if (transcript != nullptr) std::fclose(transcript);
  return rc;
}
