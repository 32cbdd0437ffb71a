/*
 * Decides which paths a simulator may write to. The world's folder comes from the environment, and
 * it counts when it is not the host's root and the world marker lies in it or above it. Paths are
 * brought to a link-free form by resolve_loose() before they are compared, so a link cannot make
 * an outside path look like an inside one. mark_world() writes the marker that the other checks
 * look for, so a layout has to call it before they can pass.
 */
#include "sim/common/world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "platform/devroot.h"

namespace fs = std::filesystem;

namespace simworld {

std::string world_dir() {
  // The first name with a non-empty value wins, so SIM_WORLD="" falls through to DEVICE_ROOT.
  for (const char* name : {"SIM_WORLD", "DEVICE_ROOT"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

// Cuts names off the end until the remainder exists, resolves that and puts the names back. With
// /w a link to /real/w and nothing in it, "/w/a/b" fails twice, `rest` grows to "a/b", /w
// resolves, and the result is /real/w/a/b.
std::string resolve_loose(const std::string& p) {
  std::string abs = p;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return p;
    abs = std::string(cwd) + "/" + p;
  }
  fs::path cur = fs::path(abs).lexically_normal();
  fs::path rest;
  for (int i = 0; i < 256; ++i) {
    char buf[PATH_MAX];
    if (realpath(cur.c_str(), buf) != nullptr) {
      fs::path r(buf);
      if (!rest.empty()) r /= rest;
      return r.lexically_normal().string();
    }
    if (!cur.has_parent_path() || cur == cur.parent_path()) break;
    rest = rest.empty() ? cur.filename() : cur.filename() / rest;
    cur = cur.parent_path();
  }
  return fs::path(abs).lexically_normal().string();
}

// The empty string is excluded first, since resolve_loose() would turn it into the current folder,
// which may be "/".
bool is_host_root(const std::string& p) { return !p.empty() && resolve_loose(p) == "/"; }

namespace {

// `resolved` (already resolved) lies strictly below the world.
bool within(const std::string& resolved, const std::string& world, std::string* why) {
  const std::string w = resolve_loose(world);
  // The slash after the prefix matters: for the world /w, "/w/x" is inside, while "/w2/x" and /w
  // itself are not.
  if (resolved.size() > w.size() && resolved.compare(0, w.size(), w) == 0 && resolved[w.size()] == '/') return true;
  *why = "outside the world " + world;
  return false;
}

// The entries a world's folder holds while it is laid out (scripts/run-sim's
// parts, a fleet's); anything else is someone's own folder.
bool world_part(const std::string& name) {
  // mark_world() refuses an unmarked folder holding any other name, so a new part that can exist
  // before the marker does must be added here.
  static const char* const kParts[] = {"isp",  "modem",    "card",          "mcu",     "cloud",  "logs",
                                       "wire", "watchdog", "ipc_prefix",    "cameras", "imeis",  "isolation.log",
                                       "statuses", "watched"};
  // Names match in full: "logs" passes here, "logs2" does not. The fleet rule below takes "cam01"
  // but neither "cam" nor "cam1a".
  for (const char* p : kParts) {
    if (name == p) return true;
  }
  // A fleet's worlds: camNN.
  return name.size() > 3 && name.compare(0, 3, "cam") == 0 &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

bool laid_out(const std::string& dir, std::string* why) {
  if (dir.empty() || is_host_root(dir)) {
    *why = "the host's own root is no world: " + std::string(platform::how_to_make_a_world());
    return false;
  }
  if (platform::in_world_folder(dir)) return true;
  *why = dir + " is in no world (no " + platform::kWorldMarker + " in it or above it): " +
         platform::how_to_make_a_world();
  return false;
}

bool require_world(const char* program) {
  const std::string world = world_dir();
  std::string why;
  // Needs its own test, because is_host_root() is false for an empty name.
  if (world.empty()) {
    why = "no world: set SIM_WORLD (or DEVICE_ROOT) to the world's folder";
  } else if (is_host_root(world)) {
    why = "the world " + world + " is the host's own root";
  } else if (!platform::in_world_folder(world)) {
    why = "the world " + world + " is in no world's folder (no " + platform::kWorldMarker + " in it or above it): " +
          platform::how_to_make_a_world();
  } else {
    return true;
  }
  std::fprintf(stderr, "%s: refused: %s\n", program, why.c_str());
  return false;
}

bool mark_world(const std::string& dir, std::string* why) {
  if (dir.empty() || is_host_root(dir)) {
    *why = "the host's own root is no world";
    return false;
  }
  // A marked folder is accepted before its contents are looked at, so a world in use may hold
  // names that world_part() does not know.
  if (platform::holds_world_marker(dir)) return true;
  struct stat st {};
  // lstat() does not follow links, so a link to a folder is refused as well.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    *why = dir + " is not a folder";
    return false;
  }
  if (DIR* d = opendir(dir.c_str())) {
    std::string other;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || world_part(n)) continue;
      other = n;
      break;
    }
    closedir(d);
    if (!other.empty()) {
      *why = dir + " holds " + other + ", which is no part of a world: a world is laid out in a new folder";
      return false;
    }
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      *why = dir + ": " + ec.message();
      return false;
    }
  }
  if (platform::write_world_marker(dir) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool inside(const std::string& path, const std::string& world, std::string* why) {
  if (world.empty()) {
    *why = "no world: set SIM_WORLD (or DEVICE_ROOT) to the world's folder";
    return false;
  }
  if (is_host_root(world)) {
    *why = "the world " + world + " is the host's own root";
    return false;
  }
  if (!platform::in_world_folder(world)) {
    *why = "the world " + world + " is in no world's folder (no " + platform::kWorldMarker + " in it or above it): " +
           platform::how_to_make_a_world();
    return false;
  }
  // `path` need not exist yet; its nearest existing parent decides where it would land.
  return within(resolve_loose(path), world, why);
}

bool inside_world(const std::string& path, std::string* why) { return inside(path, world_dir(), why); }

bool may_replace(const std::string& path, bool socket, std::string* why) {
  // The last component is what gets replaced: an old link of ours may point
  // anywhere (a pty number since reused), so only its folder is resolved.
  std::string reason;
  const fs::path p = fs::path(path).lexically_normal();
  // Empty when the path ends in a slash, which is refused below.
  const std::string name = p.filename().string();
  const std::string world = world_dir();
  bool ok = false;
  if (world.empty() || is_host_root(world) || !platform::in_world_folder(world)) {
    // Called for its reason: it tests the same three conditions and so returns false here.
    ok = inside(path, world, &reason);
  } else if (name.empty() || name == "." || name == "..") {
    reason = "not a file name: " + path;
  } else {
    // With /w/tty a link to /dev/pts/5, this judges /w/tty. Resolving the whole path would judge
    // /dev/pts/5 and refuse to replace the simulator's own old link.
    ok = within((fs::path(resolve_loose(p.parent_path().string())) / name).string(), world, &reason);
  }
  if (!ok) {
    if (why != nullptr) *why = "refused: " + reason;
    // Set after the strings are built, as allocations may change errno.
    errno = EPERM;
    return false;
  }
  struct stat st {};
  // lstat() looks at the entry itself, so a link to a socket does not pass as a socket.
  if (::lstat(path.c_str(), &st) == 0 && !(socket ? S_ISSOCK(st.st_mode) : S_ISLNK(st.st_mode))) {
    if (why != nullptr) *why = std::string("refused: something other than a ") + (socket ? "socket" : "link") + " is there";
    errno = EEXIST;
    return false;
  }
  return true;
}

}  // namespace simworld
