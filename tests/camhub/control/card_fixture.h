// A camhub control test over the simulated card: fresh records (all zero
// but the state and the signal), module state, LEDs and the MCU queue.
#pragma once

#include <fcntl.h>
#include <mqueue.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/leds.h"
#include "camhub/control/queues.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "platform/ipc.h"
#include "tests/sim/card/card_world.h"

// A card whose primary partition holds 5 MiB, for copies that do not fit.
inline simcard::CardOptions small_primary_card() {
  simcard::CardOptions o;
  o.capacity_mb = 1030;
  return o;
}

// A power cut in the middle of card work. The card's file programs
// (`programs`, stand-ins of the card) are wrapped so that each call is one
// step; from the step `arm` names on, power is off: that call and every later
// one does nothing and fails. What a cut loses follows the card's cache:
// files written since the last completed "sync" are gone (lose()), and
// deletions are kept (the worst case). The wrappers replace the stand-ins in
// the world's programs for the life of the object.
class PowerCut {
 public:
  PowerCut(const testsupport::CardWorld& w, const std::vector<std::string>& programs) : w_(w) {
    dir_ = w.world + "/powercut";
    const std::string bin = dir_ + "/bin";
    ok_ = ::mkdir(dir_.c_str(), 0755) == 0 && ::mkdir(bin.c_str(), 0755) == 0;
    const std::string real = absolute(testsupport::build_path("sim/card/bin"));
    const std::string s = dir_;
    for (const std::string& prog : programs) {
      std::string text = "#!/bin/sh\nS='" + s + "'\nT=/usr/bin:/bin\n"
                         "[ -e \"$S/cut\" ] && exit 1\n"
                         "n=$(( $(PATH=$T cat \"$S/steps\") + 1 ))\necho $n > \"$S/steps\"\n"
                         "if [ \"$n\" -ge \"$(PATH=$T cat \"$S/cut_at\")\" ]; then : > \"$S/cut\"; exit 1; fi\n"
                         // The stand-in finds the host's program on PATH: not this wrapper.
                         "PATH=$T '" + real + "/" + prog + "' \"$@\"\nrc=$?\n";
      if (prog == "sync") text += "[ $rc -eq 0 ] && " + snapshot_command() + "\n";
      text += "exit $rc\n";
      const std::string path = bin + "/" + prog;
      ok_ = ok_ && testsupport::write_file(path, text) && ::chmod(path.c_str(), 0755) == 0;
    }
    ok_ = ok_ && testsupport::lay_out_world_bin(w.isp.root(), {bin});
  }
  ~PowerCut() { testsupport::lay_out_world_bin(w_.isp.root(), {testsupport::build_path("sim/card/bin")}); }
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  bool ok() const { return ok_; }
  // Power fails at call `step` (counted from 1; a large number: never).
  // What the card holds now counts as synced.
  void arm(int step) {
    ::unlink((dir_ + "/cut").c_str());
    testsupport::write_file(dir_ + "/steps", "0\n");
    testsupport::write_file(dir_ + "/cut_at", std::to_string(step) + "\n");
    std::system(snapshot_command().c_str());
  }
  bool cut() const { return testsupport::file_exists(dir_ + "/cut"); }
  int steps() const { return std::atoi(testsupport::read_file(dir_ + "/steps").c_str()); }
  // Removes what the cut lost: files not on the card as they were at the
  // last sync (new, or changed since).
  void lose() {
    std::set<std::string> synced;
    std::istringstream in(testsupport::read_file(dir_ + "/synced"));
    for (std::string l; std::getline(in, l);) synced.insert(l);
    std::string now;
    platform::SpawnOptions o;
    o.out = &now;
    platform::spawn_argv({"/bin/sh", "-c", listing_command()}, o);
    std::istringstream cur(now);
    for (std::string l; std::getline(cur, l);) {
      if (synced.count(l) == 0) ::unlink(l.substr(l.find("  ") + 2).c_str());
    }
  }

 private:
  std::string listing_command() const {
    return "PATH=/usr/bin:/bin find '" + w_.part(1) + "' '" + w_.part(2) +
           "' -type f -exec md5sum {} + 2>/dev/null | PATH=/usr/bin:/bin sort";
  }
  std::string snapshot_command() const { return listing_command() + " > '" + dir_ + "/synced'"; }
  static std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
    return std::string(cwd) + "/" + p;
  }

  const testsupport::CardWorld& w_;
  std::string dir_;
  bool ok_ = false;
};

class CardTest : public ::testing::Test {
 protected:
  explicit CardTest(const simcard::CardOptions& opt = {}) : w_(opt) {}

  void SetUp() override {
    ASSERT_TRUE(w_.ok);
    app_log_close();
    // Every field at its start, whatever ran before in this process.
    ASSERT_EQ(records_reset(), 0);
    rt->state = STATE_SYNC;
    pSysInfo->signal_strength = 3;
    pSysInfo->min_free_space_sdcard = 100;
    sd_module_reset();
    leds_init();
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = sizeof(QueueMessage);
    mq_ = mq_open(platform::ipc_name("/mcu_manager_queue").c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    if (mq_ == static_cast<mqd_t>(-1)) mq_errno_ = errno;
    mcu_queue_fd = mq_;  // where status-LED requests go
  }

  void TearDown() override {
    mcu_queue_fd = static_cast<mqd_t>(-1);
    if (mq_ != static_cast<mqd_t>(-1)) mq_close(mq_);
    // Unlinked here: the queue would outlive the test otherwise.
    mq_unlink(platform::ipc_name("/mcu_manager_queue").c_str());
    app_log_close();
  }

  // Mounts the card's partitions as the boot does.
  void mount_both() {
    ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
    ASSERT_EQ(w_.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  }

  // Status-LED requests posted since the last call: "51 ON".
  std::vector<std::string> mcu_requests() {
    std::vector<std::string> out;
    EXPECT_NE(mq_, static_cast<mqd_t>(-1)) << "MCU queue: " << std::strerror(mq_errno_);
    QueueMessage m{};
    while (mq_receive(mq_, reinterpret_cast<char*>(&m), sizeof m, nullptr) == sizeof m) {
      out.push_back(std::to_string(m.request_id) + " " + m.payload);
    }
    return out;
  }

  bool journal_has(const std::string& line) {
    auto j = simcard::journal(w_.card);
    return std::find(j.begin(), j.end(), line) != j.end();
  }

  int journal_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : simcard::journal(w_.card)) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::CardWorld w_;
  mqd_t mq_ = static_cast<mqd_t>(-1);
  int mq_errno_ = 0;
};
