// Fuzz target: a CONFIG.REQ file on the card as config_readSdRequest reads
// it, and the same text as a cloud reply (pause request, config and iot).
// The record must keep its limits and a card file must never move the
// trust settings.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/config/config.h"

namespace {

// Each input is written as the card's request file under a private temporary root and read through
// config_readSdRequest, then parsed as JSON and applied as a cloud reply. The card pass must leave
// lab mode and the force-flash flags off, the endpoint empty and the API host at its default. Both
// passes must satisfy check_texts, and a violation traps so that the fuzzer records the input.
std::string g_root;

void check_texts(const config_t& c) {
  // The terminator is looked for within the array first, because the checks after it read apiHost
  // as a C string.
  if (std::memchr(c.apiHost, '\0', sizeof c.apiHost) == nullptr) __builtin_trap();
  if (!config_isValidApiHost(c.apiHost)) __builtin_trap();
  if (c.keepAliveInterval < 1 || c.keepAliveInterval > 20) __builtin_trap();
  if (c.image.quality.qFactorDay == 0 || c.image.quality.qFactorDay > 100) __builtin_trap();
  if (c.batteryProtections.count < 0 || c.batteryProtections.count > 10) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/fuzz-uplinkd-sdreq-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_root = tmpl;
    mkdir((g_root + "/etc").c_str(), 0700);
    mkdir((g_root + "/media").c_str(), 0700);
    mkdir((g_root + "/media/sdcard").c_str(), 0700);
    setenv("DEVICE_ROOT", g_root.c_str(), 1);
    // No media decryption in this process.
    cloudConfig_testSeam().config_startDecoding = +[](bool, bool) { return -1; };
    std::atexit([] {
      std::string cmd = "rm -rf '" + g_root + "'";
      if (std::system(cmd.c_str()) != 0) std::perror("rm");
    });
  }
  config_resetForTest();
  config_setDefaults();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (std::FILE* f = std::fopen(platform::path(kConfigRequestOnce).c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  config_readSdRequest();
  config_t c = config_copy();
  check_texts(c);
  if (c.labMode || c.forceFlashIsp || c.forceFlashMcu || c.endpoint[0] != '\0') __builtin_trap();
  if (std::strcmp(c.apiHost, config_getDefaultApiHost()) != 0) __builtin_trap();

  json_object* reply = json_tokener_parse(text.c_str());
  if (reply != nullptr) {
    config_pauseRequest(reply);
    json_object* config = nullptr;
    json_object* iot = nullptr;
    json_object_object_get_ex(reply, "iot", &iot);
    if (json_object_object_get_ex(reply, "config", &config)) config_setConfigObject(config, iot);
    check_texts(config_copy());
    json_object_put(reply);
  }
  return 0;
}
