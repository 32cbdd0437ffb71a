// Fuzz target: the configuration file as config_load reads it, and the two
// array parsers on whatever the text holds. The record must keep its limits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/config/config.h"

namespace {

// Stays empty until mkdtemp has succeeded, so it doubles as the once-per-process setup flag; after
// a failure the next input tries again.
std::string g_root;

void check(const config_t& c) {
  for (const auto& s : c.detectionSchedule) {
    // Both ends of each range pass: weekDay 7 and 23:59 are accepted, while weekDay 8 or an end
    // time of 24:00 traps.
    if (s.weekDay > 7 || s.startHour > 23 || s.startMinute > 59 || s.endHour > 23 || s.endMinute > 59) __builtin_trap();
  }
  if (c.batteryProtections.count < 0 || c.batteryProtections.count > 10) __builtin_trap();
  if (c.uploadPictureCount < 5 || c.uploadPictureCount > 50) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/fuzz-uplinkd-config-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_root = tmpl;
    mkdir((g_root + "/etc").c_str(), 0700);
    setenv("DEVICE_ROOT", g_root.c_str(), 1);
    std::atexit([] {
      std::string cmd = "rm -rf '" + g_root + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    });
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  if (std::FILE* f = std::fopen(platform::path(kConfigPath).c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  config_resetForTest();
  config_load();
  check(config_copy());

  // Parsing stops at the first zero byte because c_str() carries no length, whereas the file above
  // received all size bytes.
  json_object* root = json_tokener_parse(text.c_str());
  if (root != nullptr) {
    config_scheduleEntry schedule[kConfigScheduleEntries]{};
    config_batteryProtections prot{};
    json_object* a = nullptr;
    // The lookup lends a reference owned by root, so a needs no release of its own and must not be
    // used after the put below.
    if (json_object_object_get_ex(root, "detectionSchedule", &a)) config_parseDetectionSchedule(a, schedule);
    // A top-level array goes to both parsers, so each also meets elements shaped for the other.
    if (json_object_is_type(root, json_type_array)) {
      config_parseDetectionSchedule(root, schedule);
      config_parseBatteryProtections(root, &prot);
    }
    if (prot.count < 0 || prot.count > 10) __builtin_trap();
    json_object_put(root);
  }
  return 0;
}
