// Media SDK stand-in: journal, failures, system, ISP, exposure model and the
// frame source.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devroot.h"
#include "platform/gpio.h"
#include "platform/media/sim_internal.h"
#include "platform/simtime.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. That test is nested
// below because a preprocessor without __has_feature could not parse it in a combined condition.
#define MEDIASIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEDIASIM_ASAN 1
#endif
#endif

#ifdef MEDIASIM_ASAN
// Read by LeakSanitizer at start: the suppressions of lsan.supp.
extern "C" const char* __lsan_default_suppressions() {
  // The included text supplies the expression that is returned.
  return
#include "lsan_supp.inc"
      ;
}
#endif

namespace mediasim::detail {
using mediasim::AeMode;
using mediasim::AeSample;

namespace {

// Failures a simulated world asks for: "/var/sim/media.fail" of the device
// root, one "CALL [SKIP [COUNT]]" per line, read when the stand-in starts.
void load_world_failures(State& s) {
  // Without DEVICE_ROOT there is no simulated world, and a missing file simply means no failures.
  if (std::getenv("DEVICE_ROOT") == nullptr) return;
  FILE* f = std::fopen(platform::path("/var/sim/media.fail").c_str(), "r");
  if (f == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char call[128];
    int skip = 0, count = 1;
    // Missing numbers keep their defaults: "IMP_ISP_Open" alone fails the first call,
    // "IMP_ISP_Open 2 3" lets two pass and fails the next three. Blank lines and those starting
    // with '#' are ignored. The width 127 leaves room for the terminating zero.
    if (std::sscanf(line, "%127s %d %d", call, &skip, &count) >= 1 && call[0] != '#') {
      s.failures.push_back({call, skip, count});
    }
  }
  std::fclose(f);
}

}  // namespace

// The one State that the hooks and SDK calls share. It is returned unlocked: callers take its
// mutex `mu` before they touch the fields.
State& st() {
  static State* s = [] {
    State* n = new State();  // never destroyed: threads may outlive main
    // Gets the object as an argument because calling st() from here would re-enter its own
    // initialisation.
    load_world_failures(*n);
    return n;
  }();
  return *s;
}

// Records the call and decides whether it is to fail. Construct it with the State locked and
// before any check, so that the journal shows refused calls and the failure rules count them.
Call::Call(const char* name, const char* fmt, ...) : injected_(false) {
  State& s = st();
  char args[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(args, sizeof args, fmt, ap);
  va_end(ap);
  s.journal.push_back(std::string(name) + "(" + args + ")");
  // An index, not a reference: calls that wait drop the lock, and entries appended by other
  // threads meanwhile may move the strings.
  idx_ = s.journal.size() - 1;
  for (auto& f : s.failures) {
    // A used-up rule stays in the list with count 0. With skip 1 and count 2, the first call
    // passes, the second and third fail and the fourth passes. A negative count is never lowered,
    // so that rule goes on failing.
    if (f.call != name || f.count == 0) continue;
    if (f.skip > 0) {
      // The search goes on after a skip, so several rules for one name each count the same call.
      --f.skip;
      continue;
    }
    if (f.count > 0) --f.count;
    injected_ = true;
    break;
  }
}

// Marks this call's journal entry as failed and hands back rc, so that a caller can write `return
// c.fail()`. The State must be locked.
int Call::fail(int rc) {
  st().journal[idx_] += " = " + std::to_string(rc);
  return rc;
}

bool cell_eq(const ImpCell& a, const ImpCell& b) {
  return a.device == b.device && a.group == b.group && a.output == b.output;
}

// Rounded down: 25/1 gives 40000 us, 30/1 gives 33333. An unset rate counts as 30 frames per
// second, which keeps callers from dividing by zero.
std::int64_t frame_period_us(const ImpFsChnAttr& a) {
  if (a.fps_num <= 0 || a.fps_den <= 0) return 1000000 / 30;
  return 1000000LL * a.fps_den / a.fps_num;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// Refers into the State, so use it under the lock; the running mode picks the day or the night
// target.
const AeSample& target() {
  State& s = st();
  return s.running_mode == IMP_ISP_RUNNING_MODE_NIGHT ? s.ae_target_night : s.ae_target_day;
}

// Moves a third of the way to the target without overshooting. From 3010 towards 1500 the
// difference is -1510 and the step -503, giving 2507, then 2172. The difference is signed and 64
// bits wide because values may fall as well as rise.
std::uint32_t approach(std::uint32_t cur, std::uint32_t to) {
  if (cur == to) return cur;
  std::int64_t d = static_cast<std::int64_t>(to) - cur;
  std::int64_t step = d / 3;
  // A difference of 1 or 2 divides to 0; without this step the value would never arrive.
  if (step == 0) step = d > 0 ? 1 : -1;
  return static_cast<std::uint32_t>(cur + step);
}

// The exposure of the next frame.
void ae_step() {
  State& s = st();
  const AeSample& t = target();
  // Counts from 0 since the last restart; the modes below derive their pattern from it.
  std::uint32_t n = s.ae_frames++;
  switch (s.ae_mode) {
    case AeMode::converge: {
      AeSample c = s.ae_cur;
      c.ev = approach(c.ev, t.ev);
      c.expo_us = approach(c.expo_us, t.expo_us);
      c.again = approach(c.again, t.again);
      c.dgain = approach(c.dgain, t.dgain);
      auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 1; };
      // Exposure time does not count towards stability, but the copy below snaps it to the target
      // with the rest. That copy also brings the target's own stable flag.
      c.stable = near(c.ev, t.ev) && near(c.again, t.again) && near(c.dgain, t.dgain);
      if (c.stable) c = t;
      s.ae_cur = c;
      break;
    }
    case AeMode::stable:
      s.ae_cur = t;
      s.ae_cur.stable = true;
      break;
    case AeMode::never:
      s.ae_cur = t;
      s.ae_cur.ev = t.ev + ((n % 2) != 0 ? 4 : 0);
      s.ae_cur.stable = false;
      break;
    case AeMode::oscillating: {
      // With a period of 10 the jump falls on frames 9, 19, 29 and so on. A period of 0 or less
      // gives no jumps.
      bool jump = s.ae_period > 0 && (n % static_cast<std::uint32_t>(s.ae_period)) ==
                                         static_cast<std::uint32_t>(s.ae_period - 1);
      s.ae_cur = t;
      if (jump) s.ae_cur.ev = t.ev + 4;
      s.ae_cur.stable = !jump;
      break;
    }
    case AeMode::scripted:
      // An empty script leaves the exposure as it was.
      if (!s.ae_script.empty()) s.ae_cur = s.ae_script[std::min<std::size_t>(n, s.ae_script.size() - 1)];
      break;
  }
}

// Starts the exposure over when tuning is enabled or the running mode changes. Nothing is reported
// stable until ae_step has run at least once.
void ae_restart() {
  State& s = st();
  s.ae_frames = 0;
  s.ae_cur = target();
  s.ae_cur.stable = false;
  // Without a start value the EV begins well above the target: 3010 for the default day target of
  // 1500, 26 for the night target of 8. The other values begin at the target, so normally just the
  // EV has to converge.
  if (s.ae_mode == AeMode::converge) s.ae_cur.ev = s.ev_start != 0 ? s.ev_start : target().ev * 2 + 10;
}

// The ISP driver's status file, as the kernel would show it.
void write_status_file() {
  State& s = st();
  std::string p = platform::path("/proc/jz/isp/isp-m0");
  // Failures are silent here and below: the SDK call that led here succeeds even when the file
  // cannot be written.
  if (platform::make_parents(p) != 0) return;
  std::string tmp = p + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f,
               "****************** ISP INFO *******************\n"
               "Software Version : sim-1.0\n"
               "SENSOR NAME : %s\n"
               "SENSOR OUTPUT WIDTH : 1920\n"
               "SENSOR OUTPUT HEIGHT : 1080\n"
               "ISP Runing Mode : %s\n"
               "ISP EV value us: %u\n"
               "SENSOR analog gain : %u\n"
               "MAX SENSOR analog gain : 16384\n"
               "ISP digital gain : %u\n"
               "MAX ISP digital gain : 1024\n"
               "ISP EV value : %u\n"
               "ISP AE stable : %d\n",
               s.sensor.name, s.running_mode == IMP_ISP_RUNNING_MODE_NIGHT ? "Night" : "Day", s.ae_cur.expo_us,
               s.ae_cur.again, s.ae_cur.dgain, s.ae_cur.ev, s.ae_cur.stable ? 1 : 0);
  std::fclose(f);
  // Renaming replaces the old file in one step, so a program reading it meanwhile never sees half
  // a file.
  std::rename(tmp.c_str(), p.c_str());
}

bool fs_ok(int chn) { return chn >= 0 && chn < kFsChannels; }

bool attr_valid(const ImpFsChnAttr& a) {
  if (a.pix_fmt != IMP_PIXFMT_NV12) return false;
  // NV12 stores one chroma pair for each 2x2 block of pixels, so both sides must be even.
  if (a.pic_width <= 0 || a.pic_height <= 0 || (a.pic_width % 2) != 0 || (a.pic_height % 2) != 0) return false;
  if (a.pic_width > 1920 || a.pic_height > 1080) return false;
  if (a.fps_num <= 0 || a.fps_den <= 0) return false;
  if (a.scaler.enable != 0) {
    // With the scaler on, its output must be the picture size; the crop is not checked then.
    if (a.scaler.out_width != a.pic_width || a.scaler.out_height != a.pic_height) return false;
  } else if (a.crop.width != a.pic_width || a.crop.height != a.pic_height) {
    // Without the scaler the picture is the sensor crop.
    return false;
  }
  return true;
}

}  // namespace

}  // namespace mediasim::detail

using namespace mediasim::detail;
using mediasim::AeMode;
using mediasim::AeSample;
using Lock = std::unique_lock<std::mutex>;

// ---- hooks -----------------------------------------------------------------

namespace mediasim {

// Restores each default by hand, so a new State field needs a line here too. The failures of the
// world file are not loaded again.
void reset() {
  Lock lk(st().mu);
  State& s = st();
  // Encoder channels are released through their own function, not overwritten like the frame
  // source and audio entries below.
  for (auto& e : s.enc) release_encoder(e);
  s.journal.clear();
  s.failures.clear();
  s.pool_set = false;
  s.pool_bytes = 0;
  s.isp_open = s.sensor_added = s.sensor_enabled = s.system_up = s.tuning = false;
  s.sensor = ImpSensorInfo{};
  s.running_mode = IMP_ISP_RUNNING_MODE_DAY;
  s.contrast = s.brightness = 128;
  s.ae_mode = AeMode::converge;
  s.ae_period = 10;
  s.ae_script.clear();
  s.ae_target_day = AeSample{1500, 8000, 1024, 256, true};
  s.ae_target_night = AeSample{8, 33000, 8192, 512, true};
  s.ae_cur = AeSample{};
  s.ae_frames = 0;
  s.ev_start = 0;
  // Frees held frames and spare buffers as well; frame pointers handed out earlier are dead after
  // this.
  for (auto& f : s.fs) f = FsChn{};
  s.enc_grp.fill(false);
  s.ring_size = 512 * 1024;
  s.osd_grp.fill(false);
  s.osd_started.fill(false);
  s.rgn.clear();
  s.next_rgn = 0;
  s.binds.clear();
  for (auto& d : s.ai) d = AiDev{};
  s.frames.clear();
}

std::vector<std::string> journal() {
  Lock lk(st().mu);
  return st().journal;
}

void clear_journal() {
  Lock lk(st().mu);
  st().journal.clear();
}

void fail_call(const std::string& call, int skip, int count) {
  Lock lk(st().mu);
  // Rules are added, not replaced, and the Call constructor tries them oldest first.
  st().failures.push_back({call, skip, count});
}

void clear_failures() {
  Lock lk(st().mu);
  st().failures.clear();
}

void set_ae_mode(AeMode mode, int period) {
  Lock lk(st().mu);
  // Takes effect with the next frame; the current exposure and the frame counter stay as they are.
  st().ae_mode = mode;
  st().ae_period = period;
}

void set_ae_script(const std::vector<AeSample>& samples) {
  Lock lk(st().mu);
  st().ae_mode = AeMode::scripted;
  // Samples are picked by ae_frames, which is not reset here. Set before tuning is enabled, the
  // script starts at its first sample; after five steps the next frame would take the sixth.
  st().ae_script = samples;
}

// The current exposure is left alone; the next ae_step works with the new target.
void set_ae_target(bool night, const AeSample& t) {
  Lock lk(st().mu);
  (night ? st().ae_target_night : st().ae_target_day) = t;
}

AeSample current_ae() {
  Lock lk(st().mu);
  return st().ae_cur;
}

std::vector<FrameRecord> frames_delivered() {
  Lock lk(st().mu);
  return st().frames;
}

std::uint64_t fnv1a64(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

bool night_mode() {
  Lock lk(st().mu);
  return st().running_mode == IMP_ISP_RUNNING_MODE_NIGHT;
}

// Any reading other than 0 counts as powered. It takes no State lock, so IMP_FrameSource_GetFrame
// can call it while holding one.
bool sensor_powered() { return platform::gpio_read(17) != 0; }

// Writes w * h * 3 / 2 bytes to `out`. The picture depends on the arguments alone, so a test can
// render frame `index` again and compare it with what a channel delivered.
void render_frame(std::uint32_t index, int w, int h, bool night, std::uint8_t* out) {
  std::uint8_t* y = out;
  std::uint8_t* uv = out + static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
  // Luma: a horizontal gradient that drifts a little with the frame.
  int lo = night ? 24 : 70, span = night ? 48 : 130;
  // Values run from 70 to 199 by day and from 24 to 71 at night. Adding the index shifts the
  // gradient left by one pixel per frame.
  for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(lo + ((x + static_cast<int>(index)) % w) * span / w);
  for (int r = 0; r < h; ++r) std::memcpy(y + static_cast<std::size_t>(r) * w, row.data(), w);
  // A moving block.
  int bs = (h / 6) & ~1;
  // The block moves 12 pixels per frame and starts over at the right edge. At 1920x1080 it is 180
  // wide, so frame 100 puts it at 1200 and frame 150 at 60 (1800 modulo 1740). Even positions keep
  // it aligned with the chroma pairs.
  int bx = static_cast<int>((index * 12u) % static_cast<std::uint32_t>(w - bs)) & ~1;
  int by = (h / 2 - bs / 2 + static_cast<int>(index % 16u) * 4) & ~1;
  if (by + bs > h) by = h - bs;
  for (int r = by; r < by + bs; ++r) std::memset(y + static_cast<std::size_t>(r) * w + bx, night ? 170 : 235, bs);
  // The frame number as 32 bars at the top left.
  for (int bit = 0; bit < 32; ++bit) {
    int x0 = 8 + bit * 20;
    // Narrow pictures lose the lowest bits: the last bar spans columns 628 to 643, so a width of
    // 640 shows 31 bars.
    if (x0 + 16 > w) break;
    // The highest bit is leftmost: for index 5, bars 29 and 31 are bright. The bars come after the
    // block, so they stay readable where the two overlap.
    std::uint8_t v = ((index >> (31 - bit)) & 1u) != 0 ? 250 : 16;
    for (int r = 8; r < 24 && r < h; ++r) std::memset(y + static_cast<std::size_t>(r) * w + x0, v, 16);
  }
  // Chroma: grey at night; by day a warm top half, a cool bottom half and a
  // red block.
  for (int r = 0; r < h / 2; ++r) {
    // A chroma row has half as many pairs as the picture has columns, two bytes each, so its
    // stride is also w.
    std::uint8_t* line = uv + static_cast<std::size_t>(r) * w;
    if (night) {
      std::memset(line, 128, w);
      continue;
    }
    std::uint8_t u = r < h / 4 ? 110 : 150, v = r < h / 4 ? 150 : 110;
    for (int x = 0; x < w; x += 2) {
      line[x] = u;
      line[x + 1] = v;
    }
    // Each chroma row covers two luma rows, hence the halved limits. bx needs no halving, as a
    // pair takes two bytes for two columns, and being even it lands on a U byte.
    if (r >= by / 2 && r < (by + bs) / 2) {
      for (int x = bx; x < bx + bs; x += 2) {
        line[x] = 90;
        line[x + 1] = 200;
      }
    }
  }
}

}  // namespace mediasim

// ---- system ----------------------------------------------------------------

extern "C" {

std::int64_t IMP_System_GetTimeStamp(void) { return platform::mono_us(); }

void IMP_Log_Error(const char* tag, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[%s] %s\n", tag, text);
  // Locked only after printing. The mutex is not recursive, so this must not be called by code
  // that already holds it.
  Lock lk(st().mu);
  st().journal.push_back(std::string("log[") + tag + "] " + text);
}

int IMP_OSD_SetPoolSize(int bytes) {
  Lock lk(st().mu);
  Call c("IMP_OSD_SetPoolSize", "0x%x", bytes);
  // The pool size has to be set before IMP_System_Init and is refused while the system is up.
  if (c.injected() || st().system_up || bytes <= 0) return c.fail();
  st().pool_set = true;
  st().pool_bytes = bytes;
  return c.ok();
}

int IMP_System_Init(void) {
  Lock lk(st().mu);
  // The "%s" with an empty string yields empty parentheses in the journal.
  Call c("IMP_System_Init", "%s", "");
  State& s = st();
  // The start order is IMP_ISP_Open, AddSensor, EnableSensor, then this call; tuning and channels
  // come after it.
  if (c.injected() || s.system_up || !s.sensor_enabled) return c.fail();
  s.system_up = true;
  return c.ok();
}

int IMP_System_Exit(void) {
  Lock lk(st().mu);
  Call c("IMP_System_Exit", "%s", "");
  State& s = st();
  if (c.injected() || !s.system_up) return c.fail();
  // Both loops run before anything is changed, so a refused exit leaves the system as it was.
  for (auto& f : s.fs)
    if (f.created) return c.fail();
  for (auto& e : s.enc)
    if (e.created) return c.fail();
  // Groups, regions and bindings go with the system.
  s.enc_grp.fill(false);
  s.osd_grp.fill(false);
  s.osd_started.fill(false);
  s.rgn.clear();
  s.binds.clear();
  s.system_up = false;
  // The pool size counts as unset again and can be set anew before the next IMP_System_Init.
  s.pool_set = false;
  return c.ok();
}

// ---- ISP -------------------------------------------------------------------

int IMP_ISP_Open(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Open", "%s", "");
  if (c.injected() || st().isp_open) return c.fail();
  st().isp_open = true;
  return c.ok();
}

int IMP_ISP_Close(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Close", "%s", "");
  State& s = st();
  // Closing comes last, after IMP_System_Exit, DisableSensor and DelSensor, and with tuning
  // disabled.
  if (c.injected() || !s.isp_open || s.sensor_added || s.tuning || s.system_up) return c.fail();
  s.isp_open = false;
  return c.ok();
}

int IMP_ISP_AddSensor(const ImpSensorInfo* sensor) {
  Lock lk(st().mu);
  Call c("IMP_ISP_AddSensor", "%s,%d,%s,0x%x", sensor ? sensor->name : "null", sensor ? sensor->bus_type : 0,
         sensor ? sensor->i2c_type : "null", sensor ? static_cast<unsigned>(sensor->i2c_addr) : 0u);
  State& s = st();
  if (c.injected() || sensor == nullptr || !s.isp_open || s.sensor_added) return c.fail();
  if (std::strcmp(sensor->name, "os02g10") != 0 || sensor->bus_type != IMP_SENSOR_BUS_I2C ||
      sensor->i2c_addr != 0x3c)
    return c.fail();  // the only sensor on the board
  s.sensor = *sensor;
  s.sensor_added = true;
  return c.ok();
}

int IMP_ISP_DelSensor(const ImpSensorInfo* sensor) {
  Lock lk(st().mu);
  Call c("IMP_ISP_DelSensor", "%s", sensor ? sensor->name : "null");
  State& s = st();
  // Only the name has to match the added sensor; the other fields of the record are not compared.
  if (c.injected() || sensor == nullptr || !s.sensor_added || s.sensor_enabled ||
      std::strcmp(sensor->name, s.sensor.name) != 0)
    return c.fail();
  s.sensor_added = false;
  return c.ok();
}

int IMP_ISP_EnableSensor(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_EnableSensor", "%s", "");
  State& s = st();
  // The power pin must be up before this call, not just before the first frame.
  if (c.injected() || !s.sensor_added || s.sensor_enabled || !mediasim::sensor_powered()) return c.fail();
  s.sensor_enabled = true;
  return c.ok();
}

int IMP_ISP_DisableSensor(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_DisableSensor", "%s", "");
  State& s = st();
  if (c.injected() || !s.sensor_enabled || s.system_up) return c.fail();
  s.sensor_enabled = false;
  return c.ok();
}

int IMP_ISP_EnableTuning(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_EnableTuning", "%s", "");
  State& s = st();
  if (c.injected() || !s.system_up || s.tuning) return c.fail();
  s.tuning = true;
  // Writes the status file at once, so readers find it before the first frame arrives.
  ae_restart();
  write_status_file();
  return c.ok();
}

int IMP_ISP_DisableTuning(void) {
  Lock lk(st().mu);
  Call c("IMP_ISP_DisableTuning", "%s", "");
  if (c.injected() || !st().tuning) return c.fail();
  // Frames still flow without tuning, but the exposure and the status file stand still. The
  // running mode is kept.
  st().tuning = false;
  return c.ok();
}

int IMP_ISP_Tuning_SetContrast(unsigned char v) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_SetContrast", "%u", v);
  if (c.injected() || !st().tuning) return c.fail();
  st().contrast = v;
  return c.ok();
}

int IMP_ISP_Tuning_SetBrightness(unsigned char v) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_SetBrightness", "%u", v);
  if (c.injected() || !st().tuning) return c.fail();
  st().brightness = v;
  return c.ok();
}

int IMP_ISP_Tuning_SetISPRunningMode(int mode) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_SetISPRunningMode", "%d", mode);
  if (c.injected() || !st().tuning || (mode != 0 && mode != 1)) return c.fail();
  // Setting the mode already in use succeeds without disturbing a settled exposure; a real change
  // makes it settle again.
  if (st().running_mode != mode) {
    st().running_mode = mode;
    ae_restart();
    write_status_file();
  }
  return c.ok();
}

int IMP_ISP_Tuning_GetEVAttr(ImpEvAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_GetEVAttr", "%s", "");
  if (c.injected() || attr == nullptr || !st().tuning) return c.fail();
  const AeSample& a = st().ae_cur;
  *attr = ImpEvAttr{a.ev, a.expo_us, 0, a.again, a.dgain, 0};
  return c.ok();
}

int IMP_ISP_Tuning_GetAeState(ImpAeState* state) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_GetAeState", "%s", "");
  if (c.injected() || state == nullptr || !st().tuning) return c.fail();
  *state = ImpAeState{st().ae_cur.stable ? 1u : 0u, target().ev, {0, 0}};
  return c.ok();
}

int IMP_ISP_Tuning_GetWB(ImpWbAttr* wb) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_GetWB", "%s", "");
  if (c.injected() || wb == nullptr || !st().tuning) return c.fail();
  bool night = st().running_mode == IMP_ISP_RUNNING_MODE_NIGHT;
  *wb = ImpWbAttr{0, night ? 256u : 310u, night ? 256u : 290u};
  return c.ok();
}

int IMP_ISP_Tuning_SetEvStart(std::uint32_t ev) {
  Lock lk(st().mu);
  Call c("IMP_ISP_Tuning_SetEvStart", "%u", ev);
  if (c.injected() || !st().tuning) return c.fail();
  // Remembered for later restarts, where 0 means no start value. In converge mode it also replaces
  // the current EV at once.
  st().ev_start = ev;
  if (st().ae_mode == AeMode::converge) st().ae_cur.ev = ev;
  return c.ok();
}

// ---- frame source ----------------------------------------------------------

int IMP_FrameSource_CreateChn(int chn, const ImpFsChnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_CreateChn", "%d", chn);
  State& s = st();
  if (c.injected() || !fs_ok(chn) || attr == nullptr || !s.system_up || s.fs[chn].created || !attr_valid(*attr))
    return c.fail();
  // A fresh record, so nothing of an earlier channel with this number survives.
  s.fs[chn] = FsChn{};
  s.fs[chn].created = true;
  s.fs[chn].attr = *attr;
  return c.ok();
}

int IMP_FrameSource_DestroyChn(int chn) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_DestroyChn", "%d", chn);
  State& s = st();
  if (c.injected() || !fs_ok(chn) || !s.fs[chn].created || s.fs[chn].enabled) return c.fail();
  // Only bindings with this channel as their source need checking, since IMP_System_Bind refuses a
  // frame source as destination.
  for (auto& b : s.binds)
    if (b.first.device == IMP_DEV_FS && b.first.group == chn) return c.fail();  // still bound
  s.fs[chn] = FsChn{};
  return c.ok();
}

int IMP_FrameSource_SetChnAttr(int chn, const ImpFsChnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_SetChnAttr", "%d,%dx%d,fmt%d,scaler%d", chn, attr ? attr->pic_width : 0,
         attr ? attr->pic_height : 0, attr ? attr->pix_fmt : 0, attr ? attr->scaler.enable : 0);
  State& s = st();
  // Size and rate may change only while the channel is disabled, since frame times and buffer
  // sizes follow from them.
  if (c.injected() || !fs_ok(chn) || attr == nullptr || !s.fs[chn].created || s.fs[chn].enabled ||
      !attr_valid(*attr))
    return c.fail();
  s.fs[chn].attr = *attr;
  return c.ok();
}

int IMP_FrameSource_GetChnAttr(int chn, ImpFsChnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_GetChnAttr", "%d", chn);
  if (c.injected() || !fs_ok(chn) || attr == nullptr || !st().fs[chn].created) return c.fail();
  *attr = st().fs[chn].attr;
  return c.ok();
}

int IMP_FrameSource_EnableChn(int chn) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_EnableChn", "%d", chn);
  State& s = st();
  if (c.injected() || !fs_ok(chn) || !s.fs[chn].created || s.fs[chn].enabled || !s.sensor_enabled) return c.fail();
  s.fs[chn].enabled = true;
  // Frame k is due at t0 + k periods. Indexes start at 1, so last_index 0 means that nothing was
  // delivered yet.
  s.fs[chn].t0 = platform::mono_us();
  s.fs[chn].last_index = 0;
  return c.ok();
}

int IMP_FrameSource_DisableChn(int chn) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_DisableChn", "%d", chn);
  State& s = st();
  // Every frame must be released first, so disabling never pulls a buffer from under its reader.
  if (c.injected() || !fs_ok(chn) || !s.fs[chn].enabled || !s.fs[chn].held.empty()) return c.fail();
  s.fs[chn].enabled = false;
  return c.ok();
}

int IMP_FrameSource_SetFrameDepth(int chn, int depth) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_SetFrameDepth", "%d,%d", chn, depth);
  State& s = st();
  if (c.injected() || !fs_ok(chn) || !s.fs[chn].created || depth < 0 || depth > 8) return c.fail();
  // The depth cannot drop below the number of frames now held. A depth of 0 is accepted and makes
  // IMP_FrameSource_GetFrame fail.
  if (depth < static_cast<int>(s.fs[chn].held.size())) return c.fail();
  s.fs[chn].depth = depth;
  return c.ok();
}

int IMP_FrameSource_GetFrame(int chn, ImpFrame** frame) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_GetFrame", "%d", chn);
  State& s = st();
  if (c.injected() || !fs_ok(chn) || frame == nullptr) return c.fail();
  std::uint32_t index = 0;
  std::int64_t period = 0;
  for (;;) {
    // Looked up and tested on each pass because the lock is free during the sleep. There is no
    // timeout: the wait ends with a frame, or with failure once the channel, the system or the
    // sensor power is gone.
    FsChn& f = s.fs[chn];
    if (!s.system_up || !f.enabled || f.depth <= 0 || static_cast<int>(f.held.size()) >= f.depth ||
        !mediasim::sensor_powered())
      return c.fail();
    period = frame_period_us(f.attr);
    std::int64_t now = platform::mono_us();
    auto latest = static_cast<std::uint32_t>((now - f.t0) / period);
    if (latest > f.last_index) {
      // The queue keeps the newest `depth` frames.
      std::uint32_t oldest = latest >= static_cast<std::uint32_t>(f.depth) ? latest - f.depth + 1 : 1;
      // With depth 2, last_index 3 and latest 10, the oldest frame kept is 9, so 4 to 8 are lost
      // and this call returns 9.
      index = std::max(f.last_index + 1, oldest);
      break;
    }
    std::int64_t due = f.t0 + static_cast<std::int64_t>(f.last_index + 1) * period;
    lk.unlock();
    // At least 100 us, so that the loop does not spin when the frame is all but due.
    platform::sleep_us(std::max<std::int64_t>(due - now, 100));
    lk.lock();
  }
  FsChn& f = s.fs[chn];
  f.last_index = index;
  auto h = std::make_unique<HeldFrame>();
  const int w = f.attr.pic_width, ht = f.attr.pic_height;
  const std::size_t size = static_cast<std::size_t>(w) * ht * 3 / 2;
  // Reuses a released buffer to avoid allocating about 3 MB for each full-size frame. The size may
  // differ after IMP_FrameSource_SetChnAttr, hence the test.
  if (!f.pool.empty() && f.pool.back().size() == size) {
    h->buf = std::move(f.pool.back());
    f.pool.pop_back();
  } else {
    h->buf.resize(size);
  }
  bool night = s.running_mode == IMP_ISP_RUNNING_MODE_NIGHT;
  mediasim::render_frame(index, w, ht, night, h->buf.data());
  // The time stamp is when the frame was due, not when it was fetched, so a late reader still sees
  // evenly spaced stamps.
  h->frame = ImpFrame{index, w, ht, IMP_PIXFMT_NV12, static_cast<std::uint32_t>(size), h->buf.data(),
                      f.t0 + static_cast<std::int64_t>(index) * period};
  // Channel 0 alone drives the exposure, one step per frame handed out; frames lost to a slow
  // reader do not count.
  if (chn == 0 && s.tuning) {
    ae_step();
    write_status_file();
  }
  // The limit bounds memory in long runs; later frames are still delivered, just not recorded.
  if (s.frames.size() < kFrameRecordLimit)
    s.frames.push_back({chn, index, h->frame.timestamp, w, ht, h->frame.size, mediasim::fnv1a64(h->buf.data(), size)});
  *frame = &h->frame;
  // The caller's pointer refers to the frame inside *h, which stays in place when the unique_ptr
  // is moved.
  f.held.push_back(std::move(h));
  return c.ok();
}

int IMP_FrameSource_ReleaseFrame(int chn, ImpFrame* frame) {
  Lock lk(st().mu);
  Call c("IMP_FrameSource_ReleaseFrame", "%d", chn);
  if (c.injected() || !fs_ok(chn)) return c.fail();
  FsChn& f = st().fs[chn];
  for (auto it = f.held.begin(); it != f.held.end(); ++it) {
    // The caller must pass the very pointer it was given; a copy of the record does not match. It
    // is compared but never read, so null or a released frame just fails.
    if (&(*it)->frame != frame) continue;
    // At most four spare buffers are kept for each channel; beyond that the memory is freed.
    if (f.pool.size() < 4) f.pool.push_back(std::move((*it)->buf));
    f.held.erase(it);
    return c.ok();
  }
  return c.fail();  // not a frame of this channel that is held
}

// ---- bindings --------------------------------------------------------------

int IMP_System_Bind(const ImpCell* src, const ImpCell* dst) {
  Lock lk(st().mu);
  Call c("IMP_System_Bind", "{%d,%d,%d},{%d,%d,%d}", src ? src->device : -1, src ? src->group : -1,
         src ? src->output : -1, dst ? dst->device : -1, dst ? dst->group : -1, dst ? dst->output : -1);
  State& s = st();
  if (c.injected() || src == nullptr || dst == nullptr || !s.system_up) return c.fail();
  // Tells whether a cell names an object that has been created. The group is range-checked before
  // it indexes an array, and unknown devices are refused.
  auto exists = [&](const ImpCell& cell) {
    if (cell.group < 0) return false;
    switch (cell.device) {
      case IMP_DEV_FS: return cell.group < kFsChannels && s.fs[cell.group].created;
      case IMP_DEV_ENC: return cell.group < kEncGroups && s.enc_grp[cell.group];
      case IMP_DEV_OSD: return cell.group < kOsdGroups && s.osd_grp[cell.group];
      default: return false;
    }
  };
  // Data flows from a frame source, optionally through OSD groups, to an encoder: an encoder is
  // never a source and a frame source never a destination.
  if (!exists(*src) || !exists(*dst) || src->device == IMP_DEV_ENC || dst->device == IMP_DEV_FS) return c.fail();
  for (auto& b : s.binds)
    if (cell_eq(b.second, *dst)) return c.fail();  // one source per input
  s.binds.emplace_back(*src, *dst);
  return c.ok();
}

int IMP_System_UnBind(const ImpCell* src, const ImpCell* dst) {
  Lock lk(st().mu);
  Call c("IMP_System_UnBind", "{%d,%d,%d},{%d,%d,%d}", src ? src->device : -1, src ? src->group : -1,
         src ? src->output : -1, dst ? dst->device : -1, dst ? dst->group : -1, dst ? dst->output : -1);
  State& s = st();
  if (c.injected() || src == nullptr || dst == nullptr) return c.fail();
  for (auto it = s.binds.begin(); it != s.binds.end(); ++it) {
    // Both ends must match exactly, output numbers included.
    if (cell_eq(it->first, *src) && cell_eq(it->second, *dst)) {
      s.binds.erase(it);
      return c.ok();
    }
  }
  return c.fail();
}

}  // extern "C"

namespace mediasim::detail {
using mediasim::AeMode;
using mediasim::AeSample;

// Follows the bindings backwards from encoder group `grp` to the frame source that feeds it. For
// channel 0 bound to OSD group 0 bound to encoder group 0, the first hop sets *osd_grp to 0 and
// the second sets *fs_chn to 0. Without an OSD group *osd_grp stays -1. On false, *fs_chn is
// untouched. Call it with the State locked.
bool encoder_source(int grp, int* fs_chn, int* osd_grp) {
  State& s = st();
  *osd_grp = -1;
  ImpCell want{IMP_DEV_ENC, grp, 0};
  // The limit ends the walk when OSD groups are bound in a circle, which IMP_System_Bind does not
  // refuse.
  for (int hop = 0; hop < 4; ++hop) {
    const ImpCell* src = nullptr;
    for (auto& b : s.binds)
      if (b.second.device == want.device && b.second.group == want.group) src = &b.first;
    if (src == nullptr) return false;
    if (src->device == IMP_DEV_FS) {
      *fs_chn = src->group;
      return true;
    }
    if (src->device == IMP_DEV_OSD) *osd_grp = src->group;
    want = *src;
  }
  return false;
}

}  // namespace mediasim::detail
