// The ISP link port on a pseudo-terminal with the frame-level ISP peer on
// the other end: frames byte for byte, stuffing, the receiver, resends on
// the device clock and the device version query.
#include <sys/resource.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "protocol/uplink_frame.h"
#include "tests/support/isp_peer.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/config/config.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/link/device_version.h"
#include "uplinkd/link/notify.h"
#include "uplinkd/link/uart.h"
#include "uplinkd/link/zel_codec.h"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

std::string show(const Bytes& b) {
  std::string s;
  char x[4];
  for (auto v : b) {
    std::snprintf(x, sizeof x, "%02X ", v);
    s += x;
  }
  return s;
}

// A whole frame as the ISP writes it, around an encoded payload.
Bytes isp_frame(const Bytes& payload) {
  Bytes out(zel_stuffed_max(payload.size()));
  ssize_t n = zel_isp_frame(zel_link::modem, payload.data(), payload.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Bytes isp_frame(const zel_ISP2Modem& m) {
  std::uint8_t enc[256];
  const char* err = nullptr;
  ssize_t n = zel_encode(m, enc, sizeof enc, &err);
  return isp_frame(Bytes(enc, enc + (n > 0 ? n : 0)));
}

zel_ISP2Modem version_answer(const char* isp, const char* mcu) {
  zel_ISP2Modem m{};
  m.which_payload = zel_ISP2Modem_get_device_version_response_tag;
  std::snprintf(m.payload.get_device_version_response.ispVersion, 32, "%s", isp);
  std::snprintf(m.payload.get_device_version_response.mcuVersion, 32, "%s", mcu);
  return m;
}

// A record that notes the MCU texts of the version answers it is handed.
std::vector<std::string> g_seen;
void note_version(const zel_ISP2Modem* m, std::size_t, std::uint8_t) {
  g_seen.push_back(m->payload.get_device_version_response.mcuVersion);
}
binding_t g_noter;

int g_status = 1;
int g_bars = 3;

// The port open on a pty with the ISP peer at its far end; the test thread
// plays the daemon's main thread (pump).
class Link : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    modemsim::reset();
    config_resetForTest();
    config_setDefaults();
    bindings_reset();
    g_seen.clear();
    ASSERT_EQ(isp.open(), 0);
    ASSERT_EQ(uart_open(), 0);
    ASSERT_GE(uart_getFd(), 1);
    registerHandlers(getZelCodec(), getLinkIoTable());
  }
  void TearDown() override {
    uart_close();
    bindings_testSeam() = {};
    RootTest::TearDown();
  }
  // Runs the task list until pred holds (real-time bound, generous).
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      taskList_runAll();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // Runs the list a few times (sends what is queued).
  void pump(int passes = 3) {
    for (int i = 0; i < passes; ++i) taskList_runAll();
  }
  testsupport::IspPeer isp;
};

// Must stay the first test of the program: the frame counter starts fresh.
TEST_F(Link, GoldenFramesByteForByte) {
  ASSERT_EQ(binding_request(kBindDeviceVersion), 0);
  pump();
  Bytes first = isp.read_bytes(11, 2s);
  EXPECT_EQ(first, hex("DE 01 00 00 02 00 0A 00 F3 00 AD")) << show(first);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(binding_request(kBindDeviceModel), 0);
    pump();
    zel_Modem2ISP m{};
    ASSERT_TRUE(isp.receive(&m, 2s));
  }
  bindings_testSeam().serverSync_getSyncStatus = [] { return g_status; };
  bindings_testSeam().cell_getSignalBars = [] { return g_bars; };
  ASSERT_EQ(binding_request(kBindSyncStatus), 0);
  pump();
  Bytes status = isp.read_bytes(16, 2s);
  EXPECT_EQ(status, hex("DE 01 05 00 07 00 EA 08 04 08 01 10 03 E1 00 AD")) << show(status);
  bindings_testSeam() = {};
}

TEST_F(Link, StuffingTable) {
  struct {
    const char* frame;
    const char* wire;
  } cases[] = {
      {"", "DE AD"},
      {"01 02 03", "DE 01 02 03 AD"},
      {"DE", "DE AF 71 AD"},
      {"AD", "DE AF 02 AD"},
      {"AF", "DE AF 00 AD"},
      // header, length, payload and check bytes are all stuffed
      {"01 DE 00 AD 00 AF AF DE AD", "DE 01 AF 71 00 AF 02 00 AF 00 AF 00 AF 71 AF 02 AD"},
  };
  for (auto k : cases) {
    Bytes f = hex(k.frame);
    Bytes want = hex(k.wire);
    f.reserve(1);
    ASSERT_TRUE(uart_getPort()->send(0, f.data(), static_cast<std::uint16_t>(f.size()))) << k.frame;
    Bytes got = isp.read_bytes(want.size() + 4, 300ms);
    EXPECT_EQ(got, want) << k.frame << " -> " << show(got);
  }
}

TEST_F(Link, PayloadBytesDeAdAfComeBackUnchanged) {
  // Fields of the camera configuration that encode as DE, AD and AF.
  config_update([](config_t& c) {
    c.multiShot = 0xDE;
    c.smallPicWidth = 0xAD;
    c.sensitivity.medium = 0xAF;
  });
  ASSERT_EQ(binding_request(kBindCameraConfiguration), 0);
  pump();
  zel_Modem2ISP m{};
  ASSERT_TRUE(isp.receive(&m, 2s));
  ASSERT_EQ(m.which_payload, zel_Modem2ISP_get_camera_configuration_response_tag);
  EXPECT_EQ(m.payload.get_camera_configuration_response.multishot, 0xDEu);
  EXPECT_EQ(m.payload.get_camera_configuration_response.smallPicWidth, 0xADu);
  EXPECT_EQ(m.payload.get_camera_configuration_response.pirSensitivity, 0xAFu);
  // And the other way: a received frame holding them is unstuffed.
  g_noter.handler = note_version;
  ASSERT_TRUE(tarnlib_subscribe(kIdxDeviceVersion, &g_noter));
  ASSERT_TRUE(isp.send(version_answer("x", "\xDE\xAD\xAF")));
  ASSERT_TRUE(pump_until([] { return !g_seen.empty(); }));
  EXPECT_EQ(g_seen[0], "\xDE\xAD\xAF");
}

TEST_F(Link, ControlBytesPassThePtyUntouched) {
  const Bytes control = {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1C, 0x7F};
  ASSERT_TRUE(uart_getPort()->sendAll(0, control.data(), static_cast<std::uint16_t>(control.size())));
  EXPECT_EQ(isp.read_bytes(control.size() + 2, 300ms), control);
  g_noter.handler = note_version;
  ASSERT_TRUE(tarnlib_subscribe(kIdxDeviceVersion, &g_noter));
  ASSERT_TRUE(isp.send(version_answer("x", "\x11\x13\r\n\x03")));
  ASSERT_TRUE(pump_until([] { return !g_seen.empty(); }));
  EXPECT_EQ(g_seen[0], "\x11\x13\r\n\x03");
}

TEST_F(Link, ThreeFramesInOneReadAreHandedOverOneAtATime) {
  g_noter.handler = note_version;
  ASSERT_TRUE(tarnlib_subscribe(kIdxDeviceVersion, &g_noter));
  Bytes all;
  for (const char* t : {"one", "two", "three"}) {
    Bytes f = isp_frame(version_answer("isp", t));
    all.insert(all.end(), f.begin(), f.end());
  }
  all.resize(600, 0x55);  // garbage up to 600 bytes, in the same write
  ASSERT_TRUE(isp.send_bytes(all));
  ASSERT_TRUE(pump_until([] { return g_seen.size() >= 3; }));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(Link, ResendsOnTheDeviceClockUntilAcknowledged) {
  // Record 2 (camera status request), 5000 ms: one send and five resends.
  tarnlib_resend* t = binding_timer(kBindCameraStatus);
  ASSERT_EQ(notify_init(binding_record(kBindCameraStatus), kIdxCameraStatus, t, 5000), 0);
  auto sends_after = [&](int advances) {
    int n = 0;
    zel_Modem2ISP m{};
    for (int i = 0; i <= advances; ++i) {
      if (i > 0) tarnlib_clockAdvance(5001);
      pump();
      while (isp.receive(&m, 100ms)) {
        EXPECT_EQ(m.which_payload, zel_Modem2ISP_get_camera_status_request_tag);
        ++n;
      }
    }
    return n;
  };
  ASSERT_EQ(binding_request(kBindCameraStatus), 0);
  EXPECT_EQ(sends_after(9), 6);
  EXPECT_FALSE(t->timer.running.load());
  // Less than a period: nothing more.
  ASSERT_EQ(binding_request(kBindCameraStatus), 0);
  tarnlib_clockAdvance(4000);
  EXPECT_EQ(sends_after(0), 1);
  // The answer stops it: one send and no resend.
  zel_ISP2Modem a{};
  a.which_payload = zel_ISP2Modem_get_camera_status_response_tag;
  ASSERT_TRUE(isp.send(a));
  ASSERT_TRUE(pump_until([] { return binding_acknowledged(kBindCameraStatus); }));
  EXPECT_EQ(sends_after(3), 0);
  EXPECT_FALSE(t->timer.running.load());
  EXPECT_EQ(t->left.load(), kNotifyTries);
}

TEST_F(Link, ClosingPeerIsWaitedOutWithoutSpinning) {
  isp.close();
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(1s);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  double cpu = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.3) << "the receive thread spins on a closed peer";
  EXPECT_EQ(log_count("WARNING: uart: ISP link: no peer on the port"), 1);
  // Sending to a gone peer reports false and frees the transmit area.
  std::uint8_t f[] = {1, 2, 3};
  EXPECT_FALSE(uart_getPort()->send(0, f, sizeof f));
  std::uint8_t* buf = nullptr;
  std::uint16_t cap = 0;
  EXPECT_TRUE(uart_getPort()->getTxBuffer(0, &buf, &cap));
  EXPECT_EQ(cap, ZEL_UPLINK_TX_AREA);
  EXPECT_FALSE(uart_getPort()->getTxBuffer(0, &buf, &cap));
  uart_resetAreas();
  // Closing does not hang.
  auto t0 = std::chrono::steady_clock::now();
  uart_close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(uart_getFd(), -1);
}

TEST_F(Link, CloseReturnsWhileIdle) {
  auto t0 = std::chrono::steady_clock::now();
  uart_close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  std::uint8_t f[] = {1};
  EXPECT_FALSE(uart_getPort()->send(0, f, 1));
}

TEST_F(Link, OpenFailureLeavesNoDescriptor) {
  uart_close();
  modemsim::fail_call("Ql_UART_Open", 1, -3);
  EXPECT_EQ(uart_open(), 19);
  EXPECT_EQ(uart_getFd(), -1);
  EXPECT_EQ(log_count("ERROR: uart: Fail to open ISP uart port. Result -3 "), 1);
}

// ---- the device version query (its own program run, at SIM_SPEED 2) ----

class DeviceVersion : public Link {
 protected:
  void SetUp() override {
    Link::SetUp();
    ASSERT_EQ(getDeviceVersion_subscribe(), 0);
  }
  // Runs a query on another thread while this one pumps the link and lets
  // `answer` react to each request the peer sees. The query's result.
  int run(const std::function<void(int request)>& answer, int* requests, std::int64_t* deviceMs) {
    std::atomic<int> rc{-1};
    std::atomic<bool> done{false};
    std::int64_t t0 = platform::mono_ms();
    std::thread q([&] {
      rc = getDeviceVersion();
      done = true;
    });
    *requests = 0;
    while (!done.load()) {
      taskList_runAll();
      zel_Modem2ISP m{};
      if (isp.receive(&m, 5ms)) {
        EXPECT_EQ(m.which_payload, zel_Modem2ISP_get_device_version_request_tag);
        answer(++*requests);
      }
    }
    q.join();
    *deviceMs = platform::mono_ms() - t0;
    return rc.load();
  }
};

TEST_F(DeviceVersion, NoAnswerSendsFourTimesInAboutFourSeconds) {
  int requests = 0;
  std::int64_t ms = 0;
  EXPECT_EQ(run([](int) {}, &requests, &ms), 70);
  EXPECT_EQ(requests, 4);
  EXPECT_GE(ms, 3900);
  EXPECT_FALSE(getDeviceVersion_received());
}

TEST_F(DeviceVersion, LateAnswerEndsTheQuery) {
  int requests = 0;
  std::int64_t ms = 0;
  auto answer = [&](int n) {
    if (n == 2) {
      ASSERT_TRUE(isp.send(version_answer("2.1.0-3\r\n\x01", "M1.4")));
    }
  };
  EXPECT_EQ(run(answer, &requests, &ms), 0);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(getDeviceVersion_isp(), "2.1.0-3");
  EXPECT_EQ(getDeviceVersion_mcu(), "M1.4");
}

TEST_F(DeviceVersion, BusyQueryGivesOne) {
  std::atomic<int> second{-1};
  std::thread other;
  int requests = 0;
  std::int64_t ms = 0;
  auto answer = [&](int n) {
    // A second query starts while the first is still asking.
    if (n == 1) other = std::thread([&] { second = getDeviceVersion(); });
  };
  EXPECT_EQ(run(answer, &requests, &ms), 70);
  other.join();
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(requests, 4);
}

TEST_F(DeviceVersion, EmptyVersionTextsAreLogged) {
  getDeviceVersion_store("", std::string(300, 'm').c_str());
  EXPECT_EQ(log_count("ERROR: getDeviceVersion: ISP running version is invalid: 0"), 1);
  EXPECT_EQ(log_count("ERROR: getDeviceVersion: MCU running version is invalid: 300"), 1);
  EXPECT_EQ(getDeviceVersion_mcu(), std::string(255, 'm'));
}

}  // namespace
