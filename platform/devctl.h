// Control requests without an argument to a device of a chip maker's
// driver (ioctl(fd, request)).
//
// A target build issues them. A host build never does: the request numbers
// belong to the target's driver, and the same number means something else
// to a host device (0x5301 is a CD-ROM request on x86). It records them in
// "/var/sim/ioctl.log" under the device root, "<device path> 0x<request>"
// a line, and reports success.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The request's result (0 on the host), or -1 with errno set.
int device_request(int fd, const char* device_path, unsigned long request);

// The recorded requests, oldest first (host builds; empty on a target).
std::vector<std::string> device_requests();

}  // namespace platform
