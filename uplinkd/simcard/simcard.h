// SIM selection and APN lists: the two SIM slot records, the start-up slot
// choice, the carrier profile table with the cloud's "apnList", and the
// saved SIM data "/usr/share/simData.cfg". Log tags "sim", "initSim",
// "checkSimPin", "sim_switchSimCard", "sim_selectBestSimCard", "apn".
//
// Every slot selection (sim_init, sim_selectSlot, sim_switchSimCard,
// sim_selectBestSimCard, sim_validateApn, apn_validateAndSave) runs whole
// under the SIM mutex (recursive); the records themselves are read and
// written under a short lock of their own, so readers (the status report)
// never wait for a selection. The cellular code is reached through
// sim_testSeam().
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/mcu/i2c_messages.h"

inline constexpr const char* kSimDataPath = "/usr/share/simData.cfg";
inline constexpr const char* kSimPinPath = "/etc/sim.pin";
// Longest saved SIM data file read; a longer one counts as empty.
inline constexpr std::size_t kSimDataFileMax = 64 * 1024;

inline constexpr std::uint8_t kSimNoSlot = 0xFF;
inline constexpr int kSimSelectGpio = 13;
inline constexpr std::int64_t kSimStaleSeconds = 86400;
// Normalised signal a slot needs before an APN is checked on it.
inline constexpr std::int32_t kApnValidateMinSignal = 25;

enum : std::int32_t {
  kSimCardAbsent = 0,
  kSimCardPresent = 1,
  kSimCardUnknown = 2,        // not read yet
  kSimCardUninitialized = 3,  // loaded from the saved data, not read yet
};

inline constexpr std::size_t kSimIccidMax = 22;
inline constexpr std::size_t kSimImsiMax = 16;

// A signal reading (filled by the cellular code for the current slot).
struct sim_signal {
  std::int32_t rat = 0;      // radio technology 0..7 (7 LTE)
  std::int32_t rssi = -255;  // dBm, -255 none
  std::int32_t rsrp = -255;  // dBm, -255 none
  std::int32_t norm = 0;     // 0..100, -1 or -2 when not available
  std::int64_t time = 0;     // wall clock seconds of the reading, 0 none
};

struct sim_slot {
  std::uint8_t id = 0;
  std::int32_t cardState = kSimCardUnknown;
  char iccid[kSimIccidMax + 1] = "";
  char imsi[kSimImsiMax + 1] = "";
  std::int32_t apnId = 0;  // carrier profile index 0..10
  sim_signal signal;
  std::uint8_t changed = 0;  // a reading was stored since the last save
};

// ---- carrier profiles ---------------------------------------------------------

inline constexpr int kApnProfiles = 11;  // index 0..10
inline constexpr std::size_t kApnTextMax = 255;
inline constexpr std::int32_t kApnProfileIdxMax = 16;  // the module's data profiles 1..16
inline constexpr std::size_t kApnListMin = 10;

struct apn_profile {
  char apn[kApnTextMax + 1];
  std::int32_t requirePLMNClear;
  std::int32_t priority;  // smaller = preferred
  std::int32_t profileIdx;
};

enum : int {
  kApnResultSuccess = 0,
  kApnResultVerification = 1,
  kApnResultInvalid = 902,
};

// Record 1..10, record 0 for any other index.
apn_profile apn_getProfile(int index);
// "UNKNOWN" above 10 (and for 0).
const char* apn_getProfileName(int index);
// The carrier of an IMSI by its prefix; 8 when none matches (or no IMSI).
int apn_carrierFromImsi(const char* imsi);
// Back to the default table.
void apn_resetProfiles();
bool apn_isKnownKey(const char* key);
// 0 when the list is a valid APN list, else 902: an array of at least 10
// objects, only the four keys, "priority" in each, every value an integer
// of 32 bits ("apn" a text of at most 255 characters, "profileIdx" 1..16),
// priorities 1..98 unique and not above the element count, never 0.
int apn_checkList(json_object* list);
// Applies positions 0..9 to profiles 1..10; *changed gets bit i for each
// profile i that received an "apn" or a "profileIdx". Nothing for a list
// that apn_checkList refuses (902).
int apn_parseEntry(json_object* list, std::uint32_t* changed);
// 0 applied, 1 saved list shorter than 10 (not applied), 61 none saved.
int apn_loadSavedList();
// The server's "apnList" update: 0, 1 (failed its network check: all
// undone), 902 (refused), or the file write's error.
int apn_validateAndSave(json_object* list);
// "Success", "Verication failed", "Invalid arguments", "Unable to save".
const char* apn_resultText(int result);
// 0 with the 32 hex digits of the list's MD5 in out (33 bytes or more).
int apn_getListHash(char* out, std::size_t size);

// ---- saved SIM data -------------------------------------------------------------

// A new reference to the in-memory copy (the file, or an empty object).
json_object* simData_get();
// Copies every key of object into the copy; with write, saves the file
// (atomically). 0, 902 without an object, or the write's error.
int simData_merge(json_object* object, bool write);
// Drops the in-memory copy (the next simData_get reads the file again).
void simData_release();

// ---- slots ----------------------------------------------------------------------

int sim_init();
void initSim();
int sim_selectSlot(std::uint8_t slot, bool force);
void sim_switchSimCard();
std::uint8_t sim_selectBestSimCard(std::uint8_t preferred);
// The data profile of the current slot's carrier, programmed into the
// module first when it is not there yet.
int sim_applyApn();
void sim_saveSimData(std::uint8_t slot);
int sim_loadSimData(std::uint8_t* slot);
// 1 validated or skipped, 0 the data connection did not come up.
int sim_validateApn(int carrierA, int carrierB);
void sim_resetState();
bool sim_isReady();
bool sim_isSimInvalid();
// A copy of the current slot's record.
sim_slot sim_getCurrent();
// The current slot's card state (kSimCard*).
int sim_getCardState();
sim_slot sim_getSlot(std::uint8_t slot);
std::uint8_t sim_getCurrentSlot();
std::uint8_t sim_getSelectedSlot();
void sim_setCurrentSlot(std::uint8_t slot);
// 0, or 902 when an output is missing.
int sim_getCarrierIndices(std::int32_t* slot0, std::int32_t* slot1);
// slot 3: the current slot.
bool sim_getSlotIccid(std::uint8_t slot, char* out, std::size_t size);
bool sim_getImsi(char* out, std::size_t size);
// Refreshes the reading; RSRP on LTE, else RSSI.
int sim_getRsrp();
// Stores a reading in the current slot (changed flag set).
void sim_setReading(const sim_signal& reading);
// The "sims" array of the status report (a new array).
json_object* sim_toJson();
// "absent", "present", "unknown", "uninitialized".
const char* sim_cardStateName(std::int32_t state);

// Tests: the state of a fresh process (the PIN attempts of this boot
// forgotten, the carrier table and the saved data dropped).
void sim_resetForTest();

// ---- the cellular code this module calls ------------------------------------------

// The cellular thread's hold flag and its sleep (cell.h, which includes this
// header).
void cell_setSearchEnabled(bool hold);
bool cell_sleepMs(std::int64_t ms);

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// sim_testSeam() = {}).
struct SimTestSeam {
  void (*cell_resetSignal)() = ::cell_resetSignal;
  int (*cell_waitStableSignal)(int samples) = ::cell_waitStableSignal;
  int (*cell_checkStableSignal)() = ::cell_checkStableSignal;
  bool (*cell_isSignalStable)() = ::cell_isSignalStable;
  // Refreshes the current slot's reading (through sim_setReading).
  int (*cell_getSignal)() = ::cell_getSignal;
  // The hold flag: the cellular thread leaves the data call alone.
  void (*cell_setSearchEnabled)(bool hold) = ::cell_setSearchEnabled;
  int (*data_startCall)(std::uint8_t profile) = ::data_startCall;
  void (*data_stopCall)() = ::data_stopCall;
  bool (*data_isConnected)() = ::data_isConnected;
  int (*data_setDefaultProfile)(std::uint8_t profile) = ::data_setDefaultProfile;
  // "AT+CFUN=%d\r".
  int (*modem_setFunctionality)(int level) = ::modem_setFunctionality;
  // 1 ok text seen, -1 time-out, -2 error text with retry off.
  int (*sendATCommand)(const char* command, int timeoutSeconds, const char* ok, const char* error,
                       bool retry) = ::sendATCommand;
  // The MCU's first-boot byte (register 0x01): 0 with the byte.
  int (*i2cMessages_isModemFirstBoot)(std::uint8_t* value) = ::i2cMessages_isModemFirstBoot;
  // Sleeps a device duration; ends early (false) when the cellular thread
  // is being stopped.
  bool (*cell_sleepMs)(std::int64_t ms) = ::cell_sleepMs;
};
SimTestSeam& sim_testSeam();
