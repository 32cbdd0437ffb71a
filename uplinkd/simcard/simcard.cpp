// The SIM slots: discovery, PIN, carrier and APN of a card, the choice of
// the slot, and the saved records.
#include "uplinkd/simcard/simcard.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/base/log.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/secrets.h"
#include "uplinkd/mcu/gpio.h"
#include "uplinkd/simcard/simcard_internal.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"

#ifndef UPLINKD_SIM_PIN
#define UPLINKD_SIM_PIN ""
#endif

namespace {

constexpr const char* kTag = "sim";
constexpr int kClientTries = 9;
constexpr int kReadTries = 9;
constexpr int kPinTries = 5;
// Nine tries have eight pauses between them, so obtaining the client or reading one text waits up
// to about 4 seconds besides the calls themselves.
constexpr int kRetryMs = 500;
constexpr int kStableSamples = 360;
constexpr int kApnValidateWaitMs = 5000;

// Recursive because selections nest: sim_init calls sim_selectBestSimCard, which calls
// sim_selectSlot, and each takes it. Where both mutexes are needed, this one is taken before
// g_recMu.
std::recursive_mutex g_simMu;  // a whole selection
std::mutex g_recMu;            // the records, briefly

sim_slot g_slots[2];
// The slot being worked on, while g_selected holds the outcome of the last selection, or
// kSimNoSlot.
std::atomic<std::uint8_t> g_current{0};
std::atomic<std::uint8_t> g_selected{kSimNoSlot};
// Set by sim_init and not cleared by later selections, so they go by priority for the rest of the
// run.
std::atomic<bool> g_firstBoot{false};
std::atomic<bool> g_noValidSim{false};
std::atomic<bool> g_simDone{false};
// The carrier whose APN was last programmed through the present modem client; 0 means none, which
// forces apply_apn to program it.
std::atomic<int> g_apnApplied{0};
// Under the SIM mutex.
ModemClient g_client = 0;
// Cards that had their PIN attempt in this run of the program.
bool g_pinTried[2] = {false, false};

void init_records_locked() {
  for (std::uint8_t i = 0; i < 2; ++i) {
    g_slots[i] = sim_slot{};
    g_slots[i].id = i;
  }
}

// Gives the records their ids during static initialisation; declared after g_slots so that the
// array exists by then.
struct RecordsInit {
  RecordsInit() { init_records_locked(); }
} g_recordsInit;

// Runs f on one record with g_recMu held. The mutex is not recursive, so f must not call
// sim_getSlot or anything else that takes it, and should not wait on the modem. The mask keeps any
// slot number inside the array.
template <typename F>
void with_slot(std::uint8_t slot, F&& f) {
  std::lock_guard<std::mutex> lock(g_recMu);
  f(g_slots[slot & 1]);
}

template <typename F>
void with_current(F&& f) {
  with_slot(g_current.load(), f);
}

SimTestSeam& seam() { return sim_testSeam(); }

// The waits of a slot selection end early once the daemon stops the
// cellular thread, so its shutdown never waits for a whole selection.
void pause_ms(std::int64_t ms) { seam().cell_sleepMs(ms); }

void cell_reset() { seam().cell_resetSignal(); }
int cell_waitStable(int samples) { return seam().cell_waitStableSignal(samples); }
int cell_checkStable() { return seam().cell_checkStableSignal(); }
bool cell_isStable() { return seam().cell_isSignalStable(); }
void cell_hold(bool on) { seam().cell_setSearchEnabled(on); }
int set_functionality(int level) { return seam().modem_setFunctionality(level); }
int send_at(const char* command) { return seam().sendATCommand(command, 10, "OK", "ERROR", true); }
// The module's data profiles are 1..255.
bool profile_ok(int profile) { return profile >= 1 && profile <= 255; }

// Strictly above the threshold; a signal equal to it is not good.
bool good(std::int32_t norm) { return norm > config_getNormThreshold(); }

// ---- slot initialisation pieces (SIM mutex held) ----------------------------------

bool obtain_client() {
  // An open client is reused; sim_selectSlot releases it first when a new one is needed.
  if (g_client != 0) return true;
  for (int i = 0; i < kClientTries; ++i) {
    if (i > 0) pause_ms(kRetryMs);
    ModemClient client = 0;
    int rc = QL_MCM_SIM_Client_Init(&client);
    if (rc == 0 && client != 0) {
      g_client = client;
      log_write("initSim", LOG_INFO, "Sim Client initialized");
      // A new client starts with no APN on record, so each slot change that reopens the client
      // also programs the APN again.
      g_apnApplied.store(0);
      return true;
    }
    log_write("initSim", LOG_ERROR, "Fail to intialize Sim Client - %d", rc);
  }
  return false;
}

void release_client() {
  if (g_client == 0) return;
  QL_MCM_SIM_Client_Deinit(g_client);
  // Zero marks the client as closed, so a second call does nothing and obtain_client opens a new
  // one.
  g_client = 0;
}

// Verifies the PIN at most once per card and run, never with one try or
// less left, repeating only calls that did not reach the card.
void check_sim_pin(std::uint8_t slot) {
  constexpr const char* kPinTag = "checkSimPin";
  ModemSimCardStatus st{};
  // The modem is always asked about its slot 1. Which card sits behind it is decided by the GPIO
  // in sim_selectSlot; `slot` only picks the record and the tried flag.
  if (QL_MCM_SIM_GetCardStatus(g_client, QL_SIM_SLOT_1, &st) != 0) {
    log_write(kPinTag, LOG_ERROR, "%s GetCardStatus failed", kPinTag);
    return;
  }
  // Any other state, such as a card that needs no PIN or is already verified, ends here without
  // using a try.
  if (st.pinState != QL_SIM_PIN_STATE_NOT_VERIFIED) {
    log_write(kPinTag, LOG_ERROR, "%s GetCardStatus returned state (0x%x)", kPinTag, static_cast<unsigned>(st.pinState));
    return;
  }
  if (g_pinTried[slot & 1]) {
    log_write(kPinTag, LOG_WARNING, "Sim pin already tried on slot %d, not again before a restart", slot);
    return;
  }
  ModemSimVerifyPin request{};
  // One byte larger than request.pin, so a text that fills that field without room for its NUL can
  // still be held, and is then refused by the length check below.
  char setting[sizeof request.pin + 1] = "";
  bool usable = config_readSecret(kSimPinPath, UPLINKD_SIM_PIN, setting, sizeof setting) &&
                std::strlen(setting) >= 4 && std::strlen(setting) < sizeof request.pin &&
                std::strspn(setting, "0123456789") == std::strlen(setting);
  // Copies one byte less than the field holds; the last byte stays 0 from the initialisation and
  // ends the string for the strlen below.
  if (usable) std::memcpy(request.pin, setting, sizeof request.pin - 1);
  // Unlike a plain memset, explicit_bzero is not optimised away when the buffer is no longer used.
  explicit_bzero(setting, sizeof setting);
  if (!usable) {
    log_write(kPinTag, LOG_ERROR, "Sim pin setting is not 4 to 8 digits");
    return;
  }
  request.slot = QL_SIM_SLOT_1;
  request.app = QL_SIM_APP_USIM;
  request.pinId = QL_SIM_PIN_ID_PIN1;
  request.pinLength = static_cast<std::uint32_t>(std::strlen(request.pin));
  int rc = -1;
  for (int i = 0; i < kPinTries; ++i) {
    // Checked in every round, because st is read again after a call that failed. With 3 tries left
    // the PIN is sent; with 1 it is not, and the card is marked so that later selections do not
    // ask again.
    if (st.pinRetries <= 1) {
      // The last try is left for someone who knows the PIN.
      log_write(kPinTag, LOG_ERROR, "Sim pin not tried: %u tries left", static_cast<unsigned>(st.pinRetries));
      g_pinTried[slot & 1] = true;
      break;
    }
    // Set before the call, so whatever its outcome, a later selection of this slot does not send
    // the PIN again.
    g_pinTried[slot & 1] = true;
    std::uint32_t triesBefore = st.pinRetries;
    rc = QL_MCM_SIM_VerifyPIN(g_client, &request);
    if (rc == 0) {
      log_write(kPinTag, LOG_INFO, "Sim pin - OK");
      break;
    }
    // The card has judged the PIN itself, so repeating it would only use up tries.
    if (rc == QL_SIM_ERR_INCORRECT_PIN) {
      log_write(kPinTag, LOG_ERROR, "Unable to validate sim pin - %d", rc);
      break;
    }
    log_write(kPinTag, LOG_ERROR, "Unable to validate sim pin - %d", rc);
    pause_ms(kRetryMs);
    // The card may have counted the try after all: look before another one.
    if (QL_MCM_SIM_GetCardStatus(g_client, QL_SIM_SLOT_1, &st) != 0 ||
        st.pinState != QL_SIM_PIN_STATE_NOT_VERIFIED || st.pinRetries < triesBefore) {
      break;
    }
  }
  explicit_bzero(request.pin, sizeof request.pin);
}

// The ICCID (iccid true) or the IMSI; a text that does not fit counts as a
// failed read.
template <std::size_t N>
bool read_text(bool iccid, char (&out)[N]) {
  for (int i = 0; i < kReadTries; ++i) {
    if (i > 0) pause_ms(kRetryMs);
    // Larger than `out`, so a text that is too long shows its real length and is refused instead
    // of being cut to a plausible but wrong number.
    char buf[N + 8] = {};
    int rc = iccid ? QL_MCM_SIM_GetICCID(g_client, QL_SIM_SLOT_1, buf, sizeof buf)
                   : QL_MCM_SIM_GetIMSI(g_client, QL_SIM_SLOT_1, buf, sizeof buf);
    // memchr shows that there is a terminator inside buf before strlen relies on it.
    if (rc == 0 && std::memchr(buf, '\0', sizeof buf) != nullptr && std::strlen(buf) < N) {
      std::memcpy(out, buf, N);
      out[N - 1] = '\0';
      return true;
    }
    if (iccid) {
      log_write("initSim", LOG_ERROR, "Fail to get ICCID - %d", rc);
    } else {
      log_write("initSim", LOG_ERROR, "Fail to get IMSI - %d", rc);
    }
  }
  return false;
}

// Reads both numbers before taking the record lock, because the modem calls may wait for seconds.
// A failed read leaves its text empty and the card still counts as present.
void read_identity(std::uint8_t slot) {
  char iccid[kSimIccidMax + 1] = "";
  char imsi[kSimImsiMax + 1] = "";
  read_text(true, iccid);
  // An ICCID with an odd number of digits is padded with F in the card's packed digits; the text
  // is cut at the first one.
  iccid[std::strcspn(iccid, "Ff")] = '\0';
  read_text(false, imsi);
  // An empty IMSI matches no prefix and gives the default carrier.
  int carrier = apn_carrierFromImsi(imsi);
  with_slot(slot, [&](sim_slot& s) {
    s.cardState = kSimCardPresent;
    std::memcpy(s.iccid, iccid, sizeof s.iccid);
    std::memcpy(s.imsi, imsi, sizeof s.imsi);
    s.apnId = carrier;
  });
}

// Programs the carrier's APN unless it is there already.
int apply_apn(std::uint8_t slot, int carrier) {
  apn_profile p = apn_getProfile(carrier);
  // Nothing is programmed for carrier 0 or a number outside the table, but the caller still gets a
  // profile index to use as default.
  if (carrier < 1 || carrier >= kApnProfiles) return p.profileIdx;
  int applied = g_apnApplied.load();
  if (applied != 0 && applied == carrier) return p.profileIdx;
  auto idx = static_cast<std::uint8_t>(p.profileIdx);
  // Clears the profile before it is set again; the result is not looked at, and only QL_APN_Set
  // decides on success.
  QL_APN_Del(idx);
  ModemApnProfile profile{};
  profile.profileIdx = idx;
  profile.pdpType = 0;
  profile.authType = 0;
  std::snprintf(profile.apn, sizeof profile.apn, "%s", p.apn);
  int rc = QL_APN_Set(&profile);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "sim(%d): APN %s not set - %d", slot, apn_getProfileName(carrier), rc);
    return p.profileIdx;
  }
  // Recorded only after success, so a failed APN is tried again on the next call.
  g_apnApplied.store(carrier);
  log_write(kTag, LOG_INFO, "sim(%d): APN set to %s with priority %d\n", slot, apn_getProfileName(carrier), p.priority);
  return p.profileIdx;
}

void set_current(std::uint8_t slot) { g_current.store(slot & 1); }

}  // namespace

// Lets a caller keep other selections out over several calls, as apn_validateAndSave does. The
// lock is handed over to the caller and ends with the returned object.
std::unique_lock<std::recursive_mutex> sim_lock() { return std::unique_lock<std::recursive_mutex>(g_simMu); }

// Makes the next apply_apn program the modem even if the carrier is the same, which is needed when
// the APN text behind that carrier has changed.
void sim_forgetAppliedApn() { g_apnApplied.store(0); }

SimTestSeam& sim_testSeam() {
  static SimTestSeam seam;
  return seam;
}

// ---- state ------------------------------------------------------------------------

void sim_resetState() {
  // Leaves the slot records, g_selected and g_firstBoot as they are.
  g_noValidSim.store(false);
  g_simDone.store(false);
  set_current(0);
}

bool sim_isReady() { return g_simDone.load(); }
bool sim_isSimInvalid() { return g_noValidSim.load(); }
std::uint8_t sim_getCurrentSlot() { return g_current.load(); }
std::uint8_t sim_getSelectedSlot() { return g_selected.load(); }

// Returns a copy taken under the lock, so its fields belong together and the caller can use it
// without holding anything.
sim_slot sim_getSlot(std::uint8_t slot) {
  sim_slot copy;
  with_slot(slot, [&](sim_slot& s) { copy = s; });
  return copy;
}

sim_slot sim_getCurrent() { return sim_getSlot(g_current.load()); }

// Changes only the number that the other functions work with, not the card select GPIO;
// sim_selectSlot does the real switch. Larger numbers are reduced to their lowest bit: 2 becomes
// 0, 3 becomes 1.
void sim_setCurrentSlot(std::uint8_t slot) {
  if (slot > 1) {
    log_write(kTag, LOG_WARNING, "Invalid sin card ID (%d) using %d", slot, slot & 1);
  }
  set_current(slot & 1);
}

int sim_getCarrierIndices(std::int32_t* slot0, std::int32_t* slot1) {
  if (slot0 == nullptr || slot1 == nullptr) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_recMu);
  *slot0 = g_slots[0].apnId;
  *slot1 = g_slots[1].apnId;
  return ERR_NONE;
}

bool sim_getSlotIccid(std::uint8_t slot, char* out, std::size_t size) {
  // Slot 3 stands for the current slot; 2 and anything above 3 are refused.
  if (out == nullptr || size == 0 || (slot > 1 && slot != 3)) return false;
  sim_slot s = slot == 3 ? sim_getCurrent() : sim_getSlot(slot);
  // snprintf returns the full length of the text, so false here means `out` holds a shortened one.
  return static_cast<std::size_t>(std::snprintf(out, size, "%s", s.iccid)) < size;
}

bool sim_getImsi(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  sim_slot s = sim_getCurrent();
  return static_cast<std::size_t>(std::snprintf(out, size, "%s", s.imsi)) < size;
}

int sim_getRsrp() {
  seam().cell_getSignal();
  sim_slot s = sim_getCurrent();
  return s.signal.rat == 7 ? s.signal.rsrp : s.signal.rssi;
}

int sim_getCardState() { return sim_getCurrent().cardState; }

const char* sim_cardStateName(std::int32_t state) {
  switch (state) {
    case kSimCardAbsent:
      return "absent";
    case kSimCardPresent:
      return "present";
    case kSimCardUninitialized:
      return "uninitialized";
    default:
      return "unknown";
  }
}

void sim_setReading(const sim_signal& reading) {
  with_current([&](sim_slot& s) {
    s.signal = reading;
    // sim_saveSimData writes only when this flag is set on one of the slots.
    s.changed = 1;
  });
}

// The caller owns the returned array. Both slots are listed, whether or not they hold a card; a
// slot without a carrier shows the values of profile 0.
json_object* sim_toJson() {
  json_object* array = json_object_new_array();
  for (std::uint8_t i = 0; i < 2; ++i) {
    sim_slot s = sim_getSlot(i);
    apn_profile p = apn_getProfile(s.apnId);
    json_object* o = json_object_new_object();
    json_object_object_add(o, "sim", json_object_new_string(s.iccid));
    json_object_object_add(o, "imsi", json_object_new_string(s.imsi));
    json_object_object_add(o, "state", json_object_new_string(sim_cardStateName(s.cardState)));
    json_object_object_add(o, "type", json_object_new_string(sim_ratName(s.signal.rat)));
    json_object_object_add(o, "priority", json_object_new_int(p.priority));
    json_object_object_add(o, "profileIdx", json_object_new_int(p.profileIdx));
    json_object_object_add(o, "apn", json_object_new_string(p.apn));
    json_object_object_add(o, "rsrp", json_object_new_int(s.signal.rsrp));
    json_object_object_add(o, "rssi", json_object_new_int(s.signal.rssi));
    json_object_object_add(o, "normalized", json_object_new_int(s.signal.norm));
    json_object_array_add(array, o);
  }
  return array;
}

// ---- saved records ----------------------------------------------------------------

void sim_saveSimData(std::uint8_t slot) {
  // Builds the records of both slots in one pass under the lock, then writes them only if a new
  // reading came in since the last save. `slot` is saved along with them, not by itself.
  json_object* records = json_object_new_array();
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(g_recMu);
    for (sim_slot& s : g_slots) {
      changed = changed || s.changed != 0;
      json_object* o = json_object_new_object();
      json_object_object_add(o, "ID", json_object_new_int(s.id));
      json_object_object_add(o, "cardState", json_object_new_int(s.cardState));
      json_object_object_add(o, "apnID", json_object_new_int(s.apnId));
      json_object_object_add(o, "connType", json_object_new_int(s.signal.rat));
      json_object_object_add(o, "RSSI", json_object_new_int(s.signal.rssi));
      json_object_object_add(o, "RSRP", json_object_new_int(s.signal.rsrp));
      json_object_object_add(o, "Norm", json_object_new_int(s.signal.norm));
      json_object_object_add(o, "timestamp", json_object_new_int64(s.signal.time));
      json_object_array_add(records, o);
    }
    // Cleared under the same lock that covered the copying: a reading that arrives afterwards sets
    // its flag again and goes into the next save.
    if (changed) {
      for (sim_slot& s : g_slots) s.changed = 0;
    }
  }
  if (!changed) {
    json_object_put(records);
    return;
  }
  json_object* update = json_object_new_object();
  json_object_object_add(update, "selectedSimId", json_object_new_int(slot));
  json_object_object_add(update, "simSlots", records);
  // Runs after g_recMu is released, so file writing does not hold up readers of the records.
  int rc = simData_merge(update, true);
  json_object_put(update);
  if (rc != ERR_NONE) log_write(kTag, LOG_ERROR, "Unable to save sim data - %d", rc);
}

namespace {

// Leaves *out untouched when the value is missing, not an integer or outside low..high, both of
// which are allowed.
bool int_in(json_object* o, const char* key, std::int64_t low, std::int64_t high, std::int64_t* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_int)) return false;
  std::int64_t n = json_object_get_int64(v);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// A saved value, or `fallback` when it is missing or out of range.
std::int32_t saved_int(json_object* o, const char* key, std::int32_t low, std::int32_t high, std::int32_t fallback) {
  std::int64_t n = 0;
  return int_in(o, key, low, high, &n) ? static_cast<std::int32_t>(n) : fallback;
}

}  // namespace

// Restores the carrier and the last reading of each slot, but not the card state: both slots start
// as uninitialized, so initSim reads the identity from the card. ERR_NODATA means there is no
// integer "selectedSimId"; a number other than 0 or 1 gives kSimNoSlot with ERR_NONE, and the slot
// records are then not restored.
int sim_loadSimData(std::uint8_t* slot) {
  {
    std::lock_guard<std::mutex> lock(g_recMu);
    init_records_locked();
    for (sim_slot& s : g_slots) s.cardState = kSimCardUninitialized;
  }
  if (slot != nullptr) *slot = kSimNoSlot;
  json_object* data = simData_get();
  std::int64_t selected = 0;
  json_object* v = nullptr;
  if (!json_object_object_get_ex(data, "selectedSimId", &v) || !json_object_is_type(v, json_type_int)) {
    json_object_put(data);
    return ERR_NODATA;
  }
  selected = json_object_get_int64(v);
  if (selected != 0 && selected != 1) selected = kSimNoSlot;
  if (slot != nullptr) *slot = static_cast<std::uint8_t>(selected);
  if (selected == kSimNoSlot) {
    json_object_put(data);
    return ERR_NONE;
  }
  json_object* records = nullptr;
  if (!json_object_object_get_ex(data, "simSlots", &records) || !json_object_is_type(records, json_type_array)) {
    log_write(kTag, LOG_ERROR, "problem getting slimSlots data %s", std::strerror(EINVAL));
    json_object_put(data);
    return ERR_NONE;
  }
  std::size_t count = json_object_array_length(records);
  if (count > 2) {
    log_write(kTag, LOG_ERROR, "too many elements in array !\n");
    count = 2;
  }
  for (std::size_t i = 0; i < count; ++i) {
    json_object* o = json_object_array_get_idx(records, i);
    std::int64_t id = 0;
    // The record's own ID decides where it goes, not its place in the array; one without a valid
    // ID is skipped.
    if (!json_object_is_type(o, json_type_object) || !int_in(o, "ID", 0, 1, &id)) continue;
    with_slot(static_cast<std::uint8_t>(id), [&](sim_slot& s) {
      // Each value is checked by itself, so a bad one falls back without losing the others: an
      // RSSI of 5 becomes -255 while a valid RSRP beside it is kept.
      s.apnId = saved_int(o, "apnID", 0, kApnProfiles - 1, 0);
      s.signal.rat = saved_int(o, "connType", 0, 7, 0);
      s.signal.rssi = saved_int(o, "RSSI", -255, -1, -255);
      s.signal.rsrp = saved_int(o, "RSRP", -255, -1, -255);
      s.signal.norm = saved_int(o, "Norm", -2, 100, 0);
      std::int64_t t = 0;
      s.signal.time = int_in(o, "timestamp", 0, INT64_MAX, &t) ? t : 0;
    });
  }
  json_object_put(data);
  return ERR_NONE;
}

// ---- selection --------------------------------------------------------------------

void initSim() {
  auto lock = sim_lock();
  std::uint8_t slot = g_current.load();
  if (!obtain_client()) {
    g_simDone.store(true);
    log_write("initSim", LOG_ERROR, "Unable to get sim client handle after %d try", kClientTries);
    return;
  }
  ModemSimCardStatus st{};
  int rc = QL_MCM_SIM_GetCardStatus(g_client, QL_SIM_SLOT_1, &st);
  if (rc != 0 || st.cardState != QL_SIM_CARD_STATE_PRESENT) {
    log_write("initSim", LOG_INFO, "Init SIM, Slot #%d empty (%lx)", slot,
              static_cast<unsigned long>(rc != 0 ? 0 : st.cardState));
    with_slot(slot, [](sim_slot& s) { s.cardState = kSimCardAbsent; });
    return;
  }
  check_sim_pin(slot);
  sim_slot s = sim_getSlot(slot);
  if (s.cardState == kSimCardUnknown || s.cardState == kSimCardUninitialized || s.cardState == kSimCardAbsent) {
    read_identity(slot);
    s = sim_getSlot(slot);
  }
  log_write("initSim", LOG_DEBUG, "ICCID (slot #%d): %s", slot, s.iccid);
  log_write("initSim", LOG_DEBUG, "IMSI (slot #%d): %s", slot, s.imsi);
  int profile = apply_apn(slot, s.apnId);
  if (profile_ok(profile)) seam().data_setDefaultProfile(static_cast<std::uint8_t>(profile));
  if (apn_getProfile(s.apnId).requirePLMNClear != 0) {
    send_at("AT+QMBNCFG=\"deactivate\"\r");
    send_at("AT+CRSM=214,28539,0,0,12,\"FFFFFFFFFFFFFFFFFFFFFFFF\"\r");
  }
  if (!config_isCellularEnabled()) {
    log_write("initSim", LOG_INFO, "Cellular disabled; skip checking for stable signal");
    return;
  }
  log_write("initSim", LOG_INFO, "Check for stable signal %s", "initSim");
  int signal = cell_waitStable(kStableSamples);
  if (signal < 0) log_write("initSim", LOG_ERROR, "problem getting signal strength %d", signal);
}

int sim_selectSlot(std::uint8_t slot, bool force) {
  auto lock = sim_lock();
  slot &= 1;
  // Staying on a slot with a stable signal avoids restarting the radio; `force` is for callers
  // that need the full sequence, such as discovery or an APN test.
  if (slot == g_current.load() && !force && cell_isStable()) return 1;
  cell_reset();
  // Set before initSim, which takes the slot to work on from g_current.
  set_current(slot);
  // Closing the client makes initSim open a new one for the new card, and that also forgets the
  // programmed APN.
  release_client();
  // The radio is taken down while the GPIO swaps the card and comes back after a second. A GPIO
  // failure is logged and the sequence goes on.
  set_functionality(0);
  if (Ql_GPIO_SetLevel(kSimSelectGpio, slot) != 0) {
    log_write(kTag, LOG_ERROR, "Unable to select sim slot %d on the gpio", slot);
  }
  pause_ms(1000);
  set_functionality(1);
  initSim();
  return cell_isStable() ? 1 : 0;
}

// Tries the other slot and comes back if it turns out to be empty. Only a slot known to be absent
// is ruled out beforehand; an unknown or uninitialized one is worth a try.
void sim_switchSimCard() {
  auto lock = sim_lock();
  constexpr const char* kSwitchTag = "sim_switchSimCard";
  std::uint8_t current = g_current.load();
  std::uint8_t other = current ^ 1;
  if (sim_getSlot(other).cardState == kSimCardAbsent) {
    log_write(kSwitchTag, LOG_WARNING, "Alternate card (%d) absent, no point switching", other);
    return;
  }
  log_write(kSwitchTag, LOG_WARNING, "Switch sim card slot: %d", current);
  sim_selectSlot(other, true);
  if (sim_getCurrent().cardState == kSimCardAbsent) {
    log_write(kSwitchTag, LOG_WARNING, "Switch sim card slot: %d", other);
    sim_selectSlot(current, true);
  }
  log_write(kSwitchTag, LOG_INFO, "Check for stable signal %s", kSwitchTag);
}

// Picks a slot, switches to it and returns it. With no card it keeps the current slot, and with
// one card it takes that one whatever its signal. With two, a preferred slot is judged by signal,
// while on first boot or without a preference the carriers' priorities come first.
std::uint8_t sim_selectBestSimCard(std::uint8_t preferred) {
  auto lock = sim_lock();
  constexpr const char* kBestTag = "sim_selectBestSimCard";
  std::uint8_t c = g_current.load();
  std::uint8_t o = c ^ 1;
  bool cPresent = sim_getSlot(c).cardState == kSimCardPresent;
  bool oPresent = sim_getSlot(o).cardState == kSimCardPresent;
  std::uint8_t chosen = c;
  if (!cPresent && !oPresent) {
    // Nothing to select: the slot stays as it is.
    log_write(kBestTag, LOG_ERROR, "Both card absent select None");
    g_selected.store(c);
    return c;
  }
  if (cPresent != oPresent) {
    chosen = cPresent ? c : o;
    log_write(kBestTag, LOG_ERROR, "Selecting card %d, Only card slot %d present", chosen, chosen);
  } else {
    sim_slot other = sim_getSlot(o);
    std::int64_t now = platform::wall_time();
    // A reading exists only for a card that has been in use, so the idle card's value grows old;
    // switching to it gets a new one. Time 0 means it never had a reading, and that alone causes
    // no switch.
    if (other.signal.time != 0 && now - other.signal.time > kSimStaleSeconds) {
      sim_switchSimCard();
      cell_checkStable();
      // The switch may have swapped the two slots, or come back if the other was empty, so both
      // numbers are worked out again before the records are copied.
      c = g_current.load();
      o = c ^ 1;
    }
    sim_slot cs = sim_getSlot(c);
    sim_slot os = sim_getSlot(o);
    if (!g_firstBoot.load() && preferred <= 1) {
      std::uint8_t p = preferred;
      std::uint8_t q = p ^ 1;
      // Maps preferred and other onto the two copies, as the preferred slot need not be the
      // current one.
      sim_slot ps = p == c ? cs : os;
      sim_slot qs = p == c ? os : cs;
      log_write(kBestTag, LOG_INFO, "%s, not first boot, preferred SIM is %d\n", kBestTag, p);
      if (good(ps.signal.norm)) {
        log_write(kBestTag, LOG_INFO, "Selecting Preferred sim %d reason: signal still good\n", p);
        chosen = p;
      } else if (qs.signal.norm > config_getNormThreshold() + config_getNormDelta()) {
        log_write(kBestTag, LOG_INFO, "Selecting other sim %d reason: bad preferred signal & good other signal\n", q);
        chosen = q;
      } else {
        log_write(kBestTag, LOG_INFO, "Selecting Preferred sim %d reason: other not better\n", p);
        chosen = p;
      }
    } else {
      if (g_firstBoot.load()) {
        log_write(kBestTag, LOG_DEBUG, "%s, first boot, select by priority", kBestTag);
      } else {
        log_write(kBestTag, LOG_DEBUG, "%s, No preferred sim, select by priority\n", kBestTag);
      }
      std::int32_t cPrio = apn_getProfile(cs.apnId).priority;
      std::int32_t oPrio = apn_getProfile(os.apnId).priority;
      // A lower number is the better priority, and on a tie the current slot counts as the better
      // one. The better card is taken if its signal is good, otherwise the remaining one without a
      // look at its signal: with priorities 4 here and 2 there, the other slot wins only with a
      // good signal.
      if (oPrio < cPrio) {
        if (!good(os.signal.norm)) {
          log_write(kBestTag, LOG_INFO,
                    "Selecting current slot #%d with priority %d. Reason: bad signal on other (best) priority card %d.",
                    c, cPrio, oPrio);
          chosen = c;
        } else {
          log_write(kBestTag, LOG_INFO,
                    "Selecting alternate slot #%d with priority %d. Reason: better priority than %d and it's signal is "
                    "good.",
                    o, oPrio, cPrio);
          chosen = o;
        }
      } else if (!good(cs.signal.norm)) {
        log_write(kBestTag, LOG_INFO,
                  "Selecting alternate slot #%d with priority %d. Reason: bad signal on other (best) priority card %d.",
                  o, oPrio, cPrio);
        chosen = o;
      } else {
        log_write(kBestTag, LOG_INFO,
                  "Selecting current slot #%d with priority %d. Reason: better priority than %d and it's signal is "
                  "good.",
                  c, cPrio, oPrio);
        chosen = c;
      }
    }
  }
  // Not forced, so nothing restarts when the chosen slot is already current and stable.
  sim_selectSlot(chosen, false);
  cell_checkStable();
  g_selected.store(chosen);
  return chosen;
}

// Programs the current card's APN without restarting the radio. If no card is present it only
// returns the profile index.
int sim_applyApn() {
  auto lock = sim_lock();
  sim_slot s = sim_getCurrent();
  if (s.cardState != kSimCardPresent) return apn_getProfile(s.apnId).profileIdx;
  return apply_apn(s.id, s.apnId);
}

int sim_validateApn(int carrierA, int carrierB) {
  auto lock = sim_lock();
  cell_hold(true);
  g_apnApplied.store(0);
  for (std::uint8_t slot = 0; slot < 2; ++slot) {
    sim_slot s = sim_getSlot(slot);
    if (s.cardState != kSimCardPresent || (s.apnId != carrierA && s.apnId != carrierB)) continue;
    if (s.signal.norm <= kApnValidateMinSignal) {
      log_write(kTag, LOG_WARNING, "Can't validate apn; signal strenght too low");
      continue;
    }
    sim_selectSlot(slot, true);
    int profile = apn_getProfile(s.apnId).profileIdx;
    bool up = false;
    if (profile_ok(profile) && seam().data_startCall(static_cast<std::uint8_t>(profile)) == 0) {
      std::int64_t end = platform::mono_ms() + kApnValidateWaitMs;
      while (!(up = seam().data_isConnected()) && platform::mono_ms() < end) platform::sleep_ms(100);
    }
    if (!up) {
      log_write(kTag, LOG_WARNING, "Can't validate apn; lost data connection");
      seam().data_stopCall();
      cell_hold(false);
      return 0;
    }
  }
  cell_hold(false);
  return 1;
}

int sim_init() {
  auto lock = sim_lock();
  if (gpio_init(kSimSelectGpio, kGpioOutput, 0, kGpioPullNone) != 0) {
    log_write(kTag, LOG_ERROR, "Unable to initialize gpio sim switch select.\n");
  }
  sim_resetState();
  apn_loadSavedList();
  std::uint8_t selected = kSimNoSlot;
  std::uint8_t firstBoot = 0;
  if (seam().i2cMessages_isModemFirstBoot(&firstBoot) != 0) {
    log_write(kTag, LOG_INFO, "Unable to read I2C, discovery will happen");
  } else if (firstBoot != 0) {
    g_firstBoot.store(true);
    log_write(kTag, LOG_INFO, "First SIM selection starting\n");
  } else {
    log_write(kTag, LOG_INFO, "Not first boot read saved sim data");
    if (sim_loadSimData(&selected) != ERR_NONE) {
      log_write(kTag, LOG_INFO, "Unable to read saved sim data, discovery will happen");
      selected = kSimNoSlot;
    }
  }
  if (selected <= 1) {
    std::int32_t savedNorm = sim_getSlot(selected).signal.norm;
    sim_selectSlot(selected, true);
    if (sim_getSlot(selected).cardState != kSimCardPresent) {
      selected = kSimNoSlot;
    } else if (savedNorm < config_getNormThreshold()) {
      log_write(kTag, LOG_WARNING, "Bad Signal on sim(%d), redo discovery", selected);
      selected = kSimNoSlot;
    }
  }
  g_selected.store(selected);
  if (selected == kSimNoSlot) {
    for (std::uint8_t slot : {1, 0}) {
      log_write(kTag, LOG_INFO, "Discovering sim slot %d", slot);
      sim_selectSlot(slot, true);
    }
    if (sim_getSlot(0).cardState != kSimCardPresent && sim_getSlot(1).cardState != kSimCardPresent) {
      g_noValidSim.store(true);
    }
    log_write(kTag, LOG_INFO, "Discovering complete");
  }
  if (!config_isCellularEnabled()) {
    log_write(kTag, LOG_INFO, "Cellular disabled; skip sim selection");
  } else {
    selected = sim_selectBestSimCard(selected);
    log_write(kTag, LOG_DEBUG, "Sim Init: Best sim card in slot %d", selected);
    sim_saveSimData(selected);
  }
  g_simDone.store(true);
  return 0;
}

void sim_resetForTest() {
  // Takes the selection mutex first and g_recMu inside it, the same order as elsewhere;
  // release_client needs the former.
  auto lock = sim_lock();
  {
    std::lock_guard<std::mutex> rec(g_recMu);
    init_records_locked();
  }
  g_current.store(0);
  g_selected.store(kSimNoSlot);
  g_firstBoot.store(false);
  g_noValidSim.store(false);
  g_simDone.store(false);
  g_apnApplied.store(0);
  release_client();
  g_pinTried[0] = g_pinTried[1] = false;
  apn_resetForTest();
  simData_release();
}
