// Modem SDK stand-in: state, state file, journal and injected failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devroot.h"
#include "platform/modem/sim_internal.h"

namespace modemsim {

namespace detail {
namespace {

// Keeps the simulator's settings, failure rules and journal, and runs the common frame around each
// modem call. Building a Call locks g_mu, rereads the state file if it changed and looks up an
// injected failure; done() then records the result in memory and in the journal file. Settings
// come from that file or from set_value and go through set_locked, which passes card, GPIO and nw.
// keys on to their owners. The helpers expect g_mu to be held already. It is not recursive, so
// reset, value and the other public functions must not be used inside a Call.
std::mutex g_mu;

State& state() {
  static State s;
  return s;
}

// What the state file looked like when it was last read.
struct FileStamp {
  bool known = false;  // false: read it at the next call
  bool present = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};
FileStamp g_stamp;

// The stand-in's files live under the device root; without one (a unit
// test that set none) it keeps to memory.
bool have_files() {
#ifdef CAM_TARGET_PATHS
  return true;
#else
  const char* r = std::getenv("DEVICE_ROOT");
  return r != nullptr && r[0] != '\0';
#endif
}

bool parse_int(const std::string& text, int* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number that fits an int: "12x" stops at the x, and the INT bounds
  // matter where long is wider.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

void set_failure(State& s, const std::string& call, int count, int code, int skip) {
  // At most one rule per call name: a new one replaces the old, and count 0 only removes it. A
  // negative count never runs out, and code 0 becomes -1 because 0 would read as success.
  std::erase_if(s.failures, [&](const Failure& f) { return f.call == call; });
  if (count != 0) s.failures.push_back({call, skip, count, code == 0 ? -1 : code});
}

bool set_locked(State& s, const std::string& key, const std::string& value) {
  // An owner's refusal is final; the key is not tried further down.
  if (sim_card_owns(key)) return sim_card_set(key, value);
  if (gpio_owns(key)) return gpio_set(key, value);
  if (key.rfind("nw.", 0) == 0) return nw_set_locked(key, value);
  if (key == "imei") {
    if (value.size() > kImeiMax) return false;
    s.imei = value;
    return true;
  }
  if (key == "datacall") {
    if (value != "up" && value != "down") return false;
    s.dataCall = value == "up";
    return true;
  }
  if (key == "firmware") {
    if (value.size() > kFirmwareMax) return false;
    s.firmware = value;
    return true;
  }
  if (key == "umount.busy") return parse_int(value, &s.umountBusy);
  if (key == "gps.fix") {
    if (value.empty()) {
      s.gpsFix = false;
      return true;
    }
    double lat = 0, lon = 0;
    char tail = 0;
    // The extra %c catches trailing text: "1.5,2.5" converts two items, "1.5,2.5x" converts three
    // and is refused.
    if (std::sscanf(value.c_str(), "%lf,%lf%c", &lat, &lon, &tail) != 2) return false;
    s.gpsFix = true;
    s.gpsLatitude = lat;
    s.gpsLongitude = lon;
    return true;
  }
  if (key.rfind("adc.", 0) == 0) {
    int channel = 0;
    if (!parse_int(key.substr(4), &channel)) return false;
    if (value.empty()) {
      s.adc.erase(channel);
      return true;
    }
    int mv = 0;
    if (!parse_int(value, &mv)) return false;
    s.adc[channel] = mv;
    return true;
  }
  if (key.rfind("fail.", 0) == 0 && key.size() > 5) {
    // "2:-5" fails two calls with -5; a plain "2" has no colon, so the whole text is the count and
    // the code stays -1.
    std::size_t colon = value.find(':');
    int count = 0, code = -1;
    if (!parse_int(value.substr(0, colon), &count)) return false;
    if (colon != std::string::npos && !parse_int(value.substr(colon + 1), &code)) return false;
    set_failure(s, key.substr(5), count, code, 0);
    return true;
  }
  return false;
}

std::string value_locked(const State& s, const std::string& key) {
  if (sim_card_owns(key)) return sim_card_value(key);
  if (gpio_owns(key)) return gpio_value(key);
  if (lpm_owns(key)) return lpm_value(key);
  if (std::string nwValue; nw_value_locked(key, &nwValue)) return nwValue;
  if (key == "imei") return s.imei;
  if (key == "firmware") return s.firmware;
  if (key == "datacall") return s.dataCall ? "up" : "down";
  if (key == "umount.busy") return std::to_string(s.umountBusy);
  if (key == "gps.fix") {
    if (!s.gpsFix) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f,%.6f", s.gpsLatitude, s.gpsLongitude);
    return buf;
  }
  if (key.rfind("adc.", 0) == 0) {
    int channel = 0;
    if (!parse_int(key.substr(4), &channel)) return "";
    auto it = s.adc.find(channel);
    return it == s.adc.end() ? "" : std::to_string(it->second);
  }
  if (key.rfind("fail.", 0) == 0) {
    for (const Failure& f : s.failures) {
      if (f.call == key.substr(5)) return std::to_string(f.count) + ":" + std::to_string(f.code);
    }
  }
  return "";
}

void load_file(State& s, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char buf[1024];
  int lineNo = 0;
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    ++lineNo;
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    // Only the first = splits, so a value may contain more of them. A refused line is reported and
    // the rest still apply; keys the file does not name keep their values.
    if (eq == std::string::npos || !set_locked(s, line.substr(0, eq), line.substr(eq + 1))) {
      std::fprintf(stderr, "modem sim: %s:%d: ignored \"%s\"\n", path.c_str(), lineNo, line.c_str());
    }
  }
  std::fclose(f);
}

// Reads the state file again when it changed since the last call.
void sync_file(State& s) {
  if (!have_files()) return;
  std::string path = platform::path(kStatePath);
  struct stat st {};
  FileStamp now;
  now.known = true;
  if (::stat(path.c_str(), &st) == 0) {
    now.present = true;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
  }
  bool same = g_stamp.known && g_stamp.present == now.present && g_stamp.ino == now.ino && g_stamp.size == now.size &&
              g_stamp.mtime.tv_sec == now.mtime.tv_sec && g_stamp.mtime.tv_nsec == now.mtime.tv_nsec;
  // Stored before loading, so a file with refused lines is not reported again until it changes. A
  // file that disappears leaves the settings as they are.
  g_stamp = now;
  if (!same && now.present) load_file(s, path);
}

void append_journal_file(const std::string& line) {
  if (!have_files()) return;
  std::string path = platform::path(kJournalPath);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && platform::make_parents(path) == 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

}  // namespace

// The lock lasts as long as the Call, so modem calls run one at a time. Argument text beyond 255
// characters is cut in the journal line.
Call::Call(const char* name, const char* argsFormat, ...) : lock_(g_mu) {
  char args[256];
  va_list ap;
  va_start(ap, argsFormat);
  std::vsnprintf(args, sizeof args, argsFormat, ap);
  va_end(ap);
  line_ = std::string(name) + "(" + args + ")";
  State& s = state();
  sync_file(s);
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
    if (it->call != name) continue;
    // With skip 1 and count 2, the first call passes, the second and third fail, and the rule is
    // then erased.
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    injected_ = true;
    // Copied before the erase below, which destroys the rule.
    code_ = it->code;
    if (it->count > 0 && --it->count == 0) s.failures.erase(it);
    break;
  }
}

State& Call::st() { return state(); }

int Call::done(int result) {
  line_ += " = " + std::to_string(result);
  state().journal.push_back(line_);
  append_journal_file(line_);
  return result;
}

}  // namespace detail

using detail::g_mu;
using detail::state;

void reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  state() = detail::State{};
  detail::sim_card_reset();
  detail::gpio_reset();
  detail::lpm_reset();
  detail::nw_reset_locked();
  // Forgetting the stamp makes the next call load the state file, if there is one, again over the
  // defaults.
  detail::g_stamp = detail::FileStamp{};
}

bool set_value(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Does not read the state file first, so a change still pending there is applied later, over
  // this value.
  return detail::set_locked(state(), key, value);
}

std::string value(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mu);
  detail::sync_file(state());
  return detail::value_locked(state(), key);
}

std::vector<std::string> journal() {
  std::lock_guard<std::mutex> lock(g_mu);
  return state().journal;
}

void clear_journal() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Only the copy in memory is emptied; the journal file keeps its lines.
  state().journal.clear();
}

void fail_call(const std::string& call, int count, int code, int skip) {
  std::lock_guard<std::mutex> lock(g_mu);
  detail::set_failure(state(), call, count, code, skip);
}

void clear_failures() {
  std::lock_guard<std::mutex> lock(g_mu);
  state().failures.clear();
}

}  // namespace modemsim
