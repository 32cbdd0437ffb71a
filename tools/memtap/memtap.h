// memtap: prints the text that the chip's second core leaves in physical
// memory ("/dev/mem"), from 0x3712000 or from a hexadecimal address given
// on the command line, up to the first byte of 0x7F or above (not printed)
// and at most 512 KiB. The first byte is always printed; when it is 0x7F or
// above it is the only one.
//
// The memory is mapped read-only: memtap only reads. On a host build
// "/dev/mem" under the device root is a memory image file of at least the
// mapped 512 MiB (sparse).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::size_t kMemMapSize = 0x20000000;
inline constexpr std::uint32_t kMemDefaultStart = 0x3712000;
inline constexpr std::uint32_t kMemMaxStart = 0x8000000;
inline constexpr std::size_t kMemMaxText = 0x80000;

// Exit codes (as main returns them; the shell sees 255..252).
inline constexpr int kMemOpenFailed = -1;
inline constexpr int kMemMapFailed = -2;
inline constexpr int kMemBadOffset = -3;
inline constexpr int kMemTooManyArgs = -4;

// The whole program over argc/argv, printing to `out`.
int memtap_main(int argc, char** argv, std::FILE* out);
