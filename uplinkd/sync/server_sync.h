// The server sync thread: turns a sync type from the ISP into one
// synchronisation with the cloud (statuses 0 SEARCHINGSIGNAL, 1 INPROGRESS,
// then exactly one final 2 SUCCESSFUL or 3 ERROR), and asks for the
// recovery reboot (reason 7) when no sync type comes within 60 s. Log tag
// "serverSync".
#pragma once

#include <cstdint>
#include <vector>


enum : int {
  kSyncSearchingSignal = 0,
  kSyncInProgress = 1,
  kSyncSuccessful = 2,
  kSyncError = 3,
  kSyncNone = 4,
};
inline constexpr int kRebootReasonSyncAwait = 7;

// Subscribes the nine server sync bindings and starts the thread. 0, or 1.
int serverSync_start();
void serverSync_stop();

void serverSync_setSyncType(int type);
// The ISP's next action "upload": another regular synchronisation, unless
// one is in progress.
void serverSync_requestUpload();
int serverSync_getSyncType();
int serverSync_getSyncStatus();
// Stores a status below 4 and sends it to the ISP (resent until answered).
void serverSync_sendSyncStatus(int status);
// False once both the camera status and the fuel gauge answers are in;
// otherwise whether one of their resend timers still runs.
bool serverSync_isStatusPending();
// True while a synchronisation runs, or its last status waits for the ISP's
// answer with resends still to come. A reboot waits for it: the ISP must hear
// how the synchronisation ended, or it waits for the end with the Modem gone.
bool serverSync_isEnding();
// Starts MQTT and waits (1 s steps, at most 30 s) until it is connected.
bool serverSync_startMqtt();
void serverSync_setTestMode(bool on);
void serverSync_setAwaitTimeout(std::int32_t seconds);

// One pass of the thread: the wait for a sync type (A), the synchronisations
// (B) and the final status (C). false once the thread is told to stop.
bool serverSync_step();

// Tests: back to the start state, and every status sent since.
void serverSync_resetForTest();
std::vector<int> serverSync_statusJournal();

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// serverSync_testSeam() = {}).
struct ServerSyncTestSeam {
  ServerSyncTestSeam();
  int (*healthMonitor_isCheckDone)();
  void (*powerManagement_requestReboot)(int reason, bool recovery);
  // SD card: ask the ISP for it (true) or announce the need (false);
  // unmount it, giving it back to the ISP when `giveBack`.
  int (*sdcard_request)(bool force);
  int (*sdcard_unmount)(bool giveBack, bool force);
  bool (*sim_isReady)();
  bool (*sim_isSimInvalid)();
  bool (*cell_isClockValid)();
  bool (*config_isDecoding)();
  void (*fileHelper_setInterrupt)(int flag);
  bool (*mqtt_isConfigured)();
  int (*mqtt_start)();
  bool (*mqtt_isConnected)();
  // The cloud synchronisation.
  int (*camapi_sync)(std::int32_t type);
};
ServerSyncTestSeam& serverSync_testSeam();
