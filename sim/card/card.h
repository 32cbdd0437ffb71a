// The simulated SD card.
//
// A card is one directory (WORLD/card):
//   conf      key=value: isp_root, modem_root, capacity_mb, name, inserted, read_only
//   table     the partition table, one line per partition: num start_mb size_mb type fs dirty
//   mounts    what is mounted on the ISP: num ro|rw device-path mount-point stash
//   p1/ p2/   the contents of each partition
//   journal   every stand-in call (argv with the ISP root taken off) and every
//             VIOLATION (an operation that would harm a real card)
//   faults    injected failures: prog match exit-code [times] (match "*" = any)
//   space     partition folders and their capacity in bytes, read by the
//             statfs seam of platform/fsinfo.h
//   lent      1 while the USB gadget lends partition 1 to the Modem
//
// The card shows itself in the ISP's device root the way a real card does:
// device files /dev/mmcblk0 and /dev/mmcblk0pN while inserted, the card
// detect pin /sys/class/gpio/gpio43/value ("1" = no card), kernel messages
// in /var/sim/kmsg (what the dmesg stand-in prints). A mount makes the mount
// point a symbolic link to the partition folder (what was in the folder
// comes back at the umount). The USB hand-over: while the gadget files
// under /sys/class/android_usb/android0 and the lun0 file name partition 1,
// the Modem's /media/sdcard is a link to it; otherwise it is absent. When
// the loan starts, the Modem's "/proc/mounts" gets the line of its USB
// host's mount ("/dev/sda1 /media/sdcard vfat ..."), taken out again when
// the ISP takes the partition back.
//
// Every call takes the card's lock, so stand-ins run in parallel safely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simcard {

struct Partition {
  int num = 0;
  std::int64_t start_mb = 0;
  std::int64_t size_mb = 0;
  std::string type = "c";
  std::string fs = "vfat";  // "vfat", or "none" (not formatted)
  bool dirty = false;       // FAT errors the kernel reports at mount
};

struct MountEntry {
  int num = 0;
  bool read_only = false;
  std::string device;  // as the device sees it: "/dev/mmcblk0p1"
  std::string dir;     // "/sdcard/primary"
  std::string stash;   // where the mount point's own folder waits
};

struct CardState {
  std::string isp_root, modem_root;
  std::int64_t capacity_mb = 0;
  std::string name;
  bool inserted = true;
  bool read_only = false;
  std::vector<Partition> table;
  std::vector<MountEntry> mounts;
};

struct CardOptions {
  std::int64_t capacity_mb = 30436;  // a "32 GB" card
  std::string name;                  // card name in the kernel log; "" = "SC<n>G" from the capacity
  int partitions = 2;                // 2: p2 the first 1 GiB, p1 the rest; 1: p1 only; 0: blank
  bool formatted = true;             // partitions hold a FAT file system
  bool inserted = true;
};

// Creates a card in `dir` for the ISP device root `isp_root` and the Modem
// device root `modem_root` ("" = no Modem side). 0 or -1.
int create(const std::string& dir, const std::string& isp_root, const std::string& modem_root,
           const CardOptions& opt = {});

// Puts the programs the device calls by absolute path under the ISP root:
// /system/bin/fsck.fat (a link to `cardsim`, the stand-in binary) and
// /system/head (the host's head). 0 or -1.
int install_device_programs(const std::string& isp_root, const std::string& cardsim);

// Reads the card's state. 0 or -1 (no card there).
int load(const std::string& dir, CardState* st);

// The card directory named by SIM_CARD_DIR, or "".
std::string env_dir();

// Inserting and removing: device files, the detect pin, kernel messages.
// A removed card stays listed in the mounts until they are unmounted, as a
// kernel keeps them.
int insert(const std::string& dir);
int remove(const std::string& dir);

// The write-protect switch: later mounts are read-only; with `remount` the
// current mounts become read-only (or read-write) too.
int set_read_only(const std::string& dir, bool on, bool remount);

// Puts `items` photos of an earlier wake on partition `num`: DCIM/100DSCIM/
// PICTnnnn.JPG and HDnnnn.JPG from number 1 (no transmit copies: they went
// to the cloud then). Their sizes leave `free_bytes` free on the partition
// (-1: each photo set takes 64 KiB); the files are sparse, so a full card
// costs the host no space. 0, or -1 (no such partition, or no room).
int fill(const std::string& dir, int num, int items, std::int64_t free_bytes);

// Marks a partition as having FAT errors and logs the kernel's complaint.
int set_dirty(const std::string& dir, int num, bool dirty);

// Injected failures: the next `times` calls (-1 = every call) of `prog`
// whose argv contains `match` ("*" = any) fail with `exit_code`.
int add_fault(const std::string& dir, const std::string& prog, const std::string& match, int exit_code,
              int times = -1);
void clear_faults(const std::string& dir);

// The journal, one line per call; VIOLATION lines only.
std::vector<std::string> journal(const std::string& dir);
std::vector<std::string> violations(const std::string& dir);
void clear_journal(const std::string& dir);
void journal_append(const std::string& dir, const std::string& line);

// Mounting as the stand-ins do it. `device` and `mount_dir` are device
// paths or paths under the ISP root. Return 0 or a mount exit code with the
// reason in *err.
int mount(const std::string& dir, const std::string& device, const std::string& mount_dir, bool want_ro,
          const std::string& fstype, std::string* err);
int umount(const std::string& dir, const std::string& target, std::string* err);

// The partition folder and its use in bytes (sum of file sizes).
std::string partition_dir(const std::string& dir, int num);
std::int64_t used_bytes(const std::string& dir, int num);
std::int64_t free_bytes(const std::string& dir, int num);

// Partition number of a host path that lies inside a partition folder
// (through a mount point or not), or 0.
int partition_of(const std::string& dir, const std::string& host_path);

// True while the gadget files lend partition 1.
bool lent(const std::string& dir);

// Brings the Modem side in line with the gadget files. Returns 1 when
// partition 1 is lent now, 0 when not, -1 on error.
int gadget_sync(const std::string& dir);

// Device view of a path: the ISP root taken off ("/sdcard/primary").
std::string device_view(const CardState& st, const std::string& path);
// Host path of a device path under the ISP root.
std::string host_path(const CardState& st, const std::string& device_path);

}  // namespace simcard
