// Simulators in a world whose path is longer than a Unix socket address
// holds (a checkout under a deep folder): each binds its sockets and
// answers on them; one whose socket cannot be bound says why in one line
// and exits 1.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/i2c.h"
#include "platform/proc.h"
#include "sim/common/control.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::TempDeviceRoot;

// A world folder under the device root, `length` bytes long; its path
// relative to the device root in *below.
std::string long_world(const TempDeviceRoot& dr, std::size_t length, std::string* below) {
  std::string p = dr.root();
  while (p.size() < length) {
    std::size_t n = std::min<std::size_t>(30, length - p.size() - 1);
    p += "/" + std::string(std::max<std::size_t>(n, 1), 'w');
    ::mkdir(p.c_str(), 0755);
  }
  *below = p.substr(dr.root().size());
  return p;
}

TEST(LongWorldPath, SimulatorsServeTheirSockets) {
  TempDeviceRoot dr;
  std::string below;
  const std::string world = long_world(dr, 150, &below);
  ASSERT_GE(world.size(), 150u);
  const std::string wire_sock = world + "/wire/modem-control", mcu_sock = world + "/mcu/control";
  const std::string i2c = world + "/modem/dev/i2c-2";
  ASSERT_EQ(::mkdir((world + "/wire").c_str(), 0755), 0);
  testsupport::Child wire, mcu;
  ASSERT_TRUE(wire.start({testsupport::build_path("sim/wire/wire"), "--a", world + "/isp/dev/ttyS0", "--b",
                          world + "/modem/dev/ttyHS0", "--control", wire_sock},
                         {}, dr.path("/wire.log")));
  ASSERT_TRUE(mcu.start({testsupport::build_path("sim/mcu/mcusim"), "--world", world, "--modem-i2c", i2c, "-c",
                         "i2c set status 4"},
                        {}, dr.path("/mcusim.log")));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::file_exists(wire_sock) && testsupport::file_exists(mcu_sock); },
      std::chrono::seconds(20)))
      << testsupport::read_file(dr.path("/wire.log")) << testsupport::read_file(dr.path("/mcusim.log"));
  std::string out;
  EXPECT_EQ(simctl::request(wire_sock, "stats a2b", out), 0) << out;
  EXPECT_NE(out.find("a2b in=0"), std::string::npos) << out;
  EXPECT_EQ(simctl::request(mcu_sock, "i2c set status 5", out), 0) << out;
  // The command-line client reaches them too.
  const std::string simctl = testsupport::build_path("sim/common/simctl");
  EXPECT_TRUE(platform::exited_ok(platform::shell_run(("'" + simctl + "' '" + wire_sock + "' stats >/dev/null").c_str())));
  EXPECT_TRUE(platform::exited_ok(platform::shell_run(("'" + simctl + "' '" + mcu_sock + "' i2c get 20 >/dev/null").c_str())));
  // The Modem's side of the MCU's I2C bus, mapped through the device root.
  int fd = platform::i2c_open((below + "/modem/dev/i2c-2").c_str());
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) platform::i2c_close(fd);
  for (testsupport::Child* c : {&wire, &mcu}) {
    c->signal(SIGTERM);
    int st = c->wait(std::chrono::seconds(10));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

TEST(LongWorldPath, ASocketThatCannotBeBoundEndsTheSimulator) {
  TempDeviceRoot dr;
  std::string below;
  const std::string world = long_world(dr, 150, &below);
  // A name that no socket address holds, whatever its folder; a folder
  // that is a file.
  const std::string name(120, 'n');
  ASSERT_TRUE(testsupport::write_file(world + "/file", "x"));
  struct Case {
    std::vector<std::string> argv;
    const char* says;
    const char* why;
  } cases[] = {
      {{testsupport::build_path("sim/wire/wire"), "--a", world + "/a", "--b", world + "/b", "--control",
        world + "/file/control"},
       "wire: control socket ", "Not a directory"},
      {{testsupport::build_path("sim/mcu/mcusim"), "--world", world, "--modem-i2c", world + "/" + name},
       "mcusim: cannot serve the Modem's I2C bus at ", "File name too long"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.says);
    const std::string log = dr.path("/sim.log");
    ::unlink(log.c_str());
    testsupport::Child c;
    ASSERT_TRUE(c.start(k.argv, {}, log));
    int st = c.wait(std::chrono::seconds(30));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const std::string said = testsupport::read_file(log);
    EXPECT_EQ(said.rfind(k.says, 0), 0u) << said;
    EXPECT_NE(said.find(k.why), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

}  // namespace
