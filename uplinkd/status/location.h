// The position: the module's GPS receiver (tags "gps", "gpsManager"), the
// last position kept in "/usr/share/gpsPosition.txt", the cell-based
// location service over AT commands (tags "qLocator", "qLocatorHelper") and
// the JSON elements of the status report.
//
// Coordinates are refused unless finite, latitude within [-90, 90] and
// longitude within [-180, 180]: they are neither stored nor sent.
#pragma once

#include <json-c/json.h>

#include <cstddef>


inline constexpr const char* kGpsPositionPath = "/usr/share/gpsPosition.txt";
inline constexpr const char* kQLocatorTokenPath = "/etc/qlocator.token";
inline constexpr double kNoPosition = -9999.0;

enum { kLocationGps = 0, kLocationQLocator = 1 };

bool location_isValid(double latitude, double longitude);

// ---- GPS client ----
bool gps_isSupported();
int gps_init();
int gps_startNavigation(unsigned mode, unsigned recurrence, unsigned minInterval, unsigned accuracy,
                        unsigned preferredTime);
int gps_stopNavigation();
int gps_deinit();
double gps_getLatitude();
double gps_getLongitude();
bool gps_hasFix();
void gps_clearFix();
// 0; 902 for an invalid position or a text above 256 characters.
int gps_writePositionFile(double latitude, double longitude);
// 0; 901 no file; 61 unreadable, not two numbers or not a valid position.
int gps_readPositionFile(double* latitude, double* longitude);

// ---- GPS manager (19 on a module without GPS) ----
int gpsManager_start();
int gpsManager_stop();
int gpsManager_getPosition(double* latitude, double* longitude);
int gpsManager_acquire(int maxSeconds);
int gpsManager_storePosition();

// ---- JSON ----
// "%c%d %2.6lf": hemisphere, whole degrees, minutes. 0, or 902.
int location_formatCoordinate(double value, bool isLatitude, char* out, std::size_t size);
// Adds "coordinates": [longitude, latitude] to position.
int location_addPoint(json_object* position, double latitude, double longitude);
// Adds "coordinates" (source 0) or "qlCoordinates" (source 1) to object.
int location_build(json_object* object, int source, double latitude, double longitude);
int location_fromGps(json_object* object);
int location_fromQuecLocator(json_object* object);

// ---- location service ----
// 0 with the position; 1 on failure (both -9999.0).
int qLocator_getLocation(double* latitude, double* longitude);
// The reply's text for a result code.
const char* qLocator_errorText(int code);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// location_testSeam() = {}).
struct LocationTestSeam {
  LocationTestSeam();
  // The AT port: sends "command\r", waits up to timeout for "OK" or
  // "ERROR", copies the reply; 0 on "OK". A secret command is never logged.
  int (*sendATCommand)(const char* command, char* reply, std::size_t size, int timeoutSeconds, bool secret);
  // The MCU's watchdog time-out, set before a position is taken.
  int (*setWatchdogTimeout)(int seconds);
};
LocationTestSeam& location_testSeam();

void location_resetForTest();
