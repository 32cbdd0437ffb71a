/*
 * Gives the daemon small calls for files, commands, mounts, pid files and text, which mostly
 * answer with an error code or a plain value. Device paths pass through platform::path just before
 * the system call, while the process table under "/proc" is opened as it stands. Two things are
 * shared between calls: the source of the UTC offset, and the pid file held by this process.
 * util_takePidFile fills the latter, and the two release calls, one of them for signal context,
 * depend on the order in which it does so.
 */
#include "uplinkd/base/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <signal.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/fileio.h"
#include "uplinkd/base/log.h"

namespace {

// Compared with the device path before mapping, without the terminating zero.
constexpr std::size_t kMaxPathText = 256;
constexpr int kUtcOffsetUnknown = 99;

// Atomic, so it can be replaced while another thread is in util_jsonToTime. Empty means that the
// offset is unknown.
std::atomic<int (*)()> g_utcOffsetSource{nullptr};

// stat follows symbolic links, so a link is judged by what it points to. A null path, a missing
// file and a failed stat give false.
bool stat_mode(const char* path, mode_t type) {
  if (path == nullptr) return false;
  struct stat st {};
  if (stat(platform::path(path).c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == type;
}

// Decodes a wait status: the low seven bits hold the signal that ended the command, the next byte
// its exit code. 0x0300 gives 3, while 0x0009 (ended by signal 9) gives -1, the same as a command
// that could not be started.
int exit_code(int status) {
  if (status == -1) return -1;
  if ((status & 0x7f) != 0) return -1;
  return (status >> 8) & 0xff;
}

}  // namespace

bool util_isDirectory(const char* path) { return stat_mode(path, S_IFDIR); }
bool util_isRegularFile(const char* path) { return stat_mode(path, S_IFREG); }
bool util_isFifo(const char* path) { return stat_mode(path, S_IFIFO); }

// Truncates the file in place, so a crash midway can leave part of the text; util_writeFileAtomic
// avoids that. O_NOFOLLOW makes a link at the path fail with ERR_NOENT.
int util_writeText(const char* text, const char* path) {
  if (text == nullptr || path == nullptr) return ERR_INVALID;
  platform::UniqueFd fd(
      ::open(platform::path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return ERR_NOENT;
  if (!fileio_writeAll(fd.get(), text, std::strlen(text))) return ERR_NODATA;
  return ERR_NONE;
}

// The order carries the guarantee: the text is written and flushed under the temporary name, and
// only a complete file is renamed over the target. A failure after the open removes the temporary
// file and leaves the target as it was.
int util_writeFileAtomic(const char* text, const char* path) {
  if (text == nullptr || path == nullptr) return ERR_INVALID;
  if (std::strlen(path) > kMaxPathText) return ERR_RANGE;
  std::string target = platform::path(path);
  std::string tmp = target + ".tmp";
  // A new file of our own: whatever a cut write left there (or a link) goes.
  ::unlink(tmp.c_str());
  // O_EXCL fails if the name has reappeared since the unlink, instead of writing into a file made
  // by someone else.
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return ERR_NOENT;
  if (!fileio_writeAll(fd.get(), text, std::strlen(text)) || fsync(fd.get()) != 0) {
    fd.reset();
    ::unlink(tmp.c_str());
    return ERR_NODATA;
  }
  // Closed by hand, because a write error can still surface at close and a destructor could not
  // return it.
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return ERR_NODATA;
  }
  // The first sync settles the temporary file before the rename, the second one the rename itself.
  sync();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ERR_PERM;
  }
  sync();
  return ERR_NONE;
}

int util_rename(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return ERR_INVALID;
  if (::rename(platform::path(oldPath).c_str(), platform::path(newPath).c_str()) != 0) return errnoToError(errno);
  return ERR_NONE;
}

// Copies instead of renaming the source, so the two paths may lie on different file systems, such
// as flash and the SD card. The source is removed only after the final rename has succeeded; a
// failed copy or rename leaves it in place.
int util_moveFile(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return ERR_INVALID;
  // The four characters of ".tmp" are counted too, so a destination may have at most 252
  // characters.
  if (std::strlen(source) > kMaxPathText || std::strlen(destination) + 4 > kMaxPathText) return ERR_RANGE;
  std::string tmpDevice = std::string(destination) + ".tmp";
  std::string tmp = platform::path(tmpDevice);
  struct stat st {};
  // lstat also finds a dangling link, which stat would report as missing.
  if (lstat(tmp.c_str(), &st) == 0) {
    log_write("util", LOG_INFO, "Found existing tmp file for copy %s", tmpDevice.c_str());
    if (::unlink(tmp.c_str()) == 0) log_write("util", LOG_INFO, "Deleted old tmp file");
  }
  bool copied = fileio_copy(platform::path(source), tmp);
  sync();
  int rc = ERR_PERM;
  if (copied) rc = util_rename(tmpDevice.c_str(), destination);
  if (rc == ERR_NONE) {
    ::unlink(platform::path(source).c_str());
  } else {
    ::unlink(tmp.c_str());
  }
  sync();
  return rc;
}

// lstat looks at the path itself, so a symbolic link is refused like a folder, with EISDIR in the
// log line. The caller gets ERR_PERM whatever the cause; the real errno is only in the log.
int util_deleteFile(const char* path) {
  if (path == nullptr) return ERR_INVALID;
  std::string p = platform::path(path);
  struct stat st {};
  int err = 0;
  if (lstat(p.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EISDIR;
  } else if (::unlink(p.c_str()) != 0) {
    err = errno;
  }
  if (err == 0) return ERR_NONE;
  log_write("util", LOG_ERROR, "Unable to delete %s, error %d: %s\n", path, err, std::strerror(err));
  return ERR_PERM;
}

// Without a buffer this does the same as util_system. Otherwise the whole buffer size, max plus
// the terminating zero, goes to shell_read.
int util_popenRead(const char* command, char* buffer, std::size_t max) {
  if (command == nullptr) return -1;
  if (buffer == nullptr) return exit_code(platform::shell_run(command));
  return exit_code(platform::shell_read(command, buffer, max + 1));
}

int util_system(const char* command) {
  if (command == nullptr) return -1;
  return exit_code(platform::shell_run(command));
}

// Parts of a microsecond are cut: 1 s and 500000999 ns become 1500000 us. The cast comes before
// the multiplication so that large second counts do not overflow.
void util_sleep(unsigned seconds, long nanoseconds) {
  platform::sleep_us(static_cast<std::int64_t>(seconds) * 1000000 + nanoseconds / 1000);
}

int util_readFirstLine(const char* path, char* buffer, std::size_t size) {
  if (path == nullptr || buffer == nullptr || size == 0) return ERR_INVALID;
  buffer[0] = '\0';
  FILE* f = std::fopen(platform::path(path).c_str(), "re");
  if (f == nullptr) return ERR_NODATA;
  int rc = ERR_NONE;
  // A first byte of zero counts as empty too, since the caller would see an empty string.
  if (std::fgets(buffer, static_cast<int>(size), f) == nullptr || buffer[0] == '\0') {
    buffer[0] = '\0';
    log_write("util", LOG_WARNING, "reading %s: error or empty file", path);
    rc = ERR_PERM;
  }
  // A failed close outranks the result of the read.
  if (std::fclose(f) != 0) return ERR_ACCES;
  return rc;
}

bool util_fileContains(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return false;
  FILE* f = std::fopen(platform::path(path).c_str(), "re");
  if (f == nullptr) return false;
  // Lines are read whole, so a text across a 255-character boundary is found.
  std::string line;
  char piece[256];
  bool found = false;
  while (!found && std::fgets(piece, sizeof piece, f) != nullptr) {
    line += piece;
    if (!line.empty() && line.back() == '\n') {
      // The newline is still part of the line here, so a text ending in one can match, but a text
      // that spans two lines cannot.
      found = line.find(text) != std::string::npos;
      line.clear();
    }
  }
  // A last line without a newline was collected but not yet searched in the loop.
  if (!found && !line.empty()) found = line.find(text) != std::string::npos;
  std::fclose(f);
  return found;
}

int util_countLines(const char* path, std::uint32_t* count) {
  if (path == nullptr || count == nullptr) return ERR_INVALID;
  platform::UniqueFd fd(::open(platform::path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ERR_PERM;
  std::uint64_t lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = fileio_read(fd.get(), buf, sizeof buf);
    if (r < 0) return ERR_PERM;
    if (r == 0) break;
    // Counts newlines, not lines: a last line without one adds nothing.
    for (ssize_t i = 0; i < r; ++i) lines += buf[i] == '\n';
  }
  // Counted in 64 bits, so a huge file is refused here instead of wrapping around. The value
  // 4294967295 is refused as well, and the caller's count stays untouched on failure.
  if (lines > 4294967294ULL) return ERR_INVALID;
  *count = static_cast<std::uint32_t>(lines);
  return ERR_NONE;
}

// The low bound is tested first, so if low is above high, a value under low gives low.
std::int32_t util_clamp(std::int32_t low, std::int32_t value, std::int32_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

bool util_contains(const std::int32_t* array, std::size_t count, std::int32_t value) {
  if (array == nullptr) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (array[i] == value) return true;
  }
  return false;
}

// json-c keeps ownership of the text, so nothing is freed here. It prints members in insertion
// order, so equal content added in another order gives another digest. A failure after the
// argument check leaves an empty string in the output.
int util_md5OfJson(json_object* object, char* output) {
  if (object == nullptr || output == nullptr) return ERR_INVALID;
  output[0] = '\0';
  const char* text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
  if (text == nullptr) return ERR_PERM;
  std::size_t n = std::strlen(text);
  if (n >= 2014) return ERR_PERM;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text, n, digest, &len, EVP_md5(), nullptr) != 1 || len != 16) return ERR_PERM;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    output[2 * i] = kHex[digest[i] >> 4];
    output[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  output[32] = '\0';
  return ERR_NONE;
}

void util_setUtcOffsetSource(int (*source)()) { g_utcOffsetSource.store(source); }

// An unusable value or an unreadable date returns 0 at once, before the zone shift could turn it
// into another number.
std::int64_t util_jsonToTime(json_object* value, bool shiftZone) {
  std::int64_t t = 0;
  if (value == nullptr) return 0;
  if (json_object_is_type(value, json_type_int)) {
    t = json_object_get_int64(value);
    // 1700000000000 is taken as milliseconds and becomes 1700000000.
    if (t > 999999999999LL) t /= 1000;
  } else if (json_object_is_type(value, json_type_string)) {
    std::time_t e = 0;
    if (date_parse(json_object_get_string(value), &e) != ERR_NONE) return 0;
    t = e;
  } else {
    return 0;
  }
  if (shiftZone) {
    auto* source = g_utcOffsetSource.load();
    int hours = source != nullptr ? source() : kUtcOffsetUnknown;
    // An offset of 2 hours takes off 7200 seconds, which turns local time into UTC; a negative
    // offset adds.
    if (hours != kUtcOffsetUnknown) t -= 3600LL * hours;
  }
  return t;
}

// In "+CSQ: 20,99" the start key ": " with offset 2 gives index 6 and the end key "," with offset
// 0 gives index 8, so "20" is copied. The destination is emptied first and filled only at the end,
// so the early returns leave it empty.
void util_extractField(char* destination, const char* text, std::size_t length, const char* startKey,
                       int startCount, int startOffset, const char* endKey, int endCount, int endOffset,
                       std::size_t max) {
  if (destination == nullptr) return;
  destination[0] = '\0';
  if (text == nullptr) return;
  // The text may end before length; strnlen keeps the searches from running past its zero byte.
  std::string_view all(text, strnlen(text, length));
  std::size_t start = 0;
  if (startKey != nullptr && startKey[0] != '\0') {
    std::size_t pos = std::string_view::npos;
    std::size_t from = 0;
    for (int i = 0; i < (startCount < 1 ? 1 : startCount); ++i) {
      pos = all.find(startKey, from);
      if (pos == std::string_view::npos) return;
      // Moves on by one character, so overlapping occurrences count: the second "aa" in "aaa" is
      // at index 1. A count below 1 is treated as 1.
      from = pos + 1;
    }
    std::int64_t s = static_cast<std::int64_t>(pos) + startOffset;
    if (s < 0 || static_cast<std::size_t>(s) > all.size()) return;
    start = static_cast<std::size_t>(s);
  }
  std::size_t end = all.size();
  if (endKey != nullptr && endKey[0] != '\0') {
    std::size_t pos = std::string_view::npos;
    // The search begins at the shifted start, not behind the start key. With a start offset of 0
    // and equal keys, the first hit is the start key itself.
    std::size_t from = start;
    for (int i = 0; i < (endCount < 1 ? 1 : endCount); ++i) {
      pos = all.find(endKey, from);
      if (pos == std::string_view::npos) return;
      from = pos + 1;
    }
    std::int64_t e = static_cast<std::int64_t>(pos) + endOffset;
    // A negative offset can put the end before the start; the length below would then wrap, so the
    // field stays empty.
    if (e < static_cast<std::int64_t>(start) || static_cast<std::size_t>(e) > all.size()) return;
    end = static_cast<std::size_t>(e);
  }
  std::size_t n = end - start;
  if (n > max) n = max;
  std::memcpy(destination, all.data() + start, n);
  destination[n] = '\0';
}

// The first line whose second column equals the path decides. Lines with fewer than four columns
// are passed over.
int util_mount_find(const char* file, const char* path, bool verbose) {
  if (file == nullptr || path == nullptr) return 0;
  FILE* f = std::fopen(platform::path(file).c_str(), "re");
  if (f == nullptr) {
    if (verbose) log_write("util_mount", LOG_WARNING, "Mount not found %s: %s", path, file);
    return 0;
  }
  int result = 0;
  char line[1024];
  while (result == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char dev[256], dir[512], type[64], opts[512];
    if (std::sscanf(line, "%255s %511s %63s %511s", dev, dir, type, opts) != 4) continue;
    if (std::strcmp(dir, path) != 0) continue;
    bool rw = false;
    // strtok_r cuts up opts, which is a copy, so line is still whole for the log. Complete options
    // are compared, so one that merely contains "rw" does not count.
    for (char* save = nullptr, *tok = strtok_r(opts, ",", &save); tok != nullptr; tok = strtok_r(nullptr, ",", &save)) {
      if (std::strcmp(tok, "rw") == 0) rw = true;
    }
    result = rw ? 1 : 2;
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    if (verbose) log_write("util_mount", LOG_INFO, "Found %s mounted %s: %s", path, rw ? "rw" : "ro", line);
  }
  std::fclose(f);
  if (result == 0 && verbose) log_write("util_mount", LOG_WARNING, "Mount not found %s: %s", path, file);
  return result;
}

// When asked about its own process, the list includes the descriptor that opendir uses here.
int util_mount_listOpenHandles(pid_t pid, const char* text) {
  // The process table is the kernel's own, not a device file.
  char dirPath[64];
  std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd/", static_cast<int>(pid));
  DIR* d = opendir(dirPath);
  if (d == nullptr) return ERR_INVALID;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char linkPath[384];
    std::snprintf(linkPath, sizeof linkPath, "%s%s", dirPath, e->d_name);
    char target[1024];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink(linkPath, target, sizeof target - 1);
    // The descriptor may have been closed since readdir returned it.
    if (n < 0) continue;
    target[n] = '\0';
    if (text != nullptr && text[0] != '\0' && std::strstr(target, text) == nullptr) continue;
    if (!any) log_write("util_mount", LOG_INFO, "Open File Handles Found for PID %d", static_cast<int>(pid));
    any = true;
    log_write("util_mount", LOG_INFO, "fd %s-> %s", e->d_name, target);
  }
  closedir(d);
  if (!any) log_write("util_mount", LOG_INFO, "No open file handles found");
  return ERR_NONE;
}

int util_mount_listOwnHandles(const char* text) { return util_mount_listOpenHandles(getpid(), text); }

// Compares the stored link text without resolving it, so another spelling of the same place gives
// false.
bool util_isLinkTo(const char* link, const char* target) {
  if (link == nullptr || target == nullptr) return false;
  char buf[1024];
  ssize_t n = readlink(platform::path(link).c_str(), buf, sizeof buf - 1);
  if (n < 0) return false;
  buf[n] = '\0';
  return std::strcmp(buf, target) == 0;
}

// Takes no lock, unlike util_takePidFile. The old file goes first, so a link left at the path does
// not make util_writeText fail.
int util_writePidFile(const char* path) {
  if (path == nullptr) return ERR_INVALID;
  std::string p = platform::path(path);
  ::unlink(p.c_str());
  platform::make_parents(p);
  char text[32];
  std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  return util_writeText(text, path);
}

namespace {

// The pid at the start of a pid file text; 0 for none. 0 and negative
// values would name process groups for kill().
pid_t parse_pid(const char* text) {
  int pid = 0;
  if (std::sscanf(text, "%d", &pid) != 1 || pid <= 0) return 0;
  return pid;
}

// pread starts at offset 0 on each call, so util_takePidFile can poll the same descriptor. flock
// is advisory, so reading works while another process holds the lock.
pid_t read_pid(int fd) {
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  return parse_pid(text);
}

// Signal 0 is not delivered; it only checks the target. EPERM means that the process exists but
// may not be signalled by us.
bool process_exists(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

// The pid file this process holds: taken and released on the main thread,
// also read in signal context (util_releasePidFileFromSignal). The path is
// set before the descriptor and never changes afterwards.
std::atomic<int> g_pidFd{-1};
// The mapped path in a plain array, so the signal handler can use it without allocating.
char g_pidPath[512] = "";

// Removes the pid file when the path still names the file held by fd.
// Async-signal-safe.
void remove_if_ours(int fd) {
  // An inode number is unique only within one file system, so the device is compared as well. A
  // file that has replaced ours is left alone.
  struct stat mine {}, named {};
  if (fstat(fd, &mine) == 0 && stat(g_pidPath, &named) == 0 && mine.st_ino == named.st_ino &&
      mine.st_dev == named.st_dev) {
    ::unlink(g_pidPath);
  }
}

}  // namespace

// Only looks: it takes no lock and changes nothing, so the answer can be outdated by the time the
// caller uses it.
pid_t util_checkPidFile(const char* path) {
  if (path == nullptr) return 0;
  FILE* f = std::fopen(platform::path(path).c_str(), "re");
  if (f == nullptr) return 0;
  char text[32] = "";
  if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
  std::fclose(f);
  pid_t pid = parse_pid(text);
  return pid > 0 && process_exists(pid) ? pid : 0;
}

int util_takePidFile(const char* path, pid_t* pid) {
  if (path == nullptr || pid == nullptr) return ERR_INVALID;
  *pid = 0;
  // A second call while the lock is held succeeds at once, whatever path it names.
  if (g_pidFd.load() >= 0) return ERR_NONE;
  std::string p = platform::path(path);
  // A path cut to fit g_pidPath would name a different file on release.
  if (p.size() >= sizeof g_pidPath) return ERR_RANGE;
  platform::make_parents(p);
  // A few rounds: the file may be removed by an instance that ends between
  // our open and our lock.
  for (int round = 0; round < 10; ++round) {
    // Opened without O_TRUNC, since the pid of a running holder must stay readable. O_CLOEXEC
    // keeps the lock from living on in programs started later.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ERR_NOENT;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved now, because read_pid and close can change errno.
      bool held = errno == EWOULDBLOCK;
      pid_t holder = 0;
      // The holder writes its pid right after it took the lock (real time:
      // another process's progress).
      for (int i = 0; held && i < 40 && (holder = read_pid(fd)) == 0; ++i) {
        // 40 rounds of 5 ms give the holder about 200 ms.
        timespec ts{0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
      ::close(fd);
      *pid = holder;
      return held ? ERR_BUSY : ERR_NOENT;
    }
    struct stat mine {}, named {};
    // The previous holder may have unlinked the file after our open. The lock would then sit on a
    // file without a name, and another instance could create and lock a new one, so both would
    // run.
    if (fstat(fd, &mine) != 0 || stat(p.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
        mine.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    // Nobody holds the lock; a live other process named in the file still
    // counts as a running instance.
    pid_t recorded = read_pid(fd);
    // Covers a pid recorded without the lock, as util_writePidFile does. Our own pid in the file
    // does not block.
    if (recorded > 0 && recorded != getpid() && process_exists(recorded)) {
      ::close(fd);
      *pid = recorded;
      return ERR_BUSY;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // Emptied first, so a shorter pid leaves no digits of a longer old one behind.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(n), 0) != n) {
      ::close(fd);
      return ERR_NODATA;
    }
    std::snprintf(g_pidPath, sizeof g_pidPath, "%s", p.c_str());
    // The descriptor stays open from here on, because closing it would drop the lock.
    g_pidFd.store(fd);
    *pid = recorded;
    return ERR_NONE;
  }
  return ERR_AGAIN;
}

void util_releasePidFile() {
  // Withdrawn first, so a signal that arrives during the release finds -1 and leaves the file to
  // this call.
  int fd = g_pidFd.exchange(-1);
  if (fd < 0) return;
  // Removed while still locked.
  remove_if_ours(fd);
  ::close(fd);
}

void util_releasePidFileFromSignal() {
  int fd = g_pidFd.load();
  if (fd >= 0) remove_if_ours(fd);
}

int util_getPackageVersions(int which, char* buffer) {
  if (buffer == nullptr) return ERR_INVALID;
  buffer[0] = '\0';
  const char* cmd = nullptr;
  if (which == 1) {
    // "Version: 1.2.3-4-5" is cut to "1.2.3-4", a form that util_compareVersions reads.
    cmd = "opkg status isp | grep Version | awk -F ' ' '{print $2}' | awk -F '-' '{print $1\"-\"$2}'";
  } else if (which == 2) {
    cmd = "opkg status mcu | grep Version | awk -F ' ' '{print $2}'";
  } else {
    return ERR_INVALID;
  }
  // The shell reports the status of the last awk, so an unknown package does not fail here; it
  // shows as empty output and ends in ERR_PERM below.
  int st = platform::shell_read(cmd, buffer, 257);
  if (st == -1 || (st & 0x7f) != 0) {
    buffer[0] = '\0';
    return ERR_SRCH;
  }
  // End the text at its last ASCII printable byte (drops the newline).
  std::size_t n = std::strlen(buffer);
  while (n > 0 && (static_cast<unsigned char>(buffer[n - 1]) <= ' ' ||
                   static_cast<unsigned char>(buffer[n - 1]) > 0x7e)) {
    --n;
  }
  buffer[n] = '\0';
  return n == 0 ? ERR_PERM : ERR_NONE;
}

int util_readVersionFile(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return ERR_INVALID;
  buffer[0] = '\0';
  // Checked before the open, because opening a FIFO for reading would wait for a writer.
  if (!util_isRegularFile("/version.txt")) return ERR_NOENT;
  return util_readFirstLine("/version.txt", buffer, size);
}

int util_fahrenheitToCelsius(int f) {
  // Nearest integer, halves away from zero.
  int num = (f - 32) * 5;
  // Integer division cuts toward zero, so 4 is added to the magnitude and the sign put back: 33
  // gives 5, (5 + 4) / 9 = 1; 31 gives -5 and so -1.
  return num >= 0 ? (num + 4) / 9 : -((-num + 4) / 9);
}

// Compares numbers, not text: "1.2.10" is newer than "1.2.9". Reading stops at the first mismatch
// with the pattern, so in "1.2-5" the 5 is ignored. A null text counts as 0.0.0-0.
int util_compareVersions(const char* a, const char* b) {
  int va[4] = {0, 0, 0, 0};
  int vb[4] = {0, 0, 0, 0};
  if (a != nullptr) std::sscanf(a, "%d.%d.%d-%d", &va[0], &va[1], &va[2], &va[3]);
  if (b != nullptr) std::sscanf(b, "%d.%d.%d-%d", &vb[0], &vb[1], &vb[2], &vb[3]);
  for (int i = 0; i < 4; ++i) {
    if (va[i] > vb[i]) return 1;
    if (va[i] < vb[i]) return 2;
  }
  return 0;
}
