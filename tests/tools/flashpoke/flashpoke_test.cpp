// flashpoke's two requests, recorded by the host's driver-request seam.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctl.h"
#include "platform/proc.h"
#include "tests/support/test_support.h"

namespace {

// The tool must behave the same with and without the device file: exit code 0, the same output and
// both requests in this order.
TEST(Flashpoke, SendsRequestOneThenZeroAndEndsWithZero) {
  for (bool device : {true, false}) {
    SCOPED_TRACE(device ? "device present" : "device missing");
    testsupport::TempDeviceRoot dr;
    if (device) {
      ASSERT_TRUE(testsupport::write_file(dr.path("/dev/jz_sfc"), ""));
    }
    std::string out;
    platform::SpawnOptions opt;
    opt.out = &out;
    int st = platform::spawn_argv(testsupport::emulated_argv({testsupport::build_path("tools/flashpoke/flashpoke")}), opt);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(out, "\nHere1");
    // Each round has a new device root and expects exactly two requests, so the second round must
    // not see those of the first.
    EXPECT_EQ(platform::device_requests(),
              (std::vector<std::string>{"/dev/jz_sfc 0x20005301", "/dev/jz_sfc 0x20005300"}));
  }
}

}  // namespace
