// Fuzz target: a payload from the broker, queued and processed. Whatever
// comes, every wakelock taken is given back and the queues end empty.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "uplinkd/mqtt/mqtt.h"

namespace {

int g_locks = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    MqttTestSeam& s = mqtt_testSeam();
    s.lowPowerMode_lockWakelock = +[] { ++g_locks; };
    s.lowPowerMode_unlockWakelock = +[] { --g_locks; };
    s.lowPowerMode_isSleepAllowed = +[] { return false; };
    s.camapi_processInstant = +[](json_object* o, bool*) {
      json_object_put(o);
      return 0;
    };
    s.camapi_instantRequest = +[](json_object*, const camapiContext*, int) { return 0; };
    s.cameraCommands_parseRequests = +[](json_object*, int) { return true; };
    ready = true;
  }
  mqtt_setBusy(size > 0 && (data[0] & 1) != 0);
  ++g_locks;
  mqttController_onMessage(reinterpret_cast<const char*>(data), size);
  mqttPriv_processIncoming(size > 1 && (data[1] & 1) != 0 ? 3 : kMqttProcessMode);
  if (g_locks != 0 || mqttController_incomingCount() != 0) std::abort();
  return 0;
}
