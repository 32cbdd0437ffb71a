// Fuzz target: an "apnList" from the cloud, and the same text as the saved
// SIM data file. The carrier table must keep its limits, a refused list must
// change nothing, and the saved records must stay in range.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/simcard/simcard.h"

namespace {

// Temporary device root shared by all inputs. Empty means that the set-up has not been done yet.
std::string g_root;

void check_table() {
  // Must hold after accepted and refused lists alike. A trap ends the process, which the fuzzer
  // reports together with the input.
  for (int i = 0; i < kApnProfiles; ++i) {
    apn_profile p = apn_getProfile(i);
    if (std::memchr(p.apn, '\0', sizeof p.apn) == nullptr) __builtin_trap();
    if (p.profileIdx < 1 || p.profileIdx > kApnProfileIdxMax) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/fuzz-uplinkd-apn-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_root = tmpl;
    mkdir((g_root + "/usr").c_str(), 0700);
    mkdir((g_root + "/usr/share").c_str(), 0700);
    // Set before the first call that resolves a device path, so that the saved data end up in the
    // temporary directory.
    setenv("DEVICE_ROOT", g_root.c_str(), 1);
    std::atexit([] {
      std::string cmd = "rm -rf '" + g_root + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    });
  }
  // Every input starts from the same state, so a finding can be repeated from its input alone.
  sim_resetForTest();
  // The parser needs a closing NUL, which the fuzzer's data lack. A NUL inside the input ends the
  // parsed text early, while the file below gets all the bytes.
  std::string text(reinterpret_cast<const char*>(data), size);
  json_object* list = json_tokener_parse(text.c_str());
  apn_profile before[kApnProfiles];
  for (int i = 0; i < kApnProfiles; ++i) before[i] = apn_getProfile(i);
  std::uint32_t changed = 0;
  int rc = apn_parseEntry(list, &changed);
  // A text that is no JSON gives a null list, which is passed on as well. A refusal must report no
  // changed profile and leave each one equal byte for byte.
  if (rc != 0) {
    if (changed != 0) __builtin_trap();
    for (int i = 0; i < kApnProfiles; ++i) {
      apn_profile now = apn_getProfile(i);
      if (std::memcmp(&now, &before[i], sizeof now) != 0) __builtin_trap();
    }
  } else if ((changed & 1u) != 0 || changed >= (1u << kApnProfiles)) {
    // Bit 0 would be profile 0, which a list does not set, and bits from kApnProfiles up name no
    // profile.
    __builtin_trap();
  }
  check_table();
  json_object_put(list);

  // The same text as the saved data.
  if (std::FILE* f = std::fopen(platform::path(kSimDataPath).c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  simData_release();
  apn_loadSavedList();
  check_table();
  std::uint8_t slot = 0;
  sim_loadSimData(&slot);
  if (slot != 0 && slot != 1 && slot != kSimNoSlot) __builtin_trap();
  for (std::uint8_t i = 0; i < 2; ++i) {
    sim_slot s = sim_getSlot(i);
    // Whatever the file says, ids follow the slot number and indexes stay within their tables,
    // since other code may use them as such.
    if (s.id != i || s.apnId < 0 || s.apnId >= kApnProfiles || s.signal.rat < 0 || s.signal.rat > 7) __builtin_trap();
    if (s.signal.norm < -2 || s.signal.norm > 100 || s.signal.rssi >= 0 || s.signal.rsrp >= 0) __builtin_trap();
  }
  char hash[33];
  apn_getListHash(hash, sizeof hash);
  return 0;
}
