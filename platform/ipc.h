// Names of POSIX IPC objects (message queues, named semaphores, lock files).
//
// A host build prefixes every name so that parallel tests and simulated
// cameras never meet: the prefix is IPC_PREFIX from the environment, or else
// one derived from DEVICE_ROOT (so the programs of one device root share it). A target build uses names as they stand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// "/camhub_queue" -> "/<prefix>camhub_queue".
std::string ipc_name(std::string_view name);

// Same into a fixed buffer: 0 on success, -1 when it does not fit.
int ipc_name(const char* name, char* out, std::size_t size);

// The prefix in use ("" on a target build).
std::string ipc_prefix();

}  // namespace platform
