#include "uplinkd/cloudconfig/cloud_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/fileio.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/decoding.h"

namespace {

constexpr const char* kTag = "config";
constexpr const char* kParserTag = "config_parser";

// Start time of the last pause accepted by config_pauseRequest, kept to recognise a reply that
// repeats it. It is read and written outside config_lock, hence the atomic.
std::atomic<std::int64_t> g_lastPauseStart{0};

// Keys a card file may not set.
constexpr const char* kTrustKeys[] = {"ssl",          "forceFlashIsp",       "forceFlashMcu",
                                      "labMode",      "disableMcuMainStateWDT", "testMcuMainStateWDT"};

// The result is borrowed from its parent and must not be released. A key holding JSON null also
// gives nullptr, so callers that must tell "absent" from "null" ask has() first.
json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v)) return nullptr;
  return v;
}
// True for a key whose value is JSON null as well. The field helpers then store 0, false or an
// empty text for it, where an absent key would leave the field alone.
bool has(json_object* o, const char* key) { return o != nullptr && json_object_object_get_ex(o, key, nullptr); }
// A value of another type counts as absent. Since member() accepts a null parent, lookups can be
// nested without a check at each level, as config_pauseRequest does.
json_object* object_member(json_object* o, const char* key) {
  json_object* v = member(o, key);
  return v != nullptr && json_object_is_type(v, json_type_object) ? v : nullptr;
}

// json-c's own conversions: a numeric text gives its number, another text
// 0; a non-zero number or a non-empty text is true.
std::int32_t as_int(json_object* v) { return json_object_get_int(v); }
bool as_bool(json_object* v) { return json_object_get_boolean(v) != 0; }
// Gives a text even for a missing or null value, so callers can compare or copy without a check.
// The characters belong to the JSON object and last no longer than it does.
const char* as_text(json_object* v) {
  const char* s = v != nullptr ? json_object_get_string(v) : nullptr;
  return s != nullptr ? s : "";
}

// An absent key leaves the field as it was, which lets a partial object change just the settings
// it names. json-c clamps the number to 32 bits before the cast, so 3000000000 arrives here as
// 2147483647.
template <typename T>
void int_field(json_object* o, const char* key, T& field) {
  if (has(o, key)) field = static_cast<T>(as_int(member(o, key)));
}
void bool_field(json_object* o, const char* key, bool& field) {
  if (has(o, key)) field = as_bool(member(o, key));
}
void atomic_field(json_object* o, const char* key, config_atomicBool& field) {
  if (has(o, key)) field = as_bool(member(o, key));
}
// The first `cut` characters of the text (the field holds at least cut + 1).
void text_field(json_object* o, const char* key, char* out, std::size_t size, std::size_t cut) {
  if (!has(o, key)) return;
  // The smaller limit wins, so a cut larger than the array still cannot write past its end. With a
  // cut of 8, "0123456789" is stored as "01234567".
  std::size_t n = std::min(size - 1, cut);
  std::snprintf(out, n + 1, "%s", as_text(member(o, key)));
}
// A text that must fit whole: a longer one is refused, the field kept.
bool whole_text(json_object* o, const char* key, char* out, std::size_t size) {
  if (!has(o, key)) return false;
  const char* t = as_text(member(o, key));
  // The terminator needs a byte too, so a 64-byte field takes at most 63 characters. Cutting is no
  // option here: a shortened host name or key would be a different value, not a shorter one.
  if (std::strlen(t) >= size) {
    log_write(kParserTag, LOG_WARNING, "Refused %s: longer than %zu characters", key, size - 1);
    return false;
  }
  std::snprintf(out, size, "%s", t);
  return true;
}

// Anything but the exact text "AA_LIT" gives 0, including a number, an empty text or null.
std::int32_t battery_type(json_object* v) { return std::strcmp(as_text(v), "AA_LIT") == 0 ? 1 : 0; }

void apply_config(json_object* o, config_t& c, bool fromCard) {
  json_object* n = nullptr;
  if (has(o, "temperatureUnit")) {
    const char* t = as_text(member(o, "temperatureUnit"));
    c.tempUnit[0] = t[0];
    c.tempUnit[1] = '\0';
  }
  if (has(o, "batteryType")) c.batteryType = battery_type(member(o, "batteryType"));
  c.batteryTypeSecondTray =
      has(o, "batteryTypeSecondTray") ? battery_type(member(o, "batteryTypeSecondTray")) : c.batteryType;
  bool_field(o, "capture", c.capture);
  if (has(o, "captureMode")) {
    const char* m = as_text(member(o, "captureMode"));
    for (const char* known : {"photo", "video", "timelapse", "hybrid"}) {
      if (std::strcmp(m, known) == 0) std::snprintf(c.captureMode, sizeof c.captureMode, "%s", known);
    }
  }
  bool_field(o, "cellular", c.cellular);
  if (has(o, "dateFormat")) {
    const char* f = as_text(member(o, "dateFormat"));
    if (std::strcmp(f, "mdy") == 0 || std::strcmp(f, "dmy") == 0) {
      std::snprintf(c.dateFormat, sizeof c.dateFormat, "%s", f);
    } else {
      log_write(kParserTag, LOG_WARNING, "Received unknown dateFormat value: %s", f);
    }
  }
  std::int32_t keepAlive = has(o, "keepAliveInterval") ? as_int(member(o, "keepAliveInterval")) : 4;
  c.keepAliveInterval = keepAlive >= 1 && keepAlive <= 20 ? keepAlive : 4;
  if (json_object* image = object_member(o, "image")) {
    if ((n = object_member(image, "jpegOptim")) != nullptr) {
      int_field(n, "dayTargetSize", c.image.jpegOptim.dayTargetSize);
      int_field(n, "nightTargetSize", c.image.jpegOptim.nightTargetSize);
      int_field(n, "triggerSize", c.image.jpegOptim.triggerSize);
    }
    if ((n = object_member(image, "quality")) != nullptr) {
      if (has(n, "qFactorDay")) c.image.quality.qFactorDay = config_qFactor(as_int(member(n, "qFactorDay")));
      if (has(n, "qFactorNight")) c.image.quality.qFactorNight = config_qFactor(as_int(member(n, "qFactorNight")));
      int_field(n, "resizeMethod", c.image.quality.resizeMethod);
    }
    if ((n = object_member(image, "transmit")) != nullptr) {
      int_field(n, "maxSize", c.image.transmit.maxSize);
      int_field(n, "minSize", c.image.transmit.minSize);
      int_field(n, "maxHDSize", c.image.transmit.maxHDSize);
      int_field(n, "minHDSize", c.image.transmit.minHDSize);
      int_field(n, "maxHDVideoSize", c.image.transmit.maxHDVideoSize);
      int_field(n, "minHDVideoSize", c.image.transmit.minHDVideoSize);
    }
  }
  atomic_field(o, "instantMode", c.instantMode);
  if ((n = object_member(o, "pauseCamera")) != nullptr) {
    if (has(n, "startTime")) c.pauseCamera.startTime = static_cast<std::int32_t>(util_jsonToTime(member(n, "startTime"), true));
    int_field(n, "duration", c.pauseCamera.duration);
  }
  int_field(o, "minimumSDCardFreeSpaceMB", c.minimumSDCardFreeSpaceMB);
  int_field(o, "motionDelay", c.motionDelay);
  atomic_field(o, "gps", c.gps);
  atomic_field(o, "qLocator", c.qLocator);
  int_field(o, "multiShot", c.multiShot);
  if (has(o, "quality")) {
    const char* q = as_text(member(o, "quality"));
    if (std::strncmp(q, "normal", 8) == 0 || std::strncmp(q, "high", 8) == 0) {
      std::snprintf(c.quality, sizeof c.quality, "%s", q);
    } else {
      log_write(kParserTag, LOG_WARNING, "Received unknown quality value: %s", q);
    }
  }
  if ((n = object_member(o, "sensitivity")) != nullptr) {
    text_field(n, "level", c.sensitivity.level, sizeof c.sensitivity.level, 8);
    int_field(n, "high", c.sensitivity.high);
    int_field(n, "medium", c.sensitivity.medium);
    int_field(n, "low", c.sensitivity.low);
  }
  int_field(o, "smallPicWidth", c.smallPicWidth);
  if (!fromCard) {
    if (!has(o, "ssl")) {
      std::snprintf(c.apiHost, sizeof c.apiHost, "%s", config_getDefaultApiHost());
    } else if (json_object* ssl = object_member(o, "ssl"); ssl != nullptr && has(ssl, "host")) {
      const char* host = as_text(member(ssl, "host"));
      if (std::strlen(host) < sizeof c.apiHost && config_isValidApiHost(host)) {
        std::snprintf(c.apiHost, sizeof c.apiHost, "%s", host);
      } else {
        log_write(kParserTag, LOG_WARNING, "Refused API host: not a host name with an optional port");
      }
    }
  }
  int_field(o, "timeFormat", c.timeFormat);
  int_field(o, "timeLapse", c.timelapseDelay);
  bool_field(o, "transmitAuto", c.transmitAuto);
  int_field(o, "transmitFreq", c.transmitFreq);
  if ((n = object_member(o, "transmitTime")) != nullptr) {
    int_field(n, "hour", c.transmitTime.hour);
    int_field(n, "minute", c.transmitTime.minute);
  }
  bool_field(o, "transmitUser", c.transmitUser);
  int_field(o, "videoLength", c.videoLength);
  if ((n = object_member(o, "warningLED")) != nullptr) {
    bool_field(n, "active", c.warningLED.active);
    if (json_object* d = object_member(n, "durationController")) {
      int_field(d, "duration", c.warningLED.duration);
      int_field(d, "maxTimeMultiplicator", c.warningLED.maxTimeMultiplicator);
    }
    text_field(n, "pattern", c.warningLED.pattern, sizeof c.warningLED.pattern, 11);
    text_field(n, "closingMechanism", c.warningLED.closingMechanism, sizeof c.warningLED.closingMechanism, 11);
  }
  if (!has(o, "formatSdCard")) {
    c.formatSdCard = {true, true};
  } else if ((n = object_member(o, "formatSdCard")) != nullptr) {
    bool_field(n, "validation_active", c.formatSdCard.validation_active);
    bool_field(n, "sdformat_active", c.formatSdCard.sdformat_active);
  }
  text_field(o, "irIntensity", c.irIntensity, sizeof c.irIntensity, 7);
  text_field(o, "wdLEDStatus", c.wdLEDStatus, sizeof c.wdLEDStatus, 18);
  int_field(o, "logSizeMultiplier", c.logSizeMultiplier);
  bool_field(o, "logPrintLineNumber", c.logPrintLineNumber);
  if (has(o, "logLevel")) {
    const char* level = as_text(member(o, "logLevel"));
    int length = static_cast<int>(std::strlen(level));
    log_write(kTag, LOG_DEBUG, "%s Setting logLevel to %s, len=%d", "config_setConfigObject", level, length);
    string2severity(level, static_cast<std::size_t>(length));
    c.logLevel = log_getLevel();
  } else {
    c.logLevel = log_getLevel();
    log_write(kTag, LOG_DEBUG, "%s Leaving logLevel to %d", "config_setConfigObject", static_cast<int>(c.logLevel));
  }
  if (has(o, "detectionSchedule")) {
    std::memset(c.detectionSchedule, 0, sizeof c.detectionSchedule);
    config_parseDetectionSchedule(member(o, "detectionSchedule"), c.detectionSchedule);
  }
  if ((n = object_member(o, "signalThreshold")) != nullptr) {
    int_field(n, "dbThreshold3G", c.signalThreshold.dbThreshold3G);
    int_field(n, "dbDelta3G", c.signalThreshold.dbDelta3G);
    int_field(n, "dbThresholdLTE", c.signalThreshold.dbThresholdLTE);
    int_field(n, "dbDeltaLTE", c.signalThreshold.dbDeltaLTE);
    int_field(n, "normThreshold", c.signalThreshold.normThreshold);
    int_field(n, "normDelta", c.signalThreshold.normDelta);
  }
  if (!fromCard) {
    bool_field(o, "forceFlashIsp", c.forceFlashIsp);
    bool_field(o, "forceFlashMcu", c.forceFlashMcu);
    bool_field(o, "disableMcuMainStateWDT", c.disableMcuMainStateWDT);
    bool_field(o, "testMcuMainStateWDT", c.testMcuMainStateWDT);
    bool_field(o, "labMode", c.labMode);
  }
  if (has(o, "encryption")) {
    bool next = as_bool(member(o, "encryption"));
    if (cloudConfig_testSeam().config_startDecoding(c.encryption, next) == 0) {
      log_write(kTag, LOG_INFO, "Encryption config changed to decryption. Process starting");
    }
    c.encryption = next;
  }
  int_field(o, "decryptionMaxTime", c.decryptionMaxTime);
  if (has(o, "batteryProtections")) {
    // The parser leaves the record as it was when an element is bad; a copy
    // keeps that true whatever the parser does.
    config_batteryProtections parsed = c.batteryProtections;
    if (config_parseBatteryProtections(member(o, "batteryProtections"), &parsed) == ERR_NONE) {
      c.batteryProtections = parsed;
    } else {
      log_write(kParserTag, LOG_WARNING, "batteryProtections refused; the previous ones are kept");
    }
  }
}

// The changed flag is raised only for a text that was stored; a refused one leaves both text and
// flag alone. There is no comparison with the old text, so receiving the same PEM again also
// raises it.
void pem_field(json_object* o, const char* key, config_tlsFile& f) {
  if (!has(o, key)) return;
  if (whole_text(o, key, f.pem, f.capacity)) f.changed = true;
}

// Each key stands on its own: a text that is too long is refused by whole_text while the remaining
// keys are still applied.
void apply_iot(json_object* o, config_t& c) {
  whole_text(o, "endpoint", c.endpoint, sizeof c.endpoint);
  if (json_object* thing = object_member(o, "thing")) whole_text(thing, "thingName", c.thingName, sizeof c.thingName);
  whole_text(o, "publish", c.pub, sizeof c.pub);
  whole_text(o, "subscribe", c.sub, sizeof c.sub);
  int_field(o, "connectTimeout", c.connectTimeout);
  int_field(o, "minRetryInterval", c.minRetryInterval);
  int_field(o, "maxRetryInterval", c.maxRetryInterval);
  int_field(o, "maxInFlightMessages", c.maxInFlightMessages);
  if (json_object* cert = object_member(o, "cert")) {
    pem_field(cert, "certificatePem", c.clientCert);
    if (json_object* pair = object_member(cert, "keyPair")) pem_field(pair, "PrivateKey", c.clientKey);
  }
  pem_field(o, "ca", c.serverCa);
}

// A config that is missing or no object is turned down before anything changes, even if iot is
// valid. An iot value that is no object is ignored and the config still applied.
int apply(json_object* config, json_object* iot, bool fromCard) {
  if (config == nullptr || !json_object_is_type(config, json_type_object)) return ERR_INVALID;
  auto lock = config_lock();
  // Parsing works on this copy, so the live record stays as it was until every key has been
  // handled. It also carries over the fields the JSON does not mention.
  auto next = std::make_unique<config_t>(*config_get());
  apply_config(config, *next, fromCard);
  if (iot != nullptr && json_object_is_type(iot, json_type_object)) apply_iot(iot, *next);
  // The order matters: saving and the TLS check take no argument and work from the live record, so
  // the new one has to be in place first.
  config_set(*next);
  config_saveToFile();
  config_recomputeTlsValid();
  return ERR_NONE;
}

// The request file's text (at most kConfigRequestMax bytes): 0; 2 when
// it is not a regular file; 61 unreadable; 14 longer than the limit.
int read_request(const char* devicePath, std::string* text) {
  // O_NOFOLLOW refuses a symbolic link as the final name, and O_NONBLOCK keeps the open from
  // hanging if the name turns out to be a FIFO. The type is then checked on the open descriptor,
  // so it concerns the very file that is read.
  platform::UniqueFd fd(::open(platform::path(devicePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return ERR_NOENT;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_NOENT;
  // One byte more than the limit, so an oversized file can be noticed: 4096 bytes pass, while a
  // longer file fills all 4097 and gives ERR_RANGE. The loop is needed because a read may return
  // less than asked.
  char buf[kConfigRequestMax + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = fileio_read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) return ERR_NODATA;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kConfigRequestMax) return ERR_RANGE;
  text->assign(buf, got);
  return ERR_NONE;
}

// Reports no result: an unreadable or empty file is passed over silently, and one that is too long
// or has no config object gets a warning. A text that is not JSON gives a null root, which ends in
// that same warning.
void apply_request(const char* devicePath) {
  std::string text;
  int rc = read_request(devicePath, &text);
  if (rc == ERR_RANGE) {
    log_write(kTag, LOG_WARNING, "%s is longer than %zu bytes: not applied", devicePath, kConfigRequestMax);
    return;
  }
  if (rc != ERR_NONE || text.empty()) return;
  json_object* root = json_tokener_parse(text.c_str());
  json_object* config = object_member(root, "config");
  if (config == nullptr) {
    log_write(kTag, LOG_WARNING, "%s holds no configuration object: not applied", devicePath);
  } else {
    if (has(root, "iot")) log_write(kTag, LOG_WARNING, "Refused from the SD card: %s", "iot");
    // These loops only tell the user why a setting had no effect; the refusal itself comes from
    // passing nullptr and true to apply below.
    for (const char* key : kTrustKeys) {
      if (has(config, key)) log_write(kTag, LOG_WARNING, "Refused from the SD card: %s", key);
    }
    log_write(kTag, LOG_DEBUG, "Config file content: %s",
              json_object_to_json_string_ext(config, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    apply(config, nullptr, true);
  }
  // Releases the whole tree; config is borrowed from root, so it must not be used after this.
  json_object_put(root);
}

}  // namespace

// Reads the name up to the first character outside the allowed set, which must be the end or a
// colon. "host:8443" passes; ":80" fails for lack of a name, "host:" for lack of digits and
// "host:70000" for its range.
bool config_isValidApiHost(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  const char* p = host;
  while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') ++p;
  if (p == host) return false;
  if (*p == '\0') return true;
  if (*p != ':') return false;
  ++p;
  int digits = 0;
  long port = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) port = port * 10 + (*p - '0');
  // The test for the end of the text refuses anything after the port, such as a path: "host:80/x"
  // fails.
  return *p == '\0' && digits >= 1 && digits <= 5 && port >= 1 && port <= 65535;
}

int config_setConfigObject(json_object* config, json_object* iot) { return apply(config, iot, false); }

int config_readSdRequest() {
  auto lock = config_lock();
  // CONFIG.REQ goes first and is removed even when its content was refused, so a bad file is not
  // tried at every call. While it exists CONFIGPR.REQ is not looked at; that one stays on the card
  // and is applied again each time. The lock spans both reading and removal.
  if (util_isRegularFile(kConfigRequestOnce)) {
    apply_request(kConfigRequestOnce);
    util_deleteFile(kConfigRequestOnce);
  } else if (util_isRegularFile(kConfigRequestAlways)) {
    apply_request(kConfigRequestAlways);
  }
  return ERR_NONE;
}

json_object* config_pauseRequest(json_object* reply) {
  json_object* pause = object_member(object_member(reply, "requests"), "pauseCamera");
  json_object* execute = member(pause, "execute");
  // Only the JSON value true counts; the text "true" or the number 1 leaves the reply as it came.
  if (execute == nullptr || !json_object_is_type(execute, json_type_boolean) || !json_object_get_boolean(execute)) {
    return reply;
  }
  std::int64_t start = 0;
  if (has(pause, "startTime")) {
    start = util_jsonToTime(member(pause, "startTime"), false);
    // The cloud may repeat a request in several replies; the same start time a second time is
    // dropped here. A request without startTime skips this test, uses 0 as its start and is
    // accepted each time.
    if (start == g_lastPauseStart.load()) return reply;
  }
  std::int32_t duration = has(pause, "duration") ? as_int(member(pause, "duration")) : 0;
  g_lastPauseStart.store(start);
  json_object* config = object_member(reply, "config");
  if (config != nullptr) {
    json_object* merged = json_object_new_object();
    json_object_object_add(merged, "startTime", json_object_new_int64(start));
    json_object_object_add(merged, "duration", json_object_new_int(duration));
    // Adding replaces a pauseCamera already in the config object and hands merged over to it, so
    // merged is not released here. The pause reaches the record when the caller applies that
    // config object.
    json_object_object_add(config, "pauseCamera", merged);
    return reply;
  }
  // Only the pause: the absent-key rules of a whole config object must not run.
  json_object* value = json_object_new_int64(start);
  {
    auto lock = config_lock();
    config_t* c = config_get();
    // The time goes through the same conversion as in apply_config, which takes a JSON value; that
    // is why start is wrapped in one above. This edits the live record directly, so the change and
    // its save share one lock.
    c->pauseCamera.startTime = static_cast<std::int32_t>(util_jsonToTime(value, true));
    c->pauseCamera.duration = duration;
    config_saveToFile();
  }
  json_object_put(value);
  return reply;
}

CloudConfigTestSeam::CloudConfigTestSeam() : config_startDecoding(::config_startDecoding) {}

CloudConfigTestSeam& cloudConfig_testSeam() {
  static CloudConfigTestSeam seam;
  return seam;
}

void cloudConfig_resetForTest() {
  g_lastPauseStart.store(0);
  cloudConfig_testSeam() = {};
}
