// Time: the monotonic clock, sleeps and time-outs, and the wall clock.
//
// SIM_SPEED (a positive factor, default 1) speeds the device's time up:
// every sleep and time-out is divided by it and the monotonic clock runs that
// much faster, so a 300 s time-out takes 3 s at SIM_SPEED=100 and code that
// measures intervals on mono_*() sees the device's own durations. Wall-clock
// epochs are never scaled.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

namespace platform {

double sim_speed();

// Device monotonic time (scaled by SIM_SPEED), from an arbitrary origin.
std::int64_t mono_us();
std::int64_t mono_ms();

// Real monotonic time, unscaled.
std::int64_t real_mono_us();

// A device duration converted to real time (at least 1 when d > 0).
std::int64_t scaled_us(std::int64_t device_us);
std::int64_t scaled_ms(std::int64_t device_ms);

// The real time a reader waits for the rest of a frame whose bytes have
// begun to come: the device wait divided by SIM_SPEED, never less than the
// wire's own time for `bytes` more bytes at 115200 baud (8N2: 11 bits a
// byte) plus kFrameRestSlackUs, what a loaded host may be late. A frame a
// real UART would deliver whole must not be cut by a sped-up clock.
inline constexpr std::int64_t kFrameRestSlackUs = 500000;
std::int64_t frame_rest_wait_us(std::int64_t device_us, std::int64_t bytes);

// Sleeps for a device duration. Resumes after signals.
void sleep_ms(std::int64_t device_ms);
void sleep_us(std::int64_t device_us);

// A device duration as a real timeval (for select) or timespec.
timeval scaled_timeval(std::int64_t device_ms);
timespec scaled_timespec(std::int64_t device_ms);

// Absolute CLOCK_REALTIME deadline a device duration from now (for
// sem_timedwait, mq_timedreceive and the like).
timespec realtime_deadline(std::int64_t device_ms);

// Converts between device and real timevals (select's remaining time).
std::int64_t timeval_to_device_ms(const timeval& real);

// Wall clock: epoch seconds. Setting it on the host only moves this
// process's view of it and records the epoch under the device root
// ("/var/sim/clock_set"); the workstation's clock is never touched.
std::time_t wall_time();
// Now as local wall-clock time counted as if it were UTC (the form of the
// reboot marks), or -1 when the local time cannot be computed.
std::time_t local_epoch();
int set_wall_clock(std::time_t epoch);

}  // namespace platform
