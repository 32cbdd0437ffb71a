/*
 * Cuts one raw read into zero-ended texts, maps a text to the action it calls for and escapes it
 * for a journal line, with no state kept between calls.
 */
#include "sim/monitor/monitor.h"

#include <cstdio>

namespace simmonitor {

std::vector<Message> split_messages(const char* data, std::size_t n) {
  std::vector<Message> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != '\0') continue;
    // The text stops before the zero byte but the count takes it in: "qlpowerdown" and its zero
    // give 11 characters and 12 bytes.
    if (i > start) out.push_back({std::string(data + start, i - start), i - start + 1});
    start = i + 1;
  }
  if (start < n) out.push_back({std::string(data + start, n - start), n - start});
  return out;
}

const char* action_of(const std::string& text) {
  if (text == "rebootAuto" || text == "sysReboot recovery") return "reboot";
  if (text == "qlpowerdown") return "power down";
  if (text == "flash isp" || text == "flash mcu" || text == "flash done") return "notice";
  return "unknown";
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Quote and backslash are escaped too, since the journal puts the text in quotes and uses \x
    // itself: a quote becomes \x22.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char t[8];
      std::snprintf(t, sizeof t, "\\x%02X", c);
      out += t;
    }
  }
  return out;
}

}  // namespace simmonitor
