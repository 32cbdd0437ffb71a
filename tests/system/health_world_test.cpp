// uplinkd's health check in a world: the real mcusim serves the register map
// on WORLD/modem/dev/i2c-2 and hears the Modem's reset lines, the Modem
// platform's monitoring process holds the FIFOs, and a frame-level ISP (on
// the ISP's end of the wire relay) answers the version requests when it
// runs. The installed packages (the modemtools opkg) name the firmware the
// check expects.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/control.h"
#include "sim/monitor/monitor.h"
#include "tests/support/isp_peer.h"
#include "tests/support/modem_world.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kIspVersion = "2.3.1-sim";

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Position of `part` at or after `from`; npos when absent.
std::size_t after(const std::string& text, const std::string& part, std::size_t from) {
  return from == std::string::npos ? std::string::npos : text.find(part, from);
}

class HealthWorld : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The check's waits are device seconds (version requests resent each
    // second, 5 s after an MCU reset): under TSan they outlast the bounds.
    GTEST_SKIP() << "health checks in a world are not run under TSan";
#endif
    w = world.root();
    modem = w + "/modem";
    ASSERT_TRUE(testsupport::lay_out_modem_root(modem));
    ASSERT_TRUE(testsupport::lay_out_world_bin(modem, {testsupport::build_path("sim/modemtools/bin")}));
    ASSERT_TRUE(wire.start(w));
    ASSERT_EQ(peer.attach(wire.isp_end()), 0);
  }
  void TearDown() override {
    stop_peer();
    if (uplinkd.pid() > 0) uplinkd.stop();
    if (monitor.pid() > 0) monitor.stop();
  }

  // The packages the Modem installed: the ISP's version and the MCU's
  // firmware id (the seven hexadecimal digits after "-g").
  void install(const std::string& mcu_package) {
    ASSERT_TRUE(testsupport::write_file(modem + "/var/sim/tools.state",
                                        "version.isp=" + std::string(kIspVersion) + "-r0\nversion.mcu=" + mcu_package +
                                            "\n"));
    // A camera that ran before keeps its configuration (INFO lines logged).
    ASSERT_TRUE(testsupport::write_file(modem + "/etc/uplinkd_conf.json", "{\"logLevel\":6}\n"));
  }

  void start_mcu(const std::vector<std::string>& commands = {}) {
    std::vector<std::string> argv = {testsupport::build_path("sim/mcu/mcusim"), "--world", w};
    for (const auto& c : commands) {
      argv.push_back("-c");
      argv.push_back(c);
    }
    ASSERT_TRUE(mcu.start(argv, {}, w + "/mcusim.log"));
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(w + "/mcu/control"); }, 10s))
        << testsupport::read_file(w + "/mcusim.log");
  }

  // The Modem's power: its monitoring process first, then uplinkd.
  void power_modem() {
    ASSERT_TRUE(testsupport::start_monitor(monitor, modem, w + "/monitor.out"));
    ASSERT_TRUE(testsupport::start_uplinkd(uplinkd, modem, {}, w + "/uplinkd.out"));
  }

  // The ISP answers version requests while `running()` says it runs (and
  // every other request it gets, as camhub would).
  void start_peer(std::function<bool()> running) {
    peer_run = true;
    peer_thread = std::thread([this, running] {
      while (peer_run.load()) {
        zel_Modem2ISP m{};
        if (!peer.receive(&m, 100ms)) continue;
        zel_ISP2Modem a{};
        switch (m.which_payload) {
          case zel_Modem2ISP_get_device_version_request_tag:
            ++version_requests;
            if (!running()) continue;
            ++version_answers;
            a.which_payload = zel_ISP2Modem_get_device_version_response_tag;
            std::snprintf(a.payload.get_device_version_response.ispVersion,
                          sizeof a.payload.get_device_version_response.ispVersion, "%s", kIspVersion);
            std::snprintf(a.payload.get_device_version_response.mcuVersion,
                          sizeof a.payload.get_device_version_response.mcuVersion, "%s", "SIMMCU-1.0.0");
            break;
          case zel_Modem2ISP_modem_reboot_done_request_tag:
            a.which_payload = zel_ISP2Modem_modem_reboot_done_response_tag;
            break;
          case zel_Modem2ISP_set_rtc_date_time_request_tag:
            a.which_payload = zel_ISP2Modem_set_rtc_date_time_response_tag;
            break;
          case zel_Modem2ISP_set_server_next_action_response_tag:
            ++next_action_acks;
            continue;
          default:
            continue;
        }
        peer.send(a);
      }
    });
  }
  void stop_peer() {
    peer_run = false;
    if (peer_thread.joinable()) peer_thread.join();
  }
  // The ISP's next action after its work: power down.
  void isp_says_shutdown() {
    zel_ISP2Modem q{};
    q.which_payload = zel_ISP2Modem_set_server_next_action_request_tag;
    q.payload.set_server_next_action_request.nextAction = zel_NextAction_SHUTDOWN;
    ASSERT_TRUE(peer.send(q));
  }

  std::string mcu_ctl(const std::string& line) {
    std::string out;
    EXPECT_EQ(simctl::request(w + "/mcu/control", line, out), 0) << line << ": " << out;
    return out;
  }
  std::string i2c_journal() { return mcu_ctl("i2c journal 4000"); }
  std::string log() { return testsupport::read_file(modem + "/usrdata/logs/kestlogs.txt"); }
  std::string monitor_journal() { return testsupport::read_file(modem + simmonitor::kJournal); }
  bool logged(const std::string& part, std::chrono::milliseconds t) {
    return testsupport::wait_until([&] { return log().find(part) != std::string::npos; }, t);
  }
  bool journaled(const std::string& line, std::chrono::milliseconds t) {
    return testsupport::wait_until([&] { return monitor_journal().find(line + "\n") != std::string::npos; }, t);
  }
  // ERROR and CRITICAL lines of the health check, the MCU link, the power
  // states and the monitor pipes (the SIM selection and the cell are other
  // roads, with their own stand-ins).
  std::vector<std::string> errors() {
    static const std::vector<std::string> kTags = {
        "HealthMonitor", "HealthMonitorInitializer", "HealthMonitor_Accessor", "HealthMonitor_Logic",
        "healtMonitorFlashLock", "device_isp", "device_mcu", "getDeviceVersion", "gpio", "i2c", "i2c_messages",
        "lowPowerMode", "pipes", "powerManagement", "statusLedUI", "initState", "mainState", "lowPowerState",
        "rebootState", "shutdownState"};
    std::vector<std::string> out;
    for (const char* level : {"]ERROR: ", "]CRITICAL: "}) {
      for (const auto& line : lines_with(log(), level)) {
        std::size_t from = line.find(level) + std::strlen(level);
        const std::string tag = line.substr(from, line.find(": ", from) - from);
        for (const auto& t : kTags) {
          if (t == tag) out.push_back(line);
        }
      }
    }
    return out;
  }

  testsupport::TempDeviceRoot world;
  std::string w, modem;
  testsupport::WireRelay wire;
  testsupport::IspPeer peer;
  testsupport::Child mcu, monitor, uplinkd;
  std::thread peer_thread;
  std::atomic<bool> peer_run{false};
  std::atomic<int> version_requests{0}, version_answers{0}, next_action_acks{0};
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

}  // namespace

// Both devices run the installed firmware and answer: the check passes
// without touching them, quietly, and the ISP's power-down request reaches
// the monitoring process, which powers the Modem down.
TEST_F(HealthWorld, HealthyDevicesPassQuietlyAndPowerDownGoesToTheMonitor) {
  install("1.0.0-g00ab12f");
  start_mcu();
  start_peer([] { return true; });
  power_modem();
  ASSERT_TRUE(logged("All devices are responding.", 120s)) << log();
  EXPECT_TRUE(logged("Entered Main state", 30s)) << log();
  const std::string l = log();
  EXPECT_NE(l.find("MCU version is valid."), std::string::npos) << l;
  EXPECT_NE(l.find("ISP version is valid."), std::string::npos) << l;
  EXPECT_EQ(l.find("Starting recovery"), std::string::npos) << l;
  EXPECT_EQ(l.find("Requesting system recovery"), std::string::npos) << l;
  // Nothing was reset, and the alive test was not needed.
  EXPECT_EQ(mcu_ctl("i2c lines"), "mcu_resets=0 isp_resets=0 bootsel=- hold=-\n");
  EXPECT_EQ(i2c_journal().find("write 1A "), std::string::npos) << i2c_journal();

  isp_says_shutdown();
  EXPECT_TRUE(journaled("got \"qlpowerdown\" (12 bytes)", 60s)) << monitor_journal() << log();
  EXPECT_TRUE(journaled("ended uplinkd pid=" + std::to_string(uplinkd.pid()), 30s)) << monitor_journal();
  EXPECT_NE(uplinkd.wait(30s), -1) << "the Modem powered down";
  EXPECT_TRUE(logged("System power down requested (0)", 1s)) << log();
  // No monitor notice other than the power-down.
  EXPECT_EQ(lines_with(monitor_journal(), "got ").size(), 1u) << monitor_journal();
  // A healthy run: no error line of these (no missing FIFO, pidof or
  // version).
  EXPECT_EQ(errors(), std::vector<std::string>{}) << join(errors());
  EXPECT_EQ(testsupport::read_file(w + "/uplinkd.out").find("not found"), std::string::npos);
}

// An MCU that stops answering its alive test, and an ISP that stays off
// while the MCU is hung: the recovery resets the ISP (and the MCU with it),
// which does not cure this MCU; its own reset does, and then the ISP runs
// and answers.
TEST_F(HealthWorld, HungMcuIsResetUntilItAnswersItsAliveTest) {
  install("1.0.0-g00ab12f");
  start_mcu({"i2c fault hang count=2"});
  std::atomic<bool> cured{false};
  start_peer([&] {
    if (!cured.load()) cured = i2c_journal().find("hang cured") != std::string::npos;
    return cured.load();
  });
  power_modem();
  ASSERT_TRUE(logged("All devices are responding.", 240s)) << log();
  EXPECT_TRUE(logged("Entered Main state", 30s)) << log();
  const std::string l = log();
  // In the check's order: recovery, the ISP reset, the failing alive test,
  // the MCU's own reset, the ISP answering.
  std::size_t at = after(l, "MCU version is valid.", 0);
  at = after(l, "Devices are not healthy. Starting recovery.", at);
  at = after(l, "Rebooting ISP", at);
  at = after(l, "Requesting MCU Status", at);
  at = after(l, "Rebooting MCU", at);
  at = after(l, "Requesting ISP Status", at);
  at = after(l, "All devices are responding.", at);
  EXPECT_NE(at, std::string::npos) << l;
  EXPECT_EQ(l.find("Flashing MCU"), std::string::npos) << "one reset cured it: " << l;
  EXPECT_EQ(l.find("Unable to recover"), std::string::npos) << l;

  // What the MCU saw: the ISP reset with its MCU pulse, an alive test
  // refused, the MCU's own pulse, then an alive test answered.
  EXPECT_EQ(mcu_ctl("i2c lines"), "mcu_resets=2 isp_resets=1 bootsel=- hold=-\n");
  const std::string j = i2c_journal();
  std::size_t k = after(j, "reset isp", 0);
  k = after(j, "reset mcu", k);
  k = after(j, "hung", k);
  k = after(j, "reset mcu", k);
  k = after(j, "hang cured", k);
  k = after(j, "read 1B 1", k);
  EXPECT_NE(k, std::string::npos) << j;
  EXPECT_EQ(j.find("hung", after(j, "hang cured", 0)), std::string::npos) << "answered after the cure: " << j;
  EXPECT_GT(version_answers.load(), 0);
  // Nothing flashed.
  EXPECT_EQ(monitor_journal().find("flash"), std::string::npos) << monitor_journal();
}

// An MCU that runs other firmware than the installed package: it is
// flashed with the monitor told before and after, and the check ends in a
// recovery reboot, which the monitoring process carries out.
TEST_F(HealthWorld, McuFlashIsAnnouncedAndItsRebootCarriedOutByTheMonitor) {
  install("1.0.1-g00ab130");
  start_mcu();
  start_peer([] { return true; });
  power_modem();
  ASSERT_TRUE(journaled("got \"rebootAuto\" (11 bytes)", 240s)) << monitor_journal() << log();
  EXPECT_TRUE(journaled("ended uplinkd pid=" + std::to_string(uplinkd.pid()), 30s)) << monitor_journal();
  EXPECT_NE(uplinkd.wait(30s), -1) << "the Modem rebooted";
  const std::string l = log();
  EXPECT_NE(l.find("Invalid MCU version: \"ab12f\", expected: \"ab130\"."), std::string::npos) << l;
  EXPECT_NE(after(l, "Requesting system recovery", l.find("All devices are responding.")), std::string::npos) << l;
  // The monitor's record, in order: the flash and its end, then the reboot.
  const auto got = lines_with(monitor_journal(), "got ");
  EXPECT_EQ(got, (std::vector<std::string>{"got \"flash mcu\" (10 bytes)", "got \"flash done\" (11 bytes)",
                                           "got \"rebootAuto\" (11 bytes)"}))
      << monitor_journal();
  EXPECT_NE(testsupport::read_file(modem + "/var/sim/tools.journal").find("mcuload\n"), std::string::npos);
  // The reboot record with reason 8, and the MCU reset before the reboot.
  const std::string record = testsupport::read_file(modem + "/usrdata/ModHasRebooted.req");
  EXPECT_EQ(record.substr(record.find(',') + 1), "8") << record;
  EXPECT_EQ(mcu_ctl("i2c lines"), "mcu_resets=1 isp_resets=0 bootsel=- hold=-\n");
}
