// Power control of the simulated MCU: it wakes the ISP and cuts its power.
//
// A wake ("wake pir|timelapse|test|first|instant|daily" on the control
// socket) sets the camera state the ISP will ask for (4, 5, 6, 1, 7 or 3,
// the daily synchronisation; an instant wake also powers the Modem), prepares the boot values of the
// wake through the simulated boot loader ("sim-bootloader boot --reason R",
// R = 1 for a PIR detection, else 0) and starts the ISP's programs (camhub,
// and wdmd where given) in the ISP's device root. When the ISP asks for
// ready-to-sleep the MCU answers, then cuts the power: it ends those
// processes by their ids (SIGKILL, as a power cut) and waits for the next
// wake. The ISP's programs run in one process group of their own, with all
// they start (shell commands, imgfinish, exiv2, openssl, ffmpeg): a cut or a
// watchdog reset ends the group whole, and its "power off" note is written
// only once no process of it is left. The Modem's program and its monitor
// have a group each, ended the same way at the Modem's power-off (and the
// program's group when it ends by itself, before a reboot). Clock, camera state and install date live in the MCU's values and
// so outlast every wake. A program that ends by itself while powered is
// noted; the power counts as off once all have ended.
//
// Each started program is listed in "/var/sim/pids/<name>" of the ISP's
// device root (what platform::stop_program reads); a cut removes the lists
// and empties the watchdog's record "/dev/watchdog" (the watchdog loses its
// power with the ISP).
//
// The Modem's power follows the ISP's MCU_REQ_SET_MODEM_POWER_STATE requests
// when a Modem program is given: on, it is started in the Modem's device
// root (uplinkd -f); off (or when the simulator stops), it is ended by its
// id as a power cut. Transcript notes: "modem power on pid=N", "modem power
// off".
// A Modem monitor program (--modem-monitor) is the Modem platform's
// monitoring process: started before the Modem's program at each power-on
// (once its FIFOs exist in the Modem's "/tmp", at most 2 s), ended after it.
// Note: "modem monitor pid=N".
// A Modem reboot: when the Modem's program ends by itself while the Modem is
// powered and the monitor journaled a reboot ("reboot (...)" in
// "/var/sim/monitor.journal" of the Modem's root) since it started, the
// Modem boots again: its program starts anew after kModemBootMs (device
// time). Notes: "modem program ended by itself (exit N)", "modem rebooted
// pid=N". Any other end (a power-down asked of the monitor) leaves the Modem
// off until the ISP powers it again.
//
// The Modem's low power (told by the register map, regs.h): while the Modem
// is in low power (it wrote 1 to 0x20 and has not left it) an ISP request
// to power it off leaves it powered and asleep; with "modem sleep-wait MS"
// the MCU waits up to MS device ms after such a request for the Modem to
// enter low power before it cuts the Modem's power (default 0: at once).
// The Modem's wake pin driven low while it sleeps wakes the ISP for an
// instant request (camera state 7), as "wake instant" does. While it sleeps
// the MCU wakes it every keep-alive interval (the minutes it wrote to 0x21,
// device time): the instant mode status becomes 1 (keep-alive) and a 0 goes
// to the Modem's wake line (modem_sim.h, kLpmWakeSocket of its root); its
// wake pin is then its answer, no request. Notes: "modem low power on",
// "modem low power off", "modem stays powered (low power)", "modem woke the
// MCU", "modem keep-alive wake".
//
// Commands: wake pir|timelapse|test|first|instant|daily, power (state and counters), cut (power
// off now), watchdog reset (the simulated watchdog fired: the power is cut
// and the ISP started again for the same wake). Transcript notes: "power on
// ...", "power off (...)".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/mcu/regs.h"
#include "sim/mcu/sim.h"

namespace simmcu {

struct PowerOptions {
  std::string isp_root;               // DEVICE_ROOT of the ISP's programs
  std::vector<std::string> programs;  // started in this order at each wake
  std::string bootloader;             // sim-bootloader; empty: no boot values
  std::string log_dir;                // each program's output: <dir>/<name>.log (appended)
  std::int64_t cut_delay_ms = 200;    // device time from the ready-to-sleep answer to the cut
  std::string modem_program;          // uplinkd; empty: the Modem is not simulated
  std::string modem_root;             // DEVICE_ROOT of the Modem's program
  std::string modem_monitor;          // the Modem's monitoring process; empty: none
};

class Power {
 public:
  Power(Sim& sim, PowerOptions opt);
  ~Power();
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // Adds the commands and the ready-to-sleep hook; before Sim::open().
  void install();
  // Takes the Modem's low-power writes and wake pin from the register map.
  void watch_modem(Registers& regs);
  void start();
  // Cuts the power (when on) and ends the thread.
  void stop();

 private:
  void loop();
  void power_on(const std::string& reason);
  void power_off(const char* why);
  bool reap();
  void modem_power(bool on);
  void flush_notes(std::unique_lock<std::mutex>& l);
  void modem_low_power(bool enter, int keep_alive_minutes);
  void modem_keep_alive(std::unique_lock<std::mutex>& l);
  void modem_wake_pin(int level);
  void modem_off_request();
  void reap_modem();
  void start_modem_program(const char* what);

  Sim& sim_;
  PowerOptions opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool quit_ = false;
  std::atomic<bool> on_{false};
  std::string wake_;                          // pending wake reason
  std::atomic<std::int64_t> cut_at_us_{-1};  // device time of a scheduled cut
  bool cut_now_ = false;
  bool cycle_ = false;       // a watchdog reset: off, then on for the same wake
  // Every program ended by itself (wdmd after its trigger sequence) while
  // the power stayed: the processor's watchdog can still reset it.
  bool halted_ = false;
  std::string last_reason_;
  std::vector<pid_t> pids_;
  std::vector<std::string> names_;
  pid_t isp_group_ = -1;                  // the process group of the ISP's programs
  pid_t modem_group_ = -1;                // the Modem program's group (under mu_)
  std::vector<std::string> notes_;  // transcript notes not yet written
  std::atomic<bool> modem_check_{false};  // a Modem power request arrived
  pid_t modem_pid_ = -1;                  // under mu_
  bool modem_powered_ = false;            // under mu_: the ISP powered the Modem
  std::size_t modem_journal_at_ = 0;      // the journal's size when the program started
  std::int64_t modem_boot_at_us_ = -1;    // a rebooting Modem's program starts then
  pid_t monitor_pid_ = -1;                // under mu_
  bool modem_asleep_ = false;             // under mu_
  std::int64_t modem_off_at_us_ = -1;     // a Modem power-off waiting for its low power
  std::int64_t sleep_wait_ms_ = 0;
  std::int64_t keep_alive_at_us_ = -1;    // the next keep-alive wake of a sleeping Modem
  Registers* regs_ = nullptr;             // the Modem's register map (watch_modem)
  std::uint64_t wakes_ = 0, cuts_ = 0;
};

}  // namespace simmcu
