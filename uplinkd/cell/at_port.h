// The module's AT command port ("/dev/smd9", 38400 8N1) with its receive
// thread. Log tag "uart_modem".
//
// The receive thread appends what arrives to one reply buffer (2048 bytes
// and a terminating zero); a reply longer than the buffer keeps its latest
// 2048 bytes, where the final result line is. sendATCommand holds one lock
// for the whole command, so callers of different threads never read each
// other's replies.
#pragma once

#include <cstddef>

inline constexpr const char* kAtPortDevice = "/dev/smd9";
inline constexpr std::size_t kAtReplySize = 2048;

// Opens the port and starts the receive thread: 0, or 70 (port) / 15
// (thread). Opening an open port does nothing.
int uartModem_open();
// Ends the receive thread and closes the port.
void uartModem_close();
// Clears the reply buffer and writes `text` as it is. 0 or 70.
int uartModem_write(const char* text);
// A copy of the reply buffer (cut to size - 1).
void uartModem_getReply(char* out, std::size_t size);
// True while the buffer lost older bytes of the reply it holds.
bool uartModem_replyOverflowed();

// Writes `command` and waits up to timeoutSeconds - 1 seconds for the reply
// to hold `okText` (1) or `errorText`: -2 when retry is off, otherwise the
// command is written again at the next one-second check. -1 on time-out.
int sendATCommand(const char* command, int timeoutSeconds, const char* okText, const char* errorText, bool retry);
// The same, copying the reply into `reply` (when given) and logging the
// command as "<secret>" when `secret` is set.
int sendATCommandReply(const char* command, int timeoutSeconds, const char* okText, const char* errorText, bool retry,
                       char* reply, std::size_t size, bool secret);

// Appends n bytes of a reply to `buffer` (kAtReplySize + 1 bytes holding
// *length bytes and a zero): past kAtReplySize the oldest bytes go, zero
// bytes read become spaces, the buffer stays terminated. True when bytes
// were lost.
bool at_replyAppend(char* buffer, std::size_t* length, const char* data, std::size_t n);

// While set, commands give up at once (-1) and waiting ones end: the
// daemon's shutdown never waits for an AT time-out.
void uartModem_abortWaits(bool abort);

// For tests: the port's path under the device root (default kAtPortDevice).
void uartModem_setDevicePath(const char* devicePath);
