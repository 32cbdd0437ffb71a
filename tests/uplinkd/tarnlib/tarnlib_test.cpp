#include "uplinkd/tarnlib/tarnlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "protocol/uplink_frame.h"
#include "platform/simtime.h"
#include "tests/support/test_support.h"

namespace {

// ---- a fake port and a zel codec over the real protocol ----

struct FakePort {
  // The one send area, lent out by the acquire callback of kIo; txBusy stays true from then until
  // the release callback.
  std::uint8_t tx[ZEL_UPLINK_TX_AREA];
  bool txBusy = false;
  bool refuseTx = false;
  std::vector<std::vector<std::uint8_t>> sent;
  std::deque<std::vector<std::uint8_t>> rx;
  // Owns the bytes of the frame handed out last. The pointer given to the link stays valid until
  // the next successful receive overwrites this vector.
  std::vector<std::uint8_t> current;
  int released = 0;
};
FakePort* g_port = nullptr;

// These entries go through g_port with no null check, so a port must be set before the link can
// call any of them.
const linkIoTable kIo = {
    [](const std::uint8_t* b, std::uint16_t n) {
      g_port->sent.emplace_back(b, b + n);
      return true;
    },
    [](std::uint8_t** b, std::uint16_t* cap) {
      // A second acquire before the release is refused, so a send path that kept the area would
      // get no further frame out.
      if (g_port->refuseTx || g_port->txBusy) return false;
      g_port->txBusy = true;
      *b = g_port->tx;
      *cap = ZEL_UPLINK_TX_AREA;
      return true;
    },
    [](std::uint8_t** b, std::uint32_t) {
      g_port->txBusy = false;
      *b = nullptr;
      return true;
    },
    [](const std::uint8_t** b, std::uint16_t* n) {
      if (g_port->rx.empty()) return false;
      // The frame is copied out before the pop, which destroys the queue's own element.
      g_port->current = g_port->rx.front();
      g_port->rx.pop_front();
      *b = g_port->current.data();
      *n = static_cast<std::uint16_t>(g_port->current.size());
      return true;
    },
    [] { ++g_port->released; },
};

// The single decode target. Each decode overwrites it, so a handler's message pointer is good only
// until the next frame is decoded.
zel_ISP2Modem g_rxMessage;
// Called with every record the codec encodes (main thread).
void (*g_onEncode)(binding_t* record) = nullptr;

const zelCodec kCodec = {
    [](const zel_ISP2Modem* m, std::size_t size, std::uint8_t* index) {
      if (size != sizeof(zel_ISP2Modem)) return false;
      switch (m->which_payload) {
        // The index is what tarnlib_subscribe matches on: a version response reaches subscribers
        // of 0 and a model request those of 1. Other tags are refused and so reach no handler.
        case zel_ISP2Modem_get_device_version_response_tag: *index = 0; return true;
        case zel_ISP2Modem_get_device_model_request_tag: *index = 1; return true;
        default: return false;
      }
    },
    [](std::uint8_t* payload, std::uint16_t* len, std::uint16_t max, binding_t* record) {
      zel_Modem2ISP msg;
      std::memset(&msg, 0, sizeof msg);
      // The hook runs before the builder, so a stamp taken in it marks the start of the build, and
      // a build that then fails is stamped as well.
      if (g_onEncode != nullptr) g_onEncode(record);
      // A record made just for receiving has no builder, and encoding it fails here instead of
      // calling through null.
      if (record->builder == nullptr || !record->builder(&msg, sizeof msg)) return false;
      const char* err = nullptr;
      ssize_t n = zel_encode(msg, payload, max, &err);
      if (n < 0) return false;
      *len = static_cast<std::uint16_t>(n);
      return true;
    },
    [](const std::uint8_t* payload, std::uint16_t* len, const zel_ISP2Modem** out) {
      const char* err = nullptr;
      // The length goes both ways: on entry it is the payload's byte count, on success it becomes
      // the size of the decoded struct, the value the index callback compares with
      // sizeof(zel_ISP2Modem).
      if (!zel_decode(payload, *len, &g_rxMessage, &err)) return false;
      *out = &g_rxMessage;
      *len = sizeof g_rxMessage;
      return true;
    },
};

// Makes a received frame for a message that is all zero except its tag. The counter starts from 0
// in each call, so equal tags give equal frames.
std::vector<std::uint8_t> frame_of(pb_size_t tag) {
  zel_ISP2Modem m;
  std::memset(&m, 0, sizeof m);
  m.which_payload = tag;
  std::uint8_t payload[64];
  const char* err = nullptr;
  ssize_t n = zel_encode(m, payload, sizeof payload, &err);
  std::uint8_t area[80];
  std::uint16_t counter = 0;
  ssize_t size = zel_uplink_frame(&counter, payload, static_cast<std::size_t>(n), area, sizeof area);
  // Two pointers in the braces select the vector's range constructor, so this copies the framed
  // bytes and not the unused rest of the area.
  return {area, area + size};
}

bool build_version_request(zel_Modem2ISP* m, std::size_t size) {
  if (size != sizeof(zel_Modem2ISP)) return false;
  m->which_payload = zel_Modem2ISP_get_device_version_request_tag;
  return true;
}
bool build_model_response(zel_Modem2ISP* m, std::size_t) {
  m->which_payload = zel_Modem2ISP_get_device_model_response_tag;
  return true;
}
bool build_fails(zel_Modem2ISP*, std::size_t) { return false; }

std::vector<std::string> g_calls;
void handler_a(const zel_ISP2Modem*, std::size_t size, std::uint8_t index) {
  // A wrong message size adds "!" to the entry, so the exact comparison of g_calls also checks the
  // size: "a1" becomes "a1!".
  g_calls.push_back("a" + std::to_string(index) + (size == sizeof(zel_ISP2Modem) ? "" : "!"));
}
void handler_b(const zel_ISP2Modem*, std::size_t, std::uint8_t index) { g_calls.push_back("b" + std::to_string(index)); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_port = &port;
    g_calls.clear();
    // Registering also binds the program's checksum provider again, which undoes any provider an
    // earlier test left in place.
    registerHandlers(&kCodec, &kIo);
  }
  void TearDown() override {
    registerHandlers(nullptr, nullptr);
    g_port = nullptr;
    g_onEncode = nullptr;
  }
  FakePort port;
};

}  // namespace

TEST_F(LinkTest, QueuedRecordsGoOutOnceEachThenReceiving) {
  // Static storage keeps the records' addresses valid after the test body returns, should the link
  // still hold them.
  static binding_t a{.builder = build_version_request}, b{.builder = build_model_response}, c{.builder = build_version_request};
  static binding_t sub{.handler = handler_a};
  tarnlib_subscribe(1, &sub);
  tarnlib_requestPayloadTransmission(&a);
  tarnlib_requestPayloadTransmission(&b);
  tarnlib_requestPayloadTransmission(&b);  // already queued: no change
  tarnlib_requestPayloadTransmission(&c);
  // The frame is already waiting before the first run, so the three sends that follow show that
  // queued records go ahead of received frames.
  port.rx.push_back(frame_of(zel_ISP2Modem_get_device_model_request_tag));
  EXPECT_EQ(taskList_runAll(), 1);
  EXPECT_EQ(taskList_runAll(), 1);
  EXPECT_EQ(taskList_runAll(), 1);
  ASSERT_EQ(port.sent.size(), 3u);
  EXPECT_TRUE(g_calls.empty()) << "a received frame waits while messages are queued";
  EXPECT_EQ(taskList_runAll(), 1);
  EXPECT_EQ(g_calls, std::vector<std::string>{"a1"});
  EXPECT_EQ(port.released, 1);
  EXPECT_EQ(taskList_runAll(), 0);
  EXPECT_EQ(port.sent.size(), 3u);

  // Frame bytes: type, counter low byte from 0x8000 on, length, payload, check.
  const auto& f0 = port.sent[0];
  ASSERT_EQ(f0.size(), 9u);
  // The counter runs on from frame to frame and its start depends on what was built before, so the
  // expected bytes are worked out from the value found.
  std::uint8_t k = f0[1];
  // The check makes the byte sum 0 modulo 256. With k = 0 the other bytes add up to 0x0D, which
  // gives 0xF3.
  std::uint8_t check = static_cast<std::uint8_t>(-(0x01 + k + 0x02 + 0x0A));
  EXPECT_EQ(f0, (std::vector<std::uint8_t>{0x01, k, 0x00, 0x02, 0x00, 0x0A, 0x00, check, 0x00}));
  EXPECT_EQ(port.sent[1][1], static_cast<std::uint8_t>(k + 1));
  EXPECT_EQ(port.sent[2][1], static_cast<std::uint8_t>(k + 2));
}

TEST_F(LinkTest, FailedBuildStillLeavesTheQueueAndRefusedPortKeepsIt) {
  static binding_t bad{.builder = build_fails}, good{.builder = build_version_request},
      next{.builder = build_model_response};
  static std::vector<binding_t*> encoded;
  encoded.clear();
  g_onEncode = [](binding_t* r) { encoded.push_back(r); };
  // A refused transmit buffer: the head stays, and goes out first later.
  port.refuseTx = true;
  tarnlib_requestPayloadTransmission(&good);
  tarnlib_requestPayloadTransmission(&next);
  EXPECT_EQ(tarnlib_linkStep(), 0);
  EXPECT_EQ(tarnlib_linkStep(), 0);
  EXPECT_TRUE(port.sent.empty());
  EXPECT_TRUE(encoded.empty());
  port.refuseTx = false;
  EXPECT_EQ(tarnlib_linkStep(), 1);
  EXPECT_EQ(tarnlib_linkStep(), 1);
  EXPECT_EQ(tarnlib_linkStep(), 0);
  EXPECT_EQ(encoded, (std::vector<binding_t*>{&good, &next}));
  EXPECT_EQ(port.sent.size(), 2u);
  g_onEncode = nullptr;
  port.sent.clear();

  tarnlib_requestPayloadTransmission(&bad);
  tarnlib_requestPayloadTransmission(&good);
  EXPECT_EQ(tarnlib_linkStep(), 0);
  EXPECT_EQ(tarnlib_linkStep(), 1);
  ASSERT_EQ(port.sent.size(), 1u);
  std::uint8_t buf[64];
  std::uint16_t len = 0;
  ASSERT_TRUE(tarnlib_buildFrame(&good, buf, &len, sizeof buf));
  EXPECT_EQ(buf[1], static_cast<std::uint8_t>(port.sent[0][1] + 1)) << "one counter value per frame built";
}

TEST_F(LinkTest, DispatchToEverySubscriberInOrder) {
  static binding_t s1{.handler = handler_a}, s2{.handler = handler_b}, s3{.handler = handler_a};
  tarnlib_subscribe(0, &s1);
  tarnlib_subscribe(1, &s2);
  // The record keeps its place between s1 and s3, hence a0, b0, a0. Moving it to the end would
  // give a0, a0, b0.
  tarnlib_subscribe(0, &s2);  // again: only the index changes
  tarnlib_subscribe(0, &s3);
  port.rx.push_back(frame_of(zel_ISP2Modem_get_device_version_response_tag));
  EXPECT_EQ(tarnlib_linkStep(), 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a0", "b0", "a0"}));
  g_calls.clear();
  port.rx.push_back(frame_of(zel_ISP2Modem_get_camera_configuration_request_tag));  // no index
  EXPECT_EQ(tarnlib_linkStep(), 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(LinkTest, BadFramesAreDropped) {
  static binding_t s{.handler = handler_a};
  tarnlib_subscribe(0, &s);
  auto good = frame_of(zel_ISP2Modem_get_device_version_response_tag);
  auto badSum = good;
  // Byte 5 is the first payload byte. The check bytes stay as they were, so the sum no longer
  // comes to 0.
  badSum[5] ^= 1;
  auto badType = good;
  // The type goes up by one and the low check byte down by one, so the checksum still holds and
  // just the type can get the frame dropped.
  badType[0] = 0x02;
  badType.at(good.size() - 2) = static_cast<std::uint8_t>(badType.at(good.size() - 2) - 1);  // sum still 0
  auto shortLen = good;
  // The same balancing for the length: one less here, one more in the check, which leaves the
  // mismatch with the real frame size as the sole reason to drop it.
  shortLen[3] = static_cast<std::uint8_t>(shortLen[3] - 1);
  shortLen.at(good.size() - 2) = static_cast<std::uint8_t>(shortLen.at(good.size() - 2) + 1);
  // The last three are shorter than the 7 bytes that the header (5) and check (2) take even with
  // no payload.
  std::vector<std::vector<std::uint8_t>> bad = {badSum, badType, shortLen, {}, {0x01}, {0x01, 0, 0, 0, 0, 0}};
  for (const auto& f : bad) {
    port.rx.push_back(f);
    EXPECT_EQ(tarnlib_linkStep(), 0);
  }
  EXPECT_TRUE(g_calls.empty());
  // A dropped frame must be handed back to the port just like an accepted one.
  EXPECT_EQ(port.released, static_cast<int>(bad.size()));
}

TEST_F(LinkTest, CounterWrapsAndCarriesItsLowByte) {
  static binding_t r{.builder = build_version_request};
  std::uint8_t buf[64];
  std::uint16_t len = 0;
  // The 16-bit counter passes 0xFFFF within 0x10000 frames.
  int i = 0;
  // Starts from wherever the counter stands and stops at the first frame whose low byte is 0xFF;
  // the bound keeps a stuck counter from looping forever.
  do {
    ASSERT_TRUE(tarnlib_buildFrame(&r, buf, &len, sizeof buf));
  } while (buf[1] != 0xFF && ++i < 0x10000);
  EXPECT_EQ(buf[1], 0xFF);
  ASSERT_TRUE(tarnlib_buildFrame(&r, buf, &len, sizeof buf));
  EXPECT_EQ(buf[1], 0x00);
  // This frame takes 9 bytes, 5 of header, 2 of payload and 2 of check, so a limit of 7 must be
  // refused.
  EXPECT_FALSE(tarnlib_buildFrame(&r, buf, &len, 7));
}

// Workers queue records while the main thread sends: every record goes out
// after its last request (none is lost to a request made while it was being
// sent), and none stays marked as queued.
namespace {
binding_t g_workerRecords[8];
// One sequence numbers both requests and builds, so a stamp from a worker can be compared with one
// from the main thread.
std::atomic<std::uint64_t> g_sequence{0};
std::atomic<std::uint64_t> g_lastRequest[8];
std::uint64_t g_lastBuild[8];  // main thread
// The index comes from pointer subtraction, so while this hook is set only records of
// g_workerRecords may be encoded; another record would index outside g_lastBuild.
void note_build(binding_t* r) { g_lastBuild[r - g_workerRecords] = ++g_sequence; }
}  // namespace

TEST_F(LinkTest, QueueingFromWorkers) {
  for (int i = 0; i < 8; ++i) {
    g_workerRecords[i].builder = build_version_request;
    g_lastRequest[i] = 0;
    g_lastBuild[i] = 0;
  }
  g_onEncode = note_build;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        // The workers start at records 0, 2, 4 and 6 and each walks through all eight, 25 times in
        // 200 rounds, so the same record is often requested from several threads.
        int k = (w * 2 + i) % 8;
        // Stamped before the request: a build that follows the request
        // carries a later stamp.
        std::uint64_t stamp = ++g_sequence;
        std::uint64_t seen = g_lastRequest[k].load();
        // Keeps the highest stamp. A failed exchange reloads seen, and the loop ends once another
        // worker has stored a later one: with 12 stored, a stamp of 10 changes nothing.
        while (seen < stamp && !g_lastRequest[k].compare_exchange_weak(seen, stamp)) {
        }
        tarnlib_requestPayloadTransmission(&g_workerRecords[k]);
      }
    });
  }
  // These steps overlap the workers and may find the queue empty, so they need not send
  // everything; the loop after the joins drains the rest.
  for (int i = 0; i < 400; ++i) tarnlib_linkStep();
  for (auto& t : workers) t.join();
  int more = 0;
  // The limit of 100 ends the test with a failure rather than a hang if a record keeps queueing
  // itself.
  while (tarnlib_linkStep() != 0 && ++more < 100) {
  }
  // With the workers joined no new requests come in, and a record can be in the queue just once,
  // so eight records leave at most eight sends.
  EXPECT_LE(more, 8) << "at most each record once more";
  int builds = 0;
  for (int i = 0; i < 8; ++i) {
    // A request swallowed because its record was just being sent would leave the last build with a
    // lower stamp than that request.
    EXPECT_GT(g_lastBuild[i], g_lastRequest[i].load()) << "record " << i << " not sent after its last request";
    EXPECT_FALSE(g_workerRecords[i].queued) << "record " << i;
    // Counts records that were built at least once, not the number of builds.
    builds += g_lastBuild[i] != 0;
  }
  EXPECT_EQ(builds, 8);
  EXPECT_EQ(tarnlib_linkStep(), 0) << "nothing left to send";
}

// ---- checksum provider ----

namespace {
bool g_ready = true;
// The first function says whether the provider is ready, the second computes. The two bytes of
// 0x1234 differ, which makes their order in a frame visible.
const tarnlib_checksumProvider kFixed{[] { return g_ready; },
                                      [](const std::uint8_t*, std::size_t) -> std::uint16_t { return 0x1234; }};
// Returns a result equal to the value that stands for "no checksum", to show that the two are
// treated alike.
const tarnlib_checksumProvider kAllOnes{[] { return true; },
                                        [](const std::uint8_t*, std::size_t) -> std::uint16_t { return 0xFFFF; }};
}  // namespace

TEST_F(LinkTest, ChecksumThroughTheProvider) {
  // registerHandlers bound the program's provider: the negated byte sum.
  const std::uint8_t head[] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x0A, 0x00};
  // The bytes add up to 0x0D, and 0x100 - 0x0D is 0xF3.
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0xF3);
  EXPECT_TRUE(tarnlib_verifyChecksum(head, sizeof head, 0xF3));
  EXPECT_FALSE(tarnlib_verifyChecksum(head, sizeof head, 0xF4));
  // Null data and zero length both give 0xFFFF, and so does having no provider or one that is not
  // ready.
  EXPECT_EQ(tarnlib_checksum(nullptr, 4), 0xFFFF);
  EXPECT_EQ(tarnlib_checksum(head, 0), 0xFFFF);
  EXPECT_FALSE(tarnlib_verifyChecksum(nullptr, 4, 0xFFFF));

  tarnlib_setChecksum(&kAllOnes);
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0xFFFF);
  EXPECT_FALSE(tarnlib_verifyChecksum(head, sizeof head, 0xFFFF)) << "0xFFFF never verifies";
  tarnlib_setChecksum(nullptr);
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0xFFFF);
  g_ready = false;
  tarnlib_setChecksum(&kFixed);
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0xFFFF) << "not ready";
  g_ready = true;
  // Nothing was bound again since the provider was not ready, so readiness is asked at each
  // computation and not just when the provider is set.
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0x1234);
  registerHandlers(&kCodec, &kIo);
  EXPECT_EQ(tarnlib_checksum(head, sizeof head), 0xF3) << "registerHandlers binds the program's provider";
}

// Frames are built and checked through the provider; with the program's
// provider the bytes are those of the protocol library.
TEST_F(LinkTest, FramesUseTheProvider) {
  static binding_t r{.builder = build_version_request};
  static binding_t sub{.handler = handler_a};
  tarnlib_subscribe(0, &sub);
  std::uint8_t buf[64];
  std::uint16_t len = 0;
  // 256 frames in a row take the counter's low byte through each of its values once.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(tarnlib_buildFrame(&r, buf, &len, sizeof buf));
    zel_Modem2ISP m;
    std::memset(&m, 0, sizeof m);
    build_version_request(&m, sizeof m);
    std::uint8_t want[64];
    // Rebuilds the counter from the byte in the frame, so both sides frame the same value: a low
    // byte of 0x05 gives 0x8005.
    std::uint16_t counter = static_cast<std::uint16_t>(0x8000 + buf[1]);
    const char* err = nullptr;
    ssize_t n = zel_uplink_build_frame(&counter, m, want, sizeof want, &err);
    ASSERT_EQ(n, len);
    ASSERT_EQ(std::vector<std::uint8_t>(buf, buf + len), std::vector<std::uint8_t>(want, want + n)) << i;
  }

  tarnlib_setChecksum(&kFixed);
  std::uint8_t before = buf[1];
  ASSERT_TRUE(tarnlib_buildFrame(&r, buf, &len, sizeof buf));
  EXPECT_EQ(buf[1], static_cast<std::uint8_t>(before + 1));
  // The checksum goes out low byte first, so 0x1234 ends the frame as 0x34, 0x12.
  EXPECT_EQ(buf[len - 2], 0x34);
  EXPECT_EQ(buf[len - 1], 0x12);
  g_ready = false;
  EXPECT_FALSE(tarnlib_buildFrame(&r, buf, &len, sizeof buf)) << "no frame without a checksum";
  auto good = frame_of(zel_ISP2Modem_get_device_version_response_tag);
  // The failed step still takes this frame from the port, which is why the same bytes are pushed
  // again further down.
  port.rx.push_back(good);
  EXPECT_EQ(tarnlib_linkStep(), 0) << "nothing verifies without a ready provider";
  g_ready = true;
  // Replaces the fixed provider. The received frame carries the negated byte sum and would not
  // verify against 0x1234.
  checksum_bind();
  ASSERT_TRUE(tarnlib_buildFrame(&r, buf, &len, sizeof buf));
  EXPECT_EQ(buf[1], static_cast<std::uint8_t>(before + 2)) << "a frame not built used no counter value";
  port.rx.push_back(good);
  EXPECT_EQ(tarnlib_linkStep(), 1);
  EXPECT_EQ(g_calls, std::vector<std::string>{"a0"});
}

TEST_F(LinkTest, ResendAtMostTheGivenTimes) {
  static binding_t r{.builder = build_version_request};
  tarnlib_resend resend;
  ASSERT_TRUE(tarnlib_resendInit(&resend, &r, 2000, 5));
  ASSERT_TRUE(tarnlib_resendRequest(&resend));
  // Five resends 2000 ms apart take a little over 10 s, so the remaining time would reveal a
  // sixth.
  for (int ms = 0; ms < 20000; ms += 100) {
    taskList_runAll();
    tarnlib_clockAdvance(100);
  }
  EXPECT_EQ(port.sent.size(), 6u) << "once, then five resends";
  EXPECT_EQ(resend.timer.running.load(), 0);

  port.sent.clear();
  ASSERT_TRUE(tarnlib_resendRequest(&resend));
  taskList_runAll();
  // A timer needs more than its period to pass, so exactly 2000 ms would not be enough to trigger
  // the resend.
  tarnlib_clockAdvance(2100);
  taskList_runAll();  // first resend queued
  taskList_runAll();
  tarnlib_resendAcknowledge(&resend);
  for (int ms = 0; ms < 20000; ms += 100) {
    taskList_runAll();
    tarnlib_clockAdvance(100);
  }
  EXPECT_EQ(port.sent.size(), 2u) << "no resend after the answer";
}

// ---- timers ----

namespace {

// Holds the timer's argument and the clock at the moment it fired, in firing order.
std::vector<std::pair<int, std::uint64_t>> g_fired;
void record_fire(tarnlib_timer* t) { g_fired.emplace_back(static_cast<int>(t->argument.load()), tarnlib_clock()); }
int g_restarts = 0;
void restart_self(tarnlib_timer* t) {
  record_fire(t);
  // Restarts after the first and second firing but not after the third, so the timer fires three
  // times in all.
  if (++g_restarts < 3) tarnlib_timerStart(t);
}
void stop_self(tarnlib_timer* t) {
  record_fire(t);
  tarnlib_timerStop(t);
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The timers are locals of the test bodies, so the list is emptied around each test before
    // anything can run it with timers that no longer exist.
    taskList_clear();
    g_fired.clear();
    g_restarts = 0;
  }
  void TearDown() override { taskList_clear(); }
  // Advances the clock 1 ms at a time up to `until` (relative), running the list each step.
  void run_for(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i) {
      // Single steps let the recorded clock show the exact millisecond of firing.
      tarnlib_clockAdvance(1);
      taskList_runAll();
    }
  }
};

}  // namespace

TEST_F(TimerTest, FireInOrderStrictlyAfterThePeriod) {
  tarnlib_timer a, b, c;
  ASSERT_TRUE(tarnlib_timerInit(&a, false, 2000, record_fire, 1, true));
  ASSERT_TRUE(tarnlib_timerInit(&b, false, 500, record_fire, 2, true));
  ASSERT_TRUE(tarnlib_timerInit(&c, false, 1000, record_fire, 3, true));
  // A timer without a callback is refused.
  EXPECT_FALSE(tarnlib_timerInit(&c, false, 1000, nullptr, 3, true));
  tarnlib_timerRegister(&a);
  tarnlib_timerRegister(&b);
  tarnlib_timerRegister(&c);
  tarnlib_timerRegister(&c);  // once only
  std::uint64_t t0 = tarnlib_clock();
  tarnlib_timerStart(&a);
  tarnlib_timerStart(&b);
  tarnlib_timerStart(&c);
  tarnlib_timerStop(&c);
  run_for(3000);
  ASSERT_EQ(g_fired.size(), 2u) << "the stopped timer never fires";
  // After 500 ms the elapsed time merely equals the period; 501 is the first value above it. The
  // order follows the periods, although timer a was registered and started first.
  EXPECT_EQ(g_fired[0], std::make_pair(2, t0 + 501));
  EXPECT_EQ(g_fired[1], std::make_pair(1, t0 + 2001));
}

TEST_F(TimerTest, RepeatingTimerDelaysAddUp) {
  tarnlib_timer t;
  tarnlib_timerInit(&t, true, 100, record_fire, 7, true);
  tarnlib_timerRegister(&t);
  std::uint64_t t0 = tarnlib_clock();
  tarnlib_timerStart(&t);
  for (int i = 0; i < 10; ++i) {  // the list runs every 30 ms
    tarnlib_clockAdvance(30);
    taskList_runAll();
  }
  // The runs come at 30, 60, 90 and 120 ms, and 120 is the first past 100. The next period counts
  // from 120, not from 100, so 210 is too early (90 ms) and 240 fires. The 60 ms left up to 300
  // are not enough for a third.
  ASSERT_EQ(g_fired.size(), 2u);
  EXPECT_EQ(g_fired[0].second, t0 + 120);
  EXPECT_EQ(g_fired[1].second, t0 + 240);
}

TEST_F(TimerTest, PeriodZeroFiresWhenTheClockMoved) {
  tarnlib_timer t;
  tarnlib_timerInit(&t, true, 0, record_fire, 0, true);
  tarnlib_timerRegister(&t);
  tarnlib_timerStart(&t);
  taskList_runAll();
  EXPECT_TRUE(g_fired.empty());
  tarnlib_clockAdvance(1);
  taskList_runAll();
  // The firing restarted the period at the current clock, so a second run with no time passed
  // finds nothing due.
  taskList_runAll();
  EXPECT_EQ(g_fired.size(), 1u);
}

TEST_F(TimerTest, CallbacksRestartOrStopTheirTimer) {
  tarnlib_timer once, rep;
  tarnlib_timerInit(&once, false, 10, restart_self, 1, true);
  tarnlib_timerInit(&rep, true, 10, stop_self, 2, true);
  tarnlib_timerRegister(&once);
  tarnlib_timerRegister(&rep);
  tarnlib_timerStart(&once);
  tarnlib_timerStart(&rep);
  run_for(200);
  int onceFires = 0, repFires = 0;
  // The conditional yields one of the two variables itself, so the increment applies to that
  // counter.
  for (auto& f : g_fired) (f.first == 1 ? onceFires : repFires)++;
  EXPECT_EQ(onceFires, 3) << "a one-shot timer restarted by its callback runs again";
  EXPECT_EQ(repFires, 1) << "a repeating timer stopped by its callback stays stopped";
}

TEST(Tick, ClockAdvancesWithTheTickThread) {
  taskList_clear();
  ASSERT_EQ(timer_start(), 0);
  // The descriptor may appear some time after timer_start returns, so this polls for up to about 5
  // s. The lambda turns the wait and the final check into one assertion.
  ASSERT_TRUE([] {
    for (int i = 0; i < 500 && timer_getFd() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return timer_getFd() >= 0;
  }());
  std::uint64_t before = tarnlib_clock();
  // The tick thread alone moves the clock; how fast depends on the load.
  EXPECT_TRUE(testsupport::wait_until([&] { return tarnlib_clock() > before + 50; }, std::chrono::seconds(60)));
  // At the device clock's rate: over 3 s of device time it gains the time
  // passed, less what the thread has not counted yet at the end (it lags by
  // one wake-up, long on a loaded machine), plus no more than it lagged at
  // the start. A rate off by half or double fails.
  const std::uint64_t c0 = tarnlib_clock();
  const std::int64_t d0 = platform::mono_ms();
  platform::sleep_ms(3000);
  const std::int64_t d1 = platform::mono_ms();
  // Gives the thread time to count what it still lags behind. The result is ignored, because the
  // two bounds below decide.
  testsupport::wait_until([&] { return tarnlib_clock() >= c0 + static_cast<std::uint64_t>(d1 - d0); },
                          std::chrono::seconds(5));
  const std::uint64_t c1 = tarnlib_clock();
  // Read after c1, so the upper bound includes the time spent in the wait above, during which the
  // clock kept moving.
  const std::int64_t d2 = platform::mono_ms();
  const double gained = static_cast<double>(c1 - c0);
  EXPECT_GE(gained, 0.5 * static_cast<double>(d1 - d0)) << "device ms " << d1 - d0;
  EXPECT_LE(gained, 1.5 * static_cast<double>(d2 - d0)) << "device ms " << d2 - d0;
  // The pump must return without an error even with no sources set.
  eventPump_setSources(nullptr, nullptr);
  EXPECT_GE(eventPump_wait(), 0);
  timer_stop();
  EXPECT_EQ(timer_getFd(), -1);
}

// ---- state machine ----

namespace {

std::vector<std::string> g_fsmCalls;
// What a_exit returns; 0 refuses to leave the state.
int g_exitResult = 1;
// Each callback that matters has its own return value, so a result of 11, 5 or 22 tells which one
// the machine passed on.
std::int32_t a_entry() { g_fsmCalls.push_back("A+"); return 11; }
std::int32_t a_run() { g_fsmCalls.push_back("A"); return 5; }
std::int32_t a_exit() { g_fsmCalls.push_back("A-"); return g_exitResult; }
std::int32_t b_entry() { g_fsmCalls.push_back("B+"); return 22; }
std::int32_t b_exit() { g_fsmCalls.push_back("B-"); return 1; }

const tarnlib_fsmOps kA{a_entry, a_run, a_exit};
// With no run function, tarnlib_fsmRun returns 0 in this state.
const tarnlib_fsmOps kB{b_entry, nullptr, b_exit};
// Event 1 appears twice, and the table is searched in order, so it leads to B and not back to A.
const tarnlib_fsmTransition kFromA[] = {{1, &kB}, {2, &kA}, {1, &kA}};
const tarnlib_fsmTransition kFromB[] = {{3, &kA}};
const tarnlib_fsmState kStates[] = {{&kA, 3, kFromA}, {&kB, 1, kFromB}};
// The first state in the table is where tarnlib_fsmStart enters.
const tarnlib_fsm kMachine{2, kStates};

}  // namespace

TEST(Fsm, SmallTable) {
  EXPECT_FALSE(tarnlib_fsmInit(nullptr));
  // With no machine set, starting and posting both return 0 instead of failing hard.
  EXPECT_EQ(tarnlib_fsmStart(), 0);
  EXPECT_EQ(tarnlib_fsmPostEvent(1), 0);
  ASSERT_TRUE(tarnlib_fsmInit(&kMachine));
  // Init only stores the machine; there is no current state until the start.
  EXPECT_EQ(tarnlib_fsmCurrent(), nullptr);
  EXPECT_EQ(tarnlib_fsmStart(), 11);
  EXPECT_EQ(tarnlib_fsmRun(), 5);
  EXPECT_EQ(tarnlib_fsmPostEvent(9), 0) << "no transition";
  g_exitResult = 0;
  // a_exit still runs and logs "A-", but its 0 stops the move before any entry function is called.
  EXPECT_EQ(tarnlib_fsmPostEvent(1), 0) << "exit refuses";
  EXPECT_EQ(tarnlib_fsmCurrent(), &kA);
  g_exitResult = 1;
  EXPECT_EQ(tarnlib_fsmPostEvent(2), 11) << "to the same state: exit and entry again";
  EXPECT_EQ(tarnlib_fsmPostEvent(1), 22) << "the first matching transition";
  EXPECT_EQ(tarnlib_fsmCurrent(), &kB);
  EXPECT_EQ(tarnlib_fsmRun(), 0);
  EXPECT_EQ(tarnlib_fsmPostEvent(3), 11);
  // In order: start, run, the refused exit, exit and entry of A for event 2, A to B, and B back to
  // A. Event 9 and the run in B add nothing.
  EXPECT_EQ(g_fsmCalls, (std::vector<std::string>{"A+", "A", "A-", "A-", "A+", "A-", "B+", "B-", "A+"}));
}
