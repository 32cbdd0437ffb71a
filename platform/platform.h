// Platform seams shared by every program of the camera.
//
// The product code reaches the device only through these calls, so the same
// code runs on the camera and, with the simulated world, on a workstation.
//
//   devroot   absolute device paths, mapped under DEVICE_ROOT on the host
//   ipc       POSIX IPC names with a per-world prefix
//   simtime   monotonic time, sleeps and time-outs scaled by SIM_SPEED,
//             the wall clock and its setter
//   proc      shell commands, argv runs without a shell, output readers
//   serial    opening a serial port by its device path
//   pty       pseudo-terminal pairs (simulation and tests)
//   fd        RAII file descriptor
//   gpio      GPIO lines through sysfs, recorded on the host
//   watchdog  the hardware watchdog, a watched record on the host
//   i2c       I2C adapters; a simulated controller on the host
//   devctl    argument-less driver requests, recorded on the host
//   atomic_file  whole-file writes that survive a power cut
#pragma once

#include "platform/atomic_file.h"
#include "platform/devctl.h"
#include "platform/devroot.h"
#include "platform/fd.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/ipc.h"
#include "platform/proc.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "platform/simtime.h"
#include "platform/watchdog.h"
