// Application log and shell runner of camhub.
//
// app_log writes one time-stamped line
//   "YYYY-MM-DD hh:mm:ss : MODULE : LEVEL : message\n"
// to standard output and to "/tmp/app.log". The file is restarted (deleted
// and begun again with the line being written) once 5 MiB have been written
// to it by this process. It can be called from any thread while any other
// lock is held: nothing under its own lock logs or runs a command.
//
// run_shell is for command texts built from fixed words, numbers and mapped
// device paths only; anything carrying a name from outside or a secret goes
// through platform::spawn_argv.
#pragma once

#include <cstddef>
#include <string>
#include <cstdint>
#include <string>

enum LogLevel : int {
  LVL_FATAL = 0,
  LVL_ERR = 1,
  LVL_WARN = 2,
  LVL_INFO = 3,
  LVL_DEBUG = 4,
};

enum LogModule : int {
  MOD_MAIN = 0,        // start-up, event loop, shell runner, state changes, boot tags
  MOD_IMGFINISH = 1,   // photo finishing
  MOD_PHOTO_AV = 2,    // photo and video capture
  MOD_VID_ENC = 3,     // video encoding
  MOD_LED_MGR = 4,     // LEDs
  MOD_SD_CONF = 5,     // SD card service
  MOD_CONF_SET = 6,    // configuration store
  MOD_MCU_UART = 7,    // MCU link
  MOD_MODEM_UART = 8,  // Modem link
  MOD_INIT = 9,
  MOD_FIRSTBOOT = 10,
  MOD_CAP_DET = 11,
  MOD_SYNC = 12,  // SYNC and SYNCDAILY
  MOD_CAP_TIMELAPSE = 13,
  MOD_CAP_TEST = 14,
  MOD_INST_REQ = 15,
  MOD_PWR_DWN = 16,
  MOD_LOG = 17,  // log archive and reboot log
};

constexpr int kLogLevels = 5;
constexpr int kLogModules = 18;
constexpr std::int32_t kAppLogRestartBytes = 5242880;  // 5 MiB

extern const char log_level_names[kLogLevels][6];
extern const char log_module_names[kLogModules][20];

// Opens "/tmp/app.log" for appending (creating its folder when missing).
// 1 on success, 0 when it could not be opened; later app_log calls try again.
int app_log_open();

// Logs one line. A level outside 0-4 writes nothing; a module outside 0-17
// is written as "UNKNOWN". The message is formatted first and then written
// as text, so '%' in the arguments prints as it is. A line longer than the
// 1024-byte line buffer (1022 characters and the newline) is cut to fit and
// still ends with a newline.
void app_log(int module, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Closes the file (writing out what is buffered); the next app_log reopens it.
void app_log_close();

// Bytes written to the file since process start or the last restart.
std::int32_t app_log_count();

// Runs `command` through /bin/sh and waits. 0 when it exited with status 0,
// else -1 after logging (module "MAIN") why. A command that holds
// kUnusableShellPath is refused and logged, never run.
int run_shell(const char* command);

// Builds a command from a printf format into a fixed buffer and runs it.
// A command longer than 1024 bytes is refused (logged, -1), never cut.
int run_shellf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Maps an absolute device path for use inside a shell command. -1 when it
// does not fit or the mapped path holds characters the shell would treat
// specially (only letters, digits and "/._-+,:@" are accepted).
int shell_path(const char* abs, char* out, std::size_t size);

// What command_path gives for a device path that shell_path refuses: a text
// that no mapped path can hold. Every command built with it is refused
// (run_shell, and command_refused for the other runners), so a command is
// never run on some other path instead.
extern const char kUnusableShellPath[];
// The mapped device path for a command, or kUnusableShellPath after logging
// (ERR, `module`) "device path %s not usable in a command".
std::string command_path(int module, const char* abs);
// True (logged, module "MAIN") when the command holds kUnusableShellPath.
bool command_refused(const char* command);

// Drops the kernel's page cache when less than 20480 kB of memory is free
// ("/proc/meminfo", "/proc/sys/vm/drop_caches" of the device). The result of
// run_shell.
int drop_page_cache_if_low();
