#include "platform/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/devroot.h"
#include "platform/fd.h"

extern char** environ;

namespace platform {

namespace {

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Feeds stdin and drains stdout of a child without deadlocking on either.
void pump(int in_fd, const char* data, std::size_t size, int out_fd, std::string* out, std::size_t limit) {
  std::size_t off = 0;
  if (in_fd >= 0 && size == 0) {
    ::close(in_fd);
    in_fd = -1;
  }
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  if (out_fd >= 0) fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  while (in_fd >= 0 || out_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    int in_idx = -1, out_idx = -1;
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_idx = n++;
    }
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      out_idx = n++;
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t w = ::write(in_fd, data + off, size - off);
      if (w > 0) off += static_cast<std::size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) off = size;
      if (off >= size) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    if (out_idx >= 0 && fds[out_idx].revents != 0) {
      ssize_t r = ::read(out_fd, buf, sizeof buf);
      if (r > 0) {
        if (out != nullptr && out->size() < limit) {
          out->append(buf, std::min(static_cast<std::size_t>(r), limit - out->size()));
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(out_fd);
        out_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
}

}  // namespace

bool device_changing_program(std::string_view name) {
  static constexpr std::string_view exact[] = {
      "mount",    "umount",   "fdisk",     "sfdisk",   "cfdisk",  "parted",     "mkdosfs",  "mke2fs",
      "dosfsck",  "e2fsck",   "dmesg",     "date",     "hwclock", "reboot",     "poweroff", "halt",
      "shutdown", "telinit",   "killall",  "pkill",   "flash_erase", "flashcp", "nandwrite",
      "insmod",   "rmmod",    "modprobe",  "sysctl",   "swapon",  "swapoff",    "losetup",  "blockdev",
      "hdparm",   "ifconfig", "systemctl", "mtd_debug", "flash_eraseall", "ubiformat", "ubiattach", "ubidetach",
      "ntpd",     "ntpdate",  "chronyd",   "timedatectl"};
  for (std::string_view e : exact) {
    if (name == e) return true;
  }
  // mkfs, fsck and their file-system variants ("mkfs.vfat", "fsck.fat").
  for (std::string_view prefix : {std::string_view("mkfs"), std::string_view("fsck")}) {
    if (name == prefix || name.substr(0, prefix.size() + 1) == std::string(prefix) + ".") return true;
  }
  return false;
}

std::string world_bin_dir() {
#ifdef CAM_TARGET_PATHS
  return "";
#else
  std::string root = device_root_or_empty();
  if (root.empty()) return "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/var/sim/bin";
#endif
}

namespace {

#ifndef CAM_TARGET_PATHS
// `p` with "." and ".." taken out, without following links.
std::string lexically_normal(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool under(const std::string& p, const std::string& dir) {
  return dir.size() > 1 && p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// True when the absolute path `p` names a file of the device root: it lies
// under the root as written (what lies in the root is the world's own, links
// to the card's partitions too) or as resolved.
bool inside_device_root(const std::string& p) {
  std::string root = device_root_or_empty();
  if (root.empty()) return false;
  const std::string path = lexically_normal(p);
  if (under(path, lexically_normal(root))) return true;
  char rroot[PATH_MAX];
  return realpath(root.c_str(), rroot) != nullptr && under(path, rroot);
}

std::string_view base_of(std::string_view p) {
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Whether the world may run `word` as a program: a device-changing program
// only from the world's own folder or the device root, never the host's.
// Sets *why when not.
bool world_may_run(std::string_view word, const std::string& bin, std::string* why) {
  // A pattern ("fsck*") names files, not a program to run.
  if (word.find_first_of("*?[") != std::string_view::npos) return true;
  std::string_view base = base_of(word);
  if (!device_changing_program(base)) return true;
  std::string w(word);
  if (w.find('/') != std::string::npos) {
    if (inside_device_root(w)) return true;
    *why = "is a device program of the host";
    return false;
  }
  if (access((bin + "/" + w).c_str(), X_OK) == 0) return true;
  *why = "has no stand-in in " + bin;
  return false;
}

// Checks every word of a shell command text: a device-changing program
// named in it must be the world's.
bool command_text_ok(const std::string& text, const std::string& bin) {
  static constexpr std::string_view separators = " \t\n;&|()<>`$\"'{}=";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(separators, i);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    std::string_view word(text.data() + start, end - start);
    std::string why;
    if (!world_may_run(word, bin, &why)) {
      std::fprintf(stderr, "platform: refused to run \"%.200s\": %.*s %s\n", text.c_str(),
                   static_cast<int>(word.size()), word.data(), why.c_str());
      return false;
    }
    i = end;
  }
  return true;
}

// The program to start for argv in the world: argv[0] found in the world's
// folder when it is a bare name, checked when it is a path. "" when it is
// missing or refused (a refusal says why on stderr).
std::string world_program(const std::vector<std::string>& argv, const std::string& bin) {
  const std::string& prog = argv[0];
  std::string why;
  if (!world_may_run(prog, bin, &why)) {
    std::fprintf(stderr, "platform: refused to run %s: it %s\n", prog.c_str(), why.c_str());
    return "";
  }
  const std::string_view base = base_of(prog);
  if ((base == "sh" || base == "bash") && argv.size() >= 3 && argv[1] == "-c" && !command_text_ok(argv[2], bin)) {
    return "";
  }
  // Programs that run the program named in their arguments.
  static constexpr std::string_view launchers[] = {"env", "timeout", "xargs", "find", "nice", "nohup", "setsid"};
  for (std::string_view l : launchers) {
    if (base != l) continue;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (!world_may_run(argv[i], bin, &why)) {
        std::fprintf(stderr, "platform: refused to run %s: %s %s\n", prog.c_str(), argv[i].c_str(), why.c_str());
        return "";
      }
    }
  }
  if (prog.find('/') != std::string::npos) return prog;
  // Missing from the world: fails as a program missing from PATH does.
  std::string found = bin + "/" + prog;
  return access(found.c_str(), X_OK) == 0 ? found : "";
}
#endif

}  // namespace

int shell_run(const char* cmd) {
  if (cmd == nullptr) return -1;
  return spawn_argv({"/bin/sh", "-c", cmd});
}

namespace {

// Starts the child with the pipes and redirections of `opt`. Returns its
// pid (or -1); *in_w / *out_r receive the parent's ends of the pipes.
pid_t start_child(const std::vector<std::string>& argv, const SpawnOptions& opt, bool background, int* in_w,
                  int* out_r) {
  *in_w = -1;
  *out_r = -1;
  if (argv.empty()) return -1;
#ifndef CAM_TARGET_PATHS
  const std::string bin = world_bin_dir();
  if (bin.empty()) {
    std::fprintf(stderr, "platform: refused to run %s: DEVICE_ROOT is not set or is the host's own root\n",
                 argv[0].c_str());
    return -1;
  }
  const std::string found = world_program(argv, bin);
  if (found.empty()) return -1;
#endif
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (opt.stdin_data != nullptr && !background && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (opt.out != nullptr && !background && pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (in_pipe[0] >= 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
    }
    return -1;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else if (background) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_pipe[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  } else if (opt.out_path != nullptr) {
    posix_spawn_file_actions_addopen(&fa, 1, opt.out_path,
                                     O_WRONLY | O_CREAT | (opt.out_append ? O_APPEND : O_TRUNC), 0644);
  }
  if (opt.discard_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  sigaddset(&def, SIGALRM);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
#ifdef CAM_TARGET_PATHS
  // The device's own PATH.
  if (!opt.extra_env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : opt.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const char* program = args[0];
#else
  // The world's programs only: PATH is the world's folder, never the
  // inherited one, so the shell finds no program of the host.
  const std::string path_env = "PATH=" + bin;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) envp.push_back(*e);
  }
  for (const auto& e : opt.extra_env) {
    if (e.compare(0, 5, "PATH=") != 0) envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(const_cast<char*>(path_env.c_str()));
  envp.push_back(nullptr);
  env = envp.data();
  const char* program = found.c_str();
#endif

  pid_t pid = -1;
#ifdef CAM_TARGET_PATHS
  int rc = posix_spawnp(&pid, program, &fa, &attr, args.data(), env);
#else
  int rc = posix_spawn(&pid, program, &fa, &attr, args.data(), env);
#endif
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (rc != 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    return -1;
  }
  *in_w = in_pipe[1];
  *out_r = out_pipe[0];
  return pid;
}

}  // namespace

int spawn_argv(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  int in_w = -1, out_r = -1;
  pid_t pid = start_child(argv, opt, false, &in_w, &out_r);
  if (pid < 0) return -1;
  std::size_t in_size = opt.stdin_size;
  if (opt.stdin_data != nullptr && in_size == 0) in_size = std::strlen(opt.stdin_data);
  // A child that closes its stdin early must not kill us with SIGPIPE.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  pump(in_w, opt.stdin_data, in_size, out_r, opt.out, opt.out_limit);
  if (!sigismember(&old_set, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return wait_child(pid);
}

pid_t spawn_background(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  int in_w = -1, out_r = -1;
  return start_child(argv, opt, true, &in_w, &out_r);
}

void stop_background(pid_t pid, int grace_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (waited >= grace_ms) break;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  wait_child(pid);
}

int shell_read(const char* cmd, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  std::string text;
  SpawnOptions opt;
  opt.out = &text;
  opt.out_limit = size - 1;
  int st = spawn_argv({"/bin/sh", "-c", cmd}, opt);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return st;
}

}  // namespace platform
