// Names of POSIX IPC objects (message queues, named semaphores, lock files).
//
// A host build prefixes every name so that parallel tests and simulated
// cameras never meet: the prefix is IPC_PREFIX from the environment, or else
// one derived from DEVICE_ROOT (so the programs of one device root share it). A target build uses names as they stand.
#pragma once

#include <mqueue.h>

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

// Opens the queue `name` (an unprefixed device name; the prefix is added
// here) read-write and non-blocking, creating it owner-only (0600) with
// `maxmsg` messages of `msgsize` bytes when it is missing. An existing
// queue must belong to this user; a group- or world-accessible one is
// narrowed to 0600. Returns the descriptor with the queue's attributes in
// *have (an existing queue keeps its own), or (mqd_t)-1 with errno set and
// the reason, a finished sentence naming the queue, in *why.
mqd_t queue_open_owned(const char* name, long maxmsg, long msgsize, mq_attr* have, std::string* why);

}  // namespace platform
