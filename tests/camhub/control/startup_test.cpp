// Start-up and the server loop, run for real in the probe program (camhub's
// start-up with its test seam stubbed) inside a fresh device root.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "platform/gpio.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"

namespace {

using namespace camhubtest;
using namespace std::chrono_literals;
using testsupport::read_file;

// Runs camhub's start-up and server loop in a child process and judges it by what the child leaves
// in its device root: a journal of hooks, threads and dispatches, the application log, GPIO events
// and message queues. A test passes settings as environment strings, waits until enough dispatch
// lines stand in the journal, then compares journal and log text. The children a test starts one
// after another share the root and its files. Loops therefore delete what the previous child wrote
// and let it end before its queues are unlinked.
class Probe : public DeviceTest {
 protected:
  // Takes the environment by value because it may append to it. The assertion below ends only this
  // helper, so after a failed start the calling test goes on and fails at its own wait.
  void start(std::vector<std::string> env) {
    // rfind with position 0 can match only at the start of the string, so this is a prefix test. A
    // test that brings its own SIM_SPEED keeps it, the others get 50.
    if (std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("SIM_SPEED=", 0) == 0; }) ==
        env.end()) {
      env.push_back("SIM_SPEED=50");
    }
    ASSERT_TRUE(child_.start({testsupport::build_path("tests/camhub/control/camhub_probe")}, env,
                             root_.path("/out.txt")));
  }
  // Reads the file again on each call, so a polling caller sees new lines. Two calls may differ
  // while the child runs; take one copy when several checks must agree.
  std::vector<std::string> journal() { return lines_of(read_file(root_.path("/tmp/probe.journal"))); }
  std::vector<std::string> dispatches() { return grep(journal(), "dispatch "); }
  // Waits until at least n messages were dispatched.
  bool wait_dispatches(std::size_t n, std::chrono::milliseconds limit = 20s) {
    // True also when more than n messages were dispatched. A test that needs an exact number
    // compares the list or its size afterwards.
    return testsupport::wait_until([&] { return dispatches().size() >= n; }, limit);
  }
  void post_during_first_dispatch(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& messages);
  // Waits for the exit and returns the exit status, -1 when still running.
  int exit_status(std::chrono::milliseconds limit = 20s) {
    int st = child_.wait(limit);
    // A child ended by a signal gives -1 as well. Real exit statuses are 0 to 255, so -1 cannot be
    // mistaken for one.
    return (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  }
};

// One boot: the three values handed to the child, then what its first dispatch must show.
struct BootCase {
  int boot_reason, tag_reflashed, prev_ir_mode;
  int state;            // initial state
  bool fast_capture;    // capture_top_half_thread started, capture_ongoing 1
  bool temperature;     // reading taken
  int jpeg, resize;     // detection boot: by IR mode
};

TEST_F(Probe, InitialStateByBootValues) {
  // Rows 3 and 4 differ only in the previous IR mode, which moves the JPEG value from 81 to 62. In
  // the last row the reflashed tag turns a detection boot into STATE_POWERDOWN without fast
  // capture or temperature reading, yet the detection values 81 and 2 are still set.
  const BootCase cases[] = {
      {0, 0, 0, STATE_INIT, false, true, 0, 0},
      {0, 1, 0, STATE_INIT, false, false, 0, 0},
      {1, 0, 0, STATE_INIT, true, true, 81, 2},
      {1, 0, 1, STATE_INIT, true, true, 62, 2},
      {1, 1, 0, STATE_POWERDOWN, false, false, 81, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("boot_reason " + std::to_string(c.boot_reason) + " tag_reflashed " + std::to_string(c.tag_reflashed) +
                 " prev_ir_mode " + std::to_string(c.prev_ir_mode));
    // The rule is checked twice: here as a plain function call in the test process, below through
    // the state that the child really starts in.
    EXPECT_EQ(initial_state(c.boot_reason, c.tag_reflashed != 0), c.state);
    // A dispatch line left by the previous row would satisfy wait_dispatches at once, before the
    // new child had done anything.
    unlink(root_.path("/tmp/probe.journal").c_str());
    unlink(root_.path("/tmp/app.log").c_str());
    start({"PROBE_BOOT_REASON=" + std::to_string(c.boot_reason), "PROBE_TAG_REFLASHED=" + std::to_string(c.tag_reflashed),
           "PROBE_PREV_IR_MODE=" + std::to_string(c.prev_ir_mode)});
    ASSERT_TRUE(wait_dispatches(1));
    auto d = dispatches();
    // Code 12 is the entry event. For the third row the tail reads "ongoing=1 jpeg=81 resize=2
    // multishot=3 video=0 temp=0/21", where temp is the read status and then the value.
    std::string expect = "dispatch state=" + std::to_string(c.state) + " code=12 resp=0 mcuq=0 ongoing=" +
                         (c.fast_capture ? "1" : "0") + " jpeg=" + std::to_string(c.jpeg) +
                         " resize=" + std::to_string(c.resize) + " multishot=3 video=0 temp=0/" +
                         (c.temperature ? "21" : "0");
    EXPECT_EQ(d[0], expect);
    auto j = journal();
    EXPECT_EQ(grep(j, "thread capture_top_half_thread").size(), c.fast_capture ? 1u : 0u);
    EXPECT_EQ(grep(j, "hook read_temperature").size(), c.temperature ? 1u : 0u);
    auto l = log();
    // Compares two booleans, so the line must be there with fast capture and must be missing
    // without it.
    EXPECT_EQ(grep(l, "Starting fast capture thread").empty(), !c.fast_capture);
    // (Whether main waits for the stub's quick capture depends on timing.)
    if (!c.fast_capture) {
      EXPECT_TRUE(grep(l, "Wait for first cap!").empty());
    }
    // POSIX queues outlive the process that made them. The child goes first, then the names, so
    // the next row does not inherit unread messages.
    child_.stop();
    unlink_queues();
  }
}

TEST_F(Probe, StartUpOrder) {
  start({"PROBE_BOOT_REASON=1", "PROBE_CAPTURE_MODE=1"});
  ASSERT_TRUE(wait_dispatches(1));
  // Every thread has run.
  const char* threads[] = {"multishot_thread", "capture_top_half_thread", "sensor_deinit_thread",
                           "led_manager_thread", "mcu_manager_thread", "modem_manager_thread", "capture_thread",
                           "sd_monitor_thread", "f2_jpeg", "modem_sync_timeout_thread", "instant_request_thread"};
  // The first dispatch can come before every thread has written its line, hence the second wait.
  // With the total equal to the list's size and each name found once, no other thread can have
  // started.
  ASSERT_TRUE(testsupport::wait_until([&] { return grep(journal(), "thread ").size() == std::size(threads); }, 20s));
  for (const char* t : threads) EXPECT_EQ(grep(journal(), std::string("thread ") + t).size(), 1u) << t;

  // The main thread's steps, in order.
  std::vector<std::string> hooks;
  for (const auto& l : journal()) {
    // Thread lines are left out, as their place depends on scheduling. The cut turns "dispatch
    // state=..." into "dispatch"; a hook line has no " state=", so find gives npos and the whole
    // line stays.
    if (l.rfind("hook ", 0) == 0 || l.rfind("dispatch ", 0) == 0) hooks.push_back(l.substr(0, l.find(" state=")));
  }
  std::vector<std::string> expect = {"hook boot_tags_load", "hook warning_led_mutex_init", "hook warning_led_start",
                                     "hook config_partition_mounted", "hook wdm_reboot_check",
                                     "hook cap_error_reboot_check", "hook config_load", "hook version_file_log",
                                     "hook read_temperature", "hook led_off 0", "hook led_off 1", "hook led_off 2",
                                     "hook led_off 3", "dispatch"};
  // Compares the full list, so an extra, missing or swapped step fails, and so does a second
  // dispatch.
  EXPECT_EQ(hooks, expect);
  // PROBE_CAPTURE_MODE=1 must arrive as video=1. The space on each side keeps longer numbers such
  // as 10 from matching.
  EXPECT_NE(dispatches()[0].find(" video=1 "), std::string::npos);

  // Warning LED pin, then the thermistor power pin, as outputs.
  std::vector<std::string> gpio;
  for (const auto& e : platform::gpio_events()) gpio.push_back(std::to_string(e.pin) + " " + e.op + " " + e.arg);
  EXPECT_EQ(gpio, (std::vector<std::string>{"42 export 42", "42 direction out", "8 export 8", "8 direction out"}));
  EXPECT_EQ(read_file(root_.path("/sys/class/gpio/gpio42/direction")), "out\n");

  auto l = log();
  EXPECT_TRUE(in_order(l, {" : MAIN : INFO : Logging intiated successfully", "Starting fast capture thread",
                           "config partition is now mounted",
                           "Device configuration loaded successfully", "Setting signal LEDs OFF",
                           "Setting battery LEDs OFF", "Setting SD LED OFF", "Setting Test LED OFF",
                           "Message Queue For sys Monitor Thread Created with ID: ",
                           "Message Queue For MCU Monitor Thread Created with ID: ",
                           "Message Queue For MODEM Monitor Thread Created with ID: "}));
  EXPECT_TRUE(grep(l, "State changes").empty()) << "entry into the initial state is no change";
}

// Queues messages while the probe's first dispatch (the entry event) waits,
// then lets it go on.
void Probe::post_during_first_dispatch(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& messages) {
  // The child must have been started with PROBE_HOLD_FIRST=1. Waiting for the first dispatch also
  // makes sure that the queue exists, since mq_open below has no O_CREAT.
  ASSERT_TRUE(wait_dispatches(1));
  mqd_t q = mq_open(platform::ipc_name("/camhub_queue").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  for (const auto& [code, resp] : messages) {
    QueueMessage m{};
    m.code = code;
    m.response_id = resp;
    // All messages get priority 0, and a POSIX queue keeps the sending order within one priority.
    // As the queue is opened O_NONBLOCK, a full one fails the assertion instead of blocking the
    // test.
    ASSERT_EQ(mq_send(q, reinterpret_cast<const char*>(&m), sizeof m, 0), 0);
  }
  mq_close(q);
  // Written last: this file releases the held dispatch, and by then every message has to be in the
  // queue.
  ASSERT_TRUE(testsupport::write_file(root_.path("/tmp/probe.go"), ""));
}

TEST_F(Probe, EventsReachTheHandlerOfTheCurrentState) {
  // Queued while the entry event is handled: the loop delivers the entry
  // event of each new state before any of them, also when an entry handler
  // itself changes state.
  start({"PROBE_HOLD_FIRST=1", "PROBE_ENTRY_CHANGE=" + std::to_string(STATE_CAPTURETIMELAPSE) + ":" +
                                   std::to_string(STATE_CAPTURETEST)});
  post_during_first_dispatch({
      {EVENT_MCU_RESPONSE, STATE_CAPTUREDETECTION},  // the handler changes state
      {EVENT_MCU_TEST, 0},
      {EVENT_MCU_RESPONSE, STATE_CAPTUREDETECTION},  // to the same state
      {EVENT_CAP_ERROR, 0},
      {EVENT_CAP_DONE, 0},
      {99, 0},  // not an event: reaches the handler, which ignores it
      {EVENT_MCU_RESPONSE, STATE_CAPTURETIMELAPSE},  // whose entry changes on to CAPTURETEST
      {EVENT_MCU_TEST, 0},
  });
  // 13 is the 8 queued messages plus 5 entry events: the initial one, two for CAPTUREDETECTION,
  // one for CAPTURETIMELAPSE and one for CAPTURETEST.
  ASSERT_TRUE(wait_dispatches(13));
  std::vector<std::string> seen;
  for (const auto& d : dispatches()) seen.push_back(d.substr(0, d.find(" ongoing=")));
  // In state 4 the second code 13 with resp 4 is followed by code 12 again, so a change to the
  // same state still delivers an entry event. At the end resp 5 leads to entry in state 5, whose
  // handler moves on to 6, and only then is the waiting code 14 delivered, to state 6.
  std::vector<std::string> expect = {
      "dispatch state=8 code=12 resp=0 mcuq=0", "dispatch state=8 code=13 resp=4 mcuq=0",
      "dispatch state=4 code=12 resp=0 mcuq=0", "dispatch state=4 code=14 resp=0 mcuq=0",
      "dispatch state=4 code=13 resp=4 mcuq=0", "dispatch state=4 code=12 resp=0 mcuq=0",
      "dispatch state=4 code=24 resp=0 mcuq=1",  // the MCU request is queued before the handler runs
      "dispatch state=4 code=25 resp=0 mcuq=1",  "dispatch state=4 code=99 resp=0 mcuq=1",
      "dispatch state=4 code=13 resp=5 mcuq=1",  "dispatch state=5 code=12 resp=0 mcuq=1",
      "dispatch state=6 code=12 resp=0 mcuq=1",  "dispatch state=6 code=14 resp=0 mcuq=1",
  };
  EXPECT_EQ(seen, expect);

  auto j = journal();
  // The loop does its own work before the handler sees the event: reclaim and log archive before
  // code 24, the file move before code 25.
  EXPECT_TRUE(in_order(j, {"hook sd_reclaim_from_modem", "hook logs_archive_to_sd", "code=24",
                           "hook move_secondary_to_primary", "code=25"}));
  auto l = log();
  EXPECT_EQ(grep(l, "State changes from STATE_INIT to STATE_CAPTUREDETECTION").size(), 1u);
  // The same-state request gives an entry event but no log line.
  EXPECT_TRUE(grep(l, "State changes from STATE_CAPTUREDETECTION to STATE_CAPTUREDETECTION").empty());
  EXPECT_TRUE(in_order(l, {"State changes from STATE_CAPTUREDETECTION to STATE_CAPTURETIMELAPSE",
                           "State changes from STATE_CAPTURETIMELAPSE to STATE_CAPTURETEST"}));
  EXPECT_EQ(grep(l, " : MAIN : INFO : ISP to MCU - MCU_REQ_WDM_TRIGGERED").size(), 1u);

  // The pre-dispatch request on the MCU queue.
  mqd_t mcu = mq_open(platform::ipc_name("/mcu_manager_queue").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(mcu, static_cast<mqd_t>(-1));
  QueueMessage m{};
  // mq_receive returns the message length, which fixes QueueMessage at 32 bytes. The request is
  // still there to read because mcuq stays 1 up to the last dispatch above.
  ASSERT_EQ(mq_receive(mcu, reinterpret_cast<char*>(&m), sizeof m, nullptr), 32);
  EXPECT_EQ(m.code, 10u);
  EXPECT_EQ(m.request_id, 63u);
  mq_close(mcu);
}

TEST_F(Probe, FailedReclaimArchivesNoLogs) {
  // With the reclaim failing, the archive step must be skipped, while the MCU request and the
  // dispatch of the event still happen.
  start({"PROBE_RECLAIM=-1", "PROBE_HOLD_FIRST=1"});
  post_during_first_dispatch({{EVENT_CAP_ERROR, 0}});
  ASSERT_TRUE(wait_dispatches(2));
  auto j = journal();
  EXPECT_EQ(grep(j, "hook sd_reclaim_from_modem").size(), 1u);
  EXPECT_TRUE(grep(j, "hook logs_archive_to_sd").empty());
  EXPECT_NE(dispatches()[1].find("code=24 resp=0 mcuq=1"), std::string::npos);
}

TEST_F(Probe, QuietQueueTimesOutWithoutDispatch) {
  start({"SIM_SPEED=1000"});  // 300 s wait = 0.3 s
  // Two time-outs are needed to show that the loop goes back to waiting after the first one.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return grep(log(), "Timeout : camhub message queue timeout,waiting for message from modem/mcu").size() >= 2; },
      20s));
  // The one dispatch is the entry event; a time-out must not reach the handler.
  EXPECT_EQ(dispatches().size(), 1u);
}

TEST_F(Probe, FirstCaptureWaitIsBounded) {
  start({"PROBE_BOOT_REASON=1", "PROBE_FIRST_CAPTURE=hang"});
  // At the default speed of 50 the 9 s wait takes about 0.18 s of real time, so 60 s is only a
  // margin for a loaded machine.
  ASSERT_TRUE(wait_dispatches(1, 60s));
  auto l = log();
  EXPECT_EQ(grep(l, "First capture not done after 9 s, going on").size(), 1u);
  // The wait lies between the two steps: 9 s of the probe's device time
  // at least (how many polls fit in depends on the machine's load).
  auto at = [&](const std::string& step) {
    // Such a journal line reads "at <step> <milliseconds>"; the number after the last space is
    // taken. A step that was never reached gives -1, which the assertions below catch before the
    // subtraction.
    auto lines = grep(journal(), "at " + step + " ");
    return lines.empty() ? -1LL : std::stoll(lines[0].substr(lines[0].rfind(' ') + 1));
  };
  const long long before = at("warning_led_start"), after = at("config_partition_mounted");
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  EXPECT_GE(after - before, kFirstCaptureLimitMs);
  std::size_t waits = grep(l, "Wait for first cap!").size();
  EXPECT_GE(waits, 1u);
  // 9000 ms / 200 ms = 45 polls, plus the one at the start.
  EXPECT_LE(waits, 46u);  // one every 200 ms for 9 s
}

TEST_F(Probe, ConfigPartitionWaitIsBounded) {
  start({"PROBE_CONFIG_MOUNT=never", "SIM_SPEED=100"});
  ASSERT_TRUE(wait_dispatches(1, 60s));
  auto l = log();
  EXPECT_EQ(grep(l, "Config partition not mounted after 30 s, going on with the built-in defaults").size(), 1u);
  EXPECT_TRUE(grep(l, "config partition is now mounted").empty());
  std::size_t waits = grep(l, "Waiting for mount config partition").size();
  EXPECT_GE(waits, 1u);
  EXPECT_LE(waits, 4u);  // once, then every 10 s
  // Loading the configuration must come after the time-out message, which shows that start-up goes
  // on without the partition.
  EXPECT_TRUE(in_order(l, {"Config partition not mounted", "Device configuration loaded successfully"}));
}

TEST_F(Probe, TemperatureReading) {
  // result is what the stubbed read returns; status and temp are what the first dispatch must
  // show. A negative and a positive failure, -1 and 5, both end as "-1/255".
  struct Case {
    int result;
    int status;
    const char* temp;
    bool logged;
  } cases[] = {{0, 0, "21", false}, {-1, -1, "255", true}, {5, -1, "255", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("read_temperature gives " + std::to_string(c.result));
    unlink(root_.path("/tmp/probe.journal").c_str());
    unlink(root_.path("/tmp/app.log").c_str());
    start({"PROBE_TEMPERATURE=" + std::to_string(c.result)});
    ASSERT_TRUE(wait_dispatches(1));
    EXPECT_NE(dispatches()[0].find(" temp=" + std::to_string(c.status) + "/" + c.temp), std::string::npos)
        << dispatches()[0];
    EXPECT_EQ(grep(log(), " : MAIN : INFO : TEMPERATURE READING FAILED").size(), c.logged ? 1u : 0u);
    child_.stop();
    unlink_queues();
  }
}

// One way for start-up to fail. Each text in logged must appear exactly once and in the listed
// order.
struct FailCase {
  const char* what;
  std::size_t prefix;   // length of an IPC prefix for the child (0: the test's own)
  bool no_queue_space;  // the child may create no queue at all
  std::vector<std::string> env;
  std::vector<std::string> logged;
};

TEST_F(Probe, StartUpFailuresExitWith255) {
  // A prefix of 240 leaves room for "camhub_queue" but not for
  // "mcu_manager_queue" in a queue name (at most 255 characters).
  auto prefix_of = [](std::size_t n) {
    // The process id keeps parallel test runs apart. n must be at least as long as that first
    // part, because the subtraction is unsigned. The same n gives the same prefix again, which the
    // clean-up below relies on.
    std::string p = "p" + std::to_string(getpid()) + "_";
    return p + std::string(n - p.size(), 'p');
  };
  // With 250 even the first name is too long: 250 + 12 = 262. With 240 the first fits, 240 + 12 =
  // 252, and the second does not, 240 + 17 = 257.
  const FailCase cases[] = {
      {"camhub queue name too long", 250, false, {},
       {"Queue /camhub_queue: name too long", "Message Queue For sys Monitor Thread FAILED!",
        "Not Able to Create the Queue for sys manager. Aborting!!!"}},
      {"MCU queue name too long", 240, false, {},
       {"Message Queue For sys Monitor Thread Created with ID: ", "Queue /mcu_manager_queue: name too long",
        "Message Queue For MCU Monitor Thread FAILED!", "Not Able to Create the Queue for mcu manager. Aborting!!!"}},
      {"no queue can be created", 0, true, {},
       {": cannot create: ", "Message Queue For sys Monitor Thread FAILED!",
        "Not Able to Create the Queue for sys manager. Aborting!!!"}},
      {"warning LED threads", 0, false, {"PROBE_WARNING_LED_FAIL=11"},
       {"Warning LED Thread Creation Failed.... Exiting from the Application...errno : 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(root_.path("/tmp/app.log").c_str());
    unlink_queues();
    std::vector<std::string> env = c.env;
    if (c.prefix != 0) env.push_back("IPC_PREFIX=" + prefix_of(c.prefix));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_MSGQUEUE, &old), 0);
    if (c.no_queue_space) {
      rlimit none = old;
      // Only the soft limit is lowered. The hard limit stays, so the test can raise the soft one
      // again without privileges.
      none.rlim_cur = 0;
      ASSERT_EQ(setrlimit(RLIMIT_MSGQUEUE, &none), 0);  // inherited by the child
    }
    start(env);
    // Restored right after the start, since the child already has its own copy. A failed assertion
    // inside start() returns only from there, so this line still runs.
    ASSERT_EQ(setrlimit(RLIMIT_MSGQUEUE, &old), 0);
    EXPECT_EQ(exit_status(), 255);
    if (c.prefix != 0) {
      // Row 240 creates its first queue before it fails, under a prefix of its own that must be
      // cleaned up here. q + 1 skips the leading slash, so that the prefix can go between it and
      // the name.
      for (const char* q : kAllQueues) mq_unlink(("/" + prefix_of(c.prefix) + (q + 1)).c_str());
    }
    auto l = log();
    EXPECT_TRUE(in_order(l, c.logged));
    for (const auto& text : c.logged) EXPECT_EQ(grep(l, text).size(), 1u) << text;
    EXPECT_TRUE(dispatches().empty());
    // The next row expects no dispatch lines, and start() does not clear the journal.
    unlink(root_.path("/tmp/probe.journal").c_str());
  }
  unlink_queues();
}

}  // namespace
