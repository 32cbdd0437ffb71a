/*
 * Carries fixed-size QueueMessage records between threads over POSIX message queues. The create
 * functions must run first and their results be stored in the three descriptors, since the post
 * helpers read those globals at each call. Events and ready-made messages go straight to
 * queue_post, while requests pass through post_request, which also records their id in a shared
 * atomic. Readers drain a queue with queue_receive. Failures come back as -1 with errno kept
 * across the logging in between.
 */
#include "camhub/control/queues.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "camhub/control/app_log.h"
#include "platform/ipc.h"

mqd_t camhub_queue_fd = static_cast<mqd_t>(-1);
mqd_t mcu_queue_fd = static_cast<mqd_t>(-1);
mqd_t modem_queue_fd = static_cast<mqd_t>(-1);

std::atomic<std::uint32_t> mcu_pending_request{0};
std::atomic<std::uint32_t> modem_pending_request{0};
std::atomic<std::uint32_t> mcu_pending_async_request{0};

namespace {

// The queue's name with the IPC prefix; false (logged, errno set) when it
// does not fit.
bool prefixed_name(const char* name, char (&ipc)[NAME_MAX + 1]) {
  if (platform::ipc_name(name, ipc, sizeof ipc) == 0) return true;
  app_log(MOD_MAIN, LVL_ERR, "Queue %s: name too long with the IPC prefix", name);
  errno = ENAMETOOLONG;
  return false;
}

}  // namespace

mqd_t queue_open_checked(const char* name, long maxmsg, long msgsize) {
  mq_attr have{};
  std::string why;
  mqd_t q = platform::queue_open_owned(name, maxmsg, msgsize, &have, &why);
  if (q == static_cast<mqd_t>(-1)) {
    // Logging may change errno, so it is saved first and put back for the caller.
    int e = errno;
    app_log(MOD_MAIN, LVL_ERR, "%s", why.c_str());
    errno = e;
    return q;
  }
  // An existing queue keeps the sizes it was created with, whatever the caller asks for. A queue
  // found with msgsize 64 when 32 is expected is therefore refused here. It is closed but not
  // unlinked, and errno is set after mq_close so that the close cannot overwrite it.
  if (have.mq_maxmsg != maxmsg || have.mq_msgsize != msgsize) {
    app_log(MOD_MAIN, LVL_ERR, "Queue %s exists with maxmsg %ld and msgsize %ld, expected %ld and %ld",
            platform::ipc_name(name).c_str(), static_cast<long>(have.mq_maxmsg), static_cast<long>(have.mq_msgsize),
            maxmsg, msgsize);
    mq_close(q);
    errno = EINVAL;
    return static_cast<mqd_t>(-1);
  }
  return q;
}

mqd_t queue_create_fresh(const char* name, long maxmsg, long msgsize) {
  char ipc[NAME_MAX + 1];
  if (!prefixed_name(name, ipc)) return static_cast<mqd_t>(-1);
  // A queue left from an earlier run may have been opened by anyone it let
  // in; nothing in it is meant for this run, so it goes.
  if (mq_unlink(ipc) == 0) app_log(MOD_MAIN, LVL_INFO, "Queue %s: earlier queue removed", ipc);
  mq_attr want{};
  want.mq_maxmsg = maxmsg;
  want.mq_msgsize = msgsize;
  // O_EXCL makes the open fail with EEXIST if the name reappears after the unlink, instead of
  // joining a queue created by someone else.
  mqd_t q = mq_open(ipc, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0600, &want);
  if (q == static_cast<mqd_t>(-1)) {
    int e = errno;
    app_log(MOD_MAIN, LVL_ERR, "Queue %s: cannot create: %s", ipc, std::strerror(e));
    errno = e;
  }
  return q;
}

namespace {

// The three openers differ only in their texts; the formats stay literals.
enum class Which { kSys, kMcu, kModem };

mqd_t create_queue(const char* name, Which which) {
  mqd_t q = queue_create_fresh(name, kQueueMaxMsg, static_cast<long>(kQueueMessageSize));
  int fd = static_cast<int>(q);
  if (q == static_cast<mqd_t>(-1)) {
    int e = errno;
    switch (which) {
      case Which::kSys: app_log(MOD_MAIN, LVL_ERR, "Message Queue For sys Monitor Thread FAILED!"); break;
      case Which::kMcu: app_log(MOD_MAIN, LVL_ERR, "Message Queue For MCU Monitor Thread FAILED!"); break;
      case Which::kModem: app_log(MOD_MAIN, LVL_ERR, "Message Queue For MODEM Monitor Thread FAILED!"); break;
    }
    // perror prints the current errno, which app_log may have changed, so it is restored before
    // the call and again after it for the caller.
    errno = e;
    std::perror("Server: mq_open (server)");
    errno = e;
    return q;
  }
  switch (which) {
    case Which::kSys: app_log(MOD_MAIN, LVL_INFO, "Message Queue For sys Monitor Thread Created with ID: %d", fd); break;
    case Which::kMcu: app_log(MOD_MAIN, LVL_INFO, "Message Queue For MCU Monitor Thread Created with ID: %d", fd); break;
    case Which::kModem:
      app_log(MOD_MAIN, LVL_INFO, "Message Queue For MODEM Monitor Thread Created with ID: %d", fd);
      break;
  }
  return q;
}

}  // namespace

mqd_t create_sys_queue(const char* name) { return create_queue(name, Which::kSys); }
mqd_t create_mcu_queue(const char* name) { return create_queue(name, Which::kMcu); }
mqd_t create_modem_queue(const char* name) { return create_queue(name, Which::kModem); }

int queue_post(mqd_t fd, const QueueMessage& msg, const char* what) {
  // On a non-blocking descriptor a full queue gives EAGAIN here. The single priority 0 keeps
  // messages in the order they were posted.
  if (mq_send(fd, reinterpret_cast<const char*>(&msg), sizeof msg, 0) == 0) return 0;
  int e = errno;
  if (what != nullptr) std::perror(what);
  errno = e;
  return -1;
}

int post_event(const QueueMessage& msg, const char* what) { return queue_post(camhub_queue_fd, msg, what); }

int post_event(std::uint32_t code, std::uint32_t response_id, const char* what) {
  QueueMessage m{};
  m.code = code;
  m.response_id = response_id;
  return post_event(m, what);
}

namespace {

// One lock for every writer of a pending request (main, the workers, the
// time-out thread), so that the id stored is the one of the message posted
// last.
std::mutex request_mutex;

// Stores `id` as the link's pending request, then posts {code, id}.
int post_request(mqd_t fd, std::atomic<std::uint32_t>& pending, std::uint32_t code, std::uint32_t id,
                 const char* what) {
  // The lock must span both the store and the send. Otherwise one thread could store 64, another
  // store and post 65, and the first then post 64, leaving 65 pending although 64 was posted last.
  std::lock_guard<std::mutex> lock(request_mutex);
  // Stored before the send, so a link thread woken by the message already finds the id. A failed
  // send leaves the new id in place.
  pending = id;
  QueueMessage m{};
  m.code = code;
  m.request_id = id;
  return queue_post(fd, m, what);
}

}  // namespace

int post_mcu_message(const QueueMessage& msg, const char* what) { return queue_post(mcu_queue_fd, msg, what); }

int post_mcu_request(std::uint32_t id, const char* what) {
  return post_request(mcu_queue_fd, mcu_pending_request, MCU_REQUEST, id, what);
}

// The message is the same as that of post_mcu_request; only the atomic that records the id
// differs.
int post_mcu_async_request(std::uint32_t id, const char* what) {
  return post_request(mcu_queue_fd, mcu_pending_async_request, MCU_REQUEST, id, what);
}

int post_modem_message(const QueueMessage& msg, const char* what) { return queue_post(modem_queue_fd, msg, what); }

int post_modem_request(std::uint32_t id, const char* what) {
  return post_request(modem_queue_fd, modem_pending_request, MODEM_REQUEST, id, what);
}

int queue_receive(mqd_t fd, QueueMessage& out) {
  mq_attr attr{};
  if (mq_getattr(fd, &attr) != 0) return -1;
  // mq_receive fails with EMSGSIZE if the buffer is smaller than the queue's message size, even
  // for a short message. A 32-byte queue fits the stack buffer; one of 128 bytes takes the vector.
  std::size_t size = attr.mq_msgsize > 0 ? static_cast<std::size_t>(attr.mq_msgsize) : sizeof out;
  char small[64];
  std::vector<char> big;
  char* buf = small;
  if (size > sizeof small) {
    big.resize(size);
    buf = big.data();
  }
  ssize_t n = mq_receive(fd, buf, size, nullptr);
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  // The message has already left the queue at this point, so one of the wrong length is dropped.
  // `out` is written only when 1 is returned.
  if (static_cast<std::size_t>(n) != sizeof out) {
    errno = EMSGSIZE;
    return -1;
  }
  std::memcpy(&out, buf, sizeof out);
  return 1;
}
