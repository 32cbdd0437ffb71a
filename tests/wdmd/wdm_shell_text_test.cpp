// wdmd's shell texts in a device root whose name the shell would read as
// commands: every mapped path passes the platform's shell-path check, the
// command is refused and logged, and nothing runs outside the root.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/devroot.h"
#include "tests/support/test_support.h"
#include "wdmd/wdm.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

bool mkdirs(const std::string& p) { return platform::make_parents(p + "/") == 0; }

TEST(WdmShellText, ARootTheShellWouldSplitIsRefusedAndLogged) {
  testsupport::TempDeviceRoot tmp;  // holds the roots; its own root is unused
  const std::string outside = tmp.root() + "/outside";
  ASSERT_TRUE(mkdirs(outside));
  struct Row {
    const char* name;
    std::function<void()> run;
    const char* touched;  // a file of the root the step writes when it runs
  } rows[] = {
      {"remount", [] { sd_remount_primary(); }, "/sys/class/android_usb/android0/enable"},
      {"reboot marks", [] { wdm_mark_reboot(); }, "/config/wdm_file"},
      {"log copies", [] { log_save_to_sd(); }, nullptr},
      {"whole sequence", [] { wdm_reboot_sequence(-1); }, "/config/wdm_file"},
  };
  for (const auto& r : rows) {
    for (bool hostile : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (hostile ? ", hostile root" : ", plain root"));
      const std::string pwned = outside + "/pwned";
      std::remove(pwned.c_str());
      const std::string root = tmp.root() + "/" + r.name[0] + (hostile ? "/a b;touch " + pwned + ";#" : "/plain");
      ASSERT_TRUE(mkdirs(root));
      ASSERT_TRUE(testsupport::lay_out_world_bin(root));
      ASSERT_TRUE(write_file(root + "/sys/class/android_usb/android0/enable", "1\n"));
      ASSERT_TRUE(mkdirs(root + "/config"));
      setenv("DEVICE_ROOT", root.c_str(), 1);
      testing::internal::CaptureStdout();
      r.run();
      const std::string said = testing::internal::GetCapturedStdout();
      setenv("DEVICE_ROOT", tmp.root().c_str(), 1);
      EXPECT_FALSE(file_exists(pwned)) << said;
      if (hostile) {
        EXPECT_NE(said.find("not usable in a command"), std::string::npos) << said;
        EXPECT_NE(said.find("refused, not run"), std::string::npos) << said;
        if (r.touched != nullptr && std::string(r.touched) == "/sys/class/android_usb/android0/enable") {
          EXPECT_EQ(read_file(root + r.touched), "1\n");
        }
      } else {
        EXPECT_EQ(said.find("not usable in a command"), std::string::npos) << said;
        if (r.touched != nullptr) EXPECT_TRUE(file_exists(root + r.touched)) << said;
        if (r.touched != nullptr && std::string(r.touched) == "/sys/class/android_usb/android0/enable") {
          EXPECT_EQ(read_file(root + r.touched), "0\n");
        }
      }
    }
  }
}

}  // namespace
