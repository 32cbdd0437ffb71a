// mcusim serves the Modem's register map: reached through the modem SDK
// stand-in's I2C and GPIO calls, scripted through its control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/modem/modem_sdk.h"
#include "platform/modem/modem_sim.h"
#include "sim/common/control.h"
#include "tests/support/test_support.h"

namespace {

std::string ctl(const std::string& sock, const std::string& line) {
  std::string out;
  EXPECT_EQ(simctl::request(sock, line, out), 0) << line << ": " << out;
  return out;
}

}  // namespace

TEST(McuRegisters, ServedToTheModem) {
  testsupport::TempDeviceRoot dr;
  modemsim::reset();
  const std::string world = dr.root() + "/world";
  const std::string sock = world + "/mcu/control";
  testsupport::Child c;
  ASSERT_TRUE(c.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world, "--modem-i2c", dr.path("/dev/i2c-2"),
                       "-c", "i2c set status 4", "-c", "i2c set version 01020304"},
                      {}, dr.root() + "/mcusim.log"));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(sock); }, std::chrono::seconds(10)));

  int fd = Ql_I2C_Init("/dev/i2c-2");
  ASSERT_GE(fd, 0);
  std::uint8_t b[4] = {};
  ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x20, b, 1), 0);
  EXPECT_EQ(b[0], 4);
  ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x08, b, 4), 0);
  EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{1, 2, 3, 4})) << "high byte first";

  // The alive echo, and a stale one.
  std::uint8_t v = 0x5C;
  ASSERT_EQ(Ql_I2C_Write(fd, 0x26, 0x1A, &v, 1), 0);
  ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x1B, b, 1), 0);
  EXPECT_EQ(b[0], 0x5C);
  v = 0x11;
  ASSERT_EQ(Ql_I2C_Write(fd, 0x26, 0x1A, &v, 1), 0);
  ctl(sock, "i2c fault stale");
  ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x1B, b, 1), 0);
  EXPECT_EQ(b[0], 0x5C);
  ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x1B, b, 1), 0);
  EXPECT_EQ(b[0], 0x11);

  // Not acknowledged: a scripted fault, another address.
  ctl(sock, "i2c fault nack count=2");
  v = 9;
  EXPECT_EQ(Ql_I2C_Write(fd, 0x26, 0x21, &v, 1), QL_I2C_ENACK);
  EXPECT_EQ(Ql_I2C_Write(fd, 0x26, 0x21, &v, 1), QL_I2C_ENACK);
  EXPECT_EQ(Ql_I2C_Write(fd, 0x26, 0x21, &v, 1), 0);
  EXPECT_EQ(ctl(sock, "i2c get 21"), "09\n");
  EXPECT_EQ(Ql_I2C_Write(fd, 0x27, 0x21, &v, 1), QL_I2C_ENACK);
  EXPECT_EQ(ctl(sock, "i2c journal 3"), "nack 21\nnack 21\nwrite 21 09\n");
  EXPECT_EQ(Ql_I2C_Deinit(fd), 0);
  EXPECT_EQ(Ql_I2C_Write(fd, 0x26, 0x21, &v, 1), QL_I2C_EFD);

  // The reset lines: a pulse on 27 resets the MCU (its registers too), the
  // boot select keeps its level.
  ASSERT_EQ(Ql_GPIO_Init(27, 1, 1, 0), 0);
  ASSERT_EQ(Ql_GPIO_SetLevel(27, 0), 0);
  ASSERT_EQ(Ql_GPIO_Init(6, 1, 1, 0), 0);
  ASSERT_EQ(Ql_GPIO_Uninit(6), 0);
  EXPECT_EQ(ctl(sock, "i2c lines"), "mcu_resets=1 isp_resets=0 bootsel=1 hold=-\n");
  EXPECT_EQ(ctl(sock, "i2c get 21"), "00\n");
  std::string out;
  EXPECT_EQ(simctl::request(sock, "i2c set nothing 1", out), 1);
  modemsim::reset();
}

TEST(McuRegisters, WorldDefaultPath) {
  testsupport::TempDeviceRoot dr;
  const std::string world = dr.root() + "/world";
  testsupport::Child c;
  ASSERT_TRUE(c.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world}, {}, dr.root() + "/mcusim.log"));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(world + "/mcu/control"); },
                                      std::chrono::seconds(10)));
  EXPECT_TRUE(testsupport::file_exists(world + "/modem/dev/i2c-2"));
}

namespace {

// One alive test as uplinkd makes it: true when 0x1B gave the byte back.
bool alive(int fd, std::uint8_t byte) {
  std::uint8_t echo = static_cast<std::uint8_t>(~byte);
  return Ql_I2C_Write(fd, 0x26, 0x1A, &byte, 1) == 0 && Ql_I2C_Read(fd, 0x26, 0x1B, &echo, 1) == 0 && echo == byte;
}

void reset_pulse() {
  ASSERT_EQ(Ql_GPIO_Init(27, 1, 1, 0), 0);
  ASSERT_EQ(Ql_GPIO_SetLevel(27, 0), 0);
  ASSERT_EQ(Ql_GPIO_Uninit(27), 0);
}

}  // namespace

// A hung MCU answers its other registers but not the alive test, for any
// byte, until the reset pulses it takes; "fault clear" cures it as well.
TEST(McuRegisters, HungMcuAnswersItsAliveTestOnlyAfterItsResets) {
  struct Case {
    const char* fault;
    int resets;  // pulses after which it answers; -1 never
  };
  const Case cases[] = {{"i2c fault hang", 1}, {"i2c fault hang count=2", 2}, {"i2c fault hang count=-1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    testsupport::TempDeviceRoot dr;
    modemsim::reset();
    const std::string world = dr.root() + "/world";
    const std::string sock = world + "/mcu/control";
    testsupport::Child mcu;
    ASSERT_TRUE(mcu.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world, "--modem-i2c",
                           dr.path("/dev/i2c-2"), "-c", "i2c set version 00ab12f"},
                          {}, dr.root() + "/mcusim.log"));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(sock); }, std::chrono::seconds(10)));
    int fd = Ql_I2C_Init("/dev/i2c-2");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(alive(fd, 0x42));
    ctl(sock, c.fault);
    // The byte it held before (0x42) and a fresh one are refused alike.
    EXPECT_FALSE(alive(fd, 0x42));
    EXPECT_FALSE(alive(fd, 0x00));
    std::uint8_t v[4] = {};
    ASSERT_EQ(Ql_I2C_Read(fd, 0x26, 0x08, v, 4), 0);
    EXPECT_EQ(v[3], 0x2F) << "the version is still served";
    const int pulses = c.resets > 0 ? c.resets : 3;
    for (int i = 1; i <= pulses; ++i) {
      reset_pulse();
      EXPECT_EQ(alive(fd, static_cast<std::uint8_t>(0x10 + i)), i == c.resets) << "after reset " << i;
    }
    const std::string journal = ctl(sock, "i2c journal 200");
    EXPECT_NE(journal.find("hung"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("hang cured") != std::string::npos, c.resets > 0) << journal;
    if (c.resets < 0) {
      ctl(sock, "i2c fault clear");
      EXPECT_TRUE(alive(fd, 0x77));
    }
    EXPECT_EQ(Ql_I2C_Deinit(fd), 0);
    modemsim::reset();
  }
}
