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

// Checks that the device root is usable. On a host build without
// DEVICE_ROOT (or with one that is not a directory, or that resolves to the
// host's own "/") prints a clear error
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

// Creates the parent folders of a mapped path (mode 0755). 0 or -1.
int make_parents(const std::string& mapped);

}  // namespace platform
