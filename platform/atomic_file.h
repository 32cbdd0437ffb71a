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

// Copies the file `from` to `to` the same way ("<to>.tmp", synced, renamed,
// folder synced), with from's mode and modification time. 0, or -1 with
// errno set (`to` unchanged).
int copy_file_atomic(const char* from, const char* to);

// Moves `from` to `to` so that a cut leaves `to` either as it was or whole:
// the data are synced first, then renamed (one file system) or copied as
// copy_file_atomic does and the source removed (another one, e.g. "/tmp" to
// the card). 0, or -1 with errno set (`from` kept).
int move_file_durable(const char* from, const char* to);

// fsync of a file, and of the folder that holds a path. 0 or -1.
int sync_path(const char* path);
int sync_parent(const char* path);

// For tests: when set, called after each step of a write (1 temporary file
// open, 2 first half written, 3 all written, 4 synced, 5 renamed, 6 folder
// synced) with the path being written.
extern void (*atomic_write_step_hook)(const char* path, int step);

}  // namespace platform
