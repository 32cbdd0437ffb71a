/*
 * Checks the simulated MCU at three depths: its frame parser and frame builder on plain byte
 * vectors, the simulator inside the test through SimFixture, and the mcusim program as a child
 * process. In the middle group, text commands set values or arm faults, the test sends requests as
 * the ISP, and what comes back is decoded by the ISP's own reader. That reader gives 0 for a
 * message, 1 for a refused frame with its reason, and -1 when nothing arrives in time. The program
 * tests use the control socket, the tty link and the files in the world folder instead.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/serial.h"
#include "protocol/link_frame.h"
#include "sim/common/control.h"
#include "sim/mcu/frame.h"
#include "sim/mcu/sim.h"
#include "tests/sim/mcu/mcu_fixture.h"
#include "tests/support/test_support.h"

namespace {

using simmcu::Bytes;
using testsupport::TempDeviceRoot;

// ------------------------------------------------------------ frame level

std::vector<simmcu::RxFrame> parse(const Bytes& in) {
  // feed() turns true when a frame ends, whole or broken, and frame() is read before the next byte
  // goes in. Bytes of a frame that has not ended by the end of the input give no entry.
  simmcu::FrameParser p;
  std::vector<simmcu::RxFrame> out;
  for (auto b : in) {
    if (p.feed(b)) out.push_back(p.frame());
  }
  return out;
}

TEST(McuFrame, ReadsIspFramesByPosition) {
  // watchdog_notification_request as wdmd sends it; set_pir_configuration
  // with sensitivity 173 (a stuffed payload byte).
  auto f = parse({0x11, 0xDE, 0x01, 0x00, 0x00, 0x03, 0x00, 0xBA, 0x06, 0x00, 0x00, 0x3C, 0xAD});
  // The leading 0x11 lies before the start byte and is skipped. The check byte makes the sum after
  // the start byte come to 0 modulo 256: 01+03+BA+06 is C4, and C4+3C is 100 hex.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].good);
  EXPECT_EQ(f[0].payload, (Bytes{0xBA, 0x06, 0x00}));
  f = parse({0xDE, 0x01, 0x00, 0x00, 0x06, 0x00, 0x8A, 0x05, 0x03, 0x08, 0xAF, 0x02, 0x01, 0x00, 0xB1, 0xAD});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].good);
  // On the wire AF 02 stands for the single payload byte AD, which would otherwise read as the
  // stop byte. Length and checksum count the unstuffed bytes: six of them, and
  // 01+06+8A+05+03+08+AD+01 is 14F hex, which B1 brings to 200.
  EXPECT_EQ(f[0].payload, (Bytes{0x8A, 0x05, 0x03, 0x08, 0xAD, 0x01}));
}

TEST(McuFrame, RefusesBrokenFramesAndFindsTheNext) {
  // The smallest whole frame: length 0 and no payload, so the check byte is FF, since 01+FF is 100
  // hex.
  const Bytes good = {0xDE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xAD};
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  } cases[] = {
      {"checksum", {0xDE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0xAD}, "checksum"},
      {"stop", {0xDE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xAC}, "stop byte ac"},
      {"cut in payload", {0xDE, 0x01, 0x00, 0x00, 0x05, 0x00, 0x0A}, "cut short by a start byte"},
      {"cut before stop", {0xDE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, "stop byte missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.in;
    // The good frame follows directly, so in the two cut cases its start byte is what reveals the
    // damage. The parser has to report the broken frame and still use that same byte to open the
    // next one; dropping it would lose the good frame.
    in.insert(in.end(), good.begin(), good.end());
    auto f = parse(in);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_FALSE(f[0].good);
    EXPECT_EQ(f[0].error, c.error);
    EXPECT_TRUE(f[1].good);
  }
}

// The ISP's reader (camhub's) takes every style the simulator writes.
struct MemSource {
  Bytes data;
  std::size_t pos = 1;  // after the start byte
  // The callback keeps a pointer to this object, so the MemSource must outlive the read. It
  // returns 1 with a byte, or 0 once the data is used up.
  zel_byte_source src() {
    return {[](void* ctx, uint8_t* b) -> int {
              auto* m = static_cast<MemSource*>(ctx);
              if (m->pos >= m->data.size()) return 0;
              *b = m->data[m->pos++];
              return 1;
            },
            this};
  }
};

TEST(McuFrame, TheIspReaderTakesEveryStyle) {
  zel_MCU2ISP msg = zel_MCU2ISP_init_zero;
  msg.which_payload = zel_MCU2ISP_get_rtc_date_time_response_tag;
  msg.payload.get_rtc_date_time_response.isValid = true;
  msg.payload.get_rtc_date_time_response.epoch = 0x7FDEADAF;  // bytes that need stuffing
  std::uint8_t enc[64];
  const char* err = nullptr;
  ssize_t n = zel_encode(msg, enc, sizeof enc, &err);
  // A failed encode must stop the test here, because n is the end of the range copied from enc
  // below.
  ASSERT_GT(n, 0);
  Bytes payload(enc, enc + n);
  // Two places for the length times two orders of the check bytes make four styles, and the
  // payload has to come through each of them unchanged.
  for (bool at5 : {false, true}) {
    for (auto order : {simmcu::CheckOrder::ZeroFirst, simmcu::CheckOrder::ChecksumFirst}) {
      simmcu::FrameStyle st;
      st.length_in_offset5 = at5;
      st.check = order;
      MemSource m{simmcu::build_frame(payload, st)};
      zel_MCU2ISP got;
      zel_rx_info info;
      ASSERT_EQ(zel_mcu_receive(m.src(), nullptr, &got, &info), 0) << at5;
      EXPECT_EQ(got.payload.get_rtc_date_time_response.epoch, 0x7FDEADAF);
    }
  }
  // The same payload with only the checksum spoiled shows that the passes above do not come from a
  // reader that skips the check.
  simmcu::FrameStyle bad;
  bad.bad_checksum = true;
  MemSource m{simmcu::build_frame(payload, bad)};
  zel_MCU2ISP got;
  zel_rx_info info;
  EXPECT_EQ(zel_mcu_receive(m.src(), nullptr, &got, &info), 1);
  EXPECT_EQ(info.reason, zel_rx_reason::bad_check);
}

// ------------------------------------------------------------ the simulator

TEST(McuSim, AnswersEveryRequestWithItsPair) {
  // Values are set by command first, so that each answer can be told from one filled with
  // defaults.
  SimFixture f;
  f.cmd("set version MCU-7.3");
  f.cmd("set camera_state 4");
  f.cmd("set batteries 0:1:55:1500,2:4:99:12000");
  f.cmd("set active_source 1");
  f.cmd("set is_night 1");
  f.cmd("set rtc_epoch 1800000000");
  f.cmd("set install_epoch 1700000123");
  f.cmd("set wdm_triggered 1");
  f.cmd("set wdm_epoch 1799999000");
  f.cmd("set adc_battery 6.25");
  struct Case {
    // In each pair the answer's tag is the request's tag plus 10.
    pb_size_t req, ans;
  } cases[] = {{1, 11},   {21, 31},  {41, 51},  {42, 52},  {43, 53},  {44, 54},  {45, 55},
               {46, 56},  {61, 71},  {81, 91},  {101, 111}, {102, 112}, {103, 113}, {104, 114},
               {121, 131}, {122, 132}, {123, 133}, {161, 171}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    zel_ISP2MCU m = zel_ISP2MCU_init_zero;
    m.which_payload = c.req;
    // Requests that carry fields get values that are either seen in the answer or read back by
    // command after the loop.
    if (c.req == 21) m.payload.get_adc_monitoring_values_request.wantBattery = true;
    if (c.req == 102) m.payload.set_modem_power_state_request.on = true;
    if (c.req == 161) {
      m.payload.set_status_led_request.colour = 2;
      m.payload.set_status_led_request.has_blinkPeriodMs = true;
      m.payload.set_status_led_request.blinkPeriodMs = 500;
    }
    if (c.req == 81) m.payload.set_pir_configuration_request.pirSensitivity = 173;
    f.send(m);
    zel_MCU2ISP a;
    zel_rx_info info;
    ASSERT_EQ(f.receive(a, info), 0);
    EXPECT_EQ(a.which_payload, c.ans);
    const auto& p = a.payload;
    switch (c.ans) {
      case 11: EXPECT_STREQ(p.get_device_info_response.version, "MCU-7.3"); break;
      case 31:
        EXPECT_TRUE(p.get_adc_monitoring_values_response.has_battery_V);
        // The fraction travels as its own number: 6.25 V gives 25 here.
        EXPECT_EQ(p.get_adc_monitoring_values_response.battery_V.decimal, 25u);
        EXPECT_FALSE(p.get_adc_monitoring_values_response.has_external_V);  // not asked for
        break;
      case 51: EXPECT_EQ(p.get_camera_state_response.cameraState, 4u); break;
      case 53: EXPECT_TRUE(p.get_day_night_status_response.isNight); break;
      case 71:
        EXPECT_EQ(p.get_fuel_gauge_value_response.activePowerSource, 1u);
        // The count must hold before batteries[1] is read. The index is the position in the list,
        // so the entry starting with 2 is found at 1.
        ASSERT_EQ(p.get_fuel_gauge_value_response.batteries_count, 2);
        EXPECT_EQ(p.get_fuel_gauge_value_response.batteries[1].voltage, 12000u);
        break;
      case 91: EXPECT_EQ(p.set_pir_configuration_response.result, 1u); break;
      case 114:
        EXPECT_TRUE(p.mcu_wdm_triggered_response.triggered);
        EXPECT_EQ(p.mcu_wdm_triggered_response.epoch, 1799999000u);
        break;
      case 132:
        // The simulated clock runs on after it is set, so the answer is checked against a window
        // of 100 seconds and not one value.
        EXPECT_GE(p.get_rtc_date_time_response.epoch, 1800000000);
        EXPECT_LT(p.get_rtc_date_time_response.epoch, 1800000100);
        break;
      case 133: EXPECT_EQ(p.get_rtc_install_date_time_response.epoch, 1700000123); break;
      default: break;
    }
  }
  EXPECT_EQ(f.cmd("get modem_power"), "1");
  EXPECT_EQ(f.cmd("get led_colour"), "2");
  EXPECT_EQ(f.cmd("get led_blink_ms"), "500");
  EXPECT_EQ(f.cmd("get pir_sensitivity"), "173");
  // Each request went out once in the loop, so both its own count and its answer's count stand at
  // 1.
  EXPECT_EQ(f.cmd("count rx 122"), "1");
  EXPECT_EQ(f.cmd("count tx 132"), "1");
  // The ISP's notification answers and unknown members get no answer.
  for (pb_size_t t : {91, 92, 151, 0}) f.send_member(t);
  zel_MCU2ISP a;
  zel_rx_info info;
  // Silence can only be shown by waiting it out, hence the short limit of 300 ms. The count below
  // proves that 151 did arrive and was left unanswered on purpose.
  EXPECT_EQ(f.receive(a, info, 300), -1);
  EXPECT_EQ(f.cmd("count rx 151"), "1");
  // The ISP sets the clock.
  zel_ISP2MCU set = zel_ISP2MCU_init_zero;
  set.which_payload = zel_ISP2MCU_set_rtc_date_time_request_tag;
  set.payload.set_rtc_date_time_request.isValid = true;
  set.payload.set_rtc_date_time_request.epoch = 1234567890;
  f.send(set);
  // Taking the answer first makes sure the request has been handled before the clock is read back.
  ASSERT_EQ(f.receive(a, info), 0);
  long long e = std::stoll(f.cmd("get rtc_epoch"));
  EXPECT_GE(e, 1234567890);
  EXPECT_LT(e, 1234567990);
}

// Notifications come without a request. Tags are numbered per direction: 81 is the PIR
// notification here, but the PIR configuration request when the ISP sends it.
TEST(McuSim, NotifiesOnCommand) {
  SimFixture f;
  struct Case {
    const char* what;
    pb_size_t tag;
  } cases[] = {{"pir", 81}, {"timelapse", 82}, {"test", 141}};
  for (const auto& c : cases) {
    f.cmd(std::string("notify ") + c.what);
    zel_MCU2ISP a;
    zel_rx_info info;
    ASSERT_EQ(f.receive(a, info), 0) << c.what;
    EXPECT_EQ(a.which_payload, c.tag);
  }
  std::string out;
  // Goes to the simulator directly, because the refusal is seen in the returned false.
  EXPECT_FALSE(f.sim->command({"notify", "doorbell"}, out));
}

TEST(McuSim, FaultsDamageTheAnswer) {
  struct Case {
    const char* fault;
    int result;                 // of the ISP reader: 0, 1 or -1 (nothing)
    zel_rx_reason reason;       // when 1
    // Tag 0 with result 0 means a well-formed frame in which the reader found no member it knows.
    pb_size_t tag;              // when 0
  } cases[] = {
      {"fault drop", -1, {}, 0},
      {"fault badcrc", 1, zel_rx_reason::bad_check, 0},
      {"fault badstop", 1, zel_rx_reason::bad_check, 0},
      {"fault truncate bytes=5", 1, zel_rx_reason::missing_byte, 0},
      {"fault empty", 0, {}, 0},
      {"fault unknown", 0, {}, 0},
      {"fault toolong", 1, zel_rx_reason::length_over_limit, 0},
      {"fault noise hex=0102AD", 0, {}, 132},  // the reader skips the noise
      {"fault drop on=41", 0, {}, 132},        // only hits another member
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new simulator per case keeps armed faults and leftover bytes out of the next one.
    SimFixture f;
    f.cmd(c.fault);
    f.send_member(zel_ISP2MCU_get_rtc_date_time_request_tag);
    zel_MCU2ISP a;
    zel_rx_info info;
    // Where nothing is expected the whole limit is spent, so it is kept to 500 ms; the other cases
    // return as soon as the reader has a result.
    int r = f.receive(a, info, c.result == -1 ? 500 : 15000);
    EXPECT_EQ(r, c.result);
    if (r == 1) {
      EXPECT_EQ(info.reason, c.reason);
    }
    if (r == 0) {
      EXPECT_EQ(a.which_payload, c.tag);
    }
    // A fault hits one send by default: the next answer is whole.
    f.cmd("fault clear");
    f.send_member(zel_ISP2MCU_get_rtc_date_time_request_tag);
    bool whole = false;
    // Remains of the damaged frame may still be on the line and fail a read or two, so up to five
    // reads are allowed before the whole answer must have come.
    for (int i = 0; i < 5 && !whole; ++i) whole = f.receive(a, info) == 0 && a.which_payload == 132;
    EXPECT_TRUE(whole);
  }
}

TEST(McuSim, DuplicateDelayAndCount) {
  SimFixture f;
  f.cmd("fault duplicate");
  f.send_member(zel_ISP2MCU_get_camera_state_request_tag);
  zel_MCU2ISP a;
  zel_rx_info info;
  ASSERT_EQ(f.receive(a, info), 0);
  ASSERT_EQ(f.receive(a, info), 0);
  EXPECT_EQ(a.which_payload, 51);
  // Exactly two copies: a third would show up here.
  EXPECT_EQ(f.receive(a, info, 200), -1);

  // The fault is tied to the request's tag, 122, though it is the answer 132 that gets lost. Of
  // three requests the first two go unanswered and the third uses no fault, so one answer arrives
  // and the spent fault is gone from the list.
  f.cmd("fault drop count=2 on=122");
  for (int i = 0; i < 3; ++i) f.send_member(zel_ISP2MCU_get_rtc_date_time_request_tag);
  ASSERT_EQ(f.receive(a, info), 0);
  EXPECT_EQ(a.which_payload, 132);
  EXPECT_EQ(f.receive(a, info, 200), -1);
  EXPECT_EQ(f.cmd("fault list"), "");

  // A delayed answer is not there before its time.
  f.cmd("fault delay ms=1500");
  // Taken before the request is sent, so the measured time cannot come out shorter than the delay.
  // The bound of 1400 ms leaves 100 ms of slack under the 1500 asked for.
  auto t0 = std::chrono::steady_clock::now();
  f.send_member(zel_ISP2MCU_get_device_info_request_tag);
  ASSERT_EQ(f.receive(a, info, 10000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  std::string out;
  // A delay needs its ms, the kind must be known, and a count of 0 is refused.
  EXPECT_FALSE(f.sim->command({"fault", "delay"}, out));
  EXPECT_FALSE(f.sim->command({"fault", "melt"}, out));
  EXPECT_FALSE(f.sim->command({"fault", "drop", "count=0"}, out));
}

TEST(McuSim, RefusesBadValues) {
  SimFixture f;
  std::string out;
  // The less obvious ones: a battery entry with three fields where four are needed, a list of
  // seven batteries, and a version of 34 characters.
  for (const char* bad : {"set camera_state x", "set batteries 1:2:3", "set batteries 0:0:1:1,0:0:1:1,0:0:1:1,0:0:1:1,0:0:1:1,0:0:1:1,0:0:1:1",
                          "set rtc_valid maybe", "set nosuchkey 1", "set version 0123456789012345678901234567890123",
                          "set frame_length_at 6", "get", "count rx x", "transcript x", "launch"}) {
    EXPECT_FALSE(f.sim->command(simctl::split_words(bad), out)) << bad;
  }
}

TEST(McuSimProgram, WorldFolderStateAndTranscript) {
  TempDeviceRoot dr;
  std::string world = dr.root() + "/world";
  std::string sock = world + "/mcu/control";
  {
    // The inner block ends the first program before its files are read and a second one starts on
    // the same world.
    testsupport::Child c;
    ASSERT_TRUE(c.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world, "-c", "set camera_state 2"}, {},
                        dr.root() + "/mcusim.log"));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(sock); }, std::chrono::seconds(10)));
    platform::UniqueFd isp(::open((world + "/isp/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(isp.valid());
    platform::serial_configure(isp.get(), platform::SerialSettings{});
    std::string out;
    // Replaces the 2 given at start-up, so a 42 found after the restart can only come from the
    // saved state.
    ASSERT_EQ(simctl::request(sock, "set camera_state 42", out), 0);
    ASSERT_EQ(simctl::request(sock, "get camera_state", out), 0);
    EXPECT_EQ(out, "42\n");
    zel_ISP2MCU m = zel_ISP2MCU_init_zero;
    m.which_payload = zel_ISP2MCU_get_camera_state_request_tag;
    zel_camhub_mcu_tx tx;
    const char* err = nullptr;
    ASSERT_EQ(zel_isp_build(m, tx, &err), 0);
    ASSERT_EQ(::write(isp.get(), tx.frame.data(), tx.frame_len), static_cast<ssize_t>(tx.frame_len));
    // The request is answered in the program's own time. Once the answer is counted, both
    // transcript lines exist, and the repeated count queries must not have pushed them out of the
    // last two.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return simctl::request(sock, "count tx 51", out) == 0 && out == "1\n"; }, std::chrono::seconds(30)));
    ASSERT_EQ(simctl::request(sock, "transcript 2", out), 0);
    EXPECT_NE(out.find(" rx 41 zel_ISP2MCU_get_camera_state_request_tag"), std::string::npos) << out;
    EXPECT_NE(out.find(" tx 51 zel_MCU2ISP_get_camera_state_response_tag ["), std::string::npos) << out;
    EXPECT_EQ(simctl::request(sock, "set camera_state", out), 1);
    c.signal(SIGTERM);
    int st = c.wait(std::chrono::seconds(10));
    // SIGTERM has to lead to a normal exit with status 0, not to death by the signal.
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string state = testsupport::read_file(world + "/mcu/state");
  EXPECT_NE(state.find("camera_state 42\n"), std::string::npos);
  EXPECT_NE(testsupport::read_file(world + "/mcu/transcript").find("set camera_state 42"), std::string::npos);
  // The state survives a restart.
  testsupport::Child c2;
  // No start-up command this time, so the value has to come from the state file.
  ASSERT_TRUE(c2.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world}, {}, dr.root() + "/mcusim.log"));
  std::string out;
  // Polls for an answered request and not for the socket file, which could be left from the first
  // run.
  ASSERT_TRUE(testsupport::wait_until([&] { return simctl::request(sock, "get camera_state", out) == 0; },
                                      std::chrono::seconds(10)));
  EXPECT_EQ(out, "42\n");
}

// The simulator never replaces what is not its own: a path outside its world
// or anything but an old link or socket is refused with nothing touched.
TEST(McuSimProgram, RefusesPathsOutsideItsWorld) {
  TempDeviceRoot dr;
  // These names begin with the root's own path, so a plain comparison of the leading text would
  // take them for paths inside the world.
  const std::string outside = dr.root() + "_outside";
  const std::string outside_dir = dr.root() + "_outside_dir";
  ASSERT_TRUE(testsupport::write_file(outside, "keep"));
  ASSERT_TRUE(testsupport::write_file(dr.path("/dev/ttyS1"), "keep"));
  // An ordinary file where the control socket would go.
  ASSERT_TRUE(testsupport::write_file(dr.path("/m2/control"), "keep"));
  const std::string mcusim = testsupport::build_path("sim/mcu/mcusim");
  struct Case {
    std::vector<std::string> argv;
    const char* says;
  } cases[] = {
      {{mcusim, "--dir", dr.path("/mcu"), "--link", outside}, "outside the world"},
      {{mcusim, "--dir", dr.path("/mcu"), "--link", dr.path("/dev/ttyS1")}, "other than a link"},
      {{mcusim, "--dir", outside_dir, "--link", dr.path("/dev/ttyS9")}, "outside the world"},
      {{mcusim, "--dir", dr.path("/m2"), "--link", dr.path("/dev/ttyS8")}, "other than a socket"},
      {{"env", "-u", "DEVICE_ROOT", "-u", "SIM_WORLD", mcusim, "--dir", dr.path("/mcu"), "--link", dr.path("/dev/t")},
       "no world"},
  };
  for (const auto& k : cases) {
    const std::string log = dr.path("/mcusim.log");
    // The old log goes first, so a message from an earlier case cannot satisfy this one.
    unlink(log.c_str());
    testsupport::Child c;
    ASSERT_TRUE(c.start(k.argv, {}, log));
    int st = c.wait(std::chrono::seconds(30));
    // Exit status 1 is the refusal; a timeout or a signal fails too. The message prints argv[4],
    // so each case needs at least five arguments.
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << k.argv[4] << " " << st;
    EXPECT_NE(testsupport::read_file(log).find(k.says), std::string::npos) << testsupport::read_file(log);
  }
  EXPECT_EQ(testsupport::read_file(outside), "keep");
  EXPECT_EQ(testsupport::read_file(dr.path("/dev/ttyS1")), "keep");
  EXPECT_EQ(testsupport::read_file(dr.path("/m2/control")), "keep");
  // The refusal must come before the directory is created.
  EXPECT_FALSE(testsupport::file_exists(outside_dir));
  // Lies beside the temporary root and not in it, so it is removed by hand.
  unlink(outside.c_str());
}

}  // namespace
