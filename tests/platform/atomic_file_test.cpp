// A whole-file write cut at each of its steps (the process killed there)
// leaves the old contents or the new ones, never a mix.
#include "platform/atomic_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

int g_kill_at = 0;

void kill_hook(const char*, int step) {
  if (step == g_kill_at) raise(SIGKILL);
}

TEST(AtomicFile, ACutAtAnyStepLeavesTheOldOrTheNewFile) {
  testsupport::TempDeviceRoot dr;
  const std::string path = dr.path("/config/file");
  const std::string old_data(5000, 'o'), new_data(7000, 'n');
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    ASSERT_TRUE(testsupport::write_file(path, old_data));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_at = step;
      platform::atomic_write_step_hook = kill_hook;
      _exit(platform::write_file_atomic(path.c_str(), new_data.data(), new_data.size(), 0600) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st)) << "every step is reached";
    const std::string now = testsupport::read_file(path);
    EXPECT_TRUE(now == old_data || now == new_data) << now.size() << " bytes";
    // Once renamed, the new contents are there.
    if (step >= 5) {
      EXPECT_EQ(now, new_data);
    }
  }
  // Uncut: the new contents with the mode asked for.
  ASSERT_EQ(platform::write_file_atomic(path.c_str(), old_data.data(), old_data.size(), 0600), 0);
  EXPECT_EQ(testsupport::read_file(path), old_data);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
