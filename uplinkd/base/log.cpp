#include "uplinkd/base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "platform/proc.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/fileio.h"
#include "uplinkd/base/util.h"

namespace {

constexpr const char* kLevelNames[8] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR",
                                        "WARNING",   "NOTICE", "INFO",    "DEBUG"};
constexpr std::size_t kMessageMax = 4096;
constexpr char kCutMark[] = " [...cut]";
constexpr std::size_t kPathMax = 512;
constexpr std::size_t kMaxSevLen = 10;
constexpr const char* kMounts = "/proc/mounts";
constexpr const char* kSdMount = "/media/sdcard";
constexpr const char* kVolatileLog = "/var/volatile/log";
constexpr const char* kLegacyLog = "/usr/share/logs/kestlogs.txt";
constexpr const char* kLegacyLink = "/usr/share/logs/kest.log";

// Recursive: helpers called while a switch holds it may log themselves.
std::recursive_mutex g_mutex;
// Lower numbers are more severe and a message passes when its level is not above this one, so at
// the start INFO and DEBUG lines are dropped.
std::atomic<int> g_level{LOG_WARNING};
std::atomic<bool> g_enabled{false};
char g_path[kPathMax] = "/usrdata/logs/kestlogs.txt";
std::atomic<int (*)()> g_multiplierSource{nullptr};

// Serialises starting and stopping the captures. The signal path must not take it, since the
// interrupted thread may be holding it.
std::mutex g_logcatMutex;
// Also read in signal context (log_endLogcatFromSignal): lock-free atomics.
std::array<std::atomic<pid_t>, 3> g_logcatPids{-1, -1, -1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

platform::SpawnOptions quiet() {
  platform::SpawnOptions opt;
  opt.discard_stderr = true;
  return opt;
}

// Under g_mutex: the new path becomes current and the link points at it.
void switch_path_locked(const char* devicePath) {
  // The path is kept in device form and mapped by platform::path at each open, so the next log
  // line already goes to the new file.
  std::snprintf(g_path, sizeof g_path, "%s", devicePath);
  sync();
  std::string link = platform::path(kLogLinkPath);
  ::unlink(link.c_str());
  // The link target is the mapped path; log_init compares against the same form when it looks for
  // a link left on the card.
  if (symlink(platform::path(devicePath).c_str(), link.c_str()) != 0) {
    // Nothing to report to: the log itself is what failed to move.
  }
  sync();
}

void switch_path(const char* devicePath) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  switch_path_locked(devicePath);
}

int size_multiplier() {
  auto* source = g_multiplierSource.load();
  // Without a source the multiplier is 20, which gives log_onMountSD its largest limit, 100000000
  // bytes.
  return source != nullptr ? source() : 20;
}

// Appends the last `lines` lines of `from` to `to` (host paths), synced.
bool append_tail_lines(const std::string& from, const std::string& to, std::uint64_t lines) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  std::vector<char> buf(1 << 16);
  // Count the lines (a last line without newline counts too), as tail does.
  std::uint64_t newlines = 0;
  // Starting with a newline makes an empty file count as zero lines.
  char last = '\n';
  for (;;) {
    ssize_t r = fileio_read(in.get(), buf.data(), buf.size());
    if (r < 0) return false;
    if (r == 0) break;
    for (ssize_t i = 0; i < r; ++i) newlines += buf[i] == '\n';
    last = buf[r - 1];
  }
  // For "a\nb" there is one newline and the last byte is 'b', so total is 2; with lines = 1 one
  // line is skipped and "b" is copied.
  std::uint64_t total = newlines + (last != '\n' ? 1 : 0);
  std::uint64_t skip = total > lines ? total - lines : 0;
  // Counting has read to the end of the file, so the copy needs a rewind.
  if (lseek(in.get(), 0, SEEK_SET) != 0) return false;
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return false;
  for (;;) {
    ssize_t r = fileio_read(in.get(), buf.data(), buf.size());
    if (r < 0) return false;
    if (r == 0) break;
    std::size_t start = 0;
    // The skip count carries over from one block to the next, so a line may span blocks. Once it
    // reaches 0, whole blocks are copied.
    while (skip > 0 && start < static_cast<std::size_t>(r)) {
      if (buf[start++] == '\n') --skip;
    }
    if (!fileio_writeAll(out.get(), buf.data() + start, static_cast<std::size_t>(r) - start)) return false;
  }
  return fsync(out.get()) == 0 && ::close(out.release()) == 0;
}

// Keeps at most the last `limit` bytes of the file, starting at a line.
// 0, or 1 when the file could not be rewritten (it is then unchanged).
int trim_to_size(const std::string& file, std::int64_t limit) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return ERR_PERM;
  if (st.st_size <= limit) return ERR_NONE;
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return ERR_PERM;
  // The size is above the limit here, so off is at least 1 and the byte before it exists. With 100
  // bytes and a limit of 40, off is 60 and byte 59 tells whether a line starts there.
  off_t off = st.st_size - limit;
  // Unless the window starts right after a newline its first line is cut.
  char before = 0;
  if (pread(in.get(), &before, 1, off - 1) != 1) return ERR_PERM;
  std::vector<char> buf(1 << 16);
  if (before != '\n') {
    bool found = false;
    while (!found && off < st.st_size) {
      ssize_t r = pread(in.get(), buf.data(), buf.size(), off);
      if (r <= 0) return ERR_PERM;
      void* nl = std::memchr(buf.data(), '\n', static_cast<std::size_t>(r));
      if (nl != nullptr) {
        off += static_cast<char*>(nl) - buf.data() + 1;
        found = true;
      } else {
        // No newline in this block, so the search moves on. If none follows at all, off reaches
        // the end and the trimmed file becomes empty.
        off += r;
      }
    }
  }
  // The kept part goes to a second file that replaces the log by rename, so a failure on the way
  // leaves the log as it was.
  std::string tmp = file + ".tmp";
  ::unlink(tmp.c_str());
  platform::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return ERR_PERM;
  bool ok = true;
  while (ok && off < st.st_size) {
    ssize_t r = pread(in.get(), buf.data(), buf.size(), off);
    // An end of file before the size taken at the start means the file has shrunk, and counts as a
    // failure like a read error.
    if (r <= 0) {
      ok = false;
      break;
    }
    ok = fileio_writeAll(out.get(), buf.data(), static_cast<std::size_t>(r));
    off += r;
  }
  ok = ok && fsync(out.get()) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = ::close(out.release()) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ERR_PERM;
  }
  sync();
  return ERR_NONE;
}

// 0 mounted read-write; 19 not mounted; 13 read-only.
int check_sd_mount() {
  int m = util_mount_find(kMounts, kSdMount, false);
  if (m == 0) return ERR_NODEV;
  if (m == 2) return ERR_ACCES;
  return ERR_NONE;
}

bool make_folder(const char* devicePath) {
  // A folder that is already there counts as success, so repeated dumps reuse it.
  return mkdir(platform::path(devicePath).c_str(), 0755) == 0 || errno == EEXIST;
}

// Each dump of the system log gets its own time-stamped file, while the kernel messages are
// appended to one file that grows over the dumps.
void dump_system_logs() {
  const char* folder = "/media/sdcard/syslogs";
  if (!make_folder(folder)) {
    log_write("logging", LOG_WARNING, "Problem creating folder %s for system and kernel log file %s", folder,
              std::strerror(errno));
    return;
  }
  if (!g_enabled.load()) return;
  char stamp[32];
  date_formatCompact(stamp, sizeof stamp);
  char file[kPathMax];
  std::snprintf(file, sizeof file, "%s/syslog%s.txt", folder, stamp);
  std::string out = platform::path(file);
  platform::SpawnOptions opt;
  opt.out_path = out.c_str();
  platform::spawn_argv({"logread"}, opt);
  sync();
  std::string kernel = platform::path("/media/sdcard/kernel.log");
  opt.out_path = kernel.c_str();
  opt.out_append = true;
  platform::spawn_argv({"dmesg"}, opt);
  sync();
#ifdef CAM_TARGET_PATHS
  // Clears the kernel ring buffer; a host build never clears the host's.
  platform::spawn_argv({"dmesg", "-c"}, quiet());
  sync();
#endif
}

// Copies "logcat*" and "ql_manager_server.*" of the volatile log folder.
void copy_module_logs(const char* folder) {
  std::string src = platform::path(kVolatileLog);
  std::string dst = platform::path(folder);
  DIR* d = opendir(src.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "logcat", 6) != 0 && std::strncmp(e->d_name, "ql_manager_server.", 18) != 0) {
      continue;
    }
    std::string from = src + "/" + e->d_name;
    struct stat st {};
    // stat follows links, so a link to a regular file is copied by content, while folders and
    // devices are passed over.
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The result is not used: a file that cannot be copied does not stop the others.
    fileio_copy(from, dst + "/" + e->d_name);
  }
  closedir(d);
  sync();
}

void dump_module_logs(bool onMount) {
  const char* folder = "/media/sdcard/quectel";
  if (!make_folder(folder)) {
    if (onMount) {
      log_write("logging", LOG_WARNING, "Problem creating folder %s for Quectel log file %s", folder,
                std::strerror(errno));
    } else {
      log_write("logging", LOG_INFO, "Problem creating  %s", folder);
    }
    return;
  }
  if (g_enabled.load()) copy_module_logs(folder);
}

bool exists(const char* devicePath) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still counts as existing.
  return lstat(platform::path(devicePath).c_str(), &st) == 0;
}

}  // namespace

const char* log_levelName(int level) { return level >= 0 && level < 8 ? kLevelNames[level] : ""; }

int log_write(const char* tag, int level, const char* format, ...) {
  if (level < 0 || level >= 8 || format == nullptr) return ERR_INVALID;
  char message[kMessageMax];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n <= 0) return ERR_INVALID;
  if (static_cast<std::size_t>(n) >= kMessageMax) {
    // Too long for the buffer: kept up to it, with a mark that shows the cut.
    std::memcpy(message + kMessageMax - sizeof kCutMark, kCutMark, sizeof kCutMark);
    n = static_cast<int>(kMessageMax - 1);
  }

  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  char stamp[30];
  date_formatLog(stamp, sizeof stamp);
  if (level > g_level.load() || !g_enabled.load()) return ERR_BUSY;
  platform::UniqueFd fd(
      ::open(platform::path(g_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return ERR_PERM;
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + 64);
  line += '[';
  line += stamp;
  line += ']';
  line += kLevelNames[level];
  line += ": ";
  line += tag != nullptr ? tag : "";
  line += ": ";
  line.append(message, static_cast<std::size_t>(n));
  line += "\r\n";
  if (!fileio_writeAll(fd.get(), line.data(), line.size())) return ERR_PERM;
  fsync(fd.get());
  return ERR_NONE;
}

void log_setLevel(int level) {
  if (level >= 0 && level < 8) g_level.store(level);
}

int log_getLevel() { return g_level.load(); }

void string2severity(const char* text, std::size_t length) {
  if (text == nullptr) return;
  if (length > kMaxSevLen) {
    log_write("string2severity", LOG_DEBUG, "%s logLevelStr = %ld, maxSevLen =%d", "string2severity",
              static_cast<long>(length), static_cast<int>(kMaxSevLen));
    log_write("string2severity", LOG_DEBUG, "%s Bad length %d expecting < %d", "string2severity",
              static_cast<int>(length), static_cast<int>(kMaxSevLen));
    return;
  }
  if (text[0] >= '0' && text[0] <= '9') {
    long v = std::strtol(text, nullptr, 10);
    if (v > 8) v = 8;
    log_setLevel(static_cast<int>(v));
    return;
  }
  for (int level = 0; level < 8; ++level) {
    // The longest name has 9 characters, so comparing up to 10 includes the terminator and demands
    // the whole name in any case: "error" matches, "err" does not.
    if (strncasecmp(text, kLevelNames[level], kMaxSevLen) == 0) {
      log_write("string2severity", LOG_DEBUG, "%s Found logLevel %d for %s", "string2severity", level, text);
      log_setLevel(level);
      return;
    }
  }
}

void log_setSizeMultiplierSource(int (*source)()) { g_multiplierSource.store(source); }

int log_init() {
  bool migrated = false;
  if (util_mount_find(kMounts, "/usrdata", false) == 1) {
    if (!util_isDirectory("/usrdata/logs")) mkdir(platform::path("/usrdata/logs").c_str(), 0755);
    // The old log is moved only when no flash log exists yet, so newer lines are never
    // overwritten.
    if (util_isRegularFile(kLegacyLog) && !exists(kLogFlashPath)) {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      if (util_moveFile(kLegacyLog, kLogFlashPath) == ERR_NONE) {
        migrated = true;
        ::unlink(platform::path(kLegacyLog).c_str());
        ::unlink(platform::path(kLegacyLink).c_str());
      }
    }
  }
  // Must come before the messages below, because log_write refuses everything while this is false.
  g_enabled.store(true);
  if (migrated) log_write("logging", LOG_INFO, "Migrate legacy log file successful");
  if (util_mount_find(kMounts, kSdMount, false) == 1) {
    log_write("logging", LOG_INFO, "SD Card already mounted on uplinkd start: %s", "log_init");
  } else if (util_isLinkTo(kLogLinkPath, platform::path(kLogSdPath).c_str())) {
    // No writable card is mounted but the link still points at the card's log, so path and link go
    // back to flash.
    switch_path(kLogFlashPath);
  }
  g_enabled.store(true);
  return ERR_NONE;
}

int log_onMountSD() {
  int m = size_multiplier();
  // A multiplier of 3 gives 15000000 bytes; 0 or less counts as 1, and above 20 the limit stays at
  // 100000000.
  std::int64_t limit = m > 20 ? 100000000LL : (m <= 0 ? 5000000LL : 5000000LL * m);
  // Lines from log_write are far longer than 4 bytes, so this count is generous; trim_to_size then
  // enforces the byte limit.
  std::uint64_t lines = static_cast<std::uint64_t>(limit / 4);  // 1250000 per 5000000 bytes

  // Logging moves to the card only once the card is known to be there.
  int mount = check_sd_mount();
  if (mount != ERR_NONE) return mount;

  std::string flash = platform::path(kLogFlashPath);
  std::string sd = platform::path(kLogSdPath);
  {
    // Held from the copy to the switch: a line written to flash after the copy would otherwise be
    // lost when the flash file is emptied.
    std::unique_lock<std::recursive_mutex> lock(g_mutex);
    if (!util_isRegularFile(kLogFlashPath) || flash.size() >= kPathMax || sd.size() >= kPathMax) return ERR_PERM;
    if (!append_tail_lines(flash, sd, lines)) {
      lock.unlock();
      log_write("logging", LOG_ERROR, "%s: append: error code %d", "log_onMountSD", ERR_PERM);
      return ERR_PERM;
    }
    // The limit covers the whole card log, including lines from earlier mounts, and the oldest go
    // first.
    int rc = trim_to_size(sd, limit);
    if (rc != ERR_NONE) {
      lock.unlock();
      log_write("logging", LOG_ERROR, "%s: limitSize: error code %d", "log_onMountSD", rc);
      return ERR_PERM;
    }
    if (truncate(flash.c_str(), 0) != 0) {
      // The lines are on the card already; the next mount copies them again.
    }
    switch_path_locked(kLogSdPath);
  }
  char current[kPathMax];
  log_currentPath(current, sizeof current);
  std::fprintf(stderr, "Event: Mounting SD\r\nLogging to %s\r\n\n", current);

  // The dumps run only when their request file lies on the card. They come after the switch, so
  // their own warnings go to the card's log.
  if (exists("/media/sdcard/logdump.req")) dump_system_logs();
  if (exists("/media/sdcard/qldump.req")) dump_module_logs(true);
  return ERR_NONE;
}

int log_dumpQuectelLogs() {
  int mount = check_sd_mount();
  if (mount != ERR_NONE) return mount;
  if (exists("/media/sdcard/qldump.req")) dump_module_logs(false);
  return ERR_NONE;
}

// Back to the flash log, announced on standard error as "Event: <event>".
static int announce_flash(const char* event) {
  switch_path(kLogFlashPath);
  char current[kPathMax];
  log_currentPath(current, sizeof current);
  std::fprintf(stderr, "Event: %s\r\nLogging to %s\r\n\n", event, current);
  return ERR_NONE;
}

int log_onMountError() { return announce_flash("Mount error SD"); }

int log_onUnmountSD() { return announce_flash("Unmounting SD"); }

int log_resetLink() {
  switch_path(kLogFlashPath);
  return ERR_PERM;
}

void log_disableFile() { g_enabled.store(false); }
void log_enable() { g_enabled.store(true); }

void log_currentPath(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  std::snprintf(out, size, "%s", g_path);
}

int log_startLogcat() {
  std::lock_guard<std::mutex> lock(g_logcatMutex);
  // Clears logcat's buffers before any capture starts, so the new files do not begin with old
  // entries. If this fails, nothing is started.
  if (platform::spawn_argv({"logcat", "-c"}, quiet()) != 0) {
    return ERR_PERM;
  }
  char stamp[32];
  if (date_formatCompact(stamp, sizeof stamp) != ERR_NONE) return ERR_PERM;
  struct Capture {
    const char* name;
    const char* buffer;  // nullptr: the main buffer
  };
  static constexpr Capture kCaptures[3] = {
      {"logcat_main", nullptr},
      {"logcat_events", "events"},
      {"logcat_radio", "radio"},
  };
  mkdir(platform::path("/var/volatile").c_str(), 0755);
  mkdir(platform::path(kVolatileLog).c_str(), 0755);
  for (std::size_t i = 0; i < 3; ++i) {
    const Capture& c = kCaptures[i];
    char file[kPathMax];
    std::snprintf(file, sizeof file, "%s/%s-%s.log", kVolatileLog, c.name, stamp);
    if (i == 0) log_write("logging", LOG_INFO, "Starting Main Quectel logs in %s", file);
    if (i == 1) log_write("logging", LOG_INFO, "Starting Events Quectel logs in %s", file);
    if (i == 2) log_write("logging", LOG_INFO, "Starting Radio Quectel logs in %s", file);
    std::vector<std::string> argv{"logcat"};
    if (c.buffer != nullptr) {
      argv.push_back("-b");
      argv.push_back(c.buffer);
    }
    // logcat rotates its file at 16 KB and keeps up to 4 older ones, which bounds the space used
    // in the volatile folder. "-f" must stay last because the file path is pushed right after it.
    for (const char* a : {"-v", "time", "-n", "4", "-r", "16", "-f"}) argv.push_back(a);
    argv.push_back(platform::path(file));
    pid_t pid = platform::spawn_background(argv, quiet());
    // Captures started before this one keep running; their pids are already stored, so
    // log_stopLogcat can still end them.
    if (pid < 0) return ERR_PERM;
    g_logcatPids[i] = pid;
  }
  return ERR_NONE;
}

// Uses just lock-free loads and kill, both allowed in a signal handler. The slots keep their pids
// and nothing is waited for here.
void log_endLogcatFromSignal() {
  for (auto& slot : g_logcatPids) {
    pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGTERM);
  }
}

int log_stopLogcat() {
  std::lock_guard<std::mutex> lock(g_logcatMutex);
  platform::spawn_argv({"logcat", "-c"}, quiet());
  // The exchange empties the slot before the process is stopped, so a signal arriving later finds
  // -1 and cannot hit a pid that the system has given to another process.
  for (auto& slot : g_logcatPids) platform::stop_background(slot.exchange(-1));
  return ERR_NONE;
}
