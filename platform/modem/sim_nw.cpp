// Modem SDK stand-in: the radio (signal, registration, network time) and
// the data call, driven by one scenario file per card holder.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/devroot.h"
#include "platform/modem/sim_internal.h"
#include "platform/simtime.h"

using modemsim::detail::Call;

namespace modemsim::detail {
namespace {

constexpr int kSlots = 2;
constexpr int kMaxProfile = 24;
// 1 << 30 is 1073741824, above the 1000000000 that to_int accepts, so no number in a scenario can
// be mistaken for this marker.
constexpr int kFailed = 1 << 30;  // a series entry "x": the call fails

// follow applies while a slot has no scenario file and takes its answer from the state's dataCall
// flag; a file can only choose up, never or fail.
enum class CallMode { follow, up, never, fail };

// The initial values are what a slot reports without a scenario file, and what a key missing from
// the file falls back to, except call, which sync_radio presets to up.
struct Radio {
  std::string rat = "lte";
  std::vector<int> rssi{-60};
  std::vector<int> rsrp{-80};
  int rsrq = -10;
  int snr = 100;
  std::string reg = "3gpp";
  std::string mcc = "302";
  std::string mnc = "720";
  unsigned tech = 4;
  unsigned cellId = 12345;
  unsigned lac = 0;
  unsigned tac = 100;
  std::vector<int> nitz{-20};
  CallMode call = CallMode::follow;
  int delayMs = 0;
  // Milliseconds from connect to an automatic disconnect; negative means the call stays up.
  int dropMs = -1;
  unsigned dropReason = 0x24;
  // Position in the series.
  std::size_t signalAt = 0;
  std::size_t nitzAt = 0;
  int lastRssi = -60;
  int lastRsrp = -80;
};

// Inode and nanosecond time are compared along with the size, so replacing the file by a rename is
// noticed even when the new text has the same length.
struct FileStamp {
  bool present = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return present == o.present && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct Profile {
  bool started = false;
  bool connected = false;
  int slot = 0;
  // Raised on each start, stop and reset. Queued events carry the number they were made with, so a
  // mismatch marks them as belonging to an earlier call.
  unsigned generation = 0;
};

struct Event {
  std::int64_t dueUs;  // real monotonic
  int profile;
  unsigned generation;
  ModemDataCallEvent ev;
};

// mu guards the fields, except that visible and handler are atomic because some functions use them
// without it.
struct Nw {
  std::mutex mu;
  Radio radio[kSlots];
  FileStamp stamp[kSlots];
  bool stampKnown[kSlots] = {false, false};
  std::atomic<int> visible{-1};  // forced holder, -1: the SIM holders decide
  // The holder at the last look. -2 means no look yet, which must differ from -1, no card: a move
  // from -1 to 0 is a card change, one from -2 is not.
  int lastSlot = -2;
  std::set<ModemClient> clients;
  // Indexed by the profile number itself, 1 to 24, hence the extra element.
  Profile profiles[kMaxProfile + 1];
  std::vector<Event> events;
  std::atomic<ModemDataCallHandler> handler{nullptr};
  std::condition_variable cv;
  std::thread worker;
  bool stop = false;

  // stop is set under mu so that the worker cannot test it, miss the notification and then wait
  // forever. The join must come before the members the worker uses are destroyed.
  ~Nw() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
};

Nw& nw() {
  static Nw n;
  return n;
}

bool have_root() {
  const char* r = std::getenv("DEVICE_ROOT");
  return r != nullptr && r[0] != '\0';
}

// Base 0 accepts hex and octal: "0x24" gives 36 and "010" gives 8. Trailing characters are
// refused, and the range check also catches values strtol clamped on overflow. out is untouched on
// failure.
bool to_int(const std::string& t, int* out) {
  if (t.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 0);
  if (*end != '\0' || v < -1000000000L || v > 1000000000L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Parses a comma list, where "-60, x" becomes {-60, kFailed}. One bad item refuses the whole list
// and leaves out as it was. An accepted list has at least one entry, which series_at relies on.
bool to_series(const std::string& t, std::vector<int>* out) {
  std::vector<int> v;
  std::size_t p = 0;
  // p may equal the size so that a trailing comma produces an empty item, which is refused: "1,"
  // fails.
  while (p <= t.size()) {
    std::size_t c = t.find(',', p);
    std::string item = t.substr(p, c == std::string::npos ? std::string::npos : c - p);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    int n = 0;
    if (item == "x") {
      v.push_back(kFailed);
    } else if (to_int(item, &n)) {
      v.push_back(n);
    } else {
      return false;
    }
    if (c == std::string::npos) break;
    p = c + 1;
  }
  if (v.empty()) return false;
  *out = v;
  return true;
}

// Applies one key of a scenario line. False means an unknown key or an unacceptable value, which
// sync_radio reports on stderr before going on with the next line.
bool set_radio(Radio& r, const std::string& key, const std::string& value) {
  int n = 0;
  if (key == "signal.rat") {
    static const char* const kRats[] = {"none", "gsm", "wcdma", "tdscdma", "lte", "cdma", "hdr"};
    for (const char* k : kRats) {
      if (value == k) {
        r.rat = value;
        return true;
      }
    }
    return false;
  }
  if (key == "signal.rssi") return to_series(value, &r.rssi);
  if (key == "signal.rsrp") return to_series(value, &r.rsrp);
  if (key == "signal.rsrq") return to_int(value, &r.rsrq);
  if (key == "signal.snr") return to_int(value, &r.snr);
  if (key == "reg") {
    if (value != "3gpp" && value != "data" && value != "none") return false;
    r.reg = value;
    return true;
  }
  if (key == "reg.mcc" || key == "reg.mnc") {
    // Kept as text so that leading zeros survive; "020" is not the same as "20". Only the length
    // is checked.
    if (value.size() > 3) return false;
    (key == "reg.mcc" ? r.mcc : r.mnc) = value;
    return true;
  }
  // The two arrays run in parallel, so an entry added to one needs its partner at the same index
  // and a larger loop bound: index 3 pairs "reg.tac" with r.tac.
  unsigned* fields[] = {&r.tech, &r.cellId, &r.lac, &r.tac, &r.dropReason};
  const char* names[] = {"reg.tech", "reg.cellid", "reg.lac", "reg.tac", "call.drop_reason"};
  for (int i = 0; i < 5; ++i) {
    if (key != names[i]) continue;
    if (!to_int(value, &n) || n < 0) return false;
    *fields[i] = static_cast<unsigned>(n);
    return true;
  }
  if (key == "nitz") return to_series(value, &r.nitz);
  if (key == "call") {
    if (value == "up") r.call = CallMode::up;
    else if (value == "never") r.call = CallMode::never;
    else if (value == "fail") r.call = CallMode::fail;
    else return false;
    return true;
  }
  if (key == "call.delay_ms") return to_int(value, &r.delayMs) && r.delayMs >= 0;
  if (key == "call.drop_ms") return to_int(value, &r.dropMs);
  return false;
}

std::string radio_path(int slot) { return platform::path("/var/sim/radio.slot" + std::to_string(slot)); }

// Reads the slot's scenario again when its file changed (or went away: the
// defaults). Called with the stand-in's lock and nw().mu held.
void sync_radio(int slot) {
  Nw& n = nw();
  // Without a device root no file is looked up and the slot keeps its built-in values.
  if (!have_root()) return;
  std::string path = radio_path(slot);
  FileStamp now;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    now.present = true;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
  }
  // An unchanged file must leave the Radio alone, because it also holds the positions in the
  // series; parsing on each call would restart them.
  if (n.stampKnown[slot] && n.stamp[slot] == now) return;
  n.stampKnown[slot] = true;
  n.stamp[slot] = now;
  // Built from scratch so that a key removed from the file returns to its default and the series
  // begin again at their first entry.
  Radio r;
  if (now.present) {
    // A file that says nothing about the call, even an empty one, lets it connect; a "call" line
    // below overrides this.
    r.call = CallMode::up;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[1024];
      int lineNo = 0;
      while (std::fgets(buf, sizeof buf, f) != nullptr) {
        ++lineNo;
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || !set_radio(r, line.substr(0, eq), line.substr(eq + 1))) {
          std::fprintf(stderr, "modem sim: %s:%d: ignored \"%s\"\n", path.c_str(), lineNo, line.c_str());
        }
      }
      std::fclose(f);
    }
  }
  n.radio[slot] = r;
}

void drop_connected_calls();

// The radio of the holder in use, with the stand-in's lock and nw().mu
// held: the forced one, else the SIM holders' ready card; without a card,
// no service.
Radio& current(int* slotOut = nullptr) {
  Nw& n = nw();
  int slot = n.visible.load();
  if (slot < 0) slot = sim_card_ready_holder_locked();
  // Change is noticed only when someone asks for the current radio, so a card swap drops its calls
  // at the next such request.
  if (slot != n.lastSlot) {
    // Another card: the calls on the old one are dropped.
    if (n.lastSlot != -2) drop_connected_calls();
    n.lastSlot = slot;
  }
  if (slotOut != nullptr) *slotOut = slot;
  if (slot < 0 || slot >= kSlots) {
    // Callers get a reference they may write to, so the no-card radio is a static rebuilt on each
    // request. Signal requests then succeed with no technology marked valid, while network time
    // fails.
    static Radio none;
    none = Radio{};
    none.rat = "none";
    none.reg = "none";
    none.call = CallMode::never;
    none.nitz = {kFailed};
    return none;
  }
  sync_radio(slot);
  return n.radio[slot];
}

// Past the end the last entry repeats: for {-60, -70}, index 0 gives -60, and 1, 2 and later give
// -70. s must not be empty.
int series_at(const std::vector<int>& s, std::size_t i) { return s[std::min(i, s.size() - 1)]; }

// Cuts text to size - 1 bytes; the cleared buffer supplies the terminating zero. size must be at
// least 1.
void copy_text(char* out, std::size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

void worker_loop() {
  Nw& n = nw();
  std::unique_lock<std::mutex> lock(n.mu);
  while (!n.stop) {
    if (n.events.empty()) {
      n.cv.wait(lock);
      continue;
    }
    // The queue is unsorted. Among equal due times min_element takes the first, so such events
    // keep the order they were queued in.
    auto next = std::min_element(n.events.begin(), n.events.end(),
                                 [](const Event& a, const Event& b) { return a.dueUs < b.dueUs; });
    std::int64_t now = platform::real_mono_us();
    if (next->dueUs > now) {
      // After the wait everything is looked at again, since a new event may be due earlier or a
      // reset may have emptied the queue.
      n.cv.wait_for(lock, std::chrono::microseconds(next->dueUs - now));
      continue;
    }
    // Copied because the erase invalidates next, and the handler needs the event after mu is
    // released.
    Event e = *next;
    n.events.erase(next);
    Profile& p = n.profiles[e.profile];
    // An example: a start makes generation 5 and queues a connect, a stop makes it 6, and the
    // event still marked 5 is discarded here without reaching the handler.
    if (e.generation != p.generation || !p.started) continue;
    bool up = e.ev.event == QL_DATA_EVT_CONNECTED;
    p.connected = up;
    if (up) {
      // p.slot is a valid index here: without a card the mode is never, so no connect is queued.
      int dropMs = n.radio[p.slot].dropMs;
      if (dropMs >= 0) {
        // The disconnect is timed from the moment of connecting and carries the same generation,
        // so stopping the call cancels it too.
        Event d{platform::real_mono_us() + platform::scaled_us(static_cast<std::int64_t>(dropMs) * 1000), e.profile,
                e.generation, {QL_DATA_EVT_DISCONNECTED, static_cast<std::uint8_t>(e.profile), n.radio[p.slot].dropReason}};
        n.events.push_back(d);
      }
    }
    ModemDataCallHandler h = n.handler.load();
    // The handler may call back into the SDK, for instance QL_Data_Call_Info_Get, which takes mu;
    // holding it here would deadlock. The profile was updated before, so such a query sees the new
    // state.
    lock.unlock();
    if (h != nullptr) h(&e.ev);
    lock.lock();
  }
}

// Queues an event for a profile, with nw().mu held.
void schedule(int profile, std::int64_t delayMs, std::uint32_t event, std::uint32_t reason) {
  Nw& n = nw();
  // The worker starts with the first event. It blocks on mu until the caller lets go, so it sees
  // the event complete.
  if (!n.worker.joinable()) n.worker = std::thread(worker_loop);
  // The generation is copied now, so a caller that begins a new call must raise it before
  // scheduling.
  n.events.push_back({platform::real_mono_us() + platform::scaled_us(delayMs * 1000), profile,
                      n.profiles[profile].generation,
                      {event, static_cast<std::uint8_t>(profile), reason}});
  n.cv.notify_all();
}

// Queues disconnects with no delay instead of calling the handler, because the caller holds both
// locks. A profile still counts as connected until the worker handles its event.
void drop_connected_calls() {
  Nw& n = nw();
  for (int i = 1; i <= kMaxProfile; ++i) {
    if (n.profiles[i].connected) schedule(i, 0, QL_DATA_EVT_DISCONNECTED, 0x2b);
  }
}

}  // namespace

bool nw_set_locked(const std::string& key, const std::string& value) {
  if (key == "nw.slot") {
    int slot = 0;
    if (value == "auto") {
      slot = -1;
    } else if (!to_int(value, &slot) || slot < 0 || slot >= kSlots) {
      return false;
    }
    nw_set_visible_slot(slot);
    return true;
  }
  return false;
}

bool nw_value_locked(const std::string& key, std::string* out) {
  if (key != "nw.slot") return false;
  // visible is atomic, so this read needs no mu.
  int slot = nw().visible.load();
  *out = slot < 0 ? "auto" : std::to_string(slot);
  return true;
}

void nw_reset_locked() {
  Nw& n = nw();
  std::lock_guard<std::mutex> lock(n.mu);
  for (int i = 0; i < kSlots; ++i) {
    n.radio[i] = Radio{};
    // Forces the next sync_radio to read the file even if it has not changed.
    n.stampKnown[i] = false;
  }
  n.visible = -1;
  n.lastSlot = -2;
  n.clients.clear();
  for (Profile& p : n.profiles) {
    // The generation is carried over and raised instead of zeroed, so numbers used before the
    // reset are not handed out again soon after it.
    unsigned g = p.generation + 1;
    p = Profile{};
    p.generation = g;
  }
  n.events.clear();
  n.handler = nullptr;
}

void nw_set_visible_slot(int slot) {
  Nw& n = nw();
  std::lock_guard<std::mutex> lock(n.mu);
  n.visible = slot;
  // Called for its side effect: it notices the new holder now and drops the old card's connected
  // calls without waiting for the next request.
  current();
}

int nw_visible_slot() {
  std::lock_guard<std::mutex> lock(nw().mu);
  int slot = 0;
  current(&slot);
  return slot;
}

std::string nw_serving_cell() {
  Call c("at+qeng", "%s", "servingcell");
  c.done(0);
  Nw& n = nw();
  std::lock_guard<std::mutex> lock(n.mu);
  Radio& r = current();
  char line[256];
  if (r.rat == "lte") {
    // Uses the last successful reading and does not advance the series. With the defaults, cell
    // 12345 & 0xff is 57, giving "1A2D0057", tac 100 prints as 64 in hex, and snr 100 prints as
    // 10.
    std::snprintf(line, sizeof line,
                  "+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",%s,%s,1A2D00%u,%u,5110,12,3,3,%X,%d,%d,%d,%d,29",
                  r.mcc.c_str(), r.mnc.c_str(), r.cellId & 0xff, r.cellId, r.tac, r.lastRsrp, r.rsrq, r.lastRssi,
                  r.snr / 10);
  } else {
    std::snprintf(line, sizeof line, "+QENG: \"servingcell\",\"NOCONN\",\"%s\",%s,%s,%X,%X,%d,-,-,%d",
                  r.rat == "gsm" ? "GSM" : "WCDMA", r.mcc.c_str(), r.mnc.c_str(), r.lac, r.cellId, 0, r.lastRssi);
  }
  return line;
}

}  // namespace modemsim::detail

using modemsim::detail::nw;
using modemsim::detail::Nw;

extern "C" {

int QL_MCM_NW_Client_Init(ModemClient* client) {
  Call c("QL_MCM_NW_Client_Init", "%s", "");
  if (c.injected()) return c.done(c.code());
  if (client == nullptr) return c.done(-1);
  *client = c.st().nextClient++;
  std::lock_guard<std::mutex> lock(nw().mu);
  // The number comes from the counter that location clients use as well, so the two kinds do not
  // share a value between resets.
  nw().clients.insert(*client);
  return c.done(0);
}

int QL_MCM_NW_GetSignalStrength(ModemClient client, ModemNwSignal* out) {
  Call c("QL_MCM_NW_GetSignalStrength", "%u", static_cast<unsigned>(client));
  if (c.injected()) return c.done(c.code());
  std::lock_guard<std::mutex> lock(nw().mu);
  if (out == nullptr || nw().clients.count(client) == 0) return c.done(-1);
  modemsim::detail::Radio& r = modemsim::detail::current();
  // One position serves both series and moves on even when the reading fails: rssi "-60,x,-70"
  // gives -60, an error, then -70. The values kept for nw_serving_cell stay at -60 during the
  // error.
  std::size_t i = r.signalAt++;
  int rssi = modemsim::detail::series_at(r.rssi, i);
  int rsrp = modemsim::detail::series_at(r.rsrp, i);
  if (rssi == modemsim::detail::kFailed || rsrp == modemsim::detail::kFailed) return c.done(-1);
  r.lastRssi = rssi;
  r.lastRsrp = rsrp;
  std::memset(out, 0, sizeof *out);
  // At most one technology is marked valid; with "none" the record stays all zero and the call
  // still succeeds.
  if (r.rat == "gsm") out->gsmValid = 1, out->gsmRssi = rssi;
  if (r.rat == "wcdma") out->wcdmaValid = 1, out->wcdmaRssi = rssi;
  if (r.rat == "tdscdma") out->tdscdmaValid = 1, out->tdscdmaRssi = rssi;
  if (r.rat == "cdma") out->cdmaValid = 1, out->cdmaRssi = rssi;
  if (r.rat == "hdr") out->hdrValid = 1, out->hdrRssi = rssi;
  if (r.rat == "lte") {
    out->lteValid = 1;
    out->lteRssi = rssi;
    out->lteRsrp = rsrp;
    out->lteRsrq = r.rsrq;
    out->lteSnr = r.snr;
  }
  return c.done(0);
}

int QL_MCM_NW_GetRegStatus(ModemClient client, ModemNwRegStatus* out) {
  Call c("QL_MCM_NW_GetRegStatus", "%u", static_cast<unsigned>(client));
  if (c.injected()) return c.done(c.code());
  std::lock_guard<std::mutex> lock(nw().mu);
  if (out == nullptr || nw().clients.count(client) == 0) return c.done(-1);
  modemsim::detail::Radio& r = modemsim::detail::current();
  std::memset(out, 0, sizeof *out);
  ModemNwRegDetails d{};
  d.tech = r.tech;
  modemsim::detail::copy_text(d.mcc, sizeof d.mcc, r.mcc);
  modemsim::detail::copy_text(d.mnc, sizeof d.mnc, r.mnc);
  d.cellId = r.cellId;
  d.lac = static_cast<std::uint16_t>(r.lac);
  d.tac = static_cast<std::uint16_t>(r.tac);
  // "3gpp" fills both records, "data" only the data registration, and "none" neither, though the
  // call returns 0 in each case.
  if (r.reg == "3gpp") {
    out->details3gppValid = 1;
    out->details3gpp = d;
  }
  if (r.reg != "none") {
    out->dataRegValid = 1;
    out->dataReg = d;
  }
  return c.done(0);
}

int QL_MCM_NW_GetNitzTimeInfo(ModemClient client, ModemNwNitz* out) {
  Call c("QL_MCM_NW_GetNitzTimeInfo", "%u", static_cast<unsigned>(client));
  if (c.injected()) return c.done(c.code());
  std::lock_guard<std::mutex> lock(nw().mu);
  if (out == nullptr || nw().clients.count(client) == 0) return c.done(-1);
  modemsim::detail::Radio& r = modemsim::detail::current();
  // Has its own position, separate from the signal's. Values are quarter hours, so the default -20
  // stands for five hours behind UTC.
  int q = modemsim::detail::series_at(r.nitz, r.nitzAt++);
  if (q == modemsim::detail::kFailed) return c.done(-1);
  out->timeZoneQuarters = q;
  out->dst = 0;
  return c.done(0);
}

int QL_Data_Call_Init_Precondition(void) {
  Call c("QL_Data_Call_Init_Precondition", "%s", "");
  if (c.injected()) return c.done(c.code());
  return c.done(0);
}

int QL_Data_Call_Init(ModemDataCallHandler handler) {
  Call c("QL_Data_Call_Init", "%s", handler != nullptr ? "handler" : "(null)");
  if (c.injected()) return c.done(c.code());
  if (handler == nullptr) return c.done(-1);
  // The worker loads the handler at delivery, so events already queued go to the newest one.
  nw().handler = handler;
  return c.done(0);
}

int QL_Data_Call_Info_Get(std::uint8_t profileIdx, std::int32_t ipFamily, ModemDataCallInfo* out) {
  Call c("QL_Data_Call_Info_Get", "%u,%d", static_cast<unsigned>(profileIdx), static_cast<int>(ipFamily));
  if (c.injected()) return c.done(c.code());
  if (out == nullptr || profileIdx < 1 || profileIdx > modemsim::detail::kMaxProfile) return c.done(-1);
  std::lock_guard<std::mutex> lock(nw().mu);
  out->profileIdx = profileIdx;
  // A profile that was never started is not an error; it reads as not connected.
  out->connected = nw().profiles[profileIdx].connected ? 1 : 0;
  return c.done(0);
}

int QL_Data_Call_Start(const ModemDataCallParams* params, int* error) {
  Call c("QL_Data_Call_Start", "%u,%u,%d", params != nullptr ? static_cast<unsigned>(params->profileIdx) : 0u,
         params != nullptr ? static_cast<unsigned>(params->reconnect) : 0u,
         params != nullptr ? static_cast<int>(params->ipFamily) : 0);
  // Cleared before the checks so that a caller does not read a stale code after success.
  if (error != nullptr) *error = 0;
  if (c.injected()) {
    if (error != nullptr) *error = c.code();
    return c.done(c.code());
  }
  if (params == nullptr || params->profileIdx < 1 || params->profileIdx > modemsim::detail::kMaxProfile) {
    return c.done(-1);
  }
  Nw& n = nw();
  std::lock_guard<std::mutex> lock(n.mu);
  int slot = 0;
  modemsim::detail::Radio& r = modemsim::detail::current(&slot);
  modemsim::detail::CallMode mode = r.call;
  // Resolved at the start only: turning dataCall on later does not connect a call that was started
  // without it.
  if (mode == modemsim::detail::CallMode::follow) {
    mode = c.st().dataCall ? modemsim::detail::CallMode::up : modemsim::detail::CallMode::never;
  }
  if (mode == modemsim::detail::CallMode::fail) {
    if (error != nullptr) *error = 0x1b;
    return c.done(-1);
  }
  // Without a forced holder the card and its APN decide whether it comes up.
  if (n.visible.load() < 0 && !modemsim::detail::sim_card_data_ok_locked(params->profileIdx, nullptr)) {
    mode = modemsim::detail::CallMode::never;
  }
  modemsim::detail::Profile& p = n.profiles[params->profileIdx];
  // Starting a started profile succeeds without a new event, even after the network dropped it; it
  // takes a stop first to connect again.
  if (!p.started) {
    p.started = true;
    p.connected = false;
    p.slot = slot;
    // Must precede schedule(), which stamps the event with this number; the other way round the
    // worker would discard it.
    ++p.generation;
    if (mode == modemsim::detail::CallMode::up) modemsim::detail::schedule(params->profileIdx, r.delayMs, QL_DATA_EVT_CONNECTED, 0);
  }
  return c.done(0);
}

int QL_Data_Call_Stop(std::uint8_t profileIdx, std::int32_t ipFamily, int* error) {
  Call c("QL_Data_Call_Stop", "%u,%d", static_cast<unsigned>(profileIdx), static_cast<int>(ipFamily));
  if (error != nullptr) *error = 0;
  if (c.injected()) {
    if (error != nullptr) *error = c.code();
    return c.done(c.code());
  }
  if (profileIdx < 1 || profileIdx > modemsim::detail::kMaxProfile) return c.done(-1);
  std::lock_guard<std::mutex> lock(nw().mu);
  modemsim::detail::Profile& p = nw().profiles[profileIdx];
  if (!p.started) {
    if (error != nullptr) *error = 0x2;
    return c.done(-1);
  }
  p.started = false;
  p.connected = false;
  // Cancels a pending connect or timed disconnect. Nothing is queued in its place, so the handler
  // hears nothing about a stop the caller asked for.
  ++p.generation;
  return c.done(0);
}

int QL_Data_Call_Set_Default_Profile(std::uint8_t profileIdx) {
  Call c("QL_Data_Call_Set_Default_Profile", "%u", static_cast<unsigned>(profileIdx));
  if (c.injected()) return c.done(c.code());
  if (profileIdx < 1 || profileIdx > modemsim::detail::kMaxProfile) return c.done(-1);
  // Only the range is checked and the call journaled; no default is stored.
  return c.done(0);
}

}  // extern "C"
