// The configuration record of uplinkd (config_t), its persisted file
// "/etc/uplinkd_conf.json" (one line of JSON, mode 0600, written atomically)
// and the three TLS files of the MQTT connection.
//
// One record exists for the life of the process, guarded by one mutex:
// every accessor below takes it, texts are copied out; config_get() gives
// the record itself to code that holds config_lock() while it reads.
// config_copy() returns a consistent copy. gps, qLocator and instantMode
// are atomic bytes besides.
//
// The UTC offset, the cloud's config flag PUT and the SD card request file
// are calls into the cellular, cloud and cloud configuration modules
// (through config_testSeam()).
#pragma once

#include <json-c/json.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "uplinkd/cell/timezone.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/cloudconfig/cloud_config.h"

inline constexpr const char* kConfigPath = "/etc/uplinkd_conf.json";
inline constexpr const char* kClientCertPath = "/etc/iot-client-cert.crt";
inline constexpr const char* kClientKeyPath = "/etc/iot-client-key.pem";
inline constexpr const char* kServerCaPath = "/etc/iot-server-ca.crt";
// Largest configuration file read; a longer one is refused (not cut).
inline constexpr std::size_t kConfigFileMax = 64 * 1024;

inline constexpr std::size_t kConfigScheduleEntries = 28;
inline constexpr std::size_t kConfigBatteryProtections = 10;

// requestUpdateReset bits.
enum : std::int32_t {
  kResetUpdate = 1,
  kResetLog = 2,
  kResetUpdateModem = 4,
  kResetUpdateSim = 8,
};

// A copyable atomic byte (the record is copied whole by config_copy).
struct config_atomicBool {
  std::atomic<bool> value{false};
  config_atomicBool() = default;
  config_atomicBool(bool v) : value(v) {}
  config_atomicBool(const config_atomicBool& o) : value(o.value.load()) {}
  config_atomicBool& operator=(const config_atomicBool& o) {
    value.store(o.value.load());
    return *this;
  }
  config_atomicBool& operator=(bool v) {
    value.store(v);
    return *this;
  }
  operator bool() const { return value.load(); }
};

struct config_scheduleEntry {
  std::uint32_t weekDay;  // 1..7, 0 a free slot
  std::uint32_t startHour;
  std::uint32_t startMinute;
  std::uint32_t endHour;
  std::uint32_t endMinute;
};

struct config_batteryProtection {
  std::int32_t type;  // index into kBatteryTypeNames
  bool enabled;
  std::int32_t low;
  std::int32_t high;
  std::int32_t unit;  // 0 PERCENT, 1 VOLTAGE
};

struct config_batteryProtections {
  config_batteryProtection entries[kConfigBatteryProtections];
  std::int32_t count;  // 0..10
};

inline constexpr const char* kBatteryTypeNames[] = {"AA", "AA_LIT", "M-PAK-C2", "USB", "SOLAR"};
inline constexpr const char* kBatteryUnitNames[] = {"PERCENT", "VOLTAGE"};

// A TLS file: `pem` is what the cloud sent (capacity bytes at most, NUL
// included), `changed` says it still has to be written to `path`.
struct config_tlsFile {
  bool valid;
  const char* path;
  std::size_t capacity;  // 2048 or 8192
  char pem[8192];
  bool changed;
};

struct config_t {
  bool capture;
  char captureMode[12];
  bool cellular;
  char tempUnit[2];
  char dateFormat[12];
  std::int32_t motionDelay;
  char apiHost[256];
  config_atomicBool gps;
  config_atomicBool qLocator;
  config_atomicBool instantMode;
  std::int32_t minimumSDCardFreeSpaceMB;
  std::uint8_t multiShot;
  std::int32_t batteryType;
  std::int32_t batteryTypeSecondTray;
  char quality[8];
  std::int32_t requestUpdateReset;
  struct {
    char level[12];
    std::uint8_t high;
    std::uint8_t medium;
    std::uint8_t low;
  } sensitivity;
  std::uint16_t smallPicWidth;
  char s3token[65];
  std::uint8_t timeFormat;
  std::int32_t timelapseDelay;
  bool transmitAuto;
  std::uint8_t transmitFreq;
  struct {
    std::int32_t hour;
    std::int32_t minute;
  } transmitTime;
  bool transmitUser;
  std::int32_t uploadPictureCount;
  std::int32_t videoLength;
  std::int32_t logSizeMultiplier;
  std::int32_t logLevel;
  bool logPrintLineNumber;
  config_scheduleEntry detectionSchedule[kConfigScheduleEntries];
  char endpoint[256];
  char thingName[256];
  char pub[256];
  char sub[256];
  std::int32_t keepAliveInterval;
  std::int32_t connectTimeout;
  std::int32_t minRetryInterval;
  std::int32_t maxRetryInterval;
  std::int32_t maxInFlightMessages;
  config_tlsFile clientCert;
  config_tlsFile clientKey;
  config_tlsFile serverCa;
  struct {
    struct {
      std::uint16_t dayTargetSize;
      std::uint16_t nightTargetSize;
      std::uint16_t triggerSize;
    } jpegOptim;
    struct {
      std::uint8_t qFactorDay;
      std::uint8_t qFactorNight;
      std::int32_t resizeMethod;
    } quality;
    struct {
      std::int32_t maxSize;
      std::int32_t minSize;
      std::int32_t maxHDSize;
      std::int32_t minHDSize;
      std::int32_t maxHDVideoSize;
      std::int32_t minHDVideoSize;
    } transmit;
  } image;
  struct {
    std::int32_t dbThreshold3G;
    std::int32_t dbDelta3G;
    std::int32_t dbThresholdLTE;
    std::int32_t dbDeltaLTE;
    std::int32_t normThreshold;
    std::int32_t normDelta;
  } signalThreshold;
  bool forceFlashIsp;
  bool forceFlashMcu;
  bool disableMcuMainStateWDT;
  bool testMcuMainStateWDT;
  struct {
    bool active;
    std::int32_t duration;
    std::int32_t maxTimeMultiplicator;
    char pattern[12];
    char closingMechanism[12];
  } warningLED;
  struct {
    std::int32_t startTime;
    std::int32_t duration;
  } pauseCamera;
  bool labMode;
  bool encryption;
  std::int32_t decryptionMaxTime;
  struct {
    bool validation_active;
    bool sdformat_active;
  } formatSdCard;
  char irIntensity[8];
  char wdLEDStatus[19];
  config_batteryProtections batteryProtections;
};

// ---- life cycle ---------------------------------------------------------------

void config_setDefaults();
// The start-up load (defaults first when none are set). 0.
int config_load();
// Writes the record and then the changed TLS files. 0, or the write's code.
int config_saveToFile();
// Defaults, the SD card request file when there is one, then a save.
int config_factoryReset();
// The record itself; read it while holding config_lock().
config_t* config_get();
std::unique_lock<std::recursive_mutex> config_lock();
// A consistent copy of the record.
config_t config_copy();
// Replaces the record (and what is derived from it) under the lock.
void config_set(const config_t& next);
// Recomputes the three TLS valid flags from the files.
void config_recomputeTlsValid();
// A JPEG quality factor: its low 8 bits, 0 made 1, above 100 made 100.
std::uint8_t config_qFactor(std::int64_t v);
// Applies a change to the record under the lock.
template <typename F>
void config_update(F&& change) {
  auto lock = config_lock();
  change(*config_get());
}

// ---- accessors ----------------------------------------------------------------

bool config_isCellularEnabled();
bool config_isInstantModeEnabled();
bool config_isQLocatorEnabled();
bool config_isGpsEnabled();
bool config_isAutoTransmitEnabled();
std::string config_getApiHost();
const char* config_getDefaultApiHost();
std::string config_getS3Token();
void config_setS3Token(const char* token);
// 1 Celsius, 2 Fahrenheit.
int config_getTempUnit();
std::int32_t config_getUploadPictureCount();
void config_setUploadPictureCount(std::int32_t n);
void config_raiseUploadPictureCount(std::int32_t n);
std::int32_t config_getRequestUpdateReset();
// Toggles the bits (exclusive or), then saves.
void config_setRequestUpdateReset(std::int32_t bits);
// Sets or clears the bits, then saves (a request owed twice stays owed).
void config_raiseRequestUpdateReset(std::int32_t bits);
void config_clearRequestUpdateReset(std::int32_t bits);
std::string config_getMqttEndpoint();
std::string config_getThingName();
std::string config_getPublishTopic();
std::string config_getSubscribeTopic();
std::int32_t config_getKeepAliveInterval();
std::int32_t config_getConnectTimeout();
std::int32_t config_getMinRetryInterval();
std::int32_t config_getMaxRetryInterval();
std::int32_t config_getMaxInFlightMessages();
// The file's path when it is valid, otherwise nullptr.
const char* config_getClientCertPath();
const char* config_getClientKeyPath();
const char* config_getServerCaPath();
int config_getLogSizeMultiplier();
std::int32_t config_getNormThreshold();
std::int32_t config_getNormDelta();
// pauseCamera.startTime in local time (UTC offset from the cellular module).
std::int64_t config_getPauseStartLocal();
std::int64_t config_jsonToInt64(json_object* value);
bool config_getForceFlashIsp();
bool config_getForceFlashMcu();
void config_clearForceFlashIsp(bool value);
void config_clearForceFlashMcu(bool value);
// Bit 0 force-flash ISP, bit 1 force-flash MCU (the health monitor's flags).
std::uint32_t config_forceFlashFlags();
bool config_isDisableMcuWdt();
bool config_isTestMcuWdt();
bool config_isLabMode();
std::int32_t config_getDecryptionMaxTime();
bool config_isBatteryProtectionEnabled();
void config_removeTestMcuWdt(json_object* object);
// "Prod", "Staging" or "Dev" into buffer (at least 8 bytes): true; otherwise
// "Unknown" and false.
bool config_getEnvironment(char* buffer);

// ---- JSON forms of the two arrays ---------------------------------------------------

// Fills the (cleared) schedule from the array: 0, or 1 when a null element
// ended the parse (the schedule then stays cleared); 902 without array or
// schedule. Elements with a missing, non-integer or out-of-range value are
// skipped with a WARNING.
int config_parseDetectionSchedule(json_object* array, config_scheduleEntry* schedule);
int config_detectionScheduleToJson(json_object* array, const config_scheduleEntry* schedule);
// Replaces the protections only when every element parses: 0; 14 more
// than 10 elements; 61 a bad element; 902 missing argument or a null type
// or unit. The record is unchanged on failure.
int config_parseBatteryProtections(json_object* array, config_batteryProtections* record);
int config_batteryProtectionsToJson(json_object* array, const config_batteryProtections* record);

// ---- calls into other modules -----------------------------------------------------

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// config_testSeam() = {}).
struct ConfigTestSeam {
  // Hours to add to UTC for local time (99 while the network gave none).
  int (*getUtcOffsetHours)() = ::getUtcOffsetHours;
  // PUTs {"config": {key: value}} to the cloud; 0 on success.
  int (*camapi_putConfigFlag)(const char* key, bool value) = ::camapi_putConfigFlag;
  // Applies the SD card's configuration request file, if any.
  int (*config_readSdRequest)() = ::config_readSdRequest;
};
ConfigTestSeam& config_testSeam();

// For tests: back to the state before the first load (no defaults set,
// not loaded).
void config_resetForTest();
