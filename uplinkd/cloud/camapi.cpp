#include "uplinkd/cloud/camapi.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/cloud/curl_helper.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/commands/camapi_requests.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/decoding.h"
#include "uplinkd/files/file_helper.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/status/location.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTag = "camapi";
constexpr std::size_t kUrlLimit = 2048;
constexpr std::size_t kTokenLimit = 64;
constexpr int kAttempts = 9;
// Seconds camapi_sync waits at most for the processing of its MQTT reply
// (the commands it carries wait up to 300 s for the ISP).
constexpr int kMqttReplyWaitS = 330;
constexpr int kDailyGpsSeconds = 280;
// The card's states as the ISP reports them: not yet known, with the ISP.
constexpr int kSdStateUnknown = 4;
constexpr int kSdStateWithIsp = 1;
constexpr int kCardWaits = 5;
constexpr int kUploadWatchdogSeconds = 10;

// Raised by camapi_sendCameraDocument before it sends. camapi_sync polls it after an MQTT publish,
// and camapi_processInstant uses it to tell an awaited reply from a late one.
std::atomic<bool> g_exchangeActive{false};
std::atomic<bool> g_moreFilesPending{false};
std::atomic<std::int64_t> g_retrySleepMs{5000};
std::atomic<bool> g_commandsInitialised{false};
// The sync type of MQTT messages (4 until the server sync has one).
std::atomic<std::int32_t> g_instantSyncType{4};
// The rest of TRANSMIT still to be listed in this synchronisation.
std::vector<fileEntry> g_transmitList;
// The last putCamera of this thread reached the cloud (2xx or published).
thread_local bool t_delivered = false;

void retry_sleep() { platform::sleep_ms(g_retrySleepMs.load()); }

// The card's state, -1 when it could not be read.
int card_state() {
  int state = -1;
  return sdcard_getState(&state) == 0 ? state : -1;
}

// The daily synchronisation's own work: the MQTT keep-alive and the position.
void daily_work() {
  CamapiTestSeam& s = camapi_testSeam();
  std::fprintf(stderr, "[CAMAPI] Processing sync type = SYNCTYPE_DAILY\n");
  if (config_isInstantModeEnabled() && s.mqtt_isConfigured() && !s.mqtt_isStopped()) {
    if (s.mqtt_keepAlive() != 0)
      log_write(kTag, LOG_WARNING, "Failed to send a MQTT Keep-alive during the daily sync");
  }
  log_write(kTag, LOG_INFO, "Daily sync entering ManageGPSAcquisition()");
  s.acquireGpsPosition(kDailyGpsSeconds);
  log_write(kTag, LOG_INFO, "Daily sync completed ManageGPSAcquisition()");
}

// Before the uploads: the card, once the ISP has told its state.
void wait_for_card() {
  CamapiTestSeam& s = camapi_testSeam();
  for (int i = 0; i < kCardWaits && s.sdcard_getState() == kSdStateUnknown; ++i) {
    log_write(kTag, LOG_DEBUG, "Wait for sd card to be ready before camapi_doSync");
    std::fprintf(stderr, "[CAMAPI] SDCard not ready yet\n");
    platform::sleep_ms(2000);
  }
  if (s.sdcard_getState() == kSdStateWithIsp) {
    s.sdcard_request(false);
    platform::sleep_ms(5000);
  }
}

// Accepts 1 to 64 printable characters, which keeps line breaks and other control characters out
// of the stored token.
bool valid_token(const char* t) {
  std::size_t n = std::strlen(t);
  if (n == 0 || n > kTokenLimit) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isprint(static_cast<unsigned char>(t[i])) == 0) return false;
  return true;
}

// The token URL, or the camera URL when `camera`.
std::string api_url(bool camera) {
  std::string host = config_getApiHost();
  if (!camapi_isValidApiHost(host)) {
    log_write(kTag, LOG_ERROR, "API host is not a host[:port]");
    return "";
  }
  char buf[kUrlLimit];
  int n = camera ? std::snprintf(buf, sizeof buf, "https://%s/camapi/v3/camera/%s", host.c_str(), modem_getImei())
                 : std::snprintf(buf, sizeof buf, "https://%s/camapi/v3/token/%s", host.c_str(), modem_getImei());
  // A cut-off URL would end in an incomplete IMEI, so a result that does not fit becomes "", which
  // callers treat as failure.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return buf;
}

}  // namespace

CamapiTestSeam::CamapiTestSeam()
    : data_stopCall(::data_stopCall),
      cell_isClockValid(::cell_isClockValid),
      statusReport(::statusReport),
      mqtt_isStopped(::mqtt_isStopped),
      mqtt_isStopRequested(::mqtt_isStopRequested),
      mqtt_send(::mqtt_send),
      mqtt_isConfigured(::mqtt_isConfigured),
      mqtt_keepAlive(::mqtt_keepAlive),
      mqtt_reconnect(::mqtt_reconnect),
      acquireGpsPosition(::acquireGpsPosition),
      gpsManager_stop(::gpsManager_stop),
      sdcard_getState(card_state),
      sdcard_request(::sdcard_request),
      setWatchdogTimeout(::commands_watchdog),
      config_setConfigObject(::config_setConfigObject),
      camapi_processUpdate(::camapi_processUpdate),
      camapiRequests_processPreviews(::camapiRequests_processPreviews) {}

CamapiTestSeam& camapi_testSeam() {
  static CamapiTestSeam seam;
  return seam;
}

bool camapi_isExchangeActive() { return g_exchangeActive.load(); }
bool camapi_isMoreFilesPending() { return g_moreFilesPending.load(); }
void camapi_setRetrySleepMs(std::int64_t ms) { g_retrySleepMs.store(ms); }

// Checks the host before it goes into the URL. Characters such as '/' or '@' fail the name loop,
// so the setting cannot change the path or add credentials. "host" and "host:8443" pass; "host:",
// "host:0" and "host:70000" do not.
bool camapi_isValidApiHost(const std::string& host) {
  std::size_t colon = host.find(':');
  std::string name = host.substr(0, colon);
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') return false;
  if (colon == std::string::npos) return true;
  std::string port = host.substr(colon + 1);
  // Five digits at most keep strtol far from overflow. A second colon ends up in `port` and fails
  // the digit check below.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  long p = std::strtol(port.c_str(), nullptr, 10);
  return p >= 1 && p <= 65535;
}

void camapi_onCurlFatal() {
  log_write(kTag, LOG_CRITICAL, "Curl: unrecoverable error; closing dataCall");
  camapi_testSeam().data_stopCall();
}

int camapi_getToken() {
  std::string url = api_url(false);
  if (url.empty()) {
    log_write(kTag, LOG_ERROR, "Error while creating get token endpoint string: buffer is too small");
    return ERR_INVALID;
  }
  json_object* reply = nullptr;
  int r = curlHelper_getJson(url.c_str(), &reply);
  // 1 means that a JSON reply arrived, whatever its HTTP status, so the status is checked
  // separately. ERR_AGAIN makes camapi_sync try again, while the ERR_COMM at the end stops it.
  if (r == 1) {
    long code = curlHelper_getHttpCode();
    json_object* token = nullptr;
    int result = ERR_AGAIN;
    if (code >= 200 && code <= 299 && json_object_object_get_ex(reply, "token", &token) &&
        json_object_is_type(token, json_type_string) && valid_token(json_object_get_string(token))) {
      config_setS3Token(json_object_get_string(token));
      log_write(kTag, LOG_INFO, "Get token success");
      result = ERR_NONE;
    } else {
      log_write(kTag, LOG_ERROR, "Get token failed: -1");
    }
    // The token text belongs to `reply`, so the release has to follow its last use.
    json_object_put(reply);
    return result;
  }
  if (r == 0) {
    log_write(kTag, LOG_ERROR, "Get token failed: %s", curlHelper_lastErrorText());
    return ERR_AGAIN;
  }
  log_write(kTag, LOG_ERROR, "Get token failed: Fatal CURL error");
  return ERR_COMM;
}

std::string camapi_cameraUrl() { return api_url(true); }

int putCamera(camapiContext& context, json_object* document) {
  if (document == nullptr) return ERR_INVALID;
  log_write(kTag, LOG_DEBUG, "PUT (sending data to server): %s\r\n",
            json_object_to_json_string_ext(document, JSON_C_TO_STRING_PLAIN));
  if (!json_object_is_type(document, json_type_object) || json_object_object_length(document) == 0) return ERR_NONE;
  CamapiTestSeam& s = camapi_testSeam();
  t_delivered = false;
  context.sentOverMqtt = !s.mqtt_isStopped();
  lowPowerMode_allowSleep(false);
  if (context.sentOverMqtt) {
    int r = s.mqtt_send(document, context);
    if (r != 0) {
      log_write(kTag, LOG_WARNING, "PUT: Send results failed: MQTT error %d", r);
      return ERR_COMM;
    }
    t_delivered = true;
    std::fprintf(stderr, "Published an MQTT object\n\n");
    return ERR_NONE;
  }
  if (config_getS3Token().empty() && camapi_getToken() != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Unable to get token");
    return ERR_PERM;
  }
  if (!curlHelper_isReady() && curlHelper_init(camapi_onCurlFatal) != 0)
    log_write(kTag, LOG_ERROR, "Unable to initialize curl");
  std::string url = camapi_cameraUrl();
  if (url.empty()) return ERR_INVALID;
  json_object* reply = nullptr;
  std::string token = config_getS3Token();
  int r = curl_http_put_JSON(url.c_str(), &reply, document, token.c_str());
  long code = r == 1 || r == 0 ? curlHelper_getHttpCode() : 0;
  if (r == 1 && code >= 200 && code <= 299) {
    t_delivered = true;
    if (context.processReply) {
      camapiContext next{false, context.syncType, false, false};
      return camapi_processServerReply(next, reply);
    }
    json_object_put(reply);
    return ERR_NONE;
  }
  log_write(kTag, LOG_ERROR, "curl_http_put_JSON ret failed; ret: %d, httpcode: %ld\n", r, code);
  json_object_put(reply);
  if (r < 0) return ERR_COMM;  // the transfer never ran
  if (code == 0) {
    g_exchangeActive.store(false);
    // No response to the camera document: the cloud is unreachable, so the
    // synchronisation is over; the caller reports it as failed.
    if (context.processReply) {
      lowPowerMode_setRequestPowerSave(true);
    }
    return ERR_COMM;
  }
  if (code == 401 || code == 403) {
    log_write(kTag, LOG_WARNING, "Reset token");
    config_setS3Token("");
    config_saveToFile();
    return ERR_ACCES;
  }
  if (code < 400) {
    log_write(kTag, LOG_ERROR, "HTTP PUT camera failed: %s", curlHelper_lastErrorText());
    log_write(kTag, LOG_ERROR, "HTPP PUT camera failed: Curl fatal error: %d", r);
  }
  return ERR_COMM;
}

namespace {

// Adds up to `limit` prepared transmit files to `uploads`.
void list_transmit(json_object* uploads, int limit) {
  // Each entry leaves the list before it is decoded, so an undecodable file is passed over without
  // using up the limit. With a limit of 2 and files A (undecodable), B, C and D, B and C are
  // offered and D stays in the list.
  while (!g_transmitList.empty() && limit > 0) {
    fileEntry entry = g_transmitList.front();
    g_transmitList.erase(g_transmitList.begin());
    if (fileHelper_decodeFiles(kTransmitFolder, entry) != 0) continue;
    json_object* e = json_object_new_object();
    json_object_object_add(e, "name", json_object_new_string(entry.name.c_str()));
    json_object_object_add(e, "size", json_object_new_int64(entry.size));
    if (fileHelper_parsePictName(entry.name)) {
      log_write(kTag, LOG_DEBUG, "File %s is of type \"Picture\"", entry.name.c_str());
    } else if (fileHelper_parseTgzName(entry.name)) {
      log_write(kTag, LOG_DEBUG, "File %s is of type \"Video Package\"", entry.name.c_str());
      std::int64_t hd = 0;
      // For a video package, the size of the matching MP4 recording is offered along with the
      // package's own; without a match the field is left out.
      int r = image_helper_findPictures(kDcimFolder, entry.name, entry.time, "MP4", nullptr, &hd);
      if (r == 0)
        json_object_object_add(e, "hdVideoSize", json_object_new_int64(hd));
      else
        log_write(kTag, LOG_WARNING, "Could not find HD version of file %s. Return code %d", entry.name.c_str(), r);
    } else {
      // Only logged: the file is still offered, with its name and size.
      log_write(kTag, LOG_WARNING, "File %s is of unknown type", entry.name.c_str());
    }
    // The array takes over `e`, so it is not released here.
    json_object_array_add(uploads, e);
    --limit;
  }
}

}  // namespace

int camapi_sendCameraDocument(camapiContext& context) {
  CamapiTestSeam& s = camapi_testSeam();
  json_object* doc = json_object_new_object();
  if (doc == nullptr) return ERR_INVALID;
  s.statusReport(doc);
  if (context.syncType != 0) {
    g_moreFilesPending.store(false);
    if (config_isAutoTransmitEnabled()) {
      if (fileHelper_analyzeFolder(kTransmitFolder, g_transmitList) != 0) {
        g_transmitList.clear();
        log_write(kTag, LOG_WARNING, "Failed to get list of files to transmit");
      }
      json_object* uploads = json_object_new_array();
      list_transmit(uploads, context.syncType == 3 ? 1 : config_getUploadPictureCount());
      if (context.syncType == 3) g_transmitList.clear();
      if (json_object_array_length(uploads) > 0) {
        log_write(kTag, LOG_INFO, "Files (%d) to upload: %s", static_cast<int>(json_object_array_length(uploads)),
                  json_object_to_json_string_ext(uploads, JSON_C_TO_STRING_PLAIN));
        json_object_object_add(doc, "uploads", uploads);
      } else {
        json_object_put(uploads);
      }
      g_moreFilesPending.store(!g_transmitList.empty());
    } else {
      fileHelper_removeFiles(kTransmitFolder);
    }
  }
  // Request resets, cleared only once the document was delivered.
  std::int32_t bits = config_getRequestUpdateReset();
  static const struct {
    std::int32_t bit;
    const char* name;
  } kResets[] = {{1, "update"}, {8, "updateSim"}, {2, "log"}, {4, "updateModem"}};
  std::int32_t reported = 0;
  json_object* requests = nullptr;
  for (const auto& r : kResets) {
    if ((bits & r.bit) == 0) continue;
    if (requests == nullptr) requests = json_object_new_object();
    json_object* reset = json_object_new_object();
    json_object_object_add(reset, "execute", json_object_new_boolean(0));
    json_object_object_add(requests, r.name, reset);
    reported |= r.bit;
  }
  if (requests != nullptr) json_object_object_add(doc, "requests", requests);
  g_exchangeActive.store(true);
  int result = putCamera(context, doc);
  json_object_put(doc);
  // A reply that could not be processed still means the cloud has the document.
  if (reported != 0 && t_delivered) config_clearRequestUpdateReset(reported);
  return result;
}

int camapi_processServerReply(const camapiContext& context, json_object* reply) {
  CamapiTestSeam& s = camapi_testSeam();
  json_object* config = nullptr;
  if (json_object_object_get_ex(reply, "config", &config))
    log_write(kTag, LOG_INFO, "objConfig from Server: %s\r\n", camapiRequests_redactedText(config).c_str());
  camapiRequests_getRequests(reply);
  camapiRequests_getUploads(reply);
  bool commands = cameraCommands_prepareIsp(reply, kCmdNone);
  if (commands) {
    fileHelper_setInterrupt(1);
    reply = config_pauseRequest(reply);
  }
  if (json_object_object_get_ex(reply, "config", &config)) {
    config_removeTestMcuWdt(config);
    json_object* iot = nullptr;
    if (context.instant) json_object_object_get_ex(reply, "iot", &iot);
    std::int32_t keepAlive = config_getKeepAliveInterval();
    s.config_setConfigObject(config, iot);
    if (context.instant && config_getKeepAliveInterval() != keepAlive) {
      log_write(kTag, LOG_DEBUG, "Received MQTT keep alive update. New interval: %d",
                static_cast<int>(config_getKeepAliveInterval()));
      s.mqtt_reconnect();
    }
  }
  if (commands) {
    cameraCommands_notifyIsp();
    if (cameraCommands_processRequests() == ERR_NONE) {
      mqtt_setBusy(1);
    } else {
      cameraCommands_markDone();
    }
  }
  json_object* requests = nullptr;
  camapi_postAction postAction = nullptr;
  if (json_object_object_get_ex(reply, "requests", &requests)) {
    std::string url = camapi_cameraUrl();
    std::string token = config_getS3Token();
    s.camapi_processUpdate(url.c_str(), requests, token.c_str(), &postAction);
    json_object* results = json_object_new_object();
    if (cameraCommands_buildResults(results) == ERR_NONE) {
      camapiContext resultsContext{false, context.syncType, false, false};
      putCamera(resultsContext, results);
    }
    json_object_put(results);
  }
  if (postAction != nullptr) {
    postAction();
    json_object_put(reply);
    g_exchangeActive.store(false);
    return ERR_NONE;
  }
  cameraCommands_init();
  g_commandsInitialised.store(true);
  std::fprintf(stderr, "[CAMAPI] Processing uploads...\n");
  json_object* uploads = nullptr;
  int sent = 0;
  int uploadResult = 0;
  if (!json_object_object_get_ex(reply, "uploads", &uploads) || !json_object_is_type(uploads, json_type_array) ||
      json_object_array_length(uploads) == 0) {
    log_write(kTag, LOG_INFO, "Nothing to upload");
  } else {
    int n = static_cast<int>(json_object_array_length(uploads));
    log_write(kTag, LOG_INFO, "Picture to upload: %d", n);
    std::fprintf(stderr, "[CAMAPI] Uploading %d pictures to cloud\n", n);
    wait_for_card();
    uploadResult = s.camapiRequests_processPreviews(uploads, &sent);
    if (uploadResult == 0)
      config_raiseUploadPictureCount(sent);
    else
      config_setUploadPictureCount(sent);
  }
  log_write(kTag, LOG_INFO, "Number of files sent: %d", sent);
  s.setWatchdogTimeout(kUploadWatchdogSeconds);
  json_object_put(reply);
  if (context.instant && (context.syncType == 0 || sent == 0 || !g_moreFilesPending.load())) g_exchangeActive.store(false);
  if (uploadResult != 0) {
    g_exchangeActive.store(false);
    return uploadResult;
  }
  std::fprintf(stderr, "[CAMAPI] Completed processing uploads\n");
  return ERR_NONE;
}

// Reports a single setting to the cloud as {"config": {key: value}}. It uses sync type 0 and
// ignores the content of the reply.
int camapi_putConfigFlag(const char* key, bool value) {
  if (key == nullptr) return ERR_PERM;
  json_object* doc = json_object_new_object();
  json_object* config = json_object_new_object();
  json_object_object_add(config, key, json_object_new_boolean(value ? 1 : 0));
  json_object_object_add(doc, "config", config);
  camapiContext context{false, 0, false, false};
  int r = putCamera(context, doc);
  // `doc` owns `config`, so this one release frees both.
  json_object_put(doc);
  return r;
}

int camapi_sync(std::int32_t syncType) {
  if (syncType > 3 || syncType < 0) {
    log_write(kTag, LOG_WARNING, "Invalid sync type: %d", static_cast<int>(syncType));
    return ERR_INVALID;
  }
  CamapiTestSeam& s = camapi_testSeam();
  if (curlHelper_init(camapi_onCurlFatal) != 0) log_write(kTag, LOG_ERROR, "Unable to initialize curl");
  if (!g_commandsInitialised.exchange(true)) cameraCommands_init();
  int result = ERR_COMM;  // no attempt reached the cloud
  bool overMqtt = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::fprintf(stderr, "[CAMAPI] Starting cloud synchronization\n");
    if (mqtt_isKeepAliveInProgress()) {
      std::fprintf(stderr, "[CAMAPI] Detected keep-alive in progress, skip cloud sync\n");
      g_exchangeActive.store(false);
      result = ERR_NONE;
      break;
    }
    if (!data_isConnected()) {
      result = ERR_NETDOWN;
      retry_sleep();
      continue;
    }
    if (config_getS3Token().empty()) {
      result = camapi_getToken();
      if (result != ERR_NONE) {
        retry_sleep();
        if (result == ERR_AGAIN) continue;
        break;
      }
    }
    if (attempt <= 2 && !s.cell_isClockValid()) {
      result = ERR_AGAIN;
      retry_sleep();
      continue;
    }
    if (syncType == 2) daily_work();
    if (serverSync_isStatusPending()) {
      log_write(kTag, LOG_INFO, "Waiting for ISP to send status data. Max %d seconds", 15);
      for (int i = 0; i < 16 && serverSync_isStatusPending(); ++i) platform::sleep_ms(1000);
    }
    // The first document and, while transmit files remain, the next ones.
    camapiContext context{false, syncType, false, true};
    result = camapi_sendCameraDocument(context);
    while (result == ERR_NONE && syncType != 0 && g_moreFilesPending.load() && !context.sentOverMqtt) {
      log_write(kTag, LOG_DEBUG, "More picture in queue. Re-calling putCamera");
      context = camapiContext{false, syncType, false, true};
      result = camapi_sendCameraDocument(context);
    }
    overMqtt = context.sentOverMqtt;
    if (result == ERR_NONE || result == ERR_ACCES) break;
    retry_sleep();
    if (result != ERR_AGAIN) break;
  }
  // The reply to a document published over MQTT is processed on the MQTT
  // thread (its uploads and commands included): the synchronisation lasts
  // until it is done, or the publish time-out gave its empty reply, or MQTT
  // went down by itself. Bounded, so that a lost flag cannot hold the sync.
  if (result == ERR_NONE && overMqtt) {
    for (int waited = 0; waited < kMqttReplyWaitS && g_exchangeActive.load(); ++waited) {
      if (s.mqtt_isStopped() && !s.mqtt_isStopRequested()) break;
      platform::sleep_ms(1000);
    }
  }
  log_write(kTag, LOG_INFO, "CamAPI synchronization completed");
  s.gpsManager_stop();
  curlHelper_cleanup();
  log_write(kTag, LOG_INFO, "Checking for config file for executing the sdcard config in priority over backend");
  if (config_readSdRequest() != 0) log_write(kTag, LOG_ERROR, "SD Card config file invalid");
  return result;
}

int camapi_processInstant(json_object* message, bool* onHold) {
  std::int32_t expected = 4;
  if (g_instantSyncType.load() == 4) g_instantSyncType.compare_exchange_strong(expected, serverSync_getSyncType());
  if (curlHelper_init(camapi_onCurlFatal) != 0) log_write(kTag, LOG_ERROR, "Unable to initialize curl");
  log_write(kTag, LOG_DEBUG, "Start of processing Json");
  bool commands = cameraCommands_parseRequests(message, kCmdNone);
  int result = ERR_NONE;
  if (!commands && !g_exchangeActive.load() && !g_moreFilesPending.load()) {
    std::fprintf(stderr, "sync done already.. not doing it again\n\n");
    json_object_put(message);
  } else if (commands && lowPowerMode_isSleepAllowed()) {
    std::fprintf(stderr, "Regular event in process. Instant request on hold\n\n");
    if (onHold != nullptr) *onHold = true;
    json_object_put(message);
  } else {
    camapiContext context{true, g_instantSyncType.load(), false, false};
    result = camapi_processServerReply(context, message);
  }
  curlHelper_cleanup();
  return result;
}

// Returns 1 when the message held commands and they were passed on to the ISP preparation,
// otherwise 0. Unlike camapi_processInstant, it does not release the message.
int camapi_instantRequest(json_object* message, int skip, const std::uint32_t* /*callerRecord*/) {
  if (!cameraCommands_parseRequests(message, skip)) return 0;
  cameraCommands_prepareIsp(message, skip);
  return 1;
}
