/*
 * Decides whether a simulator may use or replace a path, by resolving symbolic links and comparing
 * the result with the world's folder. Checks go through resolve_loose() and within();
 * may_replace() adds a look at what is there now. With no world set, or the host's root as world,
 * every path is refused.
 */
#include "sim/common/world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace simworld {

std::string world_dir() {
  for (const char* name : {"SIM_WORLD", "DEVICE_ROOT"}) {
    // The first name that is set and not empty wins, so an empty SIM_WORLD falls through to
    // DEVICE_ROOT.
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

std::string resolve_loose(const std::string& p) {
  std::string abs = p;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return p;
    abs = std::string(cwd) + "/" + p;
  }
  fs::path cur = fs::path(abs).lexically_normal();
  fs::path rest;
  // realpath() fails on names that don't exist yet, so trailing names move to rest until an
  // existing folder resolves. With /w/link pointing to /data, /w/link/new/x becomes /data plus
  // new/x.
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

bool is_host_root(const std::string& p) { return !p.empty() && resolve_loose(p) == "/"; }

namespace {

// `resolved` (already resolved) lies strictly below the world.
bool within(const std::string& resolved, const std::string& world, std::string* why) {
  const std::string w = resolve_loose(world);
  // The slash test keeps siblings out: for the world /tmp/w, /tmp/world has an "o" at that place.
  // The world's folder itself is too short to pass.
  if (resolved.size() > w.size() && resolved.compare(0, w.size(), w) == 0 && resolved[w.size()] == '/') return true;
  *why = "outside the world " + world;
  return false;
}

}  // namespace

bool inside(const std::string& path, const std::string& world, std::string* why) {
  if (world.empty()) {
    *why = "no world: set SIM_WORLD (or DEVICE_ROOT) to the world's folder";
    return false;
  }
  if (is_host_root(world)) {
    *why = "the world " + world + " is the host's own root";
    return false;
  }
  return within(resolve_loose(path), world, why);
}

bool inside_world(const std::string& path, std::string* why) { return inside(path, world_dir(), why); }

bool may_replace(const std::string& path, bool socket, std::string* why) {
  // The last component is what gets replaced: an old link of ours may point
  // anywhere (a pty number since reused), so only its folder is resolved.
  std::string reason;
  const fs::path p = fs::path(path).lexically_normal();
  const std::string name = p.filename().string();
  const std::string world = world_dir();
  bool ok = false;
  if (world.empty() || is_host_root(world)) {
    // Called for its reason only; it returns false in both of these cases.
    ok = inside(path, world, &reason);
  } else if (name.empty() || name == "." || name == "..") {
    // A trailing slash, as in "/w/a/", also leaves the name empty.
    reason = "not a file name: " + path;
  } else {
    ok = within((fs::path(resolve_loose(p.parent_path().string())) / name).string(), world, &reason);
  }
  if (!ok) {
    if (why != nullptr) *why = "refused: " + reason;
    errno = EPERM;
    return false;
  }
  struct stat st {};
  // lstat() looks at the link itself, not its target. A path where nothing exists passes.
  if (::lstat(path.c_str(), &st) == 0 && !(socket ? S_ISSOCK(st.st_mode) : S_ISLNK(st.st_mode))) {
    if (why != nullptr) *why = std::string("refused: something other than a ") + (socket ? "socket" : "link") + " is there";
    errno = EEXIST;
    return false;
  }
  return true;
}

}  // namespace simworld
