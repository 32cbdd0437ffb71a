/*
 * Looks after the SD card: it counts, mounts, checks, repairs and formats the partitions, lends
 * partition 1 to the Modem over the USB gadget and takes it back, moves media from the secondary
 * to the primary partition and deletes low-numbered media when space runs short. Most steps are
 * shell commands whose device paths go through sp() first, so their exit codes and text output
 * carry the results. sd_check() is the centre: it settles one status and publishes it in
 * pSysInfo->sd_status and rt->sd_state. The threads meet through flags: sd_with_modem,
 * fsck_running and sd_cleanup_request in rt, and format_requested here, which both starts the
 * format thread and ends a running clean-up.
 */
#include "camhub/control/sd_card.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "camhub/control/app_log.h"
#include "camhub/control/leds.h"
#include "camhub/control/reboot_log.h"
#include "camhub/control/records.h"
#include "platform/devroot.h"
#include "platform/fsinfo.h"
#include "platform/proc.h"
#include "platform/simtime.h"

// Set by sd_detect_dirty() and cleared after a successful sd_fsck(), so a partition whose repair
// failed stays marked.
std::atomic<std::uint8_t> primary_dirty{0};
std::atomic<std::uint8_t> secondary_dirty{0};
// Set at the end of the first sd_dirty_check_repair(), whatever its outcome, so that the check is
// not repeated.
std::atomic<std::uint8_t> dirty_check_done{0};
std::atomic<std::uint8_t> sd_init_done{0};
// Non-zero while sd_init() retries. sd_check() then still stores its status but leaves out the
// LEDs and some error lines, which would otherwise repeat at each try.
std::atomic<std::int32_t> sd_init_quiet{0};
std::atomic<std::uint8_t> format_button_held{0};
// Raised by the button poll after a long press and lowered by the format thread when it has
// finished. While it is set, sd_cleanup_run() deletes nothing more.
std::atomic<std::uint8_t> format_requested{0};
std::atomic<std::uint8_t> format_button_stop{0};

namespace {

// Each mutex serialises one operation with itself; none of them locks the card as a whole.
// sd_check() and sd_format() take sd_partition_mutex while holding their own, so
// sd_partition_count() must not call back into either. std::mutex is not recursive.
std::mutex sd_partition_mutex;
std::mutex sd_check_mutex;
std::mutex sd_reclaim_mutex;
std::mutex sd_format_mutex;

constexpr const char* kPrimary = "/sdcard/primary";
constexpr const char* kSecondary = "/sdcard/secondary";
constexpr const char* kDev = "/dev/mmcblk0";
constexpr const char* kDevP1 = "/dev/mmcblk0p1";
constexpr const char* kDevP2 = "/dev/mmcblk0p2";
constexpr const char* kGadget = "/sys/class/android_usb/android0";
constexpr const char* kLunFile = "/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file";
// Upper bound on the clean-up loop. A round deletes at most one numbered photo or video with its
// companion files, or one folder.
constexpr int kMaxCleanupRounds = 100000;

// A device path mapped for a shell command; one that cannot be used makes
// the command that holds it refused.
std::string sp(const char* abs) { return command_path(MOD_SD_CONF, abs); }

// Joins the parts before mapping, so that sp() judges the complete path and not just its
// beginning.
std::string sp2(const char* abs, const char* leaf) {
  std::string a = std::string(abs) + leaf;
  return sp(a.c_str());
}

// Runs a command built into 1024 bytes and returns its exit code (0-255),
// or -1 when it could not run or was refused.
int shell_code(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Builds a command into 1024 bytes; false (logged) when it does not fit or
// holds an unusable device path.
bool build_cmd(char (&cmd)[1024], const char* format, va_list ap) {
  int n = std::vsnprintf(cmd, sizeof cmd, format, ap);
  // vsnprintf returns the length the whole text needs, so 1024 or more means it was cut. A cut
  // command must not run: an rm or mount with a shortened path would act on something else.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof cmd) {
    app_log(MOD_SD_CONF, LVL_ERR, "Command too long, not run: %.64s...", format);
    return false;
  }
  return !command_refused(cmd);
}

int shell_code(const char* format, ...) {
  char cmd[1024];
  va_list ap;
  va_start(ap, format);
  bool ok = build_cmd(cmd, format, ap);
  va_end(ap);
  if (!ok) return -1;
  int st = platform::shell_run(cmd);
  // shell_run() gives a wait status, not an exit code: exit code 1 arrives as 256 on Linux and
  // WEXITSTATUS turns it back into 1. A command ended by a signal has no exit code and gives -1.
  if (st < 0 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Output of a command (NUL-terminated, cut to the buffer). Refuses a
// command that does not fit.
int shell_output(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int shell_output(char* out, std::size_t size, const char* format, ...) {
  // Emptied first because callers parse the buffer without looking at the return value; a refused
  // command then reads as no output.
  out[0] = '\0';
  char cmd[1024];
  va_list ap;
  va_start(ap, format);
  bool ok = build_cmd(cmd, format, ap);
  va_end(ap);
  if (!ok) return -1;
  return platform::shell_read(cmd, out, size);
}

// "mount | grep -ni mmcblk0pN > /dev/null" (grep reads the listing from
// its input: with -r it would search the working folder instead).
bool partition_listed(int n) { return shell_code("mount | grep -ni mmcblk0p%d > /dev/null", n) == 0; }

// Gives "ro" or "rw". A partition that is not mounted has no line in the listing and reads as
// "rw", so use partition_listed() to learn whether it is mounted at all.
const char* partition_mode(int n) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "mount | grep -ni mmcblk0p%d", n);
  return mount_mode(cmd);
}

// Leaves the file-system type for mount to detect, whereas mount_vfat() insists on vfat. Callers
// take 0 as mounted.
int mount_plain(int n) {
  std::string dev = n == 1 ? sp(kDevP1) : sp(kDevP2);
  std::string dir = n == 1 ? sp(kPrimary) : sp(kSecondary);
  return run_shellf("mount -o noatime -o usefree %s %s", dev.c_str(), dir.c_str());
}

int mount_vfat(int n) {
  std::string dev = n == 1 ? sp(kDevP1) : sp(kDevP2);
  std::string dir = n == 1 ? sp(kPrimary) : sp(kSecondary);
  return run_shellf("mount -t vfat -o noatime -o usefree %s %s > /dev/null", dev.c_str(), dir.c_str());
}

int umount_dir(int n) { return run_shellf("umount %s", (n == 1 ? sp(kPrimary) : sp(kSecondary)).c_str()); }

int run_sync() { return run_shell("sync"); }

std::int32_t cur_state() { return rt->state.load(); }

// A partition lent to the Modem counts as not mounted, so reboot lines wait in their other file
// meanwhile. It runs inside sd_check() through collect_reboot_logs(), so it must not call
// sd_check(), whose mutex is already held.
int primary_mounted_for_reboot_log() { return sd_primary_state() == SD_READY ? 1 : 0; }

// The reboot log goes by this service's view of the primary partition, and
// the lines it kept while the card was away move to the card once it is
// mounted.
void reboot_log_follow_card() {
  // The hook is set before collecting, so this very collection already goes by it and not by
  // "/proc/mounts".
  reboot_log_card_mounted = primary_mounted_for_reboot_log;
  collect_reboot_logs();
}

// Display rules of the card check.
void error_display_rule() {
  std::int32_t s = cur_state();
  // Test mode is looked at first: in FIRSTBOOT with test_mode set, the SD LED blinks but the
  // status LED is left alone. In the other states a card error lights nothing here.
  if (s == STATE_CAPTURETEST || rt->test_mode.load() != 0) {
    sd_leds_error_blink();
  } else if (s == STATE_FIRSTBOOT) {
    sd_leds_error_blink();
    status_led_request(LED_RED, LED_ON);
  }
}

void ready_display_rule() {
  std::int32_t s = cur_state();
  if (s == STATE_CAPTURETEST || s == STATE_FIRSTBOOT || rt->test_mode.load() != 0) sd_leds_ok_on();
}

void set_state_flag(Flag& f, std::uint8_t v) {
  // Writers of SystemState hold state_sem. The semaphore starts at 1 and is not recursive, so
  // calling this with state_sem already held would block forever.
  SemLock lock(state_sem);
  f = v;
}

bool starts_with(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

// True when the folder holds an entry whose name does not begin with ".";
// *opened is false when it cannot be opened.
bool folder_has_entries(const std::string& path, bool* opened) {
  DIR* d = opendir(path.c_str());
  *opened = d != nullptr;
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which readdir reports in every folder, as well as hidden files. A folder
    // with nothing else counts as empty.
    if (e->d_name[0] != '.') {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

bool numbered_folder(const char* name) {
  // Accepts "100DSCIM" to "999DSCIM"; "099DSCIM" fails on its first digit. The length is tested
  // first, which keeps the indexing within the name.
  return std::strlen(name) == 8 && name[0] >= '1' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
         name[2] >= '0' && name[2] <= '9' && std::strcmp(name + 3, "DSCIM") == 0;
}

bool file_exists(const std::string& p) {
  struct stat sb {};
  return stat(p.c_str(), &sb) == 0;
}

}  // namespace

// Meant for a moment when no SD thread is running: clearing format_button_stop would drop a stop
// request the button thread has not seen yet.
void sd_module_reset() {
  primary_dirty = 0;
  secondary_dirty = 0;
  dirty_check_done = 0;
  sd_init_done = 0;
  sd_init_quiet = 0;
  format_button_held = 0;
  format_requested = 0;
  format_button_stop = 0;
}

int sd_partition_count() {
  std::lock_guard<std::mutex> lock(sd_partition_mutex);
  char out[4096];
  // The star is added after mapping, so sp() sees a plain path and the shell does the expanding.
  // With mmcblk0p1 and mmcblk0p2 present, ls prints two lines and the count is 2.
  std::string pattern = sp(kDev) + "p*";
  shell_output(out, sizeof out, "ls %s", pattern.c_str());
  int count = 0;
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    // A "No such file" line is the complaint of ls about a pattern that matched nothing, not a
    // partition.
    if (std::strstr(line, "No such file") == nullptr && line[0] != '\0') ++count;
  }
  app_log(MOD_SD_CONF, LVL_INFO, "SD-card partition = %d", count);
  return count;
}

int sd_card_size_gb() {
  char out[4096];
  shell_output(out, sizeof out, "dmesg | grep \"mmcblk0: mmc\"");
  char* save = nullptr;
  for (char* w = strtok_r(out, " \t\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\n", &save)) {
    // The first word beginning with "S" decides. In "mmcblk0: mmc0:aaaa SU08G 7.40 GiB" that is
    // "SU08G": two letters are skipped, "08" is read in base 10 as 8 and must be followed by "G".
    // Any other shape gives 0, meaning size unknown.
    if (w[0] != 'S') continue;
    if (std::strlen(w) < 3) return 0;
    char* end = nullptr;
    long gb = std::strtol(w + 2, &end, 10);
    if (end == w + 2 || *end != 'G' || gb <= 0 || gb > 100000) return 0;
    app_log(MOD_SD_CONF, LVL_INFO, "SD-CARD SIZE : %d GB", static_cast<int>(gb));
    return static_cast<int>(gb);
  }
  return 0;
}

// Looks for the partition's name as the kernel's FAT driver prints it, in brackets with a colon.
// The words after it are not read, so any such line marks the partition. Flags are only raised
// here, never lowered.
void sd_detect_dirty() {
  char out[8192];
  shell_output(out, sizeof out, "dmesg | grep mmcblk0p");
  const char* p = out;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\n' || *p == '\t') ++p;
    char word[100];
    std::size_t n = 0;
    while (*p != '\0' && *p != ' ' && *p != '\n' && *p != '\t') {
      // A word over 99 characters is cut, but the loop still consumes the rest of it, so its tail
      // is not taken for a word of its own.
      if (n < sizeof word - 1) word[n++] = *p;
      ++p;
    }
    word[n] = '\0';
    if (std::strcmp(word, "(mmcblk0p1):") == 0) primary_dirty = 1;
    if (std::strcmp(word, "(mmcblk0p2):") == 0) secondary_dirty = 1;
  }
}

// Unmounts, repairs and mounts again, returning 0 only when both repair and mount worked.
// fsck_running stays 1 throughout, which makes sd_format() refuse and the format thread wait. All
// branches meet at the single exit so that the flag is always lowered.
int sd_fsck(int partition) {
  set_state_flag(rt->fsck_running, 1);
  int result = -1;
  if (partition == 1 || partition == 2) {
    const char* dir = partition == 1 ? kPrimary : kSecondary;
    if (partition == 1 && rt->sd_with_modem.load() != 0) {
      app_log(MOD_SD_CONF, LVL_ERR, "Partition 1 is lent to the Modem: no file-system check");
    } else {
      std::string d = sp(dir);
      run_shellf("umount %s", d.c_str());
      // The result of umount is ignored because it also fails when nothing was mounted. The mount
      // list decides instead: repairing a file system still in use could damage it.
      if (partition_listed(partition)) {
        app_log(MOD_SD_CONF, LVL_ERR, "Partition %d still mounted: no file-system check", partition);
      } else {
        std::string fsck = sp("/system/bin/fsck.fat");
        std::string dev = sp(partition == 1 ? kDevP1 : kDevP2);
        int code = shell_code("%s -y %s", fsck.c_str(), dev.c_str());
        bool mounted = mount_plain(partition) == 0;
        // fsck.fat saves recovered cluster chains as files such as FSCK0000.REC in the root
        // folder. The clean-up looks only into DCIM and TRANSMIT, so these would keep their space
        // for good.
        run_shellf("rm -f %s/*.REC", d.c_str());
        run_shellf("rm -f %s/FSCK*", d.c_str());
        run_shellf("rm -f %s/fsck*", d.c_str());
        // fsck.fat: 0 clean, 1 errors repaired; anything else failed.
        result = ((code == 0 || code == 1) && mounted) ? 0 : -1;
      }
    }
  } else {
    // Partitions other than 1 and 2 have no mount folder here, so the device is checked as it
    // stands and nothing is unmounted or mounted.
    std::string fsck = sp("/system/bin/fsck.fat");
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/mmcblk0p%d", partition);
    int code = shell_code("%s -y %s", fsck.c_str(), sp(dev).c_str());
    result = (code == 0 || code == 1) ? 0 : -1;
  }
  set_state_flag(rt->fsck_running, 0);
  return result;
}

// Stops at the first write that fails, so 0 means that all three values were written. The gadget
// is not switched on here; sd_export_to_modem() does that.
int usb_gadget_identity() {
  if (run_shellf("echo 0x18d1 > %s", sp2(kGadget, "/idVendor").c_str()) != 0) return -1;
  if (run_shellf("echo 0xd002 >  %s", sp2(kGadget, "/idProduct").c_str()) != 0) return -1;
  if (run_shellf("echo mass_storage > %s", sp2(kGadget, "/functions").c_str()) != 0) return -1;
  return 0;
}

// The order matters: the partition is unmounted first, so that this system and the Modem never
// write the same FAT at once, and the backing device is set while the gadget is off. A failed step
// ends the sequence without undoing earlier ones. rt->sd_with_modem is not set here.
int sd_export_to_modem() {
  if (run_shellf("umount %s", sp(kPrimary).c_str()) != 0) return -1;
  if (run_shellf("echo 0 > %s", sp2(kGadget, "/enable").c_str()) != 0) return -1;
  if (run_shellf("echo %s > %s", sp(kDevP1).c_str(), sp(kLunFile).c_str()) != 0) return -1;
  if (run_shellf("echo 1 > %s", sp2(kGadget, "/enable").c_str()) != 0) return -1;
  return 0;
}

int sd_reclaim_from_modem() {
  std::lock_guard<std::mutex> lock(sd_reclaim_mutex);
  // The export in reverse: the gadget goes off and lets go of the partition before it is mounted
  // here again. These results are not checked; what counts is whether the mount works.
  run_shellf("echo 0 > %s", sp2(kGadget, "/enable").c_str());
  run_shellf("echo > %s", sp(kLunFile).c_str());
  umount_dir(1);
  int result = mount_plain(1);
  if (result != 0) {
    // A second try after a short pause, for a device that is not free immediately after the gadget
    // lets go of it.
    platform::sleep_ms(250);
    umount_dir(1);
    result = mount_plain(1);
  }
  if (std::strcmp(partition_mode(1), "ro") == 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD CARD [primary mmcblk0p1] IS READ ONLY:\n");
    umount_dir(1);
    mount_vfat(1);
  }
  return result == 0 ? 0 : -1;
}

const char* mount_mode(const char* command) {
  char out[1024];
  platform::shell_read(command, out, sizeof out);
  // Reads the options of the first listed line: in "/dev/mmcblk0p1 on /sdcard/primary type vfat
  // (ro,noatime)" the two characters after the bracket give "ro". The tests run left to right, so
  // a bracket at the end of the text is not read past.
  const char* p = std::strchr(out, '(');
  if (p != nullptr && p[1] == 'r' && p[2] == 'o') return "ro";
  return "rw";
}

// Returns 0 when "vfat" stands as a word of its own and -1 when it does not, so the result must
// not be used as a true/false value.
int mount_has_vfat(const char* command) {
  char out[2048];
  platform::shell_read(command, out, sizeof out);
  char* save = nullptr;
  for (char* w = strtok_r(out, " \t\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\n", &save)) {
    if (std::strcmp(w, "vfat") == 0) return 0;
  }
  return -1;
}

int sd_check() {
  std::lock_guard<std::mutex> lock(sd_check_mutex);
  // The partition count, the lending flag and the quiet flag are read once, so that all steps
  // decide from the same picture even if another thread changes a flag meanwhile.
  const int parts = sd_partition_count();
  const bool lent = rt->sd_with_modem.load() != 0;
  const bool quiet = sd_init_quiet.load() != 0;
  // -1 means undecided. Each step runs only while no earlier one has settled the status.
  int result = -1;

  // 1. Read-only card.
  const auto read_only = [&] {
    // Called before the checks and again after a remount. Unmounted partitions read as "rw", so
    // the first call can only object to what is already mounted.
    bool ro = false;
    if (parts == 2 && !lent) {
      ro = std::strcmp(partition_mode(1), "ro") == 0 || std::strcmp(partition_mode(2), "ro") == 0;
    } else if (parts == 2 || parts == 1) {
      ro = std::strcmp(partition_mode(1), "ro") == 0;
    }
    if (ro) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD CARD IS READ ONLY:\n");
    return ro;
  };
  if (read_only()) result = SD_ERROR;

  // 2. Card detect. A pin that cannot be read is taken as "card present"
  // and the checks go on.
  if (result < 0) {
    char pin[8] = "";
    FILE* f = std::fopen(platform::path("/sys/class/gpio/gpio43/value").c_str(), "r");
    if (f == nullptr || std::fgets(pin, sizeof pin, f) == nullptr) {
      app_log(MOD_SD_CONF, LVL_ERR, "SD card detect pin not readable");
    }
    if (f != nullptr) std::fclose(f);
    if (pin[0] == '1') {
      pSysInfo->sd_status = SD_NOT_INSERTED;
      // Mounts can outlive a card that was pulled out. Unmounting them keeps partition_listed()
      // from reporting a missing card as ready at the next check.
      run_shellf("umount  %s", sp(kSecondary).c_str());
      run_shellf("umount  %s", sp(kPrimary).c_str());
      if (!quiet) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD NOT INSERTED:\n");
      result = SD_NOT_INSERTED;
    }
  }

  bool remount = false;
  if (result < 0) {
    if (parts == 1) {
      // 3. One partition.
      if (partition_listed(1)) {
        result = SD_READY;
      } else if (lent) {
        // The only partition is with the Modem, so its absence here is expected: the card shows as
        // good and is not remounted. The return skips the common steps below, hence the status is
        // stored here.
        pSysInfo->sd_status = SD_PARTITION_UNAVAILABLE;
        ready_display_rule();
        SemLock sl(state_sem);
        rt->sd_state = SD_PARTITION_UNAVAILABLE;
        return SD_PARTITION_UNAVAILABLE;
      } else {
        remount = true;
      }
    } else if (parts == 2) {
      // 4. Two partitions.
      if (partition_listed(2) && (lent || partition_listed(1))) {
        result = SD_READY;
      } else {
        remount = true;
      }
    } else {
      // No partition, or more than two: the remount step mounts nothing for such a card, so it
      // ends as SD_ERROR if the device node exists.
      remount = true;
    }
  }

  // 5. Remount; partition 1 is never touched while it is lent.
  if (remount) {
    // Without the node of the whole device there is nothing to mount, which is reported as no card
    // and not as an unformatted one.
    if (shell_code("ls %s > /dev/null 2>&1", sp(kDev).c_str()) != 0) return SD_NOT_INSERTED;
    bool ok = false;
    if (parts == 2) {
      if (!lent) umount_dir(1);
      umount_dir(2);
      ok = lent || mount_vfat(1) == 0;
      // The mount stands left of && so that the secondary is tried even when the primary has
      // failed.
      ok = mount_vfat(2) == 0 && ok;
    } else if (parts == 1 && !lent) {
      umount_dir(1);
      ok = mount_vfat(1) == 0;
    }
    if (ok) {
      // A write-protected card mounts, read-only: it is no more ready than
      // one found mounted read-only.
      result = read_only() ? SD_ERROR : SD_READY;
    } else {
      pSysInfo->sd_status = SD_ERROR;
      if (!quiet) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD NOT FORMATED:\n");
      result = SD_ERROR;
    }
  }

  // 6. Status and display.
  pSysInfo->sd_status = result;
  if (!quiet) {
    if (result == SD_READY) {
      ready_display_rule();
      // The limit is exclusive: 15 percent passes, 14 does not. A signal strength of 0 also keeps
      // sd_led_state as it was.
      if (static_cast<std::uint32_t>(battery_percent.load()) > 14 && pSysInfo->signal_strength.load() != 0) {
        sd_led_state = 1;
      }
    } else {
      error_display_rule();
    }
  }
  // 7.
  {
    // The block releases state_sem before the reboot log is touched, so other threads are not held
    // up while lines are moved to the card.
    SemLock sl(state_sem);
    rt->sd_state = result;
  }
  if (result == SD_READY && !lent) reboot_log_follow_card();
  return result;
}

int sd_init() {
  sd_init_quiet = 1;
  int result = 0;
  if (sd_init_done.load() == 0) {
    // Counts from 9 down to -1, which makes 11 tries with a 100 ms pause after each but the last:
    // about one second of waiting on top of the checks themselves.
    for (int left = 9; left >= -1; --left) {
      result = sd_check();
      if (result == SD_READY) {
        app_log(MOD_SD_CONF, LVL_INFO, "SD-card mounted correctly");
        for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/primary/TRANSMIT", "/sdcard/secondary/DCIM",
                              "/sdcard/secondary/TRANSMIT"}) {
          run_shellf("mkdir -p %s", sp(d).c_str());
        }
        // Set only after a successful mount. Later calls then skip the loop and just refresh
        // messages and LEDs from rt->sd_state, whereas a failed start is tried again at the next
        // call.
        sd_init_done = 1;
        break;
      }
      app_log(MOD_SD_CONF, LVL_INFO, "SD-card retry left =  %d", left);
      if (left >= 0) platform::sleep_ms(100);
    }
  }
  sd_partition_count();
  std::int32_t st = rt->sd_state.load();
  if (st == SD_NOT_INSERTED) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD-CARD NOT INSERTED\n");
  if (st == SD_ERROR) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : SD-CARD NOT FORMATTED\n");
  std::int32_t s = cur_state();
  // The LEDs are set once here, after the last try, because the checks in the loop ran quietly.
  if (s == STATE_CAPTURETEST || s == STATE_FIRSTBOOT || rt->test_mode.load() != 0) {
    if (st == SD_READY) sd_leds_ok_on();
    if (st == SD_NOT_INSERTED || result == SD_ERROR) error_display_rule();
  }
  sd_init_quiet = 0;
  return result;
}

int sd_primary_state() {
  // Lending comes first: a lent partition is unavailable here whatever the mount list says.
  if (rt->sd_with_modem.load() != 0) return SD_PARTITION_UNAVAILABLE;
  return partition_listed(1) ? SD_READY : SD_PARTITION_UNAVAILABLE;
}

int sd_secondary_state() {
  return sd_partition_count() == 2 && partition_listed(2) ? SD_READY : SD_PARTITION_UNAVAILABLE;
}

int sd_secondary_has_media() {
  std::string dcim = platform::path("/sdcard/secondary/DCIM");
  DIR* d = opendir(dcim.c_str());
  if (d == nullptr) {
    app_log(MOD_SD_CONF, LVL_ERR, "Could not open DCIM PATH file (%s): %s", dcim.c_str(), std::strerror(errno));
    // A folder that cannot be opened is answered with 1, as if it held media.
    // move_secondary_media() then goes on, but its own folder test fails to open it too and copies
    // nothing from it.
    return 1;
  }
  bool any = false;
  while (dirent* e = readdir(d)) {
    // Other folders in DCIM do not count, and neither does an empty "100DSCIM", which is what a
    // finished move leaves behind.
    if (!numbered_folder(e->d_name)) continue;
    bool opened = false;
    if (folder_has_entries(dcim + "/" + e->d_name, &opened)) {
      any = true;
      break;
    }
  }
  closedir(d);
  if (any) return 1;
  std::string transmit = platform::path("/sdcard/secondary/TRANSMIT");
  bool opened = false;
  bool t = folder_has_entries(transmit, &opened);
  if (!opened) {
    app_log(MOD_SD_CONF, LVL_ERR, "Could not open TRANSMIT file (%s): %s", transmit.c_str(), std::strerror(errno));
    return 1;
  }
  return t ? 1 : 0;
}

namespace {

// Formats partition n after the first format when it does not mount as
// vfat. 0 when it ends mounted as vfat.
int format_check_partition(int n) {
  char listing[64];
  std::snprintf(listing, sizeof listing, "mount | grep -ni mmcblk0p%d", n);
  std::string dev = sp(n == 1 ? kDevP1 : kDevP2);
  int mounted = mount_vfat(n);
  // Second chance for one partition: when it does not mount, or is not listed as vfat, it is
  // formatted once more and mounted again. The return line tests the final state afresh.
  if (mounted != 0 || mount_has_vfat(listing) == -1) {
    run_shellf("mkfs.vfat -F32 -v %s", dev.c_str());
    run_sync();
    umount_dir(n);
    mounted = mount_vfat(n);
  }
  run_sync();
  return mounted == 0 && mount_has_vfat(listing) == 0 ? 0 : -1;
}

}  // namespace

// Erases the whole card. It first waits for a pending clean-up request to be lowered, which
// sd_cleanup_run() does, so with a request set and nobody serving it this would wait forever.
// Lending and repair are tested after that wait, since they may have begun during it. 0 means that
// both partitions ended mounted as vfat.
int sd_format() {
  std::lock_guard<std::mutex> lock(sd_format_mutex);
  // 1.
  while (rt->sd_cleanup_request.load() != 0) platform::sleep_ms(250);
  if (rt->sd_with_modem.load() != 0 || rt->fsck_running.load() != 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "SD format refused: the card is lent to the Modem or being repaired");
    return -1;
  }
  sd_partition_count();
  // 2.
  umount_dir(1);
  mount_plain(1);
  umount_dir(1);
  umount_dir(2);
  platform::sleep_ms(1000);
  // 3.
  std::string dev = sp(kDev);
  // Answers fdisk's questions in order: a new DOS table (o), partition 2 with 1 GB from the first
  // free sector, partition 1 with all the rest, both given type c (FAT32 with LBA), then write
  // (w). A 32 GB card thus gets a 1 GB secondary and a primary of about 31 GB. The blank lines
  // accept defaults, so adding or dropping one shifts all later answers.
  if (run_shellf("(echo  ; echo o; echo n; echo p; echo 2; echo  ; echo +1G; echo ; echo n; echo p; echo 1; echo  ; "
                 "echo  ; sleep 2; echo t; echo 1; echo c; echo t; echo 2; echo c; echo w;) | fdisk %s",
                 dev.c_str()) != 0) {
    return -1;
  }
  // 4.
  platform::sleep_ms(2000);
  run_sync();
  int r2 = run_shellf("mkfs.vfat -F32 -v %s", sp(kDevP2).c_str());
  run_sync();
  // The primary is formatted only when the secondary succeeded; otherwise r1 is set to -1 without
  // running anything.
  int r1 = r2 == 0 ? run_shellf("mkfs.vfat -F32 -v %s", sp(kDevP1).c_str()) : -1;
  run_sync();
  if (r1 != 0 || r2 != 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR IN SD FORMATTING\n");
    return -1;
  }
  // 5.
  umount_dir(1);
  umount_dir(2);
  int p1 = format_check_partition(1);
  int p2 = format_check_partition(2);
  run_sync();
  if (p1 != 0 || p2 != 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR IN SD FORMATTING\n");
    return -1;
  }
  return 0;
}

// Mode 2 measures the secondary and then the primary and returns the last, the primary's free
// space; mode 1 takes the primary; any other mode takes `path`. Gives -1 for a null path or one
// that cannot be measured.
long long sd_space_mb(const char* path, int mode) {
  const char* paths[2] = {nullptr, nullptr};
  int count = 1;
  if (mode == 2) {
    paths[0] = kSecondary;
    paths[1] = kPrimary;
    count = 2;
  } else if (mode == 1) {
    paths[0] = kPrimary;
  } else {
    paths[0] = path;
  }
  long long free_mb = -1;
  for (int i = 0; i < count; ++i) {
    if (paths[i] == nullptr) return -1;
    platform::FsSpace s;
    if (platform::fs_space(platform::path(paths[i]).c_str(), &s) != 0) return -1;
    // Bytes to whole megabytes, rounded down: 65536 free blocks of 32768 bytes are 2147483648
    // bytes, and shifting by 20 gives 2048.
    long long fr = static_cast<long long>((s.block_size * s.free_blocks) >> 20);
    long long used = static_cast<long long>((s.block_size * (s.blocks - s.free_blocks)) >> 20);
    free_mb = fr;
    // Compared as text, so the stored value is refreshed only for exactly this path; a path to a
    // folder inside the partition is measured but not stored.
    if (std::strcmp(paths[i], kPrimary) == 0) {
      SemLock lock(config_sem);
      pSysInfo->primary_free_mb = fr;
      app_log(MOD_SD_CONF, LVL_INFO, "Primary : used = %lld , free = %lld", used, fr);
    } else if (std::strcmp(paths[i], kSecondary) == 0) {
      SemLock lock(config_sem);
      pSysInfo->secondary_free_mb = fr;
      app_log(MOD_SD_CONF, LVL_INFO, "Secondary : used = %lld , free = %lld", used, fr);
    }
  }
  return free_mb;
}

// Takes the number from the first output line: "100DSCIM" gives 100, ".../PICT0042.JPG" gives 42
// and "VID0007.MP4" gives 7. Empty output or any other shape gives 0, which callers take as
// "nothing found"; a file numbered 0000 therefore reads as none.
int parse_media_number(const char* command) {
  char out[4096];
  platform::shell_read(command, out, sizeof out);
  char line[101];
  std::size_t n = 0;
  while (out[n] != '\0' && out[n] != '\n' && n < sizeof line - 1) {
    line[n] = out[n];
    ++n;
  }
  line[n] = '\0';
  auto digits = [](const char* s, int count) {
    for (int i = 0; i < count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
    }
    // The digits are cut out first, so atoi stops where the number ends. It reads base 10, so
    // leading zeros do no harm: "0042" is 42.
    return std::atoi(std::string(s, static_cast<std::size_t>(count)).c_str());
  };
  // The length test comes first, so that comparing five characters from position 3 stays within
  // the text that was read. A full path has other text there and falls through to the file-name
  // rules.
  if (n >= 8 && std::strncmp(line + 3, "DSCIM", 5) == 0) {
    int v = digits(line, 3);
    return v >= 100 && v <= 999 ? v : 0;
  }
  const char* slash = std::strrchr(line, '/');
  const char* name = slash != nullptr ? slash + 1 : line;
  int v = 0;
  if (std::strlen(name) == 12 && starts_with(name, "PICT") && std::strcmp(name + 8, ".JPG") == 0) {
    v = digits(name + 4, 4);
  } else if (std::strlen(name) == 11 && starts_with(name, "VID") && std::strcmp(name + 7, ".MP4") == 0) {
    v = digits(name + 3, 4);
  }
  return v >= 1 && v <= 9999 ? v : 0;
}

void sd_dirty_check_repair() {
  if (dirty_check_done.load() != 0) return;
  int gb = sd_card_size_gb();
  // Sizes from 1 to 255 GB are checked. 0 means the size could not be read, and such a card is
  // skipped like a larger one.
  if (gb > 0 && gb < 256) {
    app_log(MOD_SD_CONF, LVL_INFO, "Checking for dirty bit in SD card partitions");
    sd_detect_dirty();
    if (primary_dirty.load() != 0) {
      if (sd_fsck(1) == 0) {
        primary_dirty = 0;
        app_log(MOD_SD_CONF, LVL_INFO, "Repairing filesystem errors of primary partition");
      } else {
        app_log(MOD_SD_CONF, LVL_ERR, "Failed to repair filesystem errors of primary partition");
      }
    }
    if (secondary_dirty.load() != 0) {
      if (sd_fsck(2) == 0) {
        secondary_dirty = 0;
        app_log(MOD_SD_CONF, LVL_INFO, "Repairing filesystem errors of secondary partition");
      } else {
        app_log(MOD_SD_CONF, LVL_ERR, "Failed to repair filesystem errors of secondary partition");
      }
    }
    // The repair has unmounted and remounted partitions, so the published status is worked out
    // again.
    sd_check();
  }
  dirty_check_done = 1;
}

namespace {

// Copies the files below the secondary partition's folder `rel` ("DCIM",
// "TRANSMIT") to the same place on the primary one, each first to
// "<name>.tmp" beside its place and renamed once whole, so that a power cut
// leaves every copy whole or absent (the original stays). Hidden names (a
// finishing's work files) stay behind. False at the first failure.
bool copy_folder_whole(const std::string& rel) {
  const std::string from = std::string(kSecondary) + "/" + rel, to = std::string(kPrimary) + "/" + rel;
  DIR* d = opendir(platform::path(from).c_str());
  if (d == nullptr) return false;
  // Names are gathered and the folder closed before anything is copied, so the recursion does not
  // hold one open folder per level. Sorting makes the copy order predictable.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && e->d_name[0] != '_') names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string src = from + "/" + n, dst = to + "/" + n;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither a folder nor a regular file and
    // is passed over below.
    if (lstat(platform::path(src).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // The subfolder must exist before its files are copied. The top folder is not created here;
      // sd_init() makes DCIM and TRANSMIT.
      if (run_shellf("mkdir -p %s", sp(dst.c_str()).c_str()) != 0 || !copy_folder_whole(rel + "/" + n)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string s = sp(src.c_str()), t = sp(dst.c_str());
    // Both names lie in the same folder, so mv is a plain rename and the final name never shows a
    // half-written file. An earlier copy of the same name is replaced, which lets an interrupted
    // move simply run again.
    if (run_shellf("cp %s %s.tmp", s.c_str(), t.c_str()) != 0 || run_shellf("mv %s.tmp %s", t.c_str(), t.c_str()) != 0) {
      run_shellf("rm -f %s.tmp", t.c_str());
      return false;
    }
  }
  return true;
}

// Copies the folder `rel` of the secondary partition to the primary one
// and, once the copies are on the card (sync), deletes the originals `drop`.
// False when nothing was deleted because a step failed.
bool copy_then_delete(const std::string& sec, const char* rel, const char* drop) {
  if (!copy_folder_whole(rel)) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR : copy to the primary partition failed, media kept on the secondary");
    return false;
  }
  // A power cut before the sync could lose the copies: the originals go
  // only after it.
  if (run_sync() != 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR : copies not synced, media kept on the secondary");
    return false;
  }
  // A failed delete still returns true because the copies are already on the primary. What remains
  // on the secondary is found and copied again by the next move.
  if (run_shellf("rm -r %s/%s", sec.c_str(), drop) != 0) {
    app_log(MOD_SD_CONF, LVL_ERR, "ERROR : media copied but not removed from the secondary partition");
  }
  return true;
}

}  // namespace

// Returns 1 when both folders were dealt with, 0 when the move was not started and -1 when a copy
// or sync failed. DCIM and TRANSMIT are handled independently, so a failure in one does not hold
// back the other.
int move_secondary_media() {
  if (sd_primary_state() != SD_READY || sd_secondary_has_media() != 1) {
    app_log(MOD_SD_CONF, LVL_INFO, "MOVE FILES FROM SEC TO PRI NOT DONE");
    return 0;
  }
  // A capture still running or finishing writes its media to the secondary
  // partition: they move after it, at the end of the next capture.
  if (rt->capture_ongoing.load() == 1) {
    app_log(MOD_SD_CONF, LVL_INFO, "A capture is still running: media left on the secondary partition");
    app_log(MOD_SD_CONF, LVL_INFO, "MOVE FILES FROM SEC TO PRI NOT DONE");
    return 0;
  }
  app_log(MOD_SD_CONF, LVL_INFO, "MOVING FILES FROM SEC TO PRI STARTED");
  set_state_flag(rt->move_ongoing, 1);
  std::string sec = sp(kSecondary);
  int result = 1;
  bool opened = false;
  // The pattern removes what is inside the numbered folders but keeps the folders, which
  // sd_secondary_has_media() ignores once they are empty.
  if (folder_has_entries(platform::path("/sdcard/secondary/DCIM"), &opened) &&
      !copy_then_delete(sec, "DCIM", "DCIM/*DSCIM/*")) {
    result = -1;
  }
  // Not a plain mv: across partitions it deletes each original before its
  // copy is synced.
  if (folder_has_entries(platform::path("/sdcard/secondary/TRANSMIT"), &opened) &&
      !copy_then_delete(sec, "TRANSMIT", "TRANSMIT/*")) {
    result = -1;
  }
  run_sync();
  set_state_flag(rt->move_ongoing, 0);
  app_log(MOD_SD_CONF, LVL_INFO, result == 1 ? "MOVE FILES FROM SEC TO PRI DONE" : "MOVE FILES FROM SEC TO PRI NOT DONE");
  return result;
}

// Deletes media in order of number, lowest folder first, until the primary partition has
// min_free_space_sdcard megabytes free. Returns how many deletions were made, counting a removed
// folder as one.
int sd_cleanup_run() {
  int deleted = 0;
  set_state_flag(rt->sd_monitor_busy, 1);
  if (rt->sd_with_modem.load() == 0 && partition_listed(1)) {
    app_log(MOD_SD_CONF, LVL_INFO, "SD monitor thread started");
    long long free_mb = sd_space_mb(kPrimary, 0);
    const std::string pri = sp(kPrimary);
    const std::string head = sp("/system/head");
    const char* p = pri.c_str();
    int last_folder = -1, last_number = -1, last_kind = -1;
    for (int round = 0; round < kMaxCleanupRounds; ++round) {
      // Stops when the free space is unknown, is sufficient, or a format was requested. In the
      // last case deleting is pointless, and sd_format() is waiting for this run to lower its
      // request flag.
      if (free_mb < 0 || free_mb >= pSysInfo->min_free_space_sdcard.load() || format_requested.load() != 0) break;
      char cmd[1024];
      // ls -v sorts by numeric value, so the first line is the lowest-numbered entry.
      std::snprintf(cmd, sizeof cmd, "ls -v %s/DCIM/ | %s -n 1", p, head.c_str());
      int folder = parse_media_number(cmd);
      if (folder < 100 || folder > 999) {
        app_log(MOD_SD_CONF, LVL_ERR, "ERROR : No media found to remove.");
        break;
      }
      std::snprintf(cmd, sizeof cmd, "ls -v %s/DCIM/%dDSCIM/PICT* 2>/dev/null | %s -n 1", p, folder, head.c_str());
      int photo = parse_media_number(cmd);
      std::snprintf(cmd, sizeof cmd, "ls -v %s/DCIM/%dDSCIM/VID* 2>/dev/null | %s -n 1", p, folder, head.c_str());
      int video = parse_media_number(cmd);
      // 0 is a folder with neither photo nor video, 1 a photo, 2 a video; the lower number goes
      // first. Photo 12 and video 7 give kind 2 and number 7, while photo 12 without a video gives
      // kind 1 and number 12.
      int kind = photo == 0 && video == 0 ? 0 : (photo == 0 || (video != 0 && video < photo)) ? 2 : 1;
      int number = kind == 2 ? video : photo;
      if (photo != 0 && photo == video) {
        app_log(MOD_SD_CONF, LVL_ERR, "ERROR : No media found to remove.");
        break;
      }
      // The same item again: its delete did not take.
      if (folder == last_folder && number == last_number && kind == last_kind) {
        app_log(MOD_SD_CONF, LVL_ERR, "ERROR : media %dDSCIM/%04d could not be removed, clean-up stopped", folder,
                number);
        break;
      }
      // Remembered for the next round, because rm can report success and the item still be listed;
      // without this the loop would delete and count the same item up to the round limit.
      last_folder = folder;
      last_number = number;
      last_kind = kind;
      bool ok = true;
      if (kind == 0) {
        // Removes the folder with whatever else it holds, so that the next round reaches the
        // following number.
        ok = run_shellf("rm -rf %s/DCIM/%dDSCIM", p, folder) == 0;
        run_sync();
      } else if (kind == 2) {
        ok = run_shellf("rm  -f %s/DCIM/%dDSCIM/VID%04d.MP4", p, folder, video) == 0;
        if (ok) {
          app_log(MOD_SD_CONF, LVL_INFO, "File removed successfully : %s/DCIM/%dDSCIM/VID%04d.MP4", kPrimary, folder,
                  video);
          char prev[PATH_MAX];
          // The first preview stands for the set: video 7 has VI0007_1.JPG, and if that exists,
          // all VI0007_* files go. The log then names 1 to 3 without testing each one.
          std::snprintf(prev, sizeof prev, "%s/TRANSMIT/VI%04d_1.JPG", p, video);
          if (file_exists(prev) && run_shellf("rm -f %s/TRANSMIT/VI%04d_*", p, video) == 0) {
            for (int i = 1; i <= 3; ++i) {
              app_log(MOD_SD_CONF, LVL_INFO, "File removed successfully : %s/TRANSMIT/VI%04d_%d.JPG", kPrimary, video,
                      i);
            }
          }
        }
        run_sync();
      } else {
        ok = run_shellf("rm -f %s/DCIM/%dDSCIM/PICT%04d.JPG", p, folder, photo) == 0;
        if (ok) {
          app_log(MOD_SD_CONF, LVL_INFO, "File removed successfully : %s/DCIM/%dDSCIM/PICT%04d.JPG", kPrimary, folder,
                  photo);
          char extra[PATH_MAX];
          // A photo may have two companions under the same number, an HD file beside it and a copy
          // in TRANSMIT. Failing to delete these does not stop the run, as only the photo itself
          // decides `ok`.
          std::snprintf(extra, sizeof extra, "%s/DCIM/%dDSCIM/HD%04d.JPG", p, folder, photo);
          if (file_exists(extra) && run_shellf("rm -f %s", extra) == 0) {
            app_log(MOD_SD_CONF, LVL_INFO, "File removed successfully : %s/DCIM/%dDSCIM/HD%04d.JPG", kPrimary, folder,
                    photo);
          }
          std::snprintf(extra, sizeof extra, "%s/TRANSMIT/PICT%04d.JPG", p, photo);
          if (file_exists(extra) && run_shellf("rm -f %s", extra) == 0) {
            app_log(MOD_SD_CONF, LVL_INFO, "File removed successfully : %s/TRANSMIT/PICT%04d.JPG", kPrimary, photo);
          }
        }
        run_sync();
      }
      if (!ok) {
        app_log(MOD_SD_CONF, LVL_ERR, "ERROR : media could not be removed, clean-up stopped");
        break;
      }
      ++deleted;
      // Measured again after each deletion so that no more goes than needed: with a minimum of 500
      // and 480 free, removing a 30 MB video gives 510 and the loop ends.
      free_mb = sd_space_mb(kPrimary, 0);
    }
  }
  {
    // Lowered on every path, even when the card is lent or not mounted and nothing was done:
    // sd_format() waits for the request to clear, and the monitor thread would otherwise start
    // another run at once.
    SemLock lock(state_sem);
    rt->sd_monitor_busy = 0;
    rt->sd_cleanup_request = 0;
  }
  app_log(MOD_SD_CONF, LVL_INFO, "SD Monitoring completed");
  return deleted;
}

void move_secondary_to_primary() { move_secondary_media(); }

void* sd_monitor_thread(void*) {
  for (;;) {
    platform::sleep_ms(100);
    // sd_cleanup_run() lowers the request itself, so one request leads to one run.
    if (rt->sd_cleanup_request.load() != 0) sd_cleanup_run();
  }
  return nullptr;
}

int format_button_poll(int* pressed) {
  char v[8] = "";
  FILE* f = std::fopen(platform::path("/sys/class/gpio/gpio63/value").c_str(), "r");
  bool read_ok = f != nullptr && std::fgets(v, sizeof v, f) != nullptr;
  if (f != nullptr) std::fclose(f);
  if (!read_ok) app_log(MOD_SD_CONF, LVL_ERR, "ERROR : fgets at format button");
  // The pin reads 0 while the button is pressed. An unreadable pin is treated like a released
  // button and sets the count back to zero.
  if (read_ok && v[0] == '0') {
    format_button_held = 1;
    // Twenty pressed readings in a row are needed. At the thread's 250 ms interval that is just
    // under five seconds; a single released reading starts the count again.
    if (++*pressed >= 20) {
      format_requested = 1;
      return 1;
    }
  } else {
    format_button_held = 0;
    *pressed = 0;
  }
  return 0;
}

// Ends after one accepted press or when asked to stop, so a further format by button needs the
// thread started again.
void* format_button_monitor_thread(void*) {
  app_log(MOD_SD_CONF, LVL_INFO, "FORMAT BUTTON MONITOR THREAD STARTED");
  // Asks the kernel to expose pin 63, since gpio63/value does not exist in sysfs before that.
  run_shellf("echo 63 >%s", sp("/sys/class/gpio/export").c_str());
  int pressed = 0;
  while (format_button_stop.load() == 0 && format_button_poll(&pressed) == 0) platform::sleep_ms(250);
  if (format_button_stop.load() != 0) format_button_held = 0;  // stopped: no press is held any more
  return nullptr;
}

// Serves one request and ends. It waits for the card to come back from the Modem and for a repair
// to finish, because sd_format() refuses in both cases. format_button_stop is not looked at here.
void* sd_format_thread(void*) {
  while (format_requested.load() == 0) platform::sleep_ms(250);
  format_button_held = 0;
  app_log(MOD_SD_CONF, LVL_INFO, "Format button pressed");
  app_log(MOD_SD_CONF, LVL_INFO, "Setting SD LED green : BLINK");
  sd_leds_ok_blink();
  while (rt->sd_with_modem.load() != 0) platform::sleep_ms(250);
  while (rt->fsck_running.load() != 0) platform::sleep_ms(250);
  platform::sleep_ms(1000);
  app_log(MOD_SD_CONF, LVL_INFO, "Format ongoing");
  // Can still fail with a refusal if the card was lent again during the pause above.
  if (sd_format() != 0) {
    app_log(MOD_SD_CONF, LVL_INFO, "SD Format Failed");
    app_log(MOD_SD_CONF, LVL_INFO, "Setting SD LED red : BLINK");
    sd_leds_error_blink();
    sd_led_state = 0;
    status_led_request(LED_RED, LED_ON);
  } else {
    run_sync();
    platform::sleep_ms(1000);
    app_log(MOD_SD_CONF, LVL_INFO, "SD Format Success");
    app_log(MOD_SD_CONF, LVL_INFO, "Setting SD LED green : ON");
    sd_leds_ok_on();
    if (static_cast<std::uint32_t>(battery_percent.load()) > 14 && pSysInfo->signal_strength.load() != 0) {
      sd_led_state = 1;
    }
    // The status LED was not kept up to date for the card during the format, so it is chosen anew
    // from the last server sync: 3 is an error and 2 a success.
    std::int32_t sync = rt->server_sync_status.load();
    if (sync == 3) {
      // The period is stored before the blink is requested, so that the request does not start
      // with the old one.
      pSysInfo->blinkPeriodMs = 2000;
      status_led_request(LED_RED, LED_BLINK);
      SemLock lock(state_sem);
      rt->rtc_valid = 1;
      rt->fuel_gauge_valid = 1;
    } else if (sd_led_state.load() == 1 && sync == 2) {
      status_led_request(LED_RED, LED_OFF);
      status_led_request(LED_GREEN, LED_ON);
    } else if (battery_level_shown.load() == 1 && signal_level_shown.load() == 1 && sd_led_state.load() != 1) {
      status_led_request(LED_RED, LED_ON);
    } else {
      // Remaining cases, such as a sync still in progress: green blinks with a period of one
      // second.
      status_led_request(LED_RED, LED_OFF);
      pSysInfo->blinkPeriodMs = 1000;
      status_led_request(LED_GREEN, LED_BLINK);
    }
  }
  // Lowered last, after success and failure alike, so that the clean-up stays off for the whole
  // format and may delete again afterwards.
  format_requested = 0;
  return nullptr;
}
