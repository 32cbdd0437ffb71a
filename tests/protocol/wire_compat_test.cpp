// Our nanopb encoding of every member against protoc's code of the same
// zel.proto (python3-protobuf), both ways; and the realistic maximum of
// every member within its direction's frame limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/proc.h"
#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"
#include "tests/protocol/frame_test_util.h"
#include "tests/protocol/samples.h"
#include "tests/support/test_support.h"

namespace {

using namespace zeltest;

// message is the direction's name as text. It goes into the script's input and also picks the
// decoder in reencode, so both sides must spell it alike.
struct Encoded {
  std::string message;
  pb_size_t tag;
  bool full;
  Bytes bytes;
};

// Returns void because gtest's fatal assertions need that. A failed ASSERT leaves this function
// only: every_member goes on with the next direction, and the list is short by the entries not
// reached.
template <typename M>
void encode_all(zel_direction d, const char* name, std::vector<Encoded>* out) {
  for (const auto& e : zel_tags(d)) {
    for (bool full : {false, true}) {
      M m;
      ASSERT_TRUE(sample(&m, e.tag, full)) << e.name;
      uint8_t buf[4096];
      const char* err = nullptr;
      ssize_t n = zel_encode(m, buf, sizeof buf, &err);
      ASSERT_GE(n, 0) << e.name << ": " << err;
      out->push_back({name, e.tag, full, Bytes(buf, buf + n)});
    }
  }
}

std::vector<Encoded> every_member() {
  std::vector<Encoded> all;
  encode_all<zel_ISP2MCU>(zel_direction::isp2mcu, "ISP2MCU", &all);
  encode_all<zel_MCU2ISP>(zel_direction::mcu2isp, "MCU2ISP", &all);
  encode_all<zel_ISP2Modem>(zel_direction::isp2modem, "ISP2Modem", &all);
  encode_all<zel_Modem2ISP>(zel_direction::modem2isp, "Modem2ISP", &all);
  return all;
}

// A failure comes back as text such as "decode: ..." in place of hex, so the caller's comparison
// fails and prints the reason.
template <typename M>
std::string reencode(const Bytes& b) {
  M m;
  const char* err = nullptr;
  if (!zel_decode(b.data(), b.size(), &m, &err)) return std::string("decode: ") + err;
  uint8_t buf[4096];
  ssize_t n = zel_encode(m, buf, sizeof buf, &err);
  if (n < 0) return std::string("encode: ") + err;
  return to_hex(Bytes(buf, buf + n));
}

// Any name other than the first three is taken as Modem2ISP.
std::string reencode(const std::string& message, const Bytes& b) {
  if (message == "ISP2MCU") return reencode<zel_ISP2MCU>(b);
  if (message == "MCU2ISP") return reencode<zel_MCU2ISP>(b);
  if (message == "ISP2Modem") return reencode<zel_ISP2Modem>(b);
  return reencode<zel_Modem2ISP>(b);
}

TEST(WireCompat, EveryMemberMatchesProtoc) {
  testsupport::TempDeviceRoot dr;  // a world for the child
  const char* pb2 = std::getenv("ZEL_PB2_DIR");
  const char* python = std::getenv("ZEL_PYTHON");
  // Both variables are required: without them the test fails, it is not skipped.
  ASSERT_NE(pb2, nullptr);
  ASSERT_NE(python, nullptr);
  std::vector<Encoded> all = every_member();
  std::string input;
  for (const auto& e : all) {
    std::string h;
    for (uint8_t b : e.bytes) {
      char t[3];
      std::snprintf(t, sizeof t, "%02x", b);
      h += t;
    }
    // One line per encoding, split by spaces: D2 07 00 under member 122 of ISP2MCU becomes
    // "ISP2MCU 122 d20700".
    input += e.message + " " + std::to_string(e.tag) + " " + (h.empty() ? "-" : h) + "\n";
  }
  // An empty hex field is written as "-"; the script takes it as no bytes.
  std::string out;
  platform::SpawnOptions opt;
  // Holds a bare pointer into input, so input must stay alive and unchanged until spawn_argv
  // returns.
  opt.stdin_data = input.c_str();
  opt.out = &out;
  int st = platform::spawn_argv({python, testsupport::source_path("tests/protocol/wire_check.py"), pb2}, opt);
  ASSERT_TRUE(platform::exited_ok(st)) << out;

  std::istringstream lines(out);
  std::string line;
  size_t ok = 0, reverse = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kind, message, rest;
    f >> kind >> message >> rest;
    if (kind == "ok") {
      ++ok;
    } else if (kind == "py") {
      ++reverse;
      Bytes b;
      // Reads two hex digits per byte; the bound i + 1 leaves out a lone last digit instead of
      // reading past the end.
      for (size_t i = 0; i + 1 < rest.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(rest.substr(i, 2), nullptr, 16)));
      EXPECT_EQ(reencode(message, b), to_hex(b)) << line;
    } else {
      ADD_FAILURE() << line;
    }
  }
  // Counting the ok lines catches a script that exits cleanly but skipped some of the encodings.
  EXPECT_EQ(ok, all.size()) << out;
  EXPECT_GE(reverse, 5u);
}

TEST(WireCompat, RealisticMaximaFitTheirLinks) {
  for (const auto& e : every_member()) {
    SCOPED_TRACE(e.message + " " + std::to_string(e.tag) + (e.full ? " full" : ""));
    // The limit is for the encoded message before framing, so stuffing is not counted here. The
    // round trip below shows that the largest samples also survive our own decoder.
    size_t limit = e.message == "ISP2MCU"     ? ZEL_ENC_CAMHUB_MCU
                   : e.message == "MCU2ISP"   ? ZEL_MCU_READ_LIMIT
                   : e.message == "ISP2Modem" ? ZEL_UPLINK_RX_PAYLOAD_MAX
                                              : ZEL_UPLINK_TX_PAYLOAD_MAX;
    EXPECT_LE(e.bytes.size(), limit);
    EXPECT_EQ(reencode(e.message, e.bytes), to_hex(e.bytes));
  }
}

}  // namespace
