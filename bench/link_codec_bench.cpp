// The ISP-Modem link codec against the wire: the largest message of each
// direction encoded and framed by its writer, then received byte by byte,
// checked and decoded by the other side's reader. Prints frames per second,
// CPU time per frame and the share of the frame's wire time at 115200 baud
// (8N1 11,520 B/s; 8N2 10,473 B/s) that the CPU takes.
//
//   link_codec_bench [SECONDS]     (default 1 s per measurement)
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "protocol/link_frame.h"
#include "protocol/uplink_frame.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs f until `seconds` of CPU time; CPU seconds per call.
double per_call(double seconds, const std::function<void()>& f) {
  long n = 0;
  const double start = cpu_seconds();
  double now = start;
  while (now - start < seconds) {
    for (int i = 0; i < 64; ++i) f();
    n += 64;
    now = cpu_seconds();
  }
  return (now - start) / static_cast<double>(n);
}

struct Memory {
  const std::uint8_t* bytes;
  std::size_t n, at;
};

int memory_read(void* ctx, std::uint8_t* b) {
  auto* m = static_cast<Memory*>(ctx);
  if (m->at >= m->n) return 0;
  *b = m->bytes[m->at++];
  return 1;
}

void report(const char* what, std::size_t wire_bytes, double tx, double rx) {
  const double cpu = tx + rx;
  const double wire_8n1 = static_cast<double>(wire_bytes) / 11520.0;
  const double wire_8n2 = static_cast<double>(wire_bytes) / 10473.0;
  std::printf("%-28s %5zu B on the wire  encode+frame %8.2f us (%9.0f/s)  receive+check %8.2f us (%9.0f/s)\n", what,
              wire_bytes, tx * 1e6, 1.0 / tx, rx * 1e6, 1.0 / rx);
  std::printf("%-28s wire %7.2f ms 8N1, %7.2f ms 8N2; CPU share %.4f %% (8N1), %.4f %% (8N2)%s\n", "", wire_8n1 * 1e3,
              wire_8n2 * 1e3, 100.0 * cpu / wire_8n1, 100.0 * cpu / wire_8n2,
              100.0 * cpu / wire_8n2 < 1.0 ? "" : "  ABOVE THE 1 % GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

  // ISP to Modem: the largest answer is the fuel gauge with six batteries
  // (or the versions with two full texts); take the larger encoding.
  zel_ISP2Modem fuel = zel_ISP2Modem_init_zero;
  fuel.which_payload = zel_ISP2Modem_get_fuel_gauge_values_response_tag;
  auto& f = fuel.payload.get_fuel_gauge_values_response;
  f.isValid = true;
  f.activePowerSource = 0xFFFFFFFFu;
  f.batteries_count = 6;
  for (auto& b : f.batteries) b = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  zel_ISP2Modem ver = zel_ISP2Modem_init_zero;
  ver.which_payload = zel_ISP2Modem_get_device_version_response_tag;
  std::memset(ver.payload.get_device_version_response.ispVersion, 0xDE, 31);
  std::memset(ver.payload.get_device_version_response.mcuVersion, 0xAD, 31);
  static zel_camhub_modem_tx tx;
  const char* err = nullptr;
  if (zel_isp_build(fuel, tx, &err) != 0) return std::fprintf(stderr, "fuel: %s\n", err), 1;
  const std::size_t fuel_len = tx.frame_len;
  if (zel_isp_build(ver, tx, &err) != 0) return std::fprintf(stderr, "version: %s\n", err), 1;
  const zel_ISP2Modem& isp_msg = tx.frame_len >= fuel_len ? ver : fuel;
  zel_isp_build(isp_msg, tx, &err);
  const double isp_tx = per_call(seconds, [&] { zel_isp_build(isp_msg, tx, &err); });
  static zel_ISP2Modem isp_out;
  const double isp_rx = per_call(seconds, [&] {
    zel_uplink_rx rx{};
    for (std::size_t i = 0; i < tx.frame_len; ++i) {
      if (zel_uplink_rx_step(rx, tx.frame[i]) == zel_uplink_rx_event::frame) {
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        if (zel_uplink_check_frame(rx.area.data(), rx.len, &p, &n) == zel_uplink_check::ok) zel_decode(p, n, &isp_out, &err);
      }
    }
  });
  report("ISP to Modem (largest)", tx.frame_len, isp_tx, isp_rx);

  // Modem to ISP: a camera configuration with full schedules (28 + 28) and
  // protections (10), the top-level numbers at their longest encoding and
  // full of bytes that need stuffing, the entries within their ranges.
  static zel_Modem2ISP cfg = zel_Modem2ISP_init_zero;
  cfg.which_payload = zel_Modem2ISP_get_camera_configuration_response_tag;
  auto& c = cfg.payload.get_camera_configuration_response;
  c.captureMode = c.detectionDelay = c.timelapseDelay = c.multishot = c.pirSensitivity = c.videoLength = 0xDEADAFDEu;
  c.syncTime = {0xDEADAFDEu, 0xDEADAFDEu};
  c.detectionSchedule_count = c.instantSchedule_count = 28;
  for (int i = 0; i < 28; ++i) {
    c.detectionSchedule[i] = {7, {23, 59}, {23, 59}};
    c.instantSchedule[i] = c.detectionSchedule[i];
  }
  c.has_jpegQuality = true;
  c.jpegQuality = {0xDEADAFDEu, 0xDEADAFDEu, 0xDEADAFDEu};
  c.batteryProtections_count = 10;
  for (auto& b : c.batteryProtections) b = {5, true, 0xDEADAFDEu, 0xDEADAFDEu, 1};
  static std::uint8_t area[ZEL_UPLINK_TX_AREA];
  static std::uint8_t out[ZEL_UPLINK_TX_STUFFED_MAX];
  std::uint16_t counter = ZEL_UPLINK_COUNTER_START;
  ssize_t out_len = 0;
  auto build = [&] {
    ssize_t size = zel_uplink_build_frame(&counter, cfg, area, sizeof area, &err);
    out_len = size < 0 ? -1 : zel_uplink_stuff(area, static_cast<std::size_t>(size), out, sizeof out);
  };
  build();
  if (out_len < 0) return std::fprintf(stderr, "configuration: %s\n", err != nullptr ? err : "too large"), 1;
  const double modem_tx = per_call(seconds, build);
  static zel_Modem2ISP modem_out;
  int decoded = -1;
  const double modem_rx = per_call(seconds, [&] {
    Memory m{out + 1, static_cast<std::size_t>(out_len) - 1, 0};  // after the start byte, as camhub reads
    zel_rx_info info;
    decoded = zel_modem_receive(zel_byte_source{memory_read, &m}, nullptr, &modem_out, &info);
  });
  if (decoded != 0) {
    std::fprintf(stderr, "the configuration frame did not decode\n");
    return 1;
  }
  report("Modem to ISP (largest)", static_cast<std::size_t>(out_len), modem_tx, modem_rx);
  return 0;
}
