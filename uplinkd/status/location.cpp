#include "uplinkd/status/location.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/secrets.h"

#ifndef UPLINKD_QLOCATOR_TOKEN
#define UPLINKD_QLOCATOR_TOKEN ""
#endif

namespace {

constexpr const char* kGpsTag = "gps";
constexpr const char* kManagerTag = "gpsManager";
constexpr const char* kQlTag = "qLocator";
constexpr const char* kHelperTag = "qLocatorHelper";
// Longest command line sent and longest reply kept, without the terminating zero; the buffers are
// one byte larger.
constexpr std::size_t kAtMax = 256;

struct GpsState {
  std::mutex mu;  // the fields below
  // 0 means no client: gps_init acts only on 0, and gps_startNavigation refuses it.
  ModemClient client = 0;
  bool navigating = false;
  std::int64_t startMs = 0;
  double latitude = 0;
  double longitude = 0;
  // Last known position, kNoPosition until a fix or the file supplies one. gps_deinit leaves it
  // alone, so it can still be reported while GPS is off.
  double lastLatitude = kNoPosition;
  double lastLongitude = kNoPosition;
};
GpsState g_gps;
// Atomic rather than under g_gps.mu, so the flag can be polled without taking the lock.
std::atomic<bool> g_fix{false};

// Runs on the SDK's indication thread. Records that are missing, of another kind, shorter than
// ModemLocInfo or outside the coordinate ranges are dropped, leaving the previous reading and the
// flag as they were.
void on_indication(ModemClient, std::uint32_t indId, void* record, std::uint32_t length, void*) {
  if (record == nullptr || length == 0 || indId != LOC_IND_LOCATION_INFO || length < sizeof(ModemLocInfo)) return;
  const auto* info = static_cast<const ModemLocInfo*>(record);
  if (!location_isValid(info->latitude, info->longitude)) return;
  {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    g_gps.latitude = info->latitude;
    g_gps.longitude = info->longitude;
  }
  // Raised after the coordinates are stored, so whoever sees the flag also finds the reading that
  // belongs to it.
  g_fix.store(true);
}

int start_default() { return gps_startNavigation(0, 1, 1000, 100, 300); }

// Indexed by result code minus 10000, so the order is fixed: 10006 gives entry 6, "Token expired".
// A new entry also needs the upper bound in qLocator_errorText raised.
const char* const kQlErrors[] = {
    "Location fails",
    "IMEI number is illegal",
    "The token does not exist",
    "The token is bound to a device that exceeds the maximum value",
    "The device\u2019s daily targeting exceeds the maximum number of visits.",
    "Token location exceeds the maximum number of visits",
    "Token expired",
    "The IMEI number cannot access the server",
    "Token's daily targeting exceeds the maximum number of visits",
    "The period of the token is more than the maximum number of visits",
};

// "%s\r" or "%s,\"%s\"\r" through the AT port; 0 with the reply.
int send_command(const char* command, const char* argument, char* reply, std::size_t size, bool secret) {
  char line[kAtMax + 1];
  int n = argument != nullptr ? std::snprintf(line, sizeof line, "%s,\"%s\"\r", command, argument)
                              : std::snprintf(line, sizeof line, "%s\r", command);
  if (n < 0 || static_cast<std::size_t>(n) > kAtMax) {
    log_write(kHelperTag, LOG_ERROR, "Qlocator command is to long for the buffer\n");
    return ERR_RANGE;
  }
  reply[0] = '\0';
  if (location_testSeam().sendATCommand(line, reply, size, 100, secret) != 0) {
    log_write(kHelperTag, LOG_ERROR, "sendATcommand failed");
    return ERR_COMM;
  }
  return ERR_NONE;
}

// Shared failure exit of qLocator_getLocation: both outputs become kNoPosition, so no caller is
// left with half a position.
int fail(double* latitude, double* longitude) {
  *latitude = *longitude = kNoPosition;
  return 1;
}

}  // namespace

bool location_isValid(double latitude, double longitude) {
  // The limits themselves are valid, so 90 and -180 pass. NaN and infinities are refused.
  return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90.0 && latitude <= 90.0 &&
         longitude >= -180.0 && longitude <= 180.0;
}

// ---- GPS client ----

bool gps_isSupported() {
  const char* rev = modem_getFirmwareRevision();
  // Only revisions starting "EG91E" without a following "X" are refused: "EG91EX..." and other
  // families count as supported.
  return !(std::strncmp(rev, "EG91E", 5) == 0 && std::strncmp(rev, "EG91EX", 6) != 0);
}

int gps_init() {
  std::lock_guard<std::mutex> lock(g_gps.mu);
  if (g_gps.client != 0) return ERR_NONE;
  ModemClient client = 0;
  int rc = QL_LOC_Client_Init(&client);
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "initialization error - %d", rc);
    return 1;
  }
  rc = QL_LOC_AddRxIndMsgHandler(client, on_indication, nullptr);
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "callback assignation error - %d", rc);
    // Without the handler no reading could arrive, so the new client is released and g_gps.client
    // stays 0, which lets a later call try again.
    QL_LOC_Client_Deinit(client);
    return 1;
  }
  g_gps.client = client;
  return ERR_NONE;
}

int gps_startNavigation(unsigned mode, unsigned recurrence, unsigned minInterval, unsigned accuracy,
                        unsigned preferredTime) {
  std::lock_guard<std::mutex> lock(g_gps.mu);
  if (g_gps.client == 0) {
    log_write(kGpsTag, LOG_ERROR, "GPS not initialized");
    return 1;
  }
  // A running session keeps its settings; the new arguments are ignored and the call succeeds.
  if (g_gps.navigating) return ERR_NONE;
  // Cleared before the session starts, so a fix from an earlier session can't pass for a new one.
  g_fix.store(false);
  int rc = QL_LOC_Set_Indications(g_gps.client, LOC_IND_MASK_LOCATION_INFO | LOC_IND_MASK_STATUS_INFO);
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "set indication error - %d", rc);
    return 1;
  }
  ModemLocPositionMode m{mode, recurrence, minInterval, accuracy, preferredTime};
  rc = QL_LOC_Set_Position_Mode(g_gps.client, &m);
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "set position mode error - %d", rc);
    return 1;
  }
  rc = QL_LOC_Start_Navigation(g_gps.client);
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "start navigation error - %d", rc);
    return 1;
  }
  g_gps.startMs = platform::mono_ms();
  log_write(kGpsTag, LOG_DEBUG, "Start GPS success");
  // Set only after every SDK step has succeeded, so a failed start can be repeated from the top.
  g_gps.navigating = true;
  return ERR_NONE;
}

// The SDK's stop waits for its indication thread, whose callback takes
// g_gps.mu: stop and deinit call it without holding the lock.
int gps_stopNavigation() {
  ModemClient client = 0;
  {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    if (g_gps.client == 0) return 1;
    // Stopping twice is harmless: the second call succeeds without reaching the SDK.
    if (!g_gps.navigating) return ERR_NONE;
    client = g_gps.client;
  }
  int rc = QL_LOC_Stop_Navigation(client);
  // On failure navigating stays true, so another stop calls the SDK again.
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "stop navigation error - %d", rc);
    return 1;
  }
  log_write(kGpsTag, LOG_DEBUG, "Stop GPS success");
  std::lock_guard<std::mutex> lock(g_gps.mu);
  g_gps.navigating = false;
  return ERR_NONE;
}

int gps_deinit() {
  ModemClient client = 0;
  {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    client = g_gps.client;
  }
  int rc = QL_LOC_Client_Deinit(client);
  // On failure the handle and the state are kept, so the release can be tried again.
  if (rc != 0) {
    log_write(kGpsTag, LOG_ERROR, "deinitialization error - %d", rc);
    return rc;
  }
  std::lock_guard<std::mutex> lock(g_gps.mu);
  g_gps.client = 0;
  g_gps.navigating = false;
  g_gps.latitude = g_gps.longitude = 0;
  g_fix.store(false);
  return ERR_NONE;
}

double gps_getLatitude() {
  std::lock_guard<std::mutex> lock(g_gps.mu);
  return g_gps.latitude;
}
double gps_getLongitude() {
  std::lock_guard<std::mutex> lock(g_gps.mu);
  return g_gps.longitude;
}
bool gps_hasFix() { return g_fix.load(); }
void gps_clearFix() { g_fix.store(false); }

int gps_writePositionFile(double latitude, double longitude) {
  if (!location_isValid(latitude, longitude)) return ERR_INVALID;
  char text[257];
  // "%lf" keeps six decimals: 52.5 and 13.4 are written as "52.500000,13.400000".
  int n = std::snprintf(text, sizeof text, "%lf,%lf", latitude, longitude);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return ERR_INVALID;
  return util_writeFileAtomic(text, kGpsPositionPath);
}

// ERR_DEPENDENCY means there is no regular file, ERR_NODATA that its first line is unreadable or
// no valid position. The outputs are written only on success.
int gps_readPositionFile(double* latitude, double* longitude) {
  if (!util_isRegularFile(kGpsPositionPath)) return ERR_DEPENDENCY;
  char text[257];
  if (util_readFirstLine(kGpsPositionPath, text, sizeof text) != ERR_NONE) return ERR_NODATA;
  double lat = 0, lon = 0;
  char tail = 0;
  // The space before %c skips trailing blanks, and tail catches anything left. "52.5,13.4 "
  // converts 2 items and passes; "52.5,13.4x" converts 3 and is refused.
  if (std::sscanf(text, "%lf,%lf %c", &lat, &lon, &tail) != 2 || !location_isValid(lat, lon)) return ERR_NODATA;
  *latitude = lat;
  *longitude = lon;
  return ERR_NONE;
}

// ---- GPS manager ----

int gpsManager_start() {
  if (!gps_isSupported()) return ERR_NODEV;
  log_write(kManagerTag, LOG_INFO, "GPS initialization");
  if (gps_init() != ERR_NONE) {
    log_write(kManagerTag, LOG_CRITICAL, "GPS could not be initialized");
    return 1;
  }
  if (start_default() != ERR_NONE) {
    log_write(kManagerTag, LOG_ERROR, "Unable to start GPS");
    return 1;
  }
  return ERR_NONE;
}

int gpsManager_stop() {
  if (!gps_isSupported()) return ERR_NODEV;
  {
    // Already off: nothing to stop.
    std::lock_guard<std::mutex> lock(g_gps.mu);
    if (g_gps.client == 0) return ERR_NONE;
  }
  if (gps_stopNavigation() != ERR_NONE) log_write(kManagerTag, LOG_ERROR, "Unable to stop GPS");
  return gps_deinit();
}

int gpsManager_storePosition() {
  if (!gps_isSupported()) return ERR_NODEV;
  log_write(kManagerTag, LOG_INFO, "Position received");
  double lat = 0, lon = 0;
  {
    // Both coordinates are copied under one lock, so they come from the same indication.
    std::lock_guard<std::mutex> lock(g_gps.mu);
    lat = g_gps.latitude;
    lon = g_gps.longitude;
    // An unchanged position is already the last known one, so the file isn't rewritten for it.
    if (lat == g_gps.lastLatitude && lon == g_gps.lastLongitude) return ERR_NONE;
    g_gps.lastLatitude = lat;
    g_gps.lastLongitude = lon;
  }
  if (gps_writePositionFile(lat, lon) != ERR_NONE) {
    log_write(kManagerTag, LOG_ERROR, "Unable to store postion on disk");
    return 1;
  }
  return ERR_NONE;
}

namespace {
// Reads the file into the last known position; its result.
int last_from_file() {
  double lat = kNoPosition, lon = kNoPosition;
  int rc = gps_readPositionFile(&lat, &lon);
  if (rc == ERR_NONE) {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    g_gps.lastLatitude = lat;
    g_gps.lastLongitude = lon;
  }
  return rc;
}
}  // namespace

int gpsManager_getPosition(double* latitude, double* longitude) {
  if (!gps_isSupported()) return ERR_NODEV;
  location_testSeam().setWatchdogTimeout(10);
  int rc = ERR_NODATA;
  if (gps_hasFix()) rc = gpsManager_storePosition();
  bool none = false;
  {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    none = g_gps.lastLatitude == kNoPosition || g_gps.lastLongitude == kNoPosition;
  }
  if (none) rc = last_from_file();
  std::lock_guard<std::mutex> lock(g_gps.mu);
  if (g_gps.lastLatitude == kNoPosition || g_gps.lastLongitude == kNoPosition) return rc;
  *latitude = g_gps.lastLatitude;
  *longitude = g_gps.lastLongitude;
  return ERR_NONE;
}

int gpsManager_acquire(int maxSeconds) {
  if (!gps_isSupported()) return ERR_NODEV;
  if (gps_init() != ERR_NONE) {
    log_write(kManagerTag, LOG_ERROR, "Unable to initialize GPS");
    return 1;
  }
  if (start_default() != ERR_NONE) {
    log_write(kManagerTag, LOG_ERROR, "Unable to start GPS");
    return 1;
  }
  log_write(kManagerTag, LOG_INFO, "Wait until stable GPS position. Max %d seconds.", maxSeconds);
  bool fix = false;
  // Polls once a second and ends early on a fix. With maxSeconds 3 the checks fall at about 0, 1
  // and 2 seconds.
  for (int i = 0; i < maxSeconds && !(fix = gps_hasFix()); ++i) platform::sleep_ms(1000);
  // Catches a fix that arrived during the last sleep, and gives the single check when maxSeconds
  // is 0.
  fix = fix || gps_hasFix();
  int rc;
  if (fix) {
    // Must come before gpsManager_stop, since gps_deinit zeroes the current coordinates.
    rc = gpsManager_storePosition();
    gps_clearFix();
  } else {
    log_write(kManagerTag, LOG_INFO, "GPS acquisition timeout; retreiving last coordinate from disk");
    // ERR_TIMEDOUT tells the caller that an older position was loaded from the file, ERR_NODATA
    // that there is none.
    rc = last_from_file() == ERR_NONE ? ERR_TIMEDOUT : ERR_NODATA;
  }
  if (gpsManager_stop() != ERR_NONE) log_write(kManagerTag, LOG_ERROR, "Unable to deinitialize GPS");
  return rc;
}

// ---- JSON ----

int location_formatCoordinate(double value, bool isLatitude, char* out, std::size_t size) {
  // Beyond this check, the result is a hemisphere letter, whole degrees and decimal minutes:
  // latitude -33.8688 gives S, 33 and 0.8688 * 60, so "S33 52.128000".
  if (out == nullptr || !std::isfinite(value) || std::fabs(value) > (isLatitude ? 90.0 : 180.0)) return ERR_INVALID;
  char hemisphere = isLatitude ? (value < 0 ? 'S' : 'N') : (value < 0 ? 'W' : 'E');
  double a = std::fabs(value);
  int degrees = static_cast<int>(a);
  double minutes = (a - degrees) * 60.0;
  // 59.9999996 would print as "60.000000": carry it into the degrees.
  if (std::round(minutes * 1e6) >= 60.0 * 1e6) {
    ++degrees;
    minutes = 0;
  }
  int n = std::snprintf(out, size, "%c%d %2.6lf", hemisphere, degrees, minutes);
  return n >= 0 && static_cast<std::size_t>(n) < size ? ERR_NONE : ERR_RANGE;
}

int location_addPoint(json_object* position, double latitude, double longitude) {
  if (position == nullptr || !location_isValid(latitude, longitude)) return ERR_INVALID;
  json_object* point = json_object_new_array();
  // Longitude goes first, the GeoJSON order, although the parameters take latitude first.
  json_object_array_add(point, json_object_new_double(longitude));
  json_object_array_add(point, json_object_new_double(latitude));
  json_object_object_add(position, "coordinates", point);
  return ERR_NONE;
}

// Adds one of two shapes: GPS gives "coordinates", an array of one element with the text forms and
// a "Point" type; any other source gives "qlCoordinates", a single object without them. Invalid
// input leaves object unchanged.
int location_build(json_object* object, int source, double latitude, double longitude) {
  if (object == nullptr || !location_isValid(latitude, longitude)) return ERR_INVALID;
  char now[64];
  // Without a usable clock text the element is still built, with an empty "dateTime".
  if (date_formatIso(now, sizeof now) != ERR_NONE) now[0] = '\0';
  json_object* element = json_object_new_object();
  json_object_object_add(element, "dateTime", json_object_new_string(now));
  json_object* position = json_object_new_object();
  if (source == kLocationGps) {
    // The longest text, such as "W179 59.999999", has 14 characters, and the range was checked
    // above, so the formatting can't fail here.
    char lat[32], lon[32];
    location_formatCoordinate(latitude, true, lat, sizeof lat);
    location_formatCoordinate(longitude, false, lon, sizeof lon);
    json_object_object_add(element, "latitude", json_object_new_string(lat));
    json_object_object_add(element, "longitude", json_object_new_string(lon));
    json_object_object_add(position, "type", json_object_new_string("Point"));
  }
  location_addPoint(position, latitude, longitude);
  // json-c passes ownership with each add, so element and position are freed with object and need
  // no release here.
  json_object_object_add(element, "position", position);
  if (source == kLocationGps) {
    json_object* list = json_object_new_array();
    json_object_array_add(list, element);
    json_object_object_add(object, "coordinates", list);
  } else {
    json_object_object_add(object, "qlCoordinates", element);
  }
  return ERR_NONE;
}

int location_fromGps(json_object* object) {
  double lat = kNoPosition, lon = kNoPosition;
  int rc = gpsManager_getPosition(&lat, &lon);
  if (rc != ERR_NONE) return rc;
  return location_build(object, kLocationGps, lat, lon);
}

int location_fromQuecLocator(json_object* object) {
  double lat = kNoPosition, lon = kNoPosition;
  if (qLocator_getLocation(&lat, &lon) != 0) return 1;
  return location_build(object, kLocationQLocator, lat, lon);
}

// ---- location service ----

const char* qLocator_errorText(int code) {
  if (code >= 10000 && code <= 10009) return kQlErrors[code - 10000];
  return "unknown error";
}

// Checks that the configuration command exists, makes sure a token is set, checks the request
// command, then asks for the position. Each step depends on the one before, and any failure ends
// through fail().
int qLocator_getLocation(double* latitude, double* longitude) {
  char reply[kAtMax + 1];
  if (send_command("AT+QLBSCFG=?", nullptr, reply, sizeof reply, false) != ERR_NONE) {
    log_write(kQlTag, LOG_ERROR, "QuecLocator configuration test command failed");
    return fail(latitude, longitude);
  }
  // The secret flag is true for the two token commands and false for the others.
  int rc = send_command("AT+QLBSCFG=\"token\"", nullptr, reply, sizeof reply, true);
  if (rc != ERR_NONE) {
    log_write(kQlTag, LOG_ERROR, "Unable to get QuecLocator token(%s); code %d\n", "token", rc);
    log_write(kQlTag, LOG_ERROR, "Unable to get QuecLocator Token");
    return fail(latitude, longitude);
  }
  // A '*' in the reply is taken as the sign of a token already set; only without one is the token
  // sent.
  if (std::strchr(reply, '*') == nullptr) {
    log_write(kQlTag, LOG_WARNING, "The QuecLocator token is empty");
    log_write(kQlTag, LOG_INFO, "Setting the QuecLocator token...");
    char token[64];
    // If no token can be read, nothing is sent and the step counts as failed.
    rc = config_readSecret(kQLocatorTokenPath, UPLINKD_QLOCATOR_TOKEN, token, sizeof token) ? send_command("AT+QLBSCFG=\"token\"", token, reply, sizeof reply, true)
                                         : ERR_INVALID;
    std::memset(token, 0, sizeof token);
    if (rc != ERR_NONE) {
      log_write(kQlTag, LOG_ERROR, "Unable to initialize QuecLocator Token");
      return fail(latitude, longitude);
    }
    log_write(kQlTag, LOG_INFO, "QuecLocator token successfully set\n");
  } else {
    log_write(kQlTag, LOG_INFO, "The QuecLocator token is not empty. It is already set");
  }
  if (send_command("AT+QLBS=?", nullptr, reply, sizeof reply, false) != ERR_NONE) {
    log_write(kQlTag, LOG_ERROR, "QuecLocator location request test command failed");
    return fail(latitude, longitude);
  }
  if (send_command("AT+QLBS", nullptr, reply, sizeof reply, false) != ERR_NONE) return fail(latitude, longitude);
  const char* info = std::strstr(reply, "+QLBS: ");
  if (info == nullptr) {
    log_write(kQlTag, LOG_ERROR, "QuecLocator location request detected an error: %s", "no +QLBS reply");
    return fail(latitude, longitude);
  }
  // Skips the 7 characters of "+QLBS: ", leaving the result code at the start.
  info += 7;
  char shown[kAtMax + 1];
  // Only the rest of that line is kept, so the "OK" or other lines after it can't disturb the
  // parsing.
  std::snprintf(shown, sizeof shown, "%.*s", static_cast<int>(std::strcspn(info, "\r\n")), info);
  log_write(kQlTag, LOG_INFO, "Current QuecLocator location info: %s", shown);
  char* end = nullptr;
  long code = std::strtol(shown, &end, 10);
  // No digits were read. Without this test strtol's 0 would look like the success code.
  if (end == shown) {
    log_write(kQlTag, LOG_ERROR, "QuecLocator location request detected an error: %s", "unknown error");
    return fail(latitude, longitude);
  }
  if (code != 0) {
    const char* text = qLocator_errorText(static_cast<int>(code));
    log_write(kHelperTag, LOG_ERROR, "Unable to retrieve location from QuecLocator: %s", text);
    log_write(kQlTag, LOG_ERROR, "QuecLocator location request detected an error: %s", text);
    return fail(latitude, longitude);
  }
  double lon = 0, lat = 0;
  char tail = 0;
  // The service gives longitude first. For "0,13.4,52.5" end points at ",13.4,52.5", so lon is
  // 13.4 and lat 52.5. Further fields are accepted after a comma, but any other character directly
  // after the latitude is refused.
  if (std::sscanf(end, ",%lf,%lf%c", &lon, &lat, &tail) < 2 || (tail != 0 && tail != ',') ||
      !location_isValid(lat, lon)) {
    log_write(kQlTag, LOG_ERROR, "QuecLocator location request detected an error: %s", "not a position");
    return fail(latitude, longitude);
  }
  *latitude = lat;
  *longitude = lon;
  return 0;
}

namespace {
int at_command(const char* command, char* reply, std::size_t size, int timeoutSeconds, bool secret) {
  return sendATCommandReply(command, timeoutSeconds, "OK", "ERROR", false, reply, size, secret) == 1 ? 0 : ERR_COMM;
}
}  // namespace

LocationTestSeam::LocationTestSeam() : sendATCommand(at_command), setWatchdogTimeout(::commands_watchdog) {}

LocationTestSeam& location_testSeam() {
  static LocationTestSeam seam;
  return seam;
}

void location_resetForTest() {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(g_gps.mu);
    // Only noted under the lock, since the stop and release below take it themselves.
    running = g_gps.client != 0;
  }
  if (running) {
    gps_stopNavigation();
    gps_deinit();
  }
  std::lock_guard<std::mutex> lock(g_gps.mu);
  // Repeated here because the release may have failed, and because gps_deinit doesn't clear the
  // last known position.
  g_gps.client = 0;
  g_gps.navigating = false;
  g_gps.latitude = g_gps.longitude = 0;
  g_gps.lastLatitude = g_gps.lastLongitude = kNoPosition;
  g_fix.store(false);
}
