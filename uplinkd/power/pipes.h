// The FIFOs to the monitoring process (log tag "pipes"): "/tmp/cell2mon"
// carries uplinkd's requests (at most 80 bytes each), "/tmp/mon2cell" the
// monitor's notices ("reboot"). Both must be FIFOs owned by this user;
// they are opened without following links, and one that uplinkd has to
// make itself gets mode 0600.
#pragma once

#include <cstddef>

inline constexpr const char* kPipeToMonitor = "/tmp/cell2mon";
inline constexpr const char* kPipeFromMonitor = "/tmp/mon2cell";
inline constexpr std::size_t kPipeMessageMax = 80;
inline constexpr const char* kDefaultMonitorName = "monitoring";

// Starts the receiver thread: 0, or the thread's creation error.
int pipes_start();
// Stops and joins the receiver; returns within about a second.
void pipes_stop();
// Signals the monitor, waits 1 s, restarts the receiver.
int pipes_restart();
// SIGUSR1 to the monitor found by pidof: pidof's non-zero exit status, a
// pid below 2 unchanged, or kill's result.
int pipes_signalMonitor();
// 0 sent, 1 not sent.
int pipes_send2Monitor(const char* message, std::size_t length);

void pipes_setMonitorState(int state);
int pipes_getMonitorState();

// The monitoring process's program name (letters, digits, '.', '_', '-';
// anything else is refused and the name is kept).
bool pipes_setMonitorName(const char* name);
const char* pipes_getMonitorName();

// One pass of the receiver: open, read one message and handle it. Its read
// end stays open until the next pass has opened its own (or pipes_stop).
// false when the FIFO could not be opened.
bool pipes_receiveOnce();
