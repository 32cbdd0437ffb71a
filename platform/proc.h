// Running other programs.
//
// shell_run is for command texts built from fixed words and numbers only.
// Anything that carries a name from outside (the SD card, the cloud) or a
// secret goes through spawn_argv: no shell, each argument one string, a
// secret only through the child's standard input or environment.
//
// Programs are found through PATH. A target build keeps the device's PATH.
// A host build gives every child the PATH of its world only (world_bin_dir(),
// laid out with the stand-ins and harmless host programs), never the
// inherited one, and refuses a device-changing program (mount, fdisk, mkfs,
// dmesg, date, reboot, ...) that is not the world's own: such a call
// returns -1 with the reason on stderr and nothing runs on the host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Host build: the host path of "<DEVICE_ROOT>/var/sim/bin", the only
// folder on the PATH of every child; "" without a usable device root and on
// a target build.
std::string world_bin_dir();

// A program that changes the device (mount, umount, fdisk, mkfs*, fsck*,
// dmesg, date, hwclock, reboot, poweroff, flash tools, killall, ...), by
// its base name.
bool device_changing_program(std::string_view name);

// Runs `cmd` through /bin/sh -c and waits. Returns the wait status as
// system() does, or -1 when the shell could not be started or the command
// names a device-changing program that is not the world's (host build).
int shell_run(const char* cmd);

struct SpawnOptions {
  const char* stdin_data = nullptr;       // written to the child's stdin, then closed
  std::size_t stdin_size = 0;            // 0: strlen(stdin_data)
  std::vector<std::string> extra_env;     // "NAME=value" added to the child's environment
  std::string* out = nullptr;             // when set, receives the child's stdout
  const char* out_path = nullptr;         // when set (and out is not), stdout goes to this host path
  bool out_append = false;                // append to out_path instead of replacing it
  std::size_t out_limit = 1 << 20;        // bytes kept in *out
  bool discard_stderr = false;
};

// Runs argv[0] (searched on PATH) with the given arguments, no shell, and
// waits. Returns the wait status, or -1 when it could not be started.
int spawn_argv(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Starts argv[0] like spawn_argv but does not wait: stdin is /dev/null,
// stdout goes to opt.out_path when given. Returns the child's pid or -1.
// The caller ends and reaps it (stop_background).
pid_t spawn_background(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Sends SIGTERM to a child started by spawn_background, waits up to
// `grace_ms` (real time) for it, then SIGKILL, and reaps it.
void stop_background(pid_t pid, int grace_ms = 1000);

// Runs `cmd` through the shell and collects its standard output into `out`
// (NUL-terminated, cut at size-1). Returns the wait status or -1.
int shell_read(const char* cmd, char* out, std::size_t size);

// Stops every running instance of the program `name` at once (SIGKILL), as
// "killall -9 <name>" does on the camera, which is what a target build runs.
// A host build never signals by name: it kills only the processes listed in
// its own world, "/var/sim/pids/<name>" under the device root (one pid a
// line, written by whoever started them: the simulated MCU, a test), and
// only those that still run that program in this device root. Returns the
// number of processes signalled, or -1 when nothing could be looked up.
int stop_program(const char* name);

// Host builds: adds `pid` to "/var/sim/pids/<name>" of the device root, so
// that stop_program() finds it. 0 or -1.
int record_program_pid(const char* name, pid_t pid);

// Host builds: the processes (newest first) that run the program `name` (an
// argv word of that base name) with this device root as their DEVICE_ROOT;
// never a process of another world or of the host. Empty on a target build.
std::vector<pid_t> world_program_pids(const char* name);

// Status helpers over a wait status.
inline bool exited_ok(int status) { return status != -1 && (status & 0x7f) == 0 && ((status >> 8) & 0xff) == 0; }

}  // namespace platform
