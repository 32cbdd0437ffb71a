// Shared records and codes of camhub.
//
// Every thread works on three records that start-up allocates once and that
// live for the whole process:
//   SystemState        run-time state, boot values, hand-shake flags  (rt)
//   SysInfo            configuration and status                       (pSysInfo)
//   ModemCameraConfig  last camera configuration from the Modem       (pModemCameraConfig)
// and talks to other threads through 32-byte QueueMessages.
//
// Locks and access rules
//   state_sem   held by every writer of SystemState around the write; a state
//               change (prev_state, state, state_changed) is one group under
//               it: use change_state().
//   config_sem  held around every write of SysInfo and ModemCameraConfig,
//               around loading and saving "/config/cam.cfg", and around
//               reading a group of SysInfo values that belong together.
//   av_start_sem  guards video_start_ms (and video_started) between the
//               video and the audio recorder.
//   Lock order where two are held: state_sem first, then config_sem.
//
// Every scalar field of SystemState and SysInfo is a std::atomic, so the
// lock-free reads the threads make are well defined. Read one with a plain
// conversion (`int s = rt->state;`) or .load(); pass .load() to printf-style
// calls. Arrays, texts and multi-word groups are plain data: SysInfo's are
// read and written under config_sem, ModemCameraConfig entirely under
// config_sem; the groups of SystemState say their rule where they stand.
//
// Values received from a peer (the MCU, the Modem) that are used as an index
// must be checked first: the name lookups below return "UNKNOWN" for any
// value outside their table.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- messages

// Eight unsigned 32-bit words, sent and received whole on "/camhub_queue",
// "/mcu_manager_queue" and "/modem_mngr_queue". A sender fills the words it
// uses and leaves the others 0.
struct QueueMessage {
  std::uint32_t code;         // SystemEvent, MCU_REQUEST / 93-95, or MODEM_REQUEST / 103-123
  std::uint32_t request_id;   // McuRequest with MCU_REQUEST, ModemRequest with MODEM_REQUEST
  std::uint32_t response_id;  // McuResponse / ModemResponse with the response events
  char payload[20];           // status-LED text or camera state text, NUL-terminated
};
static_assert(sizeof(QueueMessage) == 32, "QueueMessage is 32 bytes on every queue");

constexpr std::size_t kQueueMessageSize = sizeof(QueueMessage);

// Copies `text` with its terminating NUL into the payload. Returns false (and
// leaves the payload empty) when it does not fit in 20 bytes.
bool set_payload_text(QueueMessage& msg, const char* text);

// ------------------------------------------------------------------ states

enum SystemStateId : std::int32_t {
  STATE_UNKNOWN = 0,
  STATE_FIRSTBOOT = 1,
  STATE_SYNC = 2,
  STATE_SYNCDAILY = 3,
  STATE_CAPTUREDETECTION = 4,
  STATE_CAPTURETIMELAPSE = 5,
  STATE_CAPTURETEST = 6,
  STATE_INSTANTREQUEST = 7,
  STATE_INIT = 8,
  STATE_POWERDOWN = 9,
};
constexpr int kStateCount = 10;

// Names used in "State changes from %s to %s" (ten rows of 30 characters).
extern const char state_name_table[kStateCount][30];
// The copy the MCU link uses for "Camera state : %s "; row 5 differs.
extern const char mcu_state_name_table[kStateCount][30];

// Bounds-checked lookups: "UNKNOWN" for a value outside 0-9.
const char* state_name(std::int64_t state);
const char* mcu_state_name(std::int64_t state);

// ------------------------------------------------------------------- codes

// Codes on "/camhub_queue" (QueueMessage.code).
enum SystemEvent : std::uint32_t {
  EVENT_STATE_ENTRY = 12,
  EVENT_MCU_RESPONSE = 13,
  EVENT_MCU_TEST = 14,
  EVENT_MCU_PIR = 15,
  EVENT_MCU_TIMELAPSE = 16,
  EVENT_MODEM_SVR_SYNC_STATUS = 18,
  EVENT_MODEM_REQ_RET_SD_CONTROL = 19,
  EVENT_MODEM_REQ_GET_SD_CONTROL = 20,
  EVENT_MODEM_REQ_SD_FORMAT = 21,
  EVENT_MODEM_RESPONSE = 22,
  EVENT_CAP_ERROR = 24,
  EVENT_CAP_DONE = 25,
  EVENT_MODEM_SET_RTC_DATE_TIME_REQ = 28,
  EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ = 29,
  // camhub's own: a sync decision asked for off the main thread.
  EVENT_SYNC_DECISION = 30,
};

// Codes of the link queues.
enum QueueCode : std::uint32_t {
  MCU_REQUEST = 10,    // on "/mcu_manager_queue", request_id = McuRequest
  MODEM_REQUEST = 17,  // on "/modem_mngr_queue", request_id = ModemRequest
};

// MCU_REQUEST ids ("ISP to MCU - " + name). 57 and 58 have no request.
enum McuRequest : std::uint32_t {
  MCU_REQ_GET_DEVICE_INFO = 40,
  MCU_REQ_GET_CAMERA_STATE = 41,
  MCU_REQ_GET_ADC_MONITORING_VALUES = 42,
  MCU_REQ_GET_FUEL_GAUGE_VALUES = 43,
  MCU_REQ_GET_RTC_DATE_TIME = 44,
  MCU_REQ_GET_RTC_INSTALL_DATE_TIME = 45,
  MCU_REQ_SET_BATTERY_PROTECTION = 46,
  MCU_REQ_SET_MODEM_POWER_STATE_OFF = 47,
  MCU_REQ_SET_MODEM_POWER_STATE_ON = 48,
  MCU_REQ_SET_RTC_DATE_TIME = 49,
  MCU_REQ_SET_STATUS_LED_OFF = 50,
  MCU_REQ_SET_STATUS_LED_RED = 51,
  MCU_REQ_SET_STATUS_LED_GREEN = 52,
  MCU_REQ_SET_STATUS_LED_BLUE = 53,
  MCU_REQ_SET_PIR_CONFIG = 54,
  MCU_REQ_SET_CAMERA_CONFIG = 55,
  MCU_REQ_SET_ISP_READY_TO_SLEEP = 56,
  MCU_REQ_DAY_NIGHT = 59,
  MCU_REQ_SET_CAMERA_DETECTION_SCHEDULE = 60,
  MCU_REQ_SET_CAMERA_INSTANT_SCHEDULE = 61,
  MCU_REQ_WDM_DONE = 62,
  MCU_REQ_WDM_TRIGGERED = 63,
};

// Answers to MCU notifications: the code itself on "/mcu_manager_queue".
enum McuNotificationAnswer : std::uint32_t {
  MCU_RESP_ASYNC_NOTIFICATION_PIR = 93,
  MCU_RESP_ASYNC_NOTIFICATION_TEST = 94,
  MCU_RESP_ASYNC_NOTIFICATION_TIMELAPSE = 95,
};

// response_id of EVENT_MCU_RESPONSE ("MCU to ISP - " + name).
enum McuResponse : std::uint32_t {
  MCU_RESP_GET_DEVICE_INFO = 80,
  MCU_RESP_GET_CAMERA_STATE = 81,
  MCU_RESP_GET_ADC_MONITORING_VALUES = 82,
  MCU_RESP_GET_FUEL_GAUGE_VALUES = 83,
  MCU_RESP_GET_RTC_INSTALL_DATE_TIME = 84,
  MCU_RESP_SET_BATTERY_PROTECTION = 85,
  MCU_RESP_SET_MODEM_POWER_STATE = 86,
  MCU_RESP_SET_RTC_DATE_TIME = 87,
  MCU_RESP_GET_RTC_DATE_TIME = 88,
  MCU_RESP_SET_STATUS_LED = 89,
  MCU_RESP_SET_PIR_CONFIG = 90,
  MCU_RESP_SET_CAMERA_CONFIG = 91,
  MCU_RESP_SET_ISP_READY_TO_SLEEP = 92,
  MCU_RESP_DAY_NIGHT = 96,
  MCU_RESP_SET_CAMERA_DETECTION_SCHEDULE = 97,
  MCU_RESP_SET_CAMERA_INSTANT_SCHEDULE = 98,
};

// MODEM_REQUEST ids ("ISP to Modem - " + name).
enum ModemRequest : std::uint32_t {
  MODEM_REQ_GET_CAMERA_CONFIGURATION = 64,
  MODEM_REQ_SET_SERVER_SYNC_TYPE = 65,
  MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN = 66,
  MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD = 67,
  MODEM_REQ_GET_DEVICE_MODEL = 68,
  MODEM_REQ_GET_CRYPTO_PASSWORD = 69,
};

// One number space for the Modem's answers (response_id of
// EVENT_MODEM_RESPONSE) and the ISP's answers to the Modem's requests (the
// code on "/modem_mngr_queue").
enum ModemResponse : std::uint32_t {
  MODEM_RESP_GET_CAMERA_CONFIGURATION = 100,
  MODEM_RESP_SET_SERVER_SYNC_TYPE = 101,
  MODEM_RESP_SET_SERVER_NEXT_ACTION = 102,
  MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS = 103,
  MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY = 104,
  MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR = 105,
  MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED = 106,
  MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL = 107,
  MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED = 108,
  MODEM_ASYNC_RESP_BYPASS_VALIDATION = 109,
  MODEM_ASYNC_RESP_BYPASS_FORMATTING = 110,
  MODEM_ASYNC_RESP_FORMATTING_FAIL = 111,
  MODEM_ASYNC_RESP_FORMATTING_AT_TRIES = 112,
  MODEM_ASYNC_RESP_UNKNOWN = 113,
  MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS = 114,
  MODEM_ASYNC_RESP_GET_CAMERA_STATUS = 115,
  MODEM_ASYNC_RESP_GET_CAMERA_VERSION = 116,
  MODEM_ASYNC_RESP_SET_RTC_DATE_TIME = 117,
  MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY = 118,          // with the query's result
  MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY_REFUSED = 119,  // processed 0, result 0; same log name as 118
  MODEM_ASYNC_RESP_MOD_REBOOT_DONE = 120,
  MODEM_RESP_GET_DEVICE_MODEL = 121,
  MODEM_RESP_GET_CRYPTO_PASSWORD = 122,
  MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES = 123,
};

// A code, its log name and the zel message member it maps to (0: none).
struct CodeInfo {
  std::uint32_t code;
  const char* name;
  std::uint32_t member;
};

// The tables (in code order) and bounds-checked name lookups: "UNKNOWN" for
// a code that is not in the table.
extern const CodeInfo system_event_table[15];
extern const CodeInfo mcu_request_table[22];
extern const CodeInfo mcu_notification_answer_table[3];
extern const CodeInfo mcu_response_table[16];
extern const CodeInfo modem_request_table[6];
extern const CodeInfo modem_response_table[24];

const CodeInfo* find_code(const CodeInfo* table, std::size_t count, std::uint32_t code);
const char* event_name(std::uint32_t code);
const char* mcu_request_name(std::uint32_t id);
const char* mcu_response_name(std::uint32_t id);  // also the answers 93-95
const char* modem_request_name(std::uint32_t id);
const char* modem_response_name(std::uint32_t id);

// --------------------------------------------------------------- SystemState

using Flag = std::atomic<std::uint8_t>;  // 0 or 1
using AI32 = std::atomic<std::int32_t>;
using AU32 = std::atomic<std::uint32_t>;
using AU16 = std::atomic<std::uint16_t>;
using AU8 = std::atomic<std::uint8_t>;

struct OsdClock {
  AI32 hour, minute, second, year, month, day;
  char meridiem[3];  // "AM"/"PM": written and read under state_sem
};

struct SystemState {
  AI32 state;
  AI32 prev_state;
  AI32 quality_mode;
  AI32 state_changed;
  AI32 capture_trigger;  // 0 none, 1 PIR, 2 timelapse, 3 test button, 4 instant query
  AI32 use_secondary;
  AI32 sync_type;
  AI32 boot_reason;  // 1 = woken for a detection capture
  AU8 cap_mode;
  AU8 tag_corrupt;
  AU8 exp_reuse;
  AI32 prev_ir_mode;
  AI32 last_ev_value;
  AU16 adc;
  AI32 day_night_val;
  AI32 capture_ongoing;
  Flag modem_on;
  Flag camera_busy;
  AI32 server_sync_status;  // 0 SEARCHINGSIGNAL, 1 INPROGRESS, 2 SUCCESSFUL, 3 ERROR, 4 UNKNOWN
  AI32 queryType;
  AI32 instant_query_status;  // 3 idle, 0 query to run, 1 waiting for a reply, 2 done
  Flag next_action_shutdown;
  Flag test_capture;
  Flag move_files_pending;
  Flag capture_on_sync;
  Flag instant_query_pending;
  AI32 sd_state;  // 0 not inserted, 1 ready, 2 error, 3 partition unavailable
  Flag sd_with_modem;
  AI32 usb_init_done;
  AI32 multishot_left;
  AI32 jpeg_quality;
  AI32 resize_method;
  AI32 log_index;
  Flag riscv_log_copied;
  Flag test_mode;
  Flag modem_online;
  Flag time_valid;
  Flag modem_power_acked;
  Flag rtc_valid;
  Flag fuel_gauge_valid;
  Flag sd_monitor_busy;
  Flag capture_request;
  AI32 photo_gate;  // -1 at boot, 0 photos may be taken, 1 photos done
  Flag frame2_request;
  std::int64_t video_start_ms;  // under av_start_sem
  Flag video_started;           // written under av_start_sem
  Flag sd_cleanup_request;
  Flag modem_timeout_start;
  Flag modem_timeout_cancel;
  Flag factory_reset_ongoing;
  Flag fsck_running;
  Flag reuse_media_number;
  AI32 exposure[4];     // one writer: boot exposure time (us), then shots 1-3
  // One writer; microseconds on the device monotonic clock that the media
  // SDK's time stamps use: [0] photo pipeline start-up time, [1] the time
  // when the second shot is planned, [2] the first photo's frame time stamp.
  std::atomic<std::int64_t> shot_timing[3];
  Flag clock_set_from_rtc;
  Flag ir_led_lit;
  AI32 ev;
  AI32 multishot;
  Flag sync_type_acked;
  Flag sd_control_busy;
  Flag rtc_set_acked;
  Flag install_date_known;
  Flag queryProcessed;
  Flag queryResult;
  AI32 time_format;
  AI32 modem_query_type;
  Flag modem_in_instant_mode;
  AI32 kest_model;
  Flag move_ongoing;
  AU8 warn_active;
  AI32 warn_duration;
  AI32 warn_mtm;
  AI32 warn_pattern;
  AI32 warn_closemech;
  Flag format_ongoing;
  Flag warning_led_busy;
  Flag warning_led_stop;
  Flag warning_led_armed;
  Flag capture_at_boot;
  Flag sensor_deinit_running;
  Flag audio_started;
  Flag photo_deinit_request;
  Flag video_deinit_request;
  Flag photo_pipeline_up;
  Flag video_pipeline_up;
  Flag tag_reflashed;
  Flag deinit_now;
  Flag deinit_skipped;
  AI32 irIntesity;
  OsdClock osd_clock;  // one writer
  Flag capture_video;
  AI32 format_request_value;
  AI32 osd_time;
  AI32 snapshot_time;
  Flag wdm_reboot;
  Flag cap_error_reboot;
  Flag first_capture_pending;
};

// ------------------------------------------------------------------- SysInfo

struct TimeOfDay {
  AU32 hour;
  AU32 minute;
};

struct ScheduleEntry {
  std::uint32_t day;
  std::uint32_t start_hour;
  std::uint32_t start_minute;
  std::uint32_t end_hour;
  std::uint32_t end_minute;
};
constexpr int kScheduleEntries = 28;
struct Schedule {  // under config_sem
  std::uint16_t count;
  ScheduleEntry entries[kScheduleEntries];
};

struct BatteryProtection {
  std::uint32_t battery_type;
  std::uint8_t enabled;
  std::uint32_t low;
  std::uint32_t high;
  std::uint32_t unit;
};
constexpr int kBatteryProtections = 10;
struct BatteryProtections {  // under config_sem
  std::uint16_t count;
  BatteryProtection entries[kBatteryProtections];
};

struct ClockFields {  // under config_sem
  std::int32_t year, month, day, hour, minute, second;
  char meridiem[4];  // "AM"/"PM" and its terminator
};

struct InstallClock {  // under config_sem
  std::int32_t year, month, day, hour, minute, second;
};

struct ExifScratch {  // under config_sem
  char make[20];
  char model[12];
  std::uint32_t exposure_time_us;
  std::uint32_t f_number;
  std::uint8_t flash;
  std::uint32_t focal_length_tenths;
  std::uint32_t focal_length_35mm;
  std::uint32_t exposure_mode;
  std::uint32_t white_balance;
  std::uint32_t infrared;
  char ir_mode_text[8];  // "Day" or "Night"
  std::uint16_t sequence_number;
  std::uint16_t sequence_length;
};

struct PauseConfig {
  AI32 epoch;
  AU32 duration;
};

constexpr int kBatteryTypes = 6;

struct SysInfo {
  AI32 capture_mode;  // 0 photo, 1 video, 2 and 3 further modes
  AI32 detection_delay;
  AI32 timelapse_delay;
  AI32 multishot;
  AI32 pir_sensitivity;
  AI32 video_length;
  TimeOfDay syncTime;
  AU32 sync_frequency;
  AU32 date_format;
  AU32 time_format;
  AU32 power_sources[2];
  AU8 cellular;
  AU32 resolution;
  AI32 signal_strength;
  AU32 fuel_gauge_count;
  char isp_version[32];       // under config_sem
  char mcu_version[32];       // under config_sem
  char encrypt_password[32];  // under config_sem; never logged
  Schedule detectionSchedule;
  Schedule instantSchedule;
  std::int64_t primary_free_mb;    // under config_sem
  std::int64_t secondary_free_mb;  // under config_sem
  AI32 sd_status;
  AU32 battery_V[2];
  AU32 external_V[2];
  AU32 photodiode_raw[2];
  ClockFields capture_clock;
  InstallClock install_clock;
  ExifScratch exif_scratch;
  AU32 camera_state;
  AI32 min_free_space_sdcard;
  AI32 rtc_epoch;
  AI32 modem_epoch;
  AI32 install_epoch;
  AU32 blinkPeriodMs;
  AI32 preview_width;
  AI32 jpeg_quality_day;
  AI32 jpeg_quality_night;
  AU8 cap_on_nxt_sync;
  AI32 resizeMethod;
  AI32 instantModeActive;
  AI32 kest_model;
  std::uint32_t battery_entries[kBatteryTypes][4];  // under config_sem; word 2 is the percentage
  AU32 battery_type;
  AI32 temperatureUnit;
  PauseConfig pauseCameraConfig;
  AU8 warning_light_stat;
  AI32 warning_light_duration;
  AI32 warning_light_maxTimeMultiplicator;
  AI32 warning_light_pattern;
  AI32 warning_light_closingMechanism;
  AU8 validation_active;
  AU8 sdformat_active;
  AI32 wdLEDStatus;
  BatteryProtections batteryProtections;
};

// --------------------------------------------------------- ModemCameraConfig

struct WarningLedConfig {
  std::int32_t active;
  std::int32_t duration;
  std::int32_t maxTimeMultiplicator;
  std::int32_t pattern;
  std::int32_t closingMechanism;
};

// Entirely under config_sem.
struct ModemCameraConfig {
  std::int32_t captureMode;
  std::int32_t detectionDelay;
  std::int32_t timelapseDelay;
  std::int32_t multishot;
  std::int32_t pirSensitivity;
  std::int32_t videoLength;
  std::int32_t syncFrequency;
  std::int32_t dateFormat;
  std::int32_t timeFormat;
  std::int32_t powerSources[2];
  std::int32_t cellular;
  std::int32_t photoResolution;
  std::int32_t smallPicWidth;
  std::int32_t jpegQualityFactorDay;
  std::int32_t jpegQualityFactorNight;
  std::int32_t cap_on_nxt_sync;
  std::int32_t minFreeSpaceSDCard;
  std::int32_t ResizeMethod;
  std::int32_t temperatureUnit;
  WarningLedConfig warningLed;
  std::uint8_t validation_active;
  std::uint8_t sdformat_active;
  std::int32_t wdLEDStatus;
  char password[32];  // never logged
};

// ------------------------------------------------------ instances and locks

// Set once by records_init() before any other thread starts; never change.
extern SystemState* rt;
extern SysInfo* pSysInfo;
extern ModemCameraConfig* pModemCameraConfig;

extern sem_t config_sem;
extern sem_t state_sem;
extern sem_t av_start_sem;

// Creates config_sem, state_sem and av_start_sem (in this order, each 1)
// and allocates the three records zero-filled. Runs once per process: a
// second call does nothing and returns 0. -1 when a semaphore or a record
// could not be created (a message on stderr says which).
int records_init();

// Puts the three records back to their zero start, every byte (tests, and
// only while no other thread uses them). Initialises them first if needed.
// 0, or -1 as records_init.
int records_reset();

// Holds a semaphore for the life of the object (sem_wait resumes after
// signals). A wait that fails otherwise is reported on stderr and the
// semaphore is then not posted: held() says whether it is held.
class SemLock {
 public:
  explicit SemLock(sem_t& sem);
  ~SemLock();
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;
  bool held() const { return held_; }

 private:
  sem_t& sem_;
  bool held_ = false;
};

// The state change: under state_sem prev_state = state, state = next,
// state_changed = 1. The server loop then delivers EVENT_STATE_ENTRY.
void change_state(std::int32_t next);

// For the entry action of a state: logs (module "MAIN", INFO)
// "State changes from %s to %s" when prev_state differs from state.
void log_state_change();
