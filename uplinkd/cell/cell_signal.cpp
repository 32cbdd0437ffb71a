#include "uplinkd/cell/cell_signal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/config/config.h"
#include "uplinkd/simcard/simcard.h"

namespace {

constexpr const char* kTag = "cell";

// Not recursive: a function that holds it must not call cell_getSignal, cell_isSignalStable or
// another function here that takes it.
std::mutex g_mu;
cell_state g_state;
cell_signalReading g_readings[kSignalSlots];
ModemClient g_nwClient = 0;

template <std::size_t N>
void copy_text(char (&out)[N], const char* text) {
  std::size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

int current_slot() {
  int slot = cell_testSeam().sim_getCurrentSlot();
  return slot >= 0 && slot < kSignalSlots ? slot : 0;
}

bool sim_valid() { return !cell_testSeam().sim_isSimInvalid(); }

// The n-th comma-separated field (from 0) of text, at most 4 characters.
void qeng_field(const char* text, int n, char (&out)[5]) {
  out[0] = '\0';
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    // Too few commas leave the field empty, which field_number then refuses.
    p = std::strchr(p, ',');
    if (p == nullptr) return;
    ++p;
  }
  std::size_t len = 0;
  while (len < 4 && p[len] != '\0' && p[len] != ',') ++len;
  std::memcpy(out, p, len);
  out[len] = '\0';
}

// A field as a number; false when it is not one.
bool field_number(const char (&field)[5], std::int32_t* out) {
  if (field[0] == '\0') return false;
  char* end = nullptr;
  long v = std::strtol(field, &end, 10);
  // The last field of a line can bring its line end along, as in "-68\r", so trailing CR, LF and
  // spaces are accepted. Other leftovers, as in "12ab", make it no number, and *out is not
  // written.
  if (end == field) return false;
  while (*end == '\r' || *end == '\n' || *end == ' ') ++end;
  if (*end != '\0') return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

// The table is indexed by the RAT_ value up to RAT_LTE, so a value added after that needs a name
// here and a new upper bound.
const char* sim_ratName(std::int32_t rat) {
  static const char* const kNames[] = {"UNKNOWN", "NONE", "GSM", "CDMA", "WCDMA", "TDSCDMA", "HDR", "LTE"};
  return rat >= 0 && rat <= static_cast<std::int32_t>(RAT_LTE) ? kNames[rat] : kNames[RAT_UNKNOWN];
}

const char* cell_techName(std::uint32_t tech) {
  static const char* const kNames[] = {"unknown", "TD_SCDMA", "GSM",   "HSPAP",  "LTE",    "EHRPD",
                                       "EVDO_B",  "HSPA",     "HSUPA", "HSDPA", "EVDO_A", "EVDO_0"};
  return tech < sizeof kNames / sizeof kNames[0] ? kNames[tech] : "unknown";
}

// Negative results are not levels: -1 for an unknown technology, -2 for no usable value. LTE is
// scaled from RSRP, the others from RSSI. An RSRP of -100 gives (-16500 + 23200) / 100 = 67, an
// RSSI of -90 gives (-17820 + 23860) / 100 = 60. The integer division drops the fraction, and
// results beyond the scale are clamped, so an RSRP of -80 or stronger is 100.
std::int32_t cell_normalize(std::uint32_t rat, std::int32_t rssi, std::int32_t rsrp) {
  if (rat == RAT_UNKNOWN || rat > RAT_LTE) return -1;
  if (rat == RAT_NONE) return -2;
  std::int32_t value = rat == RAT_LTE ? rsrp : rssi;
  if (value >= 0 || value <= kSignalNone) return -2;
  std::int32_t n = rat == RAT_LTE ? (165 * value + 23200) / 100 : (198 * value + 23860) / 100;
  return util_clamp(0, n, 100);
}

// An RSRP of -100 is 67 on the scale and gives 3 bars; -95 is 75 and gives 4.
int cell_barsFor(std::int32_t normalized) {
  if (normalized < 0) return -1;
  if (normalized >= 99) return 5;
  if (normalized >= 75) return 4;
  if (normalized >= 50) return 3;
  if (normalized >= 25) return 2;
  return normalized >= 1 ? 1 : 0;
}

int cell_parseQeng(const char* reply, std::int32_t* rssi, std::int32_t* rsrp) {
  *rssi = *rsrp = kSignalNone;
  const char* at = reply != nullptr ? std::strstr(reply, "+QENG: ") : nullptr;
  if (at == nullptr || at[7] == '\0') return 1;
  // Skips the 7-character prefix and the opening quote. The check above made sure that at[7] is
  // not the terminator, so this still points into the string.
  const char* text = at + 8;
  char field[5];
  qeng_field(text, 10, field);
  std::int32_t v = 0;
  // A minus sign in field 10 marks the layout that has the RSSI there. The reply counts as parsed
  // even if the number is malformed, with *rssi left at kSignalNone.
  if (field[0] == '-') {
    if (field_number(field, &v) && v < 0) *rssi = v;
    return 0;
  }
  // The field is cut to 4 characters, so a quoted "LTE" arrives without its closing quote; hence
  // the search instead of a comparison.
  qeng_field(text, 2, field);
  if (std::strstr(field, "LTE") == nullptr) return 1;
  std::int32_t p = 0, s = 0;
  qeng_field(text, 13, field);
  bool havePower = field_number(field, &p);
  qeng_field(text, 15, field);
  bool haveStrength = field_number(field, &s);
  // The RSRP from field 13 is only taken together with a negative RSSI from field 15. Otherwise
  // both stay at kSignalNone, still with result 0.
  if (haveStrength && s < 0) {
    *rssi = s;
    if (havePower && p < 0) *rsrp = p;
  }
  return 0;
}

void cell_storeReading(std::uint32_t rat, std::int32_t rssi, std::int32_t rsrp) {
  int slot = current_slot();
  std::lock_guard<std::mutex> lock(g_mu);
  cell_signalReading& r = g_readings[slot];
  r.rat = rat;
  r.rssi = rssi >= 0 ? kSignalNone : rssi;
  r.rsrp = rsrp >= 0 ? kSignalNone : rsrp;
  r.normalized = cell_normalize(r.rat, r.rssi, r.rsrp);
  r.time = platform::wall_time();
  r.changed = 1;
  // The SIM module keeps it in its slot record too.
  sim_signal reading;
  reading.rat = static_cast<std::int32_t>(r.rat);
  reading.rssi = r.rssi;
  reading.rsrp = r.rsrp;
  reading.norm = r.normalized;
  reading.time = r.time;
  sim_setReading(reading);
}

// Returns 0 once a reading is stored for a technology the modem reports. The record is first reset
// to unknown, so an early error exit leaves -1 there and not an old level. The previous RSSI is
// saved before that, only to log changes. When several technologies are valid, the order of the
// checks decides: GSM, WCDMA, TD-SCDMA, LTE, CDMA, HDR.
int cell_getSignal() {
  int slot = current_slot();
  std::int32_t previous = kSignalNone;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    previous = g_readings[slot].rssi;
  }
  cell_storeReading(RAT_UNKNOWN, kSignalNone, kSignalNone);
  if (!sim_valid()) {
    log_write(kTag, LOG_ERROR, "No valid SIM card detected");
    cell_storeReading(RAT_NONE, kSignalNone, kSignalNone);
    return ERR_SIM;
  }
  ModemClient client = 0;
  {
    // Held across the initialisation so that two threads arriving together do not open two
    // clients.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_nwClient == 0) {
      int rc = QL_MCM_NW_Client_Init(&client);
      if (rc != 0 || client == 0) {
        log_write(kTag, LOG_ERROR, "QL MCM NW Client initialisation error: %d", rc);
        return ERR_INIT;
      }
      g_nwClient = client;
    }
    client = g_nwClient;
  }
  ModemNwSignal s{};
  int rc = QL_MCM_NW_GetSignalStrength(client, &s);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Cannot get signal: %d", rc);
    return 1;
  }
  if (s.gsmValid) {
    if (s.gsmRssi != previous) log_write(kTag, LOG_INFO, "gsm_sig_info_valid, return gsm_sig_info.rssi: %d", s.gsmRssi);
    cell_storeReading(RAT_GSM, s.gsmRssi, kSignalNone);
    return 0;
  }
  if (s.wcdmaValid) {
    if (s.wcdmaRssi != previous) {
      log_write(kTag, LOG_INFO, "wcdma_sig_info_valid, return wcdma_sig_info.rssi: %d", s.wcdmaRssi);
    }
    cell_storeReading(RAT_WCDMA, s.wcdmaRssi, kSignalNone);
    return 0;
  }
  if (s.tdscdmaValid) {
    if (s.tdscdmaRssi != previous) {
      log_write(kTag, LOG_INFO, "tdscdma_sig_info_valid, return tdscdma_sig_info.rssi: %d", s.tdscdmaRssi);
    }
    cell_storeReading(RAT_TDSCDMA, s.tdscdmaRssi, kSignalNone);
    return 0;
  }
  if (s.lteValid) {
    if (s.lteRssi != previous) {
      log_write(kTag, LOG_INFO, "lte_sig_info_valid, lte_sig_info: rssi=%d, rsrq=%d, rsrp=%d, snr=%d", s.lteRssi,
                s.lteRsrq, s.lteRsrp, s.lteSnr);
    }
    // LTE levels are computed from the RSRP, so without a negative one the library's answer is of
    // no use and the serving cell is asked for over AT.
    if (s.lteRsrp < 0) {
      std::int32_t previousRsrp = kSignalNone;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        previousRsrp = g_readings[slot].rsrp;
      }
      if (s.lteRsrp != previousRsrp) {
        log_write(kTag, LOG_INFO, "lte_sig_info_valid, return lte_sig_info.rsrp: %d\n", s.lteRsrp);
      }
      cell_storeReading(RAT_LTE, s.lteRssi, s.lteRsrp);
      return 0;
    }
    log_write(kTag, LOG_INFO, "QL returned 0, use QENG AT command");
    char reply[kAtReplySize + 1];
    std::int32_t rssi = kSignalNone, rsrp = kSignalNone;
    if (sendATCommandReply("at+qeng=\"servingcell\"\r", 10, "OK", "ERROR", true, reply, sizeof reply, false) != 1 ||
        cell_parseQeng(reply, &rssi, &rsrp) != 0) {
      log_write(kTag, LOG_ERROR, "Problem getting QENG LTE signal strength");
      cell_storeReading(RAT_LTE, kSignalNone, kSignalNone);
      return 1;
    }
    cell_storeReading(RAT_LTE, rssi, rsrp);
    return 0;
  }
  if (s.cdmaValid) {
    if (s.cdmaRssi != previous) log_write(kTag, LOG_INFO, "cdma_sig_info_valid, return cdma_sig_info.rssi: %d", s.cdmaRssi);
    cell_storeReading(RAT_CDMA, s.cdmaRssi, kSignalNone);
    return 0;
  }
  if (s.hdrValid) {
    if (s.hdrRssi != previous) log_write(kTag, LOG_INFO, "hdr_sig_info_valid, return hdr_sig_info.rssi: %d", s.hdrRssi);
    cell_storeReading(RAT_HDR, s.hdrRssi, kSignalNone);
    return 0;
  }
  log_write(kTag, LOG_DEBUG, "No valid signal");
  cell_storeReading(RAT_NONE, kSignalNone, kSignalNone);
  return 1;
}

int cell_getSignalStub() { return cell_getSignal(); }

int cell_waitStableSignal(int samples) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_state.stable = 0;
  }
  cell_getSignal();
  int state = cell_testSeam().sim_getCardState();
  if (state == SIM_CARD_ABSENT) {
    log_write(kTag, LOG_WARNING, "No point checking signal stability, card absent !");
    return -1;
  }
  if (state == SIM_CARD_UNKNOWN) {
    log_write(kTag, LOG_ERROR, "Invalid card state (unknown) !!");
    return -1;
  }
  log_write(kTag, LOG_INFO, "Looking for stable signal");
  int slot = current_slot();
  std::int32_t previous = 0;
  int counter = 0;
  for (int pass = 0; pass < samples - 1 && cell_shouldRun(); ++pass) {
    cell_signalReading r;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      r = g_readings[slot];
    }
    if (counter > 3) {
      log_write(kTag, LOG_INFO, "Obtained stable signal: %s, RSSI(%d), RSRP(%d), Norm(%d)", sim_ratName(static_cast<std::int32_t>(r.rat)), r.rssi,
                r.rsrp, r.normalized);
      std::lock_guard<std::mutex> lock(g_mu);
      g_state.stable = 1;
      return r.normalized;
    }
    std::int32_t current = r.normalized;
    counter = current > 0 && std::abs(current - previous) <= 5 ? counter + 1 : 0;
    cell_getSignal();
    previous = current;
    cell_sleepMs(500);
  }
  log_write(kTag, LOG_ERROR, "Unable to get stable signal");
  return -1;
}

int cell_checkStableSignal() {
  // 360 samples are at most 359 passes with a 500 ms sleep each, about three minutes of device
  // time plus the queries.
  if (!cell_isSignalStable()) return cell_waitStableSignal(360);
  if (cell_getSignal() != 0) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  return g_readings[current_slot()].normalized;
}

// 5 when cellular is switched off, 0 without a valid SIM, and -1 when the signal is not stable or
// cannot be read. The stored bar count changes only when the signal is unstable or a reading
// succeeded.
int cell_getSignalBars() {
  if (!config_isCellularEnabled()) return 5;
  if (!sim_valid()) {
    log_write(kTag, LOG_WARNING, "No valid SIM card");
    return 0;
  }
  if (!cell_isSignalStable()) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_state.bars = -1;
    log_write(kTag, LOG_INFO, "Signal strength: Not stable -> 0 bar");
    return -1;
  }
  if (cell_getSignal() != 0) {
    log_write(kTag, LOG_WARNING, "Cell get Signal failed");
    return -1;
  }
  int slot = current_slot();
  std::lock_guard<std::mutex> lock(g_mu);
  const cell_signalReading& r = g_readings[slot];
  g_state.bars = cell_barsFor(r.normalized);
  if (g_state.bars < 0) {
    log_write(kTag, LOG_INFO, "Signal strength: %d bars because normalize $d >= 0", g_state.bars);
  } else {
    log_write(kTag, LOG_INFO, "Signal strength: rssi:%d/rsrp:%d/Norm:%d%% -> %d bars", r.rssi, r.rsrp, r.normalized,
              g_state.bars);
  }
  return g_state.bars;
}

bool cell_isSignalStable() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_state.stable == 1;
}

bool cell_isClockValid() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_state.clockValid == 1;
}

void cell_setClockValid(bool valid) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_state.clockValid = valid ? 1 : 0;
}

cell_state cell_getState() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_state;
}

void cell_setRegistration(const char* mcc, const char* mnc, std::uint32_t tech, std::uint32_t cellId,
                          std::uint16_t lac, std::uint16_t tac, bool from3gpp) {
  std::lock_guard<std::mutex> lock(g_mu);
  copy_text(g_state.radioTech, cell_techName(tech));
  copy_text(g_state.mcc, mcc);
  copy_text(g_state.mnc, mnc);
  g_state.cellId = cellId;
  // The location area code wins over the tracking area code, so lac 0 with tac 4321 stores 4321.
  // If both are 0, the earlier code stays until cell_resetSignal.
  if (!from3gpp) {
    g_state.areaCode = 0;
  } else if (lac != 0) {
    g_state.areaCode = lac;
  } else if (tac != 0) {
    g_state.areaCode = tac;
  }
}

// Clears the stable flag and the registration but keeps the readings, the bar count and the clock
// flag. The lock is released before data_stopCall, so the data call code does not run under it.
void cell_resetSignal() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_state.stable = 0;
    g_state.mcc[0] = g_state.mnc[0] = g_state.radioTech[0] = '\0';
    g_state.cellId = 0;
    g_state.areaCode = 0;
  }
  data_stopCall();
}

bool cell_getReading(int slot, cell_signalReading* out) {
  if (slot < 0 || slot >= kSignalSlots || out == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  *out = g_readings[slot];
  return true;
}

void cell_clearReadingChanged(int slot) {
  if (slot < 0 || slot >= kSignalSlots) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_readings[slot].changed = 0;
}
