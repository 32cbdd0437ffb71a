/*
 * Checks two lookups, from error code to text and from errno to error code, with values outside
 * each table to pin the fallback.
 */
#include "uplinkd/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// A gap such as 5 and the values past either end, -2 and 903, read the same as -1.
TEST(Errors, TextsOfTheTable) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Undefined error"}, {0, "No error"},        {4, "Interupted"},
      {3, "No such process"},  {14, "Out of range"},   {25, "Not a typewriter"},
      {71, "Problem with SIM found"}, {100, "Network is down"}, {901, "Missing dependency"},
      {902, "Invalid arguments"}, {5, "Undefined error"}, {-2, "Undefined error"}, {903, "Undefined error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errorToString(c.code), c.text) << c.code;
}

// Most codes equal the Linux errno, but EINVAL becomes 902 and ERANGE shares 14 with EFAULT.
// Anything unmapped gives -1.
TEST(Errors, ErrnoMapping) {
  struct Case {
    int err;
    int code;
  } cases[] = {{EPERM, 1},   {ENOENT, 2},  {ESRCH, 3},   {EINTR, 4},  {EAGAIN, 11}, {EACCES, 13},
               {EFAULT, 14}, {EBUSY, 16},  {EEXIST, 17}, {EXDEV, 18}, {ENODEV, 19}, {ENOTDIR, 20},
               {EISDIR, 21}, {ENOTTY, 25}, {EPIPE, 32},  {EINVAL, 902}, {ERANGE, 14}, {EIO, -1},
               {0, -1},      {35, -1},     {-4, -1}};
  for (const auto& c : cases) EXPECT_EQ(errnoToError(c.err), c.code) << c.err;
}
