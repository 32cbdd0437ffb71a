/*
 * Keeps one device-management client and the two texts read through it, and switches the module's
 * functionality by AT command. modem_readIdentity opens the client, reads the IMEI and goes on to
 * modem_readFirmware. g_mu covers the client and the writing of both texts; the getters return the
 * buffers themselves without it, so reading has to be over before other threads use them.
 */
#include "uplinkd/cell/modem_dm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cell/at_port.h"

namespace {

constexpr const char* kTag = "modem";
constexpr int kDmInitTries = 4;

std::mutex g_mu;
ModemClient g_dmClient = 0;
char g_imei[kImeiMaxLength + 1] = "";
char g_firmware[kModemFirmwareMaxLength + 1] = "";

// Copies `text` into `out` when it fits.
template <std::size_t N>
bool keep(char (&out)[N], const char* text) {
  // The scan stops at N, and a text without room for its terminator leaves the old content
  // untouched.
  std::size_t n = strnlen(text, N);
  if (n >= N) return false;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return true;
}

}  // namespace

int modem_initDmClient() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dmClient != 0) return ERR_NONE;
  for (int i = 0; i < kDmInitTries; ++i) {
    if (i > 0) platform::sleep_ms(1000);
    ModemClient client = 0;
    int rc = QL_MCM_DM_Client_Init(&client);
    // Handle 0 marks "no client" in g_dmClient, so a success code with a zero handle counts as a
    // failed try.
    if (rc == 0 && client != 0) {
      g_dmClient = client;
      log_write(kTag, LOG_INFO, "DM Client initialized");
      return ERR_NONE;
    }
    log_write(kTag, LOG_ERROR, "Fail to intialize DM Client - %d", rc);
  }
  return ERR_INIT;
}

int modem_readFirmware() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_dmClient == 0) return ERR_INIT;
  ModemDmFirmware fw{};
  int rc = QL_MCM_DM_GetFirmware(g_dmClient, &fw);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Get device Rev ID error: %d", rc);
    return rc;
  }
  fw.revision[sizeof fw.revision - 1] = '\0';
  bool kept = keep(g_firmware, fw.revision);
  log_write(kTag, LOG_INFO, "IMEI: %s", g_imei);
  log_write(kTag, LOG_INFO, "Firmware: %s", g_firmware);
  return kept ? ERR_NONE : ERR_RANGE;
}

int modem_readIdentity() {
  if (modem_initDmClient() != ERR_NONE) return ERR_INIT;
  int result = ERR_NONE;
  {
    // The lock ends with this block because modem_readFirmware locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_mu);
    ModemDmSerials serials{};
    int rc = QL_MCM_DM_GetSerialNumbers(g_dmClient, &serials);
    if (rc != 0) {
      log_write(kTag, LOG_ERROR, "Get IMEI error: %d", rc);
      result = rc;
    } else {
      serials.imei[sizeof serials.imei - 1] = '\0';
      if (!keep(g_imei, serials.imei)) result = ERR_RANGE;
    }
  }
  // The firmware is read even when the IMEI failed; the IMEI's error then takes precedence.
  int rc = modem_readFirmware();
  return result != ERR_NONE ? result : rc;
}

const char* modem_getImei() { return g_imei; }
const char* modem_getFirmwareRevision() { return g_firmware; }

int modem_setFunctionality(int n) {
  if (n < 0 || n > 1) return ERR_INVALID;
  char command[16];
  std::snprintf(command, sizeof command, "AT+CFUN=%d\r", n);
  return sendATCommand(command, 10, "OK", "ERROR", false) == 1 ? ERR_NONE : ERR_COMM;
}
