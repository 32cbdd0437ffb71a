#include "sim/mcu/power.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "platform/unix_socket.h"
#include "sim/common/control.h"
#include "protocol/zel.h"

extern char** environ;

namespace simmcu {

namespace {

// A Modem's boot, from its reboot to its program's start (device ms).
constexpr std::int64_t kModemBootMs = 10000;
// The monitoring process's journal in the Modem's root (sim/monitor).
constexpr const char* kMonitorJournal = "/var/sim/monitor.journal";

std::size_t journal_size(const std::string& modem_root) {
  struct stat st {};
  return ::stat((modem_root + kMonitorJournal).c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// True when the first action the journal records from byte `from` on is a
// reboot (the power-down a daemon asks for as it ends comes after it).
bool journaled_reboot(const std::string& modem_root, std::size_t from) {
  std::FILE* f = std::fopen((modem_root + kMonitorJournal).c_str(), "re");
  if (f == nullptr) return false;
  int first = 0;  // 1 reboot, 2 power down
  if (std::fseek(f, static_cast<long>(from), SEEK_SET) == 0) {
    char line[512];
    while (first == 0 && std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "reboot (", 8) == 0) first = 1;
      if (std::strncmp(line, "power down (", 12) == 0) first = 2;
    }
  }
  std::fclose(f);
  return first == 1;
}

std::string base_name(const std::string& p) {
  std::size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The environment of an ISP program: ours with DEVICE_ROOT set to the ISP's.
std::vector<std::string> isp_env(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DEVICE_ROOT=", 12) != 0) env.emplace_back(*e);
  }
  env.push_back("DEVICE_ROOT=" + root);
  return env;
}

// Starts argv with `env`, output appended to `log` (or /dev/null), in the
// process group `group` (0: a new one led by the child; -1: ours). The pid,
// or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
                    pid_t group = -1) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = log.empty() ? "/dev/null" : log.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (group >= 0) {
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, group);
  }
  pid_t pid = -1;
  int r = posix_spawn(&pid, a[0], &fa, &at, a.data(), e.data());
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// A processor's power cut: every process of its group `group` ends at once
// (SIGKILL), its programs `direct` are reaped, and so is every orphan of the
// group (this process is their subreaper). Returns once no process of the
// group is left, so that nothing of the processor writes after the cut.
void end_group(pid_t group, const std::vector<pid_t>& direct) {
  if (group > 0) ::kill(-group, SIGKILL);
  for (pid_t p : direct) {
    if (p <= 0) continue;
    ::kill(p, SIGKILL);  // one that left the group
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (group <= 0) return;
  for (int i = 0; i < 20000; ++i) {  // at most about 20 s (real time)
    int st = 0;
    pid_t r = waitpid(-group, &st, WNOHANG);
    if (r > 0) continue;
    if (::kill(-group, SIGKILL) != 0 && errno == ESRCH) return;
    ::usleep(1000);
  }
}

// The ISP's volatile records a power cut ends: the programs' pid lists
// ("/var/sim/pids/<name>", read by platform::stop_program) and the hardware
// watchdog's record ("/dev/watchdog": emptied, the watchdog is off).
void clear_volatile(const std::string& root, const std::vector<std::string>& names) {
  for (const auto& n : names) ::unlink((root + "/var/sim/pids/" + n).c_str());
  const std::string wd = root + "/dev/watchdog";
  if (::access(wd.c_str(), F_OK) == 0) ::truncate(wd.c_str(), 0);
}

// The ISP's UARTs start empty at its power-up. Their ptys kept what the
// Modem or the MCU sent while the ISP was off: those bytes never reached a
// powered-down chip.
void empty_uarts(const std::string& root) {
  for (const char* tty : {"/dev/ttyS0", "/dev/ttyS1"}) {
    int fd = ::open((root + tty).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::isatty(fd)) tcflush(fd, TCIFLUSH);
    ::close(fd);
  }
}

// Adds a started program to its pid list.
void record_pid(const std::string& root, const std::string& name, pid_t pid) {
  const std::string dir = root + "/var/sim/pids";
  ::mkdir((root + "/var").c_str(), 0755);
  ::mkdir((root + "/var/sim").c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  if (FILE* f = std::fopen((dir + "/" + name).c_str(), "a")) {
    std::fprintf(f, "%ld\n", static_cast<long>(pid));
    std::fclose(f);
  }
}

}  // namespace

Power::Power(Sim& sim, PowerOptions opt) : sim_(sim), opt_(std::move(opt)) {}

Power::~Power() { stop(); }

void Power::install() {
  sim_.add_command("wake", "wake pir|timelapse|test|first|instant|daily: power the ISP up for that trigger",
                   [this](const std::vector<std::string>& w, std::string& out) {
                     if (w.size() != 2 || (w[1] != "pir" && w[1] != "timelapse" && w[1] != "test" &&
                                           w[1] != "first" && w[1] != "instant" && w[1] != "daily")) {
                       out = "usage: wake pir|timelapse|test|first|instant|daily";
                       return false;
                     }
                     std::lock_guard<std::mutex> l(mu_);
                     if (on_ || !wake_.empty()) {
                       out = "the ISP is powered";
                       return false;
                     }
                     wake_ = w[1];
                     cv_.notify_all();
                     out = "waking for " + w[1];
                     return true;
                   });
  sim_.add_command("power", "power: the ISP's power, wakes and cuts so far",
                   [this](const std::vector<std::string>&, std::string& out) {
                     std::lock_guard<std::mutex> l(mu_);
                     out = std::string(on_ || !wake_.empty() ? "on" : "off") + " wakes=" + std::to_string(wakes_) +
                           " cuts=" + std::to_string(cuts_) + "\n";
                     return true;
                   });
  sim_.add_command("watchdog", "watchdog reset: the ISP's watchdog fired; its power is cycled",
                   [this](const std::vector<std::string>& w, std::string& out) {
                     if (w.size() != 2 || w[1] != "reset") {
                       out = "usage: watchdog reset";
                       return false;
                     }
                     std::lock_guard<std::mutex> l(mu_);
                     if (!on_ && !halted_) {
                       out = "the ISP is not powered";
                       return false;
                     }
                     cycle_ = true;
                     cv_.notify_all();
                     out = "cycling the ISP's power";
                     return true;
                   });
  sim_.add_command("modem", "modem [sleep-wait MS]: the Modem's power and low power; the wait for its low power",
                   [this](const std::vector<std::string>& w, std::string& out) {
                     std::lock_guard<std::mutex> l(mu_);
                     if (w.size() == 3 && w[1] == "sleep-wait") {
                       unsigned long long ms = 0;
                       if (!simctl::parse_u64(w[2], ms) || ms > 3600000) {
                         out = "usage: modem sleep-wait MS";
                         return false;
                       }
                       sleep_wait_ms_ = static_cast<std::int64_t>(ms);
                       out = "sleep-wait " + std::to_string(ms);
                       return true;
                     }
                     if (w.size() != 1) {
                       out = "usage: modem [sleep-wait MS]";
                       return false;
                     }
                     out = std::string(!modem_powered_ ? "off" : modem_asleep_ ? "asleep" : "awake") +
                           " sleep-wait=" + std::to_string(sleep_wait_ms_) + "\n";
                     return true;
                   });
  sim_.add_command("cut", "cut: remove the ISP's power now", [this](const std::vector<std::string>&, std::string& out) {
    std::lock_guard<std::mutex> l(mu_);
    cut_now_ = true;
    cv_.notify_all();
    out = "cut";
    return true;
  });
  sim_.set_rx_hook([this](std::uint32_t member) {
    if (member == zel_ISP2MCU_set_modem_power_state_request_tag) modem_check_ = true;  // the loop reads the value
    if (member != zel_ISP2MCU_isp_ready_to_sleep_request_tag) return;
    // The answer is on its way; the power goes a moment later. (Runs under
    // the simulator's lock: no mu_ here; the loop polls.)
    std::int64_t none = -1;
    if (on_) cut_at_us_.compare_exchange_strong(none, platform::mono_us() + opt_.cut_delay_ms * 1000);
  });
}

void Power::watch_modem(Registers& regs) {
  regs_ = &regs;
  regs.set_modem_hooks([this](bool enter, int minutes) { modem_low_power(enter, minutes); },
                       [this](int level) { modem_wake_pin(level); });
}

// The register map's thread, under its lock (never the simulator's).
void Power::modem_low_power(bool enter, int keep_alive_minutes) {
  std::lock_guard<std::mutex> l(mu_);
  if (modem_pid_ < 0 || modem_asleep_ == enter) return;
  modem_asleep_ = enter;
  keep_alive_at_us_ = enter && keep_alive_minutes > 0 ? platform::mono_us() + keep_alive_minutes * 60000000LL : -1;
  notes_.push_back(enter ? "modem low power on" : "modem low power off");
  cv_.notify_all();
}

void Power::modem_wake_pin(int level) {
  std::lock_guard<std::mutex> l(mu_);
  if (level != 0 || modem_pid_ < 0 || !modem_asleep_) return;
  // The Modem woke by itself (a request from the cloud): the ISP is woken
  // for it. The Modem tells its own end of low power (0x20 := 0).
  notes_.push_back("modem woke the MCU");
  if (!on_ && wake_.empty()) wake_ = "instant";
  cv_.notify_all();
}

// Under mu_ (released while the simulator's lock is taken): the keep-alive
// wake of a sleeping Modem. It is awake from here on, so its wake pin is
// no request; it tells its next sleep with 0x20 again.
void Power::modem_keep_alive(std::unique_lock<std::mutex>& l) {
  keep_alive_at_us_ = -1;
  modem_asleep_ = false;
  notes_.push_back("modem keep-alive wake");
  const std::string sock = opt_.modem_root + modemsim::kLpmWakeSocket;
  l.unlock();
  std::string out;
  if (regs_ != nullptr) regs_->command({"set", "status", "1"}, out);
  platform::UnixAddress to;
  if (to.set(sock) == 0) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char level = 0;
    if (fd >= 0) {
      ::sendto(fd, &level, 1, 0, to.get(), to.size());
      ::close(fd);
    }
  }
  l.lock();
}

// Under mu_: the ISP asked for the Modem's power off.
void Power::modem_off_request() {
  if (!modem_powered_) return;
  if (modem_asleep_) {
    notes_.push_back("modem stays powered (low power)");
  } else if (sleep_wait_ms_ > 0) {
    modem_off_at_us_ = platform::mono_us() + sleep_wait_ms_ * 1000;
  } else {
    modem_power(false);
  }
}

void Power::start() {
  // The orphans of the processors' programs (a shell command whose camhub
  // was cut) come to this process, which reaps them at the cut.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  thread_ = std::thread([this] { loop(); });
}

void Power::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) return;
    quit_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void Power::power_on(const std::string& reason) {
  const char* state = reason == "pir"         ? "4"
                      : reason == "timelapse" ? "5"
                      : reason == "first"     ? "1"
                      : reason == "instant"   ? "7"
                      : reason == "daily"     ? "3"
                                              : "6";
  std::string out;
  sim_.command({"set", "camera_state", state}, out);
  const std::vector<std::string> env = isp_env(opt_.isp_root);
  empty_uarts(opt_.isp_root);
  if (!opt_.bootloader.empty()) {
    pid_t b = spawn_program({opt_.bootloader, "boot", "--reason", reason == "pir" ? "1" : "0"}, env,
                    opt_.log_dir.empty() ? "" : opt_.log_dir + "/bootloader.log");
    int st = 0;
    if (b < 0 || waitpid(b, &st, 0) != b || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      sim_.note("power on failed: the boot loader did not prepare the boot values");
      return;
    }
  }
  std::string pids;
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> l(mu_);
    // One process group for every program of the ISP and all they start:
    // the cut ends it whole. What is left of a processor whose programs all
    // ended by themselves goes with its new power-up.
    end_group(isp_group_, {});
    isp_group_ = -1;
    for (const auto& p : opt_.programs) {
      std::string name = base_name(p);
      pid_t pid = spawn_program({p}, env, opt_.log_dir.empty() ? "" : opt_.log_dir + "/" + name + ".log",
                                isp_group_ > 0 ? isp_group_ : 0);
      if (pid < 0) {
        notes.push_back("power on: " + name + " could not be started");
        continue;
      }
      if (isp_group_ <= 0) isp_group_ = pid;
      pids_.push_back(pid);
      names_.push_back(name);
      record_pid(opt_.isp_root, name, pid);
      pids += " " + name + "=" + std::to_string(pid);
    }
    cut_at_us_ = -1;
    on_ = !pids_.empty();
    halted_ = false;
    last_reason_ = reason;
    ++wakes_;
  }
  // An instant-schedule wake is the Modem's: it is powered with the ISP
  // (outside the power lock: the simulator's commands take their own).
  if (reason == "instant" && !opt_.modem_program.empty()) {
    std::string unused;
    sim_.command({"set", "modem_power", "1"}, unused);
    std::lock_guard<std::mutex> l(mu_);
    modem_power(true);
  }
  for (const auto& n : notes) sim_.note(n);
  sim_.note("power on reason=" + reason + " camera_state=" + state + pids);
}

// Under mu_.
void Power::power_off(const char* why) {
  end_group(isp_group_, pids_);
  isp_group_ = -1;
  clear_volatile(opt_.isp_root, names_);
  pids_.clear();
  names_.clear();
  on_ = false;
  cut_at_us_ = -1;
  cut_now_ = false;
  cycle_ = false;
  halted_ = false;
  ++cuts_;
  notes_.push_back(std::string("power off (") + why + ")");
}

// Under mu_: the Modem's program, at its power-on or after its reboot.
void Power::start_modem_program(const char* what) {
  modem_boot_at_us_ = -1;
  modem_journal_at_ = journal_size(opt_.modem_root);
  // A group of its own: its power-off or its reboot ends all it started.
  modem_pid_ = spawn_program({opt_.modem_program, "-f"}, isp_env(opt_.modem_root),
                             opt_.log_dir.empty() ? "" : opt_.log_dir + "/" + base_name(opt_.modem_program) + ".log", 0);
  modem_group_ = modem_pid_;
  notes_.push_back(modem_pid_ < 0 ? std::string(what) + ": the Modem's program could not be started"
                                  : std::string(what) + " pid=" + std::to_string(modem_pid_));
}

// Under mu_: starts or ends the Modem's program.
void Power::modem_power(bool on) {
  if (on && !modem_powered_ && monitor_pid_ < 0 && !opt_.modem_monitor.empty()) {
    monitor_pid_ = spawn_program({opt_.modem_monitor}, isp_env(opt_.modem_root),
                                 opt_.log_dir.empty() ? "" : opt_.log_dir + "/" + base_name(opt_.modem_monitor) + ".log",
                                 0);
    notes_.push_back(monitor_pid_ < 0 ? std::string("modem monitor: could not be started")
                                      : "modem monitor pid=" + std::to_string(monitor_pid_));
    // The platform's FIFOs are there before the daemon starts.
    for (int i = 0; i < 200 && monitor_pid_ > 0; ++i) {
      if (::access((opt_.modem_root + "/tmp/cell2mon").c_str(), F_OK) == 0 &&
          ::access((opt_.modem_root + "/tmp/mon2cell").c_str(), F_OK) == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (on && !modem_powered_) {
    modem_powered_ = true;
    start_modem_program("modem power on");
  } else if (!on && modem_powered_) {
    // Its program may have ended by itself (a reboot under way, a crash).
    end_group(modem_group_, {modem_pid_});
    modem_group_ = -1;
    modem_pid_ = -1;
    modem_powered_ = false;
    modem_boot_at_us_ = -1;
    modem_asleep_ = false;
    keep_alive_at_us_ = -1;
    notes_.push_back("modem power off");
  }
  if (!on && monitor_pid_ > 0) {
    end_group(monitor_pid_, {monitor_pid_});
    monitor_pid_ = -1;
  }
}

// Under mu_: a Modem program that ended by itself, and the Modem's reboot.
void Power::reap_modem() {
  if (modem_pid_ <= 0) return;
  int st = 0;
  if (waitpid(modem_pid_, &st, WNOHANG) != modem_pid_) return;
  std::string how = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                  : "signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  notes_.push_back("modem program ended by itself (" + how + ")");
  // The Modem reboots or stops: nothing the old program started runs on.
  end_group(modem_group_, {});
  modem_group_ = -1;
  modem_pid_ = -1;
  modem_asleep_ = false;
  keep_alive_at_us_ = -1;
  if (journaled_reboot(opt_.modem_root, modem_journal_at_)) modem_boot_at_us_ = platform::mono_us() + kModemBootMs * 1000;
}

// Under mu_: notes programs that ended by themselves. True when one did.
bool Power::reap() {
  bool any = false;
  auto ended = [&](std::size_t i, int st) {
    any = true;
    std::string how = WIFEXITED(st) ? "exit " + std::to_string(WEXITSTATUS(st))
                                    : "signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    notes_.push_back("isp program " + names_[i] + " ended by itself (" + how + ")");
    pids_.erase(pids_.begin() + static_cast<long>(i));
    names_.erase(names_.begin() + static_cast<long>(i));
  };
  for (std::size_t i = 0; i < pids_.size();) {
    int st = 0;
    if (waitpid(pids_[i], &st, WNOHANG) == pids_[i]) {
      ended(i, st);
    } else {
      ++i;
    }
  }
  // The orphans of the group (a program that ended since is one of them).
  int st = 0;
  for (pid_t r; isp_group_ > 0 && (r = waitpid(-isp_group_, &st, WNOHANG)) > 0;) {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (pids_[i] == r) {
        ended(i, st);
        break;
      }
    }
  }
  if (any && pids_.empty() && on_) {
    on_ = false;
    halted_ = true;
    notes_.push_back("power off (every ISP program ended)");
  }
  return any;
}

// The simulator's lock is never taken under mu_ (its commands and hook run
// under it and reach this object): notes wait in notes_ until mu_ is free.
void Power::flush_notes(std::unique_lock<std::mutex>& l) {
  if (notes_.empty()) return;
  std::vector<std::string> n;
  n.swap(notes_);
  l.unlock();
  for (const auto& t : n) sim_.note(t);
  l.lock();
}

void Power::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    flush_notes(l);
    if (quit_) {
      if (on_) power_off("simulator stopped");
      modem_power(false);
      flush_notes(l);
      return;
    }
    if (!wake_.empty() && !on_) {
      std::string reason = wake_;
      l.unlock();
      power_on(reason);
      l.lock();
      wake_.clear();
      continue;
    }
    if ((on_ || halted_) && cycle_) {
      cycle_ = false;
      power_off("watchdog reset");
      std::string reason = last_reason_;
      flush_notes(l);
      l.unlock();
      power_on(reason);
      l.lock();
      continue;
    }
    if (on_ && (cut_now_ || (cut_at_us_ >= 0 && platform::mono_us() >= cut_at_us_))) {
      power_off(cut_now_ ? "cut" : "ready to sleep");
      continue;
    }
    if (modem_check_.exchange(false) && !opt_.modem_program.empty()) {
      l.unlock();
      std::string value;
      bool on = sim_.command({"get", "modem_power"}, value) && value == "1";
      l.lock();
      modem_off_at_us_ = -1;
      if (on) {
        modem_power(true);
      } else {
        modem_off_request();
      }
      continue;
    }
    if (modem_asleep_ && keep_alive_at_us_ >= 0 && platform::mono_us() >= keep_alive_at_us_) {
      modem_keep_alive(l);
      continue;
    }
    if (modem_off_at_us_ >= 0 && (modem_asleep_ || platform::mono_us() >= modem_off_at_us_)) {
      modem_off_at_us_ = -1;
      if (modem_asleep_) {
        notes_.push_back("modem stays powered (low power)");
      } else {
        modem_power(false);
      }
      continue;
    }
    if (modem_boot_at_us_ >= 0 && platform::mono_us() >= modem_boot_at_us_) {
      start_modem_program("modem rebooted");
      continue;
    }
    cut_now_ = false;
    reap();
    reap_modem();
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

}  // namespace simmcu
