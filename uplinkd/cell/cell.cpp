#include "uplinkd/cell/cell.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cell/at_port.h"
#include "uplinkd/cell/cell_signal.h"
#include "uplinkd/cell/data_call.h"
#include "uplinkd/cell/modem_dm.h"
#include "uplinkd/cell/timezone.h"
#include "uplinkd/cloud/camapi.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/simcard/simcard.h"
#include "uplinkd/status/location.h"
#include "uplinkd/status/status.h"
#include "uplinkd/sync/server_sync.h"

namespace {

constexpr const char* kTag = "cell";
constexpr int kConnectWaitSeconds = 30;
constexpr const char* kUsageItem = "\"/nv/item_files/modem/mmode/ue_usage_setting\"";

// Held by cell_start and cell_stop from beginning to end, joins included, so a start and a stop
// never overlap.
std::mutex g_threadMu;
std::thread g_thread;
std::atomic<bool> g_created{false};
// True before the first cell_start, so cell_sleepMs also works without the thread. After cell_stop
// it stays false until the next start, and every cell_sleepMs then returns false at once, whoever
// calls it.
std::atomic<bool> g_run{true};
std::atomic<bool> g_hold{false};
// Set as the thread's last step. cell_stop polls it to see whether the thread ends by itself,
// which a join could not tell.
std::atomic<bool> g_finished{false};
// Opened on first use and kept for later rounds. Only the cellular thread touches it, so it has no
// lock; the signal code has a client of its own.
ModemClient g_nwClient = 0;
std::mutex g_sleepMu;
std::condition_variable g_sleepCv;

int current_slot() { return cell_testSeam().sim_getCurrentSlot(); }

int apply_apn() {
  int profile = cell_testSeam().sim_applyApn();
  return profile >= 1 && profile <= 255 ? profile : 1;
}

void switch_sim() { cell_testSeam().sim_switchSimCard(); }

void save_sim() { sim_saveSimData(sim_getCurrentSlot()); }

// Waits `seconds` (device time) in one-second steps while the run flag
// holds; false when it was cleared.
bool wait_running(int seconds) { return cell_sleepMs(1000LL * seconds); }

// Failures here are only logged, and the thread goes on with the module as it is. Each command is
// repeated on ERROR, for at most 9 seconds with the time-out of 10.
void prepare_module() {
  char reply[kAtReplySize + 1];
  std::string read = std::string("AT+QNVFR=") + kUsageItem + "\r";
  if (sendATCommandReply(read.c_str(), 10, "OK", "ERROR", true, reply, sizeof reply, false) == 1) {
    const char* at = std::strstr(reply, "+QNVFR: ");
    // The prefix is 8 characters long, so at + 8 is the value. "+QNVFR: 01" reads as 1 and nothing
    // is written; "+QNVFR: 00" reads as 0 and leads to the write.
    if (at != nullptr && std::atoi(at + 8) != 1) {
      std::string write = std::string("AT+QNVFW=") + kUsageItem + ",01\r";
      if (sendATCommand(write.c_str(), 10, "OK", "ERROR", true) == 1) {
        log_write(kTag, LOG_WARNING, "Device is now set as data centric");
      } else {
        log_write(kTag, LOG_ERROR, "Unable to set modem as data centric");
      }
    }
  }
  if (sendATCommand("AT+QNVFW=\"/nv/item_files/modem/lte/ML1/rx_tuning_chan\",06\r", 10, "OK", "ERROR", true) == 1) {
    log_write(kTag, LOG_DEBUG, "Diversity antenna %s", "disabled");
  } else {
    log_write(kTag, LOG_WARNING, "Could not %s diversity antenna", "disable");
  }
}

void read_registration() {
  if (g_nwClient == 0) {
    ModemClient client = 0;
    int rc = QL_MCM_NW_Client_Init(&client);
    if (rc != 0 || client == 0) {
      log_write(kTag, LOG_ERROR, "QL MCM NW Client initialisation error: %d", rc);
      return;
    }
    g_nwClient = client;
  }
  ModemNwRegStatus reg{};
  int rc = QL_MCM_NW_GetRegStatus(g_nwClient, &reg);
  if (rc != 0) {
    log_write(kTag, LOG_ERROR, "Cannot get registration: %d", rc);
    return;
  }
  // The texts are used as C strings below, so each array gets a terminator in its last byte,
  // whatever the library filled in.
  reg.details3gpp.mcc[sizeof reg.details3gpp.mcc - 1] = '\0';
  reg.details3gpp.mnc[sizeof reg.details3gpp.mnc - 1] = '\0';
  reg.dataReg.mcc[sizeof reg.dataReg.mcc - 1] = '\0';
  reg.dataReg.mnc[sizeof reg.dataReg.mnc - 1] = '\0';
  // The 3GPP details come first because they carry the cell and area codes. The plain data
  // registration passes zeros for them, and with neither valid the stored registration stays as it
  // was.
  if (reg.details3gppValid) {
    const ModemNwRegDetails& d = reg.details3gpp;
    cell_setRegistration(d.mcc, d.mnc, d.tech, d.cellId, d.lac, d.tac, true);
  } else if (reg.dataRegValid) {
    const ModemNwRegDetails& d = reg.dataReg;
    cell_setRegistration(d.mcc, d.mnc, d.tech, 0, 0, 0, false);
  }
  log_write(kTag, LOG_INFO, "Signal type: %s", cell_getState().radioTech);
}

// One round of data calls on the selected slot. True when one reached the
// connected state.
bool data_calls() {
  bool connected = false;
  bool failedStart = false;
  int calls = 0;
  // Without a failed start a round has two calls. failedStart is not cleared again, so after one
  // failure the loop runs until cell_stop and changes slots itself at each further failure.
  while (g_run.load() && (failedStart || calls < 2)) {
    ++calls;
    int profile = apply_apn();
    if (data_startCall(static_cast<std::uint8_t>(profile)) != 0) {
      log_write(kTag, LOG_ERROR, "Open data context failed");
      switch_sim();
      save_sim();
      failedStart = true;
      // Failed starts do not follow one another without a pause.
      wait_running(static_cast<int>(kCellStartBackoffMs / 1000));
      continue;
    }
    bool up = false;
    for (int i = 0; i < kConnectWaitSeconds && !(up = data_isConnected()) && cell_sleepMs(1000); ++i) {
    }
    // The loop ends with a sleep, so a call that came up during the last second is only seen by
    // this extra check.
    if (!up) up = data_isConnected();
    // Leaves the call up: cell_thread ends it with its own data_stopCall after the loop.
    if (!g_run.load()) break;
    if (!up) {
      log_write(kTag, LOG_INFO, "ProfileIndex(%d) Stop data call", profile);
      data_stopCall();
      continue;
    }
    connected = true;
    // Must come before the time zone step, which uses the country code and the client this call
    // provides.
    read_registration();
    if (!cell_isClockValid()) {
      tz_setFromNetwork(cell_getState().mcc, g_nwClient);
      // Set whatever came of the time zone call, so it runs once per thread start; cell_thread
      // clears the flag at its beginning.
      cell_setClockValid(true);
    }
    // While held, a dropped call does not end the watch, because the APN validation stops and
    // starts calls itself. Once the hold is released, a missing call ends it within a second.
    while ((data_isConnected() || g_hold.load()) && cell_sleepMs(1000)) {
    }
    if (g_run.load()) {
      log_write(kTag, LOG_INFO, "ProfileIndex(%d) Stop data call", profile);
      data_stopCall();
    }
  }
  return connected;
}

int cell_thread() {
  cell_setClockValid(false);
  sim_resetState();
  cell_resetSignal();
  prepare_module();
  int rc = cell_testSeam().sim_init();
  if (rc != ERR_NONE) {
    log_write(kTag, LOG_ERROR, "Modem initialization error - %d", rc);
    g_created = false;
    return -1;
  }
  log_write(kTag, LOG_DEBUG, "Sim(%d) initialization done - %d", current_slot(), 0);
  if (!config_isCellularEnabled()) {
    log_write(kTag, LOG_WARNING, "Cellular signal research deactivated");
    return 0;
  }
  while (g_run.load()) {
    apply_apn();
    log_write(kTag, LOG_INFO, "Check for stable signal");
    if (cell_checkStableSignal() < 0) {
      log_write(kTag, LOG_ERROR, "Can't get stable signal, switch to the next available sim card");
      switch_sim();
      continue;
    }
    save_sim();
    bool connected = data_calls();
    if (!g_run.load()) break;
    if (!connected) switch_sim();
    log_write(kTag, LOG_WARNING, "Cell handler: sim card in slot %d", current_slot());
    save_sim();
  }
  // A call still up when the daemon stops is ended with it.
  data_stopCall();
  simData_release();
  return 0;
}

}  // namespace

int cell_start() {
  std::lock_guard<std::mutex> lock(g_threadMu);
  if (g_created.load() || g_thread.joinable()) {
    if (g_created.load()) {
      log_write(kTag, LOG_WARNING, "Cellular handler thread already created");
      return ERR_NONE;
    }
    // The thread ended by itself after a failed SIM initialisation but is still joinable, and
    // assigning to a joinable std::thread would terminate the process.
    g_thread.join();
  }
  g_run = true;
  // Set before the thread exists: the thread clears it when the SIM fails, and a later store here
  // could overwrite that.
  g_created = true;
  g_finished = false;
  try {
    g_thread = std::thread([] {
      cell_thread();
      g_finished = true;
    });
  } catch (...) {
    g_created = false;
    log_write(kTag, LOG_ERROR, "Fail to create cellular handler thread");
    return ERR_INIT;
  }
  log_write(kTag, LOG_INFO, "Cellular handler thread created successfully");
  return ERR_NONE;
}

void cell_stop() {
  std::lock_guard<std::mutex> lock(g_threadMu);
  {
    // The flag changes under the sleep mutex so that a sleeper cannot test it, miss the
    // notification and then wait out its whole time.
    std::lock_guard<std::mutex> sleepLock(g_sleepMu);
    g_run = false;
  }
  g_sleepCv.notify_all();
  if (g_thread.joinable()) {
    // Its AT commands (and the SIM module's on it) end at once too.
    uartModem_abortWaits(true);
    // A slot selection may still wait on the MCU's bus: its transfers end
    // too when the thread does not stop at once.
    for (int i = 0; i < 10 && !g_finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_finished.load()) i2c_shutdown();
    g_thread.join();
    // Only after the join, so the thread cannot begin a new AT wait; commands from then on work
    // normally again.
    uartModem_abortWaits(false);
  }
  g_created = false;
}

void cell_setSearchEnabled(bool hold) { g_hold = hold; }
bool cell_isHeld() { return g_hold.load(); }
bool cell_shouldRun() { return g_run.load(); }

// Zero or a negative time does not wait and just reports the run flag. The predicate keeps a
// spurious wake-up from ending the sleep early.
bool cell_sleepMs(std::int64_t ms) {
  std::unique_lock<std::mutex> lock(g_sleepMu);
  if (ms > 0) {
    g_sleepCv.wait_for(lock, std::chrono::microseconds(platform::scaled_us(ms * 1000)),
                       [] { return !g_run.load(); });
  }
  return g_run.load();
}

CellTestSeam& cell_testSeam() {
  static CellTestSeam seam;
  return seam;
}

void cell_init() {
  util_setUtcOffsetSource(getUtcOffsetHours);
}
