#include "uplinkd/sdcard/sdcard.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/devroot.h"
#include "platform/fsinfo.h"
#include "platform/modem/modem_sdk.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/status/status.h"

namespace {

constexpr const char* kTag = "sdcard";

std::mutex g_sdMutex;      // state and space
std::mutex g_formatMutex;  // the format query
sdcard_space g_space{0, 0, kSdUnknown};
// 5 stands for no query: sdcard_sendFormatRequest ignores codes from 5 up.
int g_formatCode = 5;
std::atomic<bool> g_requestPending{false};
std::atomic<bool> g_returnAck{false};
std::atomic<bool> g_firstSyncCheck{false};
std::atomic<int> g_mountTries{6};
std::atomic<sdcard_updateAction> g_update{nullptr};

// The caller holds g_sdMutex. When the file system cannot be queried, the former figures stay.
void refresh_space_locked() {
  platform::FsSpace v;
  if (platform::fs_space(platform::path(kSdMountPoint).c_str(), &v) != 0) return;
  const double mib = 1048576.0;
  double size = static_cast<double>(v.block_size) * static_cast<double>(v.blocks);
  double used = static_cast<double>(v.block_size) * static_cast<double>(v.blocks - v.free_blocks);
  // Adding 0.5 rounds to the nearest MiB: 640 used blocks of 4096 bytes are 2.5 MiB and count as
  // 3, while 639 blocks count as 2.
  g_space.sizeMiB = static_cast<std::uint64_t>(size / mib + 0.5);
  g_space.usedMiB = static_cast<std::uint64_t>(used / mib + 0.5);
}

// Takes g_sdMutex, which is not recursive, so it must not be called with that lock held.
void set_state(int state) {
  std::lock_guard<std::mutex> lock(g_sdMutex);
  g_space.state = state;
}

int queue_return() {
  g_returnAck.store(false);
  return binding_request(kBindReturnSdCard);
}

// One unmount: 0, 2 not mounted, 16 busy, 1 another failure.
int unmount_once(int flags) {
  if (util_mount_find(kMountsPath, kSdMountPoint, false) == 0) return 2;
  // The request file lies on the card itself, so it has to be looked up before the unmount.
  if (flags == 0 && util_isRegularFile(kQuectelDumpRequest)) log_dumpQuectelLogs();
  if (ql_umount(kSdMountPoint, flags) == 0) return 0;
  // EINVAL from umount means that the target is not a mount point, hence the same code 2 as for a
  // missing table entry.
  return errno == EBUSY ? 16 : errno == EINVAL ? 2 : 1;
}

int format_code(std::uint64_t usedMiB, bool* handBack) {
  *handBack = false;
  // From 3 MiB of rounded usage the answer is 2, whatever the configuration says. Below that, an
  // inactive validation gives 1 or 0 by the format flag; an active one gives 2 without the flag
  // and 4 with it, the only case that hands the card back.
  if (usedMiB >= 3) return 2;
  config_t c = config_copy();
  if (!c.formatSdCard.validation_active) return c.formatSdCard.sdformat_active ? 1 : 0;
  if (!c.formatSdCard.sdformat_active) return 2;
  *handBack = true;
  return 4;
}


}  // namespace

int sdcard_init(sdcard_updateAction action) {
  int rc = sdcard_initBindings();
  if (rc != ERR_NONE) log_write(kTag, LOG_ERROR, "notify init issue: %s", errorToString(rc));
  g_returnAck.store(false);
  g_update.store(action);
  return rc;
}

int sdcard_request(bool force) {
  int state = kSdUnknown;
  if (sdcard_getState(&state) != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Issue with SD Card. Cannot get state.");
    return ERR_INVALID;
  }
  // force only skips this shortcut; a card in error or missing is refused below even then.
  if (!force && (state == kSdExposed || state == kSdOnePartition)) {
    log_write(kTag, LOG_INFO, "No need to request SD Card, already available");
    return ERR_NONE;
  }
  if (state == kSdError) {
    log_write(kTag, LOG_ERROR, "Issue with SD Card. ISP can't expose it.");
    return 1;
  }
  if (state == kSdMissing) {
    log_write(kTag, LOG_ERROR, "SD Card is not inserted in its slot. ISP can't reach it");
    return 1;
  }
  log_write(kTag, LOG_INFO, "Modem -> ISP Msg - Request SDCard");
  // Set before the request is queued, so that a quick answer, which clears it in sdcard_manage, is
  // not overwritten.
  g_requestPending.store(true);
  binding_request(kBindSdCardControl);
  return ERR_NONE;
}

// Returned, error and missing only record the state; exposed and one partition go on to the mount
// check. Other values are ignored and leave the state as it was.
int sdcard_manage(int state) {
  switch (state) {
    case kSdReturned:
      set_state(kSdReturned);
      log_write(kTag, LOG_INFO, "SD Card control returned to ISP.");
      return ERR_NONE;
    case kSdError:
    case kSdMissing:
      log_write(kTag, LOG_WARNING, state == kSdError ? "SD Card has an error. Will not be mounted."
                                                     : "SD Card is not inserted in its slot.");
      log_onMountError();
      g_requestPending.store(false);
      set_state(state);
      return ERR_NONE;
    case kSdOnePartition:
      log_write(kTag, LOG_INFO, "Only 1 partition on the SD Card. Not able to record while communicating with server.");
      break;
    case kSdExposed:
      break;
    default:
      return ERR_NONE;
  }
  bool mounted = false;
  // The pause comes between looks, so six tries wait 5 s in all. A count of 0 makes no look and
  // ends in the unknown state.
  for (int i = 0, n = g_mountTries.load(); i < n && !mounted; ++i) {
    if (i > 0) platform::sleep_ms(1000);
    mounted = util_mount_find(kMountsPath, kSdMountPoint, false) == 1;
  }
  if (!mounted) {
    log_write(kTag, LOG_WARNING, "SD Card expected to be accessible, but not found");
    log_write(kTag, LOG_WARNING, "Set SDCard to Unknown State");
    // With the state unknown, a later sdcard_request asks the ISP again instead of taking the card
    // as available.
    set_state(kSdUnknown);
    return ERR_NONE;
  }
  g_requestPending.store(false);
  std::uint64_t used = 0;
  {
    // State and space change under one lock, so a reader does not see the new state with old
    // figures. The block ends before sdcard_unmount may run, because that takes the same mutex
    // through set_state.
    std::lock_guard<std::mutex> lock(g_sdMutex);
    g_space.state = state;
    refresh_space_locked();
    used = g_space.usedMiB;
  }
  // The format code is chosen before the log moves onto the card: a card
  // that the ISP is about to format (code 4) goes back at once, without the
  // log and without the update.
  // The check runs once: a later lend of the same synchronisation (after
  // the ISP formatted the card) goes on to the sync.
  int code = 5;
  bool handBack = false;
  // exchange reads and clears the mark in one step. Without the check, code stays 5 and no format
  // message is sent.
  if (g_firstSyncCheck.exchange(false)) code = format_code(used, &handBack);
  if (!handBack) log_onMountSD();
  log_write(kTag, LOG_INFO, "SD Card accessible");
  if (config_readSdRequest() != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "SD Card config file invalid, should do something intelligent here");
  }
  // The card is unmounted and its return queued before code 4 is sent, and the update is skipped.
  if (handBack) {
    sdcard_unmount(true, true);
    sdcard_sendFormatRequest(code);
    return ERR_NONE;
  }
  if (code != 5) sdcard_sendFormatRequest(code);
  // Comes last, with the card mounted and its request files read; a null action means no update.
  if (sdcard_updateAction update = g_update.load()) update(update_paths{});
  return ERR_NONE;
}

int sdcard_unmount(bool returnToIsp, bool force) {
  log_resetLink();
  int rc = unmount_once(0);
  if (rc == 0) {
    log_write(kTag, LOG_INFO, "Successfully unmount SD Card.");
  } else if (rc == 2) {
    log_write(kTag, LOG_WARNING, "Unmount requested for non-existant mount.");
  } else if (rc == 16) {
    log_write(kTag, LOG_WARNING, "Unmount failed because busy.");
    util_mount_listOwnHandles("sdcard");
    int lazy = ql_umount(kSdMountPoint, QL_UMOUNT_LAZY);
    platform::shell_run("sync");
    log_write(kTag, LOG_WARNING, "Lazy Unmount performed %d \n.", lazy);
    rc = unmount_once(0);
  }
  if (rc != 0 && rc != 2 && force) {
    log_write(kTag, LOG_WARNING, "Unable to unmount SD Card. Force unmount it.");
    platform::shell_run("sync");
    rc = ql_umount(kSdMountPoint, QL_UMOUNT_FORCE) == 0 ? 0 : 1;
  }
  if (rc != 0 && rc != 2) {
    // Still mounted here: the ISP must not take the card back (it would
    // mount a file system the Modem still writes), so it is not returned.
    log_write(kTag, LOG_ERROR, "SD Card still mounted (%d): not returned to the ISP", rc);
    return rc;
  }
  log_onUnmountSD();
  sdcard_manage(kSdReturned);
  if (returnToIsp) return queue_return();
  return rc;
}

// The old answer is cleared and the new code stored before the request is queued, so an earlier
// answer is not taken for this one. The lock keeps both copies of the code in step.
void sdcard_sendFormatRequest(int code) {
  if (code >= 5) return;
  std::lock_guard<std::mutex> lock(g_formatMutex);
  bindings_clearSdFormatAnswered();
  g_formatCode = code;
  bindings_setSdFormatState(code);
  binding_request(kBindSdCardFormat);
}

// Returns the code of the last query sent, or 5 when there was none.
int sdcard_getInfo() {
  std::lock_guard<std::mutex> lock(g_formatMutex);
  return g_formatCode;
}

int sdcard_getState(int* state) {
  if (state == nullptr) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_sdMutex);
  *state = g_space.state;
  log_write(kTag, LOG_DEBUG, "sdcard_getState: %d", *state);
  return ERR_NONE;
}

// Copying the whole struct under the lock keeps size, usage and state from the same moment.
int sdcard_getSpace(sdcard_space* out) {
  if (out == nullptr) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_sdMutex);
  *out = g_space;
  return ERR_NONE;
}

// Arms the card check for the next successful mount, which clears it again.
void sdcard_setFirstSyncCheck(bool on) { g_firstSyncCheck.store(on); }
bool sdcard_isFirstSyncCheck() { return g_firstSyncCheck.load(); }

void sdcard_onReturnAck() {
  log_write(kTag, LOG_INFO, "Return SD control to ISP acknowledged");
  g_returnAck.store(true);
}

bool sdcard_isRequestPending() { return g_requestPending.load(); }

void sdcard_setMountTries(int tries) { g_mountTries.store(tries); }

// The two locks are taken one after the other and not nested, so no lock order arises. Filled
// slots stay in place.
void sdcard_resetForTest() {
  {
    std::lock_guard<std::mutex> lock(g_sdMutex);
    g_space = {0, 0, kSdUnknown};
  }
  {
    std::lock_guard<std::mutex> lock(g_formatMutex);
    g_formatCode = 5;
  }
  g_requestPending.store(false);
  g_returnAck.store(false);
  g_firstSyncCheck.store(false);
  g_mountTries.store(6);
  g_update.store(nullptr);
}
