// Fixed messages of all four directions against byte vectors kept here.
// The host, ISP (mipsel) and Modem (armhf) builds run the same table, so a
// frame one processor writes is the frame the others expect, and a vector
// decodes to the same message everywhere. The values are the ones word
// size and sign extension get wrong: negative int32, uint32 above
// INT32_MAX, full-length strings, repeated nested messages, frames over
// 255 bytes and bytes that need stuffing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"
#include "tests/protocol/frame_test_util.h"

namespace {

using namespace zeltest;

// A failed encode is recorded as a test failure and gives empty bytes. The clamp to 0 keeps a
// negative n from forming an end pointer before buf.
template <class M>
Bytes encode(const M& m) {
  uint8_t buf[3000];
  const char* err = nullptr;
  ssize_t n = zel_encode(m, buf, sizeof buf, &err);
  EXPECT_GE(n, 0) << err;
  return Bytes(buf, buf + (n < 0 ? 0 : n));
}

// The readers take over after the start byte.
Bytes after_start(const Bytes& w) {
  if (w.empty() || w[0] != ZEL_START) return {};
  return Bytes(w.begin() + 1, w.end());
}

// One table line. write and reencode are closures so that senders and receivers of different types
// fit one vector. They run in the test's loop, not while the table is built, so their failures
// appear under the row's name.
struct Row {
  const char* name;
  std::function<Bytes()> write;                    // the sender's frame
  std::function<Bytes(const Bytes&)> reencode;     // the receiver's message, encoded again
  Bytes payload;                                   // the message's own encoding
  const char* wire;
};

// Tx cannot be deduced from the arguments, so the callers name both types. The lambda copies m
// because rows() clears and refills the same variable for the next row; a reference would see the
// later message, or a dead one once rows() has returned.
template <class M, class Tx>
Row isp_row(const char* name, const M& m, const char* wire, std::function<Bytes(const Bytes&)> read) {
  auto write = [m] {
    Tx tx;
    const char* err = nullptr;
    EXPECT_EQ(zel_isp_build(m, tx, &err), 0) << err;
    return Bytes(tx.frame.begin(), tx.frame.begin() + static_cast<long>(tx.frame_len));
  };
  return Row{name, write, std::move(read), encode(m), wire};
}

// ISP to MCU, read by the MCU's reader.
Row isp_to_mcu(const char* name, const zel_ISP2MCU& m, const char* wire) {
  // A refused frame gives empty bytes. That cannot pass for a match, because a row's payload holds
  // at least the member's key and length.
  return isp_row<zel_ISP2MCU, zel_camhub_mcu_tx>(name, m, wire, [](const Bytes& w) {
    MemSource s{after_start(w)};
    zel_ISP2MCU got{};
    return zel_mcu_side_receive(s.source(), nullptr, &got, nullptr) == 0 ? encode(got) : Bytes{};
  });
}

// ISP to Modem, read by uplinkd's receiver.
Row isp_to_modem(const char* name, const zel_ISP2Modem& m, const char* wire) {
  return isp_row<zel_ISP2Modem, zel_camhub_modem_tx>(name, m, wire, [](const Bytes& w) {
    UplinkResult r = read_uplink(w);
    zel_ISP2Modem got{};
    const char* err = nullptr;
    // The receiver has to deliver exactly one payload from the vector. None, or a second one made
    // of leftover bytes, counts as a failure even if the first would decode.
    if (r.payloads.size() != 1 || !zel_decode(r.payloads[0].data(), r.payloads[0].size(), &got, &err)) return Bytes{};
    return encode(got);
  });
}

// MCU to ISP (the MCU frames by the MCU link's rule), read by the ISP.
Row mcu_to_isp(const char* name, const zel_MCU2ISP& m, const char* wire) {
  // Encoded once and used twice: the closure frames a copy of these bytes, and the row keeps them
  // as the expected result of the reading side.
  Bytes payload = encode(m);
  return Row{name, [payload] { return isp_wire(zel_link::mcu, payload); },
             [](const Bytes& w) {
               MemSource s{after_start(w)};
               zel_MCU2ISP got{};
               return zel_mcu_receive(s.source(), nullptr, &got, nullptr) == 0 ? encode(got) : Bytes{};
             },
             payload, wire};
}

// Modem to ISP with uplinkd's frame counter, read by the ISP.
Row modem_to_isp(const char* name, uint16_t counter, const zel_Modem2ISP& m, const char* wire) {
  // The counter is captured by value and copied again inside, because zel_uplink_build_frame takes
  // a pointer to it. The local copy lets write be called again with the same starting value.
  auto write = [counter, m] {
    uint16_t c = counter;
    std::array<uint8_t, ZEL_UPLINK_TX_AREA> area{};
    const char* err = nullptr;
    ssize_t size = zel_uplink_build_frame(&c, m, area.data(), area.size(), &err);
    EXPECT_GT(size, 0) << err;
    // Stuffing can lengthen the frame, so the output gets its own larger buffer and is then cut to
    // the length returned. Both clamps turn an error result into 0, since a negative value cast to
    // size_t would become a huge size.
    Bytes out(ZEL_UPLINK_TX_STUFFED_MAX);
    ssize_t n = zel_uplink_stuff(area.data(), static_cast<size_t>(size > 0 ? size : 0), out.data(), out.size());
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
  };
  return Row{name, write,
             [](const Bytes& w) {
               MemSource s{after_start(w)};
               zel_Modem2ISP got{};
               return zel_modem_receive(s.source(), nullptr, &got, nullptr) == 0 ? encode(got) : Bytes{};
             },
             encode(m), wire};
}

zel_ScheduleEntry entry(uint32_t day, uint32_t h0, uint32_t m0, uint32_t h1, uint32_t m1) {
  return zel_ScheduleEntry{day, {h0, m0}, {h1, m1}};
}

// Every field of the camera configuration set, with values that need
// multi-byte varints, a stuffed byte (222), negative int32 and full lists.
zel_Modem2ISP full_camera_configuration() {
  // The same message serves two tests: the stored vector in rows() and the bytes built by hand in
  // CameraConfigurationFromTheSchemaTables. A value changed here has to be changed in both places.
  zel_Modem2ISP d = zel_Modem2ISP_init_zero;
  d.which_payload = zel_Modem2ISP_get_camera_configuration_response_tag;
  auto& cfg = d.payload.get_camera_configuration_response;
  cfg.captureMode = 3;
  cfg.detectionDelay = 3600;
  cfg.timelapseDelay = 86400;
  cfg.multishot = 5;
  cfg.pirSensitivity = 222;
  cfg.videoLength = 60;
  cfg.syncTime = {23, 45};
  cfg.syncFrequency = 12;
  // nanopb encodes as many elements of a repeated field as its _count says, so the count must
  // agree with the loop below; entries beyond it would be left out without an error.
  cfg.detectionSchedule_count = 28;
  // Day, start hour and start minute vary with i so that a lost or reordered entry changes the
  // bytes. For i = 27 the entry is day 3, 03:32 to 23:59.
  for (uint32_t i = 0; i < 28; ++i) cfg.detectionSchedule[i] = entry(i % 8, i % 24, 59 - i, 23, 59);
  cfg.instantSchedule_count = 2;
  cfg.instantSchedule[0] = entry(0, 0, 0, 0, 0);
  cfg.instantSchedule[1] = entry(7, 12, 30, 13, 0);
  cfg.dateFormat = 1;
  cfg.timeFormat = 1;
  // A fixed pair without a _count member: both elements are written, also when one is 0, here as
  // 6A 02 00 04.
  cfg.powerSources[0] = 0;
  cfg.powerSources[1] = 4;
  cfg.cellular = true;
  cfg.photoResolution = 1;
  cfg.smallPicWidth = 640;
  // An optional submessage: without the has_ flag nanopb leaves jpegQuality out, whatever values
  // it holds.
  cfg.has_jpegQuality = true;
  cfg.jpegQuality = {90, 75, 1};
  cfg.minFreeSpaceSDCard = 0xFFFFFFFFu;
  cfg.temperatureUnit = 1;
  cfg.warningLEDConfig = {true, {30, 4}, 1, 2};
  // The start is a signed int32, so -86400 takes a ten-byte varint, while the duration 604800 is
  // unsigned and takes three.
  cfg.pauseCameraConfig = {-86400, 604800};
  cfg.irGlow = 1;
  cfg.batteryProtections_count = 2;
  cfg.batteryProtections[0] = {1, true, 10, 95, 0};
  cfg.batteryProtections[1] = {4, false, 3300, 4200, 1};
  return d;
}

// Builds the messages one after another in a few reused variables. Each is reset to init_zero
// before its member is chosen, because the members share a union and leftovers of the previous
// message would otherwise show up in the next one's fields.
std::vector<Row> rows() {
  std::vector<Row> out;

  zel_ISP2MCU a = zel_ISP2MCU_init_zero;
  a.which_payload = zel_ISP2MCU_set_rtc_date_time_request_tag;
  // A negative int32 is sign-extended to 64 bits before it is written, which gives ten varint
  // bytes. With the key and the two-byte bool field the member has 13 bytes (0D), and with its own
  // key and length the payload has 16 (10 00 in the header).
  a.payload.set_rtc_date_time_request = {true, INT32_MIN};
  out.push_back(isp_to_mcu("negative epoch, sign-extended to ten bytes", a,
      "DE 01 00 00 10 00 CA 07 0D 08 01 10 80 80 80 80 F8 FF FF FF FF 01 00 03 AD"));

  // 222 is DE 01, 175 is AF 01: both stuffed in the payload.
  a = zel_ISP2MCU_init_zero;
  a.which_payload = zel_ISP2MCU_set_status_led_request_tag;
  // The header's length counts the payload before stuffing: it says 9, while the payload takes 11
  // bytes on the wire because AF became AF 00 and DE became AF 71.
  a.payload.set_status_led_request = {175, true, 222};
  out.push_back(isp_to_mcu("stuffed payload bytes", a,
      "DE 01 00 00 09 00 8A 0A 06 08 AF 00 01 10 AF 71 01 00 B5 AD"));

  a = zel_ISP2MCU_init_zero;
  a.which_payload = zel_ISP2MCU_set_status_led_request_tag;
  // A required colour of 0 is still written, as 08 00. UINT32_MAX takes five bytes, FF FF FF FF
  // 0F; treated as a signed -1 it would take ten.
  a.payload.set_status_led_request = {0, true, UINT32_MAX};
  out.push_back(isp_to_mcu("largest uint32", a,
      "DE 01 00 00 0B 00 8A 0A 08 08 00 10 FF FF FF FF 0F 00 35 AD"));

  a = zel_ISP2MCU_init_zero;
  a.which_payload = zel_ISP2MCU_set_camera_detection_schedule_request_tag;
  auto& sched = a.payload.set_camera_detection_schedule_request;
  sched.detectionSchedule_count = 28;
  // Each entry takes 16 bytes with its key and length: 2 for the day and 6 for each time make 14,
  // plus 2. 28 of them make 448 (C0 03 as a varint), and the member's key and length bring the
  // payload to 452, or 0x1C4, so both bytes of the header's length are in use (C4 01).
  for (uint32_t i = 0; i < 28; ++i) sched.detectionSchedule[i] = entry(i % 8, 23, 59, i, i * 2);
  out.push_back(isp_to_mcu("28 schedule entries, length over 255", a,
      "DE 01 00 00 C4 01 E2 02 C0 03 0A 0E 08 00 12 04 08 17 10 3B 1A 04 08 00 "
      "10 00 0A 0E 08 01 12 04 08 17 10 3B 1A 04 08 01 10 02 0A 0E 08 02 12 04 "
      "08 17 10 3B 1A 04 08 02 10 04 0A 0E 08 03 12 04 08 17 10 3B 1A 04 08 03 "
      "10 06 0A 0E 08 04 12 04 08 17 10 3B 1A 04 08 04 10 08 0A 0E 08 05 12 04 "
      "08 17 10 3B 1A 04 08 05 10 0A 0A 0E 08 06 12 04 08 17 10 3B 1A 04 08 06 "
      "10 0C 0A 0E 08 07 12 04 08 17 10 3B 1A 04 08 07 10 0E 0A 0E 08 00 12 04 "
      "08 17 10 3B 1A 04 08 08 10 10 0A 0E 08 01 12 04 08 17 10 3B 1A 04 08 09 "
      "10 12 0A 0E 08 02 12 04 08 17 10 3B 1A 04 08 0A 10 14 0A 0E 08 03 12 04 "
      "08 17 10 3B 1A 04 08 0B 10 16 0A 0E 08 04 12 04 08 17 10 3B 1A 04 08 0C "
      "10 18 0A 0E 08 05 12 04 08 17 10 3B 1A 04 08 0D 10 1A 0A 0E 08 06 12 04 "
      "08 17 10 3B 1A 04 08 0E 10 1C 0A 0E 08 07 12 04 08 17 10 3B 1A 04 08 0F "
      "10 1E 0A 0E 08 00 12 04 08 17 10 3B 1A 04 08 10 10 20 0A 0E 08 01 12 04 "
      "08 17 10 3B 1A 04 08 11 10 22 0A 0E 08 02 12 04 08 17 10 3B 1A 04 08 12 "
      "10 24 0A 0E 08 03 12 04 08 17 10 3B 1A 04 08 13 10 26 0A 0E 08 04 12 04 "
      "08 17 10 3B 1A 04 08 14 10 28 0A 0E 08 05 12 04 08 17 10 3B 1A 04 08 15 "
      "10 2A 0A 0E 08 06 12 04 08 17 10 3B 1A 04 08 16 10 2C 0A 0E 08 07 12 04 "
      "08 17 10 3B 1A 04 08 17 10 2E 0A 0E 08 00 12 04 08 17 10 3B 1A 04 08 18 "
      "10 30 0A 0E 08 01 12 04 08 17 10 3B 1A 04 08 19 10 32 0A 0E 08 02 12 04 "
      "08 17 10 3B 1A 04 08 1A 10 34 0A 0E 08 03 12 04 08 17 10 3B 1A 04 08 1B "
      "10 36 00 63 AD"));

  zel_ISP2Modem b = zel_ISP2Modem_init_zero;
  b.which_payload = zel_ISP2Modem_get_device_version_response_tag;
  // 31 characters, and strcpy adds the terminating zero as the 32nd byte. The length on the wire
  // is 1F, without the zero. The empty mcuVersion below is still written, as 12 00.
  std::strcpy(b.payload.get_device_version_response.ispVersion, "ISP-1.2.3-build.0123456789abcde");
  b.payload.get_device_version_response.mcuVersion[0] = '\0';
  out.push_back(isp_to_modem("full-length and empty strings", b,
      "DE 01 00 00 25 00 5A 23 0A 1F 49 53 50 2D 31 2E 32 2E 33 2D 62 75 69 6C "
      "64 2E 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 12 00 00 B0 AD"));

  b = zel_ISP2Modem_init_zero;
  b.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
  // The two signs side by side: INT32_MAX takes five bytes and ends in 07, while -40 is
  // sign-extended to ten. With two one-byte keys that makes 17 bytes, the 11 after the member's
  // key.
  b.payload.get_camera_status_response = {INT32_MAX, -40};
  out.push_back(isp_to_modem("int32 extremes to the Modem", b,
      "DE 01 00 00 14 00 AA 03 11 08 FF FF FF FF 07 10 D8 FF FF FF FF FF FF FF "
      "FF 01 00 41 AD"));

  b = zel_ISP2Modem_init_zero;
  b.which_payload = zel_ISP2Modem_get_fuel_gauge_values_response_tag;
  auto& fuel = b.payload.get_fuel_gauge_values_response;
  fuel.isValid = true;
  fuel.activePowerSource = 5;
  fuel.batteries_count = 6;
  // The values stay in range only for six entries: 100 - i * 17 is 15 at i = 5, and a seventh
  // would wrap below zero. The last value stays close to UINT32_MAX, so it needs a five-byte
  // varint in every entry.
  for (uint32_t i = 0; i < 6; ++i) fuel.batteries[i] = {i % 4, i % 5, 100 - i * 17, 0xFFFFFFFFu - i * 0xDEAD};
  out.push_back(isp_to_modem("six batteries", b,
      "DE 01 00 00 5B 00 BA 04 58 08 01 10 05 1A 0C 08 00 10 00 18 64 20 FF FF "
      "FF FF 0F 1A 0C 08 01 10 01 18 53 20 D2 C2 FC FF 0F 1A 0C 08 02 10 02 18 "
      "42 20 A5 85 F9 FF 0F 1A 0C 08 03 10 03 18 31 20 F8 C7 F5 FF 0F 1A 0C 08 "
      "00 10 04 18 20 20 CB 8A F2 FF 0F 1A 0C 08 01 10 00 18 0F 20 9E CD EE FF "
      "0F 00 EA AD"));

  zel_MCU2ISP c = zel_MCU2ISP_init_zero;
  c.which_payload = zel_MCU2ISP_mcu_wdm_triggered_response_tag;
  // 4102444800 is above INT32_MAX. Kept unsigned it takes five bytes; passed through an int32 it
  // would turn negative and be written as ten.
  c.payload.mcu_wdm_triggered_response = {true, true, 4102444800u};
  out.push_back(mcu_to_isp("uint32 epoch after 2038 from the MCU", c,
      "DE 01 00 00 0D 00 92 07 0A 08 01 10 01 18 80 AE 99 A4 0F 00 A3 AD"));

  c = zel_MCU2ISP_init_zero;
  c.which_payload = zel_MCU2ISP_get_rtc_date_time_response_tag;
  c.payload.get_rtc_date_time_response = {true, -1};
  out.push_back(mcu_to_isp("epoch -1 from the MCU", c,
      "DE 01 00 00 10 00 A2 08 0D 08 01 10 FF FF FF FF FF FF FF FF FF 01 00 27 "
      "AD"));

  zel_Modem2ISP d = zel_Modem2ISP_init_zero;
  d.which_payload = zel_Modem2ISP_modem_reboot_done_request_tag;
  // The counter argument 0x80FF appears in the frame as FF 00 and the 0x8000 of the next row as 00
  // 00, so the top bit does not reach the wire.
  d.payload.modem_reboot_done_request = {true, 4102444800u, 10};
  out.push_back(modem_to_isp("reboot time after 2038, counter wraps", 0x80FF, d,
      "DE 01 FF 00 0D 00 AA 06 0A 08 01 10 80 AE 99 A4 0F 18 0A 84 00 AD"));

  d = full_camera_configuration();
  // The largest row: the configuration has 612 bytes of fields (E4 04), and with the member's key
  // and length the payload is 616, or 0x268, sent low byte first as 68 02. pirSensitivity 222 is
  // stuffed on the way, as AF 71.
  out.push_back(modem_to_isp("full camera configuration", 0x8000, d,
      "DE 01 00 00 68 02 9A 03 E4 04 08 03 10 90 1C 18 80 A3 05 20 05 28 AF 71 "
      "01 30 3C 3A 04 08 17 10 2D 40 0C 4A 0E 08 00 12 04 08 00 10 3B 1A 04 08 "
      "17 10 3B 4A 0E 08 01 12 04 08 01 10 3A 1A 04 08 17 10 3B 4A 0E 08 02 12 "
      "04 08 02 10 39 1A 04 08 17 10 3B 4A 0E 08 03 12 04 08 03 10 38 1A 04 08 "
      "17 10 3B 4A 0E 08 04 12 04 08 04 10 37 1A 04 08 17 10 3B 4A 0E 08 05 12 "
      "04 08 05 10 36 1A 04 08 17 10 3B 4A 0E 08 06 12 04 08 06 10 35 1A 04 08 "
      "17 10 3B 4A 0E 08 07 12 04 08 07 10 34 1A 04 08 17 10 3B 4A 0E 08 00 12 "
      "04 08 08 10 33 1A 04 08 17 10 3B 4A 0E 08 01 12 04 08 09 10 32 1A 04 08 "
      "17 10 3B 4A 0E 08 02 12 04 08 0A 10 31 1A 04 08 17 10 3B 4A 0E 08 03 12 "
      "04 08 0B 10 30 1A 04 08 17 10 3B 4A 0E 08 04 12 04 08 0C 10 2F 1A 04 08 "
      "17 10 3B 4A 0E 08 05 12 04 08 0D 10 2E 1A 04 08 17 10 3B 4A 0E 08 06 12 "
      "04 08 0E 10 2D 1A 04 08 17 10 3B 4A 0E 08 07 12 04 08 0F 10 2C 1A 04 08 "
      "17 10 3B 4A 0E 08 00 12 04 08 10 10 2B 1A 04 08 17 10 3B 4A 0E 08 01 12 "
      "04 08 11 10 2A 1A 04 08 17 10 3B 4A 0E 08 02 12 04 08 12 10 29 1A 04 08 "
      "17 10 3B 4A 0E 08 03 12 04 08 13 10 28 1A 04 08 17 10 3B 4A 0E 08 04 12 "
      "04 08 14 10 27 1A 04 08 17 10 3B 4A 0E 08 05 12 04 08 15 10 26 1A 04 08 "
      "17 10 3B 4A 0E 08 06 12 04 08 16 10 25 1A 04 08 17 10 3B 4A 0E 08 07 12 "
      "04 08 17 10 24 1A 04 08 17 10 3B 4A 0E 08 00 12 04 08 00 10 23 1A 04 08 "
      "17 10 3B 4A 0E 08 01 12 04 08 01 10 22 1A 04 08 17 10 3B 4A 0E 08 02 12 "
      "04 08 02 10 21 1A 04 08 17 10 3B 4A 0E 08 03 12 04 08 03 10 20 1A 04 08 "
      "17 10 3B 52 0E 08 00 12 04 08 00 10 00 1A 04 08 00 10 00 52 0E 08 07 12 "
      "04 08 0C 10 1E 1A 04 08 0D 10 00 58 01 60 01 6A 02 00 04 70 01 78 01 80 "
      "01 80 05 8A 01 06 08 5A 10 4B 18 01 90 01 00 98 01 FF FF FF FF 0F A0 01 "
      "00 A8 01 01 B2 01 0C 08 01 12 04 08 1E 10 04 18 01 20 02 BA 01 0F 08 80 "
      "DD FA FF FF FF FF FF FF 01 10 80 F5 24 C0 01 01 C8 01 00 D2 01 0A 08 01 "
      "10 01 18 0A 20 5F 28 00 D2 01 0C 08 04 10 00 18 E4 19 20 E8 20 28 01 12 "
      "00 AD"));
  return out;
}

// The two checks are independent. The reading side starts from the stored vector and not from what
// write produced, so a sender and a receiver that changed in the same way still fail.
TEST(WireVectors, SameBytesOnEveryProcessor) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // Compared as text, so a vector must be spelled as to_hex prints it: upper case with single
    // spaces. Where a vector runs over several string literals, each piece but the last ends in a
    // space.
    EXPECT_EQ(to_hex(r.write()), r.wire);
    // The stored vector decodes to the message that wrote it.
    EXPECT_EQ(to_hex(r.reencode(hex(r.wire))), to_hex(r.payload));
  }
}

// ---------------------------------------------------------------------------
// The camera configurations built field by field from the schema's own
// tables (field numbers and types typed from the definition, not from our
// .proto), with the values of the rows above: a field number swapped or
// shifted in the schema, in both the encoder and the decoder, fails here.

// A protobuf writer of its own: varints, keys, nested messages.
struct Pb {
  // The bytes written so far. The field methods return *this, so calls can be chained, and the
  // order of the calls is the order of the bytes.
  Bytes b;
  // Writes seven bits at a time, lowest first, with the top bit set while more follow. 3600 gives
  // 90 1C: the low seven bits are 10 hex, plus 80, and the rest is 28. The loop tests at its end,
  // so 0 still gives one byte.
  void varint(uint64_t v) {
    do {
      uint8_t c = v & 0x7F;
      v >>= 7;
      b.push_back(static_cast<uint8_t>(c | (v ? 0x80 : 0)));
    } while (v);
  }
  Pb& u(uint32_t field, uint64_t v) {
    varint(field << 3 | 0);
    varint(v);
    return *this;
  }
  // Widening to int64 first keeps the sign, as protobuf requires for int32: -1 becomes nine FF
  // bytes and 01. Going through uint32_t would give only five bytes.
  Pb& i32(uint32_t field, int32_t v) { return u(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  // The length is taken from the finished child, so m must be complete before it is passed in;
  // fields added to it afterwards are not seen here.
  Pb& msg(uint32_t field, const Pb& m) {
    varint(field << 3 | 2);
    varint(m.b.size());
    b.insert(b.end(), m.b.begin(), m.b.end());
    return *this;
  }
  // The elements follow one another under a single key and length, without keys of their own:
  // field 13 with {0, 4} gives 6A 02 00 04.
  Pb& packed(uint32_t field, std::initializer_list<uint32_t> vs) {
    Pb inner;
    for (uint32_t v : vs) inner.varint(v);
    return msg(field, inner);
  }
};

// zel_TimeOfDay: 1 hour, 2 minute.
Pb time_of_day(uint32_t h, uint32_t m) { return Pb{}.u(1, h).u(2, m); }
// zel_ScheduleEntry: 1 day, 2 start, 3 end.
Pb schedule(uint32_t day, uint32_t h0, uint32_t m0, uint32_t h1, uint32_t m1) {
  return Pb{}.u(1, day).msg(2, time_of_day(h0, m0)).msg(3, time_of_day(h1, m1));
}
// zel_PauseCameraConfig: 1 epoch int32, 2 duration.
Pb pause(int32_t epoch, uint32_t duration) { return Pb{}.i32(1, epoch).u(2, duration); }

TEST(WireVectors, CameraConfigurationFromTheSchemaTables) {
  // Modem2ISP member 51, zel_GetCameraConfigurationResponse.
  Pb cfg;
  // The fields go in ascending number, because nanopb writes them in that order and the result is
  // compared byte for byte. A valid message in another order would fail.
  cfg.u(1, 3).u(2, 3600).u(3, 86400).u(4, 5).u(5, 222).u(6, 60).msg(7, time_of_day(23, 45)).u(8, 12);
  // Must use the same formula as the loop in full_camera_configuration.
  for (uint32_t i = 0; i < 28; ++i) cfg.msg(9, schedule(i % 8, i % 24, 59 - i, 23, 59));
  cfg.msg(10, schedule(0, 0, 0, 0, 0)).msg(10, schedule(7, 12, 30, 13, 0));
  cfg.u(11, 1).u(12, 1).packed(13, {0, 4}).u(14, 1).u(15, 1).u(16, 640);
  cfg.msg(17, Pb{}.u(1, 90).u(2, 75).u(3, 1));  // zel_JpegQualityConfig
  // full_camera_configuration does not set fields 18, 20 and 25, yet they are on the wire as
  // zeros, so they have to be written here too.
  cfg.u(18, 0).u(19, 0xFFFFFFFFu).u(20, 0).u(21, 1);
  // zel_WarningLedConfig: 1 active, 2 zel_WarningLedDuration {1 duration,
  // 2 maxTimeMultiplicator}, 3 pattern, 4 closingMechanism.
  cfg.msg(22, Pb{}.u(1, 1).msg(2, Pb{}.u(1, 30).u(2, 4)).u(3, 1).u(4, 2));
  cfg.msg(23, pause(-86400, 604800)).u(24, 1).u(25, 0);
  // zel_BatteryProtection: 1 type, 2 enabled, 3 low, 4 high, 5 unit.
  cfg.msg(26, Pb{}.u(1, 1).u(2, 1).u(3, 10).u(4, 95).u(5, 0));
  cfg.msg(26, Pb{}.u(1, 4).u(2, 0).u(3, 3300).u(4, 4200).u(5, 1));
  Pb modem;
  // Member 51 as a nested message has the key 51 * 8 + 2 = 410, written 9A 03, the first payload
  // bytes of the full configuration row.
  modem.msg(51, cfg);

  zel_Modem2ISP d = full_camera_configuration();
  EXPECT_EQ(to_hex(encode(d)), to_hex(modem.b));
  // And the other way: the schema's bytes decode to the same fields.
  zel_Modem2ISP back = zel_Modem2ISP_init_zero;
  const char* err = nullptr;
  ASSERT_TRUE(zel_decode(modem.b.data(), modem.b.size(), &back, &err)) << err;
  // The round trip alone does not tell which struct member held a value. The checks below read
  // some by name, with differing values such as 3600 and 86400 for the two neighbouring delays.
  EXPECT_EQ(to_hex(encode(back)), to_hex(modem.b));
  EXPECT_EQ(back.payload.get_camera_configuration_response.detectionDelay, 3600u);
  EXPECT_EQ(back.payload.get_camera_configuration_response.timelapseDelay, 86400u);
  EXPECT_EQ(back.payload.get_camera_configuration_response.temperatureUnit, 1u);
  EXPECT_EQ(back.payload.get_camera_configuration_response.wdLEDStatus, 0u);

  // ISP2MCU member 42, zel_SetCameraConfigurationRequest: 1 captureMode,
  // 2 detectionDelay, 3 timelapseDelay, 4 syncTime, 5 syncFrequency,
  // 6 powerSources (two), 7 pauseCameraConfig.
  Pb set;
  // The request has its own numbering: syncTime is 4 here and 7 in the response, pauseCameraConfig
  // 7 and not 23. The nested messages themselves are the same, so the helpers are shared.
  set.u(1, 2).u(2, 30).u(3, 900).msg(4, time_of_day(6, 15)).u(5, 4).packed(6, {1, 3}).msg(7, pause(1700000000, 3600));
  Pb isp;
  isp.msg(42, set);
  zel_ISP2MCU a = zel_ISP2MCU_init_zero;
  a.which_payload = zel_ISP2MCU_set_camera_configuration_request_tag;
  auto& r = a.payload.set_camera_configuration_request;
  r.captureMode = 2;
  r.detectionDelay = 30;
  r.timelapseDelay = 900;
  r.syncTime = {6, 15};
  r.syncFrequency = 4;
  r.powerSources[0] = 1;
  r.powerSources[1] = 3;
  r.pauseCameraConfig = {1700000000, 3600};
  // This member is checked in the encoding direction only.
  EXPECT_EQ(to_hex(encode(a)), to_hex(isp.b));
}

}  // namespace
