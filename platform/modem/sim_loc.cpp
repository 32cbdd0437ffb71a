// Modem SDK stand-in: the location client. While navigating, a thread of
// its own sends the state's fix ("gps.fix") as a location indication every
// 100 ms of device time, or nothing when there is no fix.
#include <atomic>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>

#include "platform/modem/sim_internal.h"
#include "platform/simtime.h"

using modemsim::detail::Call;

namespace {

// Sends location fixes to one registered handler from a single background thread that the clients
// share. A client is created, attaches a handler, then starts navigation; the thread gets its
// client, handler and user pointer at that start, so a handler attached later waits for the next
// start. Functions that touch this state end their Call, and so release the SDK lock, before they
// take the mutex here or join the thread.
struct Navigation {
  std::mutex mu;  // guards the fields below, never held with the SDK lock
  std::thread thread;
  std::atomic<bool> stop{false};
  ModemClient client = 0;
  ModemLocIndHandler handler = nullptr;
  void* user = nullptr;
};
// Never destroyed: a thread still running at exit must not end the process.
Navigation& nav() {
  static Navigation* n = new Navigation;
  return *n;
}

void run(ModemClient client, ModemLocIndHandler handler, void* user) {
  Navigation& n = nav();
  while (!n.stop.load()) {
    ModemLocInfo info{};
    info.accuracy = 5.0f;
    // Read through the state, not journaled: ten a second would drown the journal.
    std::string fix = modemsim::value("gps.fix");
    // Both numbers must parse: "48.1,11.5" sends an indication, while "48.1" alone makes sscanf
    // return 1 and sends none.
    bool have = !fix.empty() && std::sscanf(fix.c_str(), "%lf,%lf", &info.latitude, &info.longitude) == 2;
    if (have && handler != nullptr) handler(client, LOC_IND_LOCATION_INFO, &info, sizeof info, user);
    platform::sleep_ms(100);
  }
}

void stop_thread() {
  Navigation& n = nav();
  // The thread is moved out under the mutex but joined after its release, so the wait, which can
  // include a running handler and a sleep, does not block others on the mutex. A second stop finds
  // nothing joinable and returns at once.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(n.mu);
    n.stop.store(true);
    t = std::move(n.thread);
  }
  if (t.joinable()) t.join();
}

// Reads the client set under the lock that the Call holds, so the Call must still be alive.
bool known(Call& c, ModemClient client) { return c.st().locClients.count(client) != 0; }

}  // namespace

extern "C" {

int QL_LOC_Client_Init(ModemClient* client) {
  Call c("QL_LOC_Client_Init", "%s", "");
  if (c.injected()) return c.done(c.code());
  if (client == nullptr) return c.done(-1);
  *client = c.st().nextClient++;
  c.st().locClients.insert(*client);
  return c.done(0);
}

int QL_LOC_AddRxIndMsgHandler(ModemClient client, ModemLocIndHandler handler, void* user) {
  {
    Call c("QL_LOC_AddRxIndMsgHandler", "%u", static_cast<unsigned>(client));
    if (c.injected()) return c.done(c.code());
    if (!known(c, client) || handler == nullptr) return c.done(-1);
    c.done(0);
  }
  // There is one registration for the whole process: a later one replaces it, even when it comes
  // from another client.
  std::lock_guard<std::mutex> lock(nav().mu);
  nav().client = client;
  nav().handler = handler;
  nav().user = user;
  return 0;
}

int QL_LOC_Set_Indications(ModemClient client, std::uint32_t mask) {
  Call c("QL_LOC_Set_Indications", "%u,%u", static_cast<unsigned>(client), static_cast<unsigned>(mask));
  if (c.injected()) return c.done(c.code());
  // The mask only reaches the journal; it does not filter what the thread sends.
  return c.done(known(c, client) ? 0 : -1);
}

int QL_LOC_Set_Position_Mode(ModemClient client, const ModemLocPositionMode* mode) {
  Call c("QL_LOC_Set_Position_Mode", "%u,%u,%u,%u,%u,%u", static_cast<unsigned>(client),
         mode != nullptr ? static_cast<unsigned>(mode->mode) : 0u,
         mode != nullptr ? static_cast<unsigned>(mode->recurrence) : 0u,
         mode != nullptr ? static_cast<unsigned>(mode->minInterval) : 0u,
         mode != nullptr ? static_cast<unsigned>(mode->preferredAccuracy) : 0u,
         mode != nullptr ? static_cast<unsigned>(mode->preferredTime) : 0u);
  if (c.injected()) return c.done(c.code());
  return c.done(known(c, client) && mode != nullptr ? 0 : -1);
}

int QL_LOC_Start_Navigation(ModemClient client) {
  {
    Call c("QL_LOC_Start_Navigation", "%u", static_cast<unsigned>(client));
    if (c.injected()) return c.done(c.code());
    if (!known(c, client)) return c.done(-1);
    c.done(0);
  }
  Navigation& n = nav();
  std::lock_guard<std::mutex> lock(n.mu);
  // A thread already runs, perhaps for another client: report success and leave it with the
  // handler it was given.
  if (n.thread.joinable()) return 0;
  n.stop.store(false);
  // A client that did not make the current registration still gets a thread, but with a null
  // handler, so nothing is delivered.
  n.thread = std::thread(run, client, n.client == client ? n.handler : nullptr, n.user);
  return 0;
}

int QL_LOC_Stop_Navigation(ModemClient client) {
  {
    Call c("QL_LOC_Stop_Navigation", "%u", static_cast<unsigned>(client));
    if (c.injected()) return c.done(c.code());
    if (!known(c, client)) return c.done(-1);
    c.done(0);
  }
  stop_thread();
  return 0;
}

int QL_LOC_Client_Deinit(ModemClient client) {
  {
    Call c("QL_LOC_Client_Deinit", "%u", static_cast<unsigned>(client));
    if (c.injected()) return c.done(c.code());
    if (!known(c, client)) return c.done(-1);
    c.st().locClients.erase(client);
    c.done(0);
  }
  stop_thread();
  std::lock_guard<std::mutex> lock(nav().mu);
  // Another client's handler stays registered, although stop_thread has ended the shared
  // navigation for it too.
  if (nav().client == client) nav().handler = nullptr;
  return 0;
}

}  // extern "C"
