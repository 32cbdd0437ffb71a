// camhub's start-up and server loop with every call of its test seam
// replaced by a stub, for the start-up tests. Every stub appends one line to "/tmp/probe.journal" of the device
// root. Environment:
//   PROBE_BOOT_REASON, PROBE_TAG_REFLASHED, PROBE_PREV_IR_MODE  boot values
//   PROBE_FIRST_CAPTURE=hang        the fast capture never clears its flag
//   PROBE_CONFIG_MOUNT=never        the configuration partition never appears
//   PROBE_WARNING_LED_FAIL=<n>      warning_led_start returns n
//   PROBE_RECLAIM=<n>               result of sd_reclaim_from_modem
//   PROBE_CAPTURE_MODE=<n>          capture_mode set by config_load
//   PROBE_TEMPERATURE=<n>           result of read_temperature (values 255
//                                   when not 0)
//   PROBE_HOLD_FIRST=1              the first dispatch waits (at most 20 s)
//                                   until "/tmp/probe.go" exists, so that a
//                                   test can queue messages meanwhile
//   PROBE_ENTRY_CHANGE=<a>:<b>      the entry event of state a changes to
//                                   state b
// "at NAME MS" lines give the device time of two steps (warning_led_start,
// the first config_partition_mounted).
// The state handler journals each message with the state it ran in and
// the number of messages then waiting on "/mcu_manager_queue"; an
// EVENT_MCU_RESPONSE whose response_id is a state 0-9 changes to that state.
#include <mqueue.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "platform/devroot.h"
#include "platform/simtime.h"

namespace {

// Stubs run on several threads; the lock keeps a line and its newline, which are written
// separately, together.
std::mutex journal_mutex;

// Lets the compiler check the arguments against the format: the format is parameter 1 and its
// values start at 2.
void journal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens and closes the file for each line, so a test can read the journal while the program runs.
// If the file cannot be opened the line is dropped and the caller goes on.
void journal(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(journal_mutex);
  std::string path = platform::path("/tmp/probe.journal");
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

// An unset or empty variable gives def; text that is not a number gives 0, as atoi does.
int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? std::atoi(v) : def;
}

// The whole value must match, and an unset variable matches nothing.
bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

void stub_boot_tags_load() {
  journal("hook boot_tags_load");
  // state_sem is held until the function returns, so the three boot values change together for
  // others that take it. The journal line is written before, outside the lock.
  SemLock lock(state_sem);
  rt->boot_reason = env_int("PROBE_BOOT_REASON", 0);
  rt->tag_reflashed = static_cast<std::uint8_t>(env_int("PROBE_TAG_REFLASHED", 0));
  rt->prev_ir_mode = env_int("PROBE_PREV_IR_MODE", 0);
}

int stub_warning_led_mutex_init() {
  journal("hook warning_led_mutex_init");
  return 0;
}

int stub_warning_led_start() {
  journal("hook warning_led_start");
  // mono_ms is the device's monotonic time, so a test can subtract this from the other "at" line.
  journal("at warning_led_start %lld", static_cast<long long>(platform::mono_ms()));
  return env_int("PROBE_WARNING_LED_FAIL", 0);
}

int stub_config_partition_mounted() {
  // Only the first call is journaled, so repeated polling does not fill the journal; the answer is
  // worked out anew on each call.
  static bool logged = false;
  if (!logged) {
    journal("hook config_partition_mounted");
    journal("at config_partition_mounted %lld", static_cast<long long>(platform::mono_ms()));
  }
  logged = true;
  return env_is("PROBE_CONFIG_MOUNT", "never") ? 0 : 1;
}

void stub_wdm_reboot_check() { journal("hook wdm_reboot_check"); }
void stub_cap_error_reboot_check() { journal("hook cap_error_reboot_check"); }

// Leaves both arguments alone and writes through the global pSysInfo. The numbers differ from each
// other, so the jpeg, resize and multishot fields of a dispatch line show which setting arrived
// where.
int stub_config_load(SysInfo&, ModemCameraConfig*) {
  journal("hook config_load");
  pSysInfo->jpeg_quality_day = 81;
  pSysInfo->jpeg_quality_night = 62;
  pSysInfo->resizeMethod = 2;
  pSysInfo->multishot = 3;
  pSysInfo->capture_mode = env_int("PROBE_CAPTURE_MODE", 0);
  return 0;
}

int stub_version_file_log() {
  journal("hook version_file_log");
  return 0;
}

int stub_read_temperature(std::int32_t* c, std::int32_t* f) {
  journal("hook read_temperature");
  // 0 gives 21 and 69, the same temperature in Celsius and Fahrenheit (69.8 without its fraction).
  // Another result gives 255 for both and is returned unchanged.
  int r = env_int("PROBE_TEMPERATURE", 0);
  *c = r == 0 ? 21 : 255;
  *f = r == 0 ? 69 : 255;
  return r;
}

void stub_led_off(int group) { journal("hook led_off %d", group); }

int stub_sd_reclaim_from_modem() {
  journal("hook sd_reclaim_from_modem");
  return env_int("PROBE_RECLAIM", 0);
}

int stub_logs_archive_to_sd() {
  journal("hook logs_archive_to_sd");
  return 1;
}

void stub_move_secondary_to_primary() { journal("hook move_secondary_to_primary"); }

// Being noreturn, it lets the thread functions that end with it do without a return value. It
// sleeps a second at a time, so an idle thread takes almost no processor time.
[[noreturn]] void idle_forever() {
  for (;;) platform::sleep_ms(1000);
}

// Stands in for the first capture: it works for one second, then clears the pending flag. With
// "hang" it stops before that, and the flag stays as start-up set it.
void* stub_fast_capture(void*) {
  journal("thread capture_top_half_thread");
  if (env_is("PROBE_FIRST_CAPTURE", "hang")) idle_forever();
  platform::sleep_ms(1000);
  {
    // The inner block gives state_sem back before the thread ends.
    SemLock lock(state_sem);
    rt->first_capture_pending = 0;
  }
  return nullptr;
}

// Defines stub_<name>, which journals "thread <name>" once and then idles. The name is used both
// for the function and for the text, so the two cannot differ.
#define PROBE_THREAD(name)                 \
  void* stub_##name(void*) {               \
    journal("thread " #name);              \
    idle_forever();                        \
  }
// capture_top_half_thread is not in this list because stub_fast_capture takes its slot and does
// return.
PROBE_THREAD(multishot_thread)
PROBE_THREAD(sensor_deinit_thread)
PROBE_THREAD(led_manager_thread)
PROBE_THREAD(mcu_manager_thread)
PROBE_THREAD(modem_manager_thread)
PROBE_THREAD(capture_thread)
PROBE_THREAD(sd_monitor_thread)
PROBE_THREAD(f2_jpeg)
PROBE_THREAD(modem_sync_timeout_thread)
PROBE_THREAD(instant_request_thread)
#undef PROBE_THREAD

void probe_handler(QueueMessage m) {
  mq_attr attr{};
  long waiting = mq_getattr(mcu_queue_fd, &attr) == 0 ? attr.mq_curmsgs : -1;
  journal("dispatch state=%d code=%u resp=%u mcuq=%ld ongoing=%d jpeg=%d resize=%d multishot=%d video=%d temp=%d/%d",
          rt->state.load(), m.code, m.response_id, waiting, rt->capture_ongoing.load(), rt->jpeg_quality.load(),
          rt->resize_method.load(), rt->multishot_left.load(), rt->capture_video.load(), temperature_status.load(),
          temperature_c.load());
  static bool first = true;
  if (first && env_is("PROBE_HOLD_FIRST", "1")) {
    std::string go = platform::path("/tmp/probe.go");
    for (int i = 0; i < 2000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  first = false;
  if (m.code == EVENT_STATE_ENTRY) {
    log_state_change();
    int from = -1, to = -1;
    const char* chain = std::getenv("PROBE_ENTRY_CHANGE");
    if (chain != nullptr && std::sscanf(chain, "%d:%d", &from, &to) == 2 && rt->state.load() == from && to >= 0 &&
        to < kStateCount) {
      change_state(to);
    }
  }
  if (m.code == EVENT_MCU_RESPONSE && m.response_id < kStateCount) change_state(static_cast<std::int32_t>(m.response_id));
}

// Every entry of the start-up seam replaced.
StartupTestSeam probe_seam() {
  StartupTestSeam s;
  s.boot_tags_load = stub_boot_tags_load;
  s.warning_led_mutex_init = stub_warning_led_mutex_init;
  s.warning_led_start = stub_warning_led_start;
  s.config_partition_mounted = stub_config_partition_mounted;
  s.wdm_reboot_check = stub_wdm_reboot_check;
  s.cap_error_reboot_check = stub_cap_error_reboot_check;
  s.config_load = stub_config_load;
  s.version_file_log = stub_version_file_log;
  s.read_temperature = stub_read_temperature;
  s.led_off = stub_led_off;
  s.sd_reclaim_from_modem = stub_sd_reclaim_from_modem;
  s.logs_archive_to_sd = stub_logs_archive_to_sd;
  s.move_secondary_to_primary = stub_move_secondary_to_primary;
  s.multishot_thread = stub_multishot_thread;
  s.capture_top_half_thread = stub_fast_capture;
  s.sensor_deinit_thread = stub_sensor_deinit_thread;
  s.led_manager_thread = stub_led_manager_thread;
  s.mcu_manager_thread = stub_mcu_manager_thread;
  s.modem_manager_thread = stub_modem_manager_thread;
  s.capture_thread = stub_capture_thread;
  s.sd_monitor_thread = stub_sd_monitor_thread;
  s.f2_jpeg = stub_f2_jpeg;
  s.modem_sync_timeout_thread = stub_modem_sync_timeout_thread;
  s.instant_request_thread = stub_instant_request_thread;
  for (int i = STATE_UNKNOWN + 1; i < kStateCount; ++i) s.state_handlers[i] = probe_handler;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  startup_testSeam() = probe_seam();
  return camhub_main(argc, argv);
}
