// The fifteen message bindings between uplinkd and camhub: each record
// pairs a zel_Modem2ISP member that the Modem sends (its builder) with a
// zel_ISP2Modem member that it receives (its handler), and is subscribed
// under its received member's index (zel_codec.h).
//
//   #  sends                                    receives                     index  resend
//   1  51 camera configuration (config_t)        41 its request               2
//   2  43 camera status request                  53 camera status             4      5000 ms
//   3  41 SD card control request                51 SD card state             5      2000 ms
//   4  44 SD card format request                 54 its answer                6
//   5  211 media password                        201 its request              14
//   6  11 device model                           1 its request                1
//   7  1 device version request                  11 the versions              0      getDeviceVersion
//   8  61 fuel gauge request                     71 fuel gauge values         13     5000 ms
//   9  142 instant query                         152 its result               10     by the handler
//  10  101 modem reboot done                     111 its answer               15
//  11  121 date and time                         131 its answer               12     2000 ms
//  12  42 return SD card control                 52 its answer                7      2000 ms
//  13  152 next action answer                    142 next action              11
//  14  141 sync status                           151 its answer               9      2000 ms
//  15  151 sync type answer                      141 sync type                8
//
// Records are subscribed by their modules' start functions below (server
// sync, SD card, crypto, device version, reboot record). The builders and
// handlers call the other modules through bindings_testSeam().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/power/low_power.h"
#include "uplinkd/power/pipes.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"
#include "uplinkd/tarnlib/tarnlib.h"

enum : int {
  kBindCameraConfiguration = 1,
  kBindCameraStatus = 2,
  kBindSdCardControl = 3,
  kBindSdCardFormat = 4,
  kBindCryptoPassword = 5,
  kBindDeviceModel = 6,
  kBindDeviceVersion = 7,
  kBindFuelGauge = 8,
  kBindInstantQuery = 9,
  kBindModemRebootDone = 10,
  kBindDateTime = 11,
  kBindReturnSdCard = 12,
  kBindNextAction = 13,
  kBindSyncStatus = 14,
  kBindSyncType = 15,
};
inline constexpr int kBindingCount = 15;

inline constexpr const char* kModemRebootRecordPath = "/usrdata/ModHasRebooted.req";
inline constexpr int kRebootReasonOther = 10;

// Record 1..15; nullptr for another number.
binding_t* binding_record(int number);
// The resend timer of records 2, 3, 8, 9, 10, 11, 12 and 14; nullptr for the others.
tarnlib_resend* binding_timer(int number);
// Queues a record (with its resend timer when it has one). 0 or notify's code.
int binding_request(int number);
// Starts a record's resend timer without queuing it now (its firings send
// it). 0, or 1 for a record without timer.
int binding_arm(int number);
// The answer to a record with a resend timer has arrived.
bool binding_acknowledged(int number);

// ---- what the modules subscribe ------------------------------------------------

// Records 2, 1, 14, 13, 15, 11, 9, 6, 8 in this order, and the timers of
// 14, 11, 2 and 8 (stopped). 0, or 1 with "Fail to init server sync bindings".
int serverSync_initBindings();
// Records 3, 12 and 4 with the timers of 3 and 12.
int sdcard_initBindings();
// Record 5.
int crypto_initBindings();
// When the reboot record exists: subscribes record 10 and queues it (its
// builder removes the file, so it goes once per reboot).
void device_isp_sendRebootDone();

// ---- state of the bindings ----------------------------------------------------------

// The SD state code last given to the format request (record 4).
void bindings_setSdFormatState(int code);
// The ISP answered the format request (member 54).
bool bindings_sdFormatAnswered();
void bindings_clearSdFormatAnswered();

struct binding_battery {
  std::uint32_t location;  // 0..3
  std::uint32_t type;      // 0..4
  std::uint32_t percentage;
  std::uint32_t voltage;
};

// Instant query state: retries (3), last query type (7), last selected
// request (11, none) and the GPS-query flag.
struct bindings_instantState {
  int retries;
  std::uint32_t lastQueryType;
  int lastRequest;
  bool gpsQuery;
};
bindings_instantState bindings_instant();
void bindings_setGpsQuery(bool on);

// Back to the start state, the test seam's real functions back (tests).
void bindings_reset();

// ---- calls into other modules -------------------------------------------------------

// Test seam: the calls into other modules that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// bindings_testSeam() = {}, or bindings_reset()).
struct BindingsTestSeam {
  // Server sync: the status to send, the sync type the ISP asked for, a sync
  // status sent with record 14, a regular synchronisation unless one is in
  // progress.
  int (*serverSync_getSyncStatus)() = ::serverSync_getSyncStatus;
  void (*serverSync_setSyncType)(int type) = ::serverSync_setSyncType;
  void (*serverSync_sendSyncStatus)(int status) = ::serverSync_sendSyncStatus;
  void (*serverSync_requestUpload)() = ::serverSync_requestUpload;
  // Cellular module: signal bars 0..5, -1 unknown; the network clock.
  int (*cell_getSignalBars)() = ::cell_getSignalBars;
  bool (*cell_isClockValid)() = ::cell_isClockValid;
  // Commands: the next instant request (11, none) and its result.
  int (*selectInstantRequest)() = ::selectInstantRequest;
  void (*onInstantRequestResult)(int request, bool processed, int result) = ::onInstantRequestResult;
  // SD card.
  int (*sdcard_manage)(int state) = ::sdcard_manage;
  void (*sdcard_setFirstSyncCheck)(bool on) = ::sdcard_setFirstSyncCheck;
  // Status store.
  void (*status_setFuelGauge)(std::uint32_t activeSource, const binding_battery* batteries,
                              std::size_t count) = ::status_setFuelGauge;
  // Media password into out (size bytes); false when there is none.
  bool (*crypto_copyPassword)(char* out, std::size_t size) = ::crypto_copyPassword;
  // Power management.
  void (*lowPowerMode_setRequestPowerSave)(bool value) = ::lowPowerMode_setRequestPowerSave;
  void (*pipes_setMonitorState)(int state) = ::pipes_setMonitorState;
};
BindingsTestSeam& bindings_testSeam();

// ---- builders and handlers (also reached through the records) -------------------------

bool messageHandlerGetCameraConfiguration(zel_Modem2ISP* message, std::size_t size);
bool messageHandlerSyncStatus(zel_Modem2ISP* message, std::size_t size);
bool buildInstantQuery(zel_Modem2ISP* message, std::size_t size);
bool buildSetModRebootDone(zel_Modem2ISP* message, std::size_t size);
void messageHandlerInstantQuery(const zel_ISP2Modem* message, std::size_t size, std::uint8_t index);
