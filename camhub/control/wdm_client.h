// Keep-alive client of the watchdog manager (wdmd).
//
// camhub sends one WdmMessage of type 3 to "/wdm_mngr_queue" every 5 s; when
// wdmd sees none for about ten seconds it resets the camera processor. The
// queue is opened by whichever of the two comes first (owner-only access,
// at most 3 messages of 36 bytes). Sending never blocks: a missing or full
// queue loses that keep-alive.
#pragma once

#include <mqueue.h>

#include <cstdint>

#include "protocol/wdm_message.h"

constexpr std::int64_t kWdmKeepAlivePeriodMs = 5000;
constexpr const char* kWdmClientName = "camhubsv";

// One client's queue state. The plain functions below use the process's own.
struct WdmClient {
  mqd_t fd = static_cast<mqd_t>(-1);
  bool opened = false;
};

// Opens "/wdm_mngr_queue" (read-write, create, non-blocking). 0 or -1.
int wdm_queue_open(WdmClient& client);
// Opens the queue once; later calls succeed at once. 0 or -1.
int wdm_queue_init(WdmClient& client);
// Sends one 36-byte WdmMessage of `type` with priority 0. 0 or -1.
int wdm_send(WdmClient& client, int type);
// The client entry: opens the queue when needed and sends a keep-alive.
// Only type 3 is known; the client name and `reserved` are not sent.
int wdm_notify(WdmClient& client, int type, const char* client_name, int reserved);

int wdm_queue_open();
int wdm_queue_init();
int wdm_send(int type);
int wdm_notify(int type, const char* client_name, int reserved);

// Thread body: forever wdm_notify(3, "camhubsv", 0), then sleep 5 s.
void* wdm_keepalive_thread(void* arg);
