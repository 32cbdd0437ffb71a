// Device root: every absolute path of the device goes through here.
//
// A target build (CAM_TARGET_PATHS) uses paths as they stand. A host build
// prefixes them with the directory in the environment variable DEVICE_ROOT
// and refuses to run without it, so no program touches the workstation's own
// /etc, /sys or /dev.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The file a world layout (sim/common/worldbin, the tests' temporary
// roots) writes in every device root and world folder it makes. A host
// build runs only in a folder that holds it.
constexpr const char* kWorldMarker = ".sim-world";

// True when `dir` holds the world marker (a regular file, not a link).
bool holds_world_marker(const std::string& dir);

// True when `dir` (resolved through links; a path not made yet through its
// nearest existing parent) or one of the folders above it holds the world
// marker: everything below a world's folder is the world's.
bool in_world_folder(const std::string& dir);

// Writes the world marker into `dir`. 0 or -1 (errno set).
int write_world_marker(const std::string& dir);

// The line that tells how to make a world, for refusals.
const char* how_to_make_a_world();

// Checks that the device root is usable. On a host build without
// DEVICE_ROOT (or with one that is not a directory, that resolves to the
// host's own "/", or that is in no world's folder, see in_world_folder) prints a clear error
// naming `program` to stderr and returns -1; 0 otherwise.
int require_device_root(const char* program);

// The device root ("" on a target build).
std::string device_root();

// The device root when it is usable (set, not the host's "/"), without
// ending the process; "" otherwise (and on a target build).
std::string device_root_or_empty();

// Maps an absolute device path ("/config/cam.cfg") to the path to open.
// Relative paths are returned unchanged. A host build without DEVICE_ROOT,
// or with one that is the host's "/", ends the process with status 255
// rather than touch the host.
std::string path(std::string_view abs);

// Same into a fixed buffer: 0 on success, -1 when the result does not fit.
int map_path(const char* abs, char* out, std::size_t size);

// Maps an absolute device path for use inside a shell command text: -1 when
// it does not fit or the mapped path holds a character the shell would
// treat specially (only letters, digits and "/._-+,:@" are accepted).
int shell_path(const char* abs, char* out, std::size_t size);
// The same into a string; false (and *out cleared) when refused.
bool shell_path(std::string_view abs, std::string* out);

// Creates the parent folders of a mapped path (mode 0755). 0 or -1.
int make_parents(const std::string& mapped);

}  // namespace platform
