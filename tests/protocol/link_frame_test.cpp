// Link frames byte for byte: the writers of both sides, the ISP readers and
// uplinkd's receiver, with the frames' edge cases and broken input.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"
#include "tests/protocol/frame_test_util.h"

namespace {

using namespace zeltest;

// ------------------------------------------------------------ worked frames

Bytes build_isp(const zel_ISP2MCU& m) {
  zel_camhub_mcu_tx tx;
  const char* err = nullptr;
  EXPECT_EQ(zel_isp_build(m, tx, &err), 0) << err;
  // The frame array has a fixed size and just its first frame_len bytes are the wire; they are
  // copied because tx ends with this call.
  return Bytes(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len));
}

Bytes build_isp(const zel_ISP2Modem& m) {
  zel_camhub_modem_tx tx;
  const char* err = nullptr;
  EXPECT_EQ(zel_isp_build(m, tx, &err), 0) << err;
  return Bytes(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len));
}

// Builds in two steps: the unstuffed frame goes into area, then stuffing writes the wire form. The
// low byte of counter is what appears on the wire, so 0x8005 gives 05. The advance of the counter
// is lost here, as it is a by-value copy.
Bytes build_uplink(uint16_t counter, const zel_Modem2ISP& m) {
  std::array<uint8_t, ZEL_UPLINK_TX_AREA> area{};
  const char* err = nullptr;
  ssize_t size = zel_uplink_build_frame(&counter, m, area.data(), area.size(), &err);
  EXPECT_GT(size, 0) << err;
  Bytes out(ZEL_UPLINK_TX_STUFFED_MAX);
  out.resize(static_cast<size_t>(zel_uplink_stuff(area.data(), static_cast<size_t>(size), out.data(), out.size())));
  return out;
}

// Reads a wire with the reader of the frame's receiving side; returns the
// tag decoded, or -1.
int read_by_mcu_side(const Bytes& w) {
  MemSource s{w};
  uint8_t b;
  zel_byte_source src = s.source();
  // There is no search for a start: the wire must begin with 0xDE, which is consumed here because
  // the reader expects to begin at offset 1.
  if (src.read(src.ctx, &b) != 1 || b != ZEL_START) return -1;
  zel_ISP2MCU m{};
  return zel_mcu_side_receive(src, nullptr, &m, nullptr) == 0 ? m.which_payload : -1;
}
int read_by_isp_from_modem(const Bytes& w) {
  MemSource s{w};
  auto r = read_modem_link(s);
  // Exactly one start may have been handled, and successfully. Tag 0 is a valid answer (empty or
  // unknown payload), which is why failure is -1.
  return r.size() == 1 && r[0].result == 0 ? r[0].tag : -1;
}
int read_by_isp_from_mcu(const Bytes& w) {
  MemSource s{w};
  auto r = read_mcu_link(s);
  return r.size() == 1 && r[0].result == 0 ? r[0].tag : -1;
}
int read_by_uplink(const Bytes& w) {
  UplinkResult r = read_uplink(w);
  // Frames that were rejected or dropped leave payloads empty, so they also come out as -1.
  if (r.payloads.size() != 1) return -1;
  zel_ISP2Modem m;
  const char* err;
  return zel_decode(r.payloads[0].data(), r.payloads[0].size(), &m, &err) ? m.which_payload : -1;
}

// One frame in both directions: write must produce the text in wire, and read must get tag back
// from that same text.
struct Worked {
  const char* name;
  const char* wire;
  std::function<Bytes()> write;
  std::function<int(const Bytes&)> read;
  int tag;
};

TEST(LinkFrame, WorkedFramesByteForByte) {
  const Worked rows[] = {
      {"wdmd watchdog notification", "DE 01 00 00 03 00 BA 06 00 00 3C AD",
       [] {
         zel_ISP2MCU m = zel_ISP2MCU_init_zero;
         // Member 103 has the key 103 * 8 + 2 = 826, the varint BA 06, followed by length 00. The
         // checksum is the negated byte sum of offsets 1..5 and payload: 01 + 03 + BA + 06 = C4,
         // so 3C, and the ISP writes it after a 00.
         m.which_payload = zel_ISP2MCU_watchdog_notification_request_tag;
         zel_wdmd_tx tx;
         const char* err;
         EXPECT_EQ(zel_isp_build(m, tx, &err), 0);
         return Bytes(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len));
       },
       read_by_mcu_side, 103},
      {"empty payload to the MCU", "DE 01 00 00 00 00 00 FF AD",
       [] { return build_isp(zel_ISP2MCU{}); }, read_by_mcu_side, 0},
      {"empty payload to the Modem", "DE 01 00 00 00 00 00 FF AD",
       [] { return build_isp(zel_ISP2Modem{}); }, read_by_uplink, 0},
      {"get_device_version_request from uplinkd", "DE 01 00 00 02 00 0A 00 F3 00 AD",
       [] {
         zel_Modem2ISP m = zel_Modem2ISP_init_zero;
         m.which_payload = zel_Modem2ISP_get_device_version_request_tag;
         // Low counter byte 00. uplinkd puts the checksum first and the zero second, so this check
         // field is F3 00 where the ISP would write 00 F3.
         return build_uplink(0x8000, m);
       },
       read_by_isp_from_modem, 1},
      {"set_modem_power_state_request on", "DE 01 00 00 05 00 B2 06 02 08 01 00 37 AD",
       [] {
         zel_ISP2MCU m = zel_ISP2MCU_init_zero;
         m.which_payload = zel_ISP2MCU_set_modem_power_state_request_tag;
         m.payload.set_modem_power_state_request.on = true;
         return build_isp(m);
       },
       read_by_mcu_side, 102},
      {"set_pir_configuration_request 173", "DE 01 00 00 06 00 8A 05 03 08 AF 02 01 00 B1 AD",
       [] {
         zel_ISP2MCU m = zel_ISP2MCU_init_zero;
         m.which_payload = zel_ISP2MCU_set_pir_configuration_request_tag;
         // 173 is the varint AD 01, and AD is the stop mark, so it travels as AF 02 (02 xor AF =
         // AD). The length stays 06 and the checksum B1 because both are taken before stuffing.
         m.payload.set_pir_configuration_request.pirSensitivity = 173;
         return build_isp(m);
       },
       read_by_mcu_side, 81},
      {"set_server_sync_type_request 1", "DE 01 00 00 05 00 EA 08 02 08 01 00 FD AD",
       [] {
         zel_ISP2Modem m = zel_ISP2Modem_init_zero;
         m.which_payload = zel_ISP2Modem_set_server_sync_type_request_tag;
         m.payload.set_server_sync_type_request.syncType = 1;
         return build_isp(m);
       },
       read_by_uplink, 141},
      {"send_server_sync_status_request, counter 05", "DE 01 05 00 07 00 EA 08 04 08 01 10 03 E1 00 AD",
       [] {
         zel_Modem2ISP m = zel_Modem2ISP_init_zero;
         m.which_payload = zel_Modem2ISP_send_server_sync_status_request_tag;
         m.payload.send_server_sync_status_request.syncStatus = 1;
         m.payload.send_server_sync_status_request.signalBars = 3;
         // The counter byte counts in the checksum: offsets 1..5 and the payload add up to 0x11F,
         // whose low byte 1F negates to E1.
         return build_uplink(0x8005, m);
       },
       read_by_isp_from_modem, 141},
  };
  for (const Worked& w : rows) {
    SCOPED_TRACE(w.name);
    Bytes wire = w.write();
    EXPECT_EQ(to_hex(wire), w.wire);
    // Reads the expected text, not the bytes just written, so a writer that is wrong does not hide
    // what the reader does.
    EXPECT_EQ(w.read(hex(w.wire)), w.tag);
  }
  // The empty frame is also accepted by both ISP readers.
  EXPECT_EQ(read_by_isp_from_mcu(hex("DE 01 00 00 00 00 00 FF AD")), 0);
  EXPECT_EQ(read_by_isp_from_modem(hex("DE 01 00 00 00 00 00 FF AD")), 0);
}

// -------------------------------------------------------------- lengths

TEST(LinkFrame, LengthsOfOneSeventyThreeAndTwoFiftySix) {
  // 173 is 0xAD, the stop mark, as a low length byte; 256 is 00 01, a length whose low byte is
  // zero. Each is a special case for at least one reader below.
  Bytes p173 = unknown_field_payload(173);
  Bytes p256 = unknown_field_payload(256);

  // Modem link: the length byte 0xAD is stuffed.
  Bytes w = isp_wire(zel_link::modem, p173);
  // Seven bytes are compared instead of six because the stuffed length byte takes two.
  EXPECT_EQ(to_hex(Bytes(w.begin(), w.begin() + 7)), "DE 01 00 00 AF 02 00");
  w = isp_wire(zel_link::modem, p256);
  EXPECT_EQ(to_hex(Bytes(w.begin(), w.begin() + 6)), "DE 01 00 00 00 01");
  // MCU link: offsets 1..5 as they are.
  w = isp_wire(zel_link::mcu, p173);
  EXPECT_EQ(to_hex(Bytes(w.begin(), w.begin() + 6)), "DE 01 00 00 AD 00");
  EXPECT_EQ(read_by_mcu_side(w), 0);
  EXPECT_EQ(read_by_mcu_side(isp_wire(zel_link::mcu, p256)), 0);
  // A length of 222 puts a raw 0xDE into offset 4 on the MCU link.
  w = isp_wire(zel_link::mcu, unknown_field_payload(222));
  // The raw mark shows that the writer left the header unstuffed. The reader must take it as a
  // length and not as the start of a new frame.
  EXPECT_EQ(w[4], ZEL_START);
  EXPECT_EQ(read_by_mcu_side(w), 0);

  // uplinkd's frames of both lengths reach the ISP's Modem reader.
  for (const Bytes* p : {&p173, &p256}) {
    MemSource s{uplink_wire(0x8000, *p)};
    auto r = read_modem_link(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    // The reported length counts payload bytes before stuffing.
    EXPECT_EQ(r[0].info.length, p->size());
  }
  // The MCU reader refuses 173 (limit 99) and takes 00 01 as 1.
  MemSource m173{isp_wire(zel_link::mcu, p173)};
  auto r = read_mcu_link(m173);
  // One result, because nothing after the refused header contains another 0xDE for the loop to
  // stop at.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.reason, zel_rx_reason::length_over_limit);
  MemSource m256{isp_wire(zel_link::mcu, p256)};
  r = read_mcu_link(m256);
  // With a length of 1 the reader takes 82 as the payload and the next payload bytes as check and
  // stop, so the frame fails. The loop then goes on through the remaining bytes, and no result may
  // be a success.
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].info.length, 1u);
  for (const auto& x : r) EXPECT_EQ(x.result, 1);
  // uplinkd's receive area holds 168 payload bytes and no more.
  EXPECT_EQ(read_uplink(isp_wire(zel_link::modem, unknown_field_payload(168))).payloads.size(), 1u);
  // 169 is the first size that no longer fits. The overflow counts as one drop for the whole
  // frame, since the bytes that follow are ignored until another start.
  for (size_t n : {169, 173, 256}) {
    UplinkResult r = read_uplink(isp_wire(zel_link::modem, unknown_field_payload(n)));
    EXPECT_TRUE(r.payloads.empty()) << n;
    EXPECT_EQ(r.dropped, 1u) << n;
  }
}

TEST(LinkFrame, McuReaderTakesTheLengthFromEitherByte) {
  Bytes p = hex("B2 06 02 08 01");  // set_modem_power_state_request, 5 bytes
  const uint8_t head[5] = {1, 0, 0, 5, 0};
  // One checksum serves both rows: it is a plain byte sum, so it does not matter which of the two
  // length bytes holds the 5.
  uint8_t c = zel_frame_checksum(head, p.data(), p.size());
  for (auto [lo, hi] : {std::pair<uint8_t, uint8_t>{5, 0}, {0, 5}}) {
    MemSource s{make_frame(1, 0, lo, hi, p, 0, c)};
    s.bytes.insert(s.bytes.begin(), {0x11});  // noise before
    auto r = read_mcu_link(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].info.length, 5u);
    // The payload decodes as ISP2MCU 102; as MCU2ISP the member is unknown.
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].tag, 0);
  }
  // The Modem reader takes 00 05 as 0x500.
  MemSource s{make_frame(1, 0, 0, 5, p, 0, c, ZEL_STOP, true)};
  auto r = read_modem_link(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.length, 0x500u);
}

// ------------------------------------------------------ check field orders

TEST(LinkFrame, CheckFieldOrdersAndSpecialChecksums) {
  // A checksum equal to a mark has to be escaped inside the check field, and a checksum of zero
  // makes both orders look the same.
  struct Row {
    uint8_t c;
    const char* isp_check;     // as the ISP writes it
    const char* uplink_check;  // as uplinkd writes it
  };
  for (const Row& row : {Row{0xDE, "00 AF 71", "AF 71 00"}, Row{0x00, "00 00", "00 00"}}) {
    SCOPED_TRACE(row.c);
    // For 0xDE the last payload byte becomes AB: with 0 there the checksum is 89, and 89 - DE = AB
    // modulo 256. The counter byte 0 given here must match the low byte of 0x8000 below, or the
    // checksum would differ.
    Bytes p = payload_with_checksum(10, 0, row.c);
    Bytes isp = isp_wire(zel_link::modem, p);
    Bytes upl = uplink_wire(0x8000, p);
    std::string ih = to_hex(isp), uh = to_hex(upl);
    // Cuts the check field out of the text: the last three characters are " AD", and the expected
    // text sits right before them.
    EXPECT_EQ(ih.substr(ih.size() - 3 - std::string(row.isp_check).size(), std::string(row.isp_check).size()),
              row.isp_check);
    EXPECT_EQ(uh.substr(uh.size() - 3 - std::string(row.uplink_check).size(),
                        std::string(row.uplink_check).size()),
              row.uplink_check);
    for (const Bytes* w : {&isp, &upl}) {
      // Both readers of the ISP take both orders (the MCU link does not
      // stuff offsets 1..5, which hold no special byte here).
      EXPECT_EQ(read_by_isp_from_modem(*w), 0);
      EXPECT_EQ(read_by_isp_from_mcu(*w), 0);
      // uplinkd's check takes both orders as well.
      EXPECT_EQ(read_uplink(*w).payloads.size(), 1u);
    }
  }
}

TEST(LinkFrame, FrameTypeIsIgnoredByTheIspAndCheckedByUplinkd) {
  Bytes p = unknown_field_payload(4);
  // The checksum is worked out with type 02, so the frame is correct apart from its type and the
  // rejection below can have no other cause.
  const uint8_t head[5] = {0x02, 0, 0, 4, 0};
  uint8_t c = zel_frame_checksum(head, p.data(), p.size());
  Bytes w = make_frame(0x02, 0, 4, 0, p, 0, c, ZEL_STOP, true);
  EXPECT_EQ(read_by_isp_from_modem(w), 0);
  EXPECT_EQ(read_by_isp_from_mcu(w), 0);
  UplinkResult u = read_uplink(w);
  EXPECT_TRUE(u.payloads.empty());
  ASSERT_EQ(u.rejected.size(), 1u);
  EXPECT_EQ(u.rejected[0], zel_uplink_check::bad_type);
}

// ----------------------------------------------------------- rejections

TEST(LinkFrame, McuLengthOverLimitStopsBeforeThePayload) {
  // 100 is the first length over the limit. The filler holds no 0xDE, so the loop cannot find a
  // false start in it later.
  Bytes p(100, 0x22);
  // The check bytes are not valid, which does not matter because the reader must give up before it
  // gets there.
  Bytes bad = make_frame(1, 0, 100, 0, p, 0, 0);
  Bytes good = hex("DE 01 00 00 00 00 00 FF AD");
  MemSource s{bad};
  s.bytes.insert(s.bytes.end(), good.begin(), good.end());
  zel_byte_source src = s.source();
  uint8_t b;
  // The start byte is taken by hand, as the link loop would do, because the reader begins at
  // offset 1.
  ASSERT_EQ(src.read(src.ctx, &b), 1);
  zel_MCU2ISP m;
  zel_rx_info info;
  LogLines log;
  zel_log_sink sink = log.sink();
  EXPECT_EQ(zel_mcu_receive(src, &sink, &m, &info), 1);
  EXPECT_EQ(info.reason, zel_rx_reason::length_over_limit);
  EXPECT_EQ(s.pos, 6u);  // DE and offsets 1..5 only
  EXPECT_TRUE(log.contains("Error MCU Read payload size : 100")) << log.all();
  // The rest is noise until the next frame, which is accepted.
  auto r = read_mcu_link(s);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().result, 0);
  EXPECT_EQ(r.back().info.length, 0u);
  // 99 is still taken.
  Bytes p99 = unknown_field_payload(99);
  MemSource s99{isp_wire(zel_link::mcu, p99)};
  auto r99 = read_mcu_link(s99);
  ASSERT_EQ(r99.size(), 1u);
  EXPECT_EQ(r99[0].result, 0);
}

TEST(LinkFrame, ModemLengthOverLimit) {
  Bytes p2249 = unknown_field_payload(2249);
  // 0x08C9 is 2249, the largest payload the Modem reader takes. The checksum goes first in the
  // frame below, as uplinkd writes it.
  const uint8_t head[5] = {1, 0, 0, 0xC9, 0x08};
  uint8_t c = zel_frame_checksum(head, p2249.data(), p2249.size());
  MemSource ok{make_frame(1, 0, 0xC9, 0x08, p2249, c, 0, ZEL_STOP, true)};
  auto r = read_modem_link(ok);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0);
  // 2250 cannot come from uplinkd's transmit area; by hand.
  Bytes w = make_frame(1, 0, 0xCA, 0x08, Bytes(2250, 0x22), 0, 0, ZEL_STOP, true);
  MemSource bad{w};
  LogLines log;
  r = read_modem_link(bad, &log);
  // Just the first result matters: after the refusal the loop runs on through the unread payload.
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].info.reason, zel_rx_reason::length_over_limit);
  EXPECT_TRUE(log.contains("Error : Modem read payload size : 2250")) << log.all();
  std::vector<uint8_t> area(ZEL_UPLINK_TX_AREA);
  uint16_t counter = 0x8000;
  // A refused payload must leave the counter alone, so that no number is skipped on the wire. The
  // temporary vector lives until the call has returned.
  EXPECT_EQ(zel_uplink_frame(&counter, Bytes(2243, 0).data(), 2243, area.data(), area.size()), -1);
  EXPECT_EQ(counter, 0x8000);
}

TEST(LinkFrame, BadCheckStopAndPayloadAreDropped) {
  Bytes good = hex("DE 01 00 00 05 00 EA 08 02 08 01 00 FD AD");
  struct Row {
    const char* name;
    Bytes wire;
    zel_rx_reason reason;
    const char* line;
  };
  // In this frame index 11 is the zero check byte, 12 the checksum FD and 13 the stop byte. Each
  // copy gets one of them changed.
  Bytes bad_crc = good, bad_stop = good, both = good;
  bad_crc[12] = 0xFC;
  bad_stop[13] = 0x00;
  // A check field with the checksum in both bytes matches neither rule.
  both[11] = 0xFD;
  // The last row goes through isp_wire to get a correct check field, so it passes the check and
  // fails only in the decoder. Its log line is not fixed here because it ends in the decoder's own
  // error text.
  const Row rows[] = {
      {"bad checksum", bad_crc, zel_rx_reason::bad_check,
       "Error : CRC modem fc : checksum isp : fd : stop byte : ad"},
      {"bad stop byte", bad_stop, zel_rx_reason::bad_check,
       "Error : CRC modem fd : checksum isp : fd : stop byte : 00"},
      {"checksum twice", both, zel_rx_reason::bad_check,
       "Error : CRC modem fdfd : checksum isp : fd : stop byte : ad"},
      // Member 141 of Modem2ISP with a field that is not a varint.
      {"undecodable", isp_wire(zel_link::modem, hex("EA 08 02 0A 01")), zel_rx_reason::decode_failed,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemSource s{row.wire};
    LogLines log;
    auto r = read_modem_link(s, &log);
    // One result for each wire: a bad frame is reported once and is not read again from the
    // middle.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 1);
    EXPECT_EQ(r[0].info.reason, row.reason);
    if (row.line) {
      EXPECT_TRUE(log.contains(row.line)) << log.all();
    }
    if (row.reason == zel_rx_reason::decode_failed) {
      // The reader must hand out the decoder's text, and the log must carry the same text.
      ASSERT_NE(r[0].info.error, nullptr);
      EXPECT_TRUE(log.contains(std::string("Decoding failed: ") + r[0].info.error)) << log.all();
    }
  }
}

TEST(LinkFrame, TruncatedFramesAreNeverAcceptedAndTheNextFrameIs) {
  Bytes good_modem = hex("DE 01 05 00 07 00 EA 08 04 08 01 10 03 E1 00 AD");
  // The stuffed AF 02 lets one of the cuts fall between the escape mark and its second byte, so
  // the next start arrives where an escaped byte was due.
  Bytes good_mcu = isp_wire(zel_link::mcu, hex("8A 05 03 08 AD 01"));  // escaped payload byte
  Bytes good_up = hex("DE 01 00 00 05 00 EA 08 02 08 01 00 FD AD");
  // Begins at 1 so that the start byte is always there, and ends one short of the whole frame, so
  // at least the stop byte is missing.
  for (size_t cut = 1; cut < good_modem.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Cut off and followed at once by the next frame.
    MemSource s{Bytes(good_modem.begin(), good_modem.begin() + static_cast<long>(cut))};
    s.bytes.insert(s.bytes.end(), good_modem.begin(), good_modem.end());
    auto r = read_modem_link(s);
    // One result although there are two start bytes: the second one is met inside the reader,
    // which begins again in the same call and counts a restart.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].info.restarts, 1u);
    // Cut off and then silence: dropped at the first missing byte.
    MemSource t{Bytes(good_modem.begin(), good_modem.begin() + static_cast<long>(cut))};
    r = read_modem_link(t);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 1);
    EXPECT_EQ(r[0].info.reason, zel_rx_reason::missing_byte);
  }
  // The same cuts on the MCU link, whose header is not stuffed. Here the restart count and the
  // reason are left open, and just the outcome is checked.
  for (size_t cut = 1; cut < good_mcu.size(); ++cut) {
    SCOPED_TRACE(cut);
    MemSource s{Bytes(good_mcu.begin(), good_mcu.begin() + static_cast<long>(cut))};
    s.bytes.insert(s.bytes.end(), good_mcu.begin(), good_mcu.end());
    auto r = read_mcu_link(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    MemSource t{Bytes(good_mcu.begin(), good_mcu.begin() + static_cast<long>(cut))};
    r = read_mcu_link(t);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 1);
  }
  for (size_t cut = 1; cut < good_up.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes w(good_up.begin(), good_up.begin() + static_cast<long>(cut));
    w.insert(w.end(), good_up.begin(), good_up.end());
    UplinkResult r = read_uplink(w);
    ASSERT_EQ(r.payloads.size(), 1u);
    // The broken-off part is counted as dropped when the new start comes in; it does not get as
    // far as the frame check.
    EXPECT_TRUE(r.rejected.empty());
    EXPECT_EQ(r.dropped, 1u);
  }
}

TEST(LinkFrame, UplinkCheckRejectsSizeAndSum) {
  // Size mismatch: length says 4, frame holds 5 payload bytes.
  Bytes p = unknown_field_payload(5);
  const uint8_t head[5] = {1, 0, 0, 4, 0};
  // The sum is made over the false length 4, so it is right for the frame as sent and only the
  // size is wrong.
  uint8_t c = zel_frame_checksum(head, p.data(), p.size());
  UplinkResult r = read_uplink(make_frame(1, 0, 4, 0, p, c, 0, ZEL_STOP, true));
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0], zel_uplink_check::bad_size);
  // c was worked out for length 4 and is D8; with length 5 the right value is one lower, D7.
  // Sending c + 1 = D9 is therefore wrong by two, while c - 1 would have been accepted.
  r = read_uplink(make_frame(1, 0, 5, 0, p, static_cast<uint8_t>(c + 1), 0, ZEL_STOP, true));
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0], zel_uplink_check::bad_sum);
  // Has both a start and a stop, so the receiver completes it, but there is no room for a header
  // and a check field.
  r = read_uplink(hex("DE 01 00 AD"));
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0], zel_uplink_check::too_short);
}

TEST(LinkFrame, UplinkCounterRunsAndWraps) {
  uint16_t counter = ZEL_UPLINK_COUNTER_START;
  std::array<uint8_t, ZEL_UPLINK_TX_AREA> area{};
  // 300 rounds take the counter byte past its wrap: round 255 writes FF and round 256 writes 00
  // again.
  for (unsigned i = 0; i < 300; ++i) {
    // With no payload the frame is 5 header bytes and 2 check bytes; start and stop are added by
    // the stuffing step.
    ASSERT_EQ(zel_uplink_frame(&counter, nullptr, 0, area.data(), area.size()), 7);
    EXPECT_EQ(area[1], i & 0xFF);
    // The ISP ignores the counter byte.
    Bytes wire(16);
    // 16 bytes are enough for the worst case: 7 bytes that each double, plus start and stop.
    wire.resize(static_cast<size_t>(zel_uplink_stuff(area.data(), 7, wire.data(), wire.size())));
    // A sample of nine rounds. It includes 222, where the counter byte is 0xDE and has to be
    // escaped, and 259 and 296, which lie after the wrap.
    if (i % 37 == 0) {
      EXPECT_EQ(read_by_isp_from_modem(wire), 0) << i;
    }
  }
  // The counter itself goes on in 16 bits; only the byte on the wire wraps.
  EXPECT_EQ(counter, ZEL_UPLINK_COUNTER_START + 300);
}

// ---------------------------------------------------------- bad input

TEST(LinkFrame, EndlessNoiseAndStartsWithoutStop) {
  // Bytes without a start byte: nothing is read as a frame.
  Bytes noise;
  for (int i = 0; i < 5000; ++i) {
    // The step 7 is odd, so i * 7 + 3 runs through all 256 byte values. The noise therefore
    // includes stop and escape marks, with just the start byte replaced.
    uint8_t b = static_cast<uint8_t>(i * 7 + 3);
    noise.push_back(b == ZEL_START ? 0x00 : b);
  }
  MemSource s{noise};
  EXPECT_TRUE(read_modem_link(s).empty());
  UplinkResult u = read_uplink(noise);
  EXPECT_TRUE(u.payloads.empty());
  EXPECT_TRUE(u.rejected.empty());
  // A start and bytes that never stop: uplinkd drops it when the area is full.
  Bytes endless{ZEL_START};
  endless.insert(endless.end(), 4000, 0x42);
  u = read_uplink(endless);
  EXPECT_TRUE(u.payloads.empty());
  // Dropped once: after the overflow the receiver waits for a start byte, and the rest has none.
  EXPECT_EQ(u.dropped, 1u);
  // The ISP readers stop at the length, the check or the missing byte.
  MemSource m{endless};
  // The length bytes read as 0x4242, which is 16962 and far over the limit of 2249.
  auto r = read_modem_link(m);
  ASSERT_FALSE(r.empty());
  for (const auto& x : r) EXPECT_EQ(x.result, 1);
  MemSource c{endless};
  r = read_mcu_link(c);
  ASSERT_FALSE(r.empty());
  for (const auto& x : r) EXPECT_EQ(x.result, 1);
  // Only start bytes.
  MemSource d{Bytes(1000, ZEL_START)};
  r = read_modem_link(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.reason, zel_rx_reason::missing_byte);
  // The loop consumes the first of the 1000 bytes. Each of the other 999 restarts the reader, and
  // then the source runs dry.
  EXPECT_EQ(r[0].info.restarts, 999u);
}

TEST(LinkFrame, WritersRefuseSmallBuffersAndReportEncodingErrors) {
  // Even without stuffing, 5 payload bytes need 14: start, 5 header bytes, 2 check bytes and stop
  // come on top.
  uint8_t small[10];
  Bytes p(5, 0);
  EXPECT_EQ(zel_isp_frame(zel_link::mcu, p.data(), p.size(), small, sizeof small), -1);
  // A message that does not fit the encoding buffer: -1 and nanopb's text.
  zel_ISP2MCU m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_set_camera_detection_schedule_request_tag;
  auto& s = m.payload.set_camera_detection_schedule_request;
  s.detectionSchedule_count = 28;
  // Maximum values make each varint as long as it can be.
  for (auto& e : s.detectionSchedule) e = {0xFFFFFFFF, {0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
  zel_camhub_mcu_tx tx;
  const char* err = nullptr;
  EXPECT_EQ(zel_isp_build(m, tx, &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STRNE(err, "");
  // A failed build must leave a length of zero, so that a caller who goes by frame_len has nothing
  // to send.
  EXPECT_EQ(tx.frame_len, 0u);
  // wdmd's 128 bytes refuse a 150-byte schedule.
  zel_wdmd_tx wtx;
  // s refers into m, so this changes the message built next. The loop fills the whole array, but
  // the encoder takes just the first 10 entries.
  s.detectionSchedule_count = 10;
  for (auto& e : s.detectionSchedule) e = {1, {23, 59}, {0, 0}};
  EXPECT_EQ(zel_isp_build(m, wtx, &err), -1);
}

TEST(LinkFrame, SimulatedMcuWritesWithinTheIspLimit) {
  zel_MCU2ISP m = zel_MCU2ISP_init_zero;
  m.which_payload = zel_MCU2ISP_get_fuel_gauge_value_response_tag;
  auto& f = m.payload.get_fuel_gauge_value_response;
  f.isValid = true;
  f.batteries_count = 6;
  for (auto& b : f.batteries) b = {3, 4, 100, 16800};
  zel_mcu_side_tx tx;
  const char* err = nullptr;
  ASSERT_EQ(zel_mcu_side_build(m, tx, &err), 0) << err;
  MemSource s{Bytes(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len))};
  // Passing the ISP's own reader shows that the encoded payload is within its limit of 99 bytes.
  auto r = read_mcu_link(s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0);
  EXPECT_EQ(r[0].tag, zel_MCU2ISP_get_fuel_gauge_value_response_tag);
  // Six batteries with every value at the maximum need 168 bytes: refused.
  for (auto& b : f.batteries) b = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_EQ(zel_mcu_side_build(m, tx, &err), -1);
  // tx still held the good frame from above, so the zero shows that a failed build also clears an
  // earlier length.
  EXPECT_EQ(tx.frame_len, 0u);
}

// ---------------------------------------------------------- log lines

TEST(LinkFrame, ReaderLogLines) {
  // From the MCU: a payload byte and the check byte need escapes.
  Bytes p = hex("8A 05 03 08 AD 01");
  const uint8_t head[5] = {1, 0, 0, 6, 0};
  uint8_t c = zel_frame_checksum(head, p.data(), p.size());
  MemSource s{make_frame(1, 0, 6, 0, p, 0, c)};
  LogLines log;
  auto r = read_mcu_link(s, &log);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0);
  // The complete log, in order: length (high byte first), escape, check bytes, dump, tag. The
  // payload byte AD came in as AF 02, logged as 02 and then ad, while the dump shows the frame
  // with its escapes undone.
  const std::vector<std::string> want = {
      "Payload byte received from MCU : payload[1] : 00 payload[0] : 06",
      "escape character received in payload",
      "buf read : 02",
      "data after xor : ad",
      "CRC byte received from mcu : crc[1] : b1 crc[0] : 00",
      "Data received from MCU : de 01 00 00 06 00 8a 05 03 08 ad 01 00 b1 ad \r",
      "Decoded Message Tag : 81",
  };
  // Compares whole vectors, so an extra, missing or moved line fails as well.
  EXPECT_EQ(log.lines, want);

  // From the Modem, escapes in the header.
  Bytes w = hex("DE 01 AF 71 AF 00 00 00 00 00 AD");
  // counter DE, reserved AF: checksum = -(01+DE+AF) = 0x72
  w[w.size() - 3] = 0x72;
  w[w.size() - 2] = 0x00;
  MemSource m{w};
  LogLines mlog;
  r = read_modem_link(m, &mlog);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0) << mlog.all();
  // AF 71 on the wire gives DE and AF 00 gives AF, so the info holds the values with their escapes
  // undone.
  EXPECT_EQ(r[0].info.counter, 0xDE);
  EXPECT_EQ(r[0].info.reserved, 0xAF);
  EXPECT_TRUE(mlog.contains("escape character received in protocol version"));
  EXPECT_TRUE(mlog.contains("escape character received in seq number"));
  // The checksum is in the first check byte here, the order uplinkd uses; the MCU frame above had
  // it in the second.
  EXPECT_TRUE(mlog.contains("CRC byte received from modem: crc[1] : 00 crc[0] :72"));
  EXPECT_TRUE(mlog.contains("Payload byte received from Modem : payload[1] : 00 payload[0] : 00"));
}

TEST(LinkFrame, PasswordFramesAreNotDumped) {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = zel_Modem2ISP_get_crypto_password_response_tag;
  std::snprintf(m.payload.get_crypto_password_response.password, 32, "%s", "Zz9!secret");
  Bytes wire = build_uplink(0x8000, m);
  MemSource s{wire};
  LogLines log;
  auto r = read_modem_link(s, &log);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0);
  EXPECT_EQ(r[0].tag, zel_Modem2ISP_get_crypto_password_response_tag);
  // The reader marks the frame itself, so callers can tell that it must stay out of their logs
  // too.
  EXPECT_TRUE(r[0].info.secret);
  // "Zz" = 5a 7a: the password's bytes are nowhere in the log.
  std::string all = log.all();
  EXPECT_EQ(all.find("5a 7a"), std::string::npos) << all;
  // The frame's first bytes are still logged, so the dump line is there and only the secret part
  // is held back.
  EXPECT_NE(all.find("Data received from MODEM : de 01 00 00"), std::string::npos) << all;
  // Broken frames of it are not dumped either.
  wire[wire.size() - 3] ^= 1;
  MemSource b{wire};
  LogLines blog;
  r = read_modem_link(b, &blog);
  EXPECT_EQ(blog.all().find("5a 7a"), std::string::npos);
  // Other frames are.
  MemSource o{hex("DE 01 00 00 02 00 0A 00 F3 00 AD")};
  LogLines olog;
  read_modem_link(o, &olog);
  EXPECT_TRUE(olog.contains("Data received from MODEM : de 01 00 00 02 00 0a 00 f3 00 ad \r")) << olog.all();
}

// Password bytes equal to the frame's marks (DE, AF, AD) travel escaped;
// the escape lines leave their values out as the dump does.
TEST(LinkFrame, PasswordBytesAreNotInTheEscapeLines) {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = zel_Modem2ISP_get_crypto_password_response_tag;
  // The three marks travel as AF 02, AF 00 and AF 71. The z after \xDE is not a hex digit and so
  // ends that escape in the literal.
  std::snprintf(m.payload.get_crypto_password_response.password, 32, "%s", "k\xAD\xAF\xDEz");
  MemSource s{build_uplink(0x8000, m)};
  LogLines log;
  auto r = read_modem_link(s, &log);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, 0) << log.all();
  EXPECT_EQ(r[0].tag, zel_Modem2ISP_get_crypto_password_response_tag);
  std::size_t escapes = 0;
  for (const auto& l : log.lines) {
    if (l == "escape character received in payload") ++escapes;
    // rfind with position 0 matches at the beginning of the line alone, so this tests for a
    // prefix.
    if (l.rfind("buf read : ", 0) == 0 || l.rfind("data after xor : ", 0) == 0) {
      // The value is the last two characters of such a line; for a password it must be masked.
      EXPECT_EQ(l.substr(l.size() - 2), "**") << l;
    }
  }
  // One escape for each of the three marks. The count also proves that the loop saw escape lines
  // at all.
  EXPECT_EQ(escapes, 3u) << log.all();
  // Without this, the loop would also pass if the value lines were simply not logged.
  EXPECT_TRUE(log.contains("data after xor : **")) << log.all();
}

}  // namespace
