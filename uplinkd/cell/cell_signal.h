// Signal readings, their normalisation and bars, the stable-signal wait and
// the cell state. Log tag "cell".
#pragma once

#include <cstddef>
#include <cstdint>

// Radio technology codes of a reading.
enum : std::uint32_t {
  RAT_UNKNOWN = 0,
  RAT_NONE = 1,
  RAT_GSM = 2,
  RAT_CDMA = 3,
  RAT_WCDMA = 4,
  RAT_TDSCDMA = 5,
  RAT_HDR = 6,
  RAT_LTE = 7,
};

inline constexpr std::int32_t kSignalNone = -255;
inline constexpr int kSignalSlots = 2;

// One reading of a SIM slot.
struct cell_signalReading {
  std::uint32_t rat = RAT_UNKNOWN;
  std::int32_t rssi = kSignalNone;
  std::int32_t rsrp = kSignalNone;
  std::int32_t normalized = -1;
  std::int64_t time = 0;  // seconds of the system clock
  std::uint8_t changed = 0;
};

// Registration and signal state of the cellular thread.
struct cell_state {
  std::uint8_t stable = 0;
  std::uint8_t clockValid = 0;
  char mcc[4] = "";
  char mnc[4] = "";
  char radioTech[12] = "";
  std::uint32_t cellId = 0;
  std::uint16_t areaCode = 0;
  std::int32_t bars = -1;
};

// "UNKNOWN", "NONE", "GSM", "CDMA", "WCDMA", "TDSCDMA", "HDR", "LTE";
// "UNKNOWN" for any other code.
const char* sim_ratName(std::int32_t rat);
// The platform's registration technology name; "unknown" out of range.
const char* cell_techName(std::uint32_t tech);

// 0..100; -1 for RAT 0 or above 7; -2 for RAT 1 or when the value the
// formula needs is missing (-255) or not negative.
std::int32_t cell_normalize(std::uint32_t rat, std::int32_t rssi, std::int32_t rsrp);
// 0..5 from a normalised value; -1 for a negative one.
int cell_barsFor(std::int32_t normalized);

// Reads the serving-cell reply of at+qeng: 0 with the values (-255 for
// none), 1 when the reply holds no LTE serving cell.
int cell_parseQeng(const char* reply, std::int32_t* rssi, std::int32_t* rsrp);

// Refreshes the current slot's reading: 0, 1 (no reading), 15 (network
// client), 71 (no valid SIM).
int cell_getSignal();
int cell_getSignalStub();
// The normalised signal once it is stable over `samples` readings 0.5 s
// apart, or -1.
int cell_waitStableSignal(int samples);
int cell_checkStableSignal();
// 0..5; -1 when not available; 5 with cellular disabled.
int cell_getSignalBars();

bool cell_isSignalStable();
bool cell_isClockValid();
void cell_setClockValid(bool valid);
// A copy of the cell state.
cell_state cell_getState();
// Sets the registration fields. From the 3GPP details the area code is the
// LAC, or the TAC when the LAC is 0, and stays when both are 0; otherwise
// it is 0.
void cell_setRegistration(const char* mcc, const char* mnc, std::uint32_t tech, std::uint32_t cellId,
                          std::uint16_t lac, std::uint16_t tac, bool from3gpp);
// Stable := 0, registration cleared, data call stopped.
void cell_resetSignal();
// A copy of a slot's reading (slot 0 or 1); false for another slot.
bool cell_getReading(int slot, cell_signalReading* out);
// Clears the changed flag of a slot's reading (the SIM records were saved).
void cell_clearReadingChanged(int slot);
// Stores a reading in the current slot (normalising it).
void cell_storeReading(std::uint32_t rat, std::int32_t rssi, std::int32_t rsrp);
