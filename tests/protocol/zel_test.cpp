// The zel schema as nanopb generates it: tag names, the secret member and
// the encodings and rejections the links rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "protocol/zel.h"
#include "tests/protocol/frame_test_util.h"

namespace {

using namespace zeltest;

// The numbers are typed in by hand, so a member that is renumbered or renamed in the schema fails
// here.
TEST(ZelTags, NamesComeFromTheSchema) {
  EXPECT_STREQ(zel_tag_name(zel_direction::isp2mcu, 92), "zel_ISP2MCU_timelapse_response_tag");
  EXPECT_STREQ(zel_tag_name(zel_direction::mcu2isp, 82), "zel_MCU2ISP_timelapse_request_tag");
  EXPECT_STREQ(zel_tag_name(zel_direction::isp2modem, 201), "zel_ISP2Modem_get_crypto_password_request_tag");
  EXPECT_STREQ(zel_tag_name(zel_direction::modem2isp, 211), "zel_Modem2ISP_get_crypto_password_response_tag");
  EXPECT_STREQ(zel_tag_name(zel_direction::isp2mcu, 62), "UNKNOWN");  // reserved
  EXPECT_STREQ(zel_tag_name(zel_direction::modem2isp, 0), "UNKNOWN");
  // Members per direction, in the order of the loop below. A member added to the schema or taken
  // out changes its direction's count.
  const size_t counts[] = {21, 21, 15, 15};
  int i = 0;
  for (auto d : {zel_direction::isp2mcu, zel_direction::mcu2isp, zel_direction::isp2modem,
                 zel_direction::modem2isp}) {
    auto tags = zel_tags(d);
    EXPECT_EQ(tags.size(), counts[i++]);
    // Strictly ascending, which also rules out a tag listed twice.
    for (size_t k = 1; k < tags.size(); ++k) EXPECT_LT(tags[k - 1].tag, tags[k].tag);
  }
}

TEST(ZelTags, OnlyThePasswordIsSecret) {
  for (auto d : {zel_direction::isp2mcu, zel_direction::mcu2isp, zel_direction::isp2modem,
                 zel_direction::modem2isp})
    for (const auto& e : zel_tags(d))
      EXPECT_EQ(zel_frame_is_secret(d, e.tag),
                d == zel_direction::modem2isp && e.tag == zel_Modem2ISP_get_crypto_password_response_tag)
          << e.name;
  // The key 9A 0D is 1690, which is 211 * 8 + 2. The same bytes are then tried as another
  // direction: the verdict depends on direction and member together.
  Bytes secret = hex("9A 0D 03 0A 01 41");  // member 211, password "A"
  EXPECT_TRUE(zel_payload_is_secret(zel_direction::modem2isp, secret.data(), secret.size()));
  EXPECT_FALSE(zel_payload_is_secret(zel_direction::mcu2isp, secret.data(), secret.size()));
  Bytes other = hex("0A 00");
  EXPECT_FALSE(zel_payload_is_secret(zel_direction::modem2isp, other.data(), other.size()));
  EXPECT_FALSE(zel_payload_is_secret(zel_direction::modem2isp, nullptr, 0));
  // Member 1 claims five bytes but one follows. A payload that cannot be parsed counts as secret,
  // although a well-formed member 1 does not; an empty payload is not secret.
  Bytes broken = hex("0A 05 01");
  EXPECT_TRUE(zel_payload_is_secret(zel_direction::modem2isp, broken.data(), broken.size()));
}

template <typename M>
std::string enc(const M& m) {
  uint8_t buf[3000];
  const char* err = nullptr;
  ssize_t n = zel_encode(m, buf, sizeof buf, &err);
  EXPECT_GE(n, 0) << err;
  return to_hex(Bytes(buf, buf + (n < 0 ? 0 : n)));
}

TEST(ZelSchema, Encodings) {
  zel_ISP2MCU m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_get_rtc_date_time_request_tag;
  // A member without fields still leaves its key and a length of 0, so the receiver can tell which
  // one was sent.
  EXPECT_EQ(enc(m), "D2 07 00");

  m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_set_status_led_request_tag;
  m.payload.set_status_led_request.colour = zel_LedColour_LED_GREEN;
  EXPECT_EQ(enc(m), "8A 0A 02 08 02");
  // blinkPeriodMs is optional and stays off the wire until its has_ flag is set. 500 is then
  // written as F4 03, and the length grows from 2 to 5.
  m.payload.set_status_led_request.has_blinkPeriodMs = true;
  m.payload.set_status_led_request.blinkPeriodMs = 500;
  EXPECT_EQ(enc(m), "8A 0A 05 08 02 10 F4 03");

  // powerSources: always a packed pair, also 0, 0; required fields also when 0.
  m = zel_ISP2MCU_init_zero;
  m.which_payload = zel_ISP2MCU_set_camera_configuration_request_tag;
  EXPECT_EQ(enc(m), "D2 02 18 08 00 10 00 18 00 22 04 08 00 10 00 28 00 32 02 00 00 3A 04 08 00 10 00");

  // Signed epochs.
  zel_Modem2ISP r = zel_Modem2ISP_init_zero;
  r.which_payload = zel_Modem2ISP_set_rtc_date_time_request_tag;
  r.payload.set_rtc_date_time_request = {true, -1};
  EXPECT_EQ(enc(r), "CA 07 0D 08 01 10 FF FF FF FF FF FF FF FF FF 01");
}

TEST(ZelSchema, DecodeRejections) {
  struct Row {
    const char* name;
    const char* payload;  // a zel_MCU2ISP
    bool ok;
    pb_size_t tag;
  };
  // The lengths are worked out by hand: 32 characters (20) plus the field's key and length make 34
  // (22). The accepted string below has 31 (1F) and 33 (21). The rows keep pointers into both
  // strings, so these must outlive the table.
  std::string long_version = "DA 00 22 0A 20";
  for (int i = 0; i < 32; ++i) long_version += " 41";
  std::string max_version = "DA 00 21 0A 1F";
  for (int i = 0; i < 31; ++i) max_version += " 41";
  // An unknown member is no error: decoding succeeds and which_payload stays 0. A missing required
  // field or a length beyond the end fails.
  const Row rows[] = {
      {"pir result present", "DA 05 02 08 00", true, 91},
      {"pir result missing (required)", "DA 05 00", false, 0},
      {"version of 31 characters", max_version.c_str(), true, 11},
      {"version of 32 characters", long_version.c_str(), false, 0},
      {"unknown member", "FA 3E 00", true, 0},
      {"truncated length", "DA 05 05 08", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes p = hex(row.payload);
    const char* err = nullptr;
    zel_MCU2ISP m;
    bool ok = zel_decode(p.data(), p.size(), &m, &err);
    EXPECT_EQ(ok, row.ok) << (err ? err : "");
    if (ok) {
      EXPECT_EQ(m.which_payload, row.tag);
    } else {
      ASSERT_NE(err, nullptr);
    }
  }
}

// A configuration response whose powerSources count is 1, 2 or 3.
Bytes config_with_power_sources(int count) {
  // powerSources has no count member in the struct, so the encoder cannot be made to write one or
  // three elements. A valid message is encoded and its bytes are edited instead.
  zel_Modem2ISP r = zel_Modem2ISP_init_zero;
  r.which_payload = zel_Modem2ISP_get_camera_configuration_response_tag;
  uint8_t buf[3000];
  const char* err;
  ssize_t n = zel_encode(r, buf, sizeof buf, &err);
  Bytes b(buf, buf + n);
  // Field 13 (packed) is "6A 02 00 00"; rewrite it with `count` elements.
  std::string h = to_hex(b);
  // With every other field zero or empty, the first match is field 13. A value set in r could move
  // or hide the pattern.
  size_t at = h.find("6A 02 00 00");
  EXPECT_NE(at, std::string::npos);
  std::string field = "6A 0" + std::to_string(count);
  for (int i = 0; i < count; ++i) field += " 00";
  // 11 is the length in characters of "6A 02 00 00". The one-digit count in field limits this
  // helper to 9 elements.
  h.replace(at, 11, field);
  Bytes inner = hex(h.c_str());
  // Fix the member's length (byte 2, one-byte length).
  inner[2] = static_cast<uint8_t>(inner.size() - 3);
  return inner;
}

TEST(ZelSchema, PirResultDefaultsToOne) {
  // init_default fills in the schema's default values, where init_zero would leave result at 0.
  zel_SetPirConfigurationResponse r = zel_SetPirConfigurationResponse_init_default;
  EXPECT_EQ(r.result, 1u);
}

TEST(ZelSchema, FixedCountPairs) {
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    Bytes p = config_with_power_sources(count);
    zel_Modem2ISP m;
    const char* err = nullptr;
    // Both too few and too many elements must be refused; a pair is the one length that decodes.
    EXPECT_EQ(zel_decode(p.data(), p.size(), &m, &err), count == 2) << (err ? err : "");
  }
}

TEST(ZelSchema, RepeatedOverMaximumCountFailsToDecode) {
  // Fuel gauge response with 7 batteries (at most 6).
  std::string h = "BA 04 00 08 01 10 00";
  // Counts the member's bytes along with h: 4 for the two leading fields and 10 per battery, so 74
  // with seven. Still below 128, so it fits the one length byte patched in at p[2].
  int n = 4;
  for (int i = 0; i < 7; ++i) {
    h += " 1A 08 08 00 10 00 18 00 20 00";
    n += 10;
  }
  Bytes p = hex(h.c_str());
  p[2] = static_cast<uint8_t>(n);
  zel_MCU2ISP m;
  const char* err = nullptr;
  EXPECT_FALSE(zel_decode(p.data(), p.size(), &m, &err));
  // Cuts off exactly the last battery and lowers the length to 64. The same bytes then decode, so
  // it was the seventh element and not a mistake in the hand-made message that failed above.
  p.resize(p.size() - 10);
  p[2] = static_cast<uint8_t>(n - 10);
  EXPECT_TRUE(zel_decode(p.data(), p.size(), &m, &err)) << err;
  EXPECT_EQ(m.payload.get_fuel_gauge_value_response.batteries_count, 6);
}

}  // namespace
