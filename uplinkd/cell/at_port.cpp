#include "uplinkd/cell/at_port.h"

#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/modem/modem_sdk.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "uart_modem";
constexpr std::uint32_t kBaud = 38400;
constexpr std::int64_t kSelectMs = 3000;

// State shared by the receiver and the callers. fd, run and abort are atomic because they are read
// without the mutex held by those who change them. The receiver watches wake[0]; uartModem_close
// writes to wake[1].
struct Port {
  std::mutex openMu;  // open and close
  std::mutex atMu;    // one whole AT command
  std::mutex replyMu;
  std::condition_variable replyCv;
  char reply[kAtReplySize + 1] = "";
  std::size_t replyLength = 0;
  bool overflowed = false;
  std::atomic<int> fd{-1};
  std::atomic<bool> run{false};
  std::atomic<bool> abort{false};
  int wake[2] = {-1, -1};
  std::thread receiver;
  std::string devicePath = kAtPortDevice;
};

Port g_port;

void clear_reply_locked() {
  g_port.reply[0] = '\0';
  g_port.replyLength = 0;
  g_port.overflowed = false;
}

// Notifies after the lock is released, so a woken waiter does not run straight into a held mutex.
void append_reply(const char* data, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(g_port.replyMu);
    if (at_replyAppend(g_port.reply, &g_port.replyLength, data, n)) g_port.overflowed = true;
  }
  g_port.replyCv.notify_all();
}

void receive_thread(int fd, int wake) {
  char chunk[kAtReplySize];
  while (g_port.run.load()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    FD_SET(wake, &set);
    // select may change both the set and the timeout, so they are built anew in each round.
    timeval tv = platform::scaled_timeval(kSelectMs);
    int rc = select((fd > wake ? fd : wake) + 1, &set, nullptr, nullptr, &tv);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Only this thread ends: the daemon goes on without AT replies.
      log_write(kTag, LOG_ERROR, "< failed to select >");
      return;
    }
    // The wake byte is not read: run is already false when it is written, so the loop test ends
    // the thread. After a timeout run is simply tested again.
    if (rc == 0 || FD_ISSET(wake, &set)) continue;
    // Read again while a read fills the whole chunk.
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      append_reply(chunk, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
  }
}

// The caller holds atMu. The buffer is cleared before the first byte goes out: without that an old
// "OK" could answer the new command, and clearing later could wipe an early reply.
int write_locked(const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_port.replyMu);
    clear_reply_locked();
  }
  int fd = g_port.fd.load();
  if (fd < 0 || text == nullptr) return ERR_COMM;
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERR_COMM;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
  return ERR_NONE;
}

enum class Seen { nothing, ok, error };

// The caller holds replyMu. The ok text wins when both are present. Empty texts are skipped, since
// strstr would find them in any reply.
Seen seen_locked(const char* okText, const char* errorText) {
  if (okText != nullptr && okText[0] != '\0' && std::strstr(g_port.reply, okText) != nullptr) return Seen::ok;
  if (errorText != nullptr && errorText[0] != '\0' && std::strstr(g_port.reply, errorText) != nullptr) {
    return Seen::error;
  }
  return Seen::nothing;
}

// Waits until the device-time deadline for the ok or error text.
Seen wait_reply(std::int64_t deadlineMs, const char* okText, const char* errorText, std::string* replyCopy) {
  // Tests before it waits, so a reply that is already there is seen. Each return copies the
  // buffer, so a timeout still hands back what came in. With both texts null this is a pause that
  // only the deadline or an abort ends.
  std::unique_lock<std::mutex> lock(g_port.replyMu);
  for (;;) {
    Seen s = seen_locked(okText, errorText);
    std::int64_t left = deadlineMs - platform::mono_ms();
    if (s != Seen::nothing || left <= 0 || g_port.abort.load()) {
      *replyCopy = g_port.reply;
      return s;
    }
    g_port.replyCv.wait_for(lock, std::chrono::microseconds(platform::scaled_us(left * 1000)));
  }
}

}  // namespace

// Keeps the newest bytes and returns true when older or surplus ones were lost. The buffer must
// hold kAtReplySize + 1 bytes, the last for the terminating zero.
bool at_replyAppend(char* buffer, std::size_t* length, const char* data, std::size_t n) {
  bool lost = false;
  std::size_t& len = *length;
  if (n >= kAtReplySize) {
    std::memcpy(buffer, data + (n - kAtReplySize), kAtReplySize);
    // Exactly kAtReplySize new bytes in an empty buffer lose nothing.
    lost = len > 0 || n > kAtReplySize;
    len = kAtReplySize;
  } else {
    if (len + n > kAtReplySize) {
      // With a limit of 10, 8 bytes held and 5 new ones, drop is 3: the oldest 3 go, 5 stay and
      // the length ends at 10.
      std::size_t drop = len + n - kAtReplySize;
      std::memmove(buffer, buffer + drop, len - drop);
      len -= drop;
      lost = true;
    }
    std::memcpy(buffer + len, data, n);
    len += n;
  }
  buffer[len] = '\0';
  // A zero byte in the reply would hide what follows from the text search.
  for (std::size_t i = 0; i < len; ++i) {
    if (buffer[i] == '\0') buffer[i] = ' ';
  }
  return lost;
}

// On an open port this returns ERR_NONE and changes nothing.
int uartModem_open() {
  std::lock_guard<std::mutex> lock(g_port.openMu);
  if (g_port.fd.load() >= 0) return ERR_NONE;
  int fd = Ql_UART_Open(g_port.devicePath.c_str(), kBaud, FC_NONE);
  if (fd < 0) {
    log_write(kTag, LOG_ERROR, "Fail to open %s: %d", g_port.devicePath.c_str(), fd);
    return ERR_COMM;
  }
  ST_UARTDCB dcb{kBaud, 8, 1, PB_NONE, FC_NONE};
  // A refused line setting is only logged; the port is still used.
  if (Ql_UART_SetDCB(fd, &dcb) != 0) log_write(kTag, LOG_ERROR, "Fail to set the line of %s", g_port.devicePath.c_str());
  if (::pipe(g_port.wake) != 0) {
    Ql_UART_Close(fd);
    log_write(kTag, LOG_ERROR, "Fail to create uart_smd_rcv");
    return ERR_INIT;
  }
  g_port.fd = fd;
  // Set before the thread starts, which would otherwise find run false and end at once.
  g_port.run = true;
  try {
    g_port.receiver = std::thread(receive_thread, fd, g_port.wake[0]);
  } catch (...) {
    g_port.run = false;
    g_port.fd = -1;
    Ql_UART_Close(fd);
    log_write(kTag, LOG_ERROR, "Fail to create uart_smd_rcv");
    return ERR_INIT;
  }
  return ERR_NONE;
}

// The receiver is stopped first: run goes false, the byte ends its select, and join waits for it.
// Only then are the pipe and the port closed, so the thread does not use a closed descriptor.
void uartModem_close() {
  std::lock_guard<std::mutex> lock(g_port.openMu);
  if (g_port.fd.load() < 0) return;
  g_port.run = false;
  char b = 1;
  ssize_t n = ::write(g_port.wake[1], &b, 1);
  (void)n;
  if (g_port.receiver.joinable()) g_port.receiver.join();
  for (int& w : g_port.wake) {
    ::close(w);
    w = -1;
  }
  // Waits for a command in progress, which still uses the port. Calling uartModem_abortWaits(true)
  // beforehand shortens that wait.
  std::lock_guard<std::mutex> at(g_port.atMu);
  Ql_UART_Close(g_port.fd.exchange(-1));
}

int uartModem_write(const char* text) {
  std::lock_guard<std::mutex> lock(g_port.atMu);
  return write_locked(text);
}

void uartModem_getReply(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  std::lock_guard<std::mutex> lock(g_port.replyMu);
  std::size_t n = std::min(g_port.replyLength, size - 1);
  std::memcpy(out, g_port.reply, n);
  out[n] = '\0';
}

bool uartModem_replyOverflowed() {
  std::lock_guard<std::mutex> lock(g_port.replyMu);
  return g_port.overflowed;
}

int sendATCommandReply(const char* command, int timeoutSeconds, const char* okText, const char* errorText, bool retry,
                       char* reply, std::size_t size, bool secret) {
  if (reply != nullptr && size > 0) reply[0] = '\0';
  if (command == nullptr) return -1;
  const char* shown = secret ? "<secret>" : command;
  std::lock_guard<std::mutex> lock(g_port.atMu);
  log_write(kTag, LOG_INFO, "%s, err: %s, ok: %s, timeout: %d", shown, errorText != nullptr ? errorText : "(null)",
            okText != nullptr ? okText : "(null)", timeoutSeconds);
  if (write_locked(command) != ERR_NONE) {
    // No port: nothing can answer.
    log_write(kTag, LOG_ERROR, "sendATCommand: AT failed\n");
    return -1;
  }
  std::int64_t start = platform::mono_ms();
  std::string text;
  auto copy_out = [&] {
    if (reply == nullptr || size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(reply, text.data(), n);
    reply[n] = '\0';
  };
  // Checks one second apart, the last at timeoutSeconds - 1.
  for (int check = 1; check < timeoutSeconds && !g_port.abort.load(); ++check) {
    Seen s = wait_reply(start + 1000LL * check, okText, errorText, &text);
    if (s == Seen::ok) {
      if (uartModem_replyOverflowed()) log_write(kTag, LOG_WARNING, "sendATCommand: reply over %zu bytes", kAtReplySize);
      // The modem echoes the command: a secret one's reply is not shown either.
      log_write(kTag, LOG_INFO, "sendATCommand: %s", secret ? shown : text.c_str());
      copy_out();
      return 1;
    }
    if (s == Seen::error) {
      if (!retry) {
        log_write(kTag, LOG_INFO, "sendATCommand: retry disabled\n");
        copy_out();
        return -2;
      }
      log_write(kTag, LOG_ERROR, "sendATCommand: %s", secret ? shown : text.c_str());
      log_write(kTag, LOG_INFO, "sendATCommand: %s", shown);
      // Written again; its reply is judged from the next check on.
      std::string ignored;
      wait_reply(start + 1000LL * check, nullptr, nullptr, &ignored);
      if (g_port.abort.load()) break;
      write_locked(command);
    }
  }
  log_write(kTag, LOG_ERROR, "sendATCommand: AT failed\n");
  copy_out();
  return -1;
}

int sendATCommand(const char* command, int timeoutSeconds, const char* okText, const char* errorText, bool retry) {
  return sendATCommandReply(command, timeoutSeconds, okText, errorText, retry, nullptr, 0, false);
}

// Set under replyMu, so the change cannot fall between a waiter's test and its wait, where the
// notification would be lost. The flag stays until it is cleared with false; meanwhile commands
// are written, but return -1 without waiting.
void uartModem_abortWaits(bool abort) {
  {
    std::lock_guard<std::mutex> lock(g_port.replyMu);
    g_port.abort = abort;
  }
  g_port.replyCv.notify_all();
}

// Takes effect at the next uartModem_open; a port that is already open stays on its device.
void uartModem_setDevicePath(const char* devicePath) {
  std::lock_guard<std::mutex> lock(g_port.openMu);
  g_port.devicePath = devicePath != nullptr ? devicePath : kAtPortDevice;
}
