/*
 * Moves framed bytes between a UART and the link engine through two single-slot areas, each
 * governed by an atomic state. Inbound bytes pass from the receive thread's read through
 * uart_rxFeed into g_rx; once a frame completes, the thread leaves the area alone until
 * port_releaseRxFrame resets it, so the state doubles as an ownership token. Outbound frames are
 * built in the area claimed by port_getTxBuffer, then stuffed into a second buffer and written by
 * port_send, which frees the slot. uart_open sets the descriptor and run flag before starting the
 * thread, and uart_close joins it before closing what it selects on.
 */
#include "uplinkd/link/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "protocol/uplink_frame.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "uart";
constexpr std::int64_t kSelectMs = 3000;
constexpr std::int64_t kPollMs = 50;
constexpr std::int64_t kWriteWaitMs = 2000;  // longest wait for room to write
constexpr std::int64_t kClosedPeerMs = 100;  // pause after a read that found the peer gone
constexpr std::size_t kReadMax = 2048;
constexpr std::uint16_t kRxCapacity = ZEL_UPLINK_RX_AREA;
constexpr std::uint16_t kRxArmedCapacity = ZEL_UPLINK_RX_AREA - 1;

// The state decides who may touch rx: the feeding thread in the other states, the frame's reader
// while it is kRxComplete. The capacity is separate because arming lowers it by one byte.
struct RxArea {
  std::atomic<std::uint32_t> state{kRxIdle};
  zel_uplink_rx rx;
  std::atomic<std::uint16_t> capacity{kRxCapacity};
  std::atomic<unsigned> dropped{0};
};

// data holds the unstuffed frame under construction, while stuffed is a separate output buffer
// because escaping can make the frame longer than its source.
struct TxArea {
  std::atomic<std::uint32_t> state{kTxFree};
  std::uint8_t data[ZEL_UPLINK_TX_AREA + 1]{};
  std::uint16_t position = 0;
  std::uint16_t length = 0;
  std::uint8_t stuffed[ZEL_UPLINK_TX_STUFFED_MAX]{};
};

RxArea g_rx;
TxArea g_tx;
std::atomic<int> g_fd{-1};
std::atomic<bool> g_run{false};
std::thread g_thread;
// Wakes the receive thread's select when the port closes.
int g_wake[2] = {-1, -1};

// The state is stored last, with release order, so a thread that sees kRxIdle also sees the
// emptied parser and the restored capacity.
void rx_reset() {
  g_rx.rx = zel_uplink_rx{};
  g_rx.capacity.store(kRxCapacity);
  g_rx.state.store(kRxIdle, std::memory_order_release);
}

// Freeing the state comes last, because the next port_getTxBuffer may claim the area as soon as it
// reads kTxFree.
void tx_reset() {
  std::memset(g_tx.data, 0, sizeof g_tx.data);
  g_tx.position = 0;
  g_tx.length = 0;
  g_tx.state.store(kTxFree);
}

// Writes every byte, waiting (bounded) for room. false on an error or when
// the peer takes nothing for kWriteWaitMs.
bool write_all(const std::uint8_t* p, std::size_t n) {
  int fd = g_fd.load();
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < n) {
    // The descriptor is non-blocking, so a write may take only part: with n = 300 and 120 bytes
    // accepted, the next pass writes 180 bytes from offset 120.
    ssize_t w = ::write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // The limit applies to each stall, not to the whole frame: any progress gives the next stall
      // a full wait again.
      int r = ::poll(&pfd, 1, static_cast<int>(platform::scaled_ms(kWriteWaitMs)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool port_true(int) { return true; }
void port_empty(int) {}

// The slot is freed on failure as well as on success, so a failed write can't block the next
// frame. The reset also zeroes g_tx.data, so a caller that built its frame there must build it
// again before retrying.
bool port_send(int, const std::uint8_t* buffer, std::uint16_t length) {
  if (buffer == nullptr) return false;
  g_tx.state.store(kTxSending);
  g_tx.length = length;
  ssize_t n = zel_uplink_stuff(buffer, length, g_tx.stuffed, sizeof g_tx.stuffed);
  bool ok = n > 0 && write_all(g_tx.stuffed, static_cast<std::size_t>(n));
  tx_reset();
  return ok;
}

bool port_sendAll(int, const std::uint8_t* buffer, std::uint16_t length) {
  return buffer != nullptr && write_all(buffer, length);
}

bool port_prepareReceive(int) {
  // Only from idle, where the area is empty; the receive thread reads the
  // capacity with the next start byte.
  if (g_rx.state.load() != kRxIdle) return false;
  // The capacity is lowered before the state changes, so the first byte handled as armed already
  // meets the 174 limit.
  g_rx.capacity.store(kRxArmedCapacity);
  std::uint32_t idle = kRxIdle;
  // A start byte may arrive between the check above and this exchange; then the exchange fails,
  // arming is refused and the full capacity is put back.
  if (g_rx.state.compare_exchange_strong(idle, kRxArmed)) return true;
  g_rx.capacity.store(kRxCapacity);
  return false;
}

bool port_getTxBuffer(int, std::uint8_t** buffer, std::uint16_t* capacity) {
  if (buffer == nullptr || capacity == nullptr) return false;
  std::uint32_t free = kTxFree;
  // The exchange lets just one caller claim the area; a second call fails until the slot is reset.
  if (!g_tx.state.compare_exchange_strong(free, kTxHandedOut)) return false;
  *buffer = g_tx.data;
  *capacity = ZEL_UPLINK_TX_AREA;
  return true;
}

// Returns at once if the slot is free or written; otherwise it polls in 50 ms steps, so 120 ms
// gives two polls and anything under 50 gives none. A state below kTxSending ends the wait, and
// that includes kTxHandedOut: a claimed area that is not being sent is wiped and the caller's
// pointer cleared.
bool port_waitTransmitted(int, std::uint8_t** buffer, std::uint32_t timeoutMs) {
  std::uint32_t st = g_tx.state.load();
  if (st == kTxFree || st == kTxWritten) return true;
  for (std::uint32_t i = 0; i < timeoutMs / kPollMs; ++i) {
    platform::sleep_ms(kPollMs);
    if (g_tx.state.load() < kTxSending) {
      tx_reset();
      if (buffer != nullptr) *buffer = nullptr;
      return true;
    }
  }
  return false;
}

bool port_getRxFrame(int, const std::uint8_t** buffer, std::uint16_t* length) {
  if (buffer == nullptr || length == nullptr) return false;
  // This acquire pairs with the release store in uart_rxFeed, making the frame's bytes and length
  // visible here. The returned pointer leads into the receive area itself, so it is good only
  // until the frame is released.
  if (g_rx.state.load(std::memory_order_acquire) != kRxComplete) return false;
  *buffer = g_rx.rx.area.data();
  *length = static_cast<std::uint16_t>(g_rx.rx.len);
  return true;
}

void port_releaseRxFrame(int) {
  // In any other state the receive thread may be filling the area, so a release without a waiting
  // frame does nothing.
  if (g_rx.state.load(std::memory_order_acquire) == kRxComplete) rx_reset();
}

const uart_portTable kPort = {port_true,           port_true,       port_empty,     port_true,
                              port_true,           port_send,       port_sendAll,   port_prepareReceive,
                              port_getTxBuffer,    port_waitTransmitted, port_getRxFrame, port_releaseRxFrame,
                              port_empty};

bool io_send(const std::uint8_t* b, std::uint16_t n) { return kPort.send(0, b, n); }
bool io_getTxBuffer(std::uint8_t** b, std::uint16_t* c) { return kPort.getTxBuffer(0, b, c); }
bool io_wait(std::uint8_t** b, std::uint32_t t) { return kPort.waitTransmitted(0, b, t); }
bool io_getRxFrame(const std::uint8_t** b, std::uint16_t* n) { return kPort.getRxFrame(0, b, n); }
void io_release() { kPort.releaseRxFrame(0); }

const linkIoTable kIo = {io_send, io_getTxBuffer, io_wait, io_getRxFrame, io_release};

void receive_thread() {
  // Signals belong to the main thread: select here is never interrupted by
  // the daemon's SIGTERM or SIGALRM (and EINTR is retried besides).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::uint8_t buf[kReadMax];
  bool peerGone = false;
  while (g_run.load()) {
    int fd = g_fd.load();
    if (fd < 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The wake pipe makes select return as soon as uart_close writes to it, instead of after the
    // full timeout.
    FD_SET(g_wake[0], &set);
    timeval tv = platform::scaled_timeval(kSelectMs);
    int r = ::select((fd > g_wake[0] ? fd : g_wake[0]) + 1, &set, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      log_write(kTag, LOG_CRITICAL, "select failed: %s", std::strerror(errno));
      std::exit(255);
    }
    // A timeout or a wake byte alone leads back to the loop condition, where a cleared g_run ends
    // the thread.
    if (r == 0 || !FD_ISSET(fd, &set)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      // The far end has gone (a pty reads EIO or 0 then): wait rather than spin.
      if (!peerGone) log_write(kTag, LOG_WARNING, "ISP link: no peer on the port");
      // Set so the missing peer is logged once per absence; the next successful read clears it.
      peerGone = true;
      platform::sleep_ms(kClosedPeerMs);
      continue;
    }
    peerGone = false;
    std::size_t pos = 0;
    while (pos < static_cast<std::size_t>(n) && g_run.load()) {
      // One read may hold several frames. If a frame ends at byte 120 of 300, the feed returns
      // 120, the loop below waits for its release, and the remaining 180 bytes are fed afterwards.
      pos += uart_rxFeed(buf + pos, static_cast<std::size_t>(n) - pos);
      while (g_rx.state.load(std::memory_order_acquire) == kRxComplete && g_run.load()) {
        platform::sleep_ms(kPollMs);
      }
    }
  }
}

}  // namespace

std::size_t uart_rxFeed(const std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
  zel_uplink_rx& rx = g_rx.rx;
  while (i < n) {
    std::uint32_t st = g_rx.state.load(std::memory_order_acquire);
    // Checked before a byte is consumed, so nothing overwrites a waiting frame and the caller
    // keeps the untaken bytes.
    if (st == kRxComplete) break;
    bool armed = st == kRxArmed;
    zel_uplink_rx_event ev = zel_uplink_rx_step(rx, bytes[i++]);
    if (ev == zel_uplink_rx_event::overflow || ev == zel_uplink_rx_event::broken) g_rx.dropped.fetch_add(1);
    if (ev == zel_uplink_rx_event::frame) {
      g_rx.state.store(kRxComplete, std::memory_order_release);
      break;
    }
    // While armed, a frame reaching 175 bytes exceeds 174 and is dropped. The reset also disarms
    // the receiver and restores the full capacity.
    if (rx.in_frame && rx.len > g_rx.capacity.load()) {
      // Longer than the armed area.
      g_rx.dropped.fetch_add(1);
      rx_reset();
      continue;
    }
    std::uint32_t next = rx.escaped ? kRxEscape : rx.in_frame ? kRxInFrame : kRxIdle;
    // Bytes that start no frame leave an armed receiver armed, so noise ahead of the start byte
    // does not cancel the arming.
    if (next == kRxIdle && armed) next = kRxArmed;
    g_rx.state.store(next, std::memory_order_release);
  }
  return i;
}

std::uint32_t uart_rxState() { return g_rx.state.load(); }
unsigned uart_rxDropped() { return g_rx.dropped.load(); }

void uart_resetAreas() {
  tx_reset();
  rx_reset();
}

int uart_open() {
  int fd = Ql_UART_Open(kIspUartPath, kIspUartBaud, FC_NONE);
  if (fd < 1) {
    log_write(kTag, LOG_ERROR, "Fail to open ISP uart port. Result %d ", fd);
    return ERR_NODEV;
  }
  ST_UARTDCB dcb{kIspUartBaud, 8, 1, PB_NONE, FC_NONE};
  if (Ql_UART_SetDCB(fd, &dcb) != 0) {
    log_write(kTag, LOG_ERROR, "Fail to set ISP uart port settings");
    Ql_UART_Close(fd);
    return ERR_NODEV;
  }
  // Reads wait in select; writes wait (bounded) for room.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Done before the thread exists, since the resets write the areas without regard to who owns
  // them.
  uart_resetAreas();
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_write(kTag, LOG_ERROR, "Fail to create uart_rcv");
    Ql_UART_Close(fd);
    return ERR_INIT;
  }
  // Both values must be in place before the thread starts, because it leaves its loop at once on a
  // negative descriptor or a cleared run flag.
  g_fd.store(fd);
  g_run.store(true);
  try {
    g_thread = std::thread(receive_thread);
  } catch (...) {
    g_run.store(false);
    log_write(kTag, LOG_ERROR, "Fail to create uart_rcv");
    return ERR_INIT;
  }
  return ERR_NONE;
}

void uart_close() {
  // Cleared before the wake byte is written, so the woken thread finds it false. A thread waiting
  // for a frame's release notices it at its next 50 ms check.
  g_run.store(false);
  if (g_wake[1] >= 0) {
    ssize_t w = ::write(g_wake[1], "x", 1);
    (void)w;
  }
  if (g_thread.joinable()) {
    try {
      g_thread.join();
    } catch (...) {
      log_write(kTag, LOG_ERROR, "Problem joining pthread, exiting!");
    }
  }
  // The descriptor and the pipe are closed only after the join, because the thread may still be
  // selecting on them until then. Setting them to -1 lets uart_open create a new pipe.
  int fd = g_fd.exchange(-1);
  if (fd >= 1) Ql_UART_Close(fd);
  for (int& w : g_wake) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  uart_resetAreas();
}

const uart_portTable* uart_getPort() { return &kPort; }
int uart_getFd() { return g_fd.load(); }
const linkIoTable* getLinkIoTable() { return &kIo; }
