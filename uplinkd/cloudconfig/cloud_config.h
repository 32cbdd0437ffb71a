// The cloud's "config" and "iot" objects applied to the configuration
// record, the SD card's request files and the cloud's pause request.
//
// Everything here runs under the configuration's lock (config_lock), so an
// apply, a request file and a save never interleave with another thread's.
//
// From the SD card only user settings are taken: the trust settings (the
// API host "ssl", the MQTT "iot" object and the service flags) are refused
// and logged, since whoever holds the card would otherwise choose where the
// camera sends its token and whose commands it takes.
#pragma once

#include <json-c/json.h>

#include <cstdint>


inline constexpr const char* kConfigRequestOnce = "/media/sdcard/CONFIG.REQ";
inline constexpr const char* kConfigRequestAlways = "/media/sdcard/CONFIGPR.REQ";
inline constexpr std::size_t kConfigRequestMax = 4096;

// Applies the objects (iot may be null) in table order, saves the file and
// recomputes the TLS valid flags. 0; 902 without a config object.
int config_setConfigObject(json_object* config, json_object* iot);
// Applies CONFIG.REQ (then removes it) or else CONFIGPR.REQ. Always 0.
int config_readSdRequest();
// A reply whose requests carry an executed "pauseCamera" gets that pause
// merged into its "config" object; without a "config" object the two pause
// fields are set and saved directly. Returns the reply.
json_object* config_pauseRequest(json_object* reply);

// True for "host", "host.domain" or "host:port" made of [A-Za-z0-9.-].
bool config_isValidApiHost(const char* host);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (cloudConfig_resetForTest puts it back).
struct CloudConfigTestSeam {
  CloudConfigTestSeam();
  // The media decryption: starts its run when encryption is turned off; 0
  // when it started.
  int (*config_startDecoding)(bool oldValue, bool newValue);
};
CloudConfigTestSeam& cloudConfig_testSeam();

// Forgets the last pause seen and puts the test seam back (tests).
void cloudConfig_resetForTest();
