// Writing a file whole, so that a power cut leaves either the old or the new
// contents, never a mix: the data goes to "<path>.tmp" (created without
// following a link), is synced, renamed over `path`, and the folder is
// synced. The file gets `mode` even when an older one had another.
// Writers of one path share its temporary file: the caller serialises them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// 0 on success; -1 with errno set (the old file is then unchanged).
int write_file_atomic(const char* path, const void* data, std::size_t size, mode_t mode);

// For tests: when set, called after each step of a write (1 temporary file
// open, 2 first half written, 3 all written, 4 synced, 5 renamed, 6 folder
// synced) with the path being written.
extern void (*atomic_write_step_hook)(const char* path, int step);

}  // namespace platform
