// The carrier profile table, the IMSI prefixes and the cloud's APN list.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/simcard/simcard_internal.h"

namespace {

constexpr const char* kTag = "apn";

// Indexed by carrier number, in the same order as kDefaults. Prefixes::index and the bits reported
// by apn_parseEntry use that number too, so a new carrier has to go into both tables at the same
// position.
constexpr const char* kNames[kApnProfiles] = {"UNKNOWN", "TRUPHONE", "KORE",   "VODAFONE", "TELUS",     "BELL",
                                              "ROGERS",  "JT",       "TELENOR", "JIONET",  "GTX_GLOBAL"};

// The carriers' published APNs.
constexpr apn_profile kDefaults[kApnProfiles] = {
    {"", 0, 999, 1},
    {"iot.truphone.com", 1, 2, 1},
    {"VZWINTERNET", 0, 3, 3},
    {"internetm2m.vodafone.com", 0, 4, 1},
    {"m2m.telus.iot", 0, 7, 1},
    {"m2m.bell.ca", 0, 6, 1},
    {"m2m.rogers.com", 0, 5, 1},
    {"jtm2m", 1, 8, 1},
    {"telenor.iot", 0, 1, 1},
    {"jionet", 0, 9, 3},
    {"gtx.global.m2m", 0, 99, 1},
};

struct Prefixes {
  const char* prefix;
  int index;
};
// The first match wins. No prefix here is the start of another, so the order does not matter now;
// a longer, more specific prefix would have to stand before its shorter one. Example: an IMSI
// starting with 302720 gives 6, ROGERS.
constexpr Prefixes kImsiPrefixes[] = {
    {"311480", 2}, {"90128", 3},  {"302760", 4}, {"302720", 6}, {"90117", 7},  {"23403", 7},
    {"23450", 7},  {"23451", 7},  {"310690", 1}, {"20408", 1},  {"20404", 1},  {"20809", 1},
    {"45400", 1},  {"23410", 1},  {"302690", 5}, {"405862", 9}, {"405869", 9}, {"405872", 9},
    {"24008", 8},  {"24042", 10},
};
// TELENOR, used for a null IMSI and for one that matches no prefix.
constexpr int kImsiDefaultCarrier = 8;

constexpr const char* kKeys[] = {"apn", "priority", "profileIdx", "requirePLMNClear"};

// The table has a short lock of its own, so that readers never wait for a
// selection.
std::mutex g_tableMu;
apn_profile g_table[kApnProfiles];
// False until g_table has contents. Each reader checks it under g_tableMu and fills in the
// defaults first if needed.
bool g_loaded = false;

// The caller holds g_tableMu.
void load_defaults_locked() {
  std::memcpy(g_table, kDefaults, sizeof g_table);
  g_loaded = true;
}

// Accepts JSON integers only, not numbers written as strings or with a fraction. The range is
// checked in 64 bits before narrowing, so 2147483648 is refused instead of wrapping to a negative
// value.
bool int32_value(json_object* v, std::int32_t* out) {
  if (!json_object_is_type(v, json_type_int)) return false;
  std::int64_t n = json_object_get_int64(v);
  if (n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<std::int32_t>(n);
  return true;
}

// An entry must be an object with an integer "priority"; the other known keys are optional, and a
// single unknown key refuses the entry.
bool valid_entry(json_object* entry) {
  if (!json_object_is_type(entry, json_type_object)) return false;
  json_object* priority = nullptr;
  std::int32_t n = 0;
  if (!json_object_object_get_ex(entry, "priority", &priority) || !int32_value(priority, &n)) return false;
  json_object_object_foreach(entry, key, value) {
    if (!apn_isKnownKey(key)) return false;
    if (std::strcmp(key, "apn") == 0) {
      if (!json_object_is_type(value, json_type_string) || json_object_get_string_len(value) > static_cast<int>(kApnTextMax) ||
          std::strlen(json_object_get_string(value)) != static_cast<std::size_t>(json_object_get_string_len(value))) {
        return false;
      }
    } else if (!int32_value(value, &n)) {
      // This call also leaves the number in n for the profileIdx range check that follows.
      return false;
    } else if (std::strcmp(key, "profileIdx") == 0 && (n < 1 || n > kApnProfileIdxMax)) {
      return false;
    }
  }
  return true;
}

// Keys missing from the entry keep their present value in the table. `touched` reports that "apn"
// or "profileIdx" was given, even with an unchanged value; a new priority or requirePLMNClear
// alone does not set it. Expects an entry that passed valid_entry and a held g_tableMu.
void apply_entry_locked(json_object* entry, apn_profile* p, bool* touched) {
  json_object* v = nullptr;
  std::int32_t n = 0;
  *touched = false;
  if (json_object_object_get_ex(entry, "apn", &v)) {
    std::snprintf(p->apn, sizeof p->apn, "%s", json_object_get_string(v));
    *touched = true;
  }
  if (json_object_object_get_ex(entry, "priority", &v) && int32_value(v, &n)) p->priority = n;
  if (json_object_object_get_ex(entry, "profileIdx", &v) && int32_value(v, &n)) {
    p->profileIdx = n;
    *touched = true;
  }
  if (json_object_object_get_ex(entry, "requirePLMNClear", &v) && int32_value(v, &n)) p->requirePLMNClear = n;
}

bool is_list_of_min(json_object* list, std::size_t min) {
  return json_object_is_type(list, json_type_array) && json_object_array_length(list) >= min;
}

}  // namespace

// `out` must have room for kApnProfiles entries.
void apn_copyTable(apn_profile* out) {
  std::lock_guard<std::mutex> lock(g_tableMu);
  if (!g_loaded) load_defaults_locked();
  std::memcpy(out, g_table, sizeof g_table);
}

void apn_setTable(const apn_profile* table) {
  std::lock_guard<std::mutex> lock(g_tableMu);
  std::memcpy(g_table, table, sizeof g_table);
  // Without this the next reader would load the defaults over the table just set.
  g_loaded = true;
}

// Index 0 and numbers out of range give entry 0, the UNKNOWN carrier, so callers may pass an apnId
// that is not known yet.
apn_profile apn_getProfile(int index) {
  std::lock_guard<std::mutex> lock(g_tableMu);
  if (!g_loaded) load_defaults_locked();
  return g_table[index >= 1 && index < kApnProfiles ? index : 0];
}

const char* apn_getProfileName(int index) { return index >= 0 && index < kApnProfiles ? kNames[index] : kNames[0]; }

int apn_carrierFromImsi(const char* imsi) {
  if (imsi == nullptr) return kImsiDefaultCarrier;
  for (const Prefixes& p : kImsiPrefixes) {
    if (std::strncmp(imsi, p.prefix, std::strlen(p.prefix)) == 0) return p.index;
  }
  return kImsiDefaultCarrier;
}

void apn_resetProfiles() {
  std::lock_guard<std::mutex> lock(g_tableMu);
  load_defaults_locked();
}

bool apn_isKnownKey(const char* key) {
  if (key == nullptr) return false;
  for (const char* k : kKeys) {
    if (std::strcmp(k, key) == 0) return true;
  }
  return false;
}

// Checks the whole list without changing anything. Priority 0 is refused; 1 to 98 must be unique
// and no greater than the number of entries; other values are exempt and may repeat. With 12
// entries a priority of 13 or a second 2 is refused, while two entries with 99 pass.
int apn_checkList(json_object* list) {
  if (!is_list_of_min(list, kApnListMin)) return ERR_INVALID;
  std::size_t count = json_object_array_length(list);
  std::set<std::int32_t> seen;
  for (std::size_t i = 0; i < count; ++i) {
    json_object* entry = json_object_array_get_idx(list, i);
    if (!valid_entry(entry)) return ERR_INVALID;
    json_object* v = nullptr;
    std::int32_t priority = 0;
    // The results need no check here: valid_entry has already shown that the key exists and fits.
    json_object_object_get_ex(entry, "priority", &v);
    int32_value(v, &priority);
    if (priority == 0) return ERR_INVALID;
    if (priority >= 1 && priority <= 98) {
      if (static_cast<std::size_t>(priority) > count || !seen.insert(priority).second) return ERR_INVALID;
    }
  }
  return ERR_NONE;
}

// The position in the list decides the carrier: entry 0 goes to profile 1, entry 1 to profile 2,
// and entries after the tenth are ignored. Bit c of `changed` stands for carrier c, so a touched
// entry 0 sets the value 2. The list is checked first, so a refused one leaves the table as it
// was.
int apn_parseEntry(json_object* list, std::uint32_t* changed) {
  if (changed != nullptr) *changed = 0;
  if (apn_checkList(list) != ERR_NONE) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_tableMu);
  if (!g_loaded) load_defaults_locked();
  std::size_t count = json_object_array_length(list);
  for (std::size_t i = 0; i < count && i + 1 < static_cast<std::size_t>(kApnProfiles); ++i) {
    bool touched = false;
    apply_entry_locked(json_object_array_get_idx(list, i), &g_table[i + 1], &touched);
    if (touched && changed != nullptr) *changed |= 1u << (i + 1);
  }
  return ERR_NONE;
}

int apn_loadSavedList() {
  {
    std::lock_guard<std::mutex> lock(g_tableMu);
    if (!g_loaded) load_defaults_locked();
  }
  json_object* list = simData_copyKey("apnList");
  int rc = ERR_NODATA;
  if (json_object_is_type(list, json_type_array)) {
    // A saved array that is too short gives 1 and leaves the table alone; a missing or non-array
    // value gives ERR_NODATA.
    rc = is_list_of_min(list, kApnListMin) ? apn_parseEntry(list, nullptr) : 1;
    if (rc == ERR_INVALID) log_write(kTag, LOG_ERROR, "saved apn list refused");
  }
  json_object_put(list);
  return rc;
}

const char* apn_resultText(int result) {
  switch (result) {
    case kApnResultSuccess:
      return "Success";
    case kApnResultVerification:
      return "Verication failed";
    case kApnResultInvalid:
      return "Invalid arguments";
    default:
      return "Unable to save";
  }
}

// Puts the new list into the live table first, because sim_validateApn can only test what the
// table holds, and saves it only if that test does not fail. Carriers that neither slot uses are
// saved without a test.
int apn_validateAndSave(json_object* list) {
  if (apn_checkList(list) != ERR_NONE) return kApnResultInvalid;
  // Held to the end so that no other slot selection runs between the table change and its
  // validation or rollback. The lock is recursive, so the sim_ calls below can take it again.
  auto lock = sim_lock();
  apn_profile before[kApnProfiles];
  apn_copyTable(before);
  json_object* backup = simData_copyKey("apnList");

  std::uint32_t changed = 0;
  apn_parseEntry(list, &changed);
  std::int32_t carriers[2] = {0, 0};
  sim_getCarrierIndices(&carriers[0], &carriers[1]);
  int touched[2] = {-1, -1};
  int n = 0;
  for (std::int32_t c : carriers) {
    // Keeps the carriers that are in a slot and were touched by the list, once each when both
    // slots hold the same carrier.
    if (c >= 1 && c < kApnProfiles && (changed & (1u << c)) != 0 && (n == 0 || touched[0] != c)) touched[n++] = c;
  }
  if (n > 0) {
    // Validation moves between slots, so the current one is noted here as the preference for the
    // selection afterwards.
    std::uint8_t remembered = sim_getCurrentSlot();
    bool ok = sim_validateApn(touched[0], n > 1 ? touched[1] : touched[0]) == 1;
    if (!ok) {
      log_write(kTag, LOG_ERROR, "fail to validate apn list\n");
      apn_setTable(before);
    }
    // Validation may have left either table's APN in the modem; forgetting it makes the following
    // calls program the APN from the table now in force.
    sim_forgetAppliedApn();
    sim_selectBestSimCard(remembered);
    sim_applyApn();
    if (!ok) {
      json_object_put(backup);
      return kApnResultVerification;
    }
  }
  json_object* update = json_object_new_object();
  json_object* copy = nullptr;
  // json_object_object_add takes ownership, so a copy goes in and the caller keeps its list.
  // `backup` is handed over the same way and is freed with `update`.
  json_object_deep_copy(list, &copy, nullptr);
  json_object_object_add(update, "apnList", copy);
  if (backup != nullptr) json_object_object_add(update, "apnListBackup", backup);
  int rc = simData_merge(update, true);
  json_object_put(update);
  return rc;
}

int apn_getListHash(char* out, std::size_t size) {
  // 32 hex digits of the MD5 and the closing NUL.
  if (out == nullptr || size < 33) return ERR_INVALID;
  json_object* list = simData_copyKey("apnList");
  if (!json_object_is_type(list, json_type_array)) {
    json_object_put(list);
    list = json_object_new_array();
    // With no saved list the hash covers the built-in priorities alone, taken from kDefaults and
    // not from g_table, so table changes in memory do not alter it.
    for (const apn_profile& p : kDefaults) {
      if (p.apn[0] == '\0') continue;
      json_object* entry = json_object_new_object();
      json_object_object_add(entry, "priority", json_object_new_int(p.priority));
      json_object_array_add(list, entry);
    }
  }
  int rc = util_md5OfJson(list, out);
  json_object_put(list);
  return rc;
}

void apn_resetForTest() {
  std::lock_guard<std::mutex> lock(g_tableMu);
  // The next access loads the defaults again.
  g_loaded = false;
}
