// The MCU register link: GPIO wrappers, the I2C bus with its retries and
// result mapping, the register operations and the status LED, against the
// simulated MCU's register map.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/simtime.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/mcu/mcu_bus.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/mcu/gpio.h"
#include "uplinkd/mcu/i2c.h"
#include "uplinkd/mcu/i2c_messages.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/cloudupdate/cloud_update.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/sdcard/update.h"

using uplinkdtest::McuBusTest;

namespace {

class Mcu : public McuBusTest {};

// Two upper-case digits, as the register map's journal prints them: 20 becomes "14". The buffer
// has room for the digits and the terminator.
std::string hexbyte(unsigned v) {
  char t[4];
  std::snprintf(t, sizeof t, "%02X", v);
  return t;
}

}  // namespace

TEST_F(Mcu, GpioArguments) {
  // The rows sit on both sides of each limit: pins 0 to 144, direction and level 0 or 1, pull 0 to
  // 3. An argument outside them gives -2 before the SDK is called, so the journal stays empty.
  struct Case {
    const char* what;
    int (*call)();
    int rc;
    const char* journal;  // nullptr: the SDK is not called
    const char* failure;  // the log text, nullptr none
  } const cases[] = {
      {"init pin 145", [] { return gpio_init(145, 0, 0, 0); }, -2, nullptr, "initialize error - -2"},
      {"init pin -1", [] { return gpio_init(-1, 0, 0, 0); }, -2, nullptr, "initialize error - -2"},
      {"init direction 2", [] { return gpio_init(3, 2, 0, 0); }, -2, nullptr, "initialize error - -2"},
      {"init level 2", [] { return gpio_init(3, 1, 2, 0); }, -2, nullptr, "initialize error - -2"},
      {"init pull 4", [] { return gpio_init(3, 1, 0, 4); }, -2, nullptr, "initialize error - -2"},
      {"init limits", [] { return gpio_init(144, 1, 0, 3); }, 0, "Ql_GPIO_Init(144,1,0,3) = 0", nullptr},
      {"init pin 0", [] { return gpio_init(0, 0, 1, 2); }, 0, "Ql_GPIO_Init(0,0,1,2) = 0", nullptr},
      {"level 2", [] { return gpio_setLevel(7, 2); }, -2, nullptr, "set level error - -2"},
      {"level pin 145", [] { return gpio_setLevel(145, 1); }, -2, nullptr, "set level error - -2"},
      {"level 1", [] { return gpio_setLevel(144, 1); }, 0, "Ql_GPIO_SetLevel(144,1) = 0", nullptr},
      {"direction -1", [] { return gpio_setDirection(7, -1); }, -2, nullptr, "set direction error - -2"},
      {"direction 0", [] { return gpio_setDirection(0, 0); }, 0, "Ql_GPIO_SetDirection(0,0) = 0", nullptr},
      {"deinit pin 145", [] { return gpio_deinit(145); }, -2, nullptr, "deinitialize error - -2"},
      {"deinit pin 144", [] { return gpio_deinit(144); }, 0, "Ql_GPIO_Uninit(144) = 0", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Both records are cleared for each row because the journal is compared as a whole and the log
    // lines are counted exactly.
    modemsim::clear_journal();
    clear_log();
    EXPECT_EQ(k.call(), k.rc);
    auto j = modemsim::journal();
    if (k.journal == nullptr) {
      EXPECT_TRUE(j.empty());
    } else {
      EXPECT_EQ(j, std::vector<std::string>{k.journal});
    }
    // Counts every line of the gpio module, so a successful call must log nothing at all.
    EXPECT_EQ(log_count("gpio: "), k.failure != nullptr ? 1 : 0);
    if (k.failure != nullptr) {
      EXPECT_EQ(log_count(k.failure), 1);
    }
  }
  // A failing library call is logged and returned as it is.
  modemsim::fail_call("Ql_GPIO_SetLevel", 1, -7);
  clear_log();
  EXPECT_EQ(gpio_setLevel(144, 0), -7);
  EXPECT_EQ(log_count("set level error - -7"), 1);
}

TEST(I2cMapping, Results) {
  // -2 and -3 share the result 70. The values tried outside 0 to -4, on either side, become -1.
  const std::pair<int, int> cases[] = {{0, 0}, {-1, 902}, {-2, 70}, {-3, 70}, {-4, 1}, {-5, -1}, {1, -1}, {5, -1}};
  for (auto [in, out] : cases) EXPECT_EQ(i2c_mapResult(in), out) << in;
}

TEST_F(Mcu, FirstAttemptStillWaitsAndReportsNoRetry) {
  // The line with the number of retries goes to stderr, while the "Sent" line is counted in the
  // log, so the two are checked separately.
  testing::internal::CaptureStderr();
  std::int64_t t0 = platform::mono_ms();
  EXPECT_EQ(i2cMessages_setKeepAliveInterval(20), 0);
  std::int64_t took = platform::mono_ms() - t0;
  std::string err = testing::internal::GetCapturedStderr();
  // Even a first attempt that succeeds takes at least 200 ms; the wait is not reserved for
  // retries.
  EXPECT_GE(took, 200);
  EXPECT_NE(err.find("I2C write passed after 0 retries; addr:0x26 cmd:0x21 data:20\n"), std::string::npos) << err;
  EXPECT_EQ(bus(), std::vector<std::string>{"write 21 14"});
  EXPECT_EQ(regs.value(0x21), 20);
  EXPECT_EQ(log_count("Sent I2C message to set keep alive interval: 20min"), 1);
  // Pin 41 is released before the bus opens and set up as an input after
  // it closed; pin 42 is released while it is open.
  std::vector<std::string> pins;
  for (const auto& l : modemsim::journal()) {
    // Keeps the pin calls and the opening and closing of the bus, in order, and cuts each line
    // before its result.
    if (l.rfind("Ql_GPIO", 0) == 0 || l.rfind("Ql_I2C_Init", 0) == 0 || l.rfind("Ql_I2C_Deinit", 0) == 0)
      pins.push_back(l.substr(0, l.find(" =")));
  }
  ASSERT_EQ(pins.size(), 6u);
  EXPECT_EQ(pins[0], "Ql_GPIO_Uninit(41)");
  EXPECT_EQ(pins[1], "Ql_GPIO_Uninit(42)");
  EXPECT_EQ(pins[2], "Ql_I2C_Init(/dev/i2c-2)");
  // Only the start is compared, so the argument of the closing call may be any value.
  EXPECT_EQ(pins[3].rfind("Ql_I2C_Deinit(", 0), 0u);
  EXPECT_EQ(pins[4], "Ql_GPIO_Init(42,0,0,0)");
  EXPECT_EQ(pins[5], "Ql_GPIO_Init(41,0,0,0)");
}

TEST_F(Mcu, RetriesOnTheDeviceClock) {
  fault("fault nack count=2");
  testing::internal::CaptureStderr();
  std::int64_t t0 = platform::mono_ms();
  // 25 is not sent as given: 5 goes out in its place, as the register write, the log line and the
  // stderr text below all show. The 20 of the test before passes unchanged.
  EXPECT_EQ(i2cMessages_setKeepAliveInterval(25), 0);
  std::int64_t took = platform::mono_ms() - t0;
  std::string err = testing::internal::GetCapturedStderr();
  // Two refused attempts and the one that succeeds each wait 200 ms, 600 ms in all.
  EXPECT_GE(took, 3 * 200);
  EXPECT_NE(err.find("I2C write passed after 2 retries; addr:0x26 cmd:0x21 data:5\n"), std::string::npos) << err;
  EXPECT_EQ(bus(), (std::vector<std::string>{"nack 21", "nack 21", "write 21 05"}));
  EXPECT_EQ(calls("Ql_I2C_Write").size(), 3u);
  EXPECT_EQ(log_count("Sent I2C message to set keep alive interval: 5min"), 1);
  EXPECT_EQ(log_count("Failed to write i2c 5@0x26: -2"), 2);

  // Eleven attempts, then the failure is mapped.
  regs.clear_journal();
  modemsim::clear_journal();
  clear_log();
  // A count of -1 keeps the fault in place for every attempt, until it is cleared.
  fault("fault nack count=-1");
  testing::internal::CaptureStderr();
  t0 = platform::mono_ms();
  // Each attempt fails with -2, which the result mapping turns into 70 once the attempts are used
  // up.
  EXPECT_EQ(i2cMessages_setKeepAliveInterval(7), 70);
  took = platform::mono_ms() - t0;
  err = testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 11 * 200);
  EXPECT_EQ(calls("Ql_I2C_Write").size(), 11u);
  EXPECT_NE(err.find("I2C write failed after 10 retries; addr:0x26 cmd:0x21 data:7\n"), std::string::npos) << err;
  // The register is logged in decimal: 33 is 0x21.
  EXPECT_EQ(log_count("Failed sending I2C message: 33, keepAlive"), 1);
  EXPECT_EQ(regs.value(0x21), 5) << "the register keeps its last value";
}

TEST_F(Mcu, InstantModeStatus) {
  fault("set status 2");
  std::uint8_t status = 9;
  EXPECT_EQ(i2cMessages_getInstantModeStatus(&status), 0);
  EXPECT_EQ(status, 2);
  fault("set status 4");
  status = 9;
  // The bus read itself succeeds here. The value 4 is refused afterwards, and the caller's
  // variable keeps its 9.
  EXPECT_EQ(i2cMessages_getInstantModeStatus(&status), 70);
  EXPECT_EQ(status, 9);
  EXPECT_EQ(log_count("Received invalid Instant Mode Status"), 1);
  // 3 is put in the register before the bus is made to fail, so that the 70 comes from the failed
  // read and not from whatever value was left there, such as the 4 above.
  fault("set status 3");
  fault("fault nack count=-1");
  EXPECT_EQ(i2cMessages_getInstantModeStatus(&status), 70);
  EXPECT_EQ(status, 9) << "a failed read leaves the value";
  EXPECT_EQ(log_count("Failed receiving I2C message to get Instant Mode Status"), 1);
}

TEST_F(Mcu, AliveEchoAndFirstBoot) {
  EXPECT_EQ(i2cMessages_mcuAlive(), 0);
  auto b = bus();
  ASSERT_EQ(b.size(), 2u);
  // The byte sent is not fixed by the test, so the expected text is built from the echo register,
  // which must hold the same byte after a good exchange.
  EXPECT_EQ(b[0], "write 1A " + hexbyte(regs.value(0x1B)));
  EXPECT_EQ(b[1], "read 1B 1");
  // A stale echo: the MCU did not take the new byte.
  fault("set echo 0");
  bool mismatch = false;
  // A new byte that happens to equal the stale echo would still match, so up to four rounds are
  // tried and one mismatch is enough.
  for (int i = 0; i < 4 && !mismatch; ++i) {
    fault("fault stale");
    mismatch = i2cMessages_mcuAlive() == 70;
  }
  EXPECT_TRUE(mismatch);
  clear_log();
  fault("fault nack count=-1");
  EXPECT_EQ(i2cMessages_mcuAlive(), 70);
  EXPECT_EQ(log_count("Failed sending I2C message: 26, mcuAlive"), 1);
  // The endless fault would otherwise make the first-boot reads below fail too.
  fault("fault clear");

  std::uint8_t first = 7;
  fault("set firstboot 1");
  EXPECT_EQ(i2cMessages_isModemFirstBoot(&first), 0);
  EXPECT_EQ(first, 1);
  fault("set firstboot 0");
  EXPECT_EQ(i2cMessages_isModemFirstBoot(&first), 0);
  EXPECT_EQ(first, 0);
  fault("fault nack count=-1");
  // The error is returned and the value is set as well: it was 0 from the read before and becomes
  // 1. A caller that ignores the result still takes the first-boot path.
  EXPECT_EQ(i2cMessages_isModemFirstBoot(&first), 70);
  EXPECT_EQ(first, 1) << "a failed read counts as a first boot";
  EXPECT_EQ(log_count("Unable to read I2C_MSG_MODEM_FIRSTBOOT. Process it as a first boot"), 1);
}

TEST_F(Mcu, VersionRevIdAndWatchdogs) {
  fault("set version 12345678");
  std::uint8_t v[4] = {};
  // The four bytes arrive in the order in which the version is written, 12 first.
  EXPECT_EQ(i2cMessages_readMcuVersion(v), 0);
  EXPECT_EQ(v[0], 0x12);
  EXPECT_EQ(v[1], 0x34);
  EXPECT_EQ(v[2], 0x56);
  EXPECT_EQ(v[3], 0x78);
  EXPECT_EQ(i2cMessages_readMcuVersion(nullptr), 902);

  modemsim::set_value("adc.1", "1100");
  EXPECT_EQ(i2cMessages_sendRevId(), 0);
  // The ADC reading of 1100 set above is turned into id 6, and that id is what register 0x07
  // receives.
  EXPECT_EQ(regs.value(0x07), 6);
  // Emptied here for the check that nothing is written without an id, and so that the list
  // compared further down holds just its three writes.
  regs.clear_journal();
  modemsim::fail_call("ql_adc_show", 1, -3);
  EXPECT_EQ(i2cMessages_sendRevId(), 1);
  EXPECT_TRUE(bus().empty()) << "nothing written without an id";

  EXPECT_EQ(i2cMessages_setMainStateWatchdog(0), 0);
  EXPECT_EQ(i2cMessages_resetWatchdogTimer(30), 0);
  EXPECT_EQ(i2cMessages_transitionLowPower(true), 0);
  // One byte per call: 30 appears as 1E, and true as 01.
  EXPECT_EQ(bus(), (std::vector<std::string>{"write 30 00", "write 31 1E", "write 20 01"}));
  fault("fault nack count=-1");
  clear_log();
  EXPECT_EQ(i2cMessages_transitionLowPower(false), 70);
  // 32 is the register 0x20 in decimal.
  EXPECT_EQ(log_count("Failed sending I2C message: 32, transition LowPower"), 1);
}

TEST_F(Mcu, BusArguments) {
  // Larger than the lengths tried below, so the buffer itself is never too short for them.
  std::uint8_t buf[300] = {};
  // Has to run before i2c_open, since the result -3 depends on no bus being open.
  EXPECT_EQ(i2c_write(0x26, 0x10, buf, 1), -3) << "no bus open";
  EXPECT_EQ(log_count("Issue with I2C file descriptor"), 1);
  ASSERT_EQ(i2c_open(), 0);
  EXPECT_EQ(i2c_write(0x26, 0x10, buf, 256), -1);
  EXPECT_EQ(log_count("Command length too large: 256. Maximum: 256"), 1);
  EXPECT_EQ(i2c_read(0x26, 0x10, buf, 256), -1);
  EXPECT_EQ(log_count("Expected response too large: 256. Maximum: 256"), 1);
  EXPECT_EQ(i2c_write(0x26, 0x10, nullptr, 1), -1);
  EXPECT_EQ(log_count("Command is NULL"), 1);
  EXPECT_EQ(i2c_read(0x26, 0x10, nullptr, 1), -1);
  EXPECT_EQ(log_count("Response buffer is NULL"), 1);
  // The refused writes above returned before reaching the library.
  EXPECT_TRUE(calls("Ql_I2C_Write").empty());
  // At this level the library's -2 comes back unmapped and after a single attempt, as the one log
  // line shows. The i2cMessages functions are the ones that retry and map it to 70.
  EXPECT_EQ(i2c_write(0x27, 0x10, buf, 1), -2) << "another address is not acknowledged";
  EXPECT_EQ(log_count("Failed to write i2c 0@0x27: -2"), 1);
  EXPECT_EQ(i2c_close(), 0);
}

TEST_F(Mcu, LedBytesPerUiState) {
  // The five bytes go to registers 0x10 to 0x14 in that order; state 2 starts with "write 10 02"
  // and ends with "write 14 88". State 0 stands last because a row must differ from the state
  // before it to cause a write, and the checks after the loop expect 0 to be current.
  struct Case {
    int state;
    std::uint8_t bytes[5];
  } const cases[] = {{1, {3, 0x03, 0xE8, 0, 0}},
                     {2, {2, 0x01, 0xF4, 0x13, 0x88}},
                     {3, {2, 0, 0, 0, 0}},
                     {0, {1, 0x03, 0xE8, 0, 0}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    regs.clear_journal();
    modemsim::clear_journal();
    ASSERT_EQ(statusLedUI_setState(k.state), 0);
    // Setting a state only records it; the step does the writing and returns true when there was a
    // change to write.
    ASSERT_TRUE(statusLedUI_step());
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back("write " + hexbyte(0x10 + i) + " " + hexbyte(k.bytes[i]));
    EXPECT_EQ(bus(), expected);
    // Idle releases both LED pins first.
    auto j = modemsim::journal();
    auto has = [&](const std::string& line) { return std::find(j.begin(), j.end(), line) != j.end(); };
    bool released = has("Ql_GPIO_Init(26,0,0,0) = 0") && has("Ql_GPIO_Init(25,0,0,0) = 0");
    // Checked in both directions: state 0 must set up both pins, and the other states must not set
    // up both.
    EXPECT_EQ(released, k.state == 0);
  }
  // The current state again, a negative or too large one: nothing to do.
  EXPECT_EQ(statusLedUI_setState(0), 0);
  EXPECT_FALSE(statusLedUI_step());
  EXPECT_EQ(statusLedUI_setState(-1), 902);
  EXPECT_EQ(statusLedUI_setState(4), 902);
  // The refused values leave the recorded state as it was, so the step after them has nothing to
  // write either.
  EXPECT_EQ(statusLedUI_getState(), 0);
  EXPECT_FALSE(statusLedUI_step());
}

TEST_F(Mcu, LedPinModeAndOff) {
  EXPECT_EQ(led_set(0, 0, 0, 1), 0);
  EXPECT_EQ(led_set(1, 0, 0, 1), 0);
  EXPECT_EQ(led_set(2, 0, 0, 1), 902);
  EXPECT_EQ(led_off(2), 902);
  EXPECT_EQ(led_off(1), 0);
  // LED 0 is on pin 26 and LED 1 on pin 25. Each accepted call sets its pin up and then releases
  // it, which gives six lines for three calls; the calls with LED 2 add none.
  EXPECT_EQ(modemsim::journal(), (std::vector<std::string>{"Ql_GPIO_Init(26,1,1,3) = 0", "Ql_GPIO_Uninit(26) = 0",
                                                           "Ql_GPIO_Init(25,1,1,3) = 0", "Ql_GPIO_Uninit(25) = 0",
                                                           "Ql_GPIO_Init(25,0,0,0) = 0", "Ql_GPIO_Uninit(25) = 0"}));
  modemsim::fail_call("Ql_GPIO_Init", 1, -1);
  // The library's -1 is not passed on: a failed pin setup is reported as 1.
  EXPECT_EQ(led_set(0, 0, 0, 1), 1);
}

TEST_F(Mcu, UiThreadWritesAChangedState) {
  EXPECT_EQ(statusLedUI_start(), 0);
  EXPECT_EQ(statusLedUI_start(), 1);
  EXPECT_EQ(log_count("Status led UI handler thread already created"), 1);
  ASSERT_EQ(statusLedUI_setState(2), 0);
  // Register 0x14 is the last of the five to be written, so once it holds 0x88 the mode byte in
  // 0x10 is there as well.
  EXPECT_TRUE(testsupport::wait_until([&] { return regs.value(0x14) == 0x88; }, std::chrono::seconds(30)));
  EXPECT_EQ(regs.value(0x10), 2);
  // With the thread still running it could write the next change first, and the direct step below
  // would then find nothing to do.
  statusLedUI_stop();
  ASSERT_EQ(statusLedUI_setState(0), 0);
  EXPECT_TRUE(statusLedUI_step());
}

TEST_F(Mcu, HelpersOfTheCommands) {
  auto* firstBoot = &commands_firstBoot;
  fault("set firstboot 1");
  EXPECT_EQ(firstBoot(), 1);
  fault("set firstboot 0");
  EXPECT_EQ(firstBoot(), 0);
  // A time-out above a byte is sent as the largest one.
  auto* wdt = &commands_watchdog;
  EXPECT_EQ(wdt(30), 0);
  EXPECT_EQ(regs.value(0x31), 30);
  EXPECT_EQ(wdt(300), 0);
  EXPECT_EQ(regs.value(0x31), 255);
  fault("fault nack count=-1");
  EXPECT_EQ(firstBoot(), -1);
  auto* led = &statusLedUI_setState;
  led(3);
  EXPECT_EQ(statusLedUI_getState(), 3);
  led(-2);
  EXPECT_EQ(statusLedUI_getState(), 3);
  statusLedUI_setState(0);
  statusLedUI_step();
}
