// The Modem's side of the SD card loan (log tag "sdcard"): asking the ISP
// for the card, finding it mounted at "/media/sdcard", moving the log onto
// it, applying its request files, the first synchronisation's card check,
// the update from the card, and unmounting and giving it back.
#pragma once

#include <cstdint>

#include "uplinkd/sdcard/update.h"

inline constexpr const char* kSdMountPoint = "/media/sdcard";
inline constexpr const char* kMountsPath = "/proc/mounts";
inline constexpr const char* kQuectelDumpRequest = "/media/sdcard/qldump.req";

// SD states as the ISP reports them.
enum : int {
  kSdExposed = 0,
  kSdReturned = 1,
  kSdError = 2,
  kSdOnePartition = 3,
  kSdUnknown = 4,
  kSdMissing = 5,
};

struct sdcard_space {
  std::uint64_t sizeMiB;
  std::uint64_t usedMiB;
  int state;
};

using sdcard_updateAction = int (*)(const update_paths& paths);

// Subscribes the card's records and keeps the update action. 0, or the
// subscription's code.
int sdcard_init(sdcard_updateAction action);
// 0 asked or not needed; 1 the ISP cannot lend it; 902 no state.
int sdcard_request(bool force);
int sdcard_manage(int state);
// 0 unmounted, 2 not mounted, 16 busy, 1 another failure; with returnToIsp
// the result of queuing the return message. A card still mounted (16 or 1)
// is neither marked returned nor returned to the ISP: its result is 16 or 1
// with or without returnToIsp, and the caller must tell its own caller.
int sdcard_unmount(bool returnToIsp, bool force);
void sdcard_sendFormatRequest(int code);
int sdcard_getInfo();
int sdcard_getState(int* state);
int sdcard_getSpace(sdcard_space* out);
void sdcard_setFirstSyncCheck(bool on);
bool sdcard_isFirstSyncCheck();
void sdcard_onReturnAck();
bool sdcard_isRequestPending();

// How many 1 s looks for the mount (6); tests shorten it.
void sdcard_setMountTries(int tries);
void sdcard_resetForTest();
