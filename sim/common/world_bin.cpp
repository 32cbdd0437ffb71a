#include "sim/common/world_bin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "sim/common/world.h"

namespace simworld {

namespace {

// Absolute form of `p` from the current folder (links kept as they are).
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return p;
  return std::string(cwd) + "/" + p;
}

// The host program `name` on the host's PATH (then /usr/bin, /bin), or "".
std::string host_program(const std::string& name, const std::string& skip_dir) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "";
  // The two standard folders come last, so the host's own PATH order decides first and an unset
  // PATH still finds the common tools.
  p += ":/usr/bin:/bin";
  std::istringstream ss(p);
  for (std::string d; std::getline(ss, d, ':');) {
    // An empty or relative entry would depend on the current folder. `skip_dir` is the folder
    // being filled: a program found there could end up as a link to itself.
    if (d.empty() || d[0] != '/' || d == skip_dir) continue;
    std::string cand = d + "/" + name;
    struct stat st {};
    // Folders usually carry the execute bit too, hence the test for a regular file. stat() follows
    // links, so a linked program counts.
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

bool link_to(const std::string& target, const std::string& dest, std::string* err) {
  // symlink() fails when the name exists, so the old entry goes first; one that was never there is
  // no error.
  if (unlink(dest.c_str()) != 0 && errno != ENOENT) {
    if (err != nullptr) *err = dest + ": " + std::strerror(errno);
    return false;
  }
  if (symlink(target.c_str(), dest.c_str()) != 0) {
    if (err != nullptr) *err = dest + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool mark_device_root(const std::string& device_root, std::string* err) {
  std::string why;
  const std::string root = absolute(device_root);
  if (is_host_root(root)) {
    why = root + " is the host's own root";
  } else {
    // The world being laid out (SIM_WORLD), when the root is one of its
    // folders, becomes a world first; a root inside a world is the world's.
    const std::string world = world_dir();
    // With SIM_WORLD=/w and the root /w/isp, the parent is /w, so /w is marked and laid_out()
    // below accepts the root through it. A root deeper down or elsewhere leaves SIM_WORLD
    // untouched.
    if (!world.empty() && !is_host_root(world) &&
        std::filesystem::path(resolve_loose(root)).parent_path() == resolve_loose(world)) {
      mark_world(world, &why);
      // A refusal to mark the world is not final: the root may still lie in another marked folder
      // or be marked by itself.
      why.clear();
    }
    std::string ignored;
    if (laid_out(root, &ignored)) {
      // Inside a world the root still gets a marker of its own, unless it holds one.
      if (platform::make_parents(root + "/") == 0 &&
          (platform::holds_world_marker(root) || platform::write_world_marker(root) == 0)) {
        return true;
      }
      why = root + ": " + std::strerror(errno);
    } else if (mark_world(root, &why)) {
      return true;
    }
  }
  if (err != nullptr) *err = "refused: " + why + "; " + platform::how_to_make_a_world();
  return false;
}

const std::vector<std::string>& host_programs() {
  static const std::vector<std::string> names = {
      "sh",     "cat",       "echo",      "ls",     "sed",      "grep",     "egrep",   "awk",    "head",
      "tail",   "sleep",     "touch",     "chmod",  "stat",     "wc",       "tr",      "cut",    "sort",
      "uniq",   "test",      "[",         "true",   "false",    "printf",   "env",     "basename", "dirname",
      "readlink", "realpath", "find",     "xargs",  "expr",     "seq",      "tee",     "mktemp", "cmp",
      "diff",   "od",        "base64",    "md5sum", "sha256sum", "gzip",    "gunzip",  "zcat",   "tar",
      "cp",     "mv",        "rm",        "rmdir",  "mkdir",    "ln",       "du",      "sync",   "timeout",
      "ffmpeg", "ffprobe",   "openssl",   "jpegoptim", "exiv2",  "xz"};
  return names;
}

bool lay_out_bin(const std::string& device_root, const std::vector<std::string>& standin_dirs, std::string* err) {
  if (device_root.empty()) {
    if (err != nullptr) *err = "no device root";
    return false;
  }
  // Comes before the bin folder is made, so a refused root gets no links.
  if (!mark_device_root(device_root, err)) return false;
  const std::string bin = absolute(device_root) + "/var/sim/bin";
  if (platform::make_parents(bin + "/") != 0) {
    if (err != nullptr) *err = bin + ": " + std::strerror(errno);
    return false;
  }
  for (const auto& name : host_programs()) {
    if (platform::device_changing_program(name)) continue;
    std::string dest = bin + "/" + name;
    struct stat st {};
    // lstat() also sees a link whose target is gone, so such a name counts as taken and is kept.
    if (lstat(dest.c_str(), &st) == 0) continue;  // a stand-in laid out before
    std::string host = host_program(name, bin);
    // A program the host lacks is passed over; a link that cannot be made ends the layout.
    if (!host.empty() && !link_to(host, dest, err)) return false;
  }
  for (const auto& d : standin_dirs) {
    // A relative link target would be looked up from the bin folder and not from the current one,
    // so it is made absolute.
    const std::string dir = absolute(d);
    DIR* dp = opendir(dir.c_str());
    if (dp == nullptr) {
      if (err != nullptr) *err = dir + ": " + std::strerror(errno);
      return false;
    }
    bool ok = true;
    while (dirent* e = readdir(dp)) {
      // Passes over "." and ".." along with hidden files.
      if (e->d_name[0] == '.') continue;
      const std::string src = dir + "/" + e->d_name;
      if (access(src.c_str(), X_OK) != 0) continue;
      if (!link_to(src, bin + "/" + e->d_name, err)) {
        // Leaves the loop instead of returning, so that the folder handle is closed first.
        ok = false;
        break;
      }
    }
    closedir(dp);
    if (!ok) return false;
  }
  return true;
}

}  // namespace simworld
