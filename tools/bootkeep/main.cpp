// bootkeep: reads and sets entries of the boot tag block.
//   bootkeep --get token param
//   bootkeep --set token param value
// Exit status 0 on success, 255 on any failure; all output on stdout.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "platform/ipc.h"
#include "tools/bootkeep/env_text.h"

namespace {

using bootkeep::kCopyTextSize;
using bootkeep::kFlashTextSize;

// main fills in the three paths before env_init uses them.
std::string g_device;     // the tag partition
std::string g_copy;       // the working copy
std::string g_lock_path;  // the lock file
// Must stay open while the lock is held, because closing the descriptor drops the flock.
platform::UniqueFd g_lock;
// The signal mask from before env_lock, put back by env_unlock.
sigset_t g_old_mask;
bool g_locked = false;

// The lock is an flock() on a file named after "bootkeep_lock": the kernel
// drops it when its holder dies, so a run killed while holding it never
// blocks the next one. A run waits for it at most this long.
constexpr auto kLockWait = std::chrono::seconds(30);

// Takes the lock with SIGINT and SIGTERM blocked, so that neither ends a run halfway through an
// update. They are blocked before the first attempt, and one that arrives stays pending until the
// old mask is restored. Failure restores the mask here, since env_unlock does nothing unless
// g_locked is set.
int env_lock() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGKILL);
  sigprocmask(SIG_BLOCK, &block, &g_old_mask);
  auto end = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  // Tries without blocking and sleeps in between, because a blocking flock() has no time limit of
  // its own.
  while (::flock(g_lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Only a lock held elsewhere or an interrupted call is worth another try; other errors fail at
    // once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
      sigprocmask(SIG_SETMASK, &g_old_mask, nullptr);
      return -1;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 1 ms through 16 to 32 ms and then stays there.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  g_locked = true;
  return 0;
}

// Releases the lock before restoring the mask: a pending signal may end the process as soon as it
// is unblocked. Without the lock it does nothing.
void env_unlock() {
  if (!g_locked) return;
  ::flock(g_lock.get(), LOCK_UN);
  g_locked = false;
  sigprocmask(SIG_SETMASK, &g_old_mask, nullptr);
}

// Unlocks first, as the unlock still needs the open descriptor.
void env_exit() {
  env_unlock();
  g_lock.reset();
}

// Opens the working copy for writing, never through a link.
platform::UniqueFd open_copy_for_write() {
  // O_TRUNC empties the copy at the open, so a caller must have read what it needs from it
  // beforehand.
  return platform::UniqueFd(::open(g_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Reads the working copy (at most size - 1 bytes); -1 when it cannot be
// opened, -2 on a read error, -3 when it is longer (nothing is cut).
ssize_t read_copy(char* buf, std::size_t size) {
  platform::UniqueFd fd(::open(g_copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::size_t got = 0;
  for (;;) {
    char extra;
    // With size - 1 bytes stored, one more byte is requested into `extra` to tell an exact fit
    // from a longer file. For a size of 1024, a 1023-byte copy then meets the end of the file and
    // is accepted, while a 1024-byte one gives -3.
    bool full = got + 1 >= size;
    ssize_t n = full ? ::read(fd.get(), &extra, 1) : ::read(fd.get(), buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) break;
    if (full) return -3;
    got += static_cast<std::size_t>(n);
  }
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// Takes the lock and fills the working copy from the tag block, so that edits start from what the
// device holds and not from what an earlier run left behind. On success the lock stays held and
// the caller must call env_exit; on failure everything is already released.
int env_init() {
  g_lock.reset(::open(g_lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!g_lock.valid()) {
    std::printf("unable to create semaphore: %s\n", std::strerror(errno));
    std::printf("bootkeep lock init failed\n");
    return -1;
  }
  // The lock comes before the block is read, because runs share both the block and the working
  // copy. Reading first could bring back a value another run has just replaced.
  if (env_lock() != 0) {
    std::printf("bootkeep lock init failed\n");
    g_lock.reset();
    return -1;
  }
  char text[kFlashTextSize];
  if (bootkeep::env_block_read(g_device.c_str(), text, sizeof text) != 0) {
    std::printf("Invalid fw env\n");
    env_exit();
    return -1;
  }
  platform::UniqueFd fd = open_copy_for_write();
  // The copy is stored without a NUL; read_copy adds one when it loads the text.
  if (!fd.valid() || !platform::write_all(fd.get(), text, std::strlen(text))) {
    std::printf("open %s failed\n", g_copy.c_str());
    env_exit();
    return -1;
  }
  return 0;
}

int cmdline_get_env(const char* token, const char* param, char* value, std::size_t value_size) {
  // The whole text as the flash holds it: a value is never cut at the end
  // of a smaller buffer.
  char buf[kFlashTextSize];
  ssize_t n = read_copy(buf, sizeof buf);
  if (n == -1) {
    std::printf("%s open file (%s) error\n", "cmdline_get_env", g_copy.c_str());
    return -1;
  }
  // An empty copy and the -2 and -3 results of read_copy all end up in the error branch below.
  const char* start = n > 0 ? std::strstr(buf, "senv;") : nullptr;
  if (start == nullptr) {
    std::printf("%s fread (%s) error\n", "cmdline_get_env", g_copy.c_str());
    return -1;
  }
  // Skips the five characters of "senv;" so the lookup starts at the first section.
  return bootkeep::read_env(start + 5, token, param, value, value_size);
}

// Changes only the working copy; env_commit carries the result to the device. A copy longer than
// 1023 bytes does not fit `buf` and is refused before anything is modified.
int cmdline_set_env(const char* token, const char* param, const char* value) {
  char buf[kCopyTextSize];
  ssize_t n = read_copy(buf, sizeof buf);
  if (n == -1) {
    std::printf("%s open file (%s) error\n", "cmdline_set_env", g_copy.c_str());
    return -1;
  }
  char* start = n > 0 ? std::strstr(buf, "senv;") : nullptr;
  // The end mark is looked for only behind "senv;", and a copy lacking either mark is refused
  // rather than rewritten.
  char* end = start != nullptr ? std::strstr(start + 5, "eenv") : nullptr;
  if (end == nullptr) {
    std::printf("%s fread (%s) error\n", "cmdline_set_env", g_copy.c_str());
    return -1;
  }
  char body[kCopyTextSize];
  // Takes the sections without their marks: "senv;[tovi];a=1;eenv;" gives the 11 characters
  // "[tovi];a=1;". The marks are put back after the edit, and text outside them is dropped.
  std::size_t len = static_cast<std::size_t>(end - (start + 5));
  std::memcpy(body, start + 5, len);
  body[len] = '\0';
  if (bootkeep::write_env(body, sizeof body, token, param, value) != 0) return -1;
  std::string text = "senv;";
  text += body;
  text += "eenv;";
  platform::UniqueFd fd = open_copy_for_write();
  if (!fd.valid()) {
    std::printf("%s open file (%s) error\n", "cmdline_set_env", g_copy.c_str());
    return -1;
  }
  if (!platform::write_all(fd.get(), text.data(), text.size())) {
    std::printf("%s fread (%s) error\n", "cmdline_set_env", g_copy.c_str());
    return -1;
  }
  return 0;
}

// Brings the working copy to the tag block, and relies on the lock taken by env_init to keep both
// still between the comparison and the write.
int env_commit() {
  char flash[kFlashTextSize];
  if (bootkeep::env_block_read(g_device.c_str(), flash, sizeof flash) != 0) {
    std::printf("Invalid fw env\n");
    return -1;
  }
  char copy[kFlashTextSize];
  ssize_t n = read_copy(copy, sizeof copy);
  if (n == -1) {
    std::printf("open %s failed\n", g_copy.c_str());
    return -1;
  }
  if (n < 0) {
    std::printf("read fw env info failed\n");
    return -1;
  }
  // Setting a parameter to the value it already has normally leaves both texts equal, and then the
  // device is not written.
  if (std::strcmp(flash, copy) != 0) {
    std::printf("Env Will Update\n");
    // The extra byte is the NUL that ends the text in the block; without it, the rest of a longer
    // old text would be read as part of the new one.
    if (bootkeep::env_block_write(g_device.c_str(), copy, std::strlen(copy) + 1) != 0) {
      std::printf("set fw env info failed\n");
      return -1;
    }
  }
  return 0;
}

void usage(const char* prog) {
  std::printf("Version: %s %s V2.0\n", __DATE__, __TIME__);
  std::printf("Usage:\n");
  std::printf("  %s [options] token param value\n", prog);
  std::printf("\n");
  std::printf("supported options:\n");
  std::printf("  --set set env info\n");
  std::printf("  --get get env info\n");
  std::printf("\n\n");
}

// Refuses names and values that would change the structure of the block
// text (or of the kernel command line it is copied to).
bool arguments_ok(const char* token, const char* param, const char* value) {
  // Only a value may be empty. It is null for --get, which has none to check.
  bool ok = bootkeep::env_word_ok(token, false) && bootkeep::env_word_ok(param, false) &&
            (value == nullptr || bootkeep::env_word_ok(value, true));
  if (!ok) {
    std::printf("Invalid argument: token, param and value take printable characters other than blank ; = [ ]\n");
    return false;
  }
  char entry[bootkeep::kEntrySize];
  // This is the longest form write_env builds, with the section header included, so an entry that
  // passes here fits its buffer too. Of the 255 characters, five are punctuation, which leaves 250
  // for token, param and value together.
  int n = std::snprintf(entry, sizeof entry, "[%s];%s=%s;", token, param, value != nullptr ? value : "");
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry) {
    std::printf("Invalid argument: entry longer than %d characters\n", static_cast<int>(sizeof entry) - 1);
    return false;
  }
  return true;
}

int finish(int status) {
  std::fflush(stdout);
  return status;
}

}  // namespace

// Checks the arguments before touching the lock or the device, then runs the command between
// env_init and env_exit. Once env_init has succeeded, each return path has to go through env_exit.
int main(int argc, char** argv) {
  if (platform::require_device_root("bootkeep") != 0) return 255;
  g_device = platform::path("/dev/mtdblock1");
  g_copy = platform::path("/tmp/.bootkeep");
  g_lock_path = platform::path("/tmp") + platform::ipc_name("/bootkeep_lock");

  // The argument count must match exactly, so an extra word leads to the usage text.
  bool get = argc == 4 && std::strcmp(argv[1], "--get") == 0;
  bool set = argc == 5 && std::strcmp(argv[1], "--set") == 0;
  if (!get && !set) {
    usage(argv[0]);
    return finish(255);
  }
  const char* token = argv[2];
  const char* param = argv[3];
  const char* value = set ? argv[4] : nullptr;
  if (!arguments_ok(token, param, value)) {
    if (get) {
      std::printf("ENV get info failed, token:%s, param:%s\n", token, param);
    } else {
      std::printf("ENV set info failed, token:%s, param:%s value:%s\n", token, param, value);
    }
    return finish(255);
  }
  if (env_init() != 0) {
    std::printf("ENV Init Failed\n");
    return finish(255);
  }
  if (get) {
    char out[kCopyTextSize];
    // Zero is a success: a stored "a=;" has length 0 and prints an empty Value. A value over 1023
    // characters does not fit `out` and counts as a failure.
    if (cmdline_get_env(token, param, out, sizeof out) < 0) {
      std::printf("ENV get info failed, token:%s, param:%s\n", token, param);
      env_exit();
      return finish(255);
    }
    std::printf("Token=%s Param=%s Value=%s\n", token, param, out);
    env_exit();
    return finish(0);
  }
  // The edit goes to the working copy first, so a failure here leaves the tag block as it was.
  if (cmdline_set_env(token, param, value) != 0) {
    std::printf("ENV set info failed, token:%s, param:%s value:%s\n", token, param, value);
    env_exit();
    return finish(255);
  }
  // If this fails, the working copy may hold a value the block lacks; the next run's env_init
  // overwrites it from the block.
  if (env_commit() != 0) {
    std::printf("ENV Update Failed\n");
    env_exit();
    return finish(255);
  }
  env_exit();
  return finish(0);
}
