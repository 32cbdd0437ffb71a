// File-system space of a mapped path (statfs).
//
// On a host build a path inside a simulated SD card partition reports the
// card model's numbers: the partition's capacity, and as free space the
// capacity less the sizes of the files in it. The card model lists its
// partition folders in "$SIM_CARD_DIR/space", one "folder capacity-bytes"
// line each. Any other path reports the real statfs.
#pragma once

#include <cstdint>

namespace platform {

struct FsSpace {
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;       // total blocks
  std::uint64_t free_blocks = 0;  // free blocks
};

// 0, or -1 when the path cannot be measured (errno set).
int fs_space(const char* mapped_path, FsSpace* out);

// Whether what was just written at `mapped_path` fits its file system: 0, or
// -1 with errno ENOSPC. A target's kernel refuses the write itself, so there
// this is always 0; on a host build a simulated card partition whose files
// now take more than its capacity is full.
int fs_written_fits(const char* mapped_path);

}  // namespace platform
