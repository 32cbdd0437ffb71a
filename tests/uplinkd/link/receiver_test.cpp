// The receive state machine of the ISP link port, fed directly as the
// receive thread feeds it from its reads; and the zel codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/uplink_frame.h"
#include "uplinkd/link/uart.h"
#include "uplinkd/link/zel_codec.h"
#include "uplinkd/link/notify.h"
#include "tests/uplinkd/uplinkd_test_root.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// The frames completed by feeding the reads in order, each released once
// taken (as the link engine does).
std::vector<Bytes> feed(const std::vector<Bytes>& reads) {
  std::vector<Bytes> frames;
  const linkIoTable* io = getLinkIoTable();
  for (const Bytes& r : reads) {
    std::size_t pos = 0;
    while (pos < r.size()) {
      // uart_rxFeed says how many bytes it took and stops after a frame's stop byte, so a read
      // with three frames needs three rounds. The offset moves by that count, and the rest is
      // offered again.
      pos += uart_rxFeed(r.data() + pos, r.size() - pos);
      const std::uint8_t* f = nullptr;
      std::uint16_t n = 0;
      if (io->getRxFrame(&f, &n)) {
        // The bytes are copied out before the release, which hands the area back to the receiver.
        // Without the release the next feed would take 0 bytes and this loop would never end.
        frames.emplace_back(f, f + n);
        io->releaseRxFrame();
      }
    }
  }
  return frames;
}

// The parentheses choose the constructor that takes a count and a value: run(0x11, 175) is 175
// bytes of 0x11.
Bytes run(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The start and stop bytes around a frame on the wire. The expected frames are written without
// them.
const Bytes S = {0xDE}, E = {0xAD};

struct Case {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;
  // How far uart_rxDropped() must rise during the case.
  unsigned dropped;
};

TEST(Receiver, Table) {
  // In the stuffed rows 0xAF is followed by the original byte XORed with 0xAF: 0x71 gives 0xDE,
  // 0x02 gives 0xAD and 0x00 gives 0xAF. Bytes outside a frame are skipped without counting as a
  // drop. Of 50 start bytes the first opens a frame and each later one breaks off the frame before
  // it, hence 49 drops.
  const Case cases[] = {
      {"one frame", {cat({S, {1, 2, 3}, E})}, {{1, 2, 3}}, 0},
      {"three frames in one read", {cat({S, {1}, E, S, {2}, E, S, {3}, E})}, {{1}, {2}, {3}}, 0},
      {"stuffed bytes", {cat({S, {0xAF, 0x71, 0xAF, 0x02, 0xAF, 0x00}, E})}, {{0xDE, 0xAD, 0xAF}}, 0},
      {"escape split across reads", {cat({S, {7, 0xAF}}), cat({{0x71}, E})}, {{7, 0xDE}}, 0},
      {"a raw start byte breaks the frame off; the next whole frame counts",
       {cat({S, {1, 2}, S, {3, 4}, E})}, {{3, 4}}, 1},
      {"garbage between frames", {cat({S, {1}, E, {0xAD, 0xAF, 9, 9, 0x71}, S, {2}, E})}, {{1}, {2}}, 0},
      {"bytes before any start byte", {{0xAD, 1, 2, 0xAF}, cat({S, {5}, E})}, {{5}}, 0},
      {"175 bytes kept", {cat({S, run(0x11, 175), E})}, {run(0x11, 175)}, 0},
      {"176 bytes dropped, then the next frame", {cat({S, run(0x11, 176), E, S, {6}, E})}, {{6}}, 1},
      {"a start without a stop", {cat({S, {1, 2, 3}}), run(0x22, 300)}, {}, 1},
      {"endless start bytes", {run(0xDE, 50)}, {}, 49},
  };
  for (const auto& k : cases) {
    // A case may end inside a frame, as the one without a stop byte does, so each begins with
    // reset areas. The drop counter is compared as a difference, whatever earlier cases added to
    // it.
    uart_resetAreas();
    unsigned before = uart_rxDropped();
    EXPECT_EQ(feed(k.reads), k.frames) << k.name;
    EXPECT_EQ(uart_rxDropped() - before, k.dropped) << k.name;
  }
}

TEST(Receiver, CompleteFrameWaitsUntilReleased) {
  uart_resetAreas();
  Bytes r = cat({S, {1}, E, S, {2}, E});
  std::size_t taken = uart_rxFeed(r.data(), r.size());
  // Start byte, one payload byte and stop byte: the second frame in the same read is left
  // untouched.
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(uart_rxState(), kRxComplete);
  // With a complete frame waiting nothing is consumed, so the caller can offer the same bytes
  // again after the release.
  EXPECT_EQ(uart_rxFeed(r.data() + taken, r.size() - taken), 0u);
  getLinkIoTable()->releaseRxFrame();
  EXPECT_EQ(uart_rxState(), kRxIdle);
  EXPECT_EQ(uart_rxFeed(r.data() + taken, r.size() - taken), 3u);
  EXPECT_EQ(uart_rxState(), kRxComplete);
}

TEST(Receiver, ArmedAreaHoldsOneByteLess) {
  uart_resetAreas();
  const uart_portTable* port = uart_getPort();
  ASSERT_TRUE(port->prepareReceive(0));
  EXPECT_EQ(uart_rxState(), kRxArmed);
  EXPECT_FALSE(port->prepareReceive(0));
  // The 175 payload bytes that fit an unarmed receiver are one too many here. The overflow also
  // ends the armed state, so the area can be armed again for the 174 bytes that do fit.
  EXPECT_TRUE(feed({cat({S, run(1, 175), E})}).empty());
  ASSERT_TRUE(port->prepareReceive(0));
  EXPECT_EQ(feed({cat({S, run(1, 174), E})}).size(), 1u);
}

TEST(Receiver, TransmitAreaHandOver) {
  uart_resetAreas();
  const uart_portTable* port = uart_getPort();
  std::uint8_t* b = nullptr;
  std::uint16_t cap = 0;
  ASSERT_TRUE(port->getTxBuffer(0, &b, &cap));
  EXPECT_EQ(cap, 2249);
  // The area has one holder at a time, so a second request is refused until the first is over.
  EXPECT_FALSE(port->getTxBuffer(0, &b, &cap));
  // Handed out (state 1, below "sending"): the wait resets it.
  EXPECT_TRUE(port->waitTransmitted(0, &b, 100));
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(port->getTxBuffer(0, &b, &cap));
  uart_resetAreas();
  // With the area free there is nothing to wait for, so even a time-out of 0 succeeds.
  EXPECT_TRUE(port->waitTransmitted(0, &b, 0));
}

// ---- codec ----

TEST(Codec, EveryReceivedMemberHasItsIndex) {
  const zelCodec* c = getZelCodec();
  // Payload tag and the record index it must map to. No tag here maps to index 3.
  const struct {
    pb_size_t tag;
    int index;
  } table[] = {{11, 0}, {1, 1}, {41, 2}, {53, 4}, {51, 5}, {54, 6}, {52, 7}, {141, 8},
               {151, 9}, {152, 10}, {142, 11}, {131, 12}, {71, 13}, {201, 14}, {111, 15}};
  for (auto e : table) {
    zel_ISP2Modem m{};
    m.which_payload = e.tag;
    // No row expects 99, so an index that was never written fails the comparison.
    std::uint8_t index = 99;
    EXPECT_TRUE(c->getIndex(&m, sizeof m, &index)) << e.tag;
    EXPECT_EQ(index, e.index) << e.tag;
  }
  zel_ISP2Modem m{};
  std::uint8_t index = 0;
  for (pb_size_t tag : {0, 2, 12, 99, 255, 267}) {
    m.which_payload = tag;
    EXPECT_FALSE(c->getIndex(&m, sizeof m, &index)) << tag;
  }
  m.which_payload = 11;
  // Tag 11 is known, so only the size, one byte short of the message, can cause this refusal.
  EXPECT_FALSE(c->getIndex(&m, sizeof m - 1, &index));
}

// A builder that declines to fill the message, which makes the encoder fail and report a length of
// 0.
bool refuse(zel_Modem2ISP*, std::size_t) { return false; }
bool model(zel_Modem2ISP* m, std::size_t size) {
  if (size != sizeof(zel_Modem2ISP)) return false;
  m->which_payload = zel_Modem2ISP_get_device_model_response_tag;
  m->payload.get_device_model_response.model = 6;
  return true;
}

TEST(Codec, EncodeAndDecode) {
  const zelCodec* c = getZelCodec();
  std::uint8_t buf[64];
  // Starts at a value other than 0 to show that a refused encode writes the length.
  std::uint16_t n = 77;
  binding_t r;
  r.builder = refuse;
  EXPECT_FALSE(c->encode(buf, &n, sizeof buf, &r));
  EXPECT_EQ(n, 0);
  r.builder = model;
  ASSERT_TRUE(c->encode(buf, &n, sizeof buf, &r));
  // 0x5A is 11 * 8 + 2, field 11 with a length; two bytes follow, field 1 holding 6.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x5A, 0x02, 0x08, 0x06}));
  EXPECT_FALSE(c->encode(buf, &n, 2, &r));  // does not fit
  EXPECT_FALSE(c->encode(nullptr, &n, sizeof buf, &r));

  // A set_server_sync_type_request with type 1 decodes; garbage does not.
  std::uint8_t payload[] = {0xEA, 0x08, 0x02, 0x08, 0x01};
  std::uint16_t len = sizeof payload;
  const zel_ISP2Modem* m = nullptr;
  ASSERT_TRUE(c->decode(payload, &len, &m));
  // The length is an in-out value: payload bytes going in, the size of the decoded message coming
  // out. It has to be set again before each further decode.
  EXPECT_EQ(len, sizeof(zel_ISP2Modem));
  EXPECT_EQ(m->which_payload, zel_ISP2Modem_set_server_sync_type_request_tag);
  EXPECT_EQ(m->payload.set_server_sync_type_request.syncType, 1u);
  std::uint8_t bad[] = {0xFF, 0xFF, 0xFF};
  len = sizeof bad;
  EXPECT_FALSE(c->decode(bad, &len, &m));
  len = 0;
  EXPECT_FALSE(c->decode(payload, &len, &m));
}

class Notify : public uplinkdtest::RootTest {};

TEST_F(Notify, InvalidArguments) {
  binding_t r;
  EXPECT_EQ(notify_init(nullptr, 1, nullptr, 0), 902);
  EXPECT_EQ(notify_init(&r, 25, nullptr, 0), 902);
  EXPECT_EQ(log_count("ERROR: notify: Initiating with invalid arguments"), 2);
  // 24 is the highest index accepted, 25 being refused above. Neither a timer nor a period is
  // required.
  EXPECT_EQ(notify_init(&r, 24, nullptr, 0), 0);
  EXPECT_EQ(notify_request(nullptr, nullptr), 902);
  EXPECT_EQ(log_count("ERROR: notify: Message handler is null"), 1);
}

}  // namespace
