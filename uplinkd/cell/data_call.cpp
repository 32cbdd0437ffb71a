/*
 * Brings the data call up on one profile, takes it down again and tells whether it is up.
 * data_startCall waits for the SDK's service, registers on_event and starts the profile; from then
 * on the SDK's events move g_connected, which data_isConnected reads first. g_callMu covers
 * starting, stopping and the remembered profile.
 */
#include "uplinkd/cell/data_call.h"

#include <atomic>
#include <mutex>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "data";
constexpr int kPreconditionCalls = 11;
constexpr std::int32_t kIpFamily = 0;

// on_event takes only this mutex, so an event is recorded without waiting for a start or stop that
// holds g_callMu.
std::mutex g_callbackMu;
std::mutex g_callMu;
std::atomic<int> g_connected{0};
int g_started = 0;
std::uint8_t g_startedProfile = 0;

void on_event(const ModemDataCallEvent* event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(g_callbackMu);
  if (event->event == QL_DATA_EVT_CONNECTED) {
    g_connected = 1;
    log_write(kTag, LOG_INFO, "Data activated");
  } else {
    g_connected = 0;
    log_write(kTag, LOG_WARNING, "Data is disconnected: 0x%x", static_cast<unsigned>(event->reason));
  }
}

}  // namespace

int data_startCall(std::uint8_t profile) {
  std::lock_guard<std::mutex> lock(g_callMu);
  g_started = 0;
  int failed = 0;
  // The eleventh failure gives up, after ten sleeps of 0.5 s: about 5 s, with g_callMu held
  // throughout.
  while (QL_Data_Call_Init_Precondition() != 0) {
    if (++failed >= kPreconditionCalls) {
      log_write(kTag, LOG_ERROR, "Data call failure");
      return -1;
    }
    platform::sleep_ms(500);
  }
  if (failed > 0) {
    log_write(kTag, LOG_WARNING, "The Quectel manager service failed to initialize %d time before succeeding.", failed);
  }
  if (QL_Data_Call_Init(on_event) != 0) {
    log_write(kTag, LOG_ERROR, "Initialization data call failure");
    return -1;
  }
  ModemDataCallInfo info{};
  int rc = QL_Data_Call_Info_Get(profile, kIpFamily, &info);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Get profile index %d information failure: errno 0x%x", profile, static_cast<unsigned>(rc));
    return 0;
  }
  if (info.connected != 0) {
    log_write(kTag, LOG_WARNING, "Profile index %d is already connected, don't up", profile);
  } else {
    ModemDataCallParams params{profile, 1, kIpFamily};
    int error = 0;
    if (QL_Data_Call_Start(&params, &error) != 0) {
      log_write(kTag, LOG_ERROR, "Profile index %d start data call failure: 0x%x", profile, static_cast<unsigned>(error));
      return -1;
    }
    log_write(kTag, LOG_DEBUG, "Profile index %d start data call success", profile);
  }
  // A call found already connected is recorded like one started here, so data_stopCall ends it
  // too.
  g_started = 1;
  g_startedProfile = profile;
  return 0;
}

void data_stopCall() {
  {
    std::lock_guard<std::mutex> lock(g_callMu);
    if (g_started) {
      int error = 0;
      if (QL_Data_Call_Stop(g_startedProfile, kIpFamily, &error) < 0) {
        log_write(kTag, LOG_ERROR, "Cannot stop data call: %d", error);
      }
      g_started = 0;
      g_startedProfile = 0;
    }
  }
  // g_callMu is released by now, so the two mutexes are not held together. The word is cleared at
  // once, without waiting for the SDK's disconnect event.
  std::lock_guard<std::mutex> lock(g_callbackMu);
  g_connected = 0;
}

int data_setDefaultProfile(std::uint8_t profile) {
  int rc = QL_Data_Call_Set_Default_Profile(profile);
  if (rc < 0) log_write(kTag, LOG_ERROR, "Cannot set default data profile");
  return rc;
}

bool data_isConnected() {
  // A cleared word is not final: the SDK is asked next, and a failed query counts as not
  // connected.
  if (g_connected.load() == 1) return true;
  int up = 0;
  return QL_MCM_DATA_GetCallState(&up) == 0 && up == 1;
}

std::uint8_t data_startedProfile() {
  std::lock_guard<std::mutex> lock(g_callMu);
  return g_started ? g_startedProfile : 0;
}
