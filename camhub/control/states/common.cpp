#include <pthread.h>

#include "camhub/control/app_log.h"
#include "camhub/control/queues.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/states/states.h"
#include "platform/simtime.h"

std::atomic<std::int32_t> no_signal_blink{0};
pthread_t format_button_thread_id{};
pthread_t sd_format_thread_id{};
std::atomic<bool> format_threads_started{false};
pthread_t capture_bottom_half_thread_id{};
std::atomic<std::int64_t> state_work_wait_ms{kStateWorkWaitMs};

namespace {

std::atomic<bool> main_known{false};
pthread_t main_thread{};

}  // namespace

int send_mcu(int module, std::uint32_t id, const char* what) {
  app_log(module, LVL_INFO, "ISP to MCU - %s", mcu_request_name(id));
  return post_mcu_request(id, what != nullptr ? what : "\r\n Error : mq_send (mcu q): ");
}

int send_modem(int module, std::uint32_t id) {
  app_log(module, LVL_INFO, "ISP to Modem - %s", modem_request_name(id));
  return post_modem_request(id, "\r\n Error : mq_send (modem q): ");
}

int send_mcu_async(int module, std::uint32_t id) {
  app_log(module, LVL_INFO, "ISP to MCU - %s", mcu_request_name(id));
  return post_mcu_async_request(id, "\r\n Error : mq_send (mcu q): ");
}

// The caller sends MCU_REQ_SET_PIR_CONFIG first, then each answer yields the next request. 0 means
// nothing follows, as for the instant schedule's answer, which ends the chain.
std::uint32_t mcu_config_next(std::uint32_t response) {
  switch (response) {
    case MCU_RESP_SET_PIR_CONFIG:
      return MCU_REQ_SET_CAMERA_CONFIG;
    case MCU_RESP_SET_CAMERA_CONFIG:
      return MCU_REQ_SET_BATTERY_PROTECTION;
    case MCU_RESP_SET_BATTERY_PROTECTION:
      return MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE;
    case MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE:
      return MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE;
    default:
      return 0;
  }
}

void config_after_sync_error(int module) {
  {
    SemLock lk(state_sem);
    rt->rtc_valid = 1;
    // Handlers that repeat the gauge request while this is 0 stop doing so.
    rt->fuel_gauge_valid = 1;
  }
  send_modem(module, MODEM_REQ_GET_CAMERA_CONFIGURATION);
}

void log_mcu_answer(int module, std::uint32_t response_id) {
  app_log(module, LVL_INFO, "MCU to ISP - %s", mcu_response_name(response_id));
}

void note_state_machine_thread() {
  if (main_known.load(std::memory_order_acquire)) return;
  main_thread = pthread_self();
  // The release store follows the write of main_thread, so a reader that sees true also sees the
  // handle.
  main_known.store(true, std::memory_order_release);
}

bool on_state_machine_thread() {
  return main_known.load(std::memory_order_acquire) && pthread_equal(main_thread, pthread_self()) != 0;
}

const pthread_attr_t* state_thread_attr() {
  static pthread_attr_t attr;
  // Initialised once, even with concurrent callers; on failure the nullptr makes pthread_create
  // use default attributes.
  static const bool ready = [] {
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 2097152);
    return true;
  }();
  return ready ? &attr : nullptr;
}

bool wait_while_busy(int module, bool (*busy)(), std::int64_t step_ms, const char* what) {
  const std::int64_t begin = platform::mono_ms();
  while (busy()) {
    const std::int64_t bound = state_work_wait_ms.load();
    if (platform::mono_ms() - begin >= bound) {
      app_log(module, LVL_ERR, "Still waiting for %s after %d s: going on", what, static_cast<int>(bound / 1000));
      return false;
    }
    platform::sleep_ms(step_ms);
  }
  return true;
}

void state_dirty_check(int module, bool skip_check_if_format) {
  if (dirty_check_done.load() != 0) return;
  const int gb = sd_card_size_gb();
  if (gb <= 0 || gb >= 256) return;
  app_log(module, LVL_INFO, "Checking for dirty bit in SD card partitions");
  platform::sleep_ms(1000);
  sd_detect_dirty();
  const struct {
    std::atomic<std::uint8_t>& dirty;
    int partition;
    const char* name;
  } parts[] = {{primary_dirty, 1, "primary"}, {secondary_dirty, 2, "secondary"}};
  for (const auto& p : parts) {
    if (p.dirty.load() == 0) continue;
    if (sd_fsck(p.partition) == 0) {
      p.dirty = 0;
      app_log(module, LVL_INFO, "Repairing filesystem errors of %s partition", p.name);
    } else {
      app_log(module, LVL_ERR, "Failed to repair filesystem errors of %s partition", p.name);
    }
  }
  if (!skip_check_if_format || format_requested.load() == 0) sd_check();
  dirty_check_done = 1;
}
