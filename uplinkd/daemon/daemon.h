// uplinkd's start-up, signals, main loop and shutdown.
#pragma once

#include <cstdint>

#include "uplinkd/daemon/modules.h"

inline constexpr const char* kPidFilePath = "/var/run/uplinkd.pid";

// The daemon: command line, start-up, main loop, shutdown. Returns main's
// exit status (0, 1 health monitor or test failure, 254 another instance,
// 255 detach failed).
int uplinkd_main(int argc, char** argv, const UplinkdModules& modules);

// SIGTERM, SIGINT and SIGALRM: quit handler; SIGPIPE counted; SIGSEGV
// ends the process with 11. Returns 0.
int installSignalHandlers();
bool isQuitRequested();
std::uint32_t signals_termCount();
std::uint32_t signals_intCount();
std::uint32_t signals_pipeCount();
