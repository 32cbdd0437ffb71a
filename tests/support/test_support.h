// Helpers shared by the tests: a temporary device root, file helpers,
// child processes that are always ended, and bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// A fresh device root in a temporary folder, set as DEVICE_ROOT with its
// own IPC_PREFIX for the life of the object; removed afterwards. POSIX
// queues created under its prefix are unlinked too. Its world's program
// folder ("/var/sim/bin", the only PATH of the programs the platform
// starts) holds the harmless host programs; lay_out_world_bin adds the
// stand-ins a test needs.
class TempDeviceRoot {
 public:
  TempDeviceRoot();
  ~TempDeviceRoot();
  TempDeviceRoot(const TempDeviceRoot&) = delete;
  TempDeviceRoot& operator=(const TempDeviceRoot&) = delete;

  const std::string& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }
  // root() + abs ("/config/cam.cfg").
  std::string path(const std::string& abs) const;

 private:
  std::string root_;
  std::string prefix_;
  std::string old_root_, old_prefix_;
  bool had_root_ = false, had_prefix_ = false;
};

// Lays out <device_root>/var/sim/bin, the world's programs: links to every
// executable of `standin_dirs` (build folders such as
// build_path("sim/card/bin"), their links and emulator launchers as they
// are) and to a fixed list of harmless host programs; never a host program
// that changes the device. Can be called again to add stand-ins.
bool lay_out_world_bin(const std::string& device_root, const std::vector<std::string>& standin_dirs = {});

// Writes (creating parent folders) or reads a whole file.
bool write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
// What arrives on `fd` until it stays quiet for `quiet_ms`.
std::string read_until_quiet(int fd, int quiet_ms = 200);
bool file_exists(const std::string& path);
void remove_tree(const std::string& path);

// Polls `pred` every 10 ms until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A child process started by a test. The destructor ends it (SIGTERM, then
// SIGKILL after 2 s) by its own pid, never by name.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv with extra "NAME=value" environment entries; stdout and
  // stderr go to `log_path` when given. Returns false when it failed.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& log_path = "");
  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the exit; returns the wait status or -1.
  int wait(std::chrono::milliseconds timeout);
  // Sends a signal to the child only.
  void signal(int sig);
  // Ends the child and returns its wait status.
  int stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// argv with the cross build's emulator (CAM_EMULATOR, e.g. "qemu-arm -L
// <sysroot>") put in front of its first word that is a program of the
// build ($CAM_BUILD_DIR/...), so "env -u X <build>/prog" works too; argv as
// it is on the host. Child::start applies it; wrap argv with it wherever a
// test starts the build's programs another way (platform::spawn_argv).
std::vector<std::string> emulated_argv(const std::vector<std::string>& argv);

// Puts the build's program <relative> at `dest` (a device root's
// "/system/bin/x", a folder on PATH), as the product finds it: a symbolic
// link on the host; under a cross build's emulator a small /bin/sh script
// that runs it through the emulator with argv[0] kept, so the product's
// shell commands and spawns reach it too. Parent folders are created.
bool link_program(const std::string& relative, const std::string& dest);

// Starts a long sleep (the host's /bin/sleep through a link) that goes by
// `name` in folder `dir`, as a program of the world would; true once it
// runs that program (the fork runs the test's code until then).
bool start_as(Child& c, const std::string& dir, const std::string& name, const std::vector<std::string>& env = {});

// Lays the ISP's product data (overlay pictures, fonts) into a device root
// with sim/world/install-product-data, as the simulated world does.
bool install_product_data(const std::string& device_root);

// The calls a test's stand-in functions record, from any thread.
class CallLog {
 public:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Path of a built program: $CAM_BUILD_DIR/<relative>.
std::string build_path(const std::string& relative);
std::string source_path(const std::string& relative);

}  // namespace testsupport
