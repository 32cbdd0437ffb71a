/*
 * Keeps device time and real time apart through one speed factor: clock readings are multiplied by
 * it, waits are divided by it. The sleeps and the timeval, timespec and deadline helpers all get
 * their real duration from scaled_us(), so its rounding holds for them too. The wall clock ignores
 * the factor and is the host's time plus a process-wide atomic offset, which stays 0 until a host
 * build sets the clock.
 */
#include "platform/simtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/devroot.h"

namespace platform {

namespace {

std::atomic<std::int64_t> g_wall_offset{0};

double read_speed() {
  const char* s = std::getenv("SIM_SPEED");
  if (s == nullptr || s[0] == '\0') return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // No leading number, infinity, NaN, zero and negatives fall back to 1, so sim_speed() can be
  // used as a divisor.
  if (end == s || !std::isfinite(v) || v <= 0.0) return 1.0;
  return v;
}

std::int64_t raw_mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

double sim_speed() {
  // Read on the first call only; a later change of SIM_SPEED has no effect, so mono_us() keeps one
  // scale.
  static const double speed = read_speed();
  return speed;
}

std::int64_t real_mono_us() { return raw_mono_us(); }

std::int64_t mono_us() {
  return static_cast<std::int64_t>(static_cast<double>(raw_mono_us()) * sim_speed());
}

std::int64_t mono_ms() { return mono_us() / 1000; }

std::int64_t scaled_us(std::int64_t device_us) {
  if (device_us <= 0) return 0;
  auto r = static_cast<std::int64_t>(static_cast<double>(device_us) / sim_speed());
  // A short wait must not truncate to 0, which select() would take as a poll: 50 us at speed 100
  // gives 1.
  return r < 1 ? 1 : r;
}

std::int64_t scaled_ms(std::int64_t device_ms) {
  if (device_ms <= 0) return 0;
  auto r = static_cast<std::int64_t>(static_cast<double>(device_ms) / sim_speed());
  return r < 1 ? 1 : r;
}

std::int64_t frame_rest_wait_us(std::int64_t device_us, std::int64_t bytes) {
  // For 100 bytes this is 9548 us, so a 500 ms device wait at speed 100 (5000 us real) is raised
  // to 509548 us.
  const std::int64_t wire_us = (bytes > 0 ? bytes : 0) * 11 * 1000000 / 115200;
  const std::int64_t scaled = scaled_us(device_us);
  return scaled > wire_us + kFrameRestSlackUs ? scaled : wire_us + kFrameRestSlackUs;
}

void sleep_us(std::int64_t device_us) {
  std::int64_t real = scaled_us(device_us);
  timespec ts{static_cast<time_t>(real / 1000000), static_cast<long>((real % 1000000) * 1000)};
  // nanosleep() stores the unslept time back in ts, so an interrupted sleep goes on with the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void sleep_ms(std::int64_t device_ms) { sleep_us(device_ms * 1000); }

timeval scaled_timeval(std::int64_t device_ms) {
  std::int64_t real = scaled_us(device_ms * 1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(real / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(real % 1000000);
  return tv;
}

timespec scaled_timespec(std::int64_t device_ms) {
  std::int64_t real = scaled_us(device_ms * 1000);
  return timespec{static_cast<time_t>(real / 1000000), static_cast<long>((real % 1000000) * 1000)};
}

timespec realtime_deadline(std::int64_t device_ms) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec d = scaled_timespec(device_ms);
  now.tv_sec += d.tv_sec;
  now.tv_nsec += d.tv_nsec;
  // Both parts are below one second, so one carry is enough.
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

std::int64_t timeval_to_device_ms(const timeval& real) {
  double us = static_cast<double>(real.tv_sec) * 1e6 + static_cast<double>(real.tv_usec);
  return static_cast<std::int64_t>(us * sim_speed() / 1000.0);
}

std::time_t wall_time() { return std::time(nullptr) + static_cast<std::time_t>(g_wall_offset.load()); }

int set_wall_clock(std::time_t epoch) {
#ifdef CAM_TARGET_PATHS
  timespec ts{epoch, 0};
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
#else
  // Record first, so a failure leaves the clock as it was.
  std::string p = path("/var/sim/clock_set");
  if (make_parents(p) != 0) return -1;
  FILE* f = std::fopen(p.c_str(), "a");
  if (f == nullptr) return -1;
  std::fprintf(f, "%lld\n", static_cast<long long>(epoch));
  // The line may still be buffered, so a failed write can first show here, before the offset
  // changes.
  if (std::fclose(f) != 0) return -1;
  g_wall_offset.store(static_cast<std::int64_t>(epoch) - static_cast<std::int64_t>(std::time(nullptr)));
  return 0;
#endif
}

std::time_t local_epoch() {
  std::time_t now = wall_time();
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return static_cast<std::time_t>(-1);
  // Reads the local fields as UTC: at UTC+2, epoch 0 gives 7200.
  return timegm(&tm);
}

}  // namespace platform
