// The boot tag block and its env text.
//
// Block: 4096 bytes at offset 0x3000 of the tag partition: the magic "ENVI",
// then the env text ended by a NUL (the rest of the block is left as it is).
// Text: "senv;" sections "[token];param=value;..." "eenv;".
//
// Shared by the bootkeep tool and the simulated boot loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bootkeep {

inline constexpr long kEnvOffset = 0x3000;
inline constexpr std::size_t kEnvBlockSize = 4096;
inline constexpr std::uint32_t kEnvMagic = 0x49564E45;  // "ENVI" little-endian
inline constexpr std::size_t kFlashTextSize = 2048;     // flash text buffers
inline constexpr std::size_t kCopyTextSize = 1024;      // working-copy buffers
inline constexpr std::size_t kEntrySize = 256;          // one built entry

// Looks `param` up in section `token` of `text`. The section is "[token]"
// up to the next "["; the param counts only at the start of an entry (after
// ";"), directly followed by "=". Copies the value (up to ";" or the end of
// the section) into `value` and returns its length; -1 when not found or
// it does not fit.
int read_env(const char* text, const char* token, const char* param, char* value, std::size_t value_size);

// Sets `param` of section `token` to `value` in `body` (a NUL-terminated
// text in a buffer of `size` bytes), adding the entry or the section when
// missing; a null `value` deletes the entry. A result that does not fit in
// size - 1 characters is refused: -1 and the body unchanged. 0 on success.
int write_env(char* body, std::size_t size, const char* token, const char* param, const char* value);

// True when `s` can be a token, a param (non-empty) or a value (may be
// empty) without changing the structure of the text: printable ASCII other
// than blank, ";", "=", "[" and "]".
bool env_word_ok(const char* s, bool may_be_empty);

// Reads the env text of the block in `device` into `text` (at most size - 1
// characters, to the first NUL or 0xFF). Prints the failure and returns -1
// when the device cannot be read or the magic is wrong; 0 on success.
int env_block_read(const char* device, char* text, std::size_t size);

// The text of a 4096-byte block (same rules, nothing printed): 0, or -1
// when the magic is wrong.
int env_block_decode(const unsigned char* block, char* text, std::size_t size);

// Writes the magic and `length` bytes of `text` (its NUL included; at most
// 4092) to the block in `device`, syncs and reads them back. Prints the
// failure and returns -1; 0 on success.
int env_block_write(const char* device, const char* text, std::size_t length);

// The 4096 bytes of a block holding `text` (0xFF after its NUL).
std::string env_block_image(const std::string& text);

}  // namespace bootkeep
