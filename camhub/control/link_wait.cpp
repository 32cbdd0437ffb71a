#include "camhub/control/link_wait.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "camhub/control/app_log.h"
#include "camhub/control/queues.h"
#include "protocol/link_frame.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the texts are the links' own constants

void link_step(const LinkLoop& loop, int qfd, int ufd, timeval* wait) {
  // select() takes descriptors below FD_SETSIZE only; FD_SET outside
  // writes past the set.
  if (qfd < 0 || ufd < 0 || qfd >= FD_SETSIZE || ufd >= FD_SETSIZE) {
    app_log(loop.module, LVL_ERR, "ERROR : %s link descriptors %d and %d cannot be waited on", loop.name, qfd, ufd);
    platform::sleep_ms(100);  // must not spin
    return;
  }
  fd_set rd;
  int n = link_select(qfd, ufd, wait, &rd);
  if (n == 0) {
    app_log(loop.module, LVL_INFO, "%s", loop.timeout_text);
    loop.retry(wait);
    return;
  }
  if (n < 0) {
    app_log(loop.module, LVL_ERR, "%s", loop.select_error);
    if (errno != EINTR) platform::sleep_ms(100);  // a broken descriptor must not spin
    return;
  }
  if (FD_ISSET(qfd, &rd)) {
    QueueMessage m{};
    int got = queue_receive(qfd, m);
    if (got < 0) {
      const int e = errno;
      app_log(loop.module, LVL_ERR, "%s", loop.queue_error);
      if (loop.queue_errno_prefix != nullptr) {
        app_log(loop.module, LVL_ERR, "%s: %s", loop.queue_errno_prefix, std::strerror(e));
      }
      platform::sleep_ms(100);  // a broken queue must not spin
    } else if (got == 1) {
      loop.send(&m, wait);
    }
  }
  if (FD_ISSET(ufd, &rd)) {
    std::uint8_t b = 0;
    if (::read(ufd, &b, 1) == 1) {
      app_log(loop.module, LVL_INFO, loop.first_byte_text, b);
      if (b == ZEL_START) {
        loop.receive_frame(wait);
      } else {
        app_log(loop.module, LVL_ERR, loop.bad_byte_text, b);
      }
    }
  }
}

#pragma GCC diagnostic pop
