/*
 * Ties a record to a subscription index and optionally to a resend timer, then sends it on
 * request. notify_init must succeed with a timer before notify_request is given that timer, since
 * the request goes through it.
 */
#include "uplinkd/link/notify.h"

#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"

namespace {
constexpr const char* kTag = "notify";
}

int notify_init(binding_t* record, std::uint8_t index, tarnlib_resend* timer, std::uint64_t periodMs) {
  if (record == nullptr || index >= kNotifyMaxIndex) {
    log_write(kTag, LOG_ERROR, "Initiating with invalid arguments");
    return ERR_INVALID;
  }
  if (!tarnlib_subscribe(index, record)) {
    log_write(kTag, LOG_ERROR, "Unable to subscribe to message");
    return ERR_PERM;
  }
  if (timer == nullptr) return ERR_NONE;
  // The subscription is already made here, so a timer failure returns ERR_PERM with the record
  // still subscribed.
  if (!tarnlib_resendInit(timer, record, periodMs, kNotifyTries)) {
    log_write(kTag, LOG_ERROR, "Unable to set timer");
    return ERR_PERM;
  }
  return ERR_NONE;
}

int notify_request(binding_t* record, tarnlib_resend* timer) {
  if (record == nullptr) {
    log_write(kTag, LOG_ERROR, "Message handler is null");
    return ERR_INVALID;
  }
  // With a timer the request goes through the resend logic and can repeat; without one the record
  // is requested just once.
  bool ok = timer != nullptr ? tarnlib_resendRequest(timer) : tarnlib_requestPayloadTransmission(record);
  if (!ok) {
    log_write(kTag, LOG_ERROR, "Unable to request payload transmission");
    return ERR_PERM;
  }
  return ERR_NONE;
}
