// A world that ended by a power cut leaves its terminal links behind,
// naming ptys the host may since have given to someone else. camhub and
// uplinkd started in that world never write to them: a link whose maker
// has ended is refused or replaced, never followed.
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/devroot.h"
#include "platform/ipc.h"
#include "platform/pty.h"
#include "tests/support/modem_world.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Everything that reaches the master of `pty` within `for_ms`.
std::string drain(const platform::PtyPair& pty, int for_ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{pty.master.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
      char buf[256];
      ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  return got;
}

// The links as a finished world left them: made by a process that has
// ended (`with_record`), or by hand without an owner record.
void leave_links(const platform::PtyPair& held, const std::vector<std::string>& links, bool with_record) {
  if (!with_record) {
    for (const auto& l : links) {
      ASSERT_EQ(platform::make_parents(l), 0);
      ::unlink(l.c_str());
      ASSERT_EQ(::symlink(held.slave_path.c_str(), l.c_str()), 0);
    }
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& l : links) {
      if (platform::pty_link_host(held, l) != 0) _exit(1);
    }
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (const auto& l : links) ASSERT_EQ(platform::pty_link_state(l), platform::PtyLinkState::kStale) << l;
}

TEST(StaleLinks, NoByteReachesAPtyThatAFinishedWorldLinked) {
  for (bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "links of a relay that ended" : "links without an owner");
    testsupport::TempDeviceRoot world;
    for (const char* q : {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue", "/wdm_mngr_queue"}) {
      mq_unlink(platform::ipc_name(q).c_str());
    }
    const std::string isp = world.root() + "/isp", modem = world.root() + "/modem";
    ASSERT_TRUE(testsupport::lay_out_modem_root(modem));
    ASSERT_TRUE(testsupport::lay_out_world_bin(isp));
    ASSERT_TRUE(testsupport::write_file(isp + "/proc/mounts", "/dev/mtdblock6 /config jffs2 rw,relatime 0 0\n"));
    ASSERT_TRUE(testsupport::write_file(isp + "/config/.keep", ""));
    ASSERT_TRUE(testsupport::write_file(isp + "/tmp/.keep", ""));
    platform::PtyPair held;
    ASSERT_EQ(platform::pty_open(held), 0);
    const std::vector<std::string> links = {isp + "/dev/ttyS1", isp + "/dev/ttyS0", modem + "/dev/ttyHS0",
                                            modem + "/dev/smd9"};
    leave_links(held, links, with_record);

    testsupport::Child camhub, uplinkd;
    ASSERT_TRUE(camhub.start({testsupport::build_path("camhub/camhub")}, {"DEVICE_ROOT=" + isp},
                             world.root() + "/camhub.out"));
    ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, world.root() + "/uplinkd.out"));
    // Long enough for both to open their ports and send (each writes within
    // its first second when the port opens).
    const std::string got = drain(held, 4000);
    camhub.stop();
    uplinkd.stop();
    EXPECT_TRUE(got.empty()) << got.size() << " bytes reached the held pty";
    // Whatever is at the links now is no way to the held pty.
    for (const auto& l : links) {
      char buf[256];
      ssize_t n = ::readlink(l.c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == held.slave_path) {
        EXPECT_NE(platform::pty_link_state(l), platform::PtyLinkState::kLive) << l;
      }
    }
    for (const char* q : {"/camhub_queue", "/mcu_manager_queue", "/modem_mngr_queue", "/wdm_mngr_queue"}) {
      mq_unlink(platform::ipc_name(q).c_str());
    }
  }
}

}  // namespace
