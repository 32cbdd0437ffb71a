// Descriptor helpers shared by the base module (host paths, no mapping).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// write() until everything is written; false on an error.
bool fileio_writeAll(int fd, const char* data, std::size_t n);
// read() that resumes after signals.
ssize_t fileio_read(int fd, char* buf, std::size_t n);
// Copies a file's bytes into a new or replaced file and syncs it.
bool fileio_copy(const std::string& from, const std::string& to);
