// Where a simulator may write: inside its world, never elsewhere on the
// host. The world is the folder named by SIM_WORLD, or else the device root
// in DEVICE_ROOT (the simulators of the ISP's side run in it); a world that
// is the host's own "/" is none.
#pragma once

#include <string>

namespace simworld {

// The simulator's world folder, or "" when neither variable is set.
std::string world_dir();

// True when `p` resolves (through links; a path that does not exist yet
// through its nearest existing parent) to the host's own "/".
bool is_host_root(const std::string& p);

// True when `dir` was laid out by a world layout: it or a folder above it
// holds the world marker (platform::in_world_folder).
// Otherwise false with the reason and how to make a world in *why.
bool laid_out(const std::string& dir, std::string* why);

// Checks the simulator's world (world_dir()) before anything is written:
// set, not the host's own "/", and in a world's folder (laid_out). Otherwise
// prints one line naming `program` to stderr and returns false.
bool require_world(const char* program);

// A world layout's folder becomes a world (the marker written) only while
// it holds nothing but a world's own parts (see world.cpp) or nothing at
// all; a marked folder stays one. False with the reason in *why otherwise.
bool mark_world(const std::string& dir, std::string* why);

// True when `path` lies inside the world (world_dir()), resolved through
// links, and the world is in a world's folder (laid_out). Otherwise false with the
// reason in *why ("outside the world ...", "no world ...").
bool inside_world(const std::string& path, std::string* why);

// The same for a given world folder.
bool inside(const std::string& path, const std::string& world, std::string* why);

// True when a simulator may make `path` its own: inside the world and
// holding nothing, or an old symbolic link (`socket` false) or socket
// (`socket` true) it made before; never a file, folder or device node.
// Otherwise false with errno set and "refused: <reason>" in *why.
bool may_replace(const std::string& path, bool socket, std::string* why);

// `p` resolved through its nearest existing parent (absolute, normal form).
std::string resolve_loose(const std::string& p);

}  // namespace simworld
