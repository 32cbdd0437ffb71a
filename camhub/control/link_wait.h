// The countdown wait shared by the two link threads (MCU and Modem): one
// select on a link's queue and its UART, with the wait kept in device time
// across loops (select leaves the rest in it; SIM_SPEED divides it on the
// host).
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>

#include "camhub/control/records.h"
#include "platform/simtime.h"

inline void link_set_wait(timeval* wait, std::int64_t seconds) {
  if (wait == nullptr) return;
  wait->tv_sec = static_cast<time_t>(seconds);
  wait->tv_usec = 0;
}

inline std::int64_t link_wait_ms(const timeval* wait) {
  return static_cast<std::int64_t>(wait->tv_sec) * 1000 + wait->tv_usec / 1000;
}

// Waits for the queue qfd or the UART ufd (both below FD_SETSIZE) for at
// most *wait. Returns select's result with *rd set; *wait keeps the rest of
// the wait (0 after a time-out).
inline int link_select(int qfd, int ufd, timeval* wait, fd_set* rd) {
  FD_ZERO(rd);
  FD_SET(qfd, rd);
  FD_SET(ufd, rd);
  timeval real = platform::scaled_timeval(link_wait_ms(wait));
  int n = select(std::max(qfd, ufd) + 1, rd, nullptr, nullptr, &real);
  std::int64_t left = n == 0 ? 0 : platform::timeval_to_device_ms(real);
  wait->tv_sec = static_cast<time_t>(left / 1000);
  wait->tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
  return n;
}

// What one link thread's loop differs in: its descriptors, log module and
// texts, and its four entries.
struct LinkLoop {
  int module;                   // app_log module
  const char* name;             // "MCU" / "Modem" in the descriptor error
  const char* timeout_text;     // logged (INFO) when the wait ran out
  const char* select_error;     // logged (ERR) when select failed
  const char* queue_error;      // logged (ERR) when the queue read failed
  const char* queue_errno_prefix;  // logged with the system error after it, or null
  const char* first_byte_text;  // "%02x" of the first byte (INFO)
  const char* bad_byte_text;    // "%02x" of a byte that starts no frame (ERR)
  int (*send)(const QueueMessage* message, timeval* wait);
  int (*receive_frame)(timeval* wait);
  void (*retry)(timeval* wait);
};

// One pass of a link thread's loop: select on the queue qfd and the UART
// ufd with the countdown `wait`; a time-out runs the retry rule, a queue
// message is sent, a 0xDE on the UART starts a frame.
void link_step(const LinkLoop& loop, int qfd, int ufd, timeval* wait);
