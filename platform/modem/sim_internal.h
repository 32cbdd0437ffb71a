// Shared state of the modem SDK stand-in. One lock guards all of it; a Call
// holds it from the call's start to its journal line.
#pragma once

#include <cstdarg>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/modem/modem_sdk.h"
#include "platform/modem/modem_sim.h"

namespace modemsim::detail {

// Longest texts the SDK records hold (with their terminating zero).
constexpr std::size_t kImeiMax = sizeof(ModemDmSerials::imei) - 1;
constexpr std::size_t kFirmwareMax = sizeof(ModemDmFirmware::revision) - 1;

struct Failure {
  std::string call;
  int skip;
  int count;  // < 0: every later call
  int code;
};

struct State {
  std::string imei = kDefaultImei;
  std::string firmware = kDefaultFirmware;
  std::map<int, int> adc{{1, 1000}};
  bool dataCall = false;
  std::set<ModemClient> dmClients;
  std::set<ModemClient> locClients;
  int umountBusy = 0;
  bool gpsFix = false;
  double gpsLatitude = 0;
  double gpsLongitude = 0;
  ModemClient nextClient = 1;
  std::vector<Failure> failures;
  std::vector<std::string> journal;
};

// One SDK call: takes the lock, picks up a changed state file and decides
// whether an injected failure applies.
class Call {
 public:
  Call(const char* name, const char* argsFormat, ...) __attribute__((format(printf, 3, 4)));
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  State& st();
  // An injected failure applies to this call, with this code.
  bool injected() const { return injected_; }
  int code() const { return code_; }
  // Journals the call with its result and returns it.
  int done(int result);

 private:
  std::unique_lock<std::mutex> lock_;
  std::string line_;
  bool injected_ = false;
  int code_ = -1;
};

// SIM holders and APN profiles (sim_card.cpp) and GPIO lines (sim_gpio.cpp):
// their own state, under the same lock. The key functions answer whether
// they own a state key; set/value work as set_locked/value_locked.
bool sim_card_owns(const std::string& key);
bool sim_card_set(const std::string& key, const std::string& value);
std::string sim_card_value(const std::string& key);
void sim_card_reset();
bool gpio_owns(const std::string& key);
bool gpio_set(const std::string& key, const std::string& value);
std::string gpio_value(const std::string& key);
void gpio_reset();
// sim_card_ready_holder and sim_card_data_ok, with the stand-in's lock held.
int sim_card_ready_holder_locked();
bool sim_card_data_ok_locked(int profile, std::string* why);
// A line's level; 0 for a line never set.
int gpio_level(int pin);
// Low power (sim_lpm.cpp): read-only keys.
bool lpm_owns(const std::string& key);
std::string lpm_value(const std::string& key);
void lpm_reset();

}  // namespace modemsim::detail

// ---- radio scenario (sim_nw.cpp) and AT port responder (sim_at.cpp) ----
namespace modemsim::detail {

// "nw.*" keys of set_value/value, under the stand-in's lock.
bool nw_set_locked(const std::string& key, const std::string& value);
bool nw_value_locked(const std::string& key, std::string* out);
void nw_reset_locked();
// The card holder the radio serves: forced (0 or 1; -1 back to the SIM
// holders' ready card), and the one in use (-1 none). With the stand-in's
// lock held.
void nw_set_visible_slot(int slot);
int nw_visible_slot();
// The serving-cell line of "at+qeng=\"servingcell\"" for the visible slot's
// latest reading (without "\r\nOK\r\n").
std::string nw_serving_cell();
// Ql_UART_Open's start of the AT responder when its path is empty.
void at_start_if_absent(const char* port);

}  // namespace modemsim::detail
