// Fuzzes the env text routines with arbitrary texts and names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/bootkeep/env_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: token \0 param \0 value \0 body
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t z = in.find('\0', pos);
    // Inputs with fewer than three NULs have no complete set of names and are skipped.
    if (z == std::string::npos) return 0;
    parts[i] = in.substr(pos, z - pos);
    pos = z + 1;
  }
  parts[3] = in.substr(pos);
  char body[1024];
  // Cuts the body to 1023 bytes so that its NUL still fits.
  std::size_t n = std::min(parts[3].size(), sizeof body - 1);
  std::memcpy(body, parts[3].data(), n);
  body[n] = '\0';
  char value[1024];
  int r = bootkeep::read_env(body, parts[0].c_str(), parts[1].c_str(), value, sizeof value);
  // A result of zero or more must be the exact length of the string stored in value.
  if (r >= 0 && std::strlen(value) != static_cast<std::size_t>(r)) __builtin_trap();
  // The write comes before the word checks on purpose: write_env must also survive unclean words,
  // while the read-back is demanded only for clean ones that were stored.
  if (bootkeep::write_env(body, sizeof body, parts[0].c_str(), parts[1].c_str(), parts[2].c_str()) == 0 &&
      bootkeep::env_word_ok(parts[0].c_str(), false) && bootkeep::env_word_ok(parts[1].c_str(), false) &&
      bootkeep::env_word_ok(parts[2].c_str(), true)) {
    // A set of clean words reads back.
    r = bootkeep::read_env(body, parts[0].c_str(), parts[1].c_str(), value, sizeof value);
    if (r < 0 || parts[2] != value) __builtin_trap();
  }
  return 0;
}
