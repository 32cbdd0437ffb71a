#include "camhub/control/sd_card.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camhub/control/device_services.h"
#include "camhub/control/reboot_log.h"
#include "tests/camhub/control/card_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

class SdCheck : public CardTest {};

// Lends partition 1 the way the hand-over does.
void lend(testsupport::CardWorld& w) {
  // Unmounted first, since device and modem must not both have the file system in use. The result
  // is ignored because some callers never mounted the partition.
  w.sh("umount @/sdcard/primary");
  ASSERT_TRUE(write_file(w.dev("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file"), w.dev("/dev/mmcblk0p1") + "\n"));
  ASSERT_TRUE(write_file(w.dev("/sys/class/android_usb/android0/enable"), "1\n"));
  // The card code learns of the lending from this flag; the two files above make it visible to the
  // simulated USB side. Both are needed for a consistent state.
  rt->sd_with_modem = 1;
  ASSERT_EQ(simcard::gadget_sync(w.card), 1);
}

TEST_F(SdCheck, DecisionTable) {
  // The mount and umount commands a check runs, in order.
  const std::string u1 = "umount /sdcard/primary", u2 = "umount /sdcard/secondary",
                    m1 = "mount -t vfat -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary",
                    m2 = "mount -t vfat -o noatime -o usefree /dev/mmcblk0p2 /sdcard/secondary";
  const std::vector<std::string> none, both = {u1, u2, m1, m2};
  struct Row {
    const char* what;
    int partitions;  // 1 or 2
    bool lent, mount_p1, mount_p2, pin_removed, read_only, blank;
    int result;
    std::vector<std::string> mounts;
  };
  const Row rows[] = {
      {"two partitions mounted", 2, false, true, true, false, false, false, SD_READY, none},
      {"primary not mounted: remounted", 2, false, false, true, false, false, false, SD_READY, both},
      {"lent, secondary mounted", 2, true, false, true, false, false, false, SD_READY, none},
      {"lent, secondary not mounted: secondary alone remounted", 2, true, false, false, false, false, false, SD_READY,
       {u2, m2}},
      {"one partition lent", 1, true, false, false, false, false, false, SD_PARTITION_UNAVAILABLE, none},
      {"one partition mounted", 1, false, true, false, false, false, false, SD_READY, none},
      {"card detect says no card, partitions still listed", 2, false, true, true, true, false, false, SD_NOT_INSERTED,
       {u2, u1}},
      {"read-only card", 2, false, true, true, false, true, false, SD_ERROR, none},
      {"read-only card not yet mounted: mounted read-only", 2, false, false, false, false, true, false, SD_ERROR, both},
      {"one read-only partition not yet mounted", 1, false, false, false, false, true, false, SD_ERROR, {u1, m1}},
      {"not formatted", 2, false, false, false, false, false, true, SD_ERROR, both},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    simcard::CardOptions opt;
    opt.partitions = r.partitions;
    opt.formatted = !r.blank;
    testsupport::CardWorld w(opt);
    ASSERT_TRUE(w.ok);
    rt->sd_with_modem = 0;
    rt->state = STATE_CAPTURETEST;
    leds_init();
    if (r.mount_p1) { ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0); }
    if (r.mount_p2) { ASSERT_EQ(w.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0); }
    if (r.read_only) { ASSERT_EQ(simcard::set_read_only(w.card, true, true), 0); }
    if (r.lent) lend(w);
    if (r.pin_removed) { ASSERT_TRUE(write_file(w.dev("/sys/class/gpio/gpio43/value"), "1\n")); }
    simcard::clear_journal(w.card);

    EXPECT_EQ(sd_check(), r.result);
    // A ready card is left mounted as it is: captures may be writing to it.
    std::vector<std::string> mounts;
    for (const auto& l : simcard::journal(w.card)) {
      if (l.rfind("umount ", 0) == 0 || l.rfind("mount ", 0) == 0) mounts.push_back(l);
    }
    EXPECT_EQ(mounts, r.mounts);
    EXPECT_EQ(rt->sd_state.load(), r.result);
    EXPECT_EQ(pSysInfo->sd_status.load(), r.result);
    // CAPTURETEST shows the result on the SD LEDs.
    if (r.result == SD_READY || r.result == SD_PARTITION_UNAVAILABLE) {
      EXPECT_EQ(sd_ok_led.mode.load(), LED_ON);
      EXPECT_EQ(sd_error_led.mode.load(), LED_OFF);
    } else {
      EXPECT_EQ(sd_error_led.mode.load(), LED_BLINK);
      EXPECT_EQ(sd_ok_led.mode.load(), LED_OFF);
    }
    // Partition 1 is never mounted or checked while lent.
    EXPECT_TRUE(simcard::violations(w.card).empty());
    if (r.lent) {
      for (const auto& l : simcard::journal(w.card)) { EXPECT_EQ(l.find("mount -t vfat -o noatime -o usefree /dev/mmcblk0p1"), std::string::npos) << l; }
    }
    if (r.pin_removed) {
      simcard::CardState st;
      ASSERT_EQ(simcard::load(w.card, &st), 0);
      EXPECT_TRUE(st.mounts.empty());
    }
    rt->sd_with_modem = 0;
  }
}

TEST_F(SdCheck, QuietCheckLeavesTheLedsAndFirstbootTurnsTheStatusRed) {
  rt->state = STATE_FIRSTBOOT;
  ASSERT_EQ(simcard::remove(w_.card), 0);
  // In quiet mode the result is still returned, but neither the LED nor the MCU hears of it. The
  // same check is repeated with the flag cleared to show the difference.
  sd_init_quiet = 1;
  EXPECT_EQ(sd_check(), SD_NOT_INSERTED);
  EXPECT_EQ(sd_error_led.mode.load(), LED_OFF);
  EXPECT_TRUE(mcu_requests().empty());
  sd_init_quiet = 0;
  EXPECT_EQ(sd_check(), SD_NOT_INSERTED);
  EXPECT_EQ(sd_error_led.mode.load(), LED_BLINK);
  // Reading the requests also drains them, so the empty list after the next check proves that no
  // second request was sent.
  EXPECT_EQ(mcu_requests(), std::vector<std::string>{"51 ON"});
  // A second error sends nothing more.
  EXPECT_EQ(sd_check(), SD_NOT_INSERTED);
  EXPECT_TRUE(mcu_requests().empty());
}

TEST_F(SdCheck, InitCreatesTheFoldersOncePerBoot) {
  EXPECT_EQ(sd_init(), SD_READY);
  for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/primary/TRANSMIT", "/sdcard/secondary/DCIM",
                        "/sdcard/secondary/TRANSMIT"}) {
    EXPECT_TRUE(file_exists(w_.dev(d))) << d;
  }
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM")));
  simcard::clear_journal(w_.card);
  // The second call returns 0 and mounts nothing. The journal was cleared just before, so a count
  // of zero covers this call alone.
  EXPECT_EQ(sd_init(), 0);
  EXPECT_EQ(journal_count("mount -t vfat"), 0);
}

// Reboot-log lines written while the card was away reach the card once the
// service has mounted it; later lines go straight to the card. (The
// simulated card is not listed in "/proc/mounts": only the service knows.)
TEST_F(SdCheck, RebootLogMovesToTheCardWhenItIsMounted) {
  // The log prints local time. In UTC, 1700000000 is 2023/11/14 22:13:20, which the expected text
  // relies on.
  setenv("TZ", "UTC", 1);
  tzset();
  reboot_log_card_mounted = [] { return is_mounted("/sdcard/primary"); };  // as before any card check
  ASSERT_TRUE(write_file(w_.dev("/proc/mounts"), "rootfs / rootfs rw 0 0\n"));
  // The placeholder brings the directory into being, so the log has somewhere to write.
  ASSERT_TRUE(write_file(w_.dev("/tmp/.keep"), ""));
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_ISP, REBOOT_WDM_TRIGGERED, 1700000000), 0);  // no /config: /tmp
  // From here /config is listed as mounted, so the second line goes there while the first stays in
  // /tmp. That leaves two files to be merged.
  ASSERT_TRUE(write_file(w_.dev("/proc/mounts"), "rootfs / rootfs rw 0 0\n/dev/mtdblock6 /config jffs2 rw 0 0\n"));
  ASSERT_TRUE(write_file(w_.dev("/config/.keep"), ""));
  ASSERT_EQ(reboot_log_write(REBOOT_SRC_MCU, REBOOT_UPTIME_WATCHDOG, 1700000060), 0);
  ASSERT_TRUE(file_exists(w_.dev("/tmp/reboot_log.txt")));
  ASSERT_TRUE(file_exists(w_.dev("/config/reboot_log.txt")));
  EXPECT_FALSE(file_exists(w_.part(1, "reboot_log.txt")));

  EXPECT_EQ(sd_init(), SD_READY);  // mounts both partitions
  // The newest line comes first: the one from /config at 22:14:20 precedes the one from /tmp at
  // 22:13:20. Both source files must then be gone, or their lines would be carried over again.
  EXPECT_EQ(read_file(w_.part(1, "reboot_log.txt")),
            "[2023/11/14 22:14:20] - MCU - uptime watchdog\n[2023/11/14 22:13:20] - ISP - wdm triggered\n");
  EXPECT_FALSE(file_exists(w_.dev("/config/reboot_log.txt")));
  EXPECT_FALSE(file_exists(w_.dev("/tmp/reboot_log.txt")));

  ASSERT_EQ(reboot_log_write(REBOOT_SRC_MODEM, REBOOT_SYNC_TIMEOUT, 1700000120), 0);
  EXPECT_NE(read_file(w_.part(1, "reboot_log.txt")).find("[2023/11/14 22:15:20] - Modem - sync timeout\n"),
            std::string::npos);
  EXPECT_FALSE(file_exists(w_.dev("/config/reboot_log.txt")));
}

class SdRepair : public CardTest {};

TEST_F(SdRepair, DirtyPartitionsAreRepairedAndAFailedRepairIsAFailure) {
  mount_both();
  ASSERT_EQ(simcard::set_dirty(w_.card, 1, true), 0);
  ASSERT_EQ(simcard::set_dirty(w_.card, 2, true), 0);
  // The repair of partition 2 ends with exit code 8, so partition 1 can succeed while partition 2
  // stays marked dirty. The done flag is set in spite of that failure.
  ASSERT_EQ(simcard::add_fault(w_.card, "fsck.fat", "mmcblk0p2", 8), 0);
  // The dirty check depends on a known card size, so this confirms that the simulated kernel log
  // supplies one.
  EXPECT_EQ(sd_card_size_gb(), 32);
  sd_dirty_check_repair();
  EXPECT_EQ(primary_dirty.load(), 0);
  EXPECT_EQ(secondary_dirty.load(), 1);
  EXPECT_EQ(dirty_check_done.load(), 1);
  EXPECT_TRUE(journal_has("fsck.fat -y /dev/mmcblk0p1"));
  // fsck.fat saves recovered clusters under names like this one; they must not stay on the card.
  EXPECT_FALSE(file_exists(w_.part(1, "FSCK0000.REC")));
  EXPECT_TRUE(simcard::violations(w_.card).empty());
  EXPECT_EQ(rt->fsck_running.load(), 0);
  // A check needs the partition unmounted, so this shows that it was mounted again afterwards.
  EXPECT_EQ(sd_primary_state(), SD_READY);
}

TEST_F(SdRepair, NoCheckOfALentOrStillMountedPartition) {
  mount_both();
  lend(w_);
  EXPECT_EQ(sd_fsck(1), -1);
  // Clears the first reason for refusal, so the next one comes from the failed unmount alone.
  // Checking a mounted file system could damage it, so sd_fsck must stop when umount fails.
  rt->sd_with_modem = 0;
  ASSERT_EQ(simcard::add_fault(w_.card, "umount", "secondary", 32), 0);
  EXPECT_EQ(sd_fsck(2), -1);
  EXPECT_EQ(journal_count("fsck.fat"), 0);
  EXPECT_TRUE(simcard::violations(w_.card).empty());
}

TEST_F(SdRepair, CardNameParsing) {
  // No card name in the kernel log: size 0, no dirty check.
  ASSERT_EQ(w_.sh("dmesg -C"), 0);
  EXPECT_EQ(sd_card_size_gb(), 0);
  // The size is taken from the card name, 256 in SC256G, not from the 238 GiB that the kernel
  // reports.
  ASSERT_TRUE(write_file(w_.dev("/var/sim/kmsg"), "[ 1.0] mmcblk0: mmc0:aaaa SC256G 238 GiB\n"));
  EXPECT_EQ(sd_card_size_gb(), 256);
  // The size is known now, but no partition was marked dirty, so no check may run.
  sd_dirty_check_repair();
  EXPECT_EQ(journal_count("fsck"), 0);
}

class SdHandOver : public CardTest {};

TEST_F(SdHandOver, ExportShowsTheCardToTheModemAndReclaimTakesItBack) {
  mount_both();
  ASSERT_TRUE(write_file(w_.dev("/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG"), "jpeg"));
  EXPECT_EQ(usb_gadget_identity(), 0);
  EXPECT_EQ(testsupport::read_file(w_.dev("/sys/class/android_usb/android0/idVendor")), "0x18d1\n");
  ASSERT_EQ(sd_export_to_modem(), 0);
  // The export does not set the flag itself in this test; the caller does so once the export has
  // succeeded, and clears it after the reclaim.
  rt->sd_with_modem = 1;
  ASSERT_EQ(simcard::gadget_sync(w_.card), 1);
  EXPECT_TRUE(file_exists(w_.modem + "/media/sdcard/DCIM/100DSCIM/PICT0001.JPG"));
  // The state of the primary partition and the result for the card differ here: the first is
  // unavailable while the card as a whole remains usable.
  EXPECT_EQ(sd_primary_state(), SD_PARTITION_UNAVAILABLE);
  EXPECT_EQ(sd_check(), SD_READY);  // the secondary partition takes the captures

  EXPECT_EQ(sd_reclaim_from_modem(), 0);
  rt->sd_with_modem = 0;
  // Lets the simulation look at the gadget files again; 0 means that the modem no longer sees a
  // card.
  EXPECT_EQ(simcard::gadget_sync(w_.card), 0);
  EXPECT_FALSE(file_exists(w_.modem + "/media/sdcard"));
  EXPECT_EQ(sd_primary_state(), SD_READY);
  EXPECT_TRUE(file_exists(w_.dev("/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG")));
  EXPECT_TRUE(simcard::violations(w_.card).empty());
}

TEST_F(SdHandOver, ReclaimRetriesOnceAndRemountsAReadOnlyCard) {
  mount_both();
  lend(w_);
  // The last argument limits how often the fault strikes. With 1 the first mount fails and the
  // retry works, so the journal shows two attempts.
  ASSERT_EQ(simcard::add_fault(w_.card, "mount", "-o noatime -o usefree /dev/mmcblk0p1", 32, 1), 0);
  EXPECT_EQ(sd_reclaim_from_modem(), 0);
  EXPECT_EQ(journal_count("mount -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary"), 2);

  lend(w_);
  // Two failures use up the first try and the single retry, so the reclaim gives up with -1. The
  // fault is then spent and does not disturb the next step.
  ASSERT_EQ(simcard::add_fault(w_.card, "mount", "-o noatime -o usefree /dev/mmcblk0p1", 32, 2), 0);
  EXPECT_EQ(sd_reclaim_from_modem(), -1);

  ASSERT_EQ(simcard::set_read_only(w_.card, true, false), 0);
  EXPECT_EQ(sd_reclaim_from_modem(), 0);
  // The first mount of a reclaim carries no file system type, so the command with -t vfat can be
  // told apart as the additional remount.
  EXPECT_TRUE(journal_has("mount -t vfat -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary"));
}

// Fills a small card with three numbered items: photo 1 with its HD and TRANSMIT files (26 MiB),
// video 2 with three thumbnails (23 MiB) and photo 3 in the next folder (10 MiB). That makes 59
// MiB in use.
class SdCleanup : public CardTest {
 protected:
  // 1124 MiB card: a 99 MiB primary partition.
  static simcard::CardOptions small() {
    simcard::CardOptions o;
    o.capacity_mb = 1124;
    return o;
  }
  SdCleanup() : CardTest(small()) {}

  void SetUp() override {
    CardTest::SetUp();
    mount_both();
    // With about 40 MiB free, a demand of 50 already calls for a cleanup. A test that keeps this
    // value and gets 0 was therefore stopped by something other than enough room.
    pSysInfo->min_free_space_sdcard = 50;
    const std::string mb(1 << 20, 'm');
    // Writes mbytes whole MiB under the primary partition. A failed ASSERT leaves the lambda, not
    // SetUp.
    auto put = [&](const std::string& rel, int mbytes) {
      std::string data;
      for (int i = 0; i < mbytes; ++i) data += mb;
      ASSERT_TRUE(write_file(w_.dev("/sdcard/primary/" + rel), data));
    };
    put("DCIM/100DSCIM/PICT0001.JPG", 20);
    put("DCIM/100DSCIM/HD0001.JPG", 5);
    put("TRANSMIT/PICT0001.JPG", 1);
    put("DCIM/100DSCIM/VID0002.MP4", 20);
    for (int i = 1; i <= 3; ++i) put("TRANSMIT/VI0002_" + std::to_string(i) + ".JPG", 1);
    put("DCIM/101DSCIM/PICT0003.JPG", 10);
  }
};

TEST_F(SdCleanup, OldestMediaGoFirstUntilThereIsRoom) {
  // 59 MiB used, 40 free, 70 wanted: the photo of 100DSCIM goes, then the
  // video; 101DSCIM stays.
  pSysInfo->min_free_space_sdcard = 70;
  // The result counts items, not files. Photo 1 and its companions free 26 MiB, giving 66, still
  // under 70; video 2 adds 23, giving 89, and the cleanup stops.
  EXPECT_EQ(sd_cleanup_run(), 2);
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM/HD0001.JPG")));
  EXPECT_FALSE(file_exists(w_.part(1, "TRANSMIT/PICT0001.JPG")));
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM/VID0002.MP4")));
  EXPECT_FALSE(file_exists(w_.part(1, "TRANSMIT/VI0002_3.JPG")));
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/101DSCIM/PICT0003.JPG")));
  auto j = simcard::journal(w_.card);
  // Position of the first journal line that contains the text, or -1 if there is none. It is used
  // to compare the order of the deletions.
  auto at = [&](const std::string& needle) {
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (j[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(at("PICT0001.JPG"), at("VID0002.MP4"));
  EXPECT_GE(pSysInfo->primary_free_mb, 70);
  // Both flags must drop when the run ends, or the request would remain pending and the card would
  // look busy.
  EXPECT_EQ(rt->sd_cleanup_request.load(), 0);
  EXPECT_EQ(rt->sd_monitor_busy.load(), 0);

  // More room needed: the empty folder goes, then the next photo.
  pSysInfo->min_free_space_sdcard = 95;
  EXPECT_EQ(sd_cleanup_run(), 2);
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM")));
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/101DSCIM/PICT0003.JPG")));
}

TEST_F(SdCleanup, EndsOnAReadOnlyCardAndOnAFailingDelete) {
  ASSERT_EQ(simcard::set_read_only(w_.card, true, true), 0);
  EXPECT_EQ(sd_cleanup_run(), 0);
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  // The request is cleared although no room was gained, so it does not stay pending on a card that
  // cannot be changed.
  EXPECT_EQ(rt->sd_cleanup_request.load(), 0);
  EXPECT_EQ(rt->sd_monitor_busy.load(), 0);

  ASSERT_EQ(simcard::set_read_only(w_.card, false, true), 0);
  // The delete command fails with exit code 1 for this photo. The file then remains the oldest, so
  // a cleanup that carried on would pick it again and again; the count of 1 below proves that it
  // stops.
  ASSERT_EQ(simcard::add_fault(w_.card, "rm", "PICT0001", 1), 0);
  simcard::clear_journal(w_.card);
  EXPECT_EQ(sd_cleanup_run(), 0);
  EXPECT_EQ(journal_count("rm -f /sdcard/primary/DCIM/100DSCIM/PICT0001.JPG"), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
}

TEST_F(SdCleanup, NothingToRemoveAndTiesStop) {
  ASSERT_EQ(w_.sh("rm -r @/sdcard/primary/DCIM/101DSCIM"), 0);
  // Video 1 gets the same number as photo 1 in the same folder, so neither is older. The cleanup
  // removes nothing rather than guess.
  ASSERT_TRUE(write_file(w_.dev("/sdcard/primary/DCIM/100DSCIM/VID0001.MP4"), std::string(1 << 20, 'v')));
  // More than can become free while these media stay, so the 0 is due to the tie and not to
  // sufficient room.
  pSysInfo->min_free_space_sdcard = 99;
  EXPECT_EQ(sd_cleanup_run(), 0);  // PICT0001 and VID0001 tie
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  // A lent card is left alone.
  lend(w_);
  EXPECT_EQ(sd_cleanup_run(), 0);
}

// parse_media_number takes a shell command and reads the number from its output. Folders count
// from 100 to 999, files from 1 to 9999 with exactly four digits. 0 stands for no usable number,
// so 099DSCIM and PICT0000 both give 0.
TEST(SdParse, MediaNumbers) {
  testsupport::TempDeviceRoot dr;
  struct Row {
    const char* line;
    int number;
  };
  const Row rows[] = {
      {"100DSCIM", 100}, {"999DSCIM", 999}, {"099DSCIM", 0}, {"1x0DSCIM", 0},
      {"/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG", 1}, {"/sdcard/primary/DCIM/100DSCIM/VID9999.MP4", 9999},
      {"/sdcard/primary/DCIM/100DSCIM/PICT0000.JPG", 0}, {"/sdcard/primary/DCIM/100DSCIM/PICT12345.JPG", 0},
      {"/sdcard/primary/DCIM/100DSCIM/PICTabcd.JPG", 0}, {"", 0},
  };
  for (const Row& r : rows) {
    std::string cmd = std::string("printf '%s\\n' '") + r.line + "'";
    EXPECT_EQ(parse_media_number(cmd.c_str()), r.number) << r.line;
  }
  // A valid folder name follows 300 other characters. An overlong line must give 0 and not the 100
  // found at its end.
  std::string longline = "printf '" + std::string(300, 'a') + "100DSCIM\\n'";
  EXPECT_EQ(parse_media_number(longline.c_str()), 0);
}

// The primary partition is kept small so that a file of 6 MiB is enough to overfill it.
class SdMove : public CardTest {
 protected:
  SdMove() : CardTest(small_primary_card()) {}
};

TEST_F(SdMove, MovesMediaAndAFailedCopyLosesNothing) {
  mount_both();
  ASSERT_EQ(sd_init(), SD_READY);
  ASSERT_TRUE(write_file(w_.dev("/sdcard/secondary/DCIM/100DSCIM/PICT0001.JPG"), std::string(1 << 20, 'a')));
  ASSERT_TRUE(write_file(w_.dev("/sdcard/secondary/TRANSMIT/PICT0001.JPG"), "small"));
  EXPECT_EQ(sd_secondary_has_media(), 1);
  // The move returns 1 when media were moved, 0 when there was nothing to do and -1 on failure.
  EXPECT_EQ(move_secondary_media(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  EXPECT_TRUE(file_exists(w_.part(1, "TRANSMIT/PICT0001.JPG")));
  EXPECT_FALSE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0001.JPG")));
  // The files move, but the emptied source folder stays in place.
  EXPECT_TRUE(file_exists(w_.part(2, "DCIM/100DSCIM")));
  EXPECT_EQ(sd_secondary_has_media(), 0);
  EXPECT_EQ(move_secondary_media(), 0);

  // The card is full: the copy fails and the media stay.
  ASSERT_TRUE(write_file(w_.dev("/sdcard/secondary/DCIM/100DSCIM/PICT0002.JPG"), std::string(6 << 20, 'b')));
  EXPECT_EQ(move_secondary_media(), -1);
  EXPECT_TRUE(file_exists(w_.part(2, "DCIM/100DSCIM/PICT0002.JPG")));
  // The flag must drop on the failure path as well, or a move would appear to run forever.
  EXPECT_EQ(rt->move_ongoing.load(), 0);
}

// The media of the secondary partition as the tests put them there.
const std::vector<std::pair<std::string, std::string>> kSecondaryMedia = {
    {"DCIM/100DSCIM/PICT0001.JPG", std::string(300000, 'a')},
    {"DCIM/100DSCIM/PICT0002.JPG", std::string(200000, 'b')},
    {"DCIM/101DSCIM/VID0003.MP4", std::string(400000, 'c')},
    {"TRANSMIT/PICT0001.JPG", std::string(20000, 't')},
    {"TRANSMIT/PICT0002.JPG", std::string(20000, 'u')},
};

void put_secondary_media(testsupport::CardWorld& w) {
  // Removes the copies that an earlier round left on partition 1, so each round has to move the
  // media again. The TRANSMIT files are unlinked one by one in the loop below, which leaves their
  // folder alone.
  for (const char* d : {"DCIM/100DSCIM", "DCIM/101DSCIM"}) testsupport::remove_tree(w.part(1, d));
  for (const auto& [rel, data] : kSecondaryMedia) {
    ::unlink(w.part(1, rel).c_str());
    ASSERT_TRUE(write_file(w.part(2, rel), data));
  }
}

// Each item whole on one partition or the other.
void expect_no_media_lost(const testsupport::CardWorld& w) {
  // A partial copy on partition 1 is allowed as long as the original is whole. The contents are
  // compared inside EXPECT_TRUE, so a failure prints the path and not hundreds of kilobytes.
  for (const auto& [rel, data] : kSecondaryMedia) {
    EXPECT_TRUE(read_file(w.part(1, rel)) == data || read_file(w.part(2, rel)) == data) << rel << " lost";
  }
}

TEST_F(SdMove, APowerCutAtAnyStepLosesNoMedia) {
  mount_both();
  ASSERT_EQ(sd_init(), SD_READY);
  // Each run of one of these programs counts as a step, and a step is where the power can fail.
  PowerCut power(w_, {"cp", "rm", "mv", "mkdir", "sync"});
  ASSERT_TRUE(power.ok());
  put_secondary_media(w_);
  // 1000 is far beyond the length of a move, so this round completes without a cut and measures
  // the number of steps. The loop below then cuts at each of them in turn.
  power.arm(1000);
  ASSERT_EQ(move_secondary_media(), 1);
  ASSERT_FALSE(power.cut());
  const int steps = power.steps();
  ASSERT_GE(steps, 4);
  for (const auto& [rel, data] : kSecondaryMedia) {
    EXPECT_EQ(read_file(w_.part(1, rel)), data) << rel;
    EXPECT_FALSE(file_exists(w_.part(2, rel))) << rel;
  }
  for (int cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("power cut at step " + std::to_string(cut));
    put_secondary_media(w_);
    power.arm(cut);
    // The result is ignored, since it depends on where the cut falls. What counts is that each
    // item survives and that the flag is cleared.
    move_secondary_media();
    EXPECT_TRUE(power.cut());
    // The effects of the power loss must be applied before the partitions are read.
    power.lose();
    expect_no_media_lost(w_);
    EXPECT_EQ(rt->move_ongoing.load(), 0);
  }
}

// The media of a capture that is still running (or finishing) stay where
// they are; the move after it takes them.
TEST_F(SdMove, NothingMovesWhileACaptureRuns) {
  mount_both();
  ASSERT_EQ(sd_init(), SD_READY);
  put_secondary_media(w_);
  // Removes the setup commands, so the zero counts of cp and rm refer to the refused move.
  simcard::clear_journal(w_.card);
  rt->capture_ongoing = 1;
  EXPECT_EQ(move_secondary_media(), 0);
  EXPECT_EQ(journal_count("cp "), 0);
  EXPECT_EQ(journal_count("rm "), 0);
  for (const auto& [rel, data] : kSecondaryMedia) EXPECT_EQ(read_file(w_.part(2, rel)), data) << rel;
  rt->capture_ongoing = 0;
  EXPECT_EQ(move_secondary_media(), 1);
  for (const auto& [rel, data] : kSecondaryMedia) EXPECT_EQ(read_file(w_.part(1, rel)), data) << rel;
}

// A TRANSMIT copy that fails keeps the originals and reports the move as
// failed; the photos already moved stay moved.
TEST_F(SdMove, AFailedTransmitMoveKeepsTheOriginals) {
  mount_both();
  ASSERT_EQ(sd_init(), SD_READY);
  put_secondary_media(w_);
  // The fault matches TRANSMIT alone, so the copies from DCIM succeed and the move fails halfway.
  ASSERT_EQ(simcard::add_fault(w_.card, "cp", "TRANSMIT", 1), 0);
  EXPECT_EQ(move_secondary_media(), -1);
  for (const auto& [rel, data] : kSecondaryMedia) {
    // rfind with position 0 tests whether the path starts with the prefix.
    if (rel.rfind("TRANSMIT/", 0) == 0) {
      EXPECT_EQ(read_file(w_.part(2, rel)), data) << rel;
    } else {
      EXPECT_EQ(read_file(w_.part(1, rel)), data) << rel;
      EXPECT_FALSE(file_exists(w_.part(2, rel))) << rel;
    }
  }
  // The source folder still holds the sole complete copies, so it must not be deleted after a
  // failed copy.
  EXPECT_EQ(journal_count("rm -r /sdcard/secondary/TRANSMIT"), 0);
  EXPECT_EQ(rt->move_ongoing.load(), 0);
  // The media left behind still count, so a later move can pick them up.
  EXPECT_EQ(sd_secondary_has_media(), 1);
}

// A cut in the middle of a copy leaves a part of it where it was going: no
// torn file under a medium's own name on the primary partition (each copy
// lands whole under a name of its own first), and every original stays.
TEST_F(SdMove, ACopyCutHalfwayLeavesNoTornMedium) {
  mount_both();
  ASSERT_EQ(sd_init(), SD_READY);
  const std::string bin = w_.world + "/torn-cp";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The cut cp: half of its first file where that file was going (below
  // the destination folder for a folder copied whole), then nothing more.
  ASSERT_TRUE(write_file(bin + "/cp",
                         "#!/bin/sh\nfor d; do :; done\n"
                         "for a; do case $a in -*) ;; *) first=$a; break;; esac; done\n"
                         "if [ -d \"$first\" ]; then\n"
                         "  f=$(/usr/bin/find \"$first\" -type f | /usr/bin/sort | /usr/bin/head -n 1)\n"
                         "  out=\"$d/$(/usr/bin/basename \"$first\")${f#\"$first\"}\"\n"
                         "  /usr/bin/mkdir -p \"$(/usr/bin/dirname \"$out\")\"\n"
                         "else f=$first; out=$d; fi\n"
                         "size=$(/usr/bin/stat -c %s \"$f\")\n"
                         "/usr/bin/head -c $((size / 2)) \"$f\" > \"$out\"\nexit 1\n"));
  ASSERT_EQ(::chmod((bin + "/cp").c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::lay_out_world_bin(w_.isp.root(), {bin}));
  put_secondary_media(w_);
  EXPECT_EQ(move_secondary_media(), -1);
  ASSERT_TRUE(testsupport::lay_out_world_bin(w_.isp.root(), {testsupport::build_path("sim/card/bin")}));
  for (const auto& [rel, data] : kSecondaryMedia) {
    EXPECT_TRUE(!file_exists(w_.part(1, rel)) || read_file(w_.part(1, rel)) == data) << rel << " torn";
    EXPECT_EQ(read_file(w_.part(2, rel)), data) << rel;
  }
  // The next move, on a whole copy, takes them all.
  EXPECT_EQ(move_secondary_media(), 1);
  for (const auto& [rel, data] : kSecondaryMedia) EXPECT_EQ(read_file(w_.part(1, rel)), data) << rel;
}

class SdFormat : public CardTest {};

const char* kFdisk = "fdisk /dev/mmcblk0";

TEST_F(SdFormat, RepartitionsFormatsAndMounts) {
  mount_both();
  ASSERT_TRUE(write_file(w_.dev("/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG"), "x"));
  EXPECT_EQ(sd_format(), 0);
  simcard::CardState st;
  ASSERT_EQ(simcard::load(w_.card, &st), 0);
  ASSERT_EQ(st.table.size(), 2u);
  // The partition table is not sorted by number: its first entry is partition 2, with 1024 MiB.
  // Look entries up by num and not by position.
  EXPECT_EQ(st.table[0].num, 2);
  EXPECT_EQ(st.table[0].size_mb, 1024);
  // Formatting needs the partitions unmounted, so this shows that both were mounted again at the
  // end.
  EXPECT_EQ(st.mounts.size(), 2u);
  EXPECT_FALSE(file_exists(w_.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  EXPECT_TRUE(journal_has("mkfs.vfat -F32 -v /dev/mmcblk0p2"));
  EXPECT_TRUE(simcard::violations(w_.card).empty());
}

TEST_F(SdFormat, Failures) {
  struct Row {
    const char* what;
    const char* prog;
    const char* match;
    int times;
    bool lent;
  };
  const Row rows[] = {
      {"fdisk fails", "fdisk", "*", -1, false},
      {"mkfs fails", "mkfs.vfat", "mmcblk0p2", -1, false},
      {"not vfat after the second format", "mount", "-t vfat -o noatime -o usefree /dev/mmcblk0p1", -1, false},
      {"refused while lent", nullptr, nullptr, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    testsupport::CardWorld w;
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary && mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
    ASSERT_TRUE(write_file(w.dev("/sdcard/primary/keep.jpg"), "x"));
    // A row without a program injects no fault; its refusal has to come from the lending instead.
    if (r.prog != nullptr) { ASSERT_EQ(simcard::add_fault(w.card, r.prog, r.match, 1, r.times), 0); }
    if (r.lent) lend(w);
    EXPECT_EQ(sd_format(), -1);
    auto j = simcard::journal(w.card);
    bool mkfs = false;
    for (const auto& l : j) mkfs = mkfs || l.rfind("mkfs", 0) == 0;
    // If partitioning fails, no file system may be created, since mkfs would then write into the
    // old layout. The null test comes first because a std::string must not be built from a null
    // pointer.
    if (r.prog != nullptr && std::string(r.prog) == "fdisk") { EXPECT_FALSE(mkfs); }
    if (r.lent) {
      // A refusal must come before anything is touched: the file survives and fdisk was never
      // started.
      EXPECT_TRUE(file_exists(w.part(1, "keep.jpg")));
      for (const auto& l : j) { EXPECT_EQ(l.find(kFdisk), std::string::npos); }
    }
    EXPECT_TRUE(simcard::violations(w.card).empty());
    rt->sd_with_modem = 0;
  }
}

// A device root whose paths the shell check refuses (here a blank in it):
// no card or log command runs at all, rather than on some other path.
TEST(SdUnusablePath, CommandsAreRefusedNotRunElsewhere) {
  // The blank makes the root unusable in a shell command, while ordinary file calls still work
  // there, which is why the application log can be read from it at the end.
  testsupport::TempDeviceRoot dr;
  const std::string root = dr.root() + "/dev root";
  ASSERT_TRUE(write_file(root + "/tmp/dmesg.log", ""));
  setenv("DEVICE_ROOT", root.c_str(), 1);
  ASSERT_EQ(records_reset(), 0);
  sd_module_reset();
  app_log_close();
  // Every program a card command may name is the world's own: it records
  // its call and succeeds.
  const std::string bin = dr.root() + "/bin", calls = dr.root() + "/calls";
  for (const char* prog : {"mkdir", "rm", "cp", "mv", "tar", "mount", "umount", "fdisk", "mkfs.vfat", "fsck.fat",
                           "dmesg", "sync", "ls"}) {
    const std::string path = bin + "/" + prog;
    ASSERT_TRUE(write_file(path, "#!/bin/sh\necho \"" + std::string(prog) + " $*\" >> '" + calls + "'\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ASSERT_TRUE(testsupport::lay_out_world_bin(root, {bin}));
  rt->state = STATE_POWERDOWN;

  EXPECT_EQ(sd_init(), 0);
  EXPECT_EQ(sd_fsck(1), -1);
  EXPECT_EQ(sd_fsck(2), -1);
  EXPECT_EQ(sd_fsck(3), -1);
  EXPECT_EQ(usb_gadget_identity(), -1);
  EXPECT_EQ(sd_export_to_modem(), -1);
  EXPECT_EQ(sd_reclaim_from_modem(), -1);
  EXPECT_EQ(sd_format(), -1);
  // Here 0 means that nothing was moved or deleted, which is also the answer when there is no
  // work. The journal of calls below proves that no command ran for it.
  EXPECT_EQ(move_secondary_media(), 0);
  EXPECT_EQ(sd_cleanup_run(), 0);
  logs_copy_to_sd();
  std::int32_t c = 0, f = 0;
  read_temperature(&c, &f);

  // Points back to a usable root before the results are read, so nothing later in the process
  // inherits the blank.
  setenv("DEVICE_ROOT", dr.root().c_str(), 1);
  // Only the listings without a path ran ("mount | grep ...", "dmesg | grep ...").
  std::istringstream ran(read_file(calls));
  for (std::string l; std::getline(ran, l);) {
    // The trailing blank belongs to the format: the script writes the name, a blank and the
    // arguments, so a call without arguments leaves "mount ". Any path would make the line longer
    // and fail the check.
    EXPECT_TRUE(l == "mount " || l == "dmesg " || l == "sync ") << l;
  }
  std::string log = read_file(root + "/tmp/app.log");
  EXPECT_NE(log.find("device path /sdcard/primary not usable in a command"), std::string::npos);
  EXPECT_NE(log.find("Command not run: a device path in it is not usable"), std::string::npos);
  app_log_close();
}

TEST(SdButton, TwentyPressedPollsRequestAFormat) {
  testsupport::TempDeviceRoot dr;
  ASSERT_EQ(records_init(), 0);
  sd_module_reset();
  // The button reads 0 while pressed and 1 when released.
  ASSERT_TRUE(write_file(dr.path("/sys/class/gpio/gpio63/value"), "0\n"));
  int pressed = 0;
  for (int i = 0; i < 19; ++i) { EXPECT_EQ(format_button_poll(&pressed), 0); }
  EXPECT_EQ(format_button_held.load(), 1);
  ASSERT_TRUE(write_file(dr.path("/sys/class/gpio/gpio63/value"), "1\n"));
  // A release after 19 polls puts the counter back to 0, so the polls have to be consecutive. The
  // next 19 must again bring no request, and the one after them does.
  EXPECT_EQ(format_button_poll(&pressed), 0);
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(format_requested.load(), 0);
  ASSERT_TRUE(write_file(dr.path("/sys/class/gpio/gpio63/value"), "0\n"));
  for (int i = 0; i < 19; ++i) { EXPECT_EQ(format_button_poll(&pressed), 0); }
  EXPECT_EQ(format_button_poll(&pressed), 1);
  EXPECT_EQ(format_requested.load(), 1);
  // An unreadable value counts as released.
  testsupport::remove_tree(dr.path("/sys/class/gpio/gpio63"));
  // A nonzero start makes it visible that the poll resets the counter when the file is gone.
  pressed = 5;
  EXPECT_EQ(format_button_poll(&pressed), 0);
  EXPECT_EQ(pressed, 0);
  // Clears the format request raised above, which would otherwise outlive this test.
  sd_module_reset();
}

}  // namespace
