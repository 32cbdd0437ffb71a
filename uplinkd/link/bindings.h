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
// sync, SD card, crypto, device version, reboot record). What the builders
// and handlers need from modules of later builds goes through
// bindings_slots(); an empty slot logs once and the binding takes the
// fall-back its comment names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "uplinkd/base/slot.h"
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

// Back to the start state, every slot empty (tests).
void bindings_reset();

// ---- slots into modules of later builds --------------------------------------------

struct bindings_slotTable {
  // Server sync: the status to send (empty: 4, unknown).
  uplinkd_slot<int()> serverSync_getSyncStatus{"serverSync_getSyncStatus"};
  uplinkd_slot<void(int)> serverSync_setSyncType{"serverSync_setSyncType"};
  // Sends a sync status with record 14.
  uplinkd_slot<void(int)> serverSync_sendSyncStatus{"serverSync_sendSyncStatus"};
  // Starts a regular synchronisation unless one is in progress.
  uplinkd_slot<void()> serverSync_requestUpload{"serverSync_requestUpload"};
  // Cellular module: signal bars 0..5, -1 unknown (empty: -1); clock valid.
  uplinkd_slot<int()> cell_getSignalBars{"cell_getSignalBars"};
  uplinkd_slot<bool()> cell_isClockValid{"cell_isClockValid"};
  // Commands: the next instant request (empty: 11, none) and its result.
  uplinkd_slot<int()> selectInstantRequest{"selectInstantRequest"};
  uplinkd_slot<void(int request, bool processed, int result)> onInstantRequestResult{"onInstantRequestResult"};
  // SD card.
  uplinkd_slot<int(int state)> sdcard_manage{"sdcard_manage"};
  uplinkd_slot<void()> sdcard_clearFirstSyncCheck{"sdcard_clearFirstSyncCheck"};
  // Status store.
  uplinkd_slot<void(std::int32_t temperature, std::int32_t installEpoch)> status_setCameraStatus{
      "status_setCameraStatus"};
  uplinkd_slot<void(std::uint32_t activeSource, const binding_battery* batteries, std::size_t count)>
      status_setFuelGauge{"status_setFuelGauge"};
  // Media password into out (size bytes); false when there is none.
  uplinkd_slot<bool(char* out, std::size_t size)> crypto_getPassword{"crypto_getPassword"};
  // Power management.
  uplinkd_slot<void()> power_requestPowerSave{"power_requestPowerSave"};
  uplinkd_slot<void(int state)> power_setMonitorState{"power_setMonitorState"};
};
bindings_slotTable& bindings_slots();

// ---- builders and handlers (also reached through the records) -------------------------

bool messageHandlerGetCameraConfiguration(zel_Modem2ISP* message, std::size_t size);
bool messageHandlerSyncStatus(zel_Modem2ISP* message, std::size_t size);
bool buildInstantQuery(zel_Modem2ISP* message, std::size_t size);
bool buildSetModRebootDone(zel_Modem2ISP* message, std::size_t size);
void messageHandlerInstantQuery(const zel_ISP2Modem* message, std::size_t size, std::uint8_t index);
