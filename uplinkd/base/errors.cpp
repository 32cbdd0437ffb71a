/*
 * Maps error codes to texts by a linear search, and system errno values to the daemon's codes by a
 * switch. Both end in the undefined error for a value they do not know, so callers get a usable
 * text and code for any input.
 */
#include "uplinkd/base/errors.h"

#include <cerrno>

namespace {

struct ErrorText {
  std::int32_t code;
  const char* text;
};

// Searched in this order.
constexpr ErrorText kErrorTable[] = {
    {-1, "Undefined error"},
    {0, "No error"},
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {4, "Interupted"},
    {3, "No such process"},
    {11, "Try again"},
    {13, "Permission denied"},
    {14, "Out of range"},
    {15, "Initialization issue"},
    {16, "Busy"},
    {17, "File already exists"},
    {18, "Cross-device link"},
    {19, "No Device"},
    {20, "Not a Directory"},
    {21, "Is Directory"},
    {25, "Not a typewriter"},
    {32, "Broken pipe"},
    {61, "No data available"},
    {70, "Communication error"},
    {71, "Problem with SIM found"},
    {80, "Timed out"},
    {100, "Network is down"},
    {901, "Missing dependency"},
    {902, "Invalid arguments"},
};
static_assert(sizeof kErrorTable / sizeof kErrorTable[0] == 25);

}  // namespace

const char* errorToString(std::int32_t code) {
  for (const auto& e : kErrorTable) {
    if (e.code == code) return e.text;
  }
  return "Undefined error";
}

std::int32_t errnoToError(int err) {
  switch (err) {
    // These values already equal the daemon's codes on Linux and pass unchanged. EFAULT is 14, the
    // same number as ERR_RANGE, so it shares the text "Out of range" with ERANGE.
    case EPERM: case ENOENT: case ESRCH: case EINTR: case EAGAIN: case EACCES: case EFAULT:
    case EBUSY: case EEXIST: case EXDEV: case ENODEV: case ENOTDIR: case EISDIR: case ENOTTY:
    case EPIPE:
      return err;
    case EINVAL:
      return ERR_INVALID;
    case ERANGE:
      return ERR_RANGE;
    default:
      return ERR_UNDEFINED;
  }
}
