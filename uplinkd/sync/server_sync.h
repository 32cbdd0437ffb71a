// The server sync thread: turns a sync type from the ISP into one
// synchronisation with the cloud (statuses 0 SEARCHINGSIGNAL, 1 INPROGRESS,
// then exactly one final 2 SUCCESSFUL or 3 ERROR), and asks for the
// recovery reboot (reason 7) when no sync type comes within 60 s. Log tag
// "serverSync". Modules of later builds are reached through
// serverSync_slots().
#pragma once

#include <cstdint>
#include <vector>

#include "uplinkd/base/slot.h"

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

struct serverSync_slotTable {
  uplinkd_slot<bool()> healthMonitor_isCheckDone{"healthMonitor_isCheckDone"};
  uplinkd_slot<bool()> powerManagement_getSleepAfterDelay{"powerManagement_getSleepAfterDelay"};
  uplinkd_slot<void(int reason, bool recovery)> powerManagement_requestReboot{"powerManagement_requestReboot"};
  // SD card: ask the ISP for it (1) or announce the need (0); unmount it,
  // giving it back to the ISP when `giveBack`.
  uplinkd_slot<int(int)> sdcard_request{"sdcard_request"};
  uplinkd_slot<int(bool giveBack, bool force)> sdcard_unmount{"sdcard_unmount"};
  uplinkd_slot<bool()> sim_isReady{"sim_isReady"};
  uplinkd_slot<bool()> sim_isSimInvalid{"sim_isSimInvalid"};
  uplinkd_slot<bool()> cell_isClockValid{"cell_isClockValid"};
  uplinkd_slot<void(int value)> i2c_writeMainStateWatchdog{"i2c_writeMainStateWatchdog"};
  uplinkd_slot<bool()> config_isDecoding{"config_isDecoding"};
  uplinkd_slot<void(int)> fileHelper_setInterrupt{"fileHelper_setInterrupt"};
  uplinkd_slot<bool()> mqtt_getPending{"mqtt_getPending"};
  uplinkd_slot<bool()> mqtt_isConfigured{"mqtt_isConfigured"};
  uplinkd_slot<void(bool)> mqtt_setInstantMode{"mqtt_setInstantMode"};
  uplinkd_slot<void(int)> mqtt_setBusy{"mqtt_setBusy"};
  uplinkd_slot<int()> mqtt_start{"mqtt_start"};
  uplinkd_slot<bool()> mqtt_isConnected{"mqtt_isConnected"};
  uplinkd_slot<bool()> mqtt_isStopped{"mqtt_isStopped"};
  // Reports (and clears) a synchronisation that MQTT asked for.
  uplinkd_slot<bool()> mqtt_takeSyncDone{"mqtt_takeSyncDone"};
  // The cloud synchronisation (camapi_sync unless a test replaces it).
  uplinkd_slot<int(std::int32_t)> camapi_sync{"camapi_sync"};
};
serverSync_slotTable& serverSync_slots();
