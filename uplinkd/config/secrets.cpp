/*
 * Reads a token from the device file, falls back to the built-in value, and holds either one to
 * the same check.
 */
#include "uplinkd/config/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "uplinkd/base/fileio.h"

bool config_readSecret(const char* devicePath, const char* builtIn, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  platform::UniqueFd fd(::open(platform::path(devicePath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    ssize_t n = fileio_read(fd.get(), out, size - 1);
    out[n > 0 ? n : 0] = '\0';
    out[std::strcspn(out, "\r\n")] = '\0';
  }
  if (out[0] == '\0' && builtIn != nullptr) std::snprintf(out, size, "%s", builtIn);
  // A text that fills the buffer may have been cut, so it is refused: with size 33, at most 31
  // characters pass.
  if (out[0] == '\0' || std::strlen(out) >= size - 1) return false;
  for (const char* p = out; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}
