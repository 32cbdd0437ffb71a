// A simulated I2C controller behind the host's I2C seam (platform/i2c.h):
// the chip at one address of the ISP's bus 2 that i2ccmd commands.
//
// It listens on the socket where the ISP opens "/dev/i2c-2" and serves each
// connection in its own thread. A frame written to its address (8 bytes:
// C3 09, index, ~index, 55 AA, each field high byte first) is checked as
// the chip would (head, end, index_n) and sets the 4-byte response word
// (little-endian) that the next read returns: 0x5AA5A55A "OK", or the error
// word for the first field that is wrong.
//
// Scripted behaviour, one entry per command frame written (then the chip
// answers normally again):
//   ok                     the frame's own result (the default)
//   busy                   0x80000001
//   err_head, err_end, err_index, err_index_n
//                          the error words 0x80010002 .. 0x80040002
//   word HEX               any other word
//   short N                the response read ends after N bytes
//   silent                 the response read is never answered
//   nack                   the frame write is not acknowledged
// and for the whole bus:
//   refuse N               the next N opens fail (ENODEV)
//   down                   no transfer is answered any more; "up" ends it
// A journal records every request: "open", "close", "timeout N",
// "retries N", "write AA HEX", "read AA N" (AA the 7-bit address in hex).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace simi2c {

inline constexpr std::uint32_t kRespOk = 0x5AA5A55A;
inline constexpr std::uint32_t kRespBusy = 0x80000001;
inline constexpr std::uint32_t kRespBadHead = 0x80010002;
inline constexpr std::uint32_t kRespBadEnd = 0x80020002;
inline constexpr std::uint32_t kRespBadIndex = 0x80030002;
inline constexpr std::uint32_t kRespBadIndexN = 0x80040002;

class Controller {
 public:
  explicit Controller(std::uint16_t addr = 0x11) : addr_(addr) {}
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Listens at `socket_path` (a host path; an old socket is replaced).
  // 0, or -1 with errno set.
  int start(const std::string& socket_path);
  void stop();

  // One script entry as above ("busy", "word 12345678", "refuse 2", ...).
  // False for an entry it does not know.
  bool script(const std::string& entry);
  std::vector<std::string> journal();
  // Command frames written to the chip's address so far.
  int frames();

 private:
  struct Entry {
    std::string kind;
    std::uint32_t word = 0;
    int n = 0;
  };
  void serve();
  void session(int fd);
  void note(const std::string& line);

  std::uint16_t addr_;
  std::string path_;
  platform::UniqueFd listen_;
  platform::UniqueFd wake_r_, wake_w_;
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;
  std::mutex mu_;
  std::deque<Entry> script_;
  std::vector<std::string> journal_;
  Entry current_;            // the entry of the last frame
  std::uint32_t resp_ = 0;   // response word of the last frame
  int refuse_ = 0;
  bool down_ = false;
  int frames_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace simi2c
