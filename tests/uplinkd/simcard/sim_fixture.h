// A uplinkd root with the modem stand-in's SIM holders and a small cellular
// layer over them: the signal of each holder is the test's, the data call
// comes up when the stand-in says the card and the APN would let it, and
// CFUN and the SIM AT commands go to the stand-in.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modem/modem_sim.h"
#include "platform/simtime.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/config/config.h"
#include "uplinkd/simcard/simcard.h"

namespace simtest {

// What the fake cellular layer sees; one per test.
struct Cell {
  int norm[2] = {60, 60};        // the normalised signal of each holder
  std::int64_t age[2] = {0, 0};  // how old its reading is, in seconds
  int firstBoot = -1;            // the MCU byte; -1: cannot be read
  bool stable = false;
  bool connected = false;
  std::vector<std::string> events;  // hold on/off, data calls
  std::mutex mu;

  void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
};

inline Cell* g_cell = nullptr;

inline int wait_stable(int) {
  Cell& c = *g_cell;
  c.stable = false;
  if (sim_getCurrent().cardState == kSimCardAbsent) return -1;
  int holder = modemsim::sim_card_ready_holder();
  sim_signal r;
  r.time = platform::wall_time();
  if (holder < 0) {
    r.rat = 1;
    r.norm = -2;
    sim_setReading(r);
    return -1;
  }
  r.rat = 7;
  r.norm = c.norm[holder];
  r.rsrp = (r.norm * 100 - 23200) / 165;
  r.rssi = -70;
  r.time -= c.age[holder];
  sim_setReading(r);
  if (r.norm <= 0) return -1;
  c.stable = true;
  return r.norm;
}

inline void install_cell(Cell* cell) {
  g_cell = cell;
  SimTestSeam& t = sim_testSeam();
  t.cell_resetSignal = [] {
    g_cell->stable = false;
    g_cell->connected = false;
  };
  t.cell_waitStableSignal = wait_stable;
  t.cell_checkStableSignal = [] { return g_cell->stable ? sim_getCurrent().signal.norm : wait_stable(360); };
  t.cell_isSignalStable = [] { return g_cell->stable; };
  t.cell_getSignal = [] { return 0; };
  t.cell_setSearchEnabled = [](bool hold) { g_cell->note(hold ? "hold on" : "hold off"); };
  t.data_startCall = [](std::uint8_t profile) {
    g_cell->note("start " + std::to_string(profile));
    g_cell->connected = modemsim::sim_card_data_ok(profile);
    return 0;
  };
  t.data_stopCall = [] {
    g_cell->note("stop");
    g_cell->connected = false;
  };
  t.data_isConnected = [] { return g_cell->connected; };
  t.data_setDefaultProfile = [](std::uint8_t) { return 0; };
  t.modem_setFunctionality = [](int level) {
    std::string reply;
    modemsim::sim_card_at_command("AT+CFUN=" + std::to_string(level) + "\r", &reply);
    return reply == "OK\r\n" ? 0 : -1;
  };
  t.sendATCommand = [](const char* command, int, const char* ok, const char*, bool) {
    std::string reply;
    if (!modemsim::sim_card_at_command(command, &reply)) return -1;
    return reply.find(ok) != std::string::npos ? 1 : -2;
  };
  t.i2cMessages_isModemFirstBoot = [](std::uint8_t* v) {
    if (g_cell->firstBoot < 0) return -1;
    *v = static_cast<std::uint8_t>(g_cell->firstBoot);
    return 0;
  };
}

inline void remove_cell() {
  sim_testSeam() = {};
  g_cell = nullptr;
}

// IMSIs of a few carriers.
inline constexpr const char* kImsiTruphone = "310690000000001";  // 1, priority 2
inline constexpr const char* kImsiKore = "311480000000002";      // 2, priority 3, profile 3
inline constexpr const char* kImsiTelenor = "240080000000003";   // 8, priority 1
inline constexpr const char* kImsiJt = "234500000000004";        // 7, priority 8, clears FPLMN

class SimTest : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    mkdir(root.path("/usr").c_str(), 0755);
    mkdir(root.path("/usr/share").c_str(), 0755);
    modemsim::reset();
    config_resetForTest();
    config_setDefaults();
    sim_resetForTest();
    install_cell(&cell);
  }
  void TearDown() override {
    remove_cell();
    sim_resetForTest();
    modemsim::reset();
    RootTest::TearDown();
  }
  // A card in a holder ("" : none).
  void card(int holder, const char* imsi, const char* pin = "") {
    std::string h = "sim" + std::to_string(holder) + ".";
    modemsim::set_value(h + "present", imsi[0] != '\0' ? "1" : "0");
    if (imsi[0] != '\0') {
      modemsim::set_value(h + "imsi", imsi);
      modemsim::set_value(h + "iccid", "89000000000000000" + std::to_string(holder) + "1");
    }
    modemsim::set_value(h + "pin", pin);
  }
  // The stand-in's journal lines that start with one of the prefixes.
  std::vector<std::string> calls(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& line : modemsim::journal()) {
      for (const std::string& p : prefixes) {
        if (line.rfind(p, 0) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  std::string saved() { return testsupport::read_file(root.path(kSimDataPath)); }
  void save(const std::string& text) { ASSERT_TRUE(testsupport::write_file(root.path(kSimDataPath), text)); }

  Cell cell;
};

}  // namespace simtest
