/*
 * Models an SD card as a directory of small text files plus one host folder per partition, and
 * mirrors its state into the ISP's and the Modem's device roots. An operation that changes the
 * state takes the directory's lock, loads the state, checks and edits it in memory, then saves it,
 * which also refreshes the device files, the detect pin and the space map. Mounting swaps a mount
 * point for a symlink to the partition's folder. Lending is read from the USB gadget files, and
 * gadget_sync carries it to the Modem. The lock does not nest, so code that holds it uses the
 * unlocked helpers.
 */
#include "sim/card/card.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/common/world.h"

namespace fs = std::filesystem;

namespace simcard {

namespace {

// The card's lock, held for the life of the object.
class Lock {
 public:
  // flock belongs to the open file, and each Lock opens its own, so a second Lock on the same
  // directory blocks even inside one process. A function that holds one must not call load, lent,
  // free_bytes, journal or journal_append.
  explicit Lock(const std::string& dir) {
    fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, which is then simply taken up again.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// A missing file reads as an empty string, so callers see no difference between an absent and an
// empty state file.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The data goes to a ".tmp" file that is renamed over the target, so a reader sees the old or the
// new content and not a half-written one. The inner block closes the stream, and with it flushes
// the data, before the rename.
bool write_all(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool append(const std::string& path, const std::string& data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << data;
  return static_cast<bool>(f);
}

// A final newline does not produce an extra empty line, and an empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// A path that does not resolve, for example because it does not exist yet, is returned as it was
// given.
std::string real_or_self(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) != nullptr) return buf;
  return p;
}

using simworld::resolve_loose;

// --- state files -------------------------------------------------------

int load_unlocked(const std::string& dir, CardState* st) {
  // Fails when "conf" is missing or empty, which is how a directory without a card is recognised.
  // Unknown keys are passed over, and a table or mount line that does not parse completely is
  // dropped. A table line holds number, start, size, type, filesystem and dirty flag, such as "1 1
  // 7679 c vfat 0".
  std::string conf = slurp(dir + "/conf");
  if (conf.empty()) return -1;
  *st = CardState{};
  for (const auto& line : lines_of(conf)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "isp_root") st->isp_root = v;
    else if (k == "modem_root") st->modem_root = v;
    else if (k == "capacity_mb") st->capacity_mb = std::atoll(v.c_str());
    else if (k == "name") st->name = v;
    else if (k == "inserted") st->inserted = v == "1";
    else if (k == "read_only") st->read_only = v == "1";
  }
  // A card whose roots are the host's own "/" is no card of a world.
  if (st->isp_root.empty() || simworld::is_host_root(st->isp_root) ||
      (!st->modem_root.empty() && simworld::is_host_root(st->modem_root))) {
    return -1;
  }
  for (const auto& line : lines_of(slurp(dir + "/table"))) {
    std::istringstream ls(line);
    Partition p;
    int dirty = 0;
    if (ls >> p.num >> p.start_mb >> p.size_mb >> p.type >> p.fs >> dirty) {
      p.dirty = dirty != 0;
      st->table.push_back(p);
    }
  }
  for (const auto& line : lines_of(slurp(dir + "/mounts"))) {
    std::istringstream ls(line);
    MountEntry m;
    std::string mode;
    if (ls >> m.num >> mode >> m.device >> m.dir >> m.stash) {
      m.read_only = mode == "ro";
      st->mounts.push_back(m);
    }
  }
  return 0;
}

std::string kmsg_path(const CardState& st) { return st.isp_root + "/var/sim/kmsg"; }

void kmsg(const CardState& st, const std::string& text) {
  // The counter lives as long as the process and stands in for the clock, at 10 ms a message: the
  // first gets "[    2.000000] ", and seq 123 gives 2 + 1 seconds and 23 * 10000 microseconds, "[
  // 3.230000] ". Each program that logs starts again at 2 seconds.
  static int seq = 0;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%5d.%06d] ", 2 + seq / 100, (seq % 100) * 10000);
  ++seq;
  append(kmsg_path(st), stamp + text + "\n");
}

// Writes the state and brings the device files, the pin and the space map
// in line with it.
int save_unlocked(const std::string& dir, const CardState& st) {
  // Field order must match what load_unlocked reads. The fields of a table or mount line are
  // separated by blanks, so none of them may be empty or contain one.
  std::ostringstream c;
  c << "isp_root=" << st.isp_root << "\nmodem_root=" << st.modem_root << "\ncapacity_mb=" << st.capacity_mb
    << "\nname=" << st.name << "\ninserted=" << (st.inserted ? 1 : 0) << "\nread_only=" << (st.read_only ? 1 : 0)
    << "\n";
  std::ostringstream t;
  for (const auto& p : st.table) {
    t << p.num << ' ' << p.start_mb << ' ' << p.size_mb << ' ' << p.type << ' ' << p.fs << ' ' << (p.dirty ? 1 : 0)
      << '\n';
  }
  std::ostringstream m;
  for (const auto& e : st.mounts) {
    m << e.num << ' ' << (e.read_only ? "ro" : "rw") << ' ' << e.device << ' ' << e.dir << ' ' << e.stash << '\n';
  }
  // The space map pairs the resolved host folder of each partition with its size in bytes, so a
  // 1024 MB partition is listed with 1073741824.
  std::ostringstream s;
  for (const auto& p : st.table) {
    s << real_or_self(partition_dir(dir, p.num)) << ' ' << p.size_mb * 1024 * 1024 << '\n';
  }
  if (!write_all(dir + "/conf", c.str()) || !write_all(dir + "/table", t.str()) ||
      !write_all(dir + "/mounts", m.str()) || !write_all(dir + "/space", s.str())) {
    return -1;
  }
  // Device files.
  std::error_code ec;
  std::string devdir = st.isp_root + "/dev";
  fs::create_directories(devdir, ec);
  // A partition's node exists only while the card is inserted and the table has that number. A
  // node that is already there is left untouched, and stale ones go, so that the folder follows
  // both a removal and a new table.
  for (int n = 1; n <= 4; ++n) {
    std::string node = devdir + "/mmcblk0p" + std::to_string(n);
    bool want = false;
    for (const auto& p : st.table) want = want || (p.num == n && st.inserted);
    if (want && !fs::exists(node)) {
      write_all(node, "simulated partition " + std::to_string(n) + "\n");
    } else if (!want) {
      fs::remove(node, ec);
    }
  }
  if (st.inserted) {
    if (!fs::exists(devdir + "/mmcblk0")) write_all(devdir + "/mmcblk0", "simulated card\n");
  } else {
    fs::remove(devdir + "/mmcblk0", ec);
  }
  // The detect pin is active low: 0 means a card is in the slot.
  write_all(st.isp_root + "/sys/class/gpio/gpio43/value", st.inserted ? "0\n" : "1\n");
  return 0;
}

// The pointer leads into st.table and is valid only until that table is replaced or grows.
Partition* find_part(CardState& st, int num) {
  for (auto& p : st.table) {
    if (p.num == num) return &p;
  }
  return nullptr;
}

// "/dev/mmcblk0pN" -> N; "/dev/mmcblk0" -> 0; anything else -> -1.
int device_number(const std::string& view) {
  // The length test admits exactly one digit: "/dev/mmcblk0p3" has 14 characters, 12 for the base
  // and 2 for "p3", and gives 3, while "/dev/mmcblk0p10" gives -1. Callers that need a partition
  // must therefore reject 0 as well as -1.
  const std::string base = "/dev/mmcblk0";
  if (view == base) return 0;
  if (view.size() == base.size() + 2 && view.compare(0, base.size(), base) == 0 && view[base.size()] == 'p' &&
      view.back() >= '1' && view.back() <= '9') {
    return view.back() - '0';
  }
  return -1;
}

// Attribute files usually end in a newline, which has to go before the content is compared.
std::string read_trim(const std::string& path) {
  std::string s = slurp(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Whether partition 1 is lent is not stored but worked out from what the gadget files hold now:
// card inserted, gadget enabled, and the LUN backed by partition 1. The LUN file may name the
// device by its device path or by its host path under the ISP root, since device_view brings both
// to the same form.
bool lent_unlocked(const CardState& st) {
  if (!st.inserted) return false;
  std::string enable = read_trim(st.isp_root + "/sys/class/android_usb/android0/enable");
  std::string lun = read_trim(st.isp_root + "/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file");
  if (enable != "1") return false;
  return device_view(st, lun) == "/dev/mmcblk0p1";
}

// Clears the content but keeps the folder itself, so symlinks that point to it stay valid.
void empty_folder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  for (const auto& e : fs::directory_iterator(path, ec)) fs::remove_all(e.path(), ec);
}

// Rounds the capacity up to the next power of two in GiB: for 7680 MB, gb grows 1, 2, 4, 8 and
// stops as 8192 >= 7680, giving "SC8G".
std::string card_name(std::int64_t capacity_mb) {
  std::int64_t gb = 1;
  while (gb * 1024 < capacity_mb) gb *= 2;
  return "SC" + std::to_string(gb) + "G";
}

// The kernel's partition line: " mmcblk0: p1 p2".
std::string partition_list(const CardState& st) {
  // Goes by partition number and not by table order, because create lists partition 2 ahead of
  // partition 1.
  std::string parts = " mmcblk0:";
  for (int n = 1; n <= 4; ++n) {
    for (const auto& p : st.table) {
      if (p.num == n) parts += " p" + std::to_string(n);
    }
  }
  return parts;
}

void kmsg_card(const CardState& st) {
  char line[128];
  std::snprintf(line, sizeof line, "mmcblk0: mmc0:aaaa %s %.1f GiB ", st.name.c_str(),
                static_cast<double>(st.capacity_mb) / 1024.0);
  kmsg(st, "mmc0: new high speed SDHC card at address aaaa");
  kmsg(st, line);
  kmsg(st, partition_list(st));
}

}  // namespace

// An unset variable and an empty one both give an empty string.
std::string env_dir() {
  const char* d = std::getenv("SIM_CARD_DIR");
  return d != nullptr ? d : "";
}

// Cuts the ISP root off a host path; a path outside the root comes back unchanged, so callers may
// pass either form. The check for '/' keeps a root "/w/isp" from matching "/w/isp2/dev". The
// comparison is purely textual, against the resolved root that create stored.
std::string device_view(const CardState& st, const std::string& path) {
  const std::string& r = st.isp_root;
  if (!r.empty() && path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/') {
    return path.substr(r.size());
  }
  return path;
}

// Going through device_view first keeps the root from being added twice to a path that already has
// it.
std::string host_path(const CardState& st, const std::string& device_path) {
  return st.isp_root + device_view(st, device_path);
}

std::string partition_dir(const std::string& dir, int num) { return dir + "/p" + std::to_string(num); }

// Builds a card in `dir` or lays a new one over an existing one. The configuration, table, mount
// list and lent record start afresh, while the journal, pending faults and files already in the
// partition folders are kept.
int create(const std::string& dir, const std::string& isp_root, const std::string& modem_root,
           const CardOptions& opt) {
  // The card writes device files, the detect pin and the gadget files
  // under the roots: never under the host's own "/".
  for (const std::string* p : {&dir, &isp_root, &modem_root}) {
    if (simworld::is_host_root(*p)) {
      std::fprintf(stderr, "cardsim: %s is the host's own root: refused\n", p->c_str());
      return -1;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return -1;
  // The lock file lives in the card's directory, so that directory has to exist before the lock
  // can be taken.
  Lock lock(dir);
  CardState st;
  // Roots are stored resolved, because device_view later compares them as text with other paths.
  st.isp_root = real_or_self(isp_root);
  st.modem_root = modem_root.empty() ? "" : real_or_self(modem_root);
  st.capacity_mb = opt.capacity_mb;
  st.name = opt.name.empty() ? card_name(opt.capacity_mb) : opt.name;
  st.inserted = opt.inserted;
  std::string fsname = opt.formatted ? "vfat" : "none";
  // With two partitions, number 2 lies first on the card and number 1 takes the rest: at 7680 MB,
  // p2 covers 1024 MB from 1 and p1 gets 7680 - 1025 = 6655 MB from 1025. A single partition gets
  // 7679 MB. Unformatted ones carry "none" and cannot be mounted before a mkfs.
  if (opt.partitions >= 2) {
    st.table.push_back({2, 1, 1024, "c", fsname, false});
    st.table.push_back({1, 1025, opt.capacity_mb - 1025, "c", fsname, false});
  } else if (opt.partitions == 1) {
    st.table.push_back({1, 1, opt.capacity_mb - 1, "c", fsname, false});
  }
  for (int n = 1; n <= 2; ++n) fs::create_directories(partition_dir(dir, n), ec);
  fs::create_directories(dir + "/stash", ec);
  if (!fs::exists(dir + "/journal")) write_all(dir + "/journal", "");
  if (!fs::exists(dir + "/faults")) write_all(dir + "/faults", "");
  write_all(dir + "/lent", "0\n");
  for (const char* d : {"/sdcard/primary", "/sdcard/secondary"}) fs::create_directories(st.isp_root + d, ec);
  // The USB gadget's attribute files, as the platform's kernel has them.
  const std::string gadget = st.isp_root + "/sys/class/android_usb/android0/";
  for (const char* f : {"idVendor", "idProduct", "functions"}) write_all(gadget + f, "\n");
  write_all(gadget + "enable", "0\n");
  write_all(st.isp_root + "/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file", "\n");
  if (save_unlocked(dir, st) != 0) return -1;
  if (st.inserted) kmsg_card(st);
  return 0;
}

int install_device_programs(const std::string& isp_root, const std::string& cardsim) {
  std::error_code ec;
  fs::create_directories(isp_root + "/system/bin", ec);
  const std::string fsck = isp_root + "/system/bin/fsck.fat";
  const std::string head = isp_root + "/system/head";
  // symlink fails when the name exists, so links from an earlier installation are removed first.
  fs::remove(fsck, ec);
  fs::remove(head, ec);
  const char* host_head = access("/usr/bin/head", X_OK) == 0 ? "/usr/bin/head" : "/bin/head";
  if (symlink(cardsim.c_str(), fsck.c_str()) != 0 || symlink(host_head, head.c_str()) != 0) return -1;
  return 0;
}

// The lock is released on return, so the state is a snapshot that another process may already have
// changed.
int load(const std::string& dir, CardState* st) {
  Lock lock(dir);
  return load_unlocked(dir, st);
}

int insert(const std::string& dir) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  // Inserting a card that is already in succeeds without writing a second set of kernel messages.
  if (st.inserted) return 0;
  st.inserted = true;
  if (save_unlocked(dir, st) != 0) return -1;
  kmsg_card(st);
  return 0;
}

int remove(const std::string& dir) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  // Only the inserted flag changes. Table, mounts and files stay, so a mounted partition can still
  // be unmounted afterwards, and a lent one stops counting as lent at once; the Modem's side
  // follows at the next gadget_sync.
  st.inserted = false;
  if (save_unlocked(dir, st) != 0) return -1;
  kmsg(st, "mmc0: card aaaa removed");
  return 0;
}

int set_read_only(const std::string& dir, bool on, bool remount) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  st.read_only = on;
  // Without `remount` the switch affects later mounts and the mkfs and fsck checks, while present
  // mounts keep their mode. With it they follow in both directions.
  if (remount) {
    for (auto& m : st.mounts) m.read_only = on;
  }
  return save_unlocked(dir, st);
}

// Puts `items` picture pairs on a partition, each a PICT file of a quarter of the set's bytes and
// an HD file with the remainder. A negative `free_left` means 64 KiB a set; otherwise the sizes
// are chosen to leave exactly that many bytes free. The upper limit keeps the names at four
// digits.
int fill(const std::string& dir, int num, int items, std::int64_t free_left) {
  if (items < 1 || items > 9999) return -1;
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  const Partition* p = find_part(st, num);
  if (p == nullptr) return -1;
  std::int64_t per_item = 64 * 1024, rest = 0;
  if (free_left >= 0) {
    // For room 1000 and 3 items, per_item is 333 and rest is 1, so the last set has 334 bytes: 83
    // for PICT and 251 for HD. At least 8 bytes a set are required.
    const std::int64_t room = p->size_mb * 1024 * 1024 - used_bytes(dir, num) - free_left;
    if (room < 8 * items) return -1;
    per_item = room / items;
    rest = room - per_item * items;  // the last set takes it, so the free space is exact
  }
  const std::string folder = partition_dir(dir, num) + "/DCIM/100DSCIM";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return -1;
  for (int n = 1; n <= items; ++n) {
    const std::int64_t bytes = per_item + (n == items ? rest : 0);
    char name[32];
    for (int hd = 0; hd <= 1; ++hd) {
      std::snprintf(name, sizeof name, hd ? "/HD%04d.JPG" : "/PICT%04d.JPG", n);
      const std::int64_t size = hd ? bytes - bytes / 4 : bytes / 4;
      // O_EXCL makes the call fail when a picture of that name is already there, so an earlier
      // fill is not overwritten. Files created before a failure remain.
      int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return -1;
      static const unsigned char soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
      // Only the first four bytes are written; ftruncate then sets the length, normally leaving a
      // sparse file. This is enough because used_bytes adds up file lengths and not disk blocks.
      const bool ok = ::write(fd, soi, sizeof soi) == static_cast<ssize_t>(sizeof soi) && ::ftruncate(fd, size) == 0;
      ::close(fd);
      if (!ok) return -1;
    }
  }
  return 0;
}

int set_dirty(const std::string& dir, int num, bool dirty) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  Partition* p = find_part(st, num);
  if (p == nullptr) return -1;
  p->dirty = dirty;
  if (save_unlocked(dir, st) != 0) return -1;
  // The kernel complaint is logged only when the flag is set; mount repeats it for as long as the
  // partition stays dirty.
  if (dirty) {
    kmsg(st, "FAT-fs (mmcblk0p" + std::to_string(num) +
                 "): Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
  }
  return 0;
}

// Adds one line that take_fault reads back. `match` is a piece of text to find in the arguments,
// or "*" for any call; it must not be empty, as empty fields are dropped on reading. A negative
// `times` never runs out.
int add_fault(const std::string& dir, const std::string& prog, const std::string& match, int exit_code,
              int times) {
  Lock lock(dir);
  return append(dir + "/faults", prog + "\t" + match + "\t" + std::to_string(exit_code) + "\t" +
                                     std::to_string(times) + "\n")
             ? 0
             : -1;
}

void clear_faults(const std::string& dir) {
  Lock lock(dir);
  write_all(dir + "/faults", "");
}

std::vector<std::string> journal(const std::string& dir) {
  Lock lock(dir);
  // Takes the lock itself, as does journal_append, so functions that already hold it add their
  // lines with append.
  return lines_of(slurp(dir + "/journal"));
}

std::vector<std::string> violations(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& l : journal(dir)) {
    if (l.rfind("VIOLATION", 0) == 0) out.push_back(l);
  }
  return out;
}

void clear_journal(const std::string& dir) {
  Lock lock(dir);
  write_all(dir + "/journal", "");
}

void journal_append(const std::string& dir, const std::string& line) {
  Lock lock(dir);
  append(dir + "/journal", line + "\n");
}

namespace detail {

// Looks up an injected failure for a call; consumes one use. Returns the
// exit code, or 0 when the call is not to fail.
int take_fault(const std::string& dir, const std::string& prog, const std::string& args) {
  // The first entry that fits decides, in the order they were added. With "fsck.fat", "*", 8, 2
  // the first call returns 8 and writes the count back as 1, the second returns 8 and leaves 0,
  // and from then on the entry is skipped but stays in the file.
  Lock lock(dir);
  auto lines = lines_of(slurp(dir + "/faults"));
  int code = 0;
  bool changed = false;
  for (auto& line : lines) {
    // Tab-separated (a match may hold blanks); blank-separated also read.
    std::vector<std::string> f;
    std::string cur;
    const char sep = line.find('\t') != std::string::npos ? '\t' : ' ';
    std::istringstream ls(line);
    while (std::getline(ls, cur, sep)) {
      if (!cur.empty()) f.push_back(cur);
    }
    if (f.size() < 3) continue;
    const std::string p = f[0], match = f[1];
    const int c = std::atoi(f[2].c_str());
    // An entry without a count gets -1, which is not counted down and so applies until the faults
    // are cleared.
    const int times = f.size() > 3 ? std::atoi(f[3].c_str()) : -1;
    if (p != prog || times == 0) continue;
    if (match != "*" && args.find(match) == std::string::npos) continue;
    code = c;
    if (times > 0) {
      line = p + "\t" + match + "\t" + std::to_string(c) + "\t" + std::to_string(times - 1);
      changed = true;
    }
    break;
  }
  if (changed) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    write_all(dir + "/faults", out);
  }
  return code;
}

}  // namespace detail

int mount(const std::string& dir, const std::string& device, const std::string& mount_dir, bool want_ro,
          const std::string& fstype, std::string* err) {
  // All refusals come before the first change to the file tree. Each returns 32, the exit code of
  // mount(8) for a failed mount, with the reason in *err.
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) {
    *err = "no card model";
    return 32;
  }
  std::string dev = device_view(st, device);
  std::string mp_view = device_view(st, mount_dir);
  int num = device_number(dev);
  // Number 0, the whole card, is refused here too: only partitions can be mounted.
  if (num <= 0 || !st.inserted || find_part(st, num) == nullptr) {
    *err = "special device " + dev + " does not exist.";
    return 32;
  }
  const Partition* p = find_part(st, num);
  if (num == 1 && lent_unlocked(st)) {
    append(dir + "/journal", "VIOLATION mount of partition 1 while it is lent to the Modem\n");
    *err = dev + " is busy (lent over USB).";
    return 32;
  }
  for (const auto& m : st.mounts) {
    if (m.num == num) {
      *err = dev + " already mounted on " + m.dir + ".";
      return 32;
    }
    if (m.dir == mp_view) {
      *err = mp_view + " is busy.";
      return 32;
    }
  }
  if (!fstype.empty() && fstype != "vfat") {
    *err = "unknown filesystem type '" + fstype + "'.";
    return 32;
  }
  if (p->fs != "vfat") {
    *err = "wrong fs type, bad option, bad superblock on " + dev + ", missing codepage or helper program, or other error.";
    return 32;
  }
  std::string mp = st.isp_root + mp_view;
  struct stat sb {};
  // lstat does not follow links, so a mount point that is already a symlink is refused instead of
  // being stashed.
  if (lstat(mp.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    *err = "mount point " + mp_view + " does not exist.";
    return 32;
  }
  // The mount point's own folder waits in the stash until the umount.
  std::string stash = dir + "/stash/" + std::to_string(num);
  std::error_code ec;
  // A leftover stash would make the rename fail if it was not empty. One stash per partition
  // number is enough, because a partition can be mounted only once. rename cannot cross
  // filesystems, so the card's directory and the ISP root have to share one.
  fs::remove_all(stash, ec);
  if (std::rename(mp.c_str(), stash.c_str()) != 0) {
    *err = std::string("cannot mount: ") + std::strerror(errno);
    return 32;
  }
  std::string target = real_or_self(partition_dir(dir, num));
  if (symlink(target.c_str(), mp.c_str()) != 0) {
    // Puts the original folder back, so a failed mount leaves the mount point as it was.
    std::rename(stash.c_str(), mp.c_str());
    *err = std::string("cannot mount: ") + std::strerror(errno);
    return 32;
  }
  MountEntry m;
  m.num = num;
  // A write-protected card is mounted read-only even when writing was asked for; the message
  // further down is logged only in that case.
  m.read_only = want_ro || st.read_only;
  m.device = dev;
  m.dir = mp_view;
  m.stash = stash;
  st.mounts.push_back(m);
  if (save_unlocked(dir, st) != 0) {
    *err = "cannot record the mount";
    return 32;
  }
  if (st.read_only && !want_ro) kmsg(st, "mmcblk0p" + std::to_string(num) + ": write-protected, mounting read-only");
  if (p->dirty) {
    kmsg(st, "FAT-fs (mmcblk0p" + std::to_string(num) +
                 "): Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
  }
  return 0;
}

int umount(const std::string& dir, const std::string& target, std::string* err) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) {
    *err = "no card model";
    return 32;
  }
  // The target may be the mount directory or the device, each in device or host form. Whether the
  // card is still inserted is not asked, so mounts of a removed card can be cleaned up.
  std::string view = device_view(st, target);
  for (auto it = st.mounts.begin(); it != st.mounts.end(); ++it) {
    if (it->dir != view && it->device != view) continue;
    std::string mp = st.isp_root + it->dir;
    struct stat sb {};
    // Only a symlink is unlinked, so a real folder in that place is not touched. If the stashed
    // folder cannot be moved back, an empty one is made so that the mount point exists again.
    if (lstat(mp.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) unlink(mp.c_str());
    if (std::rename(it->stash.c_str(), mp.c_str()) != 0) mkdir(mp.c_str(), 0755);
    st.mounts.erase(it);
    if (save_unlocked(dir, st) != 0) {
      *err = "cannot record the umount";
      return 32;
    }
    return 0;
  }
  *err = view + ": not mounted.";
  return 32;
}

// Adds up the lengths of regular files, without rounding to clusters and without following
// symlinks; a missing folder counts as 0. It takes no lock, which lets fill call it while holding
// one.
std::int64_t used_bytes(const std::string& dir, int num) {
  std::int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(partition_dir(dir, num), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat sb {};
    if (lstat(it->path().c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) total += sb.st_size;
  }
  return total;
}

// Returns -1 when the card or the partition does not exist, and 0 when the files exceed the
// partition's size. The lock is held only while the state is loaded, not during the count.
std::int64_t free_bytes(const std::string& dir, int num) {
  CardState st;
  if (load(dir, &st) != 0) return -1;
  const Partition* p = find_part(st, num);
  if (p == nullptr) return -1;
  std::int64_t f = p->size_mb * 1024 * 1024 - used_bytes(dir, num);
  return f < 0 ? 0 : f;
}

// Returns the partition whose folder is the path or contains it, or 0 when there is none. The
// partition folder is resolved as well, so that both sides compare alike, and the '/' check keeps
// "p1" from matching a neighbour such as "p1x".
int partition_of(const std::string& dir, const std::string& host_path_arg) {
  std::string r = resolve_loose(host_path_arg);
  for (int n = 1; n <= 4; ++n) {
    std::string pd = real_or_self(partition_dir(dir, n));
    if (r == pd || (r.size() > pd.size() && r.compare(0, pd.size(), pd) == 0 && r[pd.size()] == '/')) return n;
  }
  return 0;
}

bool lent(const std::string& dir) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return false;
  return lent_unlocked(st);
}

namespace {

// set_modem_mount finds this line again by " /media/sdcard " with its blanks, so the mount point
// here and the search text there must stay the same.
constexpr const char* kModemMountLine = "/dev/sda1 /media/sdcard vfat rw,relatime 0 0";

void set_modem_mount(const std::string& modem_root, bool mounted) {
  const std::string path = modem_root + "/proc/mounts";
  // Old lines for the mount point are dropped before one is added, so repeated calls do not pile
  // them up; all other mounts are kept.
  std::string out;
  for (const std::string& l : lines_of(slurp(path))) {
    if (l.find(" /media/sdcard ") == std::string::npos) out += l + "\n";
  }
  if (mounted) out += std::string(kModemMountLine) + "\n";
  write_all(path, out);
}

}  // namespace

// The identity of one lend: when the ISP last wrote the gadget's enable file.
// A return and a new lend between two looks of the watcher leave the state
// lent, but the enable file was written again.
std::string lend_identity(const CardState& st) {
  struct stat sb {};
  if (stat((st.isp_root + "/sys/class/android_usb/android0/enable").c_str(), &sb) != 0) return "";
  // The inode changes when the file is replaced by a rename, and the modification time when it is
  // written in place, so both ways of writing give a new identity.
  return std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
}

// Compares the present lend state with the one recorded at the last call and carries the
// difference to the Modem's root and the journal. Returns 1 while lent, 0 when not, and -1 on
// failure. It has to be called repeatedly, as nothing here reacts to the gadget files by itself.
int gadget_sync(const std::string& dir) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) return -1;
  bool now = lent_unlocked(st);
  // "/lent": "1 <identity>" while lent, "0" otherwise.
  const std::string recorded = read_trim(dir + "/lent");
  bool before = recorded.rfind('1', 0) == 0;
  const std::string identity = now ? lend_identity(st) : "";
  if (before && now && recorded != "1 " + identity) {
    // Taken back and lent again unseen: the Modem's host saw the card go and
    // come back, and mounts it again.
    if (!st.modem_root.empty()) set_modem_mount(st.modem_root, false);
    append(dir + "/journal", "gadget: partition 1 taken back\n");
    // Clearing `before` lets the code below treat this as a fresh lend: it adds the mount line
    // again, records the new identity and journals the lend. With "1 77:500.25" recorded and
    // "77:503.10" found, the journal gets one return and one lend.
    before = false;
  }
  // Taken back: the Modem's mount goes before its mount point, so whoever
  // sees /media/sdcard gone sees the mount line gone too.
  if (before && !now && !st.modem_root.empty()) set_modem_mount(st.modem_root, false);
  // The mount point is checked on every call, so a lost link is restored while the partition is
  // lent. The mount line is written only on a change of state; otherwise an unmount made on the
  // Modem would be undone at the next call.
  if (!st.modem_root.empty()) {
    std::string link = st.modem_root + "/media/sdcard";
    std::error_code ec;
    if (now) {
      fs::create_directories(st.modem_root + "/media", ec);
      struct stat sb {};
      if (lstat(link.c_str(), &sb) != 0) {
        std::string target = real_or_self(partition_dir(dir, 1));
        if (symlink(target.c_str(), link.c_str()) != 0) return -1;
      }
    } else {
      struct stat sb {};
      // Only a symlink is removed; a real folder at that place stays.
      if (lstat(link.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) unlink(link.c_str());
    }
  }
  if (now != before) {
    // The Modem's USB host mounts the lent partition and loses it when
    // the ISP takes it back (an unmount on the Modem takes the line out).
    if (now && !st.modem_root.empty()) set_modem_mount(st.modem_root, true);
    write_all(dir + "/lent", now ? "1 " + identity + "\n" : "0\n");
    append(dir + "/journal", now ? "gadget: partition 1 lent to the Modem\n" : "gadget: partition 1 taken back\n");
    // Lending does not stop for an ISP mount of the same partition: the conflict is journalled
    // once, when the lend is first seen.
    if (now) {
      for (const auto& m : st.mounts) {
        if (m.num == 1) append(dir + "/journal", "VIOLATION partition 1 lent while mounted on " + m.dir + "\n");
      }
    }
  }
  return now ? 1 : 0;
}

// Used by the stand-ins (standins.cpp).
namespace detail {

int fdisk_write(const std::string& dir, const std::vector<Partition>& table, std::string* err) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) {
    *err = "no card model";
    return 1;
  }
  // A mounted partition blocks the whole change, since its mount point leads to a folder that
  // might be emptied below.
  if (!st.mounts.empty()) {
    *err = "Re-reading the partition table failed.: Device or resource busy";
    return 1;
  }
  std::vector<Partition> next;
  for (Partition p : table) {
    const Partition* old = find_part(st, p.num);
    // An entry with the same number, start and size keeps its files, filesystem and dirty flag,
    // even if its type changes. Any other is emptied and marked "none", whatever the caller
    // passed: moving partition 1 from start 1025, size 6655 to start 1, size 7679 loses its
    // content and calls for a mkfs.
    if (old != nullptr && old->start_mb == p.start_mb && old->size_mb == p.size_mb) {
      p.fs = old->fs;
      p.dirty = old->dirty;
    } else {
      p.fs = "none";
      p.dirty = false;
      empty_folder(partition_dir(dir, p.num));
    }
    next.push_back(p);
  }
  // Partitions missing from the new table lose their files too, so their old content does not show
  // up if the number is used again later.
  for (const auto& old : st.table) {
    bool kept = false;
    for (const auto& p : next) kept = kept || p.num == old.num;
    if (!kept) empty_folder(partition_dir(dir, old.num));
  }
  st.table = next;
  for (const auto& p : st.table) {
    std::error_code ec;
    fs::create_directories(partition_dir(dir, p.num), ec);
  }
  if (save_unlocked(dir, st) != 0) {
    *err = "cannot record the table";
    return 1;
  }
  kmsg(st, partition_list(st));
  return 0;
}

// mkfs or fsck of one partition: `op` "mkfs" wipes and formats it, "fsck"
// repairs it. Returns the program's exit code.
int partition_op(const std::string& dir, const std::string& device, const std::string& op, std::string* msg) {
  Lock lock(dir);
  CardState st;
  if (load_unlocked(dir, &st) != 0) {
    *msg = "no card model";
    return op == "fsck" ? 8 : 1;
  }
  // The failure code depends on the program: 8 is fsck's code for an operational error, while mkfs
  // reports 1. For fsck, 1 means that errors were corrected, so it must not be used for a failure.
  const int fail = op == "fsck" ? 8 : 1;
  std::string dev = device_view(st, device);
  int num = device_number(dev);
  Partition* p = num > 0 ? find_part(st, num) : nullptr;
  if (p == nullptr || !st.inserted) {
    *msg = "unable to open " + dev + ": No such file or directory";
    return fail;
  }
  // Touching a partition that is lent or mounted is refused and also journalled as a violation, so
  // a test can find it through violations even if the caller ignores the exit code.
  if (num == 1 && lent_unlocked(st)) {
    append(dir + "/journal", "VIOLATION " + op + " of partition 1 while it is lent to the Modem\n");
    *msg = dev + ": Device or resource busy";
    return fail;
  }
  for (const auto& m : st.mounts) {
    if (m.num == num) {
      append(dir + "/journal", "VIOLATION " + op + " of " + dev + " while it is mounted on " + m.dir + "\n");
      *msg = dev + " contains a mounted filesystem.";
      return fail;
    }
  }
  if (st.read_only) {
    *msg = "unable to open " + dev + ": Read-only file system";
    return fail;
  }
  // mkfs accepts a partition of any filesystem, including "none", and clears the dirty flag; the
  // fsck steps below need a "vfat" one.
  if (op == "mkfs") {
    empty_folder(partition_dir(dir, num));
    p->fs = "vfat";
    p->dirty = false;
    *msg = "mkfs.fat 4.2 (2021-01-31)";
    return save_unlocked(dir, st) == 0 ? 0 : 1;
  }
  if (p->fs != "vfat") {
    *msg = "Logical sector size is zero.";
    return fail;
  }
  if (!p->dirty) {
    *msg = dev + ": 0 files, 0/0 clusters";
    return 0;
  }
  // A repair clears the flag and leaves a recovered file, which counts as used space. It returns 1
  // for corrected errors, so a second fsck finds the volume clean and returns 0.
  p->dirty = false;
  write_all(partition_dir(dir, num) + "/FSCK0000.REC", "recovered cluster\n");
  *msg = "Performing changes.";
  return save_unlocked(dir, st) == 0 ? 1 : 8;
}

}  // namespace detail

}  // namespace simcard
