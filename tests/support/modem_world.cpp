/*
 * Lays out the Modem's device root and starts the programs around it as child processes. Apart
 * from uplinkd, each start waits until the paths its peers need exist (FIFOs, the cloud's control
 * file, the terminal links), because a forked process is not yet a ready one. A false result does
 * not stop the child; that stays with its owner.
 */
#include "tests/support/modem_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/proc.h"

namespace testsupport {

bool lay_out_modem_root(const std::string& modem_root) {
  for (const char* d : {"/usrdata", "/etc", "/var/run", "/dev", "/tmp", "/usr/share"}) {
    std::string p = modem_root + d;
    // The folders come into being here, as write_file makes the parents of each .keep file.
    if (!write_file(p + "/.keep", "")) return false;
  }
  return write_file(modem_root + "/proc/mounts", "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n") &&
         write_file(modem_root + "/version.txt", "modem-rootfs-sim\n") && lay_out_world_bin(modem_root);
}

bool start_uplinkd(Child& child, const std::string& modem_root, const std::vector<std::string>& extra,
                   const std::string& log_path, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {build_path("uplinkd/uplinkd"), "-f"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Child::start applies the entries in order, so a DEVICE_ROOT in env would replace this one.
  std::vector<std::string> all = {"DEVICE_ROOT=" + modem_root};
  all.insert(all.end(), env.begin(), env.end());
  return child.start(argv, all, log_path);
}

bool start_monitor(Child& child, const std::string& modem_root, const std::string& log_path,
                   std::chrono::milliseconds timeout) {
  if (!lay_out_world_bin(modem_root, {build_path("sim/monitor/bin")})) return false;
  if (!child.start({modem_root + "/var/sim/bin/monitoring"}, {"DEVICE_ROOT=" + modem_root}, log_path)) return false;
  return wait_until([&] {
    return access((modem_root + "/tmp/cell2mon").c_str(), F_OK) == 0 &&
           access((modem_root + "/tmp/mon2cell").c_str(), F_OK) == 0;
  }, timeout);
}

bool start_cloud(Child& child, const std::string& world, const std::string& datacall,
                 std::chrono::milliseconds timeout) {
  if (!child.start({build_path("sim/cloud/cloudsim"), "--world", world}, {}, world + "/cloudsim.log")) return false;
  if (!wait_until([&] { return access((world + "/cloud/control").c_str(), F_OK) == 0; }, timeout)) return false;
  // Runs to its end before start_cloud returns, and only once the control file is there; its exit
  // status decides the result.
  int st = platform::spawn_argv({"/bin/sh", source_path("sim/world/connect-cloud"), world, datacall});
  return platform::exited_ok(st);
}

bool WireRelay::start(const std::string& world, std::chrono::milliseconds timeout) {
  // Set before anything else because isp_end() and modem_end() build their paths from it.
  world_ = world;
  if (!child_.start({build_path("sim/wire/wire"), "--a", isp_end(), "--b", modem_end()}, {"SIM_WORLD=" + world},
                    world + "/wire.log")) {
    return false;
  }
  // access follows symbolic links, so a link whose terminal is gone does not count as present.
  return wait_until([&] { return access(isp_end().c_str(), F_OK) == 0 && access(modem_end().c_str(), F_OK) == 0; },
                    timeout);
}

}  // namespace testsupport
