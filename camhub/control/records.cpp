/*
 * Owns the process-wide records and the semaphores that guard them, and turns numeric states and
 * message codes into log names. records_init() has to succeed before anything uses the record
 * pointers or the semaphores. State changes go through change_state(), which updates three fields
 * as a group under state_sem, and log_state_change() later reports the pair it left. The name
 * functions work on constant tables, need no initialisation and fall back to "UNKNOWN" for a value
 * without a row.
 */
#include "camhub/control/records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "camhub/control/app_log.h"

// The three pointers are null until records_init() has allocated the records; change_state() and
// log_state_change() use rt without testing it.
SystemState* rt = nullptr;
SysInfo* pSysInfo = nullptr;
ModemCameraConfig* pModemCameraConfig = nullptr;

// Each semaphore starts at 1 and so works as a mutex. Unlike a std::recursive_mutex, it blocks a
// thread that takes it a second time, so change_state() must not be called with state_sem held.
sem_t config_sem;
sem_t state_sem;
sem_t av_start_sem;

// Rows are indexed directly by state number, so their order must follow SystemStateId. Each name
// has to fit in 30 bytes with its NUL.
const char state_name_table[kStateCount][30] = {
    "STATE_UNKNOWN",          "STATE_FIRSTBOOT",        "STATE_SYNC",
    "STATE_SYNCDAILY",        "STATE_CAPTUREDETECTION", "STATE_CAPTURETIMELAPSE",
    "STATE_CAPTURETEST",      "STATE_INSTANTREQUEST",   "STATE_INIT",
    "STATE_POWERDOWN",
};

// Row 5 has five spaces inside the name: 27 characters, or 28 bytes with the NUL, which still fits
// the row.
const char mcu_state_name_table[kStateCount][30] = {
    "STATE_UNKNOWN",          "STATE_FIRSTBOOT",        "STATE_SYNC",
    "STATE_SYNCDAILY",        "STATE_CAPTUREDETECTION", "STATE_     CAPTURETIMELAPSE",
    "STATE_CAPTURETEST",      "STATE_INSTANTREQUEST",   "STATE_INIT",
    "STATE_POWERDOWN",
};

namespace {
constexpr const char* kUnknown = "UNKNOWN";
}

// The 64-bit parameter holds any signed or unsigned 32-bit value unchanged, so both -1 and
// 4294967295 fail the range test instead of wrapping to a valid row. The result points to static
// text and must not be freed.
const char* state_name(std::int64_t state) {
  if (state < 0 || state >= kStateCount) return kUnknown;
  return state_name_table[state];
}

// Applies the same bounds as state_name() but reads the MCU link's own table, so the two differ
// only for state 5.
const char* mcu_state_name(std::int64_t state) {
  if (state < 0 || state >= kStateCount) return kUnknown;
  return mcu_state_name_table[state];
}

bool set_payload_text(QueueMessage& msg, const char* text) {
  // Clears all 20 bytes first, so no old text remains behind a shorter one and a text that is too
  // long leaves an empty string. The text itself must not be null, because strlen reads it.
  std::memset(msg.payload, 0, sizeof msg.payload);
  std::size_t n = std::strlen(text);
  // Counts the NUL as well: 19 characters need 20 bytes and fit, while 20 characters need 21 and
  // are refused.
  if (n + 1 > sizeof msg.payload) return false;
  std::memcpy(msg.payload, text, n + 1);
  return true;
}

// ------------------------------------------------------------------- tables

const CodeInfo system_event_table[15] = {
    {EVENT_STATE_ENTRY, "EVENT_STATE_ENTRY", 0},
    {EVENT_MCU_RESPONSE, "EVENT_MCU_RESPONSE", 0},
    {EVENT_MCU_TEST, "EVENT_MCU_TEST", 0},
    {EVENT_MCU_PIR, "EVENT_MCU_PIR", 0},
    {EVENT_MCU_TIMELAPSE, "EVENT_MCU_TIMELAPSE", 0},
    {EVENT_MODEM_SVR_SYNC_STATUS, "EVENT_MODEM_SVR_SYNC_STATUS", 0},
    {EVENT_MODEM_REQ_RET_SD_CONTROL, "EVENT_MODEM_REQ_RET_SD_CONTROL", 0},
    {EVENT_MODEM_REQ_GET_SD_CONTROL, "EVENT_MODEM_REQ_GET_SD_CONTROL", 0},
    {EVENT_MODEM_REQ_SD_FORMAT, "EVENT_MODEM_REQ_SD_FORMAT", 0},
    {EVENT_MODEM_RESPONSE, "EVENT_MODEM_RESPONSE", 0},
    {EVENT_CAP_ERROR, "EVENT_CAP_ERROR", 0},
    {EVENT_CAP_DONE, "EVENT_CAP_DONE", 0},
    {EVENT_MODEM_SET_RTC_DATE_TIME_REQ, "EVENT_MODEM_SET_RTC_DATE_TIME_REQ", 0},
    {EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ, "EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ", 0},
    {EVENT_SYNC_DECISION, "EVENT_SYNC_DECISION", 0},
};

// member: the zel_ISP2MCU member the MCU link sends.
const CodeInfo mcu_request_table[22] = {
    {MCU_REQ_GET_DEVICE_INFO, "MCU_REQ_GET_DEVICE_INFO", 1},
    {MCU_REQ_GET_CAMERA_STATE, "MCU_REQ_GET_CAMERA_STATE", 41},
    {MCU_REQ_GET_ADC_MONITORING_VALUES, "MCU_REQ_GET_ADC_MONITORING_VALUES", 21},
    {MCU_REQ_GET_FUEL_GAUGE_VALUES, "MCU_REQ_GET_FUEL_GAUGE_VALUES", 61},
    {MCU_REQ_GET_RTC_DATE_TIME, "MCU_REQ_GET_RTC_DATE_TIME", 122},
    {MCU_REQ_GET_RTC_INSTALL_DATE_TIME, "MCU_REQ_GET_RTC_INSTALL_DATE_TIME", 123},
    {MCU_REQ_SET_BATTERY_PROTECTION, "MCU_REQ_SET_BATTERY_PROTECTION", 46},
    {MCU_REQ_SET_MODEM_POWER_STATE_OFF, "MCU_REQ_SET_MODEM_POWER_STATE_OFF", 102},
    {MCU_REQ_SET_MODEM_POWER_STATE_ON, "MCU_REQ_SET_MODEM_POWER_STATE_ON", 102},
    {MCU_REQ_SET_RTC_DATE_TIME, "MCU_REQ_SET_RTC_DATE_TIME", 121},
    {MCU_REQ_SET_STATUS_LED_OFF, "MCU_REQ_SET_STATUS_LED_OFF", 161},
    {MCU_REQ_SET_STATUS_LED_RED, "MCU_REQ_SET_STATUS_LED_RED", 161},
    {MCU_REQ_SET_STATUS_LED_GREEN, "MCU_REQ_SET_STATUS_LED_GREEN", 161},
    {MCU_REQ_SET_STATUS_LED_BLUE, "MCU_REQ_SET_STATUS_LED_BLUE", 161},
    {MCU_REQ_SET_PIR_CONFIG, "MCU_REQ_SET_PIR_CONFIG", 81},
    {MCU_REQ_SET_CAMERA_CONFIG, "MCU_REQ_SET_CAMERA_CONFIG", 42},
    {MCU_REQ_SET_ISP_READY_TO_SLEEP, "MCU_REQ_SET_ISP_READY_TO_SLEEP", 101},
    {MCU_REQ_DAY_NIGHT, "MCU_REQ_DAY_NIGHT", 43},
    {MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE, "MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE", 44},
    {MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE, "MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE", 45},
    {MCU_REQ_WDM_DONE, "MCU_REQ_WDM_DONE", 104},
    {MCU_REQ_WDM_TRIGGERED, "MCU_REQ_WDM_TRIGGERED", 103},
};

// member: the zel_ISP2MCU member of the answer.
const CodeInfo mcu_notification_answer_table[3] = {
    {MCU_RESP_ASYNC_NOTIFICATION_PIR, "MCU_RESP_ASYNC_NOTIFICATION_PIR", 91},
    {MCU_RESP_ASYNC_NOTIFICATION_TEST, "MCU_RESP_ASYNC_NOTIFICATION_TEST", 151},
    {MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE, "MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE", 92},
};

// member: the zel_MCU2ISP member received.
const CodeInfo mcu_response_table[16] = {
    {MCU_RESP_GET_DEVICE_INFO, "MCU_RESP_GET_DEVICE_INFO", 11},
    {MCU_RESP_GET_CAMERA_STATE, "MCU_RESP_GET_CAMERA_STATE", 51},
    {MCU_RESP_GET_ADC_MONITORING_VALUES, "MCU_RESP_GET_ADC_MONITORING_VALUES", 31},
    {MCU_RESP_GET_FUEL_GAUGE_VALUES, "MCU_RESP_GET_FUEL_GAUGE_VALUES", 71},
    {MCU_RESP_GET_RTC_INSTALL_DATE_TIME, "MCU_RESP_GET_RTC_INSTALL_DATE_TIME", 133},
    {MCU_RESP_SET_BATTERY_PROTECTION, "MCU_RESP_SET_BATTERY_PROTECTION", 56},
    {MCU_RESP_SET_MODEM_POWER_STATE, "MCU_RESP_SET_MODEM_POWER_STATE", 112},
    {MCU_RESP_SET_RTC_DATE_TIME, "MCU_RESP_SET_RTC_DATE_TIME", 131},
    {MCU_RESP_GET_RTC_DATE_TIME, "MCU_RESP_GET_RTC_DATE_TIME", 132},
    {MCU_RESP_SET_STATUS_LED, "MCU_RESP_SET_STATUS_LED", 171},
    {MCU_RESP_SET_PIR_CONFIG, "MCU_RESP_SET_PIR_CONFIG", 91},
    {MCU_RESP_SET_CAMERA_CONFIG, "MCU_RESP_SET_CAMERA_CONFIG", 52},
    {MCU_RESP_SET_ISP_READY_TO_SLEEP, "MCU_RESP_SET_ISP_READY_TO_SLEEP", 111},
    {MCU_RESP_DAY_NIGHT, "MCU_RESP_DAY_NIGHT", 53},
    {MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE, "MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE", 54},
    {MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE, "MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE", 55},
};

// member: the zel_ISP2Modem member sent.
const CodeInfo modem_request_table[6] = {
    {MODEM_REQ_GET_CAMERA_CONFIGURATION, "MODEM_REQ_GET_CAMERA_CONFIGURATION", 41},
    {MODEM_REQ_SET_SERVER_SYNC_TYPE, "MODEM_REQ_SET_SERVER_SYNC_TYPE", 141},
    {MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN, "MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN", 142},
    {MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD, "MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD", 142},
    {MODEM_REQ_GET_DEVICE_MODEL, "MODEM_REQ_GET_DEVICE_MODEL", 1},
    {MODEM_REQ_GET_CRYPTO_PASSWORD, "MODEM_REQ_GET_CRYPTO_PASSWORD", 201},
};

// member: for the Modem's answers the zel_Modem2ISP member received, for the
// ISP's answers (103-120, 123) the zel_ISP2Modem member sent.
const CodeInfo modem_response_table[24] = {
    {MODEM_RESP_GET_CAMERA_CONFIGURATION, "MODEM_RESP_GET_CAMERA_CONFIGURATION", 51},
    {MODEM_RESP_SET_SERVER_SYNC_TYPE, "MODEM_RESP_SET_SERVER_SYNC_TYPE", 151},
    {MODEM_RESP_SET_SERVER_NEXT_ACTION, "MODEM_RESP_SET_SERVER_NEXT_ACTION", 152},
    {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS", 51},
    {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY", 51},
    {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR, "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR", 51},
    {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED, "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED", 51},
    {MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL, "MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL", 52},
    {MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED, "MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED", 54},
    {MODEM_ASYNC_RESP_BYPASS_VALIDATION, "MODEM_ASYNC_RESP_BYPASS_VALIDATION", 54},
    {MODEM_ASYNC_RESP_BYPASS_FORMATTING, "MODEM_ASYNC_RESP_BYPASS_FORMATTING", 54},
    {MODEM_ASYNC_RESP_FORMATTING_FAIL, "MODEM_ASYNC_RESP_FORMATTING_FAIL", 54},
    {MODEM_ASYNC_RESP_FORMATTING_AT_TRIES, "MODEM_ASYNC_RESP_FORMATTING_AT_TRIES", 54},
    {MODEM_ASYNC_RESP_UNKNOWN, "MODEM_ASYNC_RESP_UNKNOWN", 54},
    {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, "MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS", 151},
    {MODEM_ASYNC_RESP_GET_CAMERA_STATUS, "MODEM_ASYNC_RESP_GET_CAMERA_STATUS", 53},
    {MODEM_ASYNC_RESP_GET_CAMERA_VERSION, "MODEM_ASYNC_RESP_GET_CAMERA_VERSION", 11},
    {MODEM_ASYNC_RESP_SET_RTC_DATE_TIME, "MODEM_ASYNC_RESP_SET_RTC_DATE_TIME", 131},
    {MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY, "MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY", 152},
    {MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY_REFUSED, "MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY", 152},
    {MODEM_ASYNC_RESP_MOD_REBOOT_DONE, "MODEM_ASYNC_RESP_MOD_REBOOT_DONE", 111},
    {MODEM_RESP_GET_DEVICE_MODEL, "MODEM_RESP_GET_DEVICE_MODEL", 11},
    {MODEM_RESP_GET_CRYPTO_PASSWORD, "MODEM_RESP_GET_CRYPTO_PASSWORD", 211},
    {MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES, "MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES", 71},
};

// Searches from the start and returns a pointer to the first matching row, or null when there is
// none. Rows are matched by code and not by position, so gaps in the numbering do no harm: in
// mcu_request_table, code 59 is found at index 17. The caller must pass a count no larger than the
// table, as the loop has no other bound.
const CodeInfo* find_code(const CodeInfo* table, std::size_t count, std::uint32_t code) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].code == code) return &table[i];
  }
  return nullptr;
}

namespace {

// Takes the array by reference so that the compiler supplies its length; a table can grow without
// a change here. A missing row becomes "UNKNOWN", so callers can pass the result straight to a %s
// format.
template <std::size_t N>
const char* lookup(const CodeInfo (&table)[N], std::uint32_t code) {
  const CodeInfo* c = find_code(table, N, code);
  return c != nullptr ? c->name : kUnknown;
}

}  // namespace

// Covers the codes of SystemEvent only; a link queue code such as MCU_REQUEST (10) has no row and
// gives "UNKNOWN".
const char* event_name(std::uint32_t code) { return lookup(system_event_table, code); }
const char* mcu_request_name(std::uint32_t id) { return lookup(mcu_request_table, id); }
const char* mcu_response_name(std::uint32_t id) {
  // The notification answers are tried first, then the ordinary responses: 94 is found here, while
  // 91 falls through to MCU_RESP_SET_CAMERA_CONFIG. The literal 3 is the table's length and must
  // change with it.
  const CodeInfo* c = find_code(mcu_notification_answer_table, 3, id);
  return c != nullptr ? c->name : lookup(mcu_response_table, id);
}
const char* modem_request_name(std::uint32_t id) { return lookup(modem_request_table, id); }
// Only the code column is matched: 111 gives MODEM_ASYNC_RESP_FORMATTING_FAIL, although the row
// for code 120 has 111 as its member.
const char* modem_response_name(std::uint32_t id) { return lookup(modem_response_table, id); }

// ---------------------------------------------------------------- instances

int records_init() {
  static std::once_flag once;
  // Static so that the outcome of the single run is kept: after a failed first call, later calls
  // return -1 as well.
  static int result = 0;
  // Threads that arrive during the first run wait here until it ends. The lambda reports failure
  // through result and returns normally, which marks the flag as done, so a failed set-up is not
  // tried again.
  std::call_once(once, [] {
    sem_t* sems[] = {&config_sem, &state_sem, &av_start_sem};
    const char* names[] = {"config_sem", "state_sem", "av_start_sem"};
    for (int i = 0; i < 3; ++i) {
      // The 0 shares the semaphore between the threads of this process only, and the 1 is its
      // starting count, which lets the first waiter in.
      if (sem_init(sems[i], 0, 1) != 0) {
        std::fprintf(stderr, "camhub: cannot create %s: %s\n", names[i], std::strerror(errno));
        result = -1;
        // Leaves before the allocations, so all three record pointers stay null when a semaphore
        // fails.
        return;
      }
    }
    // The nothrow form returns null when memory runs out instead of throwing, which is what the
    // test below relies on.
    rt = new (std::nothrow) SystemState{};
    pSysInfo = new (std::nothrow) SysInfo{};
    pModemCameraConfig = new (std::nothrow) ModemCameraConfig{};
    if (rt == nullptr || pSysInfo == nullptr || pModemCameraConfig == nullptr) {
      std::fprintf(stderr, "camhub: cannot allocate the shared records\n");
      result = -1;
    }
  });
  return result;
}

int records_reset() {
  if (records_init() != 0) return -1;
  // Every byte, padding too, then the records' own start values.
  std::destroy_at(rt);
  // Comes between the destructor and the construction: clearing after construction would wipe any
  // start value that is not zero, and construction alone need not write the padding bytes.
  std::memset(static_cast<void*>(rt), 0, sizeof *rt);
  // Builds the new object in the same storage, so rt keeps its address and copies of the pointer
  // stay usable. The semaphores are not touched by a reset.
  new (rt) SystemState{};
  std::destroy_at(pSysInfo);
  std::memset(static_cast<void*>(pSysInfo), 0, sizeof *pSysInfo);
  new (pSysInfo) SysInfo{};
  // This record holds only plain integers and characters, so there is no destructor work to do
  // before it is cleared.
  std::memset(static_cast<void*>(pModemCameraConfig), 0, sizeof *pModemCameraConfig);
  new (pModemCameraConfig) ModemCameraConfig{};
  return 0;
}

// Keeps a reference to the semaphore, which must therefore outlive the lock object. The
// constructor does not throw on failure, so a caller that needs to know must ask held().
SemLock::SemLock(sem_t& sem) : sem_(sem) {
  for (;;) {
    if (sem_wait(&sem_) == 0) {
      held_ = true;
      return;
    }
    // EINTR means that a signal ended the wait before the semaphore was taken, so the loop waits
    // again. Any other error leaves held_ false.
    if (errno != EINTR) break;
  }
  // Not held: posting it at the end would raise the count for another holder.
  std::fprintf(stderr, "camhub: semaphore wait failed: %s\n", std::strerror(errno));
}

SemLock::~SemLock() {
  if (held_) sem_post(&sem_);
}

// Asking for the current state again still counts as a change: from state 2, change_state(2)
// leaves prev_state 2, state 2 and state_changed 1, and log_state_change() then prints nothing.
void change_state(std::int32_t next) {
  SemLock lock(state_sem);
  // Has to run before state is overwritten, or the old value is lost: going from 8 to 2 leaves
  // prev_state 8 and state 2. The load() is needed because one atomic cannot be assigned from
  // another.
  rt->prev_state = rt->state.load();
  rt->state = next;
  // Set last, so a thread that reads this 1 without the semaphore also finds the new state already
  // stored.
  rt->state_changed = 1;
}

void log_state_change() {
  // Local copies make the comparison and the message use the same values. Only the latest step is
  // known: after 8 to 2 to 9 without a call in between, the message names 2 and 9.
  std::int32_t prev = rt->prev_state;
  std::int32_t cur = rt->state;
  if (prev != cur) app_log(MOD_MAIN, LVL_INFO, "State changes from %s to %s", state_name(prev), state_name(cur));
}
