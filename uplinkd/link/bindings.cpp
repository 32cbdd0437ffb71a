#include "uplinkd/link/bindings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/devroot.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/link/device_version.h"
#include "uplinkd/link/notify.h"
#include "uplinkd/link/zel_codec.h"

namespace {

constexpr std::uint64_t kShortResendMs = 2000;
constexpr std::uint64_t kLongResendMs = 5000;
// The instant query is answered at the end of the ISP's work (a capture, a
// format): sent again only after a longer silence; the ISP leaves a repeat
// of the query it works on unanswered.
constexpr std::uint64_t kInstantResendMs = 10000;
// Its resends last as long as the commands wait for the ISP (300 s): an
// answer lost after a long work (a format) is still asked for again.
constexpr std::uint8_t kInstantResendTries = 30;
constexpr int kInstantRetries = 3;
// Start value for the last query type, so that a first answer of another type is not counted as a
// repeat.
constexpr std::uint32_t kQueryUnknown = 7;
constexpr int kRequestNone = 11;

// The size must be that of this build's message type; a caller with another layout is refused
// before a field is written.
bool builder_ok(const zel_Modem2ISP* m, std::size_t size) { return m != nullptr && size == sizeof(zel_Modem2ISP); }
bool handler_ok(const zel_ISP2Modem* m, std::size_t size, pb_size_t tag) {
  // The payload members share their memory, so the tag is tested before a handler reads one;
  // another message is ignored without an acknowledgement.
  return m != nullptr && size == sizeof(zel_ISP2Modem) && m->which_payload == tag;
}

// A builder that only names its (empty) member.
template <pb_size_t Tag>
bool build_empty(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = Tag;
  return true;
}

// Indexed directly by binding number, which starts at 1, hence the extra entry; bindings without a
// timer leave theirs unused.
tarnlib_resend g_timers[kBindingCount + 1];
std::atomic<bool> g_formatAnswered{false};
std::atomic<int> g_sdFormatState{5};
std::mutex g_instantMutex;
// Shared by buildInstantQuery and messageHandlerInstantQuery; g_instantMutex guards it.
bindings_instantState g_instant{kInstantRetries, kQueryUnknown, kRequestNone, false};

void acknowledge(int number) {
  if (tarnlib_resend* t = binding_timer(number)) tarnlib_resendAcknowledge(t);
}

// A handler that only acknowledges its record.
template <pb_size_t Tag, int Number>
void handle_ack(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (handler_ok(m, size, Tag)) acknowledge(Number);
}

// A handler that answers a request by queuing its own record.
template <pb_size_t Tag, int Number>
void handle_answer(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  // Nothing is read from the ISP's request; the reply's content comes from the builder of the same
  // binding.
  if (handler_ok(m, size, Tag)) binding_request(Number);
}

// ---- builders ----

bool buildSdCardControl(zel_Modem2ISP* m, std::size_t size) {
  // This fills the SD card format request; the control request of the neighbouring binding is an
  // empty message.
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_get_camera_sd_card_format_request_tag;
  auto& r = m->payload.get_camera_sd_card_format_request;
  int code = g_sdFormatState.load();
  // Codes 0 to 4 go out as they are; another one, such as -1 or 9, goes out as 5.
  r.sdState = code >= 0 && code <= 4 ? static_cast<std::uint32_t>(code) : 5;
  config_t* c = config_get();
  // Held until the return, so that both flags come from the same state of the configuration.
  auto lock = config_lock();
  r.validation_active = c->formatSdCard.validation_active;
  r.sdformat_active = c->formatSdCard.sdformat_active;
  return true;
}

bool buildEncryptionPassword(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_get_crypto_password_response_tag;
  char* out = m->payload.get_crypto_password_response.password;
  out[0] = '\0';
  bool encryption = false;
  {
    auto lock = config_lock();
    encryption = config_get()->encryption;
  }
  if (!encryption) return true;
  char password[128] = "";
  if (!bindings_testSeam().crypto_copyPassword(password, sizeof password)) return false;
  std::size_t n = std::strlen(password);
  bool fits = n < sizeof m->payload.get_crypto_password_response.password;
  if (fits) std::memcpy(out, password, n + 1);
  std::memset(password, 0, sizeof password);
  return fits;
}

bool buildDeviceModel(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_get_device_model_response_tag;
  int model = getDeviceModel();
  // 0 is the reply for a model outside 1 to 9, so the ISP still gets an answer.
  m->payload.get_device_model_response.model = model >= 1 && model <= 9 ? static_cast<std::uint32_t>(model) : 0;
  return true;
}

bool buildVersionRequest(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  // Cleared while the request is built, so that a flag found set later comes from an answer that
  // arrived after this point.
  getDeviceVersion_setReceived(false);
  m->which_payload = zel_Modem2ISP_get_device_version_request_tag;
  return true;
}

bool buildSetDateTime(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_set_rtc_date_time_request_tag;
  auto& r = m->payload.set_rtc_date_time_request;
  std::int64_t now = date_now(true);
  r.epoch = static_cast<std::int32_t>(now);
  r.isValid = bindings_testSeam().cell_isClockValid() && date_isClockValid(now);
  return true;
}

// ---- handlers ----

void onCameraStatus(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_get_camera_status_response_tag)) return;
  acknowledge(kBindCameraStatus);
  const auto& r = m->payload.get_camera_status_response;
  status_setCameraStatus(r.temperature, r.installEpoch);
}

void messageHandlerGetCameraSDCard(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_get_camera_sd_card_control_response_tag)) return;
  acknowledge(kBindSdCardControl);
  std::uint32_t state = m->payload.get_camera_sd_card_control_response.result;
  if (state <= 3 || state == 5) {
    bindings_testSeam().sdcard_manage(static_cast<int>(state));
  } else {
    log_write("messageHandlerGetCameraSDCard", LOG_WARNING, "Received unknown SD card state from ISP: %d",
              static_cast<int>(state));
  }
}

void onSdCardFormat(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  // This binding has no resend timer to acknowledge; the flag is the whole result, read and
  // cleared through the functions below.
  if (handler_ok(m, size, zel_ISP2Modem_get_camera_sd_card_format_response_tag)) g_formatAnswered.store(true);
}

void onDeviceVersion(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_get_device_version_response_tag)) return;
  const auto& r = m->payload.get_device_version_response;
  // The versions are stored before the flag is set, so that a reader who sees the flag finds the
  // new ones.
  getDeviceVersion_store(r.ispVersion, r.mcuVersion);
  getDeviceVersion_setReceived(true);
}

void messageHandlerGetCameraStatus(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_get_fuel_gauge_values_response_tag)) return;
  acknowledge(kBindFuelGauge);
  const auto& r = m->payload.get_fuel_gauge_values_response;
  binding_battery batteries[6]{};
  std::size_t count = 0;
  for (pb_size_t i = 0; i < r.batteries_count && i < 6; ++i) {
    const auto& b = r.batteries[i];
    if (b.location > 3) {
      log_write("messageHandlerGetCameraStatus", LOG_ERROR,
                "No equivalent statusBattLocation_t to zel_GetFuelGaugeValuesResponse_BatteryLocation value %d\r\n",
                static_cast<int>(b.location));
      break;
    }
    if (b.type > 4) {
      log_write("messageHandlerGetCameraStatus", LOG_ERROR,
                "No equivalent statusBattType_t to zel_BatteryType value %d\r\n", static_cast<int>(b.type));
      break;
    }
    batteries[count++] = {b.location, b.type, b.percentage, b.voltage};
  }
  bindings_testSeam().status_setFuelGauge(r.activePowerSource, batteries, count);
}

// The reboot record goes only once the ISP has it: a report lost on the wire
// is sent again, and the record stays for the next synchronisation when no
// answer came.
void messageHandler_SetModRebootDone(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_modem_reboot_done_response_tag)) return;
  log_write("messageHandler_SetModRebootDone", LOG_DEBUG, "Recieved isp response for set modem reboot.");
  acknowledge(kBindModemRebootDone);
  // A repeated answer finds the record already gone, so ENOENT is no error.
  if (::unlink(platform::path(kModemRebootRecordPath).c_str()) != 0 && errno != ENOENT) {
    log_write("messageHandler_SetModRebootDone", LOG_ERROR, "Cannot remove %s", kModemRebootRecordPath);
  }
}

void sdcard_onReturnAck(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_return_camera_sd_card_control_response_tag)) return;
  log_write("sdcard", LOG_INFO, "Return SD control to ISP acknowledged");
  acknowledge(kBindReturnSdCard);
}

void messageHandlerServerNextAction(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_set_server_next_action_request_tag)) return;
  std::uint32_t action = m->payload.set_server_next_action_request.nextAction;
  BindingsTestSeam& s = bindings_testSeam();
  if (action == zel_NextAction_SHUTDOWN) {
    binding_request(kBindNextAction);
    s.lowPowerMode_setRequestPowerSave(true);
  } else if (action == zel_NextAction_UPLOAD) {
    binding_request(kBindNextAction);
    s.serverSync_requestUpload();
    s.sdcard_setFirstSyncCheck(false);
  } else {
    log_write("messageHandlerServerNextAction", LOG_WARNING, "Received unknown action: %d.", static_cast<int>(action));
  }
}

void messageHandlerSyncType(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_set_server_sync_type_request_tag)) return;
  static const char* const kNames[] = {"First Server Sync", "Server Sync", "Daily Server Sync",
                                       "Server Sync for Test Button"};
  std::uint32_t type = m->payload.set_server_sync_type_request.syncType;
  int monitor = 1;
  int syncType = static_cast<int>(type);
  if (type <= 3) {
    log_write("messageHandlerSyncType", LOG_INFO, "%s", kNames[type]);
  } else {
    syncType = zel_SyncType_SYNC_TYPE_REGULAR;
    monitor = 0;
    log_write("messageHandlerSyncType", LOG_WARNING, "Received unknown sync type: %d. Set sync type as REGULAR (%d).",
              static_cast<int>(type), syncType);
  }
  BindingsTestSeam& s = bindings_testSeam();
  s.pipes_setMonitorState(monitor);
  binding_request(kBindSyncType);
  s.serverSync_setSyncType(syncType);
}

struct Record {
  bool (*builder)(zel_Modem2ISP*, std::size_t);
  void (*handler)(const zel_ISP2Modem*, std::size_t, std::uint8_t);
};

// The place in the table is the binding number less one: binding_record(1) gives the first line. A
// line moved or inserted must match the kBind numbers, as the handlers acknowledge by those
// numbers.
const Record kRecords[kBindingCount] = {
    {messageHandlerGetCameraConfiguration,
     handle_answer<zel_ISP2Modem_get_camera_configuration_request_tag, kBindCameraConfiguration>},
    {build_empty<zel_Modem2ISP_get_camera_status_request_tag>, onCameraStatus},
    {build_empty<zel_Modem2ISP_get_camera_sd_card_control_request_tag>, messageHandlerGetCameraSDCard},
    {buildSdCardControl, onSdCardFormat},
    {buildEncryptionPassword, handle_answer<zel_ISP2Modem_get_crypto_password_request_tag, kBindCryptoPassword>},
    {buildDeviceModel, handle_answer<zel_ISP2Modem_get_device_model_request_tag, kBindDeviceModel>},
    {buildVersionRequest, onDeviceVersion},
    {build_empty<zel_Modem2ISP_get_fuel_gauge_values_request_tag>, messageHandlerGetCameraStatus},
    {buildInstantQuery, messageHandlerInstantQuery},
    {buildSetModRebootDone, messageHandler_SetModRebootDone},
    {buildSetDateTime, handle_ack<zel_ISP2Modem_set_rtc_date_time_response_tag, kBindDateTime>},
    {build_empty<zel_Modem2ISP_return_camera_sd_card_control_request_tag>, sdcard_onReturnAck},
    {build_empty<zel_Modem2ISP_set_server_next_action_response_tag>, messageHandlerServerNextAction},
    {messageHandlerSyncStatus, handle_ack<zel_ISP2Modem_send_server_sync_status_response_tag, kBindSyncStatus>},
    {build_empty<zel_Modem2ISP_set_server_sync_type_response_tag>, messageHandlerSyncType},
};

binding_t* records() {
  static binding_t table[kBindingCount];
  // Filled once, even when two threads arrive first together; the table is static, so pointers to
  // its records stay valid.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < kBindingCount; ++i) {
      table[i].builder = kRecords[i].builder;
      table[i].handler = kRecords[i].handler;
    }
  });
  return table;
}

bool has_timer(int number) {
  // Must name the bindings that are subscribed with a period. One left out here would be
  // subscribed with a null timer, and its acknowledgements would do nothing.
  switch (number) {
    case kBindCameraStatus:
    case kBindSdCardControl:
    case kBindFuelGauge:
    case kBindDateTime:
    case kBindReturnSdCard:
    case kBindSyncStatus:
    case kBindModemRebootDone:
    case kBindInstantQuery:
      return true;
    default:
      return false;
  }
}

struct Subscription {
  int number;
  std::uint8_t index;
  std::uint64_t periodMs;  // 0: no timer
  const char* error;
};

// 0, or 1 after logging the failed record's text.
int subscribe_all(const char* tag, const Subscription* list, std::size_t n) {
  // Stops at the first failure; records subscribed before it are not taken back.
  for (std::size_t i = 0; i < n; ++i) {
    const Subscription& s = list[i];
    tarnlib_resend* timer = s.periodMs != 0 ? binding_timer(s.number) : nullptr;
    if (notify_init(binding_record(s.number), s.index, timer, s.periodMs) != ERR_NONE) {
      log_write(tag, LOG_ERROR, "%s", s.error);
      return ERR_PERM;
    }
  }
  return ERR_NONE;
}

}  // namespace

binding_t* binding_record(int number) {
  return number >= 1 && number <= kBindingCount ? &records()[number - 1] : nullptr;
}

tarnlib_resend* binding_timer(int number) { return has_timer(number) ? &g_timers[number] : nullptr; }

int binding_request(int number) {
  tarnlib_resend* t = binding_timer(number);
  // A timer that has no record yet is not passed on; the request is then made without one.
  return notify_request(binding_record(number), t != nullptr && t->record != nullptr ? t : nullptr);
}

int binding_arm(int number) {
  return tarnlib_resendArm(binding_timer(number)) ? ERR_NONE : ERR_PERM;
}

bool binding_acknowledged(int number) {
  tarnlib_resend* t = binding_timer(number);
  // A binding without a timer reads as not acknowledged, whatever the ISP sent.
  return t != nullptr && t->acknowledged.load();
}

int serverSync_initBindings() {
  static const Subscription kList[] = {
      {kBindCameraStatus, kIdxCameraStatus, kLongResendMs, "Unable to subscribe to server get camera status!"},
      {kBindCameraConfiguration, kIdxCameraConfiguration, 0, "Unable to subscribe to server get camera configuration!"},
      {kBindSyncStatus, kIdxServerSyncStatus, kShortResendMs, "Unable to subscribe to server sync status messages!"},
      {kBindNextAction, kIdxServerNextAction, 0, "Unable to subscribe to server next action!"},
      {kBindSyncType, kIdxServerSyncType, 0, "Unable to subscribe to server sync type messages!"},
      {kBindDateTime, kIdxRtcDateTime, kShortResendMs, "Unable to subscribe to rtc date time messages!"},
      {kBindInstantQuery, kIdxInstantQuery, kInstantResendMs, "Unable to subscribe to instant query messages!"},
      {kBindDeviceModel, kIdxDeviceModel, 0, "Unable to subscribe to device model messages!"},
      {kBindFuelGauge, kIdxFuelGauge, kLongResendMs, "Unable to subscribe to server get fuel gauge values!"},
  };
  if (subscribe_all("serverSync", kList, std::size(kList)) != ERR_NONE) {
    log_write("serverSync", LOG_ERROR, "Fail to init server sync bindings");
    return ERR_PERM;
  }
  g_timers[kBindInstantQuery].tries = kInstantResendTries;
  // The date and time go to the camera only with a valid network clock.
  g_timers[kBindDateTime].hold.store(+[] { return !bindings_testSeam().cell_isClockValid(); });
  return ERR_NONE;
}

int sdcard_initBindings() {
  static const Subscription kList[] = {
      {kBindSdCardControl, kIdxSdCardControl, kShortResendMs, "Unable to subscribe to SD card control messages!"},
      {kBindReturnSdCard, kIdxReturnSdCardControl, kShortResendMs, "Unable to subscribe to SD card return messages!"},
      {kBindSdCardFormat, kIdxSdCardFormat, 0, "Unable to subscribe to SD card format messages!"},
  };
  return subscribe_all("sdcard", kList, std::size(kList));
}

int crypto_initBindings() {
  static const Subscription kList[] = {
      {kBindCryptoPassword, kIdxCryptoPassword, 0, "Unable to subscribe to crypto password messages!"},
  };
  return subscribe_all("crypto", kList, std::size(kList));
}

void device_isp_sendRebootDone() {
  // Without a record file there is no reboot to report, and the binding is not even subscribed.
  if (!util_isRegularFile(kModemRebootRecordPath)) return;
  if (notify_init(binding_record(kBindModemRebootDone), kIdxModemRebootDone, binding_timer(kBindModemRebootDone),
                  kLongResendMs) != ERR_NONE) {
    log_write("device_isp", LOG_ERROR, "Unable to subscribe to set modem reboot message!");
    return;
  }
  log_write("device_isp", LOG_DEBUG, "Sending modem reboot done to ISP");
  binding_request(kBindModemRebootDone);
}

void bindings_setSdFormatState(int code) { g_sdFormatState.store(code); }
bool bindings_sdFormatAnswered() { return g_formatAnswered.load(); }
void bindings_clearSdFormatAnswered() { g_formatAnswered.store(false); }

bindings_instantState bindings_instant() {
  std::lock_guard<std::mutex> lock(g_instantMutex);
  return g_instant;
}

void bindings_setGpsQuery(bool on) {
  std::lock_guard<std::mutex> lock(g_instantMutex);
  g_instant.gpsQuery = on;
}

void bindings_reset() {
  {
    std::lock_guard<std::mutex> lock(g_instantMutex);
    g_instant = {kInstantRetries, kQueryUnknown, kRequestNone, false};
  }
  g_formatAnswered.store(false);
  g_sdFormatState.store(5);
  bindings_testSeam() = {};
  for (int n = 1; n <= kBindingCount; ++n) {
    if (tarnlib_resend* t = binding_timer(n)) {
      tarnlib_timerStop(&t->timer);
      t->acknowledged.store(false);
    }
  }
}

BindingsTestSeam& bindings_testSeam() {
  static BindingsTestSeam seam;
  return seam;
}

// ---- builders and handlers named in the header ----

bool messageHandlerSyncStatus(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_send_server_sync_status_request_tag;
  auto& r = m->payload.send_server_sync_status_request;
  BindingsTestSeam& s = bindings_testSeam();
  int status = s.serverSync_getSyncStatus();
  switch (status) {
    case zel_SyncStatus_SEARCHINGSIGNAL:
      r = {0, 0};
      break;
    case zel_SyncStatus_INPROGRESS:
    case zel_SyncStatus_SUCCESSFUL: {
      // Unknown bars (no stable signal yet) go out as 0: the status itself
      // must never be held back, the camera waits for it.
      int b = s.cell_getSignalBars();
      r = {static_cast<std::uint32_t>(status), static_cast<std::uint32_t>(b < 0 ? 0 : b > 5 ? 5 : b)};
      break;
    }
    case zel_SyncStatus_ERROR:
      r = {3, 0};
      break;
    default:
      log_write("messageHandlerSyncStatus", LOG_WARNING, "Sending unknown sync status.");
      r = {4, 0};
      break;
  }
  return true;
}

bool buildInstantQuery(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  int request = bindings_testSeam().selectInstantRequest();
  std::int32_t type = -1;
  bool gps = false;
  switch (request) {
    case 0: type = zel_QueryType_QUERY_CAPTURE_PHOTO; break;
    case 1: type = zel_QueryType_QUERY_CAPTURE_VIDEO; break;
    case 2: type = zel_QueryType_QUERY_FORMATSDCARD; break;
    case 3: type = zel_QueryType_QUERY_PAUSE; break;
    case 4:
    case 7:
    case 8: type = zel_QueryType_QUERY_SYNC; break;
    case 5: type = zel_QueryType_QUERY_FACTORYRESET; break;
    case 6:
      type = zel_QueryType_QUERY_IGNORE;
      gps = true;
      break;
    case kRequestNone: break;
    default:
      log_write("messageHandlerInstantQuery", LOG_CRITICAL, "Received invalid instant query value %d!", request);
      break;
  }
  bool finishGps = false;
  {
    std::lock_guard<std::mutex> lock(g_instantMutex);
    g_instant.lastRequest = request;
    if (gps) g_instant.gpsQuery = true;
    if (type < 0 && g_instant.gpsQuery) {
      g_instant.gpsQuery = false;
      finishGps = true;
    }
  }
  if (type < 0) {
    if (finishGps) {
      bindings_testSeam().serverSync_sendSyncStatus(zel_SyncStatus_SUCCESSFUL);
    }
    return false;
  }
  m->which_payload = zel_Modem2ISP_set_server_instant_query_request_tag;
  m->payload.set_server_instant_query_request.queryType = static_cast<std::uint32_t>(type);
  return true;
}

void messageHandlerInstantQuery(const zel_ISP2Modem* m, std::size_t size, std::uint8_t) {
  if (!handler_ok(m, size, zel_ISP2Modem_set_server_instant_query_response_tag)) return;
  acknowledge(kBindInstantQuery);
  const auto& r = m->payload.set_server_instant_query_response;
  bool processed = r.queryProcessed;
  int request = kRequestNone;
  bool retry = false;
  int retriesLeft = 0;
  {
    std::lock_guard<std::mutex> lock(g_instantMutex);
    bindings_instantState& s = g_instant;
    if (!s.gpsQuery) {
      if (r.queryType != s.lastQueryType) {
        s.retries = kInstantRetries;
      } else {
        s.retries -= 1;
        retry = true;
        retriesLeft = s.retries;
        processed = processed || s.retries <= 0;
      }
      if (processed) s.retries = kInstantRetries;
    }
    request = s.lastRequest;
    s.lastQueryType = r.queryType;
  }
  if (retry) {
    log_write("messageHandlerInstantQuery", LOG_WARNING, "Retry the ISP instant request: %d.", retriesLeft);
    util_sleep(1, 0);
  }
  bindings_testSeam().onInstantRequestResult(request, processed, r.queryResult ? 2 : 1);
  binding_request(kBindInstantQuery);
}

bool buildSetModRebootDone(zel_Modem2ISP* m, std::size_t size) {
  if (!builder_ok(m, size)) return false;
  m->which_payload = zel_Modem2ISP_modem_reboot_done_request_tag;
  auto& r = m->payload.modem_reboot_done_request;
  r.rebooted = true;
  long when = 0;
  int reason = 0;
  std::string path = platform::path(kModemRebootRecordPath);
  bool read = false;
  if (std::FILE* f = std::fopen(path.c_str(), "re")) {
    // The record holds time and reason, for example "1700000000,4". A missing file or fewer than
    // two numbers gives the present time and kRebootReasonOther instead. The file is left for the
    // handler to remove.
    read = std::fscanf(f, "%ld,%d", &when, &reason) == 2;
    std::fclose(f);
  }
  if (!read) {
    when = static_cast<long>(date_now(true));
    reason = kRebootReasonOther;
  }
  r.time = static_cast<std::uint32_t>(when);
  // A reason outside 0 to 9 becomes kRebootReasonOther, while the recorded time is kept.
  r.reason = reason >= 0 && reason <= 9 ? static_cast<std::uint32_t>(reason) : kRebootReasonOther;
  return true;
}
