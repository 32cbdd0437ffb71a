// The Modem link against a frame-level Modem (tests/support/modem_peer.h)
// over a real pseudo-terminal at "/dev/ttyS0". Time runs SIM_SPEED (10)
// times faster: the 5 s resend takes 0.5 s.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/config_store.h"
#include "camhub/control/modem_link.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/startup.h"
#include "platform/devroot.h"
#include "platform/ipc.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/modem_peer.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDeviceRoot;

// How long a wait for an answer or an event that must come may last (real
// time). The link's work is not on the device clock; the bound is the
// slack an emulated build on a loaded machine needs, and a wait that
// succeeds ends as soon as its message came. Waits for silence stay short.
constexpr std::chrono::milliseconds kArrive = 60s;

// Fixture that runs the real link thread between two ends the test holds. On the serial side
// ModemPeer plays the Modem; on the queue side the test plays the state machine, writing requests
// to modemq and reading events from sysq. The records behind rt, pSysInfo and pModemCameraConfig
// are shared with the link thread, so a test should wait for an answer or an event before it
// checks what a message changed.
class ModemLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Queues outlive the process that made them, so names left by an aborted run are removed
    // first; otherwise a test could read an old message as its first event.
    camhubtest::unlink_queues();
    ASSERT_EQ(records_reset(), 0);
    // These are plain globals that keep their values from one test to the next within the process,
    // so they are put back by hand.
    modem_pending_request = 0;
    config_origin = CONFIG_ORIGIN_NONE;
    temperature_status = 0;
    temperature_f = 0;
    ASSERT_EQ(platform::make_parents(dr.path("/config/x")), 0);
    ASSERT_TRUE(testsupport::write_file(dr.path("/tmp/.keep"), ""));
    ASSERT_TRUE(testsupport::lay_out_world_bin(dr.root()));
    // A bootkeep stand-in that records its arguments.
    ASSERT_TRUE(testsupport::write_file(dr.path("/system/bin/bootkeep"), "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n"));
    // The script must be executable to be run. It appends its arguments to "$0.calls", which is
    // bootkeep.calls beside it, one line per call, so the file also shows the order of the calls.
    chmod(dr.path("/system/bin/bootkeep").c_str(), 0755);
    // The log is closed and opened again once this test's device root exists, since log() reads
    // app.log from under that root.
    app_log_close();
    app_log_open();
    sysq = camhubtest::open_link_queue("/camhub_queue");
    modemq = camhubtest::open_link_queue("/modem_mngr_queue");
    ASSERT_NE(sysq, -1);
    ASSERT_NE(modemq, -1);
    // The link thread is given nothing but the quit flag, so the queue descriptors must be in
    // these globals before the thread starts.
    camhub_queue_fd = sysq;
    modem_queue_fd = modemq;
    // The peer's side of the terminal is set up before the thread that talks over it is started.
    ASSERT_EQ(modem.open("/dev/ttyS0"), 0);
    // The lambda holds this, and the thread uses quit until it ends, so TearDown has to join it
    // before the fixture is destroyed.
    link_th = std::thread([this] { modem_manager_thread(&quit); });
    // The link is up once the first answer comes back.
    post(MODEM_ASYNC_RESP_SET_RTC_DATE_TIME);
    zel_ISP2Modem m;
    // Taking this first answer off the line also leaves it empty, so the first answer a test reads
    // belongs to its own message.
    ASSERT_TRUE(modem.receive(&m, kArrive));
  }
  void TearDown() override {
    // quit is set before the wake-up message. The other way round, the thread could handle the
    // message, still see false and go back to waiting, and the join would hang.
    quit = true;
    post(0);  // wakes the link thread
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when the thread may not have
    // been started; joining a thread that is not joinable would throw.
    if (link_th.joinable()) link_th.join();
    modem.close();
    // The globals are reset and the queues closed only after the join, because the link thread
    // works with these descriptors until it ends.
    camhub_queue_fd = -1;
    modem_queue_fd = -1;
    mq_close(sysq);
    mq_close(modemq);
    camhubtest::unlink_queues();
    app_log_close();
  }

  // Puts one message on the link's queue as another thread of the program would. Priority is
  // always 0, so messages are taken in the order they were posted. A failed ASSERT leaves just
  // this helper, not the test that called it.
  void post(std::uint32_t code, std::uint32_t request_id = 0) {
    QueueMessage m{};
    m.code = code;
    m.request_id = request_id;
    ASSERT_EQ(mq_send(modemq, reinterpret_cast<const char*>(&m), sizeof m, 0), 0);
  }
  // As a state handler does: the pending id, then the request.
  void request(std::uint32_t id) {
    // The link may take the message the moment it is sent, so the pending id has to be in place
    // first; set afterwards, the link could look at a pending id that is still the old one.
    modem_pending_request = id;
    post(MODEM_REQUEST, id);
  }
  // The next event within `ms` of real time; code 0 when none came.
  QueueMessage event(std::chrono::milliseconds within = kArrive) {
    // The deadline is on the steady clock and so in real time, not in the simulated time that runs
    // ten times faster.
    auto end = std::chrono::steady_clock::now() + within;
    QueueMessage m{};
    while (std::chrono::steady_clock::now() < end) {
      // Polls instead of blocking: the deadline is looked at between tries, which needs a
      // descriptor whose mq_receive returns at once on an empty queue. A message of any other size
      // than QueueMessage is not returned as an event.
      if (mq_receive(sysq, reinterpret_cast<char*>(&m), sizeof m, nullptr) == static_cast<ssize_t>(sizeof m)) return m;
      std::this_thread::sleep_for(5ms);
    }
    // A fresh zero message is returned rather than m, which a message of the wrong size could have
    // partly filled. Code 0 is what the tests compare with for "no event".
    return QueueMessage{};
  }
  // The next answer the link wrote; which_payload 0 when none came.
  zel_ISP2Modem answer(std::chrono::milliseconds within = kArrive) {
    zel_ISP2Modem m = zel_ISP2Modem_init_zero;
    // The tag is cleared on a timeout, so a caller that compares which_payload sees a mismatch
    // instead of whatever the failed receive left there.
    if (!modem.receive(&m, within)) m.which_payload = 0;
    return m;
  }
  // Sends a message and waits until the link has handled it: a version
  // request behind it is answered only afterwards.
  void send_and_settle(const zel_Modem2ISP& msg, zel_ISP2Modem* first = nullptr) {
    // The link answers in order, so the first answer tells what happened to msg. If it is the
    // version response, msg had no answer of its own and the probe has already been answered; if
    // it is something else, the version response must come next. Hence msg must give at most one
    // answer and must not itself be a version request, which could not be told from the probe.
    ASSERT_TRUE(modem.send(msg));
    zel_Modem2ISP probe = zel_Modem2ISP_init_zero;
    probe.which_payload = zel_Modem2ISP_get_device_version_request_tag;
    ASSERT_TRUE(modem.send(probe));
    zel_ISP2Modem a = answer();
    // Handed out before the check below, so the caller can look at the answer to msg, or find the
    // version tag there when msg had none.
    if (first != nullptr) *first = a;
    if (a.which_payload != zel_ISP2Modem_get_device_version_response_tag) {
      ASSERT_EQ(answer().which_payload, zel_ISP2Modem_get_device_version_response_tag);
    }
  }
  // Sends a message the link must handle without an answer or an event.
  void unanswered(const zel_Modem2ISP& msg) {
    zel_ISP2Modem first{};
    send_and_settle(msg, &first);  // only the probe behind it is answered
    EXPECT_EQ(first.which_payload, zel_ISP2Modem_get_device_version_response_tag);
    // The probe's answer shows that msg has been handled, so a short wait is enough to see that no
    // event was posted.
    EXPECT_EQ(event(100ms).code, 0u);
  }
  std::string log() {
    // The log is closed so that what was written is in the file before it is read, and opened
    // again so that the link can go on logging during the rest of the test.
    app_log_close();
    std::string text = testsupport::read_file(dr.path("/tmp/app.log"));
    app_log_open();
    return text;
  }
  std::string bootkeep_calls() { return testsupport::read_file(dr.path("/system/bin/bootkeep.calls")); }

  // Declared first and so destroyed last: the directory tree outlives the peer, the queues and the
  // log that work inside it.
  TempDeviceRoot dr;
  testsupport::ModemPeer modem;
  std::thread link_th;
  // Written by the test thread and read by the link thread, hence atomic.
  std::atomic<bool> quit{false};
  // -1 until SetUp has opened the queues, so that a failed open shows in its ASSERT_NE checks.
  mqd_t sysq = -1, modemq = -1;
};

zel_Modem2ISP member(pb_size_t tag) {
  // Starts from the all-zero message, so a field a test does not fill in reaches the link with its
  // zero value.
  zel_Modem2ISP m = zel_Modem2ISP_init_zero;
  m.which_payload = tag;
  return m;
}

// ------------------------------------------------ every member of the Modem

struct MemberRow {
  // One message and the reaction expected to it. An empty fill sends the member with its zero
  // payload. response_id is compared even when no event is due, and is 0 then, because event()
  // returns a zero message.
  const char* name;
  std::function<void(zel_Modem2ISP&)> fill;
  pb_size_t answer_tag;          // 0: no immediate answer
  std::uint32_t event_code;      // 0: no event
  std::uint32_t response_id;
};

TEST_F(ModemLink, EveryMemberGivesItsAnswerOrEvent) {
  // SYNC is a state in which an instant query is admitted and a clock request is answered at once;
  // in FIRSTBOOT the same clock message would give an event but no immediate answer.
  rt->state = STATE_SYNC;
  const std::vector<MemberRow> rows = {
      {"version", {}, zel_ISP2Modem_get_device_version_response_tag, 0, 0},
      {"model", [](zel_Modem2ISP& m) { m.payload.get_device_model_response.model = 3; }, 0, EVENT_MODEM_RESPONSE,
       MODEM_RESP_GET_DEVICE_MODEL},
      {"status", {}, zel_ISP2Modem_get_camera_status_response_tag, 0, 0},
      {"configuration", {}, 0, EVENT_MODEM_RESPONSE, MODEM_RESP_GET_CAMERA_CONFIGURATION},
      {"fuel gauge", {}, zel_ISP2Modem_get_fuel_gauge_values_response_tag, 0, 0},
      {"reboot done", [](zel_Modem2ISP& m) { m.payload.modem_reboot_done_request.rebooted = false; },
       zel_ISP2Modem_modem_reboot_done_response_tag, 0, 0},
      {"sync status", [](zel_Modem2ISP& m) { m.payload.send_server_sync_status_request.syncStatus = 2; },
       zel_ISP2Modem_send_server_sync_status_response_tag, EVENT_MODEM_SVR_SYNC_STATUS,
       MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS},
      {"instant query", [](zel_Modem2ISP& m) { m.payload.set_server_instant_query_request.queryType = 2; }, 0,
       EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ, 0},
      {"sync type ack", {}, 0, EVENT_MODEM_RESPONSE, MODEM_RESP_SET_SERVER_SYNC_TYPE},
      {"next action ack", {}, 0, EVENT_MODEM_RESPONSE, MODEM_RESP_SET_SERVER_NEXT_ACTION},
      {"password", [](zel_Modem2ISP& m) { std::strcpy(m.payload.get_crypto_password_response.password, "pw"); }, 0,
       EVENT_MODEM_RESPONSE, MODEM_RESP_GET_CRYPTO_PASSWORD},
      {"clock", [](zel_Modem2ISP& m) {
         // The time must be marked valid for the event to come: an invalid one is still answered
         // in SYNC but posts nothing, as ClockRequestTable shows.
         m.payload.set_rtc_date_time_request.isValid = true;
         m.payload.set_rtc_date_time_request.epoch = 1700000000;
       },
       zel_ISP2Modem_set_rtc_date_time_response_tag, EVENT_MODEM_SET_RTC_DATE_TIME_REQ, MODEM_ASYNC_RESP_SET_RTC_DATE_TIME},
  };
  // Runs parallel to rows: tags[i] is the member sent for rows[i], so a new row needs its tag at
  // the same position.
  const pb_size_t tags[] = {zel_Modem2ISP_get_device_version_request_tag,
                            zel_Modem2ISP_get_device_model_response_tag,
                            zel_Modem2ISP_get_camera_status_request_tag,
                            zel_Modem2ISP_get_camera_configuration_response_tag,
                            zel_Modem2ISP_get_fuel_gauge_values_request_tag,
                            zel_Modem2ISP_modem_reboot_done_request_tag,
                            zel_Modem2ISP_send_server_sync_status_request_tag,
                            zel_Modem2ISP_set_server_instant_query_request_tag,
                            zel_Modem2ISP_set_server_sync_type_response_tag,
                            zel_Modem2ISP_set_server_next_action_response_tag,
                            zel_Modem2ISP_get_crypto_password_response_tag,
                            zel_Modem2ISP_set_rtc_date_time_request_tag};
  // The loop indexes tags by the size of rows, so a row added without its tag would read past the
  // end of the array.
  ASSERT_EQ(rows.size(), std::size(tags));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    zel_Modem2ISP m = member(tags[i]);
    // Calling an empty std::function throws, so rows without a payload skip this step.
    if (rows[i].fill) rows[i].fill(m);
    ASSERT_TRUE(modem.send(m));
    if (rows[i].answer_tag != 0) {
      EXPECT_EQ(answer().which_payload, rows[i].answer_tag);
    }
    // An event that must come gets the long limit and ends the wait as soon as it arrives. Where
    // none is expected the full 300 ms pass, and the zero message that comes back matches the
    // row's zeros.
    QueueMessage e = event(rows[i].event_code != 0 ? kArrive : 300ms);
    EXPECT_EQ(e.code, rows[i].event_code);
    EXPECT_EQ(e.response_id, rows[i].response_id);
    // Silence is checked just for members without an immediate answer: their event goes to the
    // state machine, and the link must not write to the Modem on its own.
    if (rows[i].answer_tag == 0) {
      EXPECT_TRUE(modem.silent(200ms));
    }
  }
  EXPECT_EQ(pSysInfo->kest_model.load(), 3);
  {
    // The passwords are character arrays that the link thread writes, so they are read under
    // config_sem. The numbers around them are atomics and need no lock.
    SemLock l(config_sem);
    EXPECT_STREQ(pSysInfo->encrypt_password, "pw");
    EXPECT_STREQ(pModemCameraConfig->password, "pw");
  }
  // Still 1 because nobody has posted the result of the query from the "instant query" row; its
  // type 2 is kept beside it.
  EXPECT_EQ(rt->instant_query_pending.load(), 1);
  EXPECT_EQ(rt->queryType.load(), 2);
  EXPECT_EQ(rt->server_sync_status.load(), 2);
}

TEST_F(ModemLink, AnswersCarryTheRecords) {
  {
    // The braces end the lock before the first request goes out, so the link is free to take
    // config_sem while it builds its answers.
    SemLock l(config_sem);
    std::strcpy(pSysInfo->isp_version, "isp-1.2");
    std::strcpy(pSysInfo->mcu_version, "mcu-3");
    pSysInfo->install_epoch = 1650000000;
    pSysInfo->battery_type = 1;
    pSysInfo->fuel_gauge_count = 2;
    // The four columns of an entry come out as location, type, percentage and voltage: {1, 4, 77,
    // 6100} here is what batteries[1] must hold below. Entry 1 is used rather than entry 0 to show
    // that the index is kept.
    pSysInfo->battery_entries[1][0] = 1;
    pSysInfo->battery_entries[1][1] = 4;
    pSysInfo->battery_entries[1][2] = 77;
    pSysInfo->battery_entries[1][3] = 6100;
  }
  // Comes out as isValid in the fuel gauge answer, next to activePowerSource, which carries the
  // battery_type of 1 set above.
  rt->fuel_gauge_valid = 1;
  temperature_f = 68;
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_get_device_version_request_tag)));
  zel_ISP2Modem a = answer();
  EXPECT_STREQ(a.payload.get_device_version_response.ispVersion, "isp-1.2");
  EXPECT_STREQ(a.payload.get_device_version_response.mcuVersion, "mcu-3");
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_get_camera_status_request_tag)));
  a = answer();
  EXPECT_EQ(a.payload.get_camera_status_response.installEpoch, 1650000000);
  EXPECT_EQ(a.payload.get_camera_status_response.temperature, 68);
  // With a failed reading the answer carries 255 in place of a temperature. temperature_f still
  // holds 68, so an answer that ignored the status would send 68 again.
  temperature_status = -1;
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_get_camera_status_request_tag)));
  EXPECT_EQ(answer().payload.get_camera_status_response.temperature, 255);
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_get_fuel_gauge_values_request_tag)));
  a = answer();
  const auto& f = a.payload.get_fuel_gauge_values_response;
  EXPECT_TRUE(f.isValid);
  EXPECT_EQ(f.activePowerSource, 1u);
  ASSERT_EQ(f.batteries_count, 2);
  EXPECT_EQ(f.batteries[1].location, 1u);
  EXPECT_EQ(f.batteries[1].type, 4u);
  EXPECT_EQ(f.batteries[1].percentage, 77u);
  EXPECT_EQ(f.batteries[1].voltage, 6100u);
}

TEST_F(ModemLink, RebootDoneRecordsTheReasonCappedAtUnknown) {
  zel_Modem2ISP m = member(zel_Modem2ISP_modem_reboot_done_request_tag);
  m.payload.modem_reboot_done_request.rebooted = true;
  m.payload.modem_reboot_done_request.time = 1700000000;
  // A reason beyond the named ones; the log line must say "unknown" rather than use 14 to pick a
  // name.
  m.payload.modem_reboot_done_request.reason = 14;
  ASSERT_TRUE(modem.send(m));
  // The flag and the log are looked at once the answer is in, so this test relies on the link
  // recording a reboot before it answers.
  EXPECT_EQ(answer().which_payload, zel_ISP2Modem_modem_reboot_done_response_tag);
  EXPECT_EQ(rt->wdm_reboot.load(), 1);
  EXPECT_NE(log().find("Modem reboot triggered at 1700000000 due to unknown"), std::string::npos);
}

TEST_F(ModemLink, RepeatedRebootReportIsLoggedOnce) {
  // Sends one reboot report and waits for its answer, so the reports are handled one at a time and
  // each is seen to be answered, whether it is logged or not.
  auto report = [&](std::uint32_t time, std::uint32_t reason) {
    zel_Modem2ISP m = member(zel_Modem2ISP_modem_reboot_done_request_tag);
    m.payload.modem_reboot_done_request.rebooted = true;
    m.payload.modem_reboot_done_request.time = time;
    m.payload.modem_reboot_done_request.reason = reason;
    ASSERT_TRUE(modem.send(m));
    EXPECT_EQ(answer().which_payload, zel_ISP2Modem_modem_reboot_done_response_tag);  // each one answered
  };
  const char* logs[] = {"/config/reboot_log.txt", "/tmp/reboot_log.txt"};  // as /config is mounted or not
  // Both files are removed first, since the line count below must come from these four reports
  // alone.
  for (const char* p : logs) unlink(dr.path(p).c_str());
  report(1700000100, 5);
  report(1700000100, 5);  // our answer was lost: the Modem sent it again
  report(1700000100, 6);
  report(1700000200, 6);
  std::string lines;
  // The report goes to one of two places, so both texts are joined and the count holds wherever
  // the lines were written.
  for (const char* p : logs) lines += testsupport::read_file(dr.path(p));
  // Four reports give three lines. The second has the same time and reason as the first and is
  // dropped; the third differs in its reason and the fourth in its time, so a repeat is known by
  // both values together.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  EXPECT_EQ(camhubtest::count(lines, "Modem - "), 3u) << lines;
}

TEST_F(ModemLink, ModelAboveNineIsZero) {
  // Starts from a value other than 0, so that the 0 found below must come from the message and not
  // from the reset.
  pSysInfo->kest_model = 4;
  zel_Modem2ISP m = member(zel_Modem2ISP_get_device_model_response_tag);
  m.payload.get_device_model_response.model = 10;
  send_and_settle(m);
  EXPECT_EQ(pSysInfo->kest_model.load(), 0);
  // The replaced value has to reach the saved file too, not just the record in memory.
  EXPECT_NE(testsupport::read_file(dr.path("/config/cam.cfg")).find("kest_model=0\n"), std::string::npos);
}

TEST_F(ModemLink, PasswordWithALineBreakIsNeverStored) {
  zel_Modem2ISP m = member(zel_Modem2ISP_get_crypto_password_response_tag);
  // cam.cfg holds one key=value per line, so this password, written as it stands, would end its
  // own line and add a second one that reads as the multishot setting.
  std::strcpy(m.payload.get_crypto_password_response.password, "a\nmultishot=3");
  ASSERT_TRUE(modem.send(m));
  QueueMessage e = event();
  // The event comes even though the password is refused, so a state handler waiting for this
  // response is not left waiting.
  EXPECT_EQ(e.response_id, MODEM_RESP_GET_CRYPTO_PASSWORD);
  {
    SemLock l(config_sem);
    EXPECT_STREQ(pSysInfo->encrypt_password, "");
  }
  // The text after the line break must not turn up in the log either.
  EXPECT_EQ(log().find("multishot=3"), std::string::npos);
}

// ------------------------------------------ what the link survives on the line

TEST_F(ModemLink, UnknownMembersNoMemberAndGarbageAreSurvived) {
  // Member 99 (unknown to the schema: the decoder skips it, leaving no
  // member); no member at all; bytes without a start.
  ASSERT_TRUE(modem.send_payload({0x9A, 0x06, 0x00}));
  // An empty payload decodes to a message without a member. Together with the unknown member above
  // it makes the two "TAG: 0" lines counted at the end.
  ASSERT_TRUE(modem.send_payload({}));
  ASSERT_TRUE(modem.send_bytes({0x00, 0x13, 0xAD, 0xAF, 0x55, 0xFF, 0x01}));
  // A frame broken off by the next start byte, and one with a bad check.
  std::vector<std::uint8_t> good = modem.frame_bytes(member(zel_Modem2ISP_get_camera_status_request_tag));
  // Three bytes are the beginning of a frame that never ends. The receiver must drop them when the
  // next frame starts, instead of taking that frame's bytes as the rest of this one.
  std::vector<std::uint8_t> broken(good.begin(), good.begin() + 3);
  ASSERT_TRUE(modem.send_bytes(broken));
  std::vector<std::uint8_t> bad = good;
  // One flipped bit keeps the length of the frame but makes its check fail, so the status request
  // inside must get no answer.
  bad[bad.size() - 3] ^= 0x01;
  ASSERT_TRUE(modem.send_bytes(bad));
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_get_device_version_request_tag)));
  // The first answer on the line being the version response shows two things: neither damaged
  // status request was answered, and the receiver found the start of a good frame again.
  EXPECT_EQ(answer().which_payload, zel_ISP2Modem_get_device_version_response_tag);
  EXPECT_TRUE(modem.silent(300ms));
  EXPECT_EQ(event(300ms).code, 0u);
  std::string l = log();
  EXPECT_EQ(camhubtest::count(l, "Received unknown message from modem. TAG: 0"), 2u);
  EXPECT_NE(l.find("ERROR : modem_uart val 13"), std::string::npos);
}

// ------------------------------------------------------------ the retry rule

TEST_F(ModemLink, RequestIsResentEveryFiveSeconds) {
  rt->state = STATE_SYNC;
  rt->sync_type = 1;
  request(MODEM_REQ_SET_SERVER_SYNC_TYPE);
  // Three messages are the request itself and two resends, each with the same payload. They come
  // about 0.5 s apart in real time, well within the 10 s limit.
  for (int i = 0; i < 3; ++i) {
    zel_ISP2Modem a = answer(10s);
    ASSERT_EQ(a.which_payload, zel_ISP2Modem_set_server_sync_type_request_tag) << i;
    EXPECT_EQ(a.payload.set_server_sync_type_request.syncType, 1u);
  }
  // Acknowledged: no resend any more (a resend would come every 0.5 s).
  rt->sync_type_acked = 1;
  zel_ISP2Modem a;
  // A resend may already have been on its way when the flag was set, so the line is drained until
  // it has been quiet for 1.5 s, three resend periods.
  while (modem.receive(&a, 1500ms)) {
  }
  // Four more resend periods without a message.
  EXPECT_TRUE(modem.silent(2s));
  EXPECT_NE(log().find("No need to retry"), std::string::npos);
}

TEST_F(ModemLink, NothingIsResentInPowerdown) {
  rt->state = STATE_POWERDOWN;
  request(MODEM_REQ_GET_CAMERA_CONFIGURATION);
  // The request itself still goes out in POWERDOWN; it is the resend that is left out. The 2 s of
  // silence that follow would have held about four.
  EXPECT_EQ(answer().which_payload, zel_ISP2Modem_get_camera_configuration_request_tag);
  EXPECT_TRUE(modem.silent(2s));
}

TEST_F(ModemLink, AnAnswerStretchesTheWaitTo3000Seconds) {
  rt->state = STATE_SYNC;
  request(MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
  zel_ISP2Modem a = answer();
  ASSERT_EQ(a.which_payload, zel_ISP2Modem_set_server_next_action_request_tag);
  // SHUTDOWN travels as nextAction 0 and also sets next_action_shutdown; UPLOAD travels as 1 and
  // leaves the flag at 0.
  EXPECT_EQ(a.payload.set_server_next_action_request.nextAction, 0u);
  EXPECT_EQ(rt->next_action_shutdown.load(), 1);
  // This is the Modem's acknowledgement. It reaches the state machine as an event and lengthens
  // the wait before the next resend, as checked below.
  ASSERT_TRUE(modem.send(member(zel_Modem2ISP_set_server_next_action_response_tag)));
  EXPECT_EQ(event().response_id, MODEM_RESP_SET_SERVER_NEXT_ACTION);
  // Still pending, but the next resend is 3000 s (300 s real) away.
  EXPECT_TRUE(modem.silent(2s));
  // An answer does not clear the pending id in the link. The silence above therefore comes from
  // the longer wait and not from a request that was dropped.
  EXPECT_EQ(modem_pending_request.load(), MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
}

// SHUTDOWN is resent for a minute; then the synchronisation ends as if
// its answer had come (the Modem acted on it and shut down).
TEST_F(ModemLink, UnansweredShutdownIsTakenAsAnsweredAfterAMinute) {
  rt->state = STATE_SYNC;
  request(MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN);
  int sent = 0;
  QueueMessage e{};
  // Each round lasts about 0.3 s when nothing comes: 0.1 s of quiet on the line and 0.2 s waiting
  // for the event. Forty rounds are about 12 s, roughly twice the 6 to 7 s that a minute of
  // resends takes at this speed.
  for (int i = 0; i < 40 && e.code == 0; ++i) {
    zel_ISP2Modem a;
    // Drains the line before looking for the event, so the resends are counted as they come and
    // none waits unread when the loop ends.
    while (modem.receive(&a, 100ms)) {
      EXPECT_EQ(a.which_payload, zel_ISP2Modem_set_server_next_action_request_tag);
      ++sent;
    }
    e = event(200ms);
  }
  EXPECT_EQ(e.code, EVENT_MODEM_RESPONSE);
  EXPECT_EQ(e.response_id, MODEM_RESP_SET_SERVER_NEXT_ACTION);
  // Twelve resends 5 s apart make up the minute: 1 + 12 = 13 messages, about 6 s in real time.
  EXPECT_EQ(sent, 13);  // the request and twelve resends
  // After the event the request must be given up for good, or a resend would show up within these
  // 2 s.
  EXPECT_TRUE(modem.silent(2s));
  EXPECT_NE(log().find("No answer to SHUTDOWN after 12 resends: taken as answered"), std::string::npos);
}

TEST_F(ModemLink, EveryRequestGivesItsMember) {
  struct Row {
    std::uint32_t id;
    pb_size_t tag;
  } rows[] = {
      {MODEM_REQ_GET_CAMERA_CONFIGURATION, zel_ISP2Modem_get_camera_configuration_request_tag},
      {MODEM_REQ_SET_SERVER_SYNC_TYPE, zel_ISP2Modem_set_server_sync_type_request_tag},
      {MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_SHUTDOWN, zel_ISP2Modem_set_server_next_action_request_tag},
      {MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD, zel_ISP2Modem_set_server_next_action_request_tag},
      {MODEM_REQ_GET_DEVICE_MODEL, zel_ISP2Modem_get_device_model_request_tag},
      {MODEM_REQ_GET_CRYPTO_PASSWORD, zel_ISP2Modem_get_crypto_password_request_tag},
  };
  rt->state = STATE_POWERDOWN;  // no resends in between
  // The order of the rows matters. The SHUTDOWN row sets next_action_shutdown to 1 and the UPLOAD
  // row after it expects 0, which shows that UPLOAD clears the flag and does not merely leave it
  // alone.
  for (const Row& r : rows) {
    request(r.id);
    zel_ISP2Modem a = answer();
    EXPECT_EQ(a.which_payload, r.tag) << r.id;
    if (r.id == MODEM_REQ_SET_SERVER_NEXT_ACTION_SYNCACTION_UPLOAD) {
      EXPECT_EQ(a.payload.set_server_next_action_request.nextAction, 1u);
      EXPECT_EQ(rt->next_action_shutdown.load(), 0);
    }
  }
}

TEST_F(ModemLink, QueuedAnswersGiveTheirMembers) {
  // One code posted on the link's queue and the member it must become on the wire. Several codes
  // can share a member: the four SD control codes differ just in the result they carry, which is
  // 0, 1, 2 or 5.
  struct Row {
    std::uint32_t code;
    pb_size_t tag;
    int sd_result;  // -1: not an SD control answer
  } rows[] = {
      {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SUCCESS, zel_ISP2Modem_get_camera_sd_card_control_response_tag, 0},
      {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_BUSY, zel_ISP2Modem_get_camera_sd_card_control_response_tag, 1},
      {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_ERROR, zel_ISP2Modem_get_camera_sd_card_control_response_tag, 2},
      {MODEM_ASYNC_RESP_GET_SD_CARD_CONTROL_SD_NOT_INSERTED, zel_ISP2Modem_get_camera_sd_card_control_response_tag, 5},
      {MODEM_ASYNC_RESP_RETURN_SD_CARD_CONTROL, zel_ISP2Modem_return_camera_sd_card_control_response_tag, -1},
      {MODEM_ASYNC_RESP_GET_ALREADY_FORMATTED, zel_ISP2Modem_get_camera_sd_card_format_response_tag, -1},
      {MODEM_ASYNC_RESP_UNKNOWN, zel_ISP2Modem_get_camera_sd_card_format_response_tag, -1},
      {MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS, zel_ISP2Modem_send_server_sync_status_response_tag, -1},
      {MODEM_ASYNC_RESP_SET_RTC_DATE_TIME, zel_ISP2Modem_set_rtc_date_time_response_tag, -1},
      {MODEM_ASYNC_RESP_MOD_REBOOT_DONE, zel_ISP2Modem_modem_reboot_done_response_tag, -1},
  };
  for (const Row& r : rows) {
    post(r.code);
    zel_ISP2Modem a = answer();
    EXPECT_EQ(a.which_payload, r.tag) << r.code;
    // The result is read only where the row names one; in the other members this part of the
    // payload union has another meaning.
    if (r.sd_result >= 0) {
      EXPECT_EQ(a.payload.get_camera_sd_card_control_response.result, static_cast<std::uint32_t>(r.sd_result))
          << r.code;
    }
  }
  // Answers leave the pending request alone.
  EXPECT_EQ(modem_pending_request.load(), 0u);
}

// ------------------------------------------------- instant-query admission

TEST_F(ModemLink, InstantQueryAdmissionByStateAndPending) {
  // Starting conditions and the verdict. A query is admitted in SYNC or INSTANTREQUEST, with none
  // pending and with a known type: 3 and 7 pass, 8 does not.
  struct Row {
    int state;
    int pending;
    std::uint32_t type;
    bool admitted;
  } rows[] = {
      {STATE_SYNC, 0, 3, true},           {STATE_INSTANTREQUEST, 0, 7, true},
      {STATE_SYNC, 1, 3, false},          {STATE_INSTANTREQUEST, 1, 3, false},
      {STATE_CAPTUREDETECTION, 0, 3, false}, {STATE_FIRSTBOOT, 0, 3, false},
      {STATE_SYNCDAILY, 0, 3, false},     {STATE_POWERDOWN, 0, 3, false},
      {STATE_SYNC, 0, 8, false},  // outside the query types
  };
  // The query being worked on, sent again: no second answer, no event.
  rt->state = STATE_SYNC;
  // Here the pending query has the same type as the one sent, which marks it as a repeat. It is
  // dropped silently, because its answer is still to come.
  rt->instant_query_pending = 1;
  rt->queryType = 3;
  {
    zel_Modem2ISP m = member(zel_Modem2ISP_set_server_instant_query_request_tag);
    m.payload.set_server_instant_query_request.queryType = 3;
    unanswered(m);
    EXPECT_EQ(rt->instant_query_pending.load(), 1);
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.state) + "/" + std::to_string(r.pending) + "/" + std::to_string(r.type));
    rt->state = r.state;
    rt->instant_query_pending = static_cast<std::uint8_t>(r.pending);
    // Set to 0 so that a row with a query pending is not taken for a repeat: type 3 against a
    // stored 0 is a different query and gets a refusal, while the same type would get silence.
    rt->queryType = 0;
    zel_Modem2ISP m = member(zel_Modem2ISP_set_server_instant_query_request_tag);
    m.payload.set_server_instant_query_request.queryType = r.type;
    ASSERT_TRUE(modem.send(m));
    // An admitted query gives an event and no answer yet, since the result does not exist. A
    // refused one is answered at once with both flags false, and gives no event.
    if (r.admitted) {
      EXPECT_EQ(event().code, EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
      EXPECT_EQ(rt->instant_query_pending.load(), 1);
      EXPECT_EQ(rt->queryType.load(), static_cast<int>(r.type));
      EXPECT_TRUE(modem.silent(200ms));
    } else {
      zel_ISP2Modem a = answer();
      ASSERT_EQ(a.which_payload, zel_ISP2Modem_set_server_instant_query_response_tag);
      EXPECT_EQ(a.payload.set_server_instant_query_response.queryType, r.type);
      EXPECT_FALSE(a.payload.set_server_instant_query_response.queryProcessed);
      EXPECT_FALSE(a.payload.set_server_instant_query_response.queryResult);
      EXPECT_EQ(event(200ms).code, 0u);
      // A refusal must leave the query in progress as it was: pending keeps the row's value, and
      // the refused type is not stored.
      EXPECT_EQ(rt->instant_query_pending.load(), r.pending);
      EXPECT_EQ(rt->queryType.load(), 0);
    }
  }
}

// The answer of a query lost on the wire: the Modem's repeat gets the same
// answer again, and the query is not run a second time (no event); a query
// of another type is a new one.
TEST_F(ModemLink, ARepeatAfterTheAnswerGetsTheAnswerAgainAndDoesNotRunTwice) {
  auto query = [](std::uint32_t type) {
    zel_Modem2ISP m = member(zel_Modem2ISP_set_server_instant_query_request_tag);
    m.payload.set_server_instant_query_request.queryType = type;
    return m;
  };
  rt->state = STATE_INSTANTREQUEST;
  ASSERT_TRUE(modem.send(query(2)));
  ASSERT_EQ(event().code, EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
  // The format is done: processed, failed (a result the repeat must keep).
  rt->queryProcessed = 1;
  rt->queryResult = 0;
  // Plays the state machine's part: with the result in the shared flags, this code makes the link
  // send the answer and clear the pending flag.
  post(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY);
  zel_ISP2Modem lost = answer();
  ASSERT_EQ(lost.which_payload, zel_ISP2Modem_set_server_instant_query_response_tag);
  EXPECT_EQ(rt->instant_query_pending.load(), 0);
  // What the camera's next steps may leave in the shared flags.
  rt->queryProcessed = 0;
  // Both flags are now the opposite of what was answered. A repeat built from them would say not
  // processed and successful, so the checks below pass only if the link kept the answer it sent.
  rt->queryResult = 1;
  // Two repeats, because the first must not use up the kept answer.
  for (int repeat = 0; repeat < 2; ++repeat) {
    SCOPED_TRACE(repeat);
    ASSERT_TRUE(modem.send(query(2)));
    zel_ISP2Modem again = answer();
    ASSERT_EQ(again.which_payload, zel_ISP2Modem_set_server_instant_query_response_tag);
    EXPECT_EQ(again.payload.set_server_instant_query_response.queryType, 2u);
    EXPECT_TRUE(again.payload.set_server_instant_query_response.queryProcessed);
    EXPECT_FALSE(again.payload.set_server_instant_query_response.queryResult);
    EXPECT_EQ(event(200ms).code, 0u);
    EXPECT_EQ(rt->instant_query_pending.load(), 0);
  }
  // Another type is not a repeat, although it comes just as soon after the answer, so it is
  // admitted and runs.
  ASSERT_TRUE(modem.send(query(3)));
  EXPECT_EQ(event().code, EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
  EXPECT_EQ(rt->queryType.load(), 3);
  EXPECT_EQ(rt->instant_query_pending.load(), 1);
  EXPECT_NE(log().find("instant query 2 answered a moment ago: its answer again"), std::string::npos);
}

// A query during INIT is held (no answer yet) until the wake's state is
// chosen: taken then in INSTANTREQUEST or SYNC, refused in any other state.
TEST_F(ModemLink, InstantQueryDuringInitWaitsForTheWakesState) {
  struct Row {
    int next;
    bool taken;
  } rows[] = {{STATE_INSTANTREQUEST, true}, {STATE_SYNC, true}, {STATE_CAPTUREDETECTION, false},
              {STATE_POWERDOWN, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.next);
    // Each row starts again from INIT with nothing pending, since the row before may have admitted
    // its query.
    rt->state = STATE_INIT;
    rt->instant_query_pending = 0;
    rt->queryType = 0;
    zel_Modem2ISP m = member(zel_Modem2ISP_set_server_instant_query_request_tag);
    m.payload.set_server_instant_query_request.queryType = 6;
    // Besides checking for silence, this waits until the link has handled the query. Without that
    // the state could change first, and the query would be judged in the new state and never held.
    unanswered(m);  // handled in INIT: held
    modem_release_held_query();  // still INIT: stays held
    EXPECT_TRUE(modem.silent(200ms));
    rt->state = r.next;
    // The state is set before the release, because the release judges the held query by the state
    // it finds. The call just above, made while still in INIT, left it held.
    modem_release_held_query();
    if (r.taken) {
      EXPECT_EQ(event().code, EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ);
      EXPECT_EQ(rt->instant_query_pending.load(), 1);
      EXPECT_EQ(rt->queryType.load(), 6);
      EXPECT_TRUE(modem.silent(200ms));
    } else {
      zel_ISP2Modem a = answer();
      ASSERT_EQ(a.which_payload, zel_ISP2Modem_set_server_instant_query_response_tag);
      EXPECT_EQ(a.payload.set_server_instant_query_response.queryType, 6u);
      EXPECT_FALSE(a.payload.set_server_instant_query_response.queryProcessed);
      EXPECT_EQ(rt->instant_query_pending.load(), 0);
    }
    // The first release outside INIT uses up the held query, so a second call must neither post
    // the event nor send the refusal again.
    modem_release_held_query();  // released once
    EXPECT_EQ(event(100ms).code, 0u);
    EXPECT_TRUE(modem.silent(200ms));
  }
}

TEST_F(ModemLink, QueryResultAnswerClearsPending) {
  // Sets up a query that has been worked on and failed: processed, with result 0. Sending the
  // answer must clear pending and move instant_query_status from 1 to 2.
  rt->instant_query_pending = 1;
  rt->instant_query_status = 1;
  rt->queryType = 5;
  rt->queryProcessed = 1;
  rt->queryResult = 0;
  post(MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY);
  zel_ISP2Modem a = answer();
  ASSERT_EQ(a.which_payload, zel_ISP2Modem_set_server_instant_query_response_tag);
  EXPECT_EQ(a.payload.set_server_instant_query_response.queryType, 5u);
  EXPECT_TRUE(a.payload.set_server_instant_query_response.queryProcessed);
  EXPECT_FALSE(a.payload.set_server_instant_query_response.queryResult);
  EXPECT_EQ(rt->instant_query_pending.load(), 0);
  EXPECT_EQ(rt->instant_query_status.load(), 2);
}

// ------------------------------------------------------- SD-control matrix

TEST_F(ModemLink, SdControlMatrix) {
  // What the Modem or the state machine gets to see: an answer on the line, an event on the queue,
  // or neither.
  enum Outcome { SUCCESS, BUSY, RETURNED, EVENT_GET, EVENT_RET, NOTHING };
  // get tells a request for the card from its return. The four numbers are the flags set
  // beforehand, lent being sd_with_modem and busy being sd_control_busy; cleanup is the value
  // expected in sd_cleanup_request.
  struct Row {
    bool get;
    int fsck, format, lent, busy;
    Outcome out;
    bool cleanup;
  } rows[] = {
      {true, 1, 0, 0, 0, BUSY, false},      {true, 0, 1, 1, 0, BUSY, false},
      {true, 0, 0, 0, 0, EVENT_GET, false}, {true, 0, 0, 0, 1, EVENT_GET, false},
      {true, 0, 0, 1, 1, NOTHING, false},   {true, 0, 0, 1, 0, SUCCESS, false},
      {false, 1, 0, 1, 0, RETURNED, false}, {false, 0, 1, 1, 0, EVENT_RET, false},
      {false, 0, 0, 1, 1, EVENT_RET, false}, {false, 0, 0, 0, 1, NOTHING, false},
      {false, 0, 0, 0, 0, RETURNED, true},
  };
  // For a get, a running fsck or format answers BUSY, even when the card is lent. Otherwise a card
  // not lent gives the event, and a lent one gives SUCCESS, or nothing while busy. For a return,
  // fsck answers at once; otherwise a lent card gives the event. A card not lent gives nothing
  // while busy, and when idle an answer plus a cleanup request.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.get ? "get" : "return") + " fsck " + std::to_string(r.fsck) + " format " +
                 std::to_string(r.format) + " lent " + std::to_string(r.lent) + " busy " + std::to_string(r.busy));
    rt->fsck_running = static_cast<std::uint8_t>(r.fsck);
    rt->format_ongoing = static_cast<std::uint8_t>(r.format);
    rt->sd_with_modem = static_cast<std::uint8_t>(r.lent);
    rt->sd_control_busy = static_cast<std::uint8_t>(r.busy);
    rt->sd_cleanup_request = 0;
    zel_ISP2Modem first{};
    send_and_settle(member(r.get ? zel_Modem2ISP_get_camera_sd_card_control_request_tag
                                 : zel_Modem2ISP_return_camera_sd_card_control_request_tag),
                    &first);
    // Rows that expect an event may wait long for it. The others wait 100 ms, which is enough
    // because send_and_settle has already seen the request handled.
    QueueMessage e = event(r.out == EVENT_GET || r.out == EVENT_RET ? kArrive : 100ms);
    switch (r.out) {
      case SUCCESS:
      case BUSY:
        EXPECT_EQ(first.which_payload, zel_ISP2Modem_get_camera_sd_card_control_response_tag);
        EXPECT_EQ(first.payload.get_camera_sd_card_control_response.result, r.out == BUSY ? 1u : 0u);
        EXPECT_EQ(e.code, 0u);
        break;
      case RETURNED:
        EXPECT_EQ(first.which_payload, zel_ISP2Modem_return_camera_sd_card_control_response_tag);
        EXPECT_EQ(e.code, 0u);
        break;
      case EVENT_GET:
      case EVENT_RET:
        // The version response in first is the probe's, which means that the request itself had no
        // answer; here the state machine is the one to give it.
        EXPECT_EQ(first.which_payload, zel_ISP2Modem_get_device_version_response_tag);
        EXPECT_EQ(e.code, r.out == EVENT_GET ? EVENT_MODEM_REQ_GET_SD_CONTROL : EVENT_MODEM_REQ_RET_SD_CONTROL);
        break;
      case NOTHING:
        EXPECT_EQ(first.which_payload, zel_ISP2Modem_get_device_version_response_tag);
        EXPECT_EQ(e.code, 0u);
        break;
    }
    // Checked in each row, so a cleanup asked for in the wrong case shows up as well as one left
    // out.
    EXPECT_EQ(rt->sd_cleanup_request.load(), r.cleanup ? 1 : 0);
  }
}

// ----------------------------------------------------- the clock request

TEST_F(ModemLink, ClockRequestTable) {
  // The rules behind the rows: an event is posted when the time is valid; the answer is immediate
  // except in FIRSTBOOT without fsck; rtc_epoch is taken when the time is valid and neither a
  // capture nor fsck is running; and the clock itself is set when, on top of that, the state is
  // FIRSTBOOT.
  struct Row {
    bool valid;
    int capture;
    int state;
    int fsck;
    bool answered, posted, rtc_taken, clock_set;
  } rows[] = {
      {true, 0, STATE_SYNC, 0, true, true, true, false},
      {true, 0, STATE_FIRSTBOOT, 0, false, true, true, true},
      {true, 1, STATE_FIRSTBOOT, 0, false, true, false, false},
      {true, 1, STATE_SYNC, 0, true, true, false, false},
      {false, 0, STATE_SYNC, 0, true, false, false, false},
      {false, 0, STATE_FIRSTBOOT, 0, false, false, false, false},
      // While fsck runs: answered at once, the time still reaches the state machine.
      {true, 0, STATE_FIRSTBOOT, 1, true, true, false, false},
      {false, 0, STATE_SYNC, 1, true, false, false, false},
  };
  std::int32_t epoch = 1700000000;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.valid ? "valid" : "invalid") + " capture " + std::to_string(r.capture) + " state " +
                 std::to_string(r.state) + " fsck " + std::to_string(r.fsck));
    // A new time for each row, 1700000001 for the first, so a value left by the row before cannot
    // pass for this one's.
    ++epoch;
    rt->capture_ongoing = r.capture;
    rt->state = r.state;
    rt->fsck_running = static_cast<std::uint8_t>(r.fsck);
    rt->modem_online = 0;
    // 5 and 6 are marks that no row sends, so a field still holding its mark was not written.
    pSysInfo->rtc_epoch = 5;
    pSysInfo->modem_epoch = 6;
    // The file gains a line with each setting of the clock. The row is judged by what it adds:
    // nothing, or exactly its own epoch.
    const std::string before = testsupport::read_file(dr.path("/var/sim/clock_set"));
    zel_Modem2ISP m = member(zel_Modem2ISP_set_rtc_date_time_request_tag);
    m.payload.set_rtc_date_time_request.isValid = r.valid;
    m.payload.set_rtc_date_time_request.epoch = epoch;
    zel_ISP2Modem first{};
    send_and_settle(m, &first);
    // Compared as a yes or no: in rows without an answer, first holds the probe's version response
    // instead.
    EXPECT_EQ(first.which_payload == zel_ISP2Modem_set_rtc_date_time_response_tag, r.answered);
    QueueMessage e = event(r.posted ? kArrive : 100ms);
    EXPECT_EQ(e.code, r.posted ? EVENT_MODEM_SET_RTC_DATE_TIME_REQ : 0u);
    // The event says the Modem has its answer, so that no handler answers again.
    if (r.posted) {
      EXPECT_EQ(e.response_id, r.answered ? MODEM_ASYNC_RESP_SET_RTC_DATE_TIME : 0u);
    }
    // Any valid time marks the Modem as online and is kept in modem_epoch, also during a capture
    // or fsck, when rtc_epoch is left alone.
    EXPECT_EQ(rt->modem_online.load(), r.valid ? 1 : 0);
    EXPECT_EQ(pSysInfo->modem_epoch.load(), r.valid ? epoch : 6);
    EXPECT_EQ(pSysInfo->rtc_epoch.load(), r.rtc_taken ? epoch : 5);
    // The clock goes through the clock seam (recorded on the host).
    const std::string after = testsupport::read_file(dr.path("/var/sim/clock_set"));
    EXPECT_EQ(after, r.clock_set ? before + std::to_string(epoch) + "\n" : before);
  }
}

// ------------------------------------------------------ sync status bounds

TEST_F(ModemLink, SyncStatusIsBoundedAndNotDroppedDuringFsck) {
  // Values sent, conditions, and what must be stored. Status 77 is stored as 4. Bars count just
  // with status 1 and are capped at 5, so 9 becomes 5, while status 2 with 4 bars leaves the
  // strength at -1. The immediate answer is left out only in FIRSTBOOT without fsck.
  struct Row {
    std::uint32_t status, bars;
    int fsck, state;
    int stored_status, stored_bars;
    bool answered;
  } rows[] = {
      {1, 3, 0, STATE_SYNC, 1, 3, true},       {1, 9, 0, STATE_SYNC, 1, 5, true},
      {2, 4, 0, STATE_SYNC, 2, -1, true},      {77, 2, 0, STATE_SYNC, 4, -1, true},
      {1, 2, 0, STATE_FIRSTBOOT, 1, 2, false}, {2, 0, 1, STATE_FIRSTBOOT, 2, -1, true},
      {3, 0, 1, STATE_SYNC, 3, -1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + "/" + std::to_string(r.bars) + " fsck " + std::to_string(r.fsck));
    rt->fsck_running = static_cast<std::uint8_t>(r.fsck);
    rt->state = r.state;
    // Set again for each row, so that a strength stored by the row before is not mistaken for this
    // one's.
    pSysInfo->signal_strength = -1;
    zel_Modem2ISP m = member(zel_Modem2ISP_send_server_sync_status_request_tag);
    m.payload.send_server_sync_status_request.syncStatus = r.status;
    m.payload.send_server_sync_status_request.signalBars = r.bars;
    zel_ISP2Modem first{};
    send_and_settle(m, &first);
    EXPECT_EQ(first.which_payload == zel_ISP2Modem_send_server_sync_status_response_tag, r.answered);
    // Each row expects the event, also with fsck running. Its response_id tells the state machine
    // whether the Modem already has its answer.
    const QueueMessage e = event();
    EXPECT_EQ(e.code, EVENT_MODEM_SVR_SYNC_STATUS);
    EXPECT_EQ(e.response_id, r.answered ? MODEM_ASYNC_RESP_SET_SERVER_SYNC_STATUS : 0u);
    EXPECT_EQ(rt->server_sync_status.load(), r.stored_status);
    EXPECT_EQ(pSysInfo->signal_strength.load(), r.stored_bars);
  }
}

TEST_F(ModemLink, FormatRequestStoresTheFlagsAndPostsInFirstboot) {
  // The same request in both states: the values are stored either way, but the event is posted in
  // FIRSTBOOT alone.
  for (int state : {STATE_SYNC, STATE_FIRSTBOOT}) {
    rt->state = state;
    zel_Modem2ISP m = member(zel_Modem2ISP_get_camera_sd_card_format_request_tag);
    m.payload.get_camera_sd_card_format_request.sdState = 4;
    // The two flags are given different values, so that a mix-up of the fields would be noticed.
    m.payload.get_camera_sd_card_format_request.validation_active = true;
    m.payload.get_camera_sd_card_format_request.sdformat_active = false;
    send_and_settle(m);
    EXPECT_EQ(rt->format_request_value.load(), 4);
    EXPECT_EQ(pSysInfo->validation_active.load(), 1);
    EXPECT_EQ(pSysInfo->sdformat_active.load(), 0);
    EXPECT_EQ(event(state == STATE_FIRSTBOOT ? kArrive : 100ms).code,
              state == STATE_FIRSTBOOT ? EVENT_MODEM_REQ_SD_FORMAT : 0u);
  }
}

// ------------------------------------------------------------ the clamps

zel_GetCameraConfigurationResponse base_config() {
  // A configuration whose values mostly differ from the fallbacks the clamps use, for example a
  // detectionDelay of 30 against 10. A row that spoils one field can then tell the fallback from
  // the base value. The JPEG quality block is left unset; rows that need it set has_jpegQuality
  // themselves.
  zel_GetCameraConfigurationResponse c = zel_GetCameraConfigurationResponse_init_zero;
  c.captureMode = 1;
  c.detectionDelay = 30;
  c.timelapseDelay = 600;
  c.multishot = 2;
  c.pirSensitivity = 40;
  // Not one of the lengths that are kept: 20 is stored as 15, which the boot tag test reads back
  // from cam.cfg.
  c.videoLength = 20;
  c.syncTime.hour = 13;
  c.syncTime.minute = 30;
  c.syncFrequency = 4;
  c.dateFormat = 1;
  c.timeFormat = 1;
  c.cellular = true;
  c.photoResolution = 1;
  c.smallPicWidth = 800;
  c.minFreeSpaceSDCard = 300;
  c.temperatureUnit = 1;
  c.warningLEDConfig.active = true;
  c.warningLEDConfig.durationController.duration = 20;
  c.warningLEDConfig.durationController.maxTimeMultiplicator = 3;
  c.warningLEDConfig.pattern = 1;
  c.warningLEDConfig.closingMechanism = 2;
  c.irGlow = 1;
  c.wdLEDStatus = 0;
  return c;
}

struct ClampRow {
  // set changes one field of the base configuration, and stored reads the matching field of the
  // live record after the configuration was applied.
  const char* name;
  std::function<void(zel_GetCameraConfigurationResponse&)> set;
  std::function<int()> stored;
  int expected;
};

TEST_F(ModemLink, ClampTableAndEveryStoredValueParsesBack) {
  auto& m = *pModemCameraConfig;
  using C = zel_GetCameraConfigurationResponse;
  // Fields out of range are treated in two ways. Some go to the nearest limit: a timelapse of 30
  // becomes 60 and 100000 becomes 86400. Others go to a default: a detectionDelay of 3600 stays,
  // but 3601 becomes 10. Many pairs of rows sit on both sides of a limit. The 2^31 rows send
  // unsigned values that do not fit a 32-bit int, so a plain conversion would store them as
  // negative numbers.
  const std::vector<ClampRow> rows = {
      {"captureMode 4", [](C& c) { c.captureMode = 4; }, [&] { return m.captureMode; }, 0},
      {"captureMode 3", [](C& c) { c.captureMode = 3; }, [&] { return m.captureMode; }, 3},
      {"detectionDelay 3600", [](C& c) { c.detectionDelay = 3600; }, [&] { return m.detectionDelay; }, 3600},
      {"detectionDelay 3601", [](C& c) { c.detectionDelay = 3601; }, [&] { return m.detectionDelay; }, 10},
      {"timelapse 30", [](C& c) { c.timelapseDelay = 30; }, [&] { return m.timelapseDelay; }, 60},
      {"timelapse 100000", [](C& c) { c.timelapseDelay = 100000; }, [&] { return m.timelapseDelay; }, 86400},
      {"multishot 0", [](C& c) { c.multishot = 0; }, [&] { return m.multishot; }, 1},
      {"multishot 4", [](C& c) { c.multishot = 4; }, [&] { return m.multishot; }, 1},
      {"multishot 3", [](C& c) { c.multishot = 3; }, [&] { return m.multishot; }, 3},
      {"pir 255", [](C& c) { c.pirSensitivity = 255; }, [&] { return m.pirSensitivity; }, 255},
      {"pir 256", [](C& c) { c.pirSensitivity = 256; }, [&] { return m.pirSensitivity; }, 20},
      {"videoLength 60", [](C& c) { c.videoLength = 60; }, [&] { return m.videoLength; }, 15},
      {"syncFrequency 3", [](C& c) { c.syncFrequency = 3; }, [&] { return m.syncFrequency; }, 6},
      {"syncFrequency 12", [](C& c) { c.syncFrequency = 12; }, [&] { return m.syncFrequency; }, 12},
      {"syncFrequency 0", [](C& c) { c.syncFrequency = 0; }, [&] { return m.syncFrequency; }, 0},
      {"dateFormat 2", [](C& c) { c.dateFormat = 2; }, [&] { return m.dateFormat; }, 0},
      {"timeFormat 5", [](C& c) { c.timeFormat = 5; }, [&] { return m.timeFormat; }, 0},
      {"powerSources[1] 2", [](C& c) { c.powerSources[1] = 2; }, [&] { return m.powerSources[1]; }, 0},
      {"powerSources[0] 1", [](C& c) { c.powerSources[0] = 1; }, [&] { return m.powerSources[0]; }, 1},
      {"photoResolution 7", [](C& c) { c.photoResolution = 7; }, [&] { return m.photoResolution; }, 0},
      {"smallPicWidth 961", [](C& c) { c.smallPicWidth = 961; }, [&] { return m.smallPicWidth; }, 960},
      {"smallPicWidth 641", [](C& c) { c.smallPicWidth = 641; }, [&] { return m.smallPicWidth; }, 642},
      {"smallPicWidth 100", [](C& c) { c.smallPicWidth = 100; }, [&] { return m.smallPicWidth; }, 960},
      {"jpeg day 0", [](C& c) { c.has_jpegQuality = true; c.jpegQuality = {0, 70, 2}; }, [&] { return m.jpegQualityFactorDay; }, 50},
      {"jpeg night 101", [](C& c) { c.has_jpegQuality = true; c.jpegQuality = {70, 101, 2}; }, [&] { return m.jpegQualityFactorNight; }, 50},
      {"jpeg day 100", [](C& c) { c.has_jpegQuality = true; c.jpegQuality = {100, 1, 2}; }, [&] { return m.jpegQualityFactorDay; }, 100},
      {"resize 3", [](C& c) { c.has_jpegQuality = true; c.jpegQuality = {70, 70, 3}; }, [&] { return m.ResizeMethod; }, 1},
      {"resize 2", [](C& c) { c.has_jpegQuality = true; c.jpegQuality = {70, 70, 2}; }, [&] { return m.ResizeMethod; }, 2},
      {"temperatureUnit 2", [](C& c) { c.temperatureUnit = 2; }, [&] { return m.temperatureUnit; }, 0},
      {"minFree 0", [](C& c) { c.minFreeSpaceSDCard = 0; }, [&] { return m.minFreeSpaceSDCard; }, 100},
      {"minFree 2^31", [](C& c) { c.minFreeSpaceSDCard = 0x80000000u; }, [&] { return m.minFreeSpaceSDCard; }, 100},
      {"warn duration 0", [](C& c) { c.warningLEDConfig.durationController.duration = 0; }, [&] { return m.warningLed.duration; }, 15},
      {"warn duration 2^31", [](C& c) { c.warningLEDConfig.durationController.duration = 0x80000000u; }, [&] { return m.warningLed.duration; }, 15},
      {"warn mtm 0", [](C& c) { c.warningLEDConfig.durationController.maxTimeMultiplicator = 0; }, [&] { return m.warningLed.maxTimeMultiplicator; }, 5},
      {"warn mtm 2^31", [](C& c) { c.warningLEDConfig.durationController.maxTimeMultiplicator = 0x80000000u; }, [&] { return m.warningLed.maxTimeMultiplicator; }, 5},
      {"warn pattern 2", [](C& c) { c.warningLEDConfig.pattern = 2; }, [&] { return m.warningLed.pattern; }, 0},
      {"warn pattern 1", [](C& c) { c.warningLEDConfig.pattern = 1; }, [&] { return m.warningLed.pattern; }, 1},
      {"warn closing 3", [](C& c) { c.warningLEDConfig.closingMechanism = 3; }, [&] { return m.warningLed.closingMechanism; }, 0},
      {"wdLEDStatus 7", [](C& c) { c.wdLEDStatus = 7; }, [&] { return m.wdLEDStatus; }, 1},
      {"sync hour 24", [](C& c) { c.syncTime.hour = 24; }, [&] { return static_cast<int>(pSysInfo->syncTime.hour.load()); }, 0},
      {"sync minute 60", [](C& c) { c.syncTime.minute = 60; }, [&] { return static_cast<int>(pSysInfo->syncTime.minute.load()); }, 0},
      {"instantMode 2", [](C& c) { c.instantModeActive = 2; }, [&] { return pSysInfo->instantModeActive.load(); }, 0},
      {"instantMode 1", [](C& c) { c.instantModeActive = 1; }, [&] { return pSysInfo->instantModeActive.load(); }, 1},
  };
  for (const ClampRow& r : rows) {
    SCOPED_TRACE(r.name);
    zel_GetCameraConfigurationResponse c = base_config();
    r.set(c);
    // Called directly on the test's thread, without the serial line, so the records are complete
    // when it returns and no waiting is needed.
    modem_apply_camera_config(c);
    EXPECT_EQ(r.stored(), r.expected);
    // What was saved is what the store reads back, key for key.
    auto back = std::make_unique<SysInfo>();
    // The file is verified before it is parsed into a separate SysInfo, so that the comparison
    // sees what the file holds and not the live record.
    ASSERT_EQ(config_file_verify(0), 0);
    ASSERT_EQ(config_file_parse(0, *back), 0);
    ConfigValues saved{};
    {
      SemLock l(config_sem);
      saved = config_values_from(*pSysInfo, m, 1);
    }
    ConfigValues parsed = config_values_from(*back, ModemCameraConfig{}, 0);
    for (int k = 0; k < kConfigNumbers; ++k) {
      // These three are not part of the configuration under test; elsewhere in these tests they
      // are set by the model and the format messages.
      if (k == CFG_KEST_MODEL || k == CFG_VALIDATION_ACTIVE || k == CFG_SDFORMAT_ACTIVE) continue;
      EXPECT_EQ(parsed.number[k], saved.number[k]) << config_key_table[k].name;
      // The stored number must also pass the store's own range check. If a clamp let through more
      // than the key table allows, a value accepted from the Modem would not count as valid in the
      // store.
      EXPECT_TRUE(config_value_ok(static_cast<ConfigKey>(k), saved.number[k])) << config_key_table[k].name;
    }
  }
}

TEST_F(ModemLink, WithoutJpegQualityTheCurrentQualitiesAndResizeStay) {
  // 61, 42 and 2 differ from the fallbacks 50, 50 and 1, so a clamp applied to the absent block
  // would change them and be seen.
  pSysInfo->jpeg_quality_day = 61;
  pSysInfo->jpeg_quality_night = 42;
  pModemCameraConfig->ResizeMethod = 2;
  modem_apply_camera_config(base_config());
  EXPECT_EQ(pModemCameraConfig->jpegQualityFactorDay, 61);
  EXPECT_EQ(pModemCameraConfig->jpegQualityFactorNight, 42);
  EXPECT_EQ(pModemCameraConfig->ResizeMethod, 2);
}

TEST_F(ModemLink, SchedulesAreClampedFieldByField) {
  zel_GetCameraConfigurationResponse c = base_config();
  c.detectionSchedule_count = 2;
  // The day 9 and the start 25:61 are out of range and become 0 and 00:00, while the valid end
  // 23:59 of the same entry stays. A bad field neither drops the entry nor touches its neighbours.
  c.detectionSchedule[0] = {9, {25, 61}, {23, 59}};
  // The limits themselves: day 7 and 23:59 are kept, whereas hour 24 and minute 60 each become 0.
  c.detectionSchedule[1] = {7, {23, 59}, {24, 60}};
  c.instantSchedule_count = 1;
  c.instantSchedule[0] = {3, {1, 2}, {3, 4}};
  c.batteryProtections_count = 1;
  c.batteryProtections[0] = {2, true, 10, 90, 1};
  c.pauseCameraConfig = {1700000000, 3600};
  modem_apply_camera_config(c);
  const Schedule& d = pSysInfo->detectionSchedule;
  ASSERT_EQ(d.count, 2);
  EXPECT_EQ(d.entries[0].day, 0u);
  EXPECT_EQ(d.entries[0].start_hour, 0u);
  EXPECT_EQ(d.entries[0].start_minute, 0u);
  EXPECT_EQ(d.entries[0].end_hour, 23u);
  EXPECT_EQ(d.entries[0].end_minute, 59u);
  EXPECT_EQ(d.entries[1].day, 7u);
  EXPECT_EQ(d.entries[1].end_hour, 0u);
  EXPECT_EQ(d.entries[1].end_minute, 0u);
  ASSERT_EQ(pSysInfo->instantSchedule.count, 1);
  EXPECT_EQ(pSysInfo->instantSchedule.entries[0].end_minute, 4u);
  ASSERT_EQ(pSysInfo->batteryProtections.count, 1);
  EXPECT_EQ(pSysInfo->batteryProtections.entries[0].high, 90u);
  EXPECT_EQ(pSysInfo->pauseCameraConfig.epoch.load(), 1700000000);
  EXPECT_EQ(pSysInfo->pauseCameraConfig.duration.load(), 3600u);
}

TEST_F(ModemLink, ConfigurationWritesTheBootTagsInOrderAndAnswers) {
  // The configuration message does not carry the model, so the 4 in the kest_model tag below can
  // come only from this record.
  pSysInfo->kest_model = 4;
  zel_Modem2ISP m = member(zel_Modem2ISP_get_camera_configuration_response_tag);
  m.payload.get_camera_configuration_response = base_config();
  // Out of range on purpose: the warn_pattern tag must show the clamped 0, not the 2 that was
  // sent.
  m.payload.get_camera_configuration_response.warningLEDConfig.pattern = 2;
  ASSERT_TRUE(modem.send(m));
  // Waiting for the event first means that the calls and files below are read after the link has
  // worked through the configuration.
  QueueMessage e = event();
  EXPECT_EQ(e.code, EVENT_MODEM_RESPONSE);
  EXPECT_EQ(e.response_id, MODEM_RESP_GET_CAMERA_CONFIGURATION);
  // Comparing the whole text checks the order and the number of the calls as well as their values;
  // an extra, repeated or swapped call fails.
  EXPECT_EQ(bootkeep_calls(),
            "--set tovi cap_mode 1\n"
            "--set warn_led warn_active 1\n"
            "--set warn_led warn_duration 20\n"
            "--set warn_led warn_mtm 3\n"
            "--set warn_led warn_pattern 0\n"
            "--set warn_led warn_closemech 2\n"
            "--set tovi tovi_glow 1\n"
            "--set tovi multishot 2\n"
            "--set tovi time_format 1\n"
            "--set tovi kest_model 4\n"
            "--set tovi quality_mode 0\n");
  std::string cfg = testsupport::read_file(dr.path("/config/cam.cfg"));
  EXPECT_NE(cfg.find("timelapse_delay=600\n"), std::string::npos);
  // The base configuration's 20 after the clamp, so the file holds the corrected value and not the
  // one received.
  EXPECT_NE(cfg.find("video_length=15\n"), std::string::npos);
  // The backup must be the same text as the main file, byte for byte.
  EXPECT_EQ(testsupport::read_file(dr.path("/config/cam_backup.cfg")), cfg);
  EXPECT_NE(log().find("Config: Successfully created config files with new value"), std::string::npos);
}

}  // namespace
