// The simulated MCU's register map on the Modem's I2C bus (protocol/mcu_regs.h).
//
// It listens where the Modem opens "/dev/i2c-2" (the host's I2C seam,
// platform/i2c.h) and answers transfers to 0x26: a write of the register
// number alone selects the register the next read starts at; a longer write
// stores its data byte by byte from that register on. Reads give:
//   0x01       the first-boot flag
//   0x08       the version value, most significant byte first
//   0x1B       the last byte written to 0x1A
//   0x20       the instant mode status
//   other      what was last written there (0 before)
// Another address is not acknowledged. The same socket takes the Modem's
// GPIO lines ('G' packets: pin in the address field, level in the length):
// a high-then-low pulse on 27 resets the MCU (its written registers and
// echo cleared), on 2 resets the ISP; the levels of 6 (boot select) and 24
// (power hold) are kept.
//
// Faults, each for the next N transfers to 0x26 (default 1, -1 for ever):
//   nack       not acknowledged
//   stale      a read of 0x1B gives the byte written before the last one
//   silent     not answered (the Modem's adapter times out)
// and one that lasts until the MCU is reset:
//   hang       the MCU no longer answers its alive test (0x1B no longer
//              follows 0x1A: a read gives another byte than the last one
//              written there) until N reset pulses on line 27 (default 1;
//              -1 none cures it); other registers are served as before
// Commands of the "i2c" word (simctl, Sim::add_command):
//   i2c set firstboot|version|status|echo VALUE   (version in hex)
//   i2c get REG                                   what the MCU holds (hex REG)
//   i2c fault nack|stale|silent|hang [count=N] / i2c fault clear
//   i2c lines                                     resets and line levels
//   i2c journal [N]                               the last N lines
// Journal lines: "write RR HEX", "read RR N", "nack RR", "gpio P L",
// "reset mcu", "reset isp", "hung" (an alive test not answered), "hang
// cured" (the reset that ends a hang).
// The Modem's low power: its writes of 0x20 (1 enters, 0 leaves, with the
// keep-alive minutes last written to 0x21) and the levels of its wake pin
// (41) go to the hooks of set_modem_hooks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace simmcu {

class Sim;

class Registers {
 public:
  Registers() = default;
  ~Registers();
  Registers(const Registers&) = delete;
  Registers& operator=(const Registers&) = delete;

  // Listens at the host path `socket_path` (an old socket is replaced).
  // 0, or -1 with errno set.
  int start(const std::string& socket_path);
  void stop();

  // Adds the "i2c" command to the simulator (before its open()).
  void install(Sim& sim);
  // One command line's words after "i2c"; false with a usage text.
  bool command(const std::vector<std::string>& words, std::string& out);

  std::vector<std::string> journal();
  void clear_journal();
  // The byte the MCU holds at a register (as a read would give it).
  std::uint8_t value(std::uint8_t reg);
  int mcu_resets();
  int isp_resets();
  // Level of a GPIO line as last driven (-1 never).
  int line(int pin);
  // Called under the registers' lock (they must not call back here).
  void set_modem_hooks(std::function<void(bool enter, int keep_alive_minutes)> low_power,
                       std::function<void(int level)> wake_pin);

 private:
  struct Fault {
    std::string kind;
    int count;
  };
  void serve();
  // Handles one request; false when it is not to be answered.
  bool handle(int fd, const std::uint8_t* req, std::size_t n);
  bool take_fault(const char* kind);
  void gpio(int pin, int level);
  void note(const std::string& line);
  std::uint8_t read_locked(std::uint8_t reg);

  std::string path_;
  platform::UniqueFd listen_;
  platform::UniqueFd wake_r_, wake_w_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

  std::mutex mu_;
  std::array<std::uint8_t, 256> written_{};
  std::uint8_t pointer_ = 0;
  std::uint8_t first_boot_ = 0;
  std::uint32_t version_ = 0x00ab12f;
  std::uint8_t status_ = 0;
  std::uint8_t echo_ = 0, previous_echo_ = 0;
  std::vector<Fault> faults_;
  int hang_resets_ = 0;  // resets until a hang ends; 0 none, -1 for ever
  std::map<int, int> lines_;
  int mcu_resets_ = 0, isp_resets_ = 0;
  std::deque<std::string> journal_;
  std::function<void(bool, int)> on_low_power_;
  std::function<void(int)> on_wake_pin_;
};

}  // namespace simmcu
