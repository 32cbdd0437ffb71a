/*
 * Asks the ISP for the firmware versions and keeps the last texts received. The asking thread
 * sends the request and polls a flag, while the answer's handler stores the texts under a mutex
 * and raises the flag separately. The record must be subscribed first, and the texts stored before
 * the flag is raised, or a caller could read old versions after a success.
 */
#include "uplinkd/link/device_version.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/link/notify.h"
#include "uplinkd/link/zel_codec.h"

namespace {

constexpr const char* kTag = "getDeviceVersion";
constexpr int kBusyWaits = 3;
constexpr int kSends = 4;

std::mutex g_mutex;  // the texts
char g_isp[kDeviceVersionText];
char g_mcu[kDeviceVersionText];
std::atomic<bool> g_received{false};
std::atomic<bool> g_busy{false};

// Copies at most 255 characters; the length of the source.
std::size_t copy_version(char* out, const char* text) {
  std::size_t n = text != nullptr ? std::strlen(text) : 0;
  std::size_t k = n < kDeviceVersionText - 1 ? n : kDeviceVersionText - 1;
  if (k > 0) std::memcpy(out, text, k);
  out[k] = '\0';
  return n;
}

}  // namespace

int getDeviceVersion_subscribe() {
  if (notify_init(binding_record(kBindDeviceVersion), kIdxDeviceVersion, nullptr, 0) != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Unable to subscribe to device version!");
    return ERR_ACCES;
  }
  return ERR_NONE;
}

int getDeviceVersion() {
  for (int i = 0; i < kBusyWaits && g_busy.load(); ++i) util_sleep(1, 0);
  bool idle = false;
  // Of several callers leaving the wait together, one wins this exchange; the others return
  // without sending.
  if (!g_busy.compare_exchange_strong(idle, true)) return ERR_PERM;
  // Cleared before the first send, since a flag left from an earlier answer would end the loop
  // with no request sent.
  g_received.store(false);
  for (int i = 0; i < kSends && !g_received.load(); ++i) {
    notify_request(binding_record(kBindDeviceVersion), nullptr);
    util_sleep(1, 0);
  }
  // Read after the last sleep, so an answer to the fourth request still counts.
  bool got = g_received.load();
  g_busy.store(false);
  return got ? ERR_NONE : ERR_COMM;
}

void getDeviceVersion_store(const char* ispText, const char* mcuText) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::size_t n = copy_version(g_isp, ispText);
  // n is the source length, so a text of 300 characters is logged as invalid though its first 255
  // are kept.
  if (n == 0 || n >= kDeviceVersionText) log_write(kTag, LOG_ERROR, "ISP running version is invalid: %d", static_cast<int>(n));
  // The cast matters: isprint is undefined for negative char values.
  for (std::size_t k = std::strlen(g_isp); k > 0 && !std::isprint(static_cast<unsigned char>(g_isp[k - 1])); --k) {
    g_isp[k - 1] = '\0';
  }
  n = copy_version(g_mcu, mcuText);
  if (n == 0 || n >= kDeviceVersionText) log_write(kTag, LOG_ERROR, "MCU running version is invalid: %d", static_cast<int>(n));
}

void getDeviceVersion_setReceived(bool received) { g_received.store(received); }
bool getDeviceVersion_received() { return g_received.load(); }

std::string getDeviceVersion_isp() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_isp;
}

std::string getDeviceVersion_mcu() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_mcu;
}
