// The card's roads, whole wakes through scripts/run-sim: the card lent to
// the Modem for a synchronisation and taken back with nothing lost, and
// detection wakes with a full, a read-only and a removed card, each ending
// in one capture error with no photo left half-written and the camera
// asleep. Checked from what the world kept, beside run-sim's own verdict.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/test_support.h"
#include "tests/system/run_sim.h"

namespace {

namespace fs = std::filesystem;
using camhubtest::count;
using camhubtest::grep;
using camhubtest::lines_of;
using testsupport::read_file;

struct Wake {
  int status = -1;
  std::string world, output, app_log, transcript, journal;
};

class CardRoad : public ::testing::Test {
 protected:
  Wake run(const std::vector<std::string>& args, int limit_s = 300) {
    Wake r;
    r.world = root_.path("/world");
    testsupport::remove_tree(r.world);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--speed", "5", "--seconds", "240"});
    systest::RunSim run = systest::run_sim(all, r.world, root_.path("/run-sim.out"), limit_s);
    r.status = run.status;
    r.output = run.output;
    r.app_log = read_file(r.world + "/isp/tmp/app.log");
    r.transcript = read_file(r.world + "/mcu/transcript");
    r.journal = read_file(r.world + "/card/journal");
    return r;
  }
  std::string tag(const Wake& r, const std::string& name) {
    return systest::boot_tag(r.world, name, root_.path("/tag.out"));
  }
  // Media files on the card ("p1/DCIM/100DSCIM/PICT0001.JPG"), hidden
  // temporaries included.
  static std::vector<std::string> media(const Wake& r) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(r.world + "/card/p1", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), r.world + "/card", ec).string();
      if (it->is_regular_file() && (rel.find("/DCIM/") != std::string::npos || rel.find("/TRANSMIT/") != std::string::npos))
        out.push_back(rel);
    }
    for (auto it = fs::recursive_directory_iterator(r.world + "/card/p2", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), r.world + "/card", ec).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // One power-on, then ready-to-sleep and the power cut.
  static void ended_asleep(const Wake& r) {
    const auto t = lines_of(r.transcript);
    EXPECT_EQ(grep(t, "note power on").size(), 1u) << r.transcript;
    EXPECT_EQ(grep(t, "note power off").size(), 1u) << r.transcript;
    EXPECT_TRUE(camhubtest::in_order(t, {"rx 101 zel_ISP2MCU_isp_ready_to_sleep_request_tag",
                                         "note power off (ready to sleep)"}))
        << r.transcript;
  }

  testsupport::TempDeviceRoot root_;
};

struct CardCase {
  std::vector<std::string> args;
  const char* check_line;    // what the card check logged (ERR), or none
  const char* capture_line;  // the capture's error (PHOTO_AV ERR)
  std::vector<std::string> media_after;
  std::vector<std::string> cleaned;  // what the power-down's clean-up deleted, in order
};

std::vector<std::string> earlier_photos(int from, int to) {
  std::vector<std::string> out;
  for (const char* kind : {"HD", "PICT"}) {
    for (int n = from; n <= to; ++n) {
      char name[64];
      std::snprintf(name, sizeof name, "p1/DCIM/100DSCIM/%s%04d.JPG", kind, n);
      out.push_back(name);
    }
  }
  return out;
}

// A card the capture cannot use: one capture error (the MCU told before the
// ready-to-sleep, the capture-error mark for the next boot), no file of the
// wake's photos on the card, the camera asleep. The full card (eight earlier
// photos, no free byte) fails the photo's write; after the capture the
// power-down deletes the oldest earlier photo, which frees enough.
TEST_F(CardRoad, UnusableCardsEndInOneCaptureErrorAndSleep) {
  const CardCase cases[] = {
      {{"card-full"},
       nullptr,
       "PIR/TIMELAPSE: photo imgfinish failed",
       earlier_photos(2, 8),
       {"File removed successfully : /sdcard/primary/DCIM/100DSCIM/PICT0001.JPG",
        "File removed successfully : /sdcard/primary/DCIM/100DSCIM/HD0001.JPG"}},
      {{"detection", "--card", "read-only"},
       "SD_CONF : ERR : ERROR : SD CARD IS READ ONLY:",
       "Bottom half: sdcard not mounted",
       {},
       {}},
      {{"card-removed"}, "SD_CONF : ERR : ERROR : SD-CARD NOT INSERTED", "Bottom half: sdcard not mounted", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Wake r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "  FAIL "), 0u) << r.output;
    // The timeline tells a failed finishing from a finished file, and counts
    // none of the errors these roads bring about as unexpected.
    for (const std::string& l : lines_of(r.output)) {
      EXPECT_FALSE(l.size() > 9 && l.compare(l.size() - 9, 9, " finished") == 0) << l;
    }
    if (c.args.back() == std::string("card-full"))
      EXPECT_EQ(count(r.output, "Z  file 1 finishing failed"), 1u) << r.output;
    EXPECT_NE(r.output.find("\nunexpected ERR lines: 0 "), std::string::npos) << r.output;
    ended_asleep(r);
    const auto lines = lines_of(r.app_log);
    const std::string capture_err = std::string("PHOTO_AV : ERR : ") + c.capture_line;
    EXPECT_EQ(grep(lines, "Sending EVENT_CAP_ERROR").size(), 1u) << r.app_log;
    EXPECT_GE(grep(lines, capture_err).size(), 1u) << r.app_log;
    EXPECT_EQ(grep(lines, "EVENT_CAP_DONE").size(), 0u);
    if (c.check_line != nullptr) {
      EXPECT_TRUE(camhubtest::in_order(lines, {c.check_line, capture_err})) << r.app_log;
      EXPECT_EQ(grep(lines, "SD-card mounted correctly").size(), 0u) << "the card never counted as ready";
    }
    EXPECT_EQ(media(r), c.media_after);
    std::vector<std::string> order = {capture_err};
    order.insert(order.end(), c.cleaned.begin(), c.cleaned.end());
    order.push_back("ISP to MCU - MCU_REQ_SET_ISP_READY_TO_SLEEP");
    EXPECT_TRUE(camhubtest::in_order(lines, order)) << r.app_log;
    EXPECT_EQ(grep(lines, "File removed successfully").size(), c.cleaned.size()) << r.app_log;
    EXPECT_TRUE(camhubtest::in_order(lines_of(r.transcript), {"rx 103 zel_ISP2MCU_watchdog_notification_request_tag",
                                                               "rx 101 zel_ISP2MCU_isp_ready_to_sleep_request_tag"}))
        << r.transcript;
    EXPECT_EQ(tag(r, "cap_error_reboot"), "Token=tovi Param=cap_error_reboot Value=1\n");
    EXPECT_EQ(count(r.journal, "VIOLATION"), 0u) << r.journal;
  }
}

// A synchronisation borrows the card: partition 1 goes to the Modem once,
// uplinkd mounts it and uploads the transmit copies, the card comes back,
// camhub mounts it again (its log archive lands on it) before the
// power-down unmounts it, and nothing on it is lost.
TEST_F(CardRoad, CardLentToTheModemComesBackWithNothingLost) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a world sync outlasts its bounds under TSan";
#endif
  Wake r = run({"card-lent"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(count(r.output, "  FAIL "), 0u) << r.output;
  ended_asleep(r);
  const auto j = lines_of(r.journal);
  EXPECT_EQ(grep(j, "gadget: partition 1 lent to the Modem").size(), 1u) << r.journal;
  EXPECT_EQ(grep(j, "gadget: partition 1 taken back").size(), 1u) << r.journal;
  EXPECT_TRUE(camhubtest::in_order(j, {"gadget: partition 1 lent to the Modem", "gadget: partition 1 taken back",
                                       "mount -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary",
                                       "cp /tmp/app.log /sdcard/primary/logs/app_0001.log", "umount -f /sdcard/primary"}))
      << r.journal;
  EXPECT_EQ(count(r.journal, "VIOLATION"), 0u) << r.journal;
  EXPECT_TRUE(camhubtest::in_order(lines_of(r.app_log),
                                   {"USB MOUNTED TO MODEM", "USB UNMOUNTED FROM MODEM", "to STATE_POWERDOWN"}))
      << r.app_log;
  EXPECT_NE(read_file(r.world + "/card/p1/logs/app_0001.log").find("USB UNMOUNTED FROM MODEM"), std::string::npos);
  const std::string modem = read_file(r.world + "/logs/uplinkd.log");
  EXPECT_TRUE(camhubtest::in_order(lines_of(modem), {"SDCard mounted successfully", "File transfer succeeded",
                                                     "Event: Unmounting SD"}))
      << modem;
  // The two earlier photos as they were; this wake's three in DCIM (with
  // the media password the camera has), their transmit copies in the cloud
  // (and gone from the card).
  for (const auto& f : earlier_photos(1, 2)) {
    EXPECT_EQ(fs::file_size(r.world + "/card/" + f), 64u * 1024 / 4 * (f.find("/HD") != std::string::npos ? 3 : 1)) << f;
  }
  for (int n = 3; n <= 5; ++n) {
    const std::string name = "PICT000" + std::to_string(n) + ".JPG";
    EXPECT_GT(read_file(r.world + "/card/p1/DCIM/100DSCIM/" + name).size(), 1000u) << name;  // encrypted
    EXPECT_EQ(read_file(r.world + "/cloud/uploads/" + name).rfind("\xFF\xD8\xFF", 0), 0u) << name;
    EXPECT_FALSE(testsupport::file_exists(r.world + "/card/p1/TRANSMIT/" + name)) << name;
  }
}

}  // namespace
