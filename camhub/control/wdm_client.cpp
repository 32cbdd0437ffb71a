/*
 * Feeds the watchdog manager's queue from a thread that calls wdm_notify in a loop, which opens
 * the queue if needed and then posts one message. The overloads taking a WdmClient do the work
 * without locking. The plain ones hold g_client_mutex and pass the shared g_client on.
 */
#include "camhub/control/wdm_client.h"

#include <cstdio>
#include <mutex>

#include "camhub/control/queues.h"
#include "platform/simtime.h"

int wdm_queue_open(WdmClient& client) {
  mqd_t q = queue_open_checked(kWdmQueueName, kWdmQueueMaxMsg, kWdmQueueMsgSize);
  if (q == static_cast<mqd_t>(-1)) return -1;
  client.fd = q;
  return 0;
}

int wdm_queue_init(WdmClient& client) {
  // Set only after a successful open, so a failed one is tried again on the next call.
  if (client.opened) return 0;
  if (wdm_queue_open(client) != 0) {
    std::printf("\n\nMessage Queue For WDM FAILED!\n");
    return -1;
  }
  client.opened = true;
  return 0;
}

int wdm_send(WdmClient& client, int type) {
  WdmMessage m{};
  m.type = type;
  return mq_send(client.fd, reinterpret_cast<const char*>(&m), sizeof m, 0) == 0 ? 0 : -1;
}

int wdm_notify(WdmClient& client, int type, const char* client_name, int reserved) {
  (void)client_name;
  (void)reserved;
  if (wdm_queue_init(client) != 0) {
    std::printf("\n\nMessage queue wdm lib fail to create\n");
    return -1;
  }
  if (type != kWdmKeepAlive) {
    std::printf("\nWDM Library : Unknown type");
    return -1;
  }
  wdm_send(client, kWdmKeepAlive);  // a full queue loses this keep-alive
  return 0;
}

namespace {
// Not recursive: code holding it must call the overloads that take a client, as a plain one would
// deadlock.
std::mutex g_client_mutex;
WdmClient g_client;
}  // namespace

int wdm_queue_open() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return wdm_queue_open(g_client);
}

int wdm_queue_init() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return wdm_queue_init(g_client);
}

int wdm_send(int type) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return wdm_send(g_client, type);
}

int wdm_notify(int type, const char* client_name, int reserved) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return wdm_notify(g_client, type, client_name, reserved);
}

void* wdm_keepalive_thread(void*) {
  for (;;) {
    // A failure does not end the loop; the next attempt follows after the sleep.
    wdm_notify(kWdmKeepAlive, kWdmClientName, 0);
    platform::sleep_ms(kWdmKeepAlivePeriodMs);
  }
  return nullptr;
}
