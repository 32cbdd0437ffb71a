// Error codes of uplinkd and their texts.
//
// Every function of the daemon returns one of these codes (0 for success)
// unless its header says otherwise.
#pragma once

#include <cstdint>

enum : std::int32_t {
  ERR_UNDEFINED = -1,
  ERR_NONE = 0,
  ERR_PERM = 1,
  ERR_NOENT = 2,
  ERR_SRCH = 3,
  ERR_INTR = 4,
  ERR_AGAIN = 11,
  ERR_ACCES = 13,
  ERR_RANGE = 14,
  ERR_INIT = 15,
  ERR_BUSY = 16,
  ERR_EXIST = 17,
  ERR_XDEV = 18,
  ERR_NODEV = 19,
  ERR_NOTDIR = 20,
  ERR_ISDIR = 21,
  ERR_NOTTY = 25,
  ERR_PIPE = 32,
  ERR_NODATA = 61,
  ERR_COMM = 70,
  ERR_SIM = 71,
  ERR_TIMEDOUT = 80,
  ERR_NETDOWN = 100,
  ERR_DEPENDENCY = 901,
  ERR_INVALID = 902,
};

// Text of a code; "Undefined error" for a code that is not in the table.
const char* errorToString(std::int32_t code);

// A system errno as a code: errno 1-4, 11, 13, 14, 16-21, 25 and 32 keep
// their number, EINVAL becomes 902, ERANGE 14, everything else -1.
std::int32_t errnoToError(int err);
