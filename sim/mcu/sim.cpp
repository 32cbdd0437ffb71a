/*
 * Plays the MCU's end of the serial line to the ISP: bytes read in run() go through a frame parser
 * to handle_frame() and answer(), which updates the stored values, saves them and passes the reply
 * to send(). There the injected faults are applied and the frame is put on a timed queue that
 * flush() writes out when due. A second path enters through command(), from the control socket or
 * the start options, and reads or changes the same values, faults and counters. Both paths share
 * one mutex, held while a frame or command is handled and released while run() waits in poll.
 * open() must succeed before run() is called, since it creates the terminal, the wake pipe and the
 * transcript.
 */
#include "sim/mcu/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "protocol/zel.h"
#include "sim/common/ptylink.h"
#include "sim/common/world.h"

namespace simmcu {

namespace {

// Bounds the transcript lines kept in memory; the "transcript" command reads from these, so asking
// for 5000 lines gives at most 2000. The transcript file itself is not shortened.
constexpr std::size_t kRecent = 2000;
// A frame whose bytes stop for 1 s (device time) is given up; the wait is
// never shorter than the longest frame's own time on the wire plus a
// loaded host's lateness (real time).
constexpr std::int64_t kRxGapUs = 1000000;
constexpr std::int64_t kLongestFrameBytes = 2 * static_cast<std::int64_t>(kMaxFromIsp + 9);  // all stuffed

std::string b2s(bool b) { return b ? "1" : "0"; }

// Leaves b untouched when the word is not recognised, so a refused "set" keeps the old value.
bool s2b(const std::string& s, bool& b) {
  if (s == "1" || s == "true" || s == "on" || s == "yes") {
    b = true;
  } else if (s == "0" || s == "false" || s == "off" || s == "no") {
    b = false;
  } else {
    return false;
  }
  return true;
}

// Parses into 64 bits first and then checks the range, so 4294967296 is refused instead of
// wrapping to 0 in a 32-bit field. v is written on success only.
template <typename T>
bool s2u(const std::string& s, T& v) {
  unsigned long long x = 0;
  if (!simctl::parse_u64(s, x) || x > 0xFFFFFFFFull) return false;
  v = static_cast<T>(x);
  return true;
}

bool s2i(const std::string& s, std::int64_t& v) {
  long long x = 0;
  if (!simctl::parse_i64(s, x)) return false;
  v = x;
  return true;
}

// The two parts are separate integers, not a fraction: whole 6 with decimal 10 prints "6.10",
// which s2adc() reads back as 10 and not as 1.
std::string adc2s(const Adc& a) {
  return a.present ? std::to_string(a.whole) + "." + std::to_string(a.decimal) : std::string("none");
}

// "none", or WHOLE.DECIMAL with the decimal part as its own number ("6.10").
bool s2adc(const std::string& s, Adc& a) {
  if (s == "none") {
    a = Adc{};
    return true;
  }
  // Without a dot, find() gives npos and substr(0, npos) is the whole text, so "6" becomes 6 with
  // decimal 0. The result is built in r and copied at the end, so a bad decimal part cannot leave
  // a half-changed reading.
  std::size_t dot = s.find('.');
  Adc r{true, 0, 0};
  if (!s2u(s.substr(0, dot), r.whole)) return false;
  if (dot != std::string::npos && !s2u(s.substr(dot + 1), r.decimal)) return false;
  a = r;
  return true;
}

// The field order here must stay the one s2batteries() reads, because the state file is written
// with this function and loaded with that one.
std::string batteries2s(const std::vector<Battery>& bs) {
  std::string s;
  for (const Battery& b : bs) {
    if (!s.empty()) s += ',';
    s += std::to_string(b.location) + ":" + std::to_string(b.type) + ":" + std::to_string(b.percentage) + ":" +
         std::to_string(b.voltage);
  }
  return s.empty() ? "none" : s;
}

// "none" or LOCATION:TYPE:PERCENT:VOLTAGE,... (at most 6 entries).
bool s2batteries(const std::string& s, std::vector<Battery>& out) {
  std::vector<Battery> r;
  if (s != "none") {
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
      Battery b;
      // Pointers in text order let one loop fill the four fields: "1:2:80:3700" gives location 1,
      // type 2, percentage 80, voltage 3700.
      std::uint32_t* f[4] = {&b.location, &b.type, &b.percentage, &b.voltage};
      std::stringstream is(item);
      std::string part;
      int n = 0;
      while (std::getline(is, part, ':')) {
        // The count is tested before f[n] is used, so a fifth part ends the parse before the array
        // is indexed past its end.
        if (n == 4 || !s2u(part, *f[n])) return false;
        ++n;
      }
      // Catches entries with too few parts, such as "1:2:80", which the inner loop lets through.
      if (n != 4) return false;
      r.push_back(b);
    }
    // The limit matters to answer(), which copies each entry by index into the battery array of
    // the fuel gauge response.
    if (r.size() > 6) return false;
  }
  out = r;
  return true;
}

// The member each request of the ISP is answered with (0: none).
std::uint32_t answer_member(std::uint32_t req) {
  // Each listed answer is its request plus 10 (41 gives 51), but the list also decides which
  // requests are answered at all. A new request needs a line here as well as a case in answer();
  // without it the request is logged and saved, then dropped before send() and the receive hook.
  switch (req) {
    case 1: return 11;
    case 21: return 31;
    case 41: return 51;
    case 42: return 52;
    case 43: return 53;
    case 44: return 54;
    case 45: return 55;
    case 46: return 56;
    case 61: return 71;
    case 81: return 91;
    case 101: return 111;
    case 102: return 112;
    case 103: return 113;
    case 104: return 114;
    case 121: return 131;
    case 122: return 132;
    case 123: return 133;
    case 161: return 171;
    default: return 0;
  }
}

std::string isp_name(std::uint32_t m) { return zel_tag_name(zel_direction::isp2mcu, static_cast<pb_size_t>(m)); }

std::string mcu_name(std::uint32_t m) { return zel_tag_name(zel_direction::mcu2isp, static_cast<pb_size_t>(m)); }

// Leaves out unchanged on failure. A message that needs more than the 512 byte buffer counts as a
// failure too.
bool encode(const zel_MCU2ISP& msg, Bytes& out) {
  std::uint8_t buf[512];
  const char* err = nullptr;
  ssize_t n = zel_encode(msg, buf, sizeof buf, &err);
  if (n < 0) return false;
  out.assign(buf, buf + n);
  return true;
}

}  // namespace

Sim::Sim(Options opt) : opt_(std::move(opt)), rng_(opt_.seed) {
  // The clock is a pair: an epoch and the monotonic moment at which it held. Whoever changes one
  // must change the other, or rtc_now() adds the wrong elapsed time.
  v_.rtc_set_real_us = platform::real_mono_us();
  {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    // For a host two hours ahead of UTC this adds 7200 s, so reading the epoch as UTC shows the
    // local wall time.
    v_.rtc_epoch = static_cast<std::int64_t>(t) + lt.tm_gmtoff;  // local time as if UTC
  }
  define_keys();
}

Sim::~Sim() {
  // The control server goes first because its handler calls command() on this object, which uses
  // the transcript and the queue torn down below.
  server_.stop();
  if (!opt_.link.empty()) simctl::close_linked_pty(pty_, opt_.link);
  if (transcript_ != nullptr) std::fclose(transcript_);
}

std::int64_t Sim::rtc_now() const {
  // Counts whole seconds of real monotonic time since the clock was set, so a step of the host's
  // wall clock does not move it. With epoch 1000 set at 5000000 us, a call at 8500000 us gives
  // 1000 + 3 = 1003.
  return v_.rtc_epoch + (platform::real_mono_us() - v_.rtc_set_real_us) / 1000000;
}

// Builds the table behind "set", "get", "state" and the state file, so a field added here becomes
// settable and persistent at once. Each setter changes the values only after the whole text has
// proved valid; command() relies on this when it reports a bad value and carries on with the old
// ones.
void Sim::define_keys() {
  auto str = [this](const char* k, std::string Values::*f) {
    keys_[k] = {[f](const Values& v) { return v.*f; },
                [f](Values& v, const std::string& s) {
                  // Longer texts are refused here, so the user gets an error at "set" rather than
                  // a shortened version in the device info answer, where snprintf cuts to the
                  // field's size.
                  if (s.size() > 31) return false;
                  v.*f = s;
                  return true;
                }};
  };
  auto boolean = [this](const char* k, bool Values::*f) {
    keys_[k] = {[f](const Values& v) { return b2s(v.*f); }, [f](Values& v, const std::string& s) { return s2b(s, v.*f); }};
  };
  auto u32 = [this](const char* k, std::uint32_t Values::*f) {
    keys_[k] = {[f](const Values& v) { return std::to_string(v.*f); },
                [f](Values& v, const std::string& s) { return s2u(s, v.*f); }};
  };
  auto i64 = [this](const char* k, std::int64_t Values::*f) {
    keys_[k] = {[f](const Values& v) { return std::to_string(v.*f); },
                [f](Values& v, const std::string& s) { return s2i(s, v.*f); }};
  };
  auto adc = [this](const char* k, Adc Values::*f) {
    keys_[k] = {[f](const Values& v) { return adc2s(v.*f); }, [f](Values& v, const std::string& s) { return s2adc(s, v.*f); }};
  };
  str("version", &Values::version);
  u32("camera_state", &Values::camera_state);
  boolean("rtc_valid", &Values::rtc_valid);
  // The getter ignores the Values it is given and reports the running clock of this simulator. The
  // state file therefore holds the time at the last save, and after a restart the clock goes on
  // from there: the time the simulator was not running is not added.
  keys_["rtc_epoch"] = {[this](const Values&) { return std::to_string(rtc_now()); },
                        [](Values& v, const std::string& s) {
                          std::int64_t e = 0;
                          if (!s2i(s, e)) return false;
                          v.rtc_epoch = e;
                          // Restarts the elapsed time at zero; otherwise the seconds since the
                          // previous setting would be added to the new epoch.
                          v.rtc_set_real_us = platform::real_mono_us();
                          return true;
                        }};
  boolean("install_valid", &Values::install_valid);
  i64("install_epoch", &Values::install_epoch);
  boolean("fuel_valid", &Values::fuel_valid);
  u32("active_source", &Values::active_source);
  keys_["batteries"] = {[](const Values& v) { return batteries2s(v.batteries); },
                        [](Values& v, const std::string& s) { return s2batteries(s, v.batteries); }};
  boolean("day_night_valid", &Values::day_night_valid);
  boolean("is_night", &Values::is_night);
  adc("adc_battery", &Values::adc_battery);
  adc("adc_external", &Values::adc_external);
  adc("adc_photodiode", &Values::adc_photodiode);
  boolean("wdm_triggered", &Values::wdm_triggered);
  boolean("wdm_valid", &Values::wdm_valid);
  u32("wdm_epoch", &Values::wdm_epoch);
  u32("pir_result", &Values::pir_result);
  keys_["frame_length_at"] = {[](const Values& v) { return std::string(v.length_in_offset5 ? "5" : "4"); },
                              [](Values& v, const std::string& s) {
                                if (s != "4" && s != "5") return false;
                                v.length_in_offset5 = s == "5";
                                return true;
                              }};
  keys_["frame_check"] = {[](const Values& v) { return std::string(v.check == CheckOrder::ZeroFirst ? "zero_first" : "checksum_first"); },
                          [](Values& v, const std::string& s) {
                            if (s == "zero_first") {
                              v.check = CheckOrder::ZeroFirst;
                            } else if (s == "checksum_first") {
                              v.check = CheckOrder::ChecksumFirst;
                            } else {
                              return false;
                            }
                            return true;
                          }};
  // Recorded from the ISP (settable too, so that a world can start from them).
  boolean("modem_power", &Values::modem_power);
  u32("led_colour", &Values::led_colour);
  i64("led_blink_ms", &Values::led_blink_ms);
  u32("pir_sensitivity", &Values::pir_sensitivity);
  u32("capture_mode", &Values::capture_mode);
  u32("detection_delay", &Values::detection_delay);
  u32("timelapse_delay", &Values::timelapse_delay);
  u32("sync_hour", &Values::sync_hour);
  u32("sync_minute", &Values::sync_minute);
  u32("sync_frequency", &Values::sync_frequency);
  u32("power_source0", &Values::power_source0);
  u32("power_source1", &Values::power_source1);
  i64("pause_epoch", &Values::pause_epoch);
  u32("pause_duration", &Values::pause_duration);
  u32("detection_entries", &Values::detection_entries);
  u32("instant_entries", &Values::instant_entries);
  u32("battery_protections", &Values::battery_protections);
  u32("ready_to_sleep", &Values::ready_to_sleep);
  u32("watchdog_notifications", &Values::watchdog_notifications);
}

// Adding a word twice replaces the earlier handler. The handler is later run by command() with mu_
// held, so it must not call values(), set_values(), note() or stop(), which would lock the same
// mutex again.
void Sim::add_command(const std::string& word, const std::string& help, Command c) {
  std::lock_guard<std::mutex> l(mu_);
  commands_[word] = {help, std::move(c)};
}

// Returns a copy taken under the lock. Its rtc_epoch is the epoch at the last setting, not the
// present time, and has meaning only together with rtc_set_real_us.
Values Sim::values() {
  std::lock_guard<std::mutex> l(mu_);
  return v_;
}

// Replaces every value, the clock pair included, without the checks of the key setters. A caller
// that wants to change one field starts from values(), and a change made between the two calls is
// overwritten.
void Sim::set_values(const Values& v) {
  std::lock_guard<std::mutex> l(mu_);
  v_ = v;
  save_state();
}

// Expects mu_ to be held, as it takes no lock itself and shares the transcript and recent_ with
// the command thread. Each line carries the wall time and, after the plus sign, the device seconds
// since open(), which may run at another pace than the wall clock.
void Sim::log(const char* what, const std::string& detail) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &lt);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld +%.3f", ts.tv_nsec / 1000000,
                static_cast<double>(platform::mono_us() - start_us_) / 1e6);
  std::string line = std::string(stamp) + " " + what + " " + detail;
  if (transcript_ != nullptr) {
    std::fprintf(transcript_, "%s\n", line.c_str());
    // Flushed after each line, so that someone following the file, or reading it after a crash,
    // sees what was logged so far.
    std::fflush(transcript_);
  }
  recent_.push_back(std::move(line));
  if (recent_.size() > kRecent) recent_.pop_front();
}

// Needs mu_ when other threads may run. Writing a temporary file and renaming it means a reader
// finds either the former state or the new one, not a file still being written. When the file
// cannot be created the function returns quietly and the simulation goes on with the values in
// memory.
void Sim::save_state() {
  if (opt_.dir.empty()) return;
  std::string tmp = opt_.dir + "/state.tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  for (const auto& [k, key] : keys_) std::fprintf(f, "%s %s\n", k.c_str(), key.get(v_).c_str());
  std::fclose(f);
  std::rename(tmp.c_str(), (opt_.dir + "/state").c_str());
}

// Applies the lines one by one straight to v_, so an error leaves the earlier lines in effect;
// open() then gives up, and the half-loaded values are not used. Unknown keys are errors too, so
// removing a key from define_keys() makes older state files fail to load.
bool Sim::load_state(std::string& err) {
  std::ifstream f(opt_.dir + "/state");
  if (!f) return true;  // first start
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    std::vector<std::string> w = simctl::split_words(line);
    if (w.empty() || w[0][0] == '#') continue;
    auto it = keys_.find(w[0]);
    if (w.size() != 2 || it == keys_.end() || !it->second.set(v_, w[1])) {
      err = "state line " + std::to_string(n) + ": " + line;
      return false;
    }
  }
  return true;
}

// Returns 0, or -1 with the reason in error_. With an empty opt_.dir there is no state file,
// transcript file or control socket, and the log lives in memory alone.
int Sim::open() {
  start_us_ = platform::mono_us();
  if (!opt_.dir.empty()) {
    std::string why;
    // Checked before the directory is created or read, so a refused path is left as it was.
    if (!simworld::inside_world(opt_.dir + "/control", &why)) {
      error_ = opt_.dir + ": refused: " + why;
      return -1;
    }
    // make_parents() is given a made-up name inside the directory, so that the directory itself is
    // among the parents it creates.
    if (platform::make_parents(opt_.dir + "/x") != 0) {
      error_ = opt_.dir + ": " + std::strerror(errno);
      return -1;
    }
    std::string err;
    // Loaded ahead of the start options, so a "-c set ..." overrides what the previous run saved.
    if (!load_state(err)) {
      error_ = err;
      return -1;
    }
    transcript_ = std::fopen((opt_.dir + "/transcript").c_str(), "a");
    if (transcript_ == nullptr) {
      error_ = opt_.dir + "/transcript: " + std::strerror(errno);
      return -1;
    }
  }
  if (wake_.open() != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  if (!opt_.attach.empty()) {
    // Only a relay's live link: a stale one may name someone else's pty.
    if (platform::pty_link_state(opt_.attach) == platform::PtyLinkState::kStale) {
      error_ = opt_.attach + ": refused: a link whose relay has ended";
      return -1;
    }
    // O_NONBLOCK lets flush() get EAGAIN from a full line instead of hanging with the mutex held,
    // and O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
    tty_.reset(::open(opt_.attach.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!tty_.valid() || platform::make_raw(tty_.get()) != 0) {
      error_ = opt_.attach + ": " + std::strerror(errno);
      return -1;
    }
  } else {
    std::string why;
    if (opt_.link.empty() || simctl::open_linked_pty(pty_, opt_.link, &why) != 0) {
      error_ = "terminal " + opt_.link + ": " + (why.empty() ? std::strerror(errno) : why);
      return -1;
    }
    // A duplicate of the master gives run() and flush() one descriptor to use in both modes, while
    // pty_ keeps its own until the destructor closes the linked terminal.
    tty_.reset(::dup(pty_.master.get()));
  }
  {
    // The lock ends with this block because command(), called just below, takes the same mutex.
    std::lock_guard<std::mutex> l(mu_);
    save_state();
    log("note", "started on " + (opt_.attach.empty() ? opt_.link : opt_.attach));
  }
  // Run before the control socket exists, so a client's first command already meets the state
  // these set up. One failing command makes the whole start fail.
  for (const std::string& c : opt_.commands) {
    std::string out;
    std::vector<std::string> w = simctl::split_words(c);
    if (w.empty() || !command(w, out)) {
      error_ = "-c " + c + ": " + out;
      return -1;
    }
  }
  std::string why;
  if (!opt_.dir.empty() &&
      server_.start(
          opt_.dir + "/control",
          [this](const std::vector<std::string>& w, std::string& out) { return command(w, out); }, &why) != 0) {
    error_ = opt_.dir + "/control: " + (why.empty() ? std::strerror(errno) : why);
    return -1;
  }
  return 0;
}

// Setting the flag alone would not end a poll() that has no timeout, hence the wake. run() tests
// the flag at the top of its next turn, before flush(), so frames still queued at that point are
// not sent.
void Sim::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  wake_.wake();
}

// Expects mu_ to be held. The delay is in device time, and the wake makes run() work out its
// timeout again, which is needed when the frame comes from a command while run() sleeps in poll().
void Sim::queue_out(Bytes b, std::int64_t delay_ms) {
  std::int64_t due = platform::mono_us() + delay_ms * 1000;
  // Keep the order of the line: a frame never overtakes an earlier one.
  if (!out_.empty()) due = std::max(due, out_.back().due_us);
  // Example: a frame queued at 0 ms with a 500 ms delay is due at 500; one queued at 100 ms
  // without delay would be due at 100, but is moved to 500 and goes out right after it.
  out_.push_back({due, std::move(b)});
  wake_.wake();
}

// Returns 0 when nothing more is due, 1 when the terminal takes no more for now, and -1 on a write
// error with errno set. next_us stays -1 unless the result is 0 and a later frame waits, so the
// caller must treat 1 as a reason to wait for POLLOUT.
int Sim::flush(std::int64_t now_us, std::int64_t& next_us) {
  next_us = -1;
  while (!out_.empty() && out_.front().due_us <= now_us) {
    Bytes& b = out_.front().bytes;
    ssize_t w = ::write(tty_.get(), b.data(), b.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      return -1;
    }
    // After a partial write the rest stays at the front of the queue: if 25 of 40 bytes were
    // taken, the next call continues with the remaining 15, and no other frame can slip in
    // between.
    b.erase(b.begin(), b.begin() + w);
    if (!b.empty()) return 1;
    out_.pop_front();
  }
  if (!out_.empty()) next_us = out_.front().due_us;
  return 0;
}

// Sends one encoded message, through the faults that match it.
void Sim::send(const Bytes& payload_in, std::uint32_t member, std::uint32_t cause) {
  // Works on a copy because the "empty", "unknown" and "toolong" faults change the payload.
  Bytes payload = payload_in;
  std::string applied;
  FrameStyle style;
  style.length_in_offset5 = v_.length_in_offset5;
  style.check = v_.check;
  bool drop = false, dup = false, toolong = false;
  long long delay_ms = 0, truncate = -1;
  Bytes noise;
  std::uniform_int_distribution<int> byte(0, 255);
  // Every matching fault is applied to the same message, in the order added, so several can be
  // combined. All of them use up one count even when one is a "drop" and the message goes nowhere.
  for (auto it = faults_.begin(); it != faults_.end();) {
    Fault& f = *it;
    // A fault without "on" has 0 and matches everything. Otherwise it may name the message sent or
    // the request behind it: on=1 and on=11 both hit the answer to request 1.
    if (f.on != 0 && f.on != member && f.on != cause) {
      ++it;
      continue;
    }
    applied += " " + f.kind;
    if (f.kind == "drop") {
      drop = true;
    } else if (f.kind == "delay") {
      delay_ms = std::max(delay_ms, f.ms);
    } else if (f.kind == "duplicate") {
      dup = true;
    } else if (f.kind == "badcrc") {
      style.bad_checksum = true;
    } else if (f.kind == "badstop") {
      style.stop = 0xAC;
    } else if (f.kind == "truncate") {
      truncate = f.bytes;
    } else if (f.kind == "noise") {
      if (!f.hex.empty()) {
        noise = f.hex;
      } else {
        for (long long i = 0; i < (f.bytes > 0 ? f.bytes : 4); ++i) {
          int x = byte(rng_);
          // Random noise must not contain the start byte, or the receiver could take it for the
          // beginning of a frame. Bytes given with hex= are sent as they are, so a test can do
          // that on purpose.
          noise.push_back(static_cast<std::uint8_t>(x == kStart ? 0x55 : x));
        }
      }
    } else if (f.kind == "empty") {
      payload.clear();
    } else if (f.kind == "unknown") {
      payload = {0xD2, 0x0F, 0x00};  // member 250, empty: no member the ISP knows
    } else if (f.kind == "toolong") {
      toolong = true;
    }
    // A count of 2 hits two messages: it goes to 1, then to 0 and the fault is erased. A count of
    // -1 fails the first test, is not decremented and so lasts until "fault clear".
    if (f.count > 0 && --f.count == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  std::string what = std::to_string(member) + " " + mcu_name(member);
  // Returns ahead of the counter below, so "count tx" does not include dropped messages; the
  // transcript shows them as "drop".
  if (drop) {
    log("drop", what + " (fault" + applied + ")");
    return;
  }
  // Pads to one byte over the limit. The flag also gets the message past the size check that
  // follows, which would otherwise hold it back.
  if (toolong) {
    while (payload.size() < kMaxToIsp + 1) payload.push_back(0x00);
  }
  if (payload.size() > kMaxToIsp && !toolong) {
    log("note", what + " not sent: " + std::to_string(payload.size()) + " payload bytes, more than the ISP takes");
    return;
  }
  Bytes frame = build_frame(payload, style);
  // Cuts the finished frame, so its end is what gets lost. For a frame of 20 bytes, bytes=5 sends
  // 5, bytes=50 sends all 20, and no bytes option (0) sends half, 10.
  if (truncate >= 0) frame.resize(std::min<std::size_t>(frame.size(), truncate > 0 ? truncate : frame.size() / 2));
  Bytes wire = noise;
  wire.insert(wire.end(), frame.begin(), frame.end());
  // Counts and logs at queueing time, so a delayed frame appears in the transcript before it is on
  // the wire; the line names the delay for that reason. A duplicated message counts once.
  tx_count_[member]++;
  log("tx", what + " [" + hex(wire) + "]" + (applied.empty() ? "" : " fault" + applied) +
                (delay_ms > 0 ? " after " + std::to_string(delay_ms) + " ms" : ""));
  queue_out(wire, delay_ms);
  // The zero delay is raised by queue_out() to the due time of the first copy, so the duplicate
  // follows directly even when that copy was delayed.
  if (dup) queue_out(wire, 0);
}

// Runs with mu_ held. The request's effect is stored before the reply goes through the faults, so
// a dropped answer does not undo it, and an ISP that repeats the request raises counters such as
// ready_to_sleep again.
void Sim::answer(const Bytes& payload) {
  zel_ISP2MCU req = zel_ISP2MCU_init_zero;
  const char* err = nullptr;
  if (!zel_decode(payload.data(), payload.size(), &req, &err)) {
    log("bad", std::string("undecodable payload: ") + err + " [" + hex(payload) + "]");
    return;
  }
  // Selects the case below and the answer's number at the end. Cases that merely record a value
  // leave ans zeroed and so give an answer with default fields.
  std::uint32_t m = req.which_payload;
  rx_count_[m]++;
  zel_MCU2ISP ans = zel_MCU2ISP_init_zero;
  std::string detail;
  switch (m) {
    case zel_ISP2MCU_get_device_info_request_tag:
      std::snprintf(ans.payload.get_device_info_response.version,
                    sizeof ans.payload.get_device_info_response.version, "%s", v_.version.c_str());
      break;
    case zel_ISP2MCU_get_adc_monitoring_values_request_tag: {
      auto& r = ans.payload.get_adc_monitoring_values_response;
      const auto& q = req.payload.get_adc_monitoring_values_request;
      // The MCU reports the readings asked for that it has.
      r.has_battery_V = q.wantBattery && v_.adc_battery.present;
      r.battery_V.whole = v_.adc_battery.whole;
      r.battery_V.decimal = v_.adc_battery.decimal;
      r.has_external_V = q.wantExternal && v_.adc_external.present;
      r.external_V.whole = v_.adc_external.whole;
      r.external_V.decimal = v_.adc_external.decimal;
      r.has_photodiode_raw = q.wantPhotodiode && v_.adc_photodiode.present;
      r.photodiode_raw.whole = v_.adc_photodiode.whole;
      r.photodiode_raw.decimal = v_.adc_photodiode.decimal;
      detail = std::string(" battery=") + b2s(q.wantBattery) + " external=" + b2s(q.wantExternal) +
               " photodiode=" + b2s(q.wantPhotodiode);
      break;
    }
    case zel_ISP2MCU_get_camera_state_request_tag:
      ans.payload.get_camera_state_response.cameraState = v_.camera_state;
      break;
    case zel_ISP2MCU_set_camera_configuration_request_tag: {
      const auto& q = req.payload.set_camera_configuration_request;
      v_.capture_mode = q.captureMode;
      v_.detection_delay = q.detectionDelay;
      v_.timelapse_delay = q.timelapseDelay;
      v_.sync_hour = q.syncTime.hour;
      v_.sync_minute = q.syncTime.minute;
      v_.sync_frequency = q.syncFrequency;
      v_.power_source0 = q.powerSources[0];
      v_.power_source1 = q.powerSources[1];
      v_.pause_epoch = q.pauseCameraConfig.epoch;
      v_.pause_duration = q.pauseCameraConfig.duration;
      break;
    }
    case zel_ISP2MCU_get_day_night_status_request_tag:
      ans.payload.get_day_night_status_response.isValid = v_.day_night_valid;
      ans.payload.get_day_night_status_response.isNight = v_.is_night;
      break;
    case zel_ISP2MCU_set_camera_detection_schedule_request_tag:
      v_.detection_entries = req.payload.set_camera_detection_schedule_request.detectionSchedule_count;
      break;
    case zel_ISP2MCU_set_camera_instant_schedule_request_tag:
      v_.instant_entries = req.payload.set_camera_instant_schedule_request.instantSchedule_count;
      break;
    case zel_ISP2MCU_set_battery_protection_request_tag:
      v_.battery_protections = req.payload.set_battery_protection_request.batteryProtections_count;
      break;
    case zel_ISP2MCU_get_fuel_gauge_value_request_tag: {
      auto& r = ans.payload.get_fuel_gauge_value_response;
      r.isValid = v_.fuel_valid;
      r.activePowerSource = v_.active_source;
      r.batteries_count = static_cast<pb_size_t>(v_.batteries.size());
      for (std::size_t i = 0; i < v_.batteries.size(); ++i) {
        r.batteries[i].location = v_.batteries[i].location;
        r.batteries[i].type = v_.batteries[i].type;
        r.batteries[i].percentage = v_.batteries[i].percentage;
        r.batteries[i].voltage = v_.batteries[i].voltage;
      }
      break;
    }
    case zel_ISP2MCU_set_pir_configuration_request_tag:
      v_.pir_sensitivity = req.payload.set_pir_configuration_request.pirSensitivity;
      ans.payload.set_pir_configuration_response.result = v_.pir_result;
      break;
    case zel_ISP2MCU_isp_ready_to_sleep_request_tag:
      v_.ready_to_sleep++;
      break;
    case zel_ISP2MCU_set_modem_power_state_request_tag:
      v_.modem_power = req.payload.set_modem_power_state_request.on;
      detail = std::string(" on=") + b2s(v_.modem_power);
      break;
    case zel_ISP2MCU_watchdog_notification_request_tag:
      v_.watchdog_notifications++;
      break;
    case zel_ISP2MCU_mcu_wdm_triggered_request_tag:
      ans.payload.mcu_wdm_triggered_response.triggered = v_.wdm_triggered;
      ans.payload.mcu_wdm_triggered_response.isValid = v_.wdm_valid;
      ans.payload.mcu_wdm_triggered_response.epoch = v_.wdm_epoch;
      break;
    case zel_ISP2MCU_set_rtc_date_time_request_tag: {
      const auto& q = req.payload.set_rtc_date_time_request;
      // A request marked invalid leaves the clock alone but is answered like any other.
      if (q.isValid) {
        v_.rtc_epoch = q.epoch;
        v_.rtc_set_real_us = platform::real_mono_us();
        v_.rtc_valid = true;
      }
      detail = " epoch=" + std::to_string(q.epoch) + " valid=" + b2s(q.isValid);
      break;
    }
    case zel_ISP2MCU_get_rtc_date_time_request_tag:
      ans.payload.get_rtc_date_time_response.isValid = v_.rtc_valid;
      ans.payload.get_rtc_date_time_response.epoch = static_cast<std::int32_t>(rtc_now());
      break;
    case zel_ISP2MCU_get_rtc_install_date_time_request_tag:
      ans.payload.get_rtc_install_date_time_response.isValid = v_.install_valid;
      ans.payload.get_rtc_install_date_time_response.epoch = static_cast<std::int32_t>(v_.install_epoch);
      break;
    case zel_ISP2MCU_set_status_led_request_tag: {
      const auto& q = req.payload.set_status_led_request;
      v_.led_colour = q.colour;
      // The blink period is optional in the message; -1 records that none was given, which keeps
      // it apart from a period of 0.
      v_.led_blink_ms = q.has_blinkPeriodMs ? static_cast<std::int64_t>(q.blinkPeriodMs) : -1;
      detail = " colour=" + std::to_string(q.colour) + " blink=" + std::to_string(v_.led_blink_ms);
      break;
    }
    default:
      break;
  }
  log("rx", std::to_string(m) + " " + isp_name(m) + detail);
  // Saved before the reply is sent, so by the time the ISP sees an answer the change has been
  // written, and also for requests that get no answer.
  save_state();
  std::uint32_t am = answer_member(m);
  if (am == 0) return;  // notification answers and unknown members get none
  ans.which_payload = static_cast<pb_size_t>(am);
  Bytes out;
  if (!encode(ans, out)) {
    log("note", "answer " + std::to_string(am) + " does not encode");
    return;
  }
  send(out, am, m);
  // Called after the answer is queued, even when a fault dropped it, but not for requests without
  // an answer. The hook runs under mu_, so it must not call note() or values(); it should hand its
  // work to another thread.
  if (rx_hook_) rx_hook_(m);
}

void Sim::set_rx_hook(std::function<void(std::uint32_t member)> hook) {
  std::lock_guard<std::mutex> l(mu_);
  rx_hook_ = std::move(hook);
}

// For callers that do not hold mu_. From inside a command handler or the receive hook it would
// lock the mutex a second time.
void Sim::note(const std::string& detail) {
  std::lock_guard<std::mutex> l(mu_);
  log("note", detail);
}

// A damaged frame is logged with its raw bytes and gets no reply, so the ISP sees silence, and
// "count rx" does not rise.
void Sim::handle_frame(const RxFrame& f) {
  if (!f.good) {
    log("bad", f.error + " [" + hex(f.raw) + "]");
    return;
  }
  answer(f.payload);
}

// The loop of the serial line: 0 after stop(), -1 with error_ set on a failed write, read or poll.
// Each turn writes what is due, gives up a stalled frame, and then sleeps until input, a wake or
// the nearest deadline.
int Sim::run() {
  for (;;) {
    std::int64_t next_us = -1;
    std::int64_t gap_left_us = -1;  // real time
    bool blocked = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return 0;
      std::int64_t now = platform::mono_us();
      int r = flush(now, next_us);
      if (r < 0) {
        error_ = std::string("write: ") + std::strerror(errno);
        return -1;
      }
      blocked = r == 1;
      // Covers a frame whose end got lost: the parser is made to close it, and the result is
      // handled like a finished frame, so the next bytes are not taken as its continuation.
      if (parser_.in_frame()) {
        const std::int64_t gap_end = last_rx_real_us_ + platform::frame_rest_wait_us(kRxGapUs, kLongestFrameBytes);
        const std::int64_t real_now = platform::real_mono_us();
        if (real_now >= gap_end) {
          if (parser_.abandon("bytes stopped coming")) handle_frame(parser_.frame());
        } else {
          gap_left_us = gap_end - real_now;
        }
      }
    }
    // POLLOUT is asked for only after a blocked write; a terminal is writable nearly all the time,
    // so asking in every turn would make poll() return at once and the loop spin.
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {tty_.get(), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
    int timeout = -1;
    if (next_us >= 0) {
      std::int64_t left = next_us - platform::mono_us();
      // Due times are device time, but poll() waits in real time, hence the scaling. The extra
      // millisecond makes up for the division: 900 us left would give 0 and a busy loop, but gives
      // 1. The 60 s cap merely causes an extra turn for far deadlines.
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(platform::scaled_us(left) / 1000 + 1, 60000));
    }
    if (gap_left_us >= 0) {
      // This gap is already real time and must not be scaled. The shorter of the two waits is then
      // used.
      const int g = static_cast<int>(std::min<std::int64_t>(gap_left_us / 1000 + 1, 60000));
      timeout = timeout < 0 ? g : std::min(timeout, g);
    }
    // flush() reports no next due time when it is blocked, so this retries every 100 ms at the
    // latest, even if POLLOUT does not arrive.
    if (blocked && timeout < 0) timeout = 100;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("poll: ") + std::strerror(errno);
      return -1;
    }
    if (fds[0].revents != 0) wake_.drain();
    if (fds[1].revents & POLLIN) {
      std::uint8_t buf[512];
      ssize_t r = ::read(tty_.get(), buf, sizeof buf);
      if (r > 0) {
        std::lock_guard<std::mutex> l(mu_);
        // Restarts the gap measurement for the whole chunk, so a slow frame is kept as long as
        // some bytes keep coming.
        last_rx_real_us_ = platform::real_mono_us();
        std::uint64_t noise_before = parser_.noise();
        // One read may bring part of a frame or several frames, so each completed one is handled
        // before the next byte is fed.
        for (ssize_t i = 0; i < r; ++i) {
          if (parser_.feed(buf[i])) handle_frame(parser_.frame());
        }
        // Compares the parser's running total before and after, which puts all stray bytes of one
        // read into a single transcript line.
        if (parser_.noise() != noise_before) {
          log("noise", std::to_string(parser_.noise() - noise_before) + " bytes outside a frame");
        }
      } else if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
        error_ = std::string("read: ") + std::strerror(errno);
        return -1;
      } else if (r < 0 && errno == EIO) {
        // The slave side is closed (attach mode at a relay that went away).
        platform::sleep_ms(10);
      }
    }
  }
}

// Called from command() with mu_ held. The fault is assembled in a local and added at the end, so
// a bad option leaves the list as it was.
bool Sim::cmd_fault(const std::vector<std::string>& w, std::string& out) {
  if (w.size() < 2) {
    out = "usage: fault KIND [count=N] [on=MEMBER] [ms=N] [bytes=N] [hex=HEX] | fault list | fault clear";
    return false;
  }
  if (w[1] == "clear") {
    faults_.clear();
    return true;
  }
  if (w[1] == "list") {
    for (const Fault& f : faults_) {
      out += f.kind + " count=" + std::to_string(f.count) + " on=" + std::to_string(f.on) + " ms=" +
             std::to_string(f.ms) + " bytes=" + std::to_string(f.bytes) + (f.hex.empty() ? "" : " hex=" + hex(f.hex)) + "\n";
    }
    return true;
  }
  // These names must match the ones send() tests; a kind listed here alone would be accepted,
  // reported as applied and have no effect.
  static const char* kinds[] = {"drop", "delay", "duplicate", "badcrc", "badstop", "truncate",
                                "noise", "empty", "unknown", "toolong"};
  Fault f;
  f.kind = w[1];
  if (std::find_if(std::begin(kinds), std::end(kinds), [&](const char* k) { return f.kind == k; }) == std::end(kinds)) {
    out = "unknown fault " + f.kind;
    return false;
  }
  for (std::size_t i = 2; i < w.size(); ++i) {
    std::size_t eq = w[i].find('=');
    std::string k = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    long long x = 0;
    bool ok = true;
    if (k == "count") {
      // Zero is refused because send() would not count it down, so it would act like -1 and last
      // for ever.
      ok = simctl::parse_i64(val, x) && (x > 0 || x == -1);
      f.count = x;
    } else if (k == "on") {
      ok = s2u(val, f.on);
    } else if (k == "ms") {
      ok = simctl::parse_i64(val, x) && x >= 0;
      f.ms = x;
    } else if (k == "bytes") {
      ok = simctl::parse_i64(val, x) && x >= 0;
      f.bytes = x;
    } else if (k == "hex") {
      ok = !val.empty() && val.size() % 2 == 0;
      // Takes two digits at a time: hex=0102 gives the bytes 01 and 02. The odd-length check above
      // ensures that a pair is complete.
      for (std::size_t j = 0; ok && j < val.size(); j += 2) {
        unsigned long long b = 0;
        ok = simctl::parse_u64("0x" + val.substr(j, 2), b);
        f.hex.push_back(static_cast<std::uint8_t>(b));
      }
    } else {
      ok = false;
    }
    if (!ok) {
      out = "bad option " + w[i];
      return false;
    }
  }
  // Caught here since a delay of 0 would be listed as a fault while changing nothing.
  if (f.kind == "delay" && f.ms == 0) {
    out = "delay needs ms=N";
    return false;
  }
  faults_.push_back(f);
  return true;
}

// Serves both the control socket and the start options, and holds mu_ throughout, so a command
// sees no half-handled frame. The words must not be empty, as the first one is read at once. On
// false, out carries the error text.
bool Sim::command(const std::vector<std::string>& w, std::string& out) {
  std::lock_guard<std::mutex> l(mu_);
  const std::string& c = w[0];
  if (c == "set") {
    if (w.size() != 3) {
      out = "usage: set KEY VALUE";
      return false;
    }
    auto it = keys_.find(w[1]);
    if (it == keys_.end()) {
      out = "unknown key " + w[1];
      return false;
    }
    if (!it->second.set(v_, w[2])) {
      out = "bad value for " + w[1] + ": " + w[2];
      return false;
    }
    log("note", "set " + w[1] + " " + w[2]);
    save_state();
    return true;
  }
  if (c == "get") {
    auto it = w.size() == 2 ? keys_.find(w[1]) : keys_.end();
    if (it == keys_.end()) {
      out = "usage: get KEY (a key of \"state\")";
      return false;
    }
    out = it->second.get(v_);
    return true;
  }
  if (c == "state") {
    for (const auto& [k, key] : keys_) out += k + " " + key.get(v_) + "\n";
    return true;
  }
  if (c == "notify") {
    // Stays 0 for a missing or unknown word, which serves as the error mark below.
    std::uint32_t m = 0;
    if (w.size() == 2 && w[1] == "pir") m = zel_MCU2ISP_pir_detection_request_tag;
    if (w.size() == 2 && w[1] == "timelapse") m = zel_MCU2ISP_timelapse_request_tag;
    if (w.size() == 2 && w[1] == "test") m = zel_MCU2ISP_test_button_notification_request_tag;
    if (m == 0) {
      out = "usage: notify pir|timelapse|test";
      return false;
    }
    zel_MCU2ISP msg = zel_MCU2ISP_init_zero;
    msg.which_payload = static_cast<pb_size_t>(m);
    Bytes b;
    if (!encode(msg, b)) {
      out = "encoding failed";
      return false;
    }
    // Nothing was asked by the ISP, so the message is its own cause; a fault's "on" can match it
    // by its own number alone.
    send(b, m, m);
    return true;
  }
  if (c == "fault") return cmd_fault(w, out);
  if (c == "count") {
    std::uint32_t m = 0;
    if (w.size() != 3 || (w[1] != "rx" && w[1] != "tx") || !s2u(w[2], m)) {
      out = "usage: count rx|tx MEMBER";
      return false;
    }
    auto& table = w[1] == "rx" ? rx_count_ : tx_count_;
    auto it = table.find(m);
    // A member not seen yet counts as 0, and looking it up with find() avoids adding an entry for
    // it.
    out = std::to_string(it == table.end() ? 0 : it->second);
    return true;
  }
  if (c == "transcript") {
    unsigned long long n = 50;
    if (w.size() == 2 && !simctl::parse_u64(w[1], n)) {
      out = "usage: transcript [N]";
      return false;
    }
    // Avoids an unsigned underflow when fewer lines exist than asked for: with 30 lines and the
    // default of 50 it starts at 0, with 80 lines at 30.
    std::size_t from = recent_.size() > n ? recent_.size() - n : 0;
    for (std::size_t i = from; i < recent_.size(); ++i) out += recent_[i] + "\n";
    return true;
  }
  if (c == "help") {
    out = "set KEY VALUE | get KEY | state | notify pir|timelapse|test | fault KIND [opts] | fault list|clear | "
          "count rx|tx MEMBER | transcript [N]\n";
    for (const auto& [word, hc] : commands_) out += word + ": " + hc.first + "\n";
    return true;
  }
  // Looked up after the built-in words, so an added command named "set" or "state" would not be
  // reached. The handler gets all words, its own name included as the first.
  auto it = commands_.find(c);
  if (it != commands_.end()) return it->second.second(w, out);
  out = "unknown command " + c;
  return false;
}

}  // namespace simmcu
