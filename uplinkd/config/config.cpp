#include "uplinkd/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/devroot.h"
#include "platform/fd.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/fileio.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/config_json.h"

#ifndef UPLINKD_DEFAULT_API_HOST
#define UPLINKD_DEFAULT_API_HOST "api.kestcam.com"
#endif

namespace {

constexpr const char* kTag = "config";
constexpr const char* kCertMarker = "-----BEGIN CERTIFICATE-----";
constexpr const char* kRsaKeyMarker = "-----BEGIN RSA PRIVATE KEY-----";

std::recursive_mutex g_mutex;
config_t g_config{};
std::atomic<bool> g_defaultsSet{false};
std::atomic<bool> g_loaded{false};
// Read by the log module under its own mutex: never through g_mutex.
std::atomic<int> g_logSizeMultiplier{1};

void copy_text(char* out, std::size_t size, const char* text) {
  std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

void tls_reset(config_tlsFile& f, const char* path, std::size_t capacity) {
  f.valid = false;
  f.path = path;
  f.capacity = capacity;
  f.pem[0] = '\0';
  f.changed = false;
}

void set_defaults(config_t& c) {
  c.capture = false;
  copy_text(c.captureMode, sizeof c.captureMode, "photo");
  c.cellular = true;
  copy_text(c.tempUnit, sizeof c.tempUnit, "F");
  copy_text(c.dateFormat, sizeof c.dateFormat, "mdy");
  c.motionDelay = 10;
  copy_text(c.apiHost, sizeof c.apiHost, UPLINKD_DEFAULT_API_HOST);
  c.gps = true;
  c.qLocator = false;
  c.instantMode = false;
  c.minimumSDCardFreeSpaceMB = 100;
  c.multiShot = 1;
  c.batteryType = 0;
  c.batteryTypeSecondTray = 0;
  copy_text(c.quality, sizeof c.quality, "normal");
  c.requestUpdateReset = 0;
  copy_text(c.sensitivity.level, sizeof c.sensitivity.level, "medium");
  c.sensitivity.high = 9;
  c.sensitivity.medium = 20;
  c.sensitivity.low = 35;
  c.smallPicWidth = 720;
  c.s3token[0] = '\0';
  c.timeFormat = 12;
  c.timelapseDelay = 3600;
  c.transmitAuto = true;
  c.transmitFreq = 6;
  c.transmitTime = {0, 0};
  c.transmitUser = true;
  c.uploadPictureCount = 50;
  c.videoLength = 15;
  c.logSizeMultiplier = 1;
  c.logLevel = 6;
  c.logPrintLineNumber = false;
  std::memset(c.detectionSchedule, 0, sizeof c.detectionSchedule);
  c.endpoint[0] = c.thingName[0] = c.pub[0] = c.sub[0] = '\0';
  c.keepAliveInterval = 4;
  c.connectTimeout = 20;
  c.minRetryInterval = 1;
  c.maxRetryInterval = 900;
  c.maxInFlightMessages = 20;
  tls_reset(c.clientCert, kClientCertPath, 2048);
  tls_reset(c.clientKey, kClientKeyPath, 2048);
  tls_reset(c.serverCa, kServerCaPath, 8192);
  c.image.jpegOptim = {50, 50, 60};
  c.image.quality = {50, 50, 1};
  c.image.transmit = {500, 1, 100000, 5, 500000, 50};
  c.signalThreshold = {-101, 3, -101, 3, 25, 10};
  c.forceFlashIsp = false;
  c.forceFlashMcu = false;
  c.disableMcuMainStateWDT = false;
  c.testMcuMainStateWDT = false;
  c.warningLED.active = false;
  c.warningLED.duration = 15;
  c.warningLED.maxTimeMultiplicator = 5;
  copy_text(c.warningLED.pattern, sizeof c.warningLED.pattern, "solid");
  copy_text(c.warningLED.closingMechanism, sizeof c.warningLED.closingMechanism, "singleCycle");
  c.pauseCamera = {0, 0};
  c.labMode = false;
  c.encryption = false;
  c.decryptionMaxTime = 120;
  c.formatSdCard = {true, true};
  copy_text(c.irIntensity, sizeof c.irIntensity, "lowglow");
  copy_text(c.wdLEDStatus, sizeof c.wdLEDStatus, "blinking_disabled");
  std::memset(&c.batteryProtections, 0, sizeof c.batteryProtections);
}

// ---- reading the file ----

// 0 with the whole file in *text; 2 no file; 13 cannot open; 14 above the
// limit; 61 read error.
int read_whole(const char* devicePath, std::string* text) {
  platform::UniqueFd fd(::open(platform::path(devicePath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? ERR_NOENT : ERR_ACCES;
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = fileio_read(fd.get(), buf, sizeof buf);
    if (n < 0) return ERR_NODATA;
    if (n == 0) return ERR_NONE;
    if (text->size() + static_cast<std::size_t>(n) > kConfigFileMax) return ERR_RANGE;
    text->append(buf, static_cast<std::size_t>(n));
  }
}

int clamp_picture_count(std::int64_t v) {
  if (v < 1 || v > 50) return 50;
  return v < 5 ? 5 : static_cast<int>(v);
}


using namespace configjson;

void apply_file(json_object* root, config_t& c, const config_t& d) {
  json_object* o = nullptr;
  std::int64_t i = 0;
  get_text_or(root, "tempUnit", c.tempUnit, sizeof c.tempUnit, d.tempUnit);
  get_int_or(root, "batteryType", c.batteryType, d.batteryType);
  get_int_or(root, "batteryTypeSecondTray", c.batteryTypeSecondTray, d.batteryTypeSecondTray);
  get_text(root, "s3token", c.s3token, sizeof c.s3token);
  get_int_or(root, "requestUpdateReset", c.requestUpdateReset, d.requestUpdateReset);
  c.uploadPictureCount = get_int(root, "uploadPictureCount", &i) ? clamp_picture_count(i) : 50;
  get_bool_or(root, "capture", c.capture, d.capture);
  get_text_or(root, "captureMode", c.captureMode, sizeof c.captureMode, d.captureMode);
  c.cellular = true;
  get_text_or(root, "dateFormat", c.dateFormat, sizeof c.dateFormat, d.dateFormat);
  get_bool_or(root, "forceFlashIsp", c.forceFlashIsp, d.forceFlashIsp);
  get_bool_or(root, "forceFlashMcu", c.forceFlashMcu, d.forceFlashMcu);
  bool b = false;
  c.gps = get_bool(root, "gps", &b) ? b : static_cast<bool>(d.gps);
  c.qLocator = get_bool(root, "qLocator", &b) ? b : static_cast<bool>(d.qLocator);
  if (get_object(root, "image", &o)) {
    json_object* n = nullptr;
    if (get_object(o, "jpegOptim", &n)) {
      get_int(n, "dayTargetSize", c.image.jpegOptim.dayTargetSize);
      get_int(n, "nightTargetSize", c.image.jpegOptim.nightTargetSize);
      get_int(n, "triggerSize", c.image.jpegOptim.triggerSize);
    }
    if (get_object(o, "quality", &n)) {
      if (get_int(n, "qFactorDay", &i)) c.image.quality.qFactorDay = config_qFactor(i);
      if (get_int(n, "qFactorNight", &i)) c.image.quality.qFactorNight = config_qFactor(i);
      get_int(n, "resizeMethod", c.image.quality.resizeMethod);
    }
    if (get_object(o, "transmit", &n)) {
      get_int(n, "maxSize", c.image.transmit.maxSize);
      get_int(n, "minSize", c.image.transmit.minSize);
      get_int(n, "maxHDSize", c.image.transmit.maxHDSize);
      get_int(n, "minHDSize", c.image.transmit.minHDSize);
      get_int(n, "maxHDVideoSize", c.image.transmit.maxHDVideoSize);
      get_int(n, "minHDVideoSize", c.image.transmit.minHDVideoSize);
    }
  }
  bool instant = get_bool(root, "instantMode", &b) ? b : static_cast<bool>(d.instantMode);
  if (instant != static_cast<bool>(c.instantMode)) log_write(kTag, LOG_INFO, "Setting instant mode to: %d", instant);
  c.instantMode = instant;
  get_int(root, "minimumSDCardFreeSpaceMB", c.minimumSDCardFreeSpaceMB);
  get_int(root, "motionDelay", c.motionDelay);
  get_int_or(root, "multiShot", c.multiShot, d.multiShot);
  get_text_or(root, "quality", c.quality, sizeof c.quality, d.quality);
  if (get_object(root, "sensitivity", &o)) {
    get_int(o, "high", c.sensitivity.high);
    get_int(o, "medium", c.sensitivity.medium);
    get_int(o, "low", c.sensitivity.low);
    get_text(o, "level", c.sensitivity.level, sizeof c.sensitivity.level);
  } else {
    c.sensitivity = d.sensitivity;
  }
  get_int_or(root, "smallPicWidth", c.smallPicWidth, d.smallPicWidth);
  if (get_object(root, "ssl", &o)) get_text(o, "host", c.apiHost, sizeof c.apiHost);
  get_int_or(root, "timeFormat", c.timeFormat, d.timeFormat);
  get_int_or(root, "timelapseDelay", c.timelapseDelay, d.timelapseDelay);
  get_bool_or(root, "transmitAuto", c.transmitAuto, d.transmitAuto);
  get_int_or(root, "transmitFreq", c.transmitFreq, d.transmitFreq);
  if (get_object(root, "transmitTime", &o)) {
    get_int(o, "hour", c.transmitTime.hour);
    get_int(o, "minute", c.transmitTime.minute);
  }
  get_bool_or(root, "transmitUser", c.transmitUser, d.transmitUser);
  get_int_or(root, "videoLength", c.videoLength, d.videoLength);
  std::memset(c.detectionSchedule, 0, sizeof c.detectionSchedule);
  json_object* array = nullptr;
  if (json_object_object_get_ex(root, "detectionSchedule", &array) && json_object_is_type(array, json_type_array)) {
    config_parseDetectionSchedule(array, c.detectionSchedule);
  }
  get_int_or(root, "logSizeMultiplier", c.logSizeMultiplier, d.logSizeMultiplier);
  get_int_or(root, "logLevel", c.logLevel, d.logLevel);
  log_setLevel(c.logLevel);
  if (get_object(root, "warningLED", &o)) {
    get_bool_or(o, "active", c.warningLED.active, d.warningLED.active);
    json_object* n = nullptr;
    if (get_object(o, "durationController", &n)) {
      get_int_or(n, "duration", c.warningLED.duration, d.warningLED.duration);
      get_int_or(n, "maxTimeMultiplicator", c.warningLED.maxTimeMultiplicator, d.warningLED.maxTimeMultiplicator);
    }
    get_text_or(o, "pattern", c.warningLED.pattern, sizeof c.warningLED.pattern, d.warningLED.pattern);
    get_text_or(o, "closingMechanism", c.warningLED.closingMechanism, sizeof c.warningLED.closingMechanism,
                d.warningLED.closingMechanism);
  }
  if (get_object(root, "formatSdCard", &o)) {
    get_bool_or(o, "validation_active", c.formatSdCard.validation_active, d.formatSdCard.validation_active);
    get_bool_or(o, "sdformat_active", c.formatSdCard.sdformat_active, d.formatSdCard.sdformat_active);
  }
  get_bool_or(root, "encryption", c.encryption, d.encryption);
  get_int_or(root, "decryptionMaxTime", c.decryptionMaxTime, d.decryptionMaxTime);
  get_text(root, "endpoint", c.endpoint, sizeof c.endpoint);
  get_text(root, "thingName", c.thingName, sizeof c.thingName);
  get_text(root, "pub", c.pub, sizeof c.pub);
  get_text(root, "sub", c.sub, sizeof c.sub);
  get_int_or(root, "keepAliveInterval", c.keepAliveInterval, d.keepAliveInterval);
  get_int(root, "connectTimeout", c.connectTimeout);
  get_int(root, "minRetryInterval", c.minRetryInterval);
  get_int(root, "maxRetryInterval", c.maxRetryInterval);
  get_int(root, "maxInFlightMessages", c.maxInFlightMessages);
  if (get_object(root, "signalThreshold", &o)) {
    auto& s = c.signalThreshold;
    const auto& ds = d.signalThreshold;
    get_int_or(o, "dbThreshold3G", s.dbThreshold3G, ds.dbThreshold3G);
    get_int_or(o, "dbDelta3G", s.dbDelta3G, ds.dbDelta3G);
    get_int_or(o, "dbThresholdLTE", s.dbThresholdLTE, ds.dbThresholdLTE);
    get_int_or(o, "dbDeltaLTE", s.dbDeltaLTE, ds.dbDeltaLTE);
    s.normThreshold = get_int(o, "normThreshold", &i) ? util_clamp(0, static_cast<std::int32_t>(i), 25) : ds.normThreshold;
    s.normDelta = get_int(o, "normDelta", &i) ? util_clamp(0, static_cast<std::int32_t>(i), 10) : ds.normDelta;
  }
  if (get_object(root, "pauseCamera", &o)) {
    json_object* start = nullptr;
    std::time_t epoch = 0;
    if (json_object_object_get_ex(o, "startTime", &start) && json_object_is_type(start, json_type_string) &&
        date_parse(json_object_get_string(start), &epoch) == ERR_NONE) {
      c.pauseCamera.startTime = static_cast<std::int32_t>(epoch);
    }
    get_int(o, "duration", c.pauseCamera.duration);
  }
  get_text_or(root, "irIntensity", c.irIntensity, sizeof c.irIntensity, d.irIntensity);
  get_text_or(root, "wdLEDStatus", c.wdLEDStatus, sizeof c.wdLEDStatus, d.wdLEDStatus);
  if (json_object_object_get_ex(root, "batteryProtections", &array)) {
    config_parseBatteryProtections(array, &c.batteryProtections);
  }
}

// The file's JSON without the secrets, for the log.
std::string loggable(json_object* root) {
  if (root == nullptr) return "(not a JSON object)";
  json_object* copy = nullptr;
  if (json_object_deep_copy(root, &copy, nullptr) != 0 || copy == nullptr) return "(unreadable)";
  for (const char* key : {"s3token", "ssl", "endpoint", "thingName"}) json_object_object_del(copy, key);
  std::string text = json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(copy);
  return text;
}

void recompute_valid(config_t& c) {
  c.clientCert.valid = util_fileContains(c.clientCert.path, kCertMarker);
  c.serverCa.valid = util_fileContains(c.serverCa.path, kCertMarker);
  c.clientKey.valid = util_fileContains(c.clientKey.path, kRsaKeyMarker);
}

// ---- writing ----

json_object* build_json(const config_t& c) {
  json_object* root = json_object_new_object();
  auto add = [](json_object* o, const char* key, json_object* v) { json_object_object_add(o, key, v); };
  auto str = [](const char* s) { return json_object_new_string(s); };
  auto num = [](std::int64_t v) { return json_object_new_int64(v); };
  auto flag = [](bool v) { return json_object_new_boolean(v); };
  add(root, "tempUnit", str(c.tempUnit));
  add(root, "batteryType", num(c.batteryType));
  add(root, "batteryTypeSecondTray", num(c.batteryTypeSecondTray));
  add(root, "s3token", str(c.s3token));
  add(root, "requestUpdateReset", num(c.requestUpdateReset));
  add(root, "uploadPictureCount", num(c.uploadPictureCount));
  add(root, "capture", flag(c.capture));
  add(root, "captureMode", str(c.captureMode));
  add(root, "dateFormat", str(c.dateFormat));
  add(root, "forceFlashIsp", flag(c.forceFlashIsp));
  add(root, "forceFlashMcu", flag(c.forceFlashMcu));
  add(root, "gps", flag(c.gps));
  add(root, "qLocator", flag(c.qLocator));
  json_object* image = json_object_new_object();
  json_object* jpeg = json_object_new_object();
  add(jpeg, "dayTargetSize", num(c.image.jpegOptim.dayTargetSize));
  add(jpeg, "nightTargetSize", num(c.image.jpegOptim.nightTargetSize));
  add(jpeg, "triggerSize", num(c.image.jpegOptim.triggerSize));
  add(image, "jpegOptim", jpeg);
  json_object* quality = json_object_new_object();
  add(quality, "qFactorDay", num(c.image.quality.qFactorDay));
  add(quality, "qFactorNight", num(c.image.quality.qFactorNight));
  add(quality, "resizeMethod", num(c.image.quality.resizeMethod));
  add(image, "quality", quality);
  json_object* transmit = json_object_new_object();
  add(transmit, "maxSize", num(c.image.transmit.maxSize));
  add(transmit, "minSize", num(c.image.transmit.minSize));
  add(transmit, "maxHDSize", num(c.image.transmit.maxHDSize));
  add(transmit, "minHDSize", num(c.image.transmit.minHDSize));
  add(transmit, "maxHDVideoSize", num(c.image.transmit.maxHDVideoSize));
  add(transmit, "minHDVideoSize", num(c.image.transmit.minHDVideoSize));
  add(image, "transmit", transmit);
  add(root, "image", image);
  add(root, "instantMode", flag(c.instantMode));
  add(root, "minimumSDCardFreeSpaceMB", num(c.minimumSDCardFreeSpaceMB));
  add(root, "motionDelay", num(c.motionDelay));
  add(root, "multiShot", num(c.multiShot));
  add(root, "quality", str(c.quality));
  json_object* sens = json_object_new_object();
  add(sens, "high", num(c.sensitivity.high));
  add(sens, "medium", num(c.sensitivity.medium));
  add(sens, "low", num(c.sensitivity.low));
  add(sens, "level", str(c.sensitivity.level));
  add(root, "sensitivity", sens);
  add(root, "smallPicWidth", num(c.smallPicWidth));
  json_object* ssl = json_object_new_object();
  add(ssl, "host", str(c.apiHost));
  add(root, "ssl", ssl);
  add(root, "timeFormat", num(c.timeFormat));
  add(root, "timelapseDelay", num(c.timelapseDelay));
  add(root, "transmitAuto", flag(c.transmitAuto));
  add(root, "transmitFreq", num(c.transmitFreq));
  json_object* tt = json_object_new_object();
  add(tt, "hour", num(c.transmitTime.hour));
  add(tt, "minute", num(c.transmitTime.minute));
  add(root, "transmitTime", tt);
  add(root, "transmitUser", flag(c.transmitUser));
  add(root, "videoLength", num(c.videoLength));
  json_object* schedule = json_object_new_array();
  config_detectionScheduleToJson(schedule, c.detectionSchedule);
  add(root, "detectionSchedule", schedule);
  add(root, "logSizeMultiplier", num(c.logSizeMultiplier));
  add(root, "logLevel", num(c.logLevel));
  json_object* led = json_object_new_object();
  add(led, "active", flag(c.warningLED.active));
  json_object* dc = json_object_new_object();
  add(dc, "duration", num(c.warningLED.duration));
  add(dc, "maxTimeMultiplicator", num(c.warningLED.maxTimeMultiplicator));
  add(led, "durationController", dc);
  add(led, "pattern", str(c.warningLED.pattern));
  add(led, "closingMechanism", str(c.warningLED.closingMechanism));
  add(root, "warningLED", led);
  json_object* sd = json_object_new_object();
  add(sd, "validation_active", flag(c.formatSdCard.validation_active));
  add(sd, "sdformat_active", flag(c.formatSdCard.sdformat_active));
  add(root, "formatSdCard", sd);
  add(root, "encryption", flag(c.encryption));
  add(root, "decryptionMaxTime", num(c.decryptionMaxTime));
  add(root, "endpoint", str(c.endpoint));
  add(root, "thingName", str(c.thingName));
  add(root, "pub", str(c.pub));
  add(root, "sub", str(c.sub));
  add(root, "keepAliveInterval", num(c.keepAliveInterval));
  add(root, "connectTimeout", num(c.connectTimeout));
  add(root, "minRetryInterval", num(c.minRetryInterval));
  add(root, "maxRetryInterval", num(c.maxRetryInterval));
  add(root, "maxInFlightMessages", num(c.maxInFlightMessages));
  json_object* st = json_object_new_object();
  add(st, "dbThreshold3G", num(c.signalThreshold.dbThreshold3G));
  add(st, "dbDelta3G", num(c.signalThreshold.dbDelta3G));
  add(st, "dbThresholdLTE", num(c.signalThreshold.dbThresholdLTE));
  add(st, "dbDeltaLTE", num(c.signalThreshold.dbDeltaLTE));
  add(st, "normThreshold", num(c.signalThreshold.normThreshold));
  add(st, "normDelta", num(c.signalThreshold.normDelta));
  add(root, "signalThreshold", st);
  json_object* pause = json_object_new_object();
  char when[32];
  if (date_formatUtc(c.pauseCamera.startTime, when, sizeof when) == ERR_NONE) add(pause, "startTime", str(when));
  add(pause, "duration", num(c.pauseCamera.duration));
  add(root, "pauseCamera", pause);
  add(root, "irIntensity", str(c.irIntensity));
  add(root, "wdLEDStatus", str(c.wdLEDStatus));
  json_object* prot = json_object_new_array();
  config_batteryProtectionsToJson(prot, &c.batteryProtections);
  add(root, "batteryProtections", prot);
  return root;
}

// Owner-only atomic write of a device path: 0 or errno.
int write_private(const char* devicePath, const char* text) {
  std::string host = platform::path(devicePath);
  if (platform::write_file_atomic(host.c_str(), text, std::strlen(text), 0600) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

void commit(const config_t& next) {
  g_config = next;
  g_logSizeMultiplier.store(next.logSizeMultiplier);
}

void flag_request_reset(std::int32_t bits, int how) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::int32_t& v = g_config.requestUpdateReset;
    v = how == 0 ? (v ^ bits) : how > 0 ? (v | bits) : (v & ~bits);
  }
  config_saveToFile();
}

template <std::size_t N>
std::string copy_out(const char (config_t::*field)[N]) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return std::string(g_config.*field);
}

template <typename T>
T read_field(T config_t::*field) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return g_config.*field;
}

// The file's path while it holds what it should; otherwise null.
const char* valid_path(config_tlsFile config_t::*file) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const config_tlsFile& f = g_config.*file;
  return f.valid ? f.path : nullptr;
}

void clear_force_flash(bool config_t::*field, const char* key, bool value) {
  bool current = read_field(field);
  if (value < current) {
    if (config_testSeam().camapi_putConfigFlag(key, false) != 0) log_write(kTag, LOG_ERROR, "Unable to disable %s", key);
  }
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_config.*field = value;
}

}  // namespace

// ---- life cycle ----

void config_setDefaults() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  set_defaults(g_config);
  g_logSizeMultiplier.store(g_config.logSizeMultiplier);
  g_defaultsSet.store(true);
}

int config_load() {
  log_setSizeMultiplierSource(config_getLogSizeMultiplier);
  if (!g_defaultsSet.load()) config_setDefaults();
  std::string text;
  int rc = read_whole(kConfigPath, &text);
  if (rc == ERR_NOENT) {
    log_write(kTag, LOG_WARNING, "No persisted config, using default values\n");
    {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      log_setLevel(g_config.logLevel);  // the defaults' level, as a file would set it
    }
    config_saveToFile();
  } else {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto next = std::make_unique<config_t>(g_config);
    auto defaults = std::make_unique<config_t>();
    set_defaults(*defaults);
    json_object* root = nullptr;
    if (rc == ERR_NONE) {
      root = json_tokener_parse(text.c_str());
      if (root != nullptr && !json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        root = nullptr;
      }
    } else {
      log_write(kTag, LOG_ERROR, "Config file unreadable or above %zu bytes: %s", kConfigFileMax,
                errorToString(rc));
    }
    if (rc != ERR_NONE || text.empty()) {
      // An empty file changes nothing; neither does one that cannot be read
      // (and it is not replaced by the defaults).
    } else {
      json_object* empty = json_object_new_object();
      apply_file(root != nullptr ? root : empty, *next, *defaults);
      json_object_put(empty);
      commit(*next);
    }
    std::string shown = loggable(root);
    log_write(kTag, LOG_INFO, "Persisted config read: %.3500s", shown.c_str());
    json_object_put(root);
  }
  char env[16];
  if (config_getEnvironment(env)) log_write(kTag, LOG_INFO, "Environment: %s", env);
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    recompute_valid(g_config);
  }
  g_loaded.store(true);
  return ERR_NONE;
}

int config_saveToFile() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  json_object* root = build_json(g_config);
  std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(root);
  int err = write_private(kConfigPath, text.c_str());
  if (err != 0) {
    int code = errnoToError(err);
    log_write(kTag, LOG_ERROR, "Unable write config file: %s : Error %i, %s\n", kConfigPath, code,
              errorToString(code));
    return code;
  }
  for (config_tlsFile* f : {&g_config.clientCert, &g_config.clientKey, &g_config.serverCa}) {
    if (!f->changed) continue;
    int e = write_private(f->path, f->pem);
    if (e != 0) {
      // Kept for the next save: the PEM text is the only copy.
      log_write(kTag, LOG_ERROR, "Unable to write %s: %s", f->path, std::strerror(e));
      continue;
    }
    f->changed = false;
  }
  return ERR_NONE;
}

int config_factoryReset() {
  g_defaultsSet.store(false);
  config_setDefaults();
  config_testSeam().config_readSdRequest();
  return config_saveToFile();
}

config_t* config_get() { return &g_config; }

std::unique_lock<std::recursive_mutex> config_lock() { return std::unique_lock<std::recursive_mutex>(g_mutex); }

config_t config_copy() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return g_config;
}

std::uint8_t config_qFactor(std::int64_t v) {
  std::uint8_t q = static_cast<std::uint8_t>(v);
  if (q == 0) return 1;
  return q > 100 ? 100 : q;
}

void config_set(const config_t& next) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  commit(next);
}

void config_recomputeTlsValid() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  recompute_valid(g_config);
}

// ---- accessors ----

bool config_isCellularEnabled() {
  for (int i = 0; i < 10 && !g_loaded.load(); ++i) util_sleep(1, 0);
  return read_field(&config_t::cellular);
}
bool config_isInstantModeEnabled() { return g_config.instantMode; }
bool config_isQLocatorEnabled() { return g_config.qLocator; }
bool config_isGpsEnabled() { return g_config.gps; }
bool config_isAutoTransmitEnabled() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return g_config.transmitUser && g_config.transmitAuto;
}
std::string config_getApiHost() { return copy_out(&config_t::apiHost); }
const char* config_getDefaultApiHost() { return UPLINKD_DEFAULT_API_HOST; }
std::string config_getS3Token() { return copy_out(&config_t::s3token); }
void config_setS3Token(const char* token) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::snprintf(g_config.s3token, sizeof g_config.s3token, "%.64s", token != nullptr ? token : "");
}
int config_getTempUnit() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return std::strcmp(g_config.tempUnit, "C") == 0 ? 1 : 2;
}
std::int32_t config_getUploadPictureCount() { return read_field(&config_t::uploadPictureCount); }
void config_setUploadPictureCount(std::int32_t n) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_config.uploadPictureCount = util_clamp(5, n, 50);
}
void config_raiseUploadPictureCount(std::int32_t n) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::int32_t raised = n > INT32_MAX - 5 ? INT32_MAX : n + 5;
  g_config.uploadPictureCount = util_clamp(5, std::max(raised, g_config.uploadPictureCount), 50);
}
std::int32_t config_getRequestUpdateReset() { return read_field(&config_t::requestUpdateReset); }
void config_setRequestUpdateReset(std::int32_t bits) { flag_request_reset(bits, 0); }
void config_raiseRequestUpdateReset(std::int32_t bits) { flag_request_reset(bits, 1); }
void config_clearRequestUpdateReset(std::int32_t bits) { flag_request_reset(bits, -1); }
std::string config_getMqttEndpoint() { return copy_out(&config_t::endpoint); }
std::string config_getThingName() { return copy_out(&config_t::thingName); }
std::string config_getPublishTopic() { return copy_out(&config_t::pub); }
std::string config_getSubscribeTopic() { return copy_out(&config_t::sub); }
std::int32_t config_getKeepAliveInterval() { return read_field(&config_t::keepAliveInterval); }
std::int32_t config_getConnectTimeout() { return read_field(&config_t::connectTimeout); }
std::int32_t config_getMinRetryInterval() { return read_field(&config_t::minRetryInterval); }
std::int32_t config_getMaxRetryInterval() { return read_field(&config_t::maxRetryInterval); }
std::int32_t config_getMaxInFlightMessages() { return read_field(&config_t::maxInFlightMessages); }
const char* config_getClientCertPath() { return valid_path(&config_t::clientCert); }
const char* config_getClientKeyPath() { return valid_path(&config_t::clientKey); }
const char* config_getServerCaPath() { return valid_path(&config_t::serverCa); }
int config_getLogSizeMultiplier() { return g_defaultsSet.load() ? g_logSizeMultiplier.load() : 20; }
std::int32_t config_getNormThreshold() {
  return util_clamp(0, read_field(&config_t::signalThreshold).normThreshold, 25);
}
std::int32_t config_getNormDelta() { return util_clamp(0, read_field(&config_t::signalThreshold).normDelta, 10); }
std::int64_t config_getPauseStartLocal() {
  // From the record: a re-read of the whole file here would undo what the
  // cloud changed in memory and rewrite texts other threads are reading.
  std::int64_t start = read_field(&config_t::pauseCamera).startTime;
  // An offset outside the world's zones (99 while the network gave none)
  // counts as 0.
  int hours = config_testSeam().getUtcOffsetHours();
  if (hours < -12 || hours > 14) hours = 0;
  return start + 3600 * static_cast<std::int64_t>(hours);
}
std::int64_t config_jsonToInt64(json_object* value) { return util_jsonToTime(value, false); }
bool config_getForceFlashIsp() { return read_field(&config_t::forceFlashIsp); }
bool config_getForceFlashMcu() { return read_field(&config_t::forceFlashMcu); }
void config_clearForceFlashIsp(bool value) { clear_force_flash(&config_t::forceFlashIsp, "forceFlashIsp", value); }
void config_clearForceFlashMcu(bool value) { clear_force_flash(&config_t::forceFlashMcu, "forceFlashMcu", value); }
std::uint32_t config_forceFlashFlags() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return (g_config.forceFlashIsp ? 1u : 0u) | (g_config.forceFlashMcu ? 2u : 0u);
}
bool config_isDisableMcuWdt() { return read_field(&config_t::disableMcuMainStateWDT); }
bool config_isTestMcuWdt() { return read_field(&config_t::testMcuMainStateWDT); }
bool config_isLabMode() { return read_field(&config_t::labMode); }
std::int32_t config_getDecryptionMaxTime() { return read_field(&config_t::decryptionMaxTime); }
bool config_isBatteryProtectionEnabled() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const auto& p = g_config.batteryProtections;
  for (std::int32_t i = 0; i < p.count && i < static_cast<std::int32_t>(kConfigBatteryProtections); ++i) {
    if (p.entries[i].enabled) return true;
  }
  return false;
}
void config_removeTestMcuWdt(json_object* object) {
  if (object != nullptr && json_object_object_get_ex(object, "testMcuMainStateWDT", nullptr)) {
    json_object_object_del(object, "testMcuMainStateWDT");
  }
}

bool config_getEnvironment(char* buffer) {
  if (buffer == nullptr) return false;
  std::string host = config_getApiHost();
  const char* env = nullptr;
  if (host.find(UPLINKD_DEFAULT_API_HOST) != std::string::npos) {
    env = "Prod";
  } else if (host.find("-staging") != std::string::npos) {
    env = "Staging";
  } else if (host.find("-dev") != std::string::npos || host.find(".dev") != std::string::npos) {
    env = "Dev";
  }
  std::strcpy(buffer, env != nullptr ? env : "Unknown");
  return env != nullptr;
}

ConfigTestSeam& config_testSeam() {
  static ConfigTestSeam seam;
  return seam;
}

void config_resetForTest() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_defaultsSet.store(false);
  g_loaded.store(false);
  set_defaults(g_config);
}
