/*
 * Runs camhub's side of the serial link to the Modem: queue messages go out as zel_ISP2Modem
 * frames, and zel_Modem2ISP frames come in and end as immediate answers, updates of the shared
 * records or events for the state machine. modem_manager_thread opens the UART and repeats
 * modem_manager_step, whose link_step calls back into modem_send, modem_receive_frame or
 * modem_request_retry. A single request is pending at a time, and one countdown, passed along as
 * `wait`, decides when it is resent. Fields of rt that belong together change under state_sem,
 * configuration and SysInfo under config_sem. Frames are built and written on the link thread
 * alone, so code that may run elsewhere posts to the Modem queue instead.
 */
#include "camhub/control/modem_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "camhub/control/device_services.h"
#include "camhub/control/link_wait.h"
#include "camhub/control/mcu_link.h"
#include "camhub/control/queues.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/sd_card.h"
#include "camhub/control/startup.h"
#include "platform/serial.h"
#include "protocol/link_frame.h"

// Holds -1 until modem_uart_open has configured the port, and again once the thread has ended.
std::atomic<int> modem_uart_fd{-1};

namespace {

// The wait constants are in seconds of device time, the unit link_set_wait takes. This one applies
// when there is nothing to resend.
constexpr std::int64_t kIdleWaitS = 300;
// Long enough for a state handler to act on the posted answer and set the next request or clear
// this one before the retry rule looks at it again.
constexpr std::int64_t kAnsweredWaitS = 3000;
constexpr std::int64_t kResendWaitS = 5;
constexpr int kShutdownResends = 12;  // a minute of resends

// Peer values that index tables or records.
constexpr std::uint32_t kMaxSignalBars = 5;
// Query types 0 to 7 are accepted; anything above is refused and never held.
constexpr std::uint32_t kMaxQueryType = 7;
constexpr std::uint32_t kMaxSyncStatus = 4;  // UNKNOWN
// The one status whose signal bars are taken over into SysInfo.
constexpr std::uint32_t kSyncStatusInProgress = 1;

#define MLOG(level, ...) app_log(MOD_MODEM_UART, level, __VA_ARGS__)

// Adapter from the protocol library's log levels to those of app_log. A level that is neither err
// nor info is logged as debug. The text goes through "%s", so a percent sign in it is not read as
// a format.
void log_sink_line(void*, zel_log_level level, const char* text) {
  int l = level == zel_log_level::err ? LVL_ERR : level == zel_log_level::info ? LVL_INFO : LVL_DEBUG;
  MLOG(l, "%s", text);
}
const zel_log_sink kSink{log_sink_line, nullptr};

// With response_id 0 the event says that no answer is attached; the clock and sync-status handlers
// use this to tell the state machine whether the Modem still waits for one.
bool post_link_event(std::uint32_t code, std::uint32_t response_id = 0) {
  QueueMessage m{};
  m.code = code;
  m.response_id = response_id;
  return post_event(m, "\r\n Error : mq_send (sys q) ") == 0;
}

// Builds the frame, logs it in hex and writes it. The result is -1 only when encoding failed, in
// which case nothing goes out; 0 means the frame was handed to the UART. A request lost on the way
// is made good by modem_request_retry.
int write_message(const zel_ISP2Modem& msg) {
  static zel_camhub_modem_tx tx;  // the link thread alone writes
  const char* err = nullptr;
  if (zel_isp_build(msg, tx, &err) != 0) {
    MLOG(LVL_ERR, "Encoding failed: %s", err != nullptr ? err : "(none)");
    return -1;
  }
  // Room for three characters per byte of the longest stuffed frame, plus 2. Being static, like
  // tx, it must not be used from a second thread.
  static char hex[3 * zel_stuffed_max(ZEL_ENC_CAMHUB_MODEM) + 2];
  zel_hex(hex, sizeof hex, tx.frame.data(), tx.frame_len);
  MLOG(LVL_DEBUG, "Data sent to Modem : %s\r", hex);
  ssize_t n = zel_write_frame(modem_uart_fd.load(), tx.frame.data(), tx.frame_len, true);
  MLOG(LVL_DEBUG, "No of bytes writen to Modem : %d", static_cast<int>(n));
  return 0;
}

// Runs "<bootkeep> --set <words> <value>" through the shell runner.
void bootkeep_set(const char* words, long value) {
  char tool[512];
  if (shell_path("/system/bin/bootkeep", tool, sizeof tool) != 0) {
    MLOG(LVL_ERR, "bootkeep path unusable");
    return;
  }
  // The words go into the command line unquoted, so callers pass fixed text; only the number
  // varies.
  run_shellf("%s --set %s %ld", tool, words, value);
}

// Value as received when `ok`, else the fallback.
std::int32_t keep_or(bool ok, std::uint32_t value, std::int32_t fallback) {
  // The test must be made on the unsigned value and keep it within int32, so that the cast cannot
  // turn it negative. Example: captureMode 7 fails the test `< 4` and gives the fallback 0.
  return ok ? static_cast<std::int32_t>(value) : fallback;
}

// Fills in the message for a request id, or returns -1 for an id that is not a request. It runs
// again for each resend, so a resent message carries the values current at that moment.
int build_request(std::uint32_t id, zel_ISP2Modem& msg) {
  auto& p = msg.payload;
  switch (id) {
    case MODEM_REQ_GET_CAMERA_CONFIGURATION:
      msg.which_payload = zel_ISP2Modem_get_camera_configuration_request_tag;
      return 0;
    case MODEM_REQ_SET_SERVER_SYNC_TYPE:
      msg.which_payload = zel_ISP2Modem_set_server_sync_type_request_tag;
      p.set_server_sync_type_request.syncType = static_cast<std::uint32_t>(rt->sync_type.load());
      MLOG(LVL_INFO, "sync_type : %d", static_cast<int>(rt->sync_type.load()));
      return 0;
    case MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN:
    case MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD: {
      // Both ids use the same message and differ only in nextAction: 1 for upload, 0 for shutdown.
      bool upload = id == MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD;
      msg.which_payload = zel_ISP2Modem_set_server_next_action_request_tag;
      p.set_server_next_action_request.nextAction = upload ? 1 : 0;
      SemLock l(state_sem);
      // The record holds the opposite sense of nextAction: 1 stands for shutdown. It is set before
      // the frame is written, so it is in place when the answer arrives.
      rt->next_action_shutdown = upload ? 0 : 1;
      return 0;
    }
    case MODEM_REQ_GET_DEVICE_MODEL:
      msg.which_payload = zel_ISP2Modem_get_device_model_request_tag;
      return 0;
    case MODEM_REQ_GET_CRYPTO_PASSWORD:
      msg.which_payload = zel_ISP2Modem_get_crypto_password_request_tag;
      return 0;
    default:
      return -1;
  }
}

// The last instant query answered. The Modem sends a query again until its
// answer arrives, so a repeat may come after the answer was sent (and lost
// on the wire): a repeat of that query within kAnswerAgainMs of its answer
// gets the same answer again, and the query does not run twice.
struct AnsweredQuery {
  // Means that nothing was answered yet. The type is 64 bits wide so that no unsigned 32-bit query
  // type, not even 0xFFFFFFFF, can equal -1.
  std::int64_t type = -1;
  bool processed = false;
  bool result = false;
  std::int64_t at_ms = 0;  // device clock
};
constexpr std::int64_t kAnswerAgainMs = 30000;
// Guards g_answered. build_answer takes it while holding state_sem, so state_sem must not be taken
// by code that already holds this mutex.
std::mutex g_answered_mutex;
AnsweredQuery g_answered;
// Set while the link thread sends g_answered again.
bool g_answer_again = false;

// Builds an answer to the Modem. 0, or -1 for a code that is none.
int build_answer(std::uint32_t code, zel_ISP2Modem& msg) {
  auto& p = msg.payload;
  switch (code) {
    case MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS: {
      msg.which_payload = zel_ISP2Modem_get_camera_sd_card_control_response_tag;
      bool one = sd_partition_count() == 1;
      // Result 3 reports a card with one partition; any other count gives 0.
      p.get_camera_sd_card_control_response.result = one ? 3 : 0;
      MLOG(LVL_INFO, "%s", one ? "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS 1 PARTITION"
                         : "MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS 2 PARTITION");
      return 0;
    }
    case MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY:
    case MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR:
    case MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED: {
      // Indexed by the distance from the BUSY code, so the three codes must stay consecutive and
      // in this order: BUSY gives 1, ERROR gives 2, SD_NOT_INSERTED gives 5.
      static constexpr std::uint32_t kResult[] = {1, 2, 5};
      msg.which_payload = zel_ISP2Modem_get_camera_sd_card_control_response_tag;
      p.get_camera_sd_card_control_response.result = kResult[code - MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY];
      return 0;
    }
    case MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL:
      msg.which_payload = zel_ISP2Modem_return_camera_sd_card_control_response_tag;
      return 0;
    case MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED:
    case MODEM_ASYNC_RESP_BYPASS_VALIDATION:
    case MODEM_ASYNC_RESP_BYPASS_FORMATTING:
    case MODEM_ASYNC_RESP_FORMATTING_FAIL:
    case MODEM_ASYNC_RESP_FORMATTING_AT_TRIES:
    case MODEM_ASYNC_RESP_UNKNOWN:
      // The message carries no outcome: the Modem gets the same bare response for all six codes,
      // and only the log tells them apart.
      msg.which_payload = zel_ISP2Modem_get_camera_sd_card_format_response_tag;
      return 0;
    case MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS:
      msg.which_payload = zel_ISP2Modem_send_server_sync_status_response_tag;
      return 0;
    case MODEM_ASYNC_RESP_GET_CAMERA_STATUS: {
      msg.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
      auto& r = p.get_camera_status_response;
      r.installEpoch = pSysInfo->install_epoch.load();
      // 255 stands for a temperature that could not be read, the same value read_temperature gives
      // on failure.
      r.temperature = temperature_status.load() == -1 ? 255 : temperature_f.load();
      MLOG(LVL_INFO, "install_epoch : %lu , temp : %dF", static_cast<unsigned long>(static_cast<std::uint32_t>(r.installEpoch)),
           static_cast<int>(r.temperature));
      return 0;
    }
    case MODEM_ASYNC_RESP_GET_CAMERA_VERSION: {
      msg.which_payload = zel_ISP2Modem_get_device_version_response_tag;
      auto& r = p.get_device_version_response;
      {
        // Copies both strings under the lock, each cut to its field and terminated; the log line
        // below then uses the copies after the lock is released.
        SemLock l(config_sem);
        std::snprintf(r.ispVersion, sizeof r.ispVersion, "%s", pSysInfo->isp_version);
        std::snprintf(r.mcuVersion, sizeof r.mcuVersion, "%s", pSysInfo->mcu_version);
      }
      MLOG(LVL_INFO, "isp version : %s mcu version : %s", r.ispVersion, r.mcuVersion);
      return 0;
    }
    case MODEM_ASYNC_RESP_SET_RTC_DATE_TIME:
      msg.which_payload = zel_ISP2Modem_set_rtc_date_time_response_tag;
      return 0;
    case MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY:
    case MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY_REFUSED: {
      msg.which_payload = zel_ISP2Modem_set_server_instant_query_response_tag;
      auto& r = p.set_server_instant_query_response;
      // A repeat takes its values from g_answered and leaves rt alone, so the states of the query
      // are not changed a second time.
      if (code == MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY && g_answer_again) {
        std::lock_guard<std::mutex> g(g_answered_mutex);
        r.queryType = static_cast<std::uint32_t>(g_answered.type);
        r.queryProcessed = g_answered.processed;
        r.queryResult = g_answered.result;
      } else if (code == MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY) {
        // Clearing the pending flag is what lets the next query in, and status 2 marks this one as
        // done. Both happen under the same lock as the reading of the result, so a new query
        // cannot change the type or result halfway.
        SemLock l(state_sem);
        rt->instant_query_status = 2;
        rt->instant_query_pending = 0;
        r.queryType = static_cast<std::uint32_t>(rt->queryType.load());
        r.queryProcessed = rt->queryProcessed.load() != 0;
        r.queryResult = rt->queryResult.load() != 0;
        std::lock_guard<std::mutex> g(g_answered_mutex);
        // Remembers what this answer says and when it was built, so that handle_instant_query can
        // recognise a repeat and send the same answer.
        g_answered = {static_cast<std::int64_t>(r.queryType), r.queryProcessed, r.queryResult, platform::mono_ms()};
      } else {
        // A refusal names the type the Modem sent last and reports neither processed nor
        // successful. The pending flag stays as it is, since another query may be running and
        // still owes its own answer.
        r.queryType = static_cast<std::uint32_t>(rt->modem_query_type.load());
        r.queryProcessed = false;
        r.queryResult = false;
      }
      MLOG(LVL_INFO, "queryType : %d queryProcessed : %d queryResult : %d", static_cast<int>(r.queryType),
           r.queryProcessed ? 1 : 0, r.queryResult ? 1 : 0);
      return 0;
    }
    case MODEM_ASYNC_RESP_MOD_REBOOT_DONE:
      msg.which_payload = zel_ISP2Modem_modem_reboot_done_response_tag;
      return 0;
    case MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES: {
      msg.which_payload = zel_ISP2Modem_get_fuel_gauge_values_response_tag;
      auto& r = p.get_fuel_gauge_values_response;
      constexpr std::size_t cap = sizeof r.batteries / sizeof r.batteries[0];
      // Held until the last row is copied, so the count, the power source and the rows are read as
      // one set.
      SemLock l(config_sem);
      r.isValid = rt->fuel_gauge_valid.load() != 0;
      r.activePowerSource = pSysInfo->battery_type.load();
      // Takes the smallest of the reported count, the room in the message and the rows of
      // battery_entries, so the loop stays inside both arrays.
      r.batteries_count = static_cast<pb_size_t>(std::min<std::size_t>(
          {pSysInfo->fuel_gauge_count.load(), cap, static_cast<std::size_t>(kBatteryTypes)}));
      for (pb_size_t i = 0; i < r.batteries_count; ++i) {
        // The columns of battery_entries are location, type, percentage and voltage, in that
        // order.
        r.batteries[i].location = pSysInfo->battery_entries[i][0];
        r.batteries[i].type = pSysInfo->battery_entries[i][1];
        r.batteries[i].percentage = pSysInfo->battery_entries[i][2];
        r.batteries[i].voltage = pSysInfo->battery_entries[i][3];
      }
      return 0;
    }
    default:
      return -1;
  }
}

// `resend`: the time-out rule's resend, which keeps the wait it set.
int send_message(const QueueMessage* q, timeval* wait, bool resend) {
  // The message starts out zeroed, so fields that the builders do not set are sent as zero or left
  // out by the encoder.
  zel_ISP2Modem msg = zel_ISP2Modem_init_zero;
  const bool request = q->code == MODEM_REQUEST;
  if (request) {
    if (build_request(q->request_id, msg) != 0) {
      MLOG(LVL_ERR, "Unknown Modem request : %u", q->request_id);
      return -1;
    }
    MLOG(LVL_INFO, "%s", modem_request_name(q->request_id));
  } else {
    if (build_answer(q->code, msg) != 0) {
      MLOG(LVL_ERR, "Unknown Modem message code : %u", q->code);
      return -1;
    }
    MLOG(LVL_INFO, "%s", modem_response_name(q->code));
  }
  if (request || (q->code >= MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS && q->code <= MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS)) {
    MLOG(LVL_INFO, "%s", zel_tag_name(zel_direction::isp2modem, msg.which_payload));
  }
  if (write_message(msg) != 0) return -1;
  // A request becomes the pending one only after its frame was built and written, and then the 5 s
  // countdown starts. Answers are never tracked: the Modem repeats its own request when an answer
  // does not reach it.
  if (request) {
    modem_pending_request = q->request_id;
    if (!resend) link_set_wait(wait, kResendWaitS);
  }
  return 0;
}

// Sends at once, without going through the queue, so it may be called on the link thread only. The
// null wait is allowed because an answer leaves the countdown alone.
void answer_now(std::uint32_t code) {
  QueueMessage q{};
  q.code = code;
  send_message(&q, nullptr, false);
}

// A Modem answer to one of our requests: the event, then the long wait.
void modem_answer(std::uint32_t response_id, timeval* wait) {
  // The pending request is not cleared here; that is left to the handler of the event. If it is
  // still set when the 3000 s have passed, the retry rule takes it up again.
  post_link_event(EVENT_MODEM_RESPONSE, response_id);
  link_set_wait(wait, kAnsweredWaitS);
}

// Decides on a request for the card (get) or on its return, from whether the card is being
// checked, is lent already, or is changing hands. Only a real change of ownership goes to the
// state machine as an event; the other cases are answered here or left without a reply.
void handle_sd_control(bool get) {
  const bool fsck = rt->fsck_running.load() != 0;
  const bool lent = rt->sd_with_modem.load() != 0;
  const bool busy = rt->sd_control_busy.load() != 0;
  if (get) {
    // A running check or format keeps the card with the camera, so the Modem is told to ask again
    // later rather than being queued.
    if (fsck || rt->format_ongoing.load() != 0) {
      answer_now(MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY);
    } else if (!lent) {
      post_link_event(EVENT_MODEM_REQ_GET_SD_CONTROL);
    } else if (!busy) {
      // The card is already lent, so success can be confirmed at once. While a change is still
      // under way nothing is sent, as this request would otherwise be confirmed before the change
      // is complete.
      answer_now(MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS);
    }
    return;
  }
  // During a check the return is confirmed without an event, whoever holds the card.
  if (fsck) {
    answer_now(MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL);
  } else if (lent) {
    post_link_event(EVENT_MODEM_REQ_RET_SD_CONTROL);
  } else if (!busy) {
    {
      // The card is already back and nothing is in progress: the return is confirmed and only a
      // cleanup is asked for.
      SemLock l(state_sem);
      rt->sd_cleanup_request = 1;
    }
    answer_now(MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL);
  }
}

// A clock from the Modem. While fsck runs the time is still taken (the
// Modem does not repeat an answered request) but the system clock is left.
void handle_rtc(const zel_SetRtcDateTimeRequest& r) {
  // Both conditions are read once at the start, so the choice of who answers rests on the same
  // values throughout, even if the state changes meanwhile.
  const bool fsck = rt->fsck_running.load() != 0;
  const bool firstboot = rt->state.load() == STATE_FIRSTBOOT;
  MLOG(LVL_INFO, "modem_date_time.isValid = %s", r.isValid ? "TRUE" : "FALSE");
  if (r.isValid) {
    bool set_clock = false;
    {
      SemLock l(config_sem);
      // The Modem's time is kept in every case, but rtc_epoch changes only with no check and no
      // capture running, so the time base does not jump under them.
      pSysInfo->modem_epoch = r.epoch;
      if (!fsck && rt->capture_ongoing.load() == 0) {
        pSysInfo->rtc_epoch = r.epoch;
        set_clock = firstboot;
      }
    }
    // Called with rtc_epoch already stored, since that is the value the clock is set from, and
    // after config_sem has been released.
    if (set_clock) set_system_time_from_rtc();
    MLOG(LVL_INFO, "EPOCH : %u", static_cast<unsigned>(pSysInfo->modem_epoch.load()));
    rt->modem_online = 1;
  }
  // Answered here outside FIRSTBOOT, and while fsck holds the state
  // machine; the event then carries the answer's code, so that FIRSTBOOT
  // does not answer a second time.
  const bool answered = fsck || !firstboot;
  // In SYNC the answer goes out here and the event carries its code; in FIRSTBOOT without fsck a
  // valid time is only posted, with 0, and the state machine has to answer.
  if (answered) answer_now(MODEM_ASYNC_RESP_SET_RTC_DATE_TIME);
  // An invalid time never goes on to the MCU as a valid one.
  if (r.isValid) post_link_event(EVENT_MODEM_SET_RTC_DATE_TIME_REQ, answered ? std::uint32_t{MODEM_ASYNC_RESP_SET_RTC_DATE_TIME} : 0u);
}

// A sync status. While fsck runs the status still reaches the state
// machine: a lost SUCCESSFUL or ERROR would stall the sync.
void handle_sync_status(const zel_SendServerSyncStatusRequest& r) {
  std::uint32_t status = r.syncStatus;
  // Limited before it is stored, so server_sync_status stays within 0 to 4 for whoever reads it. A
  // status of 9 becomes 4.
  if (status > kMaxSyncStatus) {
    MLOG(LVL_ERR, "sync status %u out of range, taken as unknown", static_cast<unsigned>(status));
    status = kMaxSyncStatus;
  }
  {
    SemLock l(state_sem);
    rt->server_sync_status = static_cast<std::int32_t>(status);
  }
  MLOG(LVL_INFO, "zel_Modem2ISP_send_server_sync_status_request_tag : %d", static_cast<int>(status));
  const bool fsck = rt->fsck_running.load() != 0;
  // Only the in-progress status brings usable signal bars; other statuses leave the last strength
  // standing. A report of 9 bars is stored as 5. config_sem is taken after state_sem was released,
  // not inside it.
  if (status == kSyncStatusInProgress) {
    std::uint32_t bars = std::min(r.signalBars, kMaxSignalBars);
    SemLock l(config_sem);
    pSysInfo->signal_strength = static_cast<std::int32_t>(bars);
  }
  // As for the clock: the event says whether the Modem has its answer.
  const bool answered = fsck || rt->state.load() != STATE_FIRSTBOOT;
  if (answered) answer_now(MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS);
  post_link_event(EVENT_MODEM_SVR_SYNC_STATUS, answered ? std::uint32_t{MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS} : 0u);
}

// A query that comes while INIT has not yet chosen the wake's state (the
// Modem asks as soon as it woke the camera for it), or while INSTANTREQUEST
// still asks the MCU its entry questions (the MCU link has one pending
// request: a query's own requests would take its place): held, and taken or
// refused by modem_release_held_query once the state can have it.
std::atomic<std::int64_t> g_held_query{-1};
// True at the start, so INSTANTREQUEST holds no query until modem_set_instant_ready(false) was
// called.
std::atomic<bool> g_instant_ready{true};

// Used both when a query arrives and when a held one is released, so the two places agree on when
// a query has to wait.
bool query_must_wait(int state) {
  return state == STATE_INIT || (state == STATE_INSTANTREQUEST && !g_instant_ready.load());
}

// Sorts a query in a fixed order: a repeat of the running one, a repeat of the one just answered,
// one that has to wait, one to refuse, and last one to start. The repeats come first because the
// later tests would refuse them or run them a second time.
void handle_instant_query(const zel_SetServerInstantQueryRequest& r) {
  {
    SemLock l(state_sem);
    // Stored before any decision, because a refusal reports this field and an accepted query is
    // copied from it.
    rt->modem_query_type = static_cast<std::int32_t>(r.queryType);
  }
  const int s = rt->state.load();
  if (rt->instant_query_pending.load() != 0 && static_cast<std::int64_t>(r.queryType) == rt->queryType.load()) {
    // The Modem sent the query it waits for again (its answer comes at the
    // end of the work): one answer for both.
    MLOG(LVL_INFO, "instant query %u already accepted: answered when done", static_cast<unsigned>(r.queryType));
    return;
  }
  // A repeat of an earlier answer is considered only with no query running and none held.
  if (rt->instant_query_pending.load() == 0 && g_held_query.load() < 0) {
    bool again = false;
    {
      // The type must match, status 2 must still stand, and at most 30000 ms may have passed.
      // Example: answered at 100000 ms, a repeat at 125000 ms gets the old answer, while one at
      // 131000 ms is treated as a new query.
      std::lock_guard<std::mutex> g(g_answered_mutex);
      // Still the camera's last query, done and answered.
      again = g_answered.type == static_cast<std::int64_t>(r.queryType) && rt->queryType.load() == g_answered.type &&
              rt->instant_query_status.load() == 2 && platform::mono_ms() - g_answered.at_ms <= kAnswerAgainMs;
    }
    if (again) {
      MLOG(LVL_INFO, "instant query %u answered a moment ago: its answer again", static_cast<unsigned>(r.queryType));
      // The flag needs no lock: answer_now builds and sends before it returns, all on the link
      // thread, so the flag is seen by this one answer only.
      g_answer_again = true;
      answer_now(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY);
      g_answer_again = false;
      return;
    }
  }
  // There is a single slot, so a later query replaces the one held. A type above 7 is not held but
  // falls through to the refusal below.
  if (query_must_wait(s) && r.queryType <= kMaxQueryType && rt->instant_query_pending.load() == 0) {
    g_held_query.store(r.queryType);
    MLOG(LVL_INFO, "instant query %u held until the camera is ready for it", static_cast<unsigned>(r.queryType));
    return;
  }
  const bool admitted_state = s == STATE_INSTANTREQUEST || s == STATE_SYNC;
  if (r.queryType > kMaxQueryType) MLOG(LVL_ERR, "instant query type %u out of range", static_cast<unsigned>(r.queryType));
  if (!admitted_state || rt->instant_query_pending.load() != 0 || r.queryType > kMaxQueryType) {
    answer_now(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY_REFUSED);
    return;
  }
  {
    // The pending flag and the type are in place before the event is posted, so the state machine
    // finds them when it handles the event.
    SemLock l(state_sem);
    rt->instant_query_pending = 1;
    rt->queryType = rt->modem_query_type.load();
  }
  post_link_event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
}

// The Modem sends its report again until this answer reaches it: a repeat of
// the report just logged is answered without a second reboot-log entry.
}  // namespace

// The flag has to be stored before the release: modem_release_held_query tests it and would
// otherwise hold the query again. Passing false only makes later queries wait and starts nothing.
void modem_set_instant_ready(bool ready) {
  g_instant_ready.store(ready);
  if (ready) modem_release_held_query();
}

void modem_release_held_query() {
  // Taking the query out in one atomic step means that two callers cannot both act on it; the
  // second finds -1 and returns.
  const std::int64_t held = g_held_query.exchange(-1);
  if (held < 0) return;
  const int s = rt->state.load();
  // Still too early: the query goes back into its slot for the next release.
  if (query_must_wait(s)) {
    g_held_query.store(held);
    return;
  }
  QueueMessage m{};
  // The same admission as in handle_instant_query; the range of the type was checked before the
  // query was held.
  if ((s == STATE_INSTANTREQUEST || s == STATE_SYNC) && rt->instant_query_pending.load() == 0) {
    {
      SemLock l(state_sem);
      rt->instant_query_pending = 1;
      rt->queryType = static_cast<std::int32_t>(held);
    }
    post_link_event(EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
    return;
  }
  {
    // The refusal reports modem_query_type, which may have been overwritten by another query since
    // this one was held, so the held type is put back first.
    SemLock l(state_sem);
    rt->modem_query_type = static_cast<std::int32_t>(held);
  }
  m.code = MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY_REFUSED;
  // Goes through the Modem queue instead of answer_now, because this function can be called from
  // outside the link thread, which alone may write to the UART.
  post_modem_message(m, "\r\n Error : mq_send (modem q): ");
}

namespace {

void handle_reboot_done(const zel_ModemRebootDoneRequest& r) {
  // The last report as received, kept only for the life of the process.
  static std::uint32_t last_time = 0, last_reason = 0;
  static bool logged = false;
  if (r.rebooted) {
    {
      SemLock l(state_sem);
      rt->wdm_reboot = 1;
    }
    // Reasons 0 to 10 are used as they are; 11 and above become REBOOT_UNKNOWN, so the index into
    // reboot_reason_table below stays within the known reasons.
    const int reason = r.reason < 11 ? static_cast<int>(r.reason) : REBOOT_UNKNOWN;
    // `logged` is needed besides the values: without it a first report with time 0 and reason 0
    // would match the start values and never be written. The raw reason is compared, so 12 and 13
    // count as different reports although both are logged as unknown.
    const bool repeat = logged && r.time == last_time && r.reason == last_reason;
    if (!repeat) reboot_log_write(REBOOT_SRC_MODEM, reason, static_cast<std::time_t>(r.time));
    logged = true;
    last_time = r.time;
    last_reason = r.reason;
    MLOG(LVL_INFO, "Modem reboot triggered at %d due to %s", static_cast<int>(r.time), reboot_reason_table[reason].text);
    MLOG(LVL_INFO, "zel_Modem2ISP_modem_reboot_done_request_tag: Value of wdm reboot = %d",
         static_cast<int>(rt->wdm_reboot.load()));
  }
  // Sent for a repeat too, and when no reboot is reported, since the Modem goes on sending until
  // it has this answer.
  answer_now(MODEM_ASYNC_RESP_MOD_REBOOT_DONE);
}

void handle_password(const zel_GetCryptoPasswordResponse& r) {
  const bool empty = r.password[0] == '\0';
  // Starts as failed, so a refused password also reaches the failure message below.
  int saved = -1;
  if (!config_password_ok(r.password)) {
    // Never stored: a line break would add keys to the file.
    MLOG(LVL_ERR, "Config: password from the Modem refused (not printable or too long)");
  } else {
    // One hold of the lock covers both records and the file, so another save cannot come between
    // them and write a mix of old and new passwords.
    SemLock l(config_sem);
    std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "%s", r.password);
    std::snprintf(pModemCameraConfig->password, sizeof pModemCameraConfig->password, "%s", r.password);
    saved = config_file_save(*pSysInfo, *pModemCameraConfig, 1);
  }
  if (saved != 0) MLOG(LVL_ERR, "Config: Failed to create config files with new value");
  // Only whether the password is empty is logged, never the password itself.
  MLOG(LVL_INFO, "%s", empty ? "Password is empty, skipping encryption" : "ENCRYPTION");
}

void handle_device_model(const zel_GetDeviceModelResponse& r) {
  int model = 0;
  {
    SemLock l(config_sem);
    // Models 0 to 9 are kept; a value of 10 or more is stored as 0.
    pSysInfo->kest_model = r.model < 10 ? static_cast<std::int32_t>(r.model) : 0;
    model = pSysInfo->kest_model.load();
    // Source 0 writes the file from SysInfo, the record that was just changed. A failed save is
    // only logged: the model stays in memory, and the caller still posts the answer event.
    if (config_file_save(*pSysInfo, *pModemCameraConfig, 0) != 0) {
      MLOG(LVL_ERR, "Failed to write kest_model to config");
    }
  }
  MLOG(LVL_INFO, "kest model : %d", model);
}

void handle_format_request(const zel_GetCameraSdCardFormatRequest& r) {
  {
    SemLock l(state_sem);
    rt->format_request_value = static_cast<std::int32_t>(r.sdState);
  }
  {
    SemLock l(config_sem);
    // Both records get the flags, so a later save writes the same values whichever record it takes
    // them from. Nothing is saved here.
    pSysInfo->validation_active = r.validation_active ? 1 : 0;
    pSysInfo->sdformat_active = r.sdformat_active ? 1 : 0;
    pModemCameraConfig->validation_active = r.validation_active ? 1 : 0;
    pModemCameraConfig->sdformat_active = r.sdformat_active ? 1 : 0;
  }
  // Only FIRSTBOOT is told by an event; in other states the values are just stored. No answer is
  // sent from here in either case.
  if (rt->state.load() == STATE_FIRSTBOOT) {
    MLOG(LVL_INFO, "Format process happening in Firstboot");
    post_link_event(EVENT_MODEM_REQ_SD_FORMAT);
  }
  MLOG(LVL_INFO, "validation_active : %d , sdformat_active : %d", r.validation_active ? 1 : 0,
       r.sdformat_active ? 1 : 0);
}

// A schedule from the message, each field clamped (day below 8, hours
// below 24, minutes below 60; else 0).
void copy_schedule(const zel_ScheduleEntry* in, pb_size_t n, Schedule& out) {
  // Entries beyond kScheduleEntries are dropped. Slots past the new count keep old contents, so
  // readers must go by count.
  out.count = static_cast<std::uint16_t>(std::min<std::size_t>(n, kScheduleEntries));
  // An invalid field becomes 0, not the nearest limit: hour 25 gives 0, not 23, while the other
  // fields of the entry are kept.
  auto clamp = [](std::uint32_t v, std::uint32_t below) { return v < below ? v : 0u; };
  for (std::uint16_t i = 0; i < out.count; ++i) {
    out.entries[i].day = clamp(in[i].day, 8);
    out.entries[i].start_hour = clamp(in[i].start.hour, 24);
    out.entries[i].start_minute = clamp(in[i].start.minute, 60);
    out.entries[i].end_hour = clamp(in[i].end.hour, 24);
    out.entries[i].end_minute = clamp(in[i].end.minute, 60);
  }
}

// The intervals the configuration allows; for another value, such as 5, the caller falls back to
// 6.
bool is_sync_frequency(std::uint32_t f) { return f == 0 || f == 1 || f == 2 || f == 4 || f == 6 || f == 12; }

}  // namespace

// Pulls each factor to the nearest limit in place, so 120 becomes 100 and 0 becomes 1, where
// keep_or would put in a default. It changes the shared record directly, so the caller holds
// config_sem.
void check_jpeg_quality_limits() {
  auto bound = [](std::int32_t& q, const char* name) {
    if (q > 100) {
      q = 100;
      MLOG(LVL_DEBUG, "%s is greater than higher limit so setting: %d", name, static_cast<int>(q));
    } else if (q < 1) {
      q = 1;
      MLOG(LVL_DEBUG, "%s is less than lower limit so setting: %d", name, static_cast<int>(q));
    }
  };
  bound(pModemCameraConfig->jpegQualityFactorDay, "jpegQualityFactorDay");
  bound(pModemCameraConfig->jpegQualityFactorNight, "jpegQualityFactorNight");
}

// Brings the width into 640 to 960 and then makes it even, in place; the caller holds config_sem.
void check_small_pic_width() {
  std::int32_t& w = pModemCameraConfig->smallPicWidth;
  if (w > 960) {
    w = 960;
    MLOG(LVL_DEBUG, "smallPicWidth greater than higher limit so setting: %d", static_cast<int>(w));
  } else if (w < 640) {
    w = 640;
    MLOG(LVL_DEBUG, "smallPicWidth less than lower limit so setting: %d", static_cast<int>(w));
  }
  // Rounding up after the limits cannot leave the range, because the largest odd width is 959,
  // which becomes 960. A width of 701 becomes 702.
  if (w % 2 != 0) {
    w += 1;
    MLOG(LVL_DEBUG, "smallPicWidth is not an even number so setting: %d", static_cast<int>(w));
  }
}

// Takes over a configuration from the Modem in two holds of config_sem. Each value is checked
// before it is stored, and most bad ones are replaced by a default instead of failing the whole
// message. The bootkeep commands run between and after the holds, from local copies, so the lock
// is not kept while the shell tool runs.
void modem_apply_camera_config(const zel_GetCameraConfigurationResponse& c) {
  ModemCameraConfig& m = *pModemCameraConfig;
  const bool jpeg = c.has_jpegQuality;
  int cap_mode = 0;
  WarningLedConfig warn{};
  // Steps 1 to 6: the values, then the tags they carry.
  {
    SemLock l(config_sem);
    m.captureMode = keep_or(c.captureMode < 4, c.captureMode, 0);
    cap_mode = m.captureMode;
    m.detectionDelay = keep_or(c.detectionDelay <= 3600, c.detectionDelay, 10);
    // This one is moved to the nearest limit instead of a default: 10 becomes 60 and 100000
    // becomes 86400.
    m.timelapseDelay = static_cast<std::int32_t>(std::clamp<std::uint32_t>(c.timelapseDelay, 60, 86400));
    m.multishot = keep_or(c.multishot >= 1 && c.multishot <= 3, c.multishot, 1);
    m.pirSensitivity = keep_or(c.pirSensitivity <= 255, c.pirSensitivity, 20);
    // Fixed at 15, whatever the message says.
    m.videoLength = 15;
    m.syncFrequency = keep_or(is_sync_frequency(c.syncFrequency), c.syncFrequency, 6);
    m.dateFormat = keep_or(c.dateFormat <= 1, c.dateFormat, 0);
    m.timeFormat = keep_or(c.timeFormat <= 1, c.timeFormat, 0);
    m.powerSources[0] = keep_or(c.powerSources[0] <= 1, c.powerSources[0], 0);
    m.powerSources[1] = keep_or(c.powerSources[1] <= 1, c.powerSources[1], 0);
    m.photoResolution = keep_or(c.photoResolution <= 1, c.photoResolution, 0);
    m.cellular = c.cellular ? 1 : 0;
    m.smallPicWidth = keep_or(c.smallPicWidth >= 640 && c.smallPicWidth <= 960, c.smallPicWidth, 960);
    if (jpeg) {
      const auto& q = c.jpegQuality;
      m.jpegQualityFactorDay = keep_or(q.jpegQualityFactorDay >= 1 && q.jpegQualityFactorDay <= 100, q.jpegQualityFactorDay, 50);
      m.jpegQualityFactorNight =
          keep_or(q.jpegQualityFactorNight >= 1 && q.jpegQualityFactorNight <= 100, q.jpegQualityFactorNight, 50);
      check_jpeg_quality_limits();
      m.ResizeMethod = keep_or(q.ResizeMethod < 3, q.ResizeMethod, 1);
    } else {
      // Without a quality block the factors come from SysInfo, so the save below writes the ones
      // already in use. ResizeMethod keeps its value in the record.
      m.jpegQualityFactorDay = pSysInfo->jpeg_quality_day.load();
      m.jpegQualityFactorNight = pSysInfo->jpeg_quality_night.load();
    }
    m.cap_on_nxt_sync = c.cap_on_nxt_sync ? 1 : 0;
    m.temperatureUnit = keep_or(c.temperatureUnit <= 1, c.temperatureUnit, 0);
    // 0 counts as not set and takes the default 100, as does a value too large for int32.
    m.minFreeSpaceSDCard = c.minFreeSpaceSDCard == 0 ? 100 : keep_or(c.minFreeSpaceSDCard <= INT32_MAX, c.minFreeSpaceSDCard, 100);
    // Warning LED, within what the configuration store reads back: a
    // duration or multiplicator of 0 (or beyond int32) takes its default,
    // the pattern is 0 (solid) or 1 (strobe).
    const auto& w = c.warningLEDConfig;
    const std::uint32_t dur = w.durationController.duration;
    const std::uint32_t mtm = w.durationController.maxTimeMultiplicator;
    m.warningLed.active = w.active ? 1 : 0;
    m.warningLed.duration = keep_or(dur != 0 && dur <= INT32_MAX, dur, 15);
    m.warningLed.maxTimeMultiplicator = keep_or(mtm != 0 && mtm <= INT32_MAX, mtm, 5);
    m.warningLed.pattern = keep_or(w.pattern <= 1, w.pattern, 0);
    m.warningLed.closingMechanism = keep_or(w.closingMechanism <= 2, w.closingMechanism, 0);
    // A copy for the bootkeep commands, which run after the lock is released.
    warn = m.warningLed;
  }
  // The tool is told only whether the capture mode is 1; modes 0, 2 and 3 all give 0.
  bootkeep_set("tovi cap_mode", cap_mode == 1 ? 1 : 0);
  bootkeep_set("warn_led warn_active", warn.active);
  bootkeep_set("warn_led warn_duration", warn.duration);
  bootkeep_set("warn_led warn_mtm", warn.maxTimeMultiplicator);
  bootkeep_set("warn_led warn_pattern", warn.pattern);
  bootkeep_set("warn_led warn_closemech", warn.closingMechanism);
  // Step 7: IR glow.
  MLOG(LVL_INFO, "setting IR glow state: %s", c.irGlow == 0 ? "noglow" : "lowglow");
  bootkeep_set("tovi tovi_glow", c.irGlow != 0 ? 1 : 0);
  // Steps 8 to 11 under config_sem.
  const std::int32_t wd = c.wdLEDStatus > 1 ? 1 : static_cast<std::int32_t>(c.wdLEDStatus);
  int multishot = 1, time_format = 0, kest = 0;
  {
    SemLock l(config_sem);
    // Both records get the same value, so a save from either one agrees. Any value above 1 was
    // reduced to 1, which disables the blinking.
    pSysInfo->wdLEDStatus = wd;
    m.wdLEDStatus = wd;
    MLOG(LVL_INFO, "setting WDM reboot led status: %s", wd == 0 ? "blinking_enabled" : "blinking_disabled");
    // Has to come before the save, so that the file gets the even width: 801 is written as 802.
    check_small_pic_width();
    // The sync time, schedules, pause and battery protections have no entry in ConfigKey, so the
    // save below does not store them; they are only set in SysInfo here.
    pSysInfo->syncTime.hour = c.syncTime.hour < 24 ? c.syncTime.hour : 0;
    pSysInfo->syncTime.minute = c.syncTime.minute < 60 ? c.syncTime.minute : 0;
    copy_schedule(c.detectionSchedule, c.detectionSchedule_count, pSysInfo->detectionSchedule);
    copy_schedule(c.instantSchedule, c.instantSchedule_count, pSysInfo->instantSchedule);
    // Must be set before the save: with source 1 the file still takes instantModeActive and
    // kest_model from SysInfo.
    pSysInfo->instantModeActive = keep_or(c.instantModeActive <= 1, c.instantModeActive, 0);
    pSysInfo->pauseCameraConfig.epoch = c.pauseCameraConfig.epoch;
    pSysInfo->pauseCameraConfig.duration = c.pauseCameraConfig.duration;
    MLOG(LVL_INFO, "pSysInfo->pauseCameraConfig.epoch : %d pSysInfo->pauseCameraConfig.duration : %d ",
         static_cast<int>(c.pauseCameraConfig.epoch), static_cast<int>(c.pauseCameraConfig.duration));
    BatteryProtections& b = pSysInfo->batteryProtections;
    // Extra protections are dropped. As with the schedules, only the first `count` entries are
    // valid.
    b.count = static_cast<std::uint16_t>(std::min<std::size_t>(c.batteryProtections_count, kBatteryProtections));
    for (std::uint16_t i = 0; i < b.count; ++i) {
      b.entries[i].battery_type = c.batteryProtections[i].type;
      b.entries[i].enabled = c.batteryProtections[i].enabled ? 1 : 0;
      b.entries[i].low = c.batteryProtections[i].low;
      b.entries[i].high = c.batteryProtections[i].high;
      b.entries[i].unit = c.batteryProtections[i].unit;
    }
    // On failure the new values stay in the records and the bootkeep commands below still run;
    // only the file is left without them.
    if (config_file_save(*pSysInfo, m, 1) == 0) {
      // Stays empty when the message had no quality block, so the log line shows the quality only
      // if it was received.
      char extra[128] = "";
      if (jpeg) {
        std::snprintf(extra, sizeof extra, ", jpegQualityFactorDay : %d , jpegQualityFactorNight :%d , ResizeMethod : %d",
                      static_cast<int>(m.jpegQualityFactorDay), static_cast<int>(m.jpegQualityFactorNight),
                      static_cast<int>(m.ResizeMethod));
      }
      MLOG(LVL_INFO,
           "Config:\ncaptureMode : %lu , detectionDelay : %lu , timelapseDelay : %lu , multishot : %lu , "
           "pirSensitivity : %lu , videoLength : %lu , syncTime.hour : %lu , syncTime.minute : %lu , "
           "syncFrequency : %lu , detectionSchedule_count : %lu , instantSchedule_count : %lu , dateFormat : %d , "
           "timeFormat : %d , powerSources[0] : %d , powerSources[1] : %d , cellular  : %d , photoResolution  : %d, "
           "smallPicWidth : %d, cap_on_nxt_sync : %d, minFreeSpaceSDCard : %d , instantModeActive : %d, "
           "temperatureUnit : %d, warningLEDConfig-active : %d, warningLEDConfig-duration : %d, "
           "warningLEDConfig-maxTimeMultiplicator : %d, warningLEDConfig-pattern : %d, "
           "warningLEDConfig-closingMechanism : %d, batteryProtections_count : %d%s",
           static_cast<unsigned long>(m.captureMode), static_cast<unsigned long>(m.detectionDelay),
           static_cast<unsigned long>(m.timelapseDelay), static_cast<unsigned long>(m.multishot),
           static_cast<unsigned long>(m.pirSensitivity), static_cast<unsigned long>(m.videoLength),
           static_cast<unsigned long>(pSysInfo->syncTime.hour.load()),
           static_cast<unsigned long>(pSysInfo->syncTime.minute.load()), static_cast<unsigned long>(m.syncFrequency),
           static_cast<unsigned long>(pSysInfo->detectionSchedule.count),
           static_cast<unsigned long>(pSysInfo->instantSchedule.count), static_cast<int>(m.dateFormat),
           static_cast<int>(m.timeFormat), static_cast<int>(m.powerSources[0]), static_cast<int>(m.powerSources[1]),
           static_cast<int>(m.cellular), static_cast<int>(m.photoResolution), static_cast<int>(m.smallPicWidth),
           static_cast<int>(m.cap_on_nxt_sync), static_cast<int>(m.minFreeSpaceSDCard),
           static_cast<int>(pSysInfo->instantModeActive.load()), static_cast<int>(m.temperatureUnit),
           static_cast<int>(m.warningLed.active), static_cast<int>(m.warningLed.duration),
           static_cast<int>(m.warningLed.maxTimeMultiplicator), static_cast<int>(m.warningLed.pattern),
           static_cast<int>(m.warningLed.closingMechanism), static_cast<int>(pSysInfo->batteryProtections.count),
           extra);
      MLOG(LVL_INFO, "Config: Successfully created config files with new value");
    } else {
      MLOG(LVL_ERR, "Config: Failed to create config files with new value");
    }
    // Copies taken under the lock for the commands that follow its release.
    multishot = m.multishot;
    time_format = m.timeFormat;
    kest = pSysInfo->kest_model.load();
  }
  // Step 12.
  bootkeep_set("tovi multishot", multishot);
  bootkeep_set("tovi time_format", time_format);
  bootkeep_set("tovi kest_model", kest);
  bootkeep_set("tovi quality_mode", 0);
}

// Opens and configures the port before publishing the descriptor, so that nobody finds one with
// the wrong line settings in modem_uart_fd.
int modem_uart_open() {
  const char* dev = "/dev/ttyS0";
  // O_NOCTTY keeps the serial port from becoming the process's controlling terminal.
  int fd = platform::serial_open(dev, O_RDWR | O_NOCTTY | O_SYNC);
  if (fd < 0) {
    MLOG(LVL_ERR, "Error opening %s: %s", dev, std::strerror(errno));
    return -1;
  }
  uart_configure(fd, B115200);
  modem_uart_fd = fd;
  return 0;
}

// The entry for queue messages. A request sent this way becomes the pending one and restarts the
// countdown at 5 s; an answer leaves the countdown running.
int modem_send(const QueueMessage* message, timeval* wait) { return send_message(message, wait, false); }

// Called when the countdown has run out, with `wait` at 0. Every path must set a new wait, or the
// next select would return at once and the thread would spin.
void modem_request_retry(timeval* wait) {
  const std::uint32_t p = modem_pending_request.load();
  // The sync type was acknowledged although the request is still marked as pending, so sending it
  // again would serve nothing.
  if (p == MODEM_REQ_SET_SERVER_SYNC_TYPE && rt->sync_type_acked.load() != 0) {
    MLOG(LVL_INFO, "No need to retry");
    link_set_wait(wait, kIdleWaitS);
    return;
  }
  // 0 means that no request is pending. In POWERDOWN a pending request is left unsent.
  if (p == 0 || rt->state.load() == STATE_POWERDOWN) {
    link_set_wait(wait, kIdleWaitS);
    return;
  }
  // SHUTDOWN's answer may be lost on the wire after the Modem acted on it
  // (it shuts down and answers no more): after a minute of resends the
  // synchronisation ends as if the answer had come.
  static std::uint32_t resent_id = 0;
  static int resends = 0;
  // The count belongs to one request id; a different pending request starts again from 0.
  if (p != resent_id) {
    resent_id = p;
    resends = 0;
  }
  // With 5 s between sends, the 12th resend goes out 60 s after the first send. The next time-out
  // raises the count to 13, which exceeds 12, and posts the answer event that the Modem's own
  // reply would have caused.
  if (p == MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN && ++resends > kShutdownResends) {
    MLOG(LVL_WARN, "No answer to SHUTDOWN after %d resends: taken as answered", kShutdownResends);
    resends = 0;
    modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION, wait);
    return;
  }
  MLOG(LVL_INFO, "Modem request retry: %d", static_cast<int>(p));
  // Set before sending and kept by the resend flag, so the next try comes in 5 s even if the
  // message cannot be built.
  link_set_wait(wait, kResendWaitS);
  QueueMessage q{};
  q.code = MODEM_REQUEST;
  q.request_id = p;
  send_message(&q, wait, true);
}

// Hands each message to its handler by tag. Requests from the Modem are answered or posted by the
// handlers and leave the countdown alone; answers to our requests end in modem_answer, which posts
// the event and sets the long wait.
void modem_handle_message(const zel_Modem2ISP* message, timeval* wait) {
  const pb_size_t tag = message->which_payload;
  const auto& p = message->payload;
  const char* name = zel_tag_name(zel_direction::modem2isp, tag);
  const bool known = std::strcmp(name, "UNKNOWN") != 0;
  if (known) MLOG(LVL_INFO, "%s", name);
  switch (tag) {
    case zel_Modem2ISP_get_device_version_request_tag:
      answer_now(MODEM_ASYNC_RESP_GET_CAMERA_VERSION);
      break;
    case zel_Modem2ISP_get_device_model_response_tag:
      // The value is stored first and the event posted after it, so the state handler that
      // receives the event already sees the new model. The configuration and password cases keep
      // the same order.
      handle_device_model(p.get_device_model_response);
      modem_answer(MODEM_RESP_GET_DEVICE_MODEL, wait);
      break;
    case zel_Modem2ISP_get_camera_sd_card_control_request_tag:
      handle_sd_control(true);
      break;
    case zel_Modem2ISP_return_camera_sd_card_control_request_tag:
      handle_sd_control(false);
      break;
    case zel_Modem2ISP_get_camera_status_request_tag:
      answer_now(MODEM_ASYNC_RESP_GET_CAMERA_STATUS);
      break;
    case zel_Modem2ISP_get_camera_sd_card_format_request_tag:
      handle_format_request(p.get_camera_sd_card_format_request);
      break;
    case zel_Modem2ISP_get_camera_configuration_response_tag:
      modem_apply_camera_config(p.get_camera_configuration_response);
      modem_answer(MODEM_RESP_GET_CAMERA_CONFIGURATION, wait);
      break;
    case zel_Modem2ISP_get_fuel_gauge_values_request_tag:
      answer_now(MODEM_ASYNC_RESP_GET_FUEL_GUAGE_VALUES);
      break;
    case zel_Modem2ISP_modem_reboot_done_request_tag:
      handle_reboot_done(p.modem_reboot_done_request);
      break;
    case zel_Modem2ISP_set_rtc_date_time_request_tag:
      handle_rtc(p.set_rtc_date_time_request);
      break;
    case zel_Modem2ISP_send_server_sync_status_request_tag:
      handle_sync_status(p.send_server_sync_status_request);
      break;
    case zel_Modem2ISP_set_server_instant_query_request_tag:
      handle_instant_query(p.set_server_instant_query_request);
      break;
    case zel_Modem2ISP_set_server_sync_type_response_tag:
      modem_answer(MODEM_RESP_SET_SERVER_SYNC_TYPE, wait);
      break;
    case zel_Modem2ISP_set_server_next_action_response_tag:
      modem_answer(MODEM_RESP_SET_SERVER_NEXT_ACTION, wait);
      break;
    case zel_Modem2ISP_get_crypto_password_response_tag:
      handle_password(p.get_crypto_password_response);
      modem_answer(MODEM_RESP_GET_CRYPTO_PASSWORD, wait);
      break;
    default:
      // No state handler expects an answer for it: nothing is posted.
      MLOG(LVL_ERR, "Received unknown message from modem. TAG: %d", static_cast<int>(tag));
      link_set_wait(wait, kAnsweredWaitS);
      break;
  }
}

// Runs after link_step has read the 0xDE start byte, so the rest of the frame is still to come. A
// frame that cannot be received gives 1 and leaves `wait` as it is, so a pending request is still
// resent on time.
int modem_receive_frame(timeval* wait) {
  static zel_Modem2ISP msg;  // the link thread alone reads
  zel_rx_info info;
  if (zel_modem_receive(zel_fd_source(modem_uart_fd.load()), &kSink, &msg, &info) != 0) return 1;
  modem_handle_message(&msg, wait);
  return 0;
}

void modem_manager_step(timeval* wait) {
  // Built once and shared by all passes. The two texts with %02x are used as formats with exactly
  // one byte as argument, so they must keep that single conversion.
  static const LinkLoop loop{MOD_MODEM_UART,
                             "Modem",
                             "Timeout : MODEM Manager waiting for message",
                             "ERROR :Modem Uart",
                             "[Modem Manager Thread] bytes_read == -1",
                             "mq_receive modemq",
                             "First Byte received over modem uart: %02x",
                             "ERROR : modem_uart val %02x",
                             modem_send,
                             modem_receive_frame,
                             modem_request_retry};
  link_step(loop, modem_queue_fd, modem_uart_fd.load(), wait);
}

// With a null quit pointer the loop has no end. Otherwise the flag is looked at between passes
// only, so the thread may need a queue message to notice it before the countdown runs out, which
// can take 300 s when idle. A port that cannot be opened ends the thread with -1.
void* modem_manager_thread(void* quit) {
  auto* q = static_cast<std::atomic<bool>*>(quit);
  if (modem_uart_open() != 0) {
    MLOG(LVL_ERR, "Failed to open port");
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }
  MLOG(LVL_INFO, "modem uart :  %d", modem_uart_fd.load());
  timeval wait{};
  link_set_wait(&wait, kIdleWaitS);
  while (q == nullptr || !q->load()) modem_manager_step(&wait);
  // The descriptor is withdrawn before it is closed, so that no one picks up a number the system
  // may already have given to another file.
  int fd = modem_uart_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  return nullptr;
}
