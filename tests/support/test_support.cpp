/*
 * Gives tests a private device root, child processes that are ended with their owner, and helpers
 * for files and polling. TempDeviceRoot sets DEVICE_ROOT and IPC_PREFIX for its lifetime, and
 * programs started meanwhile inherit both. Child keeps pid_, reaped_ and status_ in step:
 * running() collects an exit without blocking, and wait() and stop() build on it. With
 * CAM_EMULATOR set, emulated_argv() and link_program() put the emulator in front of the build's
 * programs.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mqueue.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "sim/common/world_bin.h"

namespace testsupport {

namespace {

void set_or_unset(const char* name, bool had, const std::string& value) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Removes the POSIX queues and named semaphores of a prefix. /dev/mqueue
// is not mounted on every host, so the device's own queue names are
// removed by name as well.
void unlink_queues(const std::string& prefix) {
  for (const char* q : {"camhub_queue", "mcu_manager_queue", "modem_mngr_queue", "wdm_mngr_queue"}) {
    mq_unlink(("/" + prefix + q).c_str());
  }
  if (DIR* d = opendir("/dev/mqueue")) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
        mq_unlink((std::string("/") + e->d_name).c_str());
      }
    }
    closedir(d);
  }
  // The C library keeps a named semaphore "/NAME" as the file /dev/shm/sem.NAME, so the prefix
  // follows "sem." here.
  const std::string sem = "sem." + prefix;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, sem.c_str(), sem.size()) == 0) {
        unlink((std::string("/dev/shm/") + e->d_name).c_str());
      }
    }
    closedir(d);
  }
}

}  // namespace

TempDeviceRoot::TempDeviceRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/devroot.XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = buf.data();
  char p[32];
  // Joins the pid and the six characters mkdtemp filled in: pid 1234 and devroot.a1B2c3 give
  // "t1234_a1B2c3_". Roots of parallel tests, or several in one process, thus keep their queues
  // apart.
  std::snprintf(p, sizeof p, "t%d_%s_", static_cast<int>(getpid()), root_.c_str() + root_.size() - 6);
  prefix_ = p;
  // The flag records that the variable existed, since an empty value must be restored as empty and
  // an absent one unset.
  if (const char* r = std::getenv("DEVICE_ROOT")) {
    had_root_ = true;
    old_root_ = r;
  }
  if (const char* r = std::getenv("IPC_PREFIX")) {
    had_prefix_ = true;
    old_prefix_ = r;
  }
  setenv("DEVICE_ROOT", root_.c_str(), 1);
  setenv("IPC_PREFIX", prefix_.c_str(), 1);
  if (!lay_out_world_bin(root_)) {
    std::fprintf(stderr, "cannot lay out the world's programs in %s\n", root_.c_str());
    std::abort();
  }
}

// Puts back the environment found at construction, so nested roots must end in reverse order.
// KEEP_DEVICE_ROOT, with any value, leaves the folder in place.
TempDeviceRoot::~TempDeviceRoot() {
  unlink_queues(prefix_);
  if (std::getenv("KEEP_DEVICE_ROOT") == nullptr) remove_tree(root_);
  set_or_unset("DEVICE_ROOT", had_root_, old_root_);
  set_or_unset("IPC_PREFIX", had_prefix_, old_prefix_);
}

std::string TempDeviceRoot::path(const std::string& abs) const { return root_ + abs; }

bool lay_out_world_bin(const std::string& device_root, const std::vector<std::string>& standin_dirs) {
  std::string err;
  if (simworld::lay_out_bin(device_root, standin_dirs, &err)) return true;
  std::fprintf(stderr, "lay_out_world_bin: %s\n", err.c_str());
  return false;
}

bool write_file(const std::string& path, const std::string& data) {
  if (platform::make_parents(path) != 0) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// The quiet time starts anew after each read, so quiet_ms limits the gap between bytes and not the
// whole call. End of file or an error also ends it, with the bytes so far returned.
std::string read_until_quiet(int fd, int quiet_ms) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (poll(&p, 1, quiet_ms) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A file that cannot be opened reads as an empty string, so a caller may poll for content before
// the file exists.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is unlinked itself and the tree it points to
  // stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline: a zero time-out still tests once, and a change during the
  // final sleep is not missed.
  return pred();
}

Child::~Child() { stop(); }

// True means only that the fork worked; a program that cannot be executed shows up later as an
// exit with code 127. An earlier child must be stopped first, because pid_ is overwritten.
bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log_path) {
  if (argv.empty()) return false;
  const std::vector<std::string> run = emulated_argv(argv);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Makes the child the leader of a group whose id is its pid, which the kill(-pid_) in stop()
    // relies on.
    setpgid(0, 0);
    // putenv keeps the pointer itself, and the strings live until exec replaces the process. A
    // PATH given here also steers the execvp below.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!log_path.empty()) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    std::vector<char*> args;
    for (const auto& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

// An exit status can be collected only once, and afterwards the kernel may give the pid to another
// process. Hence reaped_ guards this call as well as signal() and stop().
bool Child::running() {
  if (pid_ < 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Returns the raw waitpid status, not the exit code: exit code 1 gives 256, death by SIGKILL gives
// 9. -1 stands for a time-out or a child that was never started.
int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  if (!wait_until([this] { return !running(); }, timeout)) return -1;
  return status_;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Asks with SIGTERM, allows 2 seconds, then forces the end. A second call, such as the
// destructor's after an explicit stop(), sends nothing and returns the stored status.
int Child::stop() {
  if (pid_ < 0) return -1;
  if (!reaped_) {
    kill(pid_, SIGTERM);
    if (wait(std::chrono::milliseconds(2000)) == -1 && !reaped_) {
      // The whole group the child leads: what a killed script started in
      // the background (a world's broker, its cloud) ends with it.
      kill(-pid_, SIGKILL);
      // Reaches the child even if it did not become a group leader.
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = st;
    }
  }
  return status_;
}

namespace {

// `name` found on the test's own PATH, or `name` itself.
std::string on_host_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    // A shell would take an empty PATH entry as the current folder; here it is ignored.
    if (d.empty()) continue;
    std::string cand = d + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
  }
  return name;
}

}  // namespace

// With CAM_EMULATOR "emu -L /lib" and build folder /b, {"env", "-u", "X", "/b/prog", "-f"} becomes
// {"env", "-u", "X", "/usr/bin/emu", "-L", "/lib", "/b/prog", "-f"}, given that emu is found in
// /usr/bin. Without a build program among the words, argv comes back unchanged.
std::vector<std::string> emulated_argv(const std::vector<std::string>& argv) {
  const char* emu = std::getenv("CAM_EMULATOR");
  const char* build = std::getenv("CAM_BUILD_DIR");
  if (emu == nullptr || emu[0] == '\0' || build == nullptr) return argv;
  const std::string dir = std::string(build) + "/";
  // The first word that is a program of the build, also behind a wrapper
  // such as "env -u NAME".
  auto prog = std::find_if(argv.begin(), argv.end(),
                           [&](const std::string& a) { return a.compare(0, dir.size(), dir) == 0; });
  if (prog == argv.end()) return argv;
  std::vector<std::string> out(argv.begin(), prog);
  std::istringstream words(emu);
  for (std::string w; words >> w;) {
    // The emulator by its full path: the platform runs children with only
    // the world's programs on PATH.
    if (out.size() == static_cast<std::size_t>(prog - argv.begin()) && w.find('/') == std::string::npos) {
      w = on_host_path(w);
    }
    out.push_back(w);
  }
  out.insert(out.end(), prog, argv.end());
  return out;
}

bool link_program(const std::string& relative, const std::string& dest) {
  const std::string target = build_path(relative);
  if (platform::make_parents(dest) != 0) return false;
  // symlink fails on an existing name, and writing the script through an old link would overwrite
  // the program it points to.
  unlink(dest.c_str());
  const char* emu = std::getenv("CAM_EMULATOR");
  if (emu == nullptr || emu[0] == '\0') return symlink(target.c_str(), dest.c_str()) == 0;
  // The emulator by its full path: the platform gives the product's children
  // only the world's program folder as PATH.
  std::string emulator = emu;
  const std::size_t blank = emulator.find(' ');
  const std::string first = emulator.substr(0, blank);
  if (first.find('/') == std::string::npos)
    emulator = on_host_path(first) + (blank == std::string::npos ? "" : emulator.substr(blank));
  // exec keeps the script's pid, so signals sent to it reach the emulator. "$0" hands on the path
  // the script was called by, and "$@" keeps arguments with blanks whole.
  const std::string script = "#!/bin/sh\nexec " + emulator + " -0 \"$0\" '" + target + "' \"$@\"\n";
  return write_file(dest, script) && chmod(dest.c_str(), 0755) == 0;
}

bool install_product_data(const std::string& device_root) {
  const char* b = std::getenv("CAM_BUILD_DIR");
  int st = platform::spawn_argv(
      {"/bin/sh", source_path("sim/world/install-product-data"), device_root, b != nullptr ? b : "."});
  return platform::exited_ok(st);
}

// With CAM_BUILD_DIR set, the result starts with exactly the prefix emulated_argv() looks for, so
// programs named this way are the ones run under the emulator.
std::string build_path(const std::string& relative) {
  const char* b = std::getenv("CAM_BUILD_DIR");
  return std::string(b != nullptr ? b : ".") + "/" + relative;
}

std::string source_path(const std::string& relative) {
  const char* s = std::getenv("CAM_SOURCE_DIR");
  return std::string(s != nullptr ? s : ".") + "/" + relative;
}

// Starts a harmless process whose command line begins with dir/name, by running sleep through a
// link of that name; it ends by itself after 600 seconds.
bool start_as(Child& c, const std::string& dir, const std::string& name, const std::vector<std::string>& env) {
  std::string link = dir + "/" + name;
  ::mkdir(dir.c_str(), 0755);
  ::unlink(link.c_str());
  if (::symlink("/bin/sleep", link.c_str()) != 0 || !c.start({link, "600"}, env)) return false;
  std::string cmdline = "/proc/" + std::to_string(c.pid()) + "/cmdline";
  // Until exec has happened the child still shows the test's own command line, so a successful
  // start() is not enough. rfind with position 0 tests for a prefix, as the "600" follows after a
  // NUL.
  return wait_until([&] { return read_file(cmdline).rfind(link, 0) == 0; }, std::chrono::seconds(10));
}

}  // namespace testsupport
