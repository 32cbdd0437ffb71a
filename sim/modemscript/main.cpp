// modemscript: a scripted Modem on the Modem's end of the ISP link
// ("/dev/ttyHS0" of DEVICE_ROOT, the wire relay's Modem side), speaking
// zel frames with the Modem's own codec (protocol/uplink_frame.h).
//
//   DEVICE_ROOT=WORLD/modem modemscript [-f]
//
// It passes one instant query to the ISP (its type from
// "/var/sim/instant_query" of the device root, default 4 SYNC; sent again
// every 2 s until the ISP answers it as processed), then plays the Modem
// of a synchronisation: it answers the sync type and reports the sync
// statuses SEARCHINGSIGNAL, INPROGRESS (3 bars) and SUCCESSFUL, and answers
// the device model, the password (none), the camera configuration and the
// next action. Every frame it sends or receives is logged on stdout. The
// simulated MCU starts it with the Modem's power and ends it at power-off.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "protocol/uplink_frame.h"
#include "protocol/zel.h"

namespace {

using Clock = std::chrono::steady_clock;

int tty = -1;
std::uint16_t counter = ZEL_UPLINK_COUNTER_START;

void say(const char* what, pb_size_t tag, bool to_isp) {
  std::printf("%s %s\n", what,
              zel_tag_name(to_isp ? zel_direction::modem2isp : zel_direction::isp2modem, tag));
  std::fflush(stdout);
}

bool send(zel_Modem2ISP& m) {
  static std::uint8_t area[ZEL_UPLINK_TX_AREA];
  static std::uint8_t out[ZEL_UPLINK_TX_STUFFED_MAX];
  const char* err = nullptr;
  ssize_t size = zel_uplink_build_frame(&counter, m, area, sizeof area, &err);
  if (size < 0) return false;
  ssize_t n = zel_uplink_stuff(area, static_cast<std::size_t>(size), out, sizeof out);
  if (n <= 0) return false;
  say("tx", m.which_payload, true);
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(n)) {
    ssize_t w = ::write(tty, out + done, static_cast<std::size_t>(n) - done);
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void send_tag(pb_size_t tag) {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = tag;
  send(m);
}

void send_query(std::uint32_t type) {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = zel_Modem2ISP_set_server_instant_query_request_tag;
  m.payload.set_server_instant_query_request.queryType = type;
  send(m);
}

void send_status(std::uint32_t status, std::uint32_t bars) {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = zel_Modem2ISP_send_server_sync_status_request_tag;
  m.payload.send_server_sync_status_request.syncStatus = status;
  m.payload.send_server_sync_status_request.signalBars = bars;
  send(m);
}

void send_configuration() {
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = zel_Modem2ISP_get_camera_configuration_response_tag;
  auto& c = m.payload.get_camera_configuration_response;
  c.detectionDelay = 10;
  c.timelapseDelay = 3600;
  c.multishot = 1;
  c.pirSensitivity = 20;
  c.videoLength = 15;
  c.syncFrequency = 6;
  c.cellular = true;
  c.smallPicWidth = 960;
  c.minFreeSpaceSDCard = 100;
  send(m);
}

std::uint32_t query_type(const std::string& root) {
  std::ifstream in(root + "/var/sim/instant_query");
  long v = 4;
  if (in >> v && v >= 0 && v <= 255) return static_cast<std::uint32_t>(v);
  return 4;
}

int open_raw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

int main() {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "modemscript: DEVICE_ROOT is not set\n");
    return 2;
  }
  tty = open_raw(std::string(root) + "/dev/ttyHS0");
  if (tty < 0) {
    std::fprintf(stderr, "modemscript: cannot open %s/dev/ttyHS0: %s\n", root, std::strerror(errno));
    return 1;
  }
  const std::uint32_t type = query_type(root);
  std::printf("instant query type %u\n", static_cast<unsigned>(type));
  bool answered = false;
  int statuses_left = 0;  // SEARCHINGSIGNAL, INPROGRESS, SUCCESSFUL still to report
  auto next_query = Clock::now() + std::chrono::milliseconds(500);
  auto next_status = Clock::time_point::max();
  zel_uplink_rx rx{};
  for (;;) {
    const auto now = Clock::now();
    if (!answered && now >= next_query) {
      send_query(type);
      next_query = now + std::chrono::seconds(2);
    }
    if (statuses_left > 0 && now >= next_status) {
      static const std::uint32_t kStatus[3][2] = {{0, 0}, {1, 3}, {2, 3}};
      const auto& s = kStatus[3 - statuses_left];
      send_status(s[0], s[1]);
      --statuses_left;
      next_status = now + std::chrono::milliseconds(300);
    }
    pollfd p{tty, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[512];
    ssize_t n = ::read(tty, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EINTR) ::usleep(50000);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (zel_uplink_rx_step(rx, buf[i]) != zel_uplink_rx_event::frame) continue;
      const std::uint8_t* payload = nullptr;
      std::size_t size = 0;
      zel_ISP2Modem got = zel_ISP2Modem_init_zero;
      const char* err = nullptr;
      if (zel_uplink_check_frame(rx.area.data(), rx.len, &payload, &size) != zel_uplink_check::ok ||
          !zel_decode(payload, size, &got, &err)) {
        std::printf("rx bad frame\n");
        continue;
      }
      say("rx", got.which_payload, false);
      switch (got.which_payload) {
        case zel_ISP2Modem_set_server_instant_query_response_tag: {
          const auto& r = got.payload.set_server_instant_query_response;
          std::printf("instant query answer: type %u processed %d result %d\n", static_cast<unsigned>(r.queryType),
                      r.queryProcessed ? 1 : 0, r.queryResult ? 1 : 0);
          if (r.queryProcessed) answered = true;
          break;
        }
        case zel_ISP2Modem_set_server_sync_type_request_tag:
          send_tag(zel_Modem2ISP_set_server_sync_type_response_tag);
          statuses_left = 3;
          next_status = Clock::now() + std::chrono::milliseconds(300);
          break;
        case zel_ISP2Modem_get_device_model_request_tag: {
          zel_Modem2ISP m = zel_Modem2ISP_init_zero;
          m.which_payload = zel_Modem2ISP_get_device_model_response_tag;
          m.payload.get_device_model_response.model = 1;
          send(m);
          break;
        }
        case zel_ISP2Modem_get_crypto_password_request_tag:
          send_tag(zel_Modem2ISP_get_crypto_password_response_tag);
          break;
        case zel_ISP2Modem_get_camera_configuration_request_tag:
          send_configuration();
          break;
        case zel_ISP2Modem_set_server_next_action_request_tag:
          send_tag(zel_Modem2ISP_set_server_next_action_response_tag);
          break;
        default:
          break;
      }
    }
    std::fflush(stdout);
  }
}
