// The Modem platform's monitoring process, as a stand-in: the far end of
// uplinkd's FIFOs "/tmp/cell2mon" (uplinkd's requests) and "/tmp/mon2cell"
// (the monitor's notices), both made here with mode 0600 under the device
// root.
//
// Every message read from "/tmp/cell2mon" (at most 80 bytes a read; a read
// that holds several zero-ended messages gives each) is journaled in
// "/var/sim/monitor.journal" of the device root as
//     got "TEXT" (N bytes)
// (N counts the zero byte when one was sent) and answered as the platform
// does:
//   "rebootAuto", "sysReboot recovery"   the Modem reboots: the daemon of
//                                        this world is ended ("reboot ...")
//   "qlpowerdown"                        the Modem powers down: the same
//                                        ("power down ...")
//   "flash isp", "flash mcu", "flash done"  notices, journaled only
//   anything else                        journaled as unknown
// Ending the daemon: SIGTERM to its processes in this device root, SIGKILL
// after 2 s; journaled "ending DAEMON pid=P" as the SIGTERM goes out and
// "ended DAEMON pid=P" once it is gone (or "no DAEMON running").
//
// SIGUSR1 makes both FIFOs again where they are missing or are no FIFO
// ("pipes made again"). SIGUSR2 is a reboot of the monitor's own: "reboot"
// is written to "/tmp/mon2cell" ("announced reboot", or "no reader for
// reboot"), and one device second later the daemon is ended.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace simmonitor {

inline constexpr const char* kToMonitor = "/tmp/cell2mon";
inline constexpr const char* kFromMonitor = "/tmp/mon2cell";
inline constexpr const char* kJournal = "/var/sim/monitor.journal";
inline constexpr std::size_t kMessageMax = 80;

// The messages in one read: split after each zero byte; a last piece
// without one is a message too. Empty pieces are skipped. Each is the text
// and its byte count (the zero byte counted).
struct Message {
  std::string text;
  std::size_t bytes;
};
std::vector<Message> split_messages(const char* data, std::size_t n);

// What the platform does with one message: "reboot", "power down",
// "notice" or "unknown".
const char* action_of(const std::string& text);

// A journal line's text for a message: printable ASCII kept, anything else
// as \xHH.
std::string printable(const std::string& text);

}  // namespace simmonitor
