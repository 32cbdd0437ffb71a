// The ISP link port: the Modem's end of the UART to the camera processor
// ("/dev/ttyHS0", 115200 8N1, no flow control), opened through the modem
// SDK's UART calls.
//
// - Receiving: a thread waits on the port (select, 3 s), reads and takes
//   every byte through the receive state machine of protocol/uplink_frame.h
//   into the receive area. A complete frame waits there (state 5) until the
//   main thread has taken and released it; the thread then goes on with the
//   rest of its read. A frame longer than the area (175 unstuffed bytes,
//   174 when armed) is dropped, and so is a frame broken off by a raw 0xDE
//   (which starts the next frame).
// - Sending (main thread): the link engine builds its frame in the transmit
//   area (2249 bytes), the send slot stuffs it and writes all of it.
// - The port table (13 slots, each taking a port handle first, which is
//   ignored) and the link engine's io table over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uplinkd/tarnlib/tarnlib.h"

inline constexpr const char* kIspUartPath = "/dev/ttyHS0";
inline constexpr std::uint32_t kIspUartBaud = 115200;

// Receive area states.
enum : std::uint32_t {
  kRxIdle = 0,
  kRxArmed = 1,
  kRxInFrame = 3,
  kRxEscape = 4,
  kRxComplete = 5,
};

// Transmit area states.
enum : std::uint32_t {
  kTxFree = 0,
  kTxHandedOut = 1,
  kTxSending = 2,
  kTxEscape = 3,
  kTxWritten = 4,
};

struct uart_portTable {
  bool (*ready)(int handle);
  bool (*slot1)(int handle);
  void (*slot2)(int handle);
  bool (*slot3)(int handle);
  bool (*slot4)(int handle);
  // Stuffs the frame and writes it whole: true only when every byte went out.
  bool (*send)(int handle, const std::uint8_t* buffer, std::uint16_t length);
  // Writes the bytes as they are: true when all of them went out.
  bool (*sendAll)(int handle, const std::uint8_t* buffer, std::uint16_t length);
  // Arms the receiver (capacity 174).
  bool (*prepareReceive)(int handle);
  bool (*getTxBuffer)(int handle, std::uint8_t** buffer, std::uint16_t* capacity);
  bool (*waitTransmitted)(int handle, std::uint8_t** buffer, std::uint32_t timeoutMs);
  // Only while a complete frame waits.
  bool (*getRxFrame)(int handle, const std::uint8_t** buffer, std::uint16_t* length);
  void (*releaseRxFrame)(int handle);
  void (*slot12)(int handle);
};

// Opens and configures the port, resets both areas and starts the receive
// thread. 0; 19 when the port cannot be opened or set up; 15 when the thread
// cannot start.
int uart_open();
// Wakes and stops the receive thread and closes the port.
void uart_close();
const uart_portTable* uart_getPort();
// The port's descriptor, -1 while it is not open.
int uart_getFd();
const linkIoTable* getLinkIoTable();

// The receive state machine on its own (what the thread does with a read):
// takes bytes from the front until a frame is complete; returns how many it
// took. Takes none while a frame waits.
std::size_t uart_rxFeed(const std::uint8_t* bytes, std::size_t n);
std::uint32_t uart_rxState();
// Both areas back to their reset state (start-up and tests).
void uart_resetAreas();
// Frames dropped by the receiver (broken off or too long).
unsigned uart_rxDropped();
