// The simulated MCU: the far end of the ISP's "/dev/ttyS1".
//
// It reads the ISP's frames, answers every request with its paired member
// from scriptable values, records what the ISP set (Modem power, status LED,
// PIR sensitivity, camera configuration, ...), sends PIR, timelapse and
// test-button notifications on command, and damages its answers when told
// to. Everything it sees and sends goes to a time-stamped transcript.
//
// Files in its folder (WORLD/mcu):
//   control     the control socket (see sim/common/control.h)
//   state       its values, "key value" per line; read at start, rewritten
//               on every change
//   transcript  one line per event:
//               "<local time> +<device seconds> <what> <detail>", where
//               <what> is rx, tx, drop, bad, noise or note
//
// Commands (words, one command per line):
//   set KEY VALUE / get KEY / state      values (keys: "state" lists them)
//   notify pir|timelapse|test            a notification from the MCU
//   fault KIND [count=N] [on=MEMBER] [ms=N] [bytes=N] [hex=HEX]
//        KIND: drop, delay (ms=), duplicate, badcrc, badstop,
//        truncate (bytes=), noise (bytes= or hex=), empty, unknown, toolong.
//        count: how many sends it hits (default 1, "count=-1" for ever);
//        on: only answers to that ISP member, or sends of that member.
//   fault list / fault clear
//   count rx|tx MEMBER                   frames of that member so far
//   transcript [N]                       the last N lines (default 50)
//   help
// Other modules add commands with add_command().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/pty.h"
#include "sim/common/loop.h"
#include "sim/common/control.h"
#include "sim/mcu/frame.h"

namespace simmcu {

struct Options {
  std::string dir;     // state, control socket, transcript
  std::string link;    // create a pty and link its slave here, or
  std::string attach;  // open this existing terminal (the far end of a relay)
  std::uint64_t seed = 1;
  // Command lines run once the state is loaded and before the control
  // socket appears, so a client that waits for the socket sees their effect.
  std::vector<std::string> commands;
};

struct Battery {
  std::uint32_t location = 0, type = 0, percentage = 0, voltage = 0;
};

struct Adc {
  bool present = false;
  std::uint32_t whole = 0, decimal = 0;
};

// The MCU's values. "set" writes them; the ISP's requests update the
// recorded half.
struct Values {
  // Answered to the ISP.
  std::string version = "SIMMCU-1.0.0";
  std::uint32_t camera_state = 1;
  bool rtc_valid = true;
  std::int64_t rtc_epoch = 0;     // at rtc_set_real_us
  std::int64_t rtc_set_real_us = 0;
  bool install_valid = true;
  std::int64_t install_epoch = 1700000000;
  bool fuel_valid = true;
  std::uint32_t active_source = 0;
  std::vector<Battery> batteries{{0, 0, 85, 6100}};
  bool day_night_valid = true;
  bool is_night = false;
  Adc adc_battery{true, 6, 10}, adc_external{true, 0, 0}, adc_photodiode{false, 0, 0};
  bool wdm_triggered = false, wdm_valid = true;
  std::uint32_t wdm_epoch = 0;
  std::uint32_t pir_result = 1;
  bool length_in_offset5 = false;
  CheckOrder check = CheckOrder::ZeroFirst;
  // Recorded from the ISP.
  bool modem_power = false;
  std::uint32_t led_colour = 0;
  std::int64_t led_blink_ms = -1;  // -1: steady
  std::uint32_t pir_sensitivity = 0;
  std::uint32_t capture_mode = 0, detection_delay = 0, timelapse_delay = 0, sync_hour = 0, sync_minute = 0,
                sync_frequency = 0, power_source0 = 0, power_source1 = 0;
  std::int64_t pause_epoch = 0;
  std::uint32_t pause_duration = 0;
  std::uint32_t detection_entries = 0, instant_entries = 0, battery_protections = 0;
  std::uint32_t ready_to_sleep = 0, watchdog_notifications = 0;
};

class Sim {
 public:
  using Command = std::function<bool(const std::vector<std::string>& words, std::string& out)>;

  explicit Sim(Options opt);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Loads the state, opens the terminal and the transcript, runs the
  // commands of the options, then starts the control socket. 0, or -1 with
  // the reason in error().
  int open();
  const std::string& error() const { return error_; }
  int run();  // until stop()
  void stop();

  bool command(const std::vector<std::string>& words, std::string& out);
  // A new command word for a later module (power, I2C, ...). Called before
  // open(); the handler runs under the simulator's lock.
  void add_command(const std::string& word, const std::string& help, Command c);

  // Called (under the simulator's lock) with each ISP member once it is
  // answered; the hook must not call back into the simulator. Before open().
  void set_rx_hook(std::function<void(std::uint32_t member)> hook);
  // A "note" line in the transcript.
  void note(const std::string& detail);

  // Direct access for in-process tests.
  Values values();
  void set_values(const Values& v);

 private:
  struct Fault {
    std::string kind;
    long long count = 1;  // -1: for ever
    std::uint32_t on = 0;
    long long ms = 0;
    long long bytes = 0;
    Bytes hex;
  };
  struct Out {
    std::int64_t due_us;  // device time
    Bytes bytes;
  };
  struct Key {
    std::function<std::string(const Values&)> get;
    std::function<bool(Values&, const std::string&)> set;
  };

  void define_keys();
  void handle_frame(const RxFrame& f);
  void answer(const Bytes& payload);
  void send(const Bytes& payload, std::uint32_t member, std::uint32_t cause);
  void queue_out(Bytes b, std::int64_t delay_ms);
  int flush(std::int64_t now_us, std::int64_t& next_us);
  void log(const char* what, const std::string& detail);
  void save_state();
  bool load_state(std::string& err);
  std::int64_t rtc_now() const;
  bool cmd_fault(const std::vector<std::string>& w, std::string& out);

  Options opt_;
  std::string error_;
  std::mutex mu_;
  Values v_;
  std::map<std::string, Key> keys_;
  std::map<std::string, std::pair<std::string, Command>> commands_;
  std::function<void(std::uint32_t)> rx_hook_;
  std::vector<Fault> faults_;
  std::deque<Out> out_;
  std::deque<std::string> recent_;  // last transcript lines
  std::map<std::uint32_t, std::uint64_t> rx_count_, tx_count_;
  FrameParser parser_;
  std::int64_t last_rx_real_us_ = 0;
  std::int64_t start_us_ = 0;
  std::mt19937_64 rng_;
  platform::PtyPair pty_;
  platform::UniqueFd tty_;  // the descriptor read and written
  simctl::WakePipe wake_;
  std::FILE* transcript_ = nullptr;
  bool stop_ = false;
  simctl::ControlServer server_;
};

}  // namespace simmcu
