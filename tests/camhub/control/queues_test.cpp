/*
 * Exercises the message queues of the control code on real kernel queues. The fixture unlinks
 * queue names and reopens the log around each test; a test then creates queues with the create
 * functions or make_queue, sends through the post functions or raw mq_send, and reads back with
 * queue_receive. The post functions take no descriptor but use the shared globals, so a test that
 * posts must fill these first and set them back to -1 afterwards. The last two tests drive
 * wdm_notify from the sending side and inspect the queue it writes to.
 */
#include "camhub/control/queues.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <thread>
#include <utility>

#include "camhub/control/app_log.h"
#include "camhub/control/wdm_client.h"
#include "platform/ipc.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace camhubtest;

// POSIX queues live in the kernel until they are unlinked, beyond the close of a descriptor and
// even the end of the process. The names are therefore removed both before and after a test, so an
// aborted run cannot leave messages for the next one. root_ is built before SetUp and destroyed
// after TearDown, so the log is opened and closed while its directory exists.
class Queues : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink_queues();
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override {
    app_log_close();
    unlink_queues();
  }
  // Closes the log before reading it, and nothing here opens it again, so call this after the last
  // step whose log lines matter.
  std::string log_text() {
    app_log_close();
    return testsupport::read_file(root_.path("/tmp/app.log"));
  }
  testsupport::TempDeviceRoot root_;
};

// On Linux an mqd_t is a file descriptor, which is why fstat works on it. The mask drops the file
// type bits and leaves the permission bits, to be compared with values such as 0600.
mode_t mode_of(mqd_t q) {
  struct stat st {};
  fstat(q, &st);
  return st.st_mode & 0777;
}

TEST_F(Queues, CreatedOwnerOnlyWithTheirAttributes) {
  mqd_t q = create_sys_queue("/camhub_queue");
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  mq_attr a{};
  ASSERT_EQ(mq_getattr(q, &a), 0);
  EXPECT_EQ(a.mq_maxmsg, 10);
  EXPECT_EQ(a.mq_msgsize, 32);
  // Non-blocking: an empty queue answers at once instead of waiting out the
  // deadline. (Checked by behaviour: qemu-user passes mq_flags through
  // untranslated, and O_NONBLOCK differs between host and MIPS.)
  char buf[32];
  // mq_timedreceive takes an absolute CLOCK_REALTIME time, hence now plus 5 seconds. A blocking
  // queue would end with ETIMEDOUT after those 5 seconds, a non-blocking one gives EAGAIN
  // immediately, so errno tells them apart.
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  errno = 0;
  EXPECT_EQ(mq_timedreceive(q, buf, sizeof buf, nullptr, &deadline), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(mode_of(q), 0600u);
  mq_close(q);
  EXPECT_NE(log_text().find("Message Queue For sys Monitor Thread Created with ID: "), std::string::npos);
}

// Creation must drop an existing queue of the same name even when its mode and attributes already
// match. Plain mq_open with O_CREAT would hand back the old queue with its waiting message and its
// other holders. Three kinds of earlier queue times three names give nine rounds.
TEST_F(Queues, EarlierQueueIsReplacedByAFreshOne) {
  struct Case {
    const char* what;
    mode_t mode;
    long maxmsg, msgsize;
  } cases[] = {
      {"world-accessible", 0666, 10, 32},
      {"owner-only", 0600, 10, 32},
      {"other attributes", 0600, 5, 64},
  };
  using Create = mqd_t (*)(const char*);
  const std::pair<const char*, Create> queues[] = {
      {"/camhub_queue", create_sys_queue}, {"/mcu_manager_queue", create_mcu_queue},
      {"/modem_mngr_queue", create_modem_queue}};
  for (const auto& c : cases) {
    for (const auto& [name, create] : queues) {
      SCOPED_TRACE(std::string(c.what) + " " + name);
      // Someone holds the earlier queue open, with a message waiting in it.
      mqd_t pre = make_queue(name, c.maxmsg, c.msgsize, c.mode);
      ASSERT_NE(pre, static_cast<mqd_t>(-1));
      // A QueueMessage is 32 bytes, so it fits both the 32-byte and the 64-byte earlier queue.
      QueueMessage old{};
      old.code = EVENT_MCU_PIR;
      ASSERT_EQ(mq_send(pre, reinterpret_cast<const char*>(&old), sizeof old, 0), 0);

      mqd_t q = create(name);
      ASSERT_NE(q, static_cast<mqd_t>(-1));
      EXPECT_EQ(mode_of(q), 0600u);
      mq_attr a{};
      ASSERT_EQ(mq_getattr(q, &a), 0);
      EXPECT_EQ(a.mq_maxmsg, 10);
      EXPECT_EQ(a.mq_msgsize, 32);
      QueueMessage m{};
      EXPECT_EQ(queue_receive(q, m), 0) << "the earlier message is gone";
      // The holder of the earlier queue reaches nothing of the new one.
      ASSERT_EQ(mq_send(pre, reinterpret_cast<const char*>(&old), sizeof old, 0), 0);
      EXPECT_EQ(queue_receive(q, m), 0);
      // Unlinking takes away the name alone; the earlier queue itself lives on until this last
      // descriptor is closed.
      mq_close(pre);
      mq_close(q);
    }
  }
}

TEST_F(Queues, QueueThatCannotBeCreatedFails) {
  // No queue space at all for this process: every creation fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_MSGQUEUE, &old), 0);
  rlimit none = old;
  // Lowers the soft limit alone. The hard limit stays, so an unprivileged process may raise the
  // soft one again below.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_MSGQUEUE, &none), 0);
  mqd_t q[] = {create_sys_queue("/camhub_queue"), create_mcu_queue("/mcu_manager_queue"),
               create_modem_queue("/modem_mngr_queue")};
  // Restored before the results are checked, so a failed check cannot leave later tests without
  // queue space.
  ASSERT_EQ(setrlimit(RLIMIT_MSGQUEUE, &old), 0);
  for (mqd_t d : q) EXPECT_EQ(d, static_cast<mqd_t>(-1));
  auto l = lines_of(log_text());
  for (const char* text : {"Message Queue For sys Monitor Thread FAILED!", "Message Queue For MCU Monitor Thread FAILED!",
                           "Message Queue For MODEM Monitor Thread FAILED!"}) {
    EXPECT_EQ(grep(l, text).size(), 1u) << text;
  }
  EXPECT_EQ(grep(l, ": cannot create: ").size(), 3u);
  EXPECT_TRUE(grep(l, "Created with ID").empty());
}

TEST_F(Queues, PostReceiveAndFullQueue) {
  // The post functions below write to these globals, so they must be set before the first post.
  camhub_queue_fd = create_sys_queue("/camhub_queue");
  mcu_queue_fd = create_mcu_queue("/mcu_manager_queue");
  modem_queue_fd = create_modem_queue("/modem_mngr_queue");
  ASSERT_NE(camhub_queue_fd, static_cast<mqd_t>(-1));

  QueueMessage m{};
  EXPECT_EQ(queue_receive(camhub_queue_fd, m), 0);  // empty: no wait
  EXPECT_EQ(post_event(EVENT_MCU_RESPONSE, MCU_RESP_DAY_NIGHT), 0);
  ASSERT_EQ(queue_receive(camhub_queue_fd, m), 1);
  // The raw numbers pin the values of the constants: EVENT_MCU_RESPONSE is 13 and
  // MCU_RESP_DAY_NIGHT is 96. Renumbering an enum shows up here.
  EXPECT_EQ(m.code, 13u);
  EXPECT_EQ(m.response_id, 96u);
  EXPECT_EQ(m.request_id, 0u);

  EXPECT_EQ(post_mcu_request(MCU_REQ_DAY_NIGHT), 0);
  EXPECT_EQ(mcu_pending_request, 59u);
  // Synchronous and asynchronous requests are remembered in separate variables, so posting 49 must
  // leave the pending 59 untouched.
  EXPECT_EQ(post_mcu_async_request(MCU_REQ_SET_RTC_DATE_TIME), 0);
  EXPECT_EQ(mcu_pending_async_request, 49u);
  EXPECT_EQ(mcu_pending_request, 59u);
  ASSERT_EQ(queue_receive(mcu_queue_fd, m), 1);
  EXPECT_EQ(m.code, 10u);
  EXPECT_EQ(m.request_id, 59u);

  EXPECT_EQ(post_modem_request(MODEM_REQ_GET_DEVICE_MODEL), 0);
  EXPECT_EQ(modem_pending_request, 68u);

  // A full queue fails at once.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post_event(EVENT_MCU_PIR), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post_event(EVENT_MCU_PIR), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // The descriptors are set to -1 after closing because the globals outlive this test, and a
  // closed number could be reused for another file. The last check relies on that value too.
  for (mqd_t* q : {&camhub_queue_fd, &mcu_queue_fd, &modem_queue_fd}) {
    mq_close(*q);
    *q = static_cast<mqd_t>(-1);
  }
  EXPECT_EQ(post_event(EVENT_MCU_PIR), -1);  // no queue
}

TEST_F(Queues, ShortMessageIsNotDelivered) {
  mqd_t q = create_sys_queue("/camhub_queue");
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  // Three bytes are fewer than a whole message. queue_receive returns 1 for a message, 0 for an
  // empty queue and -1 for an error, and the short message is consumed, so it cannot block those
  // behind it.
  ASSERT_EQ(mq_send(q, "abc", 3, 0), 0);
  QueueMessage m{};
  EXPECT_EQ(queue_receive(q, m), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(queue_receive(q, m), 0);  // and it is gone
  mq_close(q);
}

// ---------------------------------------------------------------- keep-alive

TEST_F(Queues, KeepAliveMessage) {
  // The test plays the reader. A keep-alive is 36 bytes: a 4-byte type followed by 32 bytes that
  // must be zero, so the name passed to wdm_notify does not appear in it.
  mqd_t wdmd = make_queue("/wdm_mngr_queue", 3, 36);
  ASSERT_NE(wdmd, static_cast<mqd_t>(-1));
  WdmClient c;
  EXPECT_EQ(wdm_notify(c, 3, "camhubsv", 0), 0);
  EXPECT_TRUE(c.opened);
  // mq_receive fails with EMSGSIZE if the buffer is smaller than the queue's message size, so 64
  // bytes leave room for the 36.
  unsigned char buf[64];
  ASSERT_EQ(mq_receive(wdmd, reinterpret_cast<char*>(buf), sizeof buf, nullptr), 36);
  std::int32_t type;
  std::memcpy(&type, buf, 4);
  EXPECT_EQ(type, 3);
  for (int i = 4; i < 36; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(wdm_notify(c, 4, "camhubsv", 0), -1);  // unknown type
  mq_close(wdmd);
}

TEST_F(Queues, KeepAliveNeverBlocks) {
  // Full: wdmd does not read. The keep-alive is lost, the call returns.
  WdmClient c;
  // Six calls meet a queue that holds three. Each still returns 0, and the count of 3 below shows
  // that the surplus was dropped rather than waited for.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(wdm_notify(c, 3, "camhubsv", 0), 0);
  mqd_t q = mq_open(platform::ipc_name("/wdm_mngr_queue").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  mq_attr a{};
  ASSERT_EQ(mq_getattr(q, &a), 0);
  EXPECT_EQ(a.mq_curmsgs, 3);
  mq_close(q);
  mq_close(c.fd);

  // Unusable (other attributes): fails at once, and tries again next time.
  unlink_queues();
  // Messages of 16 bytes cannot carry the 36-byte keep-alive. The failed call must leave opened
  // false, since that makes the next call open the queue anew once the bad one is gone.
  mqd_t bad = make_queue("/wdm_mngr_queue", 3, 16);
  ASSERT_NE(bad, static_cast<mqd_t>(-1));
  WdmClient d;
  EXPECT_EQ(wdm_notify(d, 3, "camhubsv", 0), -1);
  EXPECT_FALSE(d.opened);
  mq_close(bad);
  unlink_queues();
  EXPECT_EQ(wdm_notify(d, 3, "camhubsv", 0), 0);
  EXPECT_TRUE(d.opened);
  mq_close(d.fd);
}

}  // namespace
