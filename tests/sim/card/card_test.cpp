#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/fsinfo.h"
#include "platform/proc.h"
#include "sim/card/card.h"
#include "tests/sim/card/card_world.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CardWorld;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

// Matches a whole journal line, not a part of it. The lines hold device paths without the ISP
// root, so callers pass "/dev/mmcblk0p1" and not w.dev("/dev/mmcblk0p1").
bool journal_has(const CardWorld& w, const std::string& line) {
  auto j = simcard::journal(w.card);
  return std::find(j.begin(), j.end(), line) != j.end();
}

// Uses lstat so that the link itself is examined: a link whose target is gone still counts, and a
// folder or file reached through a link does not.
bool is_link(const std::string& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

TEST(SimCard, ShowsItselfInTheDeviceRoot) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  std::string out;
  // The exit code of a pipeline is that of its last command, here wc, so it would be 0 even if ls
  // found nothing. The count of 2 below is the real check that both partition nodes exist.
  EXPECT_EQ(w.sh("ls @/dev/mmcblk0p* | wc -l", &out), 0);
  EXPECT_EQ(out, "2\n");
  // The GPIO reads 0 with the card in and 1 once it is removed, so a test that reads it as "card
  // present" must invert it.
  EXPECT_EQ(read_file(w.dev("/sys/class/gpio/gpio43/value")), "0\n");
  EXPECT_EQ(w.sh("dmesg | grep \"mmcblk0: mmc\"", &out), 0);
  EXPECT_NE(out.find(" SC32G "), std::string::npos) << out;

  ASSERT_EQ(simcard::remove(w.card), 0);
  EXPECT_NE(w.sh("ls @/dev/mmcblk0"), 0);
  EXPECT_NE(w.sh("ls @/dev/mmcblk0p1"), 0);
  EXPECT_EQ(read_file(w.dev("/sys/class/gpio/gpio43/value")), "1\n");
  ASSERT_EQ(simcard::insert(w.card), 0);
  EXPECT_EQ(w.sh("ls @/dev/mmcblk0p2"), 0);
}

TEST(SimCard, MountShowsThePartitionAndUmountRestoresTheFolder) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  // The photo goes straight into the partition's folder and the other file into the still
  // unmounted mount point. After the mount only the first may be visible, and after the umount the
  // second must be back.
  ASSERT_TRUE(write_file(w.part(1, "DCIM/100DSCIM/PICT0001.JPG"), "jpeg"));
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/under.txt"), "hidden"));

  EXPECT_EQ(w.sh("mount -o noatime -o usefree @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  EXPECT_EQ(read_file(w.dev("/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG")), "jpeg");
  EXPECT_FALSE(file_exists(w.dev("/sdcard/primary/under.txt")));
  std::string out;
  EXPECT_EQ(w.sh("mount | grep -ni mmcblk0p1", &out), 0);
  // The mount point is expected as a full host path, since w.dev() puts the ISP root in front. The
  // device name is searched as a substring, so a root in front of it would be accepted too.
  EXPECT_NE(out.find("/dev/mmcblk0p1 on " + w.dev("/sdcard/primary") + " type vfat (rw,"), std::string::npos) << out;
  // The status is grep's: non-zero means no line for partition 2, so mounting partition 1 did not
  // list the other one.
  EXPECT_NE(w.sh("mount | grep -ni mmcblk0p2 > /dev/null"), 0);
  // A second mount of the same partition or on the same folder fails.
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 32);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p2 @/sdcard/primary"), 32);
  EXPECT_TRUE(journal_has(w, "mount -o noatime -o usefree /dev/mmcblk0p1 /sdcard/primary"));

  EXPECT_EQ(w.sh("umount @/sdcard/primary"), 0);
  EXPECT_EQ(read_file(w.dev("/sdcard/primary/under.txt")), "hidden");
  EXPECT_EQ(w.sh("umount @/sdcard/primary"), 32);
  // The photo must outlive the umount in the partition's own folder; a mount that moved or copied
  // content without keeping it there would lose it here.
  EXPECT_EQ(read_file(w.part(1, "DCIM/100DSCIM/PICT0001.JPG")), "jpeg");
}

TEST(SimCard, MountRefusals) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  // A missing partition, a wrong type, a partition without a file system.
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p3 @/sdcard/primary"), 32);
  EXPECT_EQ(w.sh("mount -t ext4 @/dev/mmcblk0p1 @/sdcard/primary"), 32);
  // These partitions exist but hold no file system. The type given below is the right one, so the
  // failure can only come from the missing format.
  simcard::CardOptions blank;
  blank.formatted = false;
  CardWorld b(blank);
  EXPECT_EQ(b.sh("mount -t vfat -o noatime @/dev/mmcblk0p1 @/sdcard/primary"), 32);
  // A removed card.
  ASSERT_EQ(simcard::remove(w.card), 0);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 32);
}

TEST(SimCard, ReadOnlyCardMountsReadOnlyAndRefusesWrites) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  ASSERT_TRUE(write_file(w.part(1, "DCIM/100DSCIM/PICT0001.JPG"), "jpeg"));
  // The switch is set before the mount, and the photo is written before the switch, so the card
  // holds something to read and to try to delete.
  ASSERT_EQ(simcard::set_read_only(w.card, true, false), 0);
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  std::string out;
  w.sh("mount | grep -ni mmcblk0p1", &out);
  EXPECT_NE(out.find("(ro,"), std::string::npos) << out;
  // With -f, rm reports success for a file that is not there, so a non-zero status means that the
  // deletion itself was refused.
  EXPECT_NE(w.sh("rm -f @/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG"), 0);
  EXPECT_NE(w.sh("mkdir -p @/sdcard/primary/TRANSMIT"), 0);
  EXPECT_NE(w.sh("cp @/dev/mmcblk0 @/sdcard/primary/x"), 0);
  // Checked in the partition's folder and not through the mount, so the result does not depend on
  // what the mounted view shows.
  EXPECT_TRUE(file_exists(w.part(1, "DCIM/100DSCIM/PICT0001.JPG")));
  EXPECT_FALSE(file_exists(w.part(1, "TRANSMIT")));
  // Reading stays possible; other folders are untouched by the switch.
  EXPECT_EQ(w.sh("cp @/sdcard/primary/DCIM/100DSCIM/PICT0001.JPG @/tmp.jpg"), 0);
  // Partition 2 is not mounted in this test, so this refusal comes from the read-only card and not
  // from the rule against formatting a mounted one.
  EXPECT_EQ(w.sh("mkfs.vfat -F32 -v @/dev/mmcblk0p2"), 1);
}

TEST(SimCard, CopiesThatDoNotFitWriteNothing) {
  simcard::CardOptions small;
  small.capacity_mb = 1026;  // p2 1024 MiB, p1 1 MiB
  CardWorld w(small);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary && mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  // Each photo is 700 KiB and partition 1 holds 1024 KiB: one fits, but both together need 1400
  // KiB. That lets the same files serve for the refused copies and for the single copy that
  // succeeds.
  ASSERT_TRUE(write_file(w.dev("/sdcard/secondary/DCIM/100DSCIM/PICT0001.JPG"), std::string(700 * 1024, 'a')));
  ASSERT_TRUE(write_file(w.dev("/sdcard/secondary/DCIM/100DSCIM/PICT0002.JPG"), std::string(700 * 1024, 'b')));
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/DCIM/.keep"), ""));
  // The copy is judged as a whole. If files were copied until the room ran out, PICT0001.JPG would
  // fit and the 100DSCIM folder would be left behind.
  EXPECT_EQ(w.sh("cp -r @/sdcard/secondary/DCIM/* @/sdcard/primary/DCIM/"), 1);
  EXPECT_FALSE(file_exists(w.dev("/sdcard/primary/DCIM/100DSCIM")));
  // A move to another partition is a copy followed by a deletion, so it needs the same room. When
  // it fails, the source must still be there, or the photos would be lost.
  EXPECT_EQ(w.sh("mv @/sdcard/secondary/DCIM/100DSCIM @/sdcard/primary/DCIM/"), 1);
  EXPECT_TRUE(file_exists(w.dev("/sdcard/secondary/DCIM/100DSCIM/PICT0002.JPG")));
  // One file fits.
  EXPECT_EQ(w.sh("cp @/sdcard/secondary/DCIM/100DSCIM/PICT0001.JPG @/sdcard/primary/DCIM/"), 0);
  EXPECT_TRUE(file_exists(w.dev("/sdcard/primary/DCIM/PICT0001.JPG")));
  // A move inside one partition needs no room.
  EXPECT_EQ(w.sh("mv @/sdcard/secondary/DCIM/100DSCIM/PICT0002.JPG @/sdcard/secondary/x.jpg"), 0);

  // A tar that does not fit leaves a cut archive and fails.
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/logs/app_0001.log"), std::string(400 * 1024, 'l')));
  EXPECT_EQ(w.sh("cd @/sdcard/primary/ && tar -cvf logs.1.tar logs > /dev/null 2>&1"), 2);
  // The 700 KiB photo and the 400 KiB log already add up to more than the 1024 KiB of partition 1,
  // so the 0 also shows that free space is not reported as a negative number.
  EXPECT_EQ(simcard::free_bytes(w.card, 1), 0);
}

TEST(SimCard, StatfsSeamReportsCapacityLessUse) {
  simcard::CardOptions opt;
  // Partition 2 takes 1024 MiB after a first MiB, so partition 1 gets 1124 - 1025 = 99 MiB.
  opt.capacity_mb = 1124;
  CardWorld w(opt);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  platform::FsSpace s;
  ASSERT_EQ(platform::fs_space(w.dev("/sdcard/primary").c_str(), &s), 0);
  // The product is formed before the shift, which turns bytes into whole MiB. On the empty
  // partition the total and the free space are both 99.
  EXPECT_EQ(s.block_size * s.blocks >> 20, 99u);
  EXPECT_EQ(s.block_size * s.free_blocks >> 20, 99u);
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/DCIM/big"), std::string(5 << 20, 'x')));
  // Asks with a folder below the mount point, which must resolve to the same partition: 99 - 5 =
  // 94 MiB left.
  ASSERT_EQ(platform::fs_space(w.dev("/sdcard/primary/DCIM").c_str(), &s), 0);
  EXPECT_EQ(s.block_size * s.free_blocks >> 20, 94u);
  // Outside the card: the real file system; a missing path: -1.
  ASSERT_EQ(platform::fs_space(w.isp.root().c_str(), &s), 0);
  EXPECT_GT(s.blocks, 0u);
  EXPECT_EQ(platform::fs_space(w.dev("/no/such").c_str(), &s), -1);
}

// Earlier photos put on a partition: PICT and HD of each number from 1,
// no transmit copies, sized so the free space asked for is left exactly.
TEST(SimCard, FillLeavesTheFreeSpaceAskedFor) {
  simcard::CardOptions opt;
  opt.capacity_mb = 1124;  // a 99 MiB primary partition
  CardWorld w(opt);
  ASSERT_TRUE(w.ok);
  // Puts 1000 bytes on the partition first, so fill has to count what is already stored to leave
  // exactly 12345 bytes free.
  ASSERT_TRUE(write_file(w.part(1, "DCIM/other"), std::string(1000, 'o')));
  ASSERT_EQ(simcard::fill(w.card, 1, 3, 12345), 0);
  EXPECT_EQ(simcard::free_bytes(w.card, 1), 12345);
  for (const char* f : {"PICT0001.JPG", "HD0001.JPG", "PICT0003.JPG", "HD0003.JPG"}) {
    EXPECT_TRUE(file_exists(w.part(1, std::string("DCIM/100DSCIM/") + f))) << f;
  }
  EXPECT_FALSE(file_exists(w.part(1, "DCIM/100DSCIM/PICT0004.JPG")));
  EXPECT_FALSE(file_exists(w.part(1, "TRANSMIT/PICT0001.JPG")));
  // FF D8 is the start marker of a JPEG, so the filler photos can be recognised as images by their
  // first bytes.
  EXPECT_EQ(read_file(w.part(1, "DCIM/100DSCIM/PICT0002.JPG")).substr(0, 2), "\xFF\xD8");
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  platform::FsSpace s;
  ASSERT_EQ(platform::fs_space(w.dev("/sdcard/primary").c_str(), &s), 0);
  // Free space is counted in whole blocks, rounded down: with 4096-byte blocks, 12345 bytes give 3
  // blocks, or 12288 bytes. simcard::free_bytes above gives the exact figure instead.
  EXPECT_EQ(s.block_size * s.free_blocks, 12288u);  // whole blocks
  // More room asked for than there is, a second fill over the same
  // numbers, a partition the card does not have: refused.
  EXPECT_EQ(simcard::fill(w.card, 2, 1, 2LL << 30), -1);
  // The last argument of -1 asks for no particular free space, so room is not the issue here:
  // photo number 1 is already on the partition.
  EXPECT_EQ(simcard::fill(w.card, 1, 1, -1), -1);
  EXPECT_EQ(simcard::fill(w.card, 3, 1, -1), -1);
  // Without a free space: 64 KiB a photo.
  ASSERT_EQ(simcard::fill(w.card, 2, 2, -1), 0);
  // The exact 131072 bytes also show that the refused fill of partition 2 above left nothing
  // behind.
  EXPECT_EQ(simcard::used_bytes(w.card, 2), 2 * 64 * 1024);
}

TEST(SimCard, FdiskScriptRepartitionsAndMkfsFormats) {
  simcard::CardOptions opt;
  opt.partitions = 1;
  CardWorld w(opt);
  ASSERT_TRUE(w.ok);
  ASSERT_TRUE(write_file(w.part(1, "old.jpg"), "old"));
  // The answers to fdisk's prompts, where an empty echo accepts the default. It makes a new table,
  // then partition 2 with 1 GiB, then partition 1 with the rest, sets both to type c and writes.
  // The order matters: partition 2 is made first and so lies at the start of the card.
  const std::string script =
      "(echo  ; echo o; echo n; echo p; echo 2; echo  ; echo +1G; echo ; echo n; echo p; echo 1; echo  ; echo  ; "
      "echo t; echo 1; echo c; echo t; echo 2; echo c; echo w;) | fdisk @/dev/mmcblk0";
  ASSERT_EQ(w.sh(script), 0);
  simcard::CardState st;
  ASSERT_EQ(simcard::load(w.card, &st), 0);
  ASSERT_EQ(st.table.size(), 2u);
  // The table keeps the order of creation, not of numbers, so index 0 is partition 2. It starts at
  // 1 MiB and is 1024 MiB long, which puts the start of partition 1 at 1025.
  EXPECT_EQ(st.table[0].num, 2);
  EXPECT_EQ(st.table[0].start_mb, 1);
  EXPECT_EQ(st.table[0].size_mb, 1024);
  EXPECT_EQ(st.table[1].num, 1);
  EXPECT_EQ(st.table[1].start_mb, 1025);
  EXPECT_EQ(st.table[1].size_mb, st.capacity_mb - 1025);
  for (const auto& p : st.table) {
    EXPECT_EQ(p.type, "c");
    // Setting type c only marks the partition; it has no file system until mkfs runs, which is why
    // the first mount below fails with 32 and the one after mkfs succeeds.
    EXPECT_EQ(p.fs, "none");
  }
  EXPECT_FALSE(file_exists(w.part(1, "old.jpg")));
  EXPECT_EQ(w.sh("ls @/dev/mmcblk0p2"), 0);
  EXPECT_EQ(w.sh("mount -t vfat @/dev/mmcblk0p2 @/sdcard/secondary"), 32);
  EXPECT_EQ(w.sh("mkfs.vfat -F32 -v @/dev/mmcblk0p2"), 0);
  EXPECT_EQ(w.sh("mount -t vfat @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  // No mkfs and no fdisk on a mounted card.
  EXPECT_EQ(w.sh("mkfs.vfat -F32 -v @/dev/mmcblk0p2"), 1);
  EXPECT_EQ(w.sh(script), 1);
  // Both commands above are refused, yet a single violation is expected, so the list is not a
  // count of failed commands.
  EXPECT_EQ(simcard::violations(w.card).size(), 1u);
}

TEST(SimCard, FsckRepairsADirtyPartition) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(simcard::set_dirty(w.card, 1, true), 0);
  std::string out;
  w.sh("dmesg | grep mmcblk0p", &out);
  EXPECT_NE(out.find("FAT-fs (mmcblk0p1): "), std::string::npos) << out;
  // Exit code 1 means that errors were found and repaired, so it is the success case for a dirty
  // partition. The second run returns 0 because the first one cleared the dirty state.
  EXPECT_EQ(w.sh("@/system/bin/fsck.fat -y @/dev/mmcblk0p1"), 1);
  EXPECT_TRUE(file_exists(w.part(1, "FSCK0000.REC")));
  EXPECT_EQ(w.sh("@/system/bin/fsck.fat -y @/dev/mmcblk0p1"), 0);
  EXPECT_TRUE(journal_has(w, "fsck.fat -y /dev/mmcblk0p1"));
  // On a mounted partition: refused and recorded.
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  EXPECT_EQ(w.sh("@/system/bin/fsck.fat -y @/dev/mmcblk0p1"), 8);
  // Asserted, not just expected, because the next line reads element 0 and must not do so on an
  // empty list.
  ASSERT_EQ(simcard::violations(w.card).size(), 1u);
  EXPECT_NE(simcard::violations(w.card)[0].find("mounted"), std::string::npos);
}

TEST(SimCard, GadgetLendsPartitionOneToTheModem) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  ASSERT_TRUE(write_file(w.part(1, "DCIM/100DSCIM/PICT0001.JPG"), "jpeg"));
  const std::string gadget = "/sys/class/android_usb/android0";
  const std::string lun = "/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file";
  // Both gadget files start in the "off" state before the watcher runs, so what it sees later is a
  // change made by the commands below.
  ASSERT_TRUE(write_file(w.dev(gadget + "/enable"), "0\n"));
  ASSERT_TRUE(write_file(w.dev(lun), "\n"));
  testsupport::Child watcher;
  ASSERT_TRUE(watcher.start({testsupport::build_path("sim/card/cardsim"), "gadget-watch", w.card}));

  // The partition is named in the lun file before the gadget is enabled. The reverse order would
  // offer the Modem a gadget with nothing behind it.
  EXPECT_EQ(w.sh("echo @/dev/mmcblk0p1 > @" + lun + " && echo 1 > @" + gadget + "/enable"), 0);
  const std::string seen = w.modem + "/media/sdcard/DCIM/100DSCIM/PICT0001.JPG";
  // The watcher is a separate process that reacts in its own time, so the result is polled for up
  // to 10 seconds.
  EXPECT_TRUE(testsupport::wait_until([&] { return file_exists(seen); }, std::chrono::seconds(10)));
  EXPECT_TRUE(simcard::lent(w.card));
  // The Modem's USB host mounted it; an unmount there is not undone.
  const std::string mounts = w.modem + "/proc/mounts";
  const std::string line = "/dev/sda1 /media/sdcard vfat rw,relatime 0 0\n";
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(mounts).find(line) != std::string::npos; },
                                      std::chrono::seconds(10)));
  // Plays the Modem's unmount by rewriting its mount table without the card's line.
  ASSERT_TRUE(write_file(mounts, "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
  // That nothing happens cannot be polled for, so the watcher gets 300 ms in which it could
  // wrongly put the line back.
  usleep(300 * 1000);
  EXPECT_EQ(testsupport::read_file(mounts), "ubi0:usrdata /usrdata ubifs rw 0 0\n");
  // Restores the mounted state, so that taking the card back below has a line to remove and the
  // later comparison proves something.
  ASSERT_TRUE(write_file(mounts, "ubi0:usrdata /usrdata ubifs rw 0 0\n" + line));
  // Partition 1 cannot be mounted, checked or formatted while lent.
  EXPECT_EQ(w.sh("mount -o noatime @/dev/mmcblk0p1 @/sdcard/primary"), 32);
  EXPECT_EQ(w.sh("mkfs.vfat -F32 -v @/dev/mmcblk0p1"), 1);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  // The refused mount and the refused mkfs of partition 1 each count; mounting partition 2, which
  // is not lent, adds nothing.
  EXPECT_EQ(simcard::violations(w.card).size(), 2u);

  EXPECT_EQ(w.sh("echo 0 > @" + gadget + "/enable && echo > @" + lun), 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return !is_link(w.modem + "/media/sdcard"); }, std::chrono::seconds(10)));
  EXPECT_FALSE(file_exists(w.modem + "/media/sdcard"));
  EXPECT_EQ(testsupport::read_file(mounts), "ubi0:usrdata /usrdata ubifs rw 0 0\n");
  EXPECT_EQ(w.sh("mount -o noatime @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  watcher.stop();
  EXPECT_TRUE(journal_has(w, "gadget: partition 1 lent to the Modem"));
  EXPECT_TRUE(journal_has(w, "gadget: partition 1 taken back"));
}

TEST(SimCard, LendingAMountedPartitionIsRecorded) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  ASSERT_TRUE(write_file(w.dev("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file"), w.dev("/dev/mmcblk0p1")));
  ASSERT_TRUE(write_file(w.dev("/sys/class/android_usb/android0/enable"), "1\n"));
  // The lend is recorded but not prevented: the sync returns 1, as it does for an ordinary lend.
  EXPECT_EQ(simcard::gadget_sync(w.card), 1);
  ASSERT_EQ(simcard::violations(w.card).size(), 1u);
}

// The ISP takes the card back and lends it again between two looks of the
// Modem's host (a sync right after the last one, on a busy machine): the
// host still sees the new lend and mounts the card again.
TEST(SimCard, ALendAfterAnUnseenReturnMountsAgain) {
  // No watcher runs here. Each look of the Modem's host is an explicit gadget_sync call, so the
  // test decides exactly which changes fall between two looks.
  CardWorld w;
  ASSERT_TRUE(w.ok);
  const std::string enable = w.dev("/sys/class/android_usb/android0/enable");
  const std::string lun = w.dev("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file");
  const std::string mounts = w.modem + "/proc/mounts";
  ASSERT_TRUE(write_file(lun, w.dev("/dev/mmcblk0p1")));
  ASSERT_TRUE(write_file(enable, "1\n"));
  ASSERT_EQ(simcard::gadget_sync(w.card), 1);
  ASSERT_NE(read_file(mounts).find(" /media/sdcard "), std::string::npos);
  // The Modem unmounts and returns it; the ISP lends it again at once.
  ASSERT_TRUE(write_file(mounts, "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
  usleep(10 * 1000);
  // After these four writes both files hold what they held at the last sync, so comparing contents
  // would show no change. The sync has to notice the return and new lend by other means.
  ASSERT_TRUE(write_file(enable, "0\n"));
  ASSERT_TRUE(write_file(lun, "\n"));
  ASSERT_TRUE(write_file(lun, w.dev("/dev/mmcblk0p1")));
  ASSERT_TRUE(write_file(enable, "1\n"));
  EXPECT_EQ(simcard::gadget_sync(w.card), 1);
  EXPECT_NE(read_file(mounts).find(" /media/sdcard "), std::string::npos) << read_file(mounts);
  // Looked at again with nothing new: the Modem's own unmount stays.
  ASSERT_TRUE(write_file(mounts, "ubi0:usrdata /usrdata ubifs rw 0 0\n"));
  // Still 1 although nothing changed, so the result tells that the card is lent, not that a new
  // lend was seen.
  EXPECT_EQ(simcard::gadget_sync(w.card), 1);
  EXPECT_EQ(read_file(mounts), "ubi0:usrdata /usrdata ubifs rw 0 0\n");
}

TEST(SimCard, InjectedFaultsFailTheMatchingCalls) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  // The last argument limits the fault to one call: the first mount of partition 1 fails with 32
  // and the next succeeds. The rm fault has no limit given, so both attempts on PICT0001 fail.
  // Calls that do not contain the text, such as those for partition 2 or PICT0002, go through.
  ASSERT_EQ(simcard::add_fault(w.card, "mount", "mmcblk0p1", 32, 1), 0);
  ASSERT_EQ(simcard::add_fault(w.card, "rm", "PICT0001", 1), 0);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p2 @/sdcard/secondary"), 0);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 32);
  EXPECT_EQ(w.sh("mount @/dev/mmcblk0p1 @/sdcard/primary"), 0);
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/PICT0001.JPG"), "x"));
  ASSERT_TRUE(write_file(w.dev("/sdcard/primary/PICT0002.JPG"), "x"));
  EXPECT_EQ(w.sh("rm -f @/sdcard/primary/PICT0001.JPG"), 1);
  EXPECT_EQ(w.sh("rm -f @/sdcard/primary/PICT0001.JPG"), 1);
  EXPECT_EQ(w.sh("rm -f @/sdcard/primary/PICT0002.JPG"), 0);
  EXPECT_TRUE(file_exists(w.part(1, "PICT0001.JPG")));
  EXPECT_FALSE(file_exists(w.part(1, "PICT0002.JPG")));
}

TEST(SimCard, KernelLogAndClockStayInTheWorld) {
  CardWorld w;
  ASSERT_TRUE(w.ok);
  std::string out;
  // With -c the log is printed and then cleared, so the lines land in the file and the plain dmesg
  // that follows prints nothing.
  EXPECT_EQ(w.sh("mkdir -p @/tmp && dmesg -c >> @/tmp/dmesg.log"), 0);
  EXPECT_NE(read_file(w.dev("/tmp/dmesg.log")).find("mmcblk0"), std::string::npos);
  EXPECT_EQ(w.sh("dmesg", &out), 0);
  EXPECT_EQ(out, "");
  // sh() replaces an @ only when a slash follows, so @1700000000 reaches date unchanged as a time
  // in epoch seconds. The time is noted in a file of the world, which the next line reads.
  EXPECT_EQ(w.sh("TZ='UTC' date -s @1700000000 > /dev/null"), 0);
  EXPECT_EQ(read_file(w.dev("/var/sim/clock_set")), "1700000000\n");
  EXPECT_TRUE(journal_has(w, "date -s @1700000000"));
  // Without a card model the block-device stand-ins refuse.
  EXPECT_EQ(w.sh("SIM_CARD_DIR= mount @/dev/mmcblk0p1 @/sdcard/primary"), 1);
  // An assignment in front of a command holds for that command alone, so the world's own
  // DEVICE_ROOT is intact for the lines after it.
  EXPECT_EQ(w.sh("DEVICE_ROOT= dmesg -c"), 1);
  EXPECT_EQ(w.sh("DEVICE_ROOT= date -s @1"), 1);
  // The file programs fall through to the real ones.
  EXPECT_EQ(w.sh("SIM_CARD_DIR= mkdir -p @/a/b && SIM_CARD_DIR= rm -r @/a"), 0);
}

// A card whose ISP or Modem root (or its own folder) is the host's "/" would
// write the host's /dev/mmcblk0* and GPIO files: refused, by the library
// and by `cardsim create`, and such a card is never loaded.
TEST(SimCard, CreateRefusesTheHostsRoot) {
  testsupport::TempDeviceRoot dr;
  const std::string to_root = dr.path("/to-root");
  ASSERT_EQ(symlink("/", to_root.c_str()), 0);
  const std::string card = dr.path("/card");
  // Three spellings of the same folder: plain, through "..", and through a symbolic link.
  // Comparing the text with "/" would catch only the first, so the path has to be resolved. Each
  // is tried as ISP root, as Modem root and as the card's folder.
  for (const std::string& r : {std::string("/"), std::string("/tmp/.."), to_root}) {
    EXPECT_EQ(simcard::create(card, r, dr.path("/modem")), -1) << r;
    EXPECT_EQ(simcard::create(card, dr.path("/isp"), r), -1) << r;
    EXPECT_EQ(simcard::create(r, dr.path("/isp"), dr.path("/modem")), -1) << r;
    std::string out;
    platform::SpawnOptions o;
    o.out = &out;
    int st = platform::spawn_argv(
        testsupport::emulated_argv({testsupport::build_path("sim/card/cardsim"), "create", card, r}), o);
    // Requires a normal exit with status 1, so a crash or a program that could not be started does
    // not pass as a refusal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << r << " " << st;
  }
  EXPECT_FALSE(file_exists(card + "/conf"));
  // A card state naming the host's root (written by hand) is no card.
  ASSERT_EQ(simcard::create(card, dr.path("/isp"), dr.path("/modem")), 0);
  simcard::CardState st;
  // Loading works before the state is rewritten, so the -1 at the end is due to the new content
  // and not to a card that never loaded.
  ASSERT_EQ(simcard::load(card, &st), 0);
  ASSERT_TRUE(write_file(card + "/conf", "isp_root=/\ncapacity_mb=100\n"));
  EXPECT_EQ(simcard::load(card, &st), -1);
}

}  // namespace
