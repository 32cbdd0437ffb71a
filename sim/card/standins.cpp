// cardsim: the simulated card's command line and its stand-in programs.
//
// Called by its own name it manages a card (see usage()). Called through a
// link named after a program (mount, umount, fdisk, mkfs.vfat, fsck.fat,
// dmesg, date, sync, df, rm, cp, mv, mkdir, tar) it is that program for the
// card named by SIM_CARD_DIR: block devices and mounts act on the card
// model, the file programs run the real ones after the card's checks
// (read-only mounts, capacity, injected failures). Nothing here touches the
// host's devices, mounts, kernel log or clock.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/card/card.h"
#include "sim/common/world.h"

namespace fs = std::filesystem;

namespace simcard::detail {
// Returns the exit code of an injected failure that fits this call, or 0. enter() hands it the
// same text it puts in the journal, so a fault's match text must be in the device's view, as in
// "/sdcard/primary", without the ISP root.
int take_fault(const std::string& dir, const std::string& prog, const std::string& args);
// Takes the whole new table, not a change to it. do_fdisk calls it once, after "w", so a dialogue
// that is broken off leaves the card as it was.
int fdisk_write(const std::string& dir, const std::vector<Partition>& table, std::string* err);
// `op` is "mkfs" or "fsck". *msg is printed on success as well as on failure, so it has to be
// filled in both cases.
int partition_op(const std::string& dir, const std::string& device, const std::string& op, std::string* msg);
}  // namespace simcard::detail

namespace {

using simcard::CardState;

// The name this process was called by, without its folder. main() sets it before anything else
// runs; the journal, the fault lookup, the error texts and exec_real() in do_file_program depend
// on it.
std::string g_prog;

std::string base_name(const char* p) {
  const char* s = std::strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

std::string self_exe() {
  char buf[PATH_MAX];
  // readlink writes no end mark, so one byte of the buffer is kept back for it. The kernel's link
  // names the binary itself even when the call came through a link called "mount", which is what
  // is_own_link() compares with.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// One of our own links: a symbolic link to this program, or (cross
// builds) the script that runs it under the emulator.
bool is_own_link(const std::string& cand, const std::string& self) {
  char buf[PATH_MAX];
  // realpath follows the whole chain of links, so a link to a link of ours is recognised too.
  if (realpath(cand.c_str(), buf) != nullptr && self == buf) return true;
  std::ifstream f(cand, std::ios::binary);
  std::string head(512, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 512 bytes sets the stream's fail state, but gcount() still tells how much
  // arrived. Cutting to it keeps the padding zeros out of the search.
  head.resize(static_cast<size_t>(f.gcount()));
  // Both signs are needed: a script's "#!" at the very start, and our own path in single quotes
  // within the first 512 bytes. A script that wraps us must therefore name the binary early and in
  // that form.
  return head.rfind("#!", 0) == 0 && head.find("'" + self + "'") != std::string::npos;
}

// The real program of that name on PATH, skipping our own links.
std::string find_real(const std::string& name) {
  std::string self = self_exe();
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "";
  // The usual folders are added at the end, so the real program is found even when PATH holds
  // nothing but the folder with our links.
  p += ":/usr/bin:/bin";
  std::istringstream ss(p);
  std::string d;
  while (std::getline(ss, d, ':')) {
    if (d.empty()) continue;
    std::string cand = d + "/" + name;
    if (access(cand.c_str(), X_OK) != 0) continue;
    // Without this test the search could return our own link, and exec_real() would start this
    // program again and again.
    if (is_own_link(cand, self)) continue;
    return cand;
  }
  return "";
}

// Replaces this process with the real program, so its exit code and output become the call's own.
// Code after a call to it does not run, and `argv` must be main's vector with its closing null
// pointer, as execv needs it.
[[noreturn]] void exec_real(const std::string& name, char** argv) {
  std::string real = find_real(name);
  if (real.empty()) {
    std::fprintf(stderr, "%s: the real program is not installed\n", name.c_str());
    std::_Exit(127);
  }
  // The const_cast is only for execv's signature. `real` stays alive until the process is
  // replaced, so the pointer is valid for as long as it is used.
  argv[0] = const_cast<char*>(real.c_str());
  execv(real.c_str(), argv);
  std::perror(real.c_str());
  // 127 is the shell's code for a command that could not be found, used here for both ways the
  // start can fail.
  std::_Exit(127);
}

std::string quote(const std::string& a) {
  // An empty argument is shown as '' so it does not vanish from the journal line. Plain words stay
  // bare, which keeps match texts for faults simple.
  if (!a.empty() && a.find_first_of(" \t'\"") == std::string::npos) return a;
  return "'" + a + "'";
}

// argv in the device's view, for the journal and fault matching.
std::string args_line(const CardState& st, int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    // Each argument brings its own leading blank, so g_prog + line reads "umount /sdcard/primary"
    // and a call without arguments leaves no blank at the end.
    out += ' ';
    out += quote(simcard::device_view(st, argv[i]));
  }
  return out;
}

// Journal and injected failure for one call. Returns a non-zero exit code
// when the call is to fail.
int enter(const std::string& dir, const CardState& st, int argc, char** argv) {
  std::string line = args_line(st, argc, argv);
  // The journal entry comes before the fault lookup, so a call that is made to fail is still on
  // record. The gadget state is brought up to date in between, so that the checks that follow,
  // such as lent() in do_fdisk, see the present loan.
  simcard::journal_append(dir, g_prog + line);
  simcard::gadget_sync(dir);
  int code = simcard::detail::take_fault(dir, g_prog, line);
  if (code != 0) std::fprintf(stderr, "%s: Input/output error (injected)\n", g_prog.c_str());
  return code;
}

// Prints nothing, because callers differ: need_card() treats a missing card as an error, while the
// file programs, dmesg, date, sync and df go on without one. *dir is overwritten even when the
// result is false.
bool card_here(std::string* dir, CardState* st) {
  *dir = simcard::env_dir();
  return !dir->empty() && simcard::load(*dir, st) == 0;
}

// The card, and the call entered (journal, gadget, faults): 0 when the
// program goes on, else its exit code (1 without a card model).
int need_card(std::string* dir, CardState* st, int argc, char** argv) {
  // *st is read before enter() runs, so it is a snapshot from the start of the call.
  if (card_here(dir, st)) return enter(*dir, *st, argc, argv);
  std::fprintf(stderr, "%s (simulated): no card model: SIM_CARD_DIR is not set or holds no card\n", g_prog.c_str());
  return 1;
}

// --- block devices and mounts ----------------------------------------------

int do_mount(int argc, char** argv) {
  std::string dir;
  CardState st;
  if (int f = need_card(&dir, &st, argc, argv)) return f;
  std::vector<std::string> pos;
  std::string type;
  bool ro = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // -t and -o swallow the word after them; otherwise "vfat" or "ro,noatime" would count as a
    // device or mount point.
    if (a == "-t" && i + 1 < argc) {
      type = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      // One "ro" anywhere in the list is enough, and a later "rw" does not undo it: "-o
      // noatime,ro" and "-o ro,rw" both ask for read-only. Other mount options and unknown dash
      // words have no effect.
      std::istringstream os(argv[++i]);
      std::string o;
      while (std::getline(os, o, ',')) ro = ro || o == "ro";
    } else if (a == "-r") {
      ro = true;
    } else if (!a.empty() && a[0] == '-') {
    } else {
      pos.push_back(a);
    }
  }
  // With no device and no folder the call lists the mounts, as the real program does. The paths
  // are host paths, so a script that looks for the path it mounted under the ISP root finds it.
  if (pos.empty()) {
    for (const auto& m : st.mounts) {
      std::printf("%s on %s type vfat (%s,noatime,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1)\n",
                  simcard::host_path(st, m.device).c_str(), simcard::host_path(st, m.dir).c_str(),
                  m.read_only ? "ro" : "rw");
    }
    return 0;
  }
  if (pos.size() != 2) {
    std::fprintf(stderr, "mount: bad usage\n");
    return 1;
  }
  std::string err;
  // The model's code is passed on unchanged as the exit code. Both paths go in as typed, since the
  // model takes device paths as well as paths under the ISP root.
  int rc = simcard::mount(dir, pos[0], pos[1], ro, type, &err);
  if (rc != 0) std::fprintf(stderr, "mount: %s: %s\n", simcard::device_view(st, pos[1]).c_str(), err.c_str());
  return rc;
}

int do_umount(int argc, char** argv) {
  std::string dir;
  CardState st;
  if (int f = need_card(&dir, &st, argc, argv)) return f;
  int rc = 0;
  int targets = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    ++targets;
    std::string err;
    // A failed target does not stop the loop; the others are still tried, and one failure makes
    // the whole call return 32, the mount tools' code for a failed operation.
    if (simcard::umount(dir, argv[i], &err) != 0) {
      std::fprintf(stderr, "umount: %s\n", err.c_str());
      rc = 32;
    }
  }
  if (targets == 0) {
    std::fprintf(stderr, "umount: bad usage\n");
    return 1;
  }
  return rc;
}

// Reads fdisk's dialogue from stdin the way fdisk's prompts take it.
int do_fdisk(int argc, char** argv) {
  std::string dir;
  CardState st;
  if (int f = need_card(&dir, &st, argc, argv)) return f;
  std::string dev;
  for (int i = 1; i < argc; ++i) {
    // The last word without a dash wins. device_view() takes the ISP root off, so the host path
    // and the plain device path both compare equal to "/dev/mmcblk0" below; a single partition is
    // refused.
    if (argv[i][0] != '-') dev = simcard::device_view(st, argv[i]);
  }
  if (dev != "/dev/mmcblk0" || !st.inserted) {
    std::fprintf(stderr, "fdisk: cannot open %s: No such file or directory\n", dev.c_str());
    return 1;
  }
  if (st.read_only) {
    std::fprintf(stderr, "fdisk: cannot open %s: Read-only file system\n", dev.c_str());
    return 1;
  }
  if (simcard::lent(dir)) {
    // The refusal alone would not show that the device tried it, so the attempt is also journalled
    // as a violation. A new table under the Modem's mounted partition would harm a real card.
    simcard::journal_append(dir, "VIOLATION fdisk while partition 1 is lent to the Modem");
    std::fprintf(stderr, "fdisk: cannot open %s: Device or resource busy\n", dev.c_str());
    return 1;
  }
  // All edits go to this copy. Only "w" carries it to fdisk_write(); "q" or the end of the input
  // drops it.
  std::vector<simcard::Partition> table = st.table;
  // The prompt that the next input line answers. "n" leads through NType, NNum, NFirst and NLast,
  // "t" through TNum and TCode, and both end in Main. Every line uses up one prompt, so a blank
  // line counts as taking the default.
  enum class S { Main, NType, NNum, NFirst, NLast, TNum, TCode } s = S::Main;
  simcard::Partition cur;
  int tnum = 0;
  bool written = false;
  std::string line;
  auto next_start = [&] {
    // New partitions go behind the furthest end in use, and the first MiB stays free. With p2 at 1
    // and 1024 MiB long the next start is 1025; gaps between partitions are not reused.
    std::int64_t end = 1;
    for (const auto& p : table) end = std::max(end, p.start_mb + p.size_mb);
    return end;
  };
  // The pointer leads into `table` and is valid only until the table grows or is cleared, so use
  // it at once.
  auto find = [&](int n) -> simcard::Partition* {
    for (auto& p : table) {
      if (p.num == n) return &p;
    }
    return nullptr;
  };
  while (!written && std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    switch (s) {
      case S::Main:
        if (line == "o") {
          table.clear();
        } else if (line == "n") {
          // Overrides the struct's defaults of type "c" and "vfat": a new partition has the Linux
          // type and no file system yet.
          cur = simcard::Partition{};
          cur.type = "83";
          cur.fs = "none";
          s = S::NType;
        } else if (line == "t") {
          // With one partition fdisk asks for no number, so the next line is already the type
          // code. With an empty table the state stays Main, and the next line is read as a
          // command.
          if (table.size() == 1) {
            tnum = table[0].num;
            s = S::TCode;
          } else if (!table.empty()) {
            s = S::TNum;
          }
        } else if (line == "w") {
          written = true;
        } else if (line == "q") {
          return 0;
        }
        break;
      case S::NType:
        // The answer, primary or extended, is not looked at; the line only has to be consumed to
        // stay in step with the prompts.
        s = S::NNum;
        break;
      case S::NNum:
        cur.num = line.empty() ? 0 : std::atoi(line.c_str());
        // Blank and non-numeric answers both arrive as 0 and take the lowest free number: with 1
        // and 2 in use that is 3. When all four are taken the number stays 0 and the range check
        // below refuses it.
        if (cur.num == 0) {
          for (int n = 1; n <= 4 && cur.num == 0; ++n) {
            if (find(n) == nullptr) cur.num = n;
          }
        }
        if (cur.num < 1 || cur.num > 4 || find(cur.num) != nullptr) {
          std::printf("Value out of range.\n");
          s = S::Main;
        } else {
          s = S::NFirst;
        }
        break;
      case S::NFirst:
        // The typed first sector is ignored in favour of the computed start, so scripts should
        // leave this answer blank.
        cur.start_mb = next_start();
        s = S::NLast;
        break;
      case S::NLast: {
        // On a card of 30436 MiB with the start at 1 the room is 30435. A blank answer takes all
        // of it, "+1G" gives 1024, and "+1500K" is rounded up to 2 MiB. An answer that is not a
        // plus sign, digits and G, M or K also takes the whole room.
        std::int64_t room = st.capacity_mb - cur.start_mb;
        std::int64_t size = room;
        if (line.size() > 2 && line[0] == '+') {
          std::int64_t v = std::atoll(line.c_str() + 1);
          char unit = line.back();
          if (unit == 'G') size = v * 1024;
          else if (unit == 'M') size = v;
          else if (unit == 'K') size = (v + 1023) / 1024;
        }
        // A request larger than the room is cut down to it, not refused. Room of zero or less, on
        // a full card, adds no partition.
        if (size > room) size = room;
        if (size <= 0) {
          std::printf("No free sectors available.\n");
        } else {
          cur.size_mb = size;
          table.push_back(cur);
        }
        s = S::Main;
        break;
      }
      case S::TNum:
        // TNum is entered only with two or more partitions, so back() has an element. The default
        // is the entry added last, which need not have the highest number.
        tnum = line.empty() ? table.back().num : std::atoi(line.c_str());
        s = S::TCode;
        break;
      case S::TCode:
        // A number that is not in the table changes nothing, but its type code line has still been
        // consumed.
        if (simcard::Partition* p = find(tnum)) p->type = line.empty() ? "83" : line;
        s = S::Main;
        break;
    }
  }
  if (!written) return 0;
  std::string err;
  int rc = simcard::detail::fdisk_write(dir, table, &err);
  if (rc != 0) {
    std::fprintf(stderr, "fdisk: %s\n", err.c_str());
    return rc;
  }
  std::printf("The partition table has been altered.\nSyncing disks.\n");
  return 0;
}

int do_partition_op(const std::string& op, int argc, char** argv) {
  std::string dir;
  CardState st;
  if (int f = need_card(&dir, &st, argc, argv)) return f;
  std::string dev;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      // The FAT size after -F is skipped together with its option: in "-F 32 /dev/mmcblk0p1" only
      // the path is left as the device.
      if (std::strcmp(argv[i], "-F") == 0 && i + 1 < argc) ++i;
      continue;
    }
    // Words that start with a digit, such as a block count after the device, are not device names.
    // Among the others the last one wins, so a label given after -n is replaced by the device that
    // follows it.
    if (std::isdigit(static_cast<unsigned char>(argv[i][0])) == 0) dev = argv[i];
  }
  std::string msg;
  int rc = simcard::detail::partition_op(dir, dev, op, &msg);
  // fsck's code 1 means that errors were found and corrected, so its message goes to stdout like a
  // success. The exit code stays 1 for the caller to judge.
  std::fprintf(rc == 0 || (op == "fsck" && rc == 1) ? stdout : stderr, "%s: %s\n", g_prog.c_str(), msg.c_str());
  return rc;
}

// --- kernel log and clock ----------------------------------------------------

// DEVICE_ROOT for the programs that act on the device's kernel or clock,
// and the journal entry. Returns the root, or nullptr with *rc set when the
// call ends here.
const char* device_call(int argc, char** argv, const char* why, int* rc) {
  const char* root = std::getenv("DEVICE_ROOT");
  // Checked before the card, so that without a device root the call ends here and falls back on
  // nothing of the host's.
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "%s (simulated): DEVICE_ROOT is not set; %s\n", g_prog.c_str(), why);
    *rc = 1;
    return nullptr;
  }
  std::string dir;
  CardState st;
  // The card is optional here: without one the call still works on the device root, but there is
  // no journal to write and no fault to apply.
  if (card_here(&dir, &st)) {
    if ((*rc = enter(dir, st, argc, argv)) != 0) return nullptr;
  }
  return root;
}

int do_dmesg(int argc, char** argv) {
  int rc = 0;
  const char* root = device_call(argc, argv, "the host's kernel log is not read", &rc);
  if (root == nullptr) return rc;
  bool clear = false, print = true;
  for (int i = 1; i < argc; ++i) {
    // -c prints the log and then empties it; -C empties it without printing.
    if (std::strcmp(argv[i], "-c") == 0) clear = true;
    if (std::strcmp(argv[i], "-C") == 0) {
      clear = true;
      print = false;
    }
  }
  std::string path = std::string(root) + "/var/sim/kmsg";
  // Opened for writing as well, because ftruncate needs it. A log file that cannot be opened
  // counts as an empty log and exit code 0.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  if (print) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
  }
  if (clear && ftruncate(fd, 0) != 0) std::perror("dmesg");
  ::close(fd);
  return 0;
}

int do_date(int argc, char** argv) {
  const char* set = nullptr;
  for (int i = 1; i < argc; ++i) {
    if ((std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "--set") == 0) && i + 1 < argc) set = argv[i + 1];
    if (std::strncmp(argv[i], "--set=", 6) == 0) set = argv[i] + 6;
  }
  // Reading or formatting the time goes to the real date program, with no journal entry and no
  // fault check. Only an attempt to set the clock is caught.
  if (set == nullptr) exec_real("date", argv);
  int rc = 0;
  const char* root = device_call(argc, argv, "the host's clock is never set", &rc);
  if (root == nullptr) return rc;
  if (set[0] != '@') {
    std::fprintf(stderr, "date (simulated): only -s @EPOCH is supported\n");
    return 1;
  }
  char* end = nullptr;
  long long epoch = std::strtoll(set + 1, &end, 10);
  // The whole text after "@" must be a number: "@1700000000" passes, "@" and "@17x" do not.
  if (end == set + 1 || *end != '\0') {
    std::fprintf(stderr, "date: invalid date '%s'\n", set);
    return 1;
  }
  std::string path = std::string(root) + "/var/sim/clock_set";
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The set time is only noted in the device root. Appending keeps one line for each setting, in
  // order, so a test can see all of them.
  std::ofstream f(path, std::ios::app);
  f << epoch << "\n";
  time_t t = static_cast<time_t>(epoch);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y", std::gmtime(&t));
  std::printf("%s\n", text);
  return f ? 0 : 1;
}

// --- file programs -----------------------------------------------------------

std::int64_t tree_bytes(const std::string& p, bool tar_blocks) {
  // Sums a file or a whole folder tree. A path that does not exist adds 0, and an error during the
  // walk ends it with the sum so far.
  std::int64_t total = 0;
  std::error_code ec;
  auto add = [&](const fs::path& f) {
    struct stat sb {};
    // lstat does not follow links, so a symbolic link met in the tree counts as an entry without
    // data, not as the file it points to.
    if (lstat(f.c_str(), &sb) != 0) return;
    std::int64_t size = S_ISREG(sb.st_mode) ? sb.st_size : 0;
    // In a tar archive each entry costs a 512-byte header plus its data in full blocks: 700 bytes
    // take 512 + 1024 = 1536, a folder takes 512. Otherwise only file sizes count, as in
    // used_bytes().
    total += tar_blocks ? 512 + (size + 511) / 512 * 512 : size;
  };
  add(p);
  if (fs::is_directory(p, ec)) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      add(it->path());
    }
  }
  return total;
}

// True when the card's switch is on or the partition is mounted read-only. Either is enough, since
// the switch can be set without changing the current mounts.
bool partition_read_only(const CardState& st, int num) {
  if (st.read_only) return true;
  for (const auto& m : st.mounts) {
    if (m.num == num && m.read_only) return true;
  }
  return false;
}

// Runs rm, cp, mv, mkdir and tar after the card's checks: writes to a
// read-only partition fail, copies that do not fit fail with nothing
// written, a tar that does not fit leaves a cut archive and fails.
int do_file_program(int argc, char** argv) {
  std::string dir;
  CardState st;
  // Without a card the real program runs straight away, so the links may stay on PATH for work
  // that has nothing to do with a card.
  if (!card_here(&dir, &st)) exec_real(g_prog, argv);
  if (int f = enter(dir, st, argc, argv)) return f;

  // The arguments are only read to find what the call touches; `argv` itself goes on to the real
  // program as it came.
  std::vector<std::string> operands;
  std::string tar_file;
  bool tar_create = false;
  bool end_of_options = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!end_of_options && a == "--") {
      end_of_options = true;
    } else if (!end_of_options && a.size() > 1 && a[0] == '-') {
      if (g_prog == "tar") {
        if (a.rfind("--file=", 0) == 0) {
          tar_file = a.substr(7);
        } else if (a[1] != '-') {
          // Handles bundled options: "-czf out.tar dir" has a "c", so it creates, and ends in "f",
          // so the next word is the archive and not an operand.
          if (a.find('c') != std::string::npos) tar_create = true;
          if (a.back() == 'f' && i + 1 < argc) tar_file = argv[++i];
        }
      }
    } else if (g_prog == "tar" && i == 1 && a.find('f') != std::string::npos && a.find('/') == std::string::npos) {
      // The old form without a dash, as in "tar cf out.tar dir". It is accepted only as the first
      // word and without a slash, so that a path with an "f" in it is not taken for options.
      tar_create = a.find('c') != std::string::npos;
      if (i + 1 < argc) tar_file = argv[++i];
    } else {
      operands.push_back(a);
    }
  }
  // What the call writes to.
  std::vector<std::string> writes;
  // mv also removes its sources, so every operand counts as written and moving a file off a
  // read-only partition fails. cp only writes to its last operand.
  if (g_prog == "rm" || g_prog == "mkdir" || g_prog == "mv") writes = operands;
  if (g_prog == "cp" && !operands.empty()) writes.push_back(operands.back());
  if (g_prog == "tar" && tar_create && !tar_file.empty()) writes.push_back(tar_file);
  for (const auto& w : writes) {
    int n = simcard::partition_of(dir, w);
    if (n > 0 && partition_read_only(st, n)) {
      std::fprintf(stderr, "%s: cannot write '%s': Read-only file system\n", g_prog.c_str(), w.c_str());
      // tar reports a fatal error with 2, the others with 1.
      return g_prog == "tar" ? 2 : 1;
    }
  }
  // Space on the partition written to.
  if ((g_prog == "cp" || g_prog == "mv") && operands.size() >= 2) {
    int dst = simcard::partition_of(dir, operands.back());
    if (dst > 0) {
      std::int64_t need = 0;
      for (std::size_t i = 0; i + 1 < operands.size(); ++i) {
        // A move within one partition is a rename and needs no new space.
        if (g_prog == "mv" && simcard::partition_of(dir, operands[i]) == dst) continue;
        need += tree_bytes(operands[i], false);
      }
      // The check runs before the real program starts, so a copy that is too large leaves nothing
      // behind. Files that would be overwritten are not credited, and a need equal to the free
      // space still passes.
      if (need > simcard::free_bytes(dir, dst)) {
        std::fprintf(stderr, "%s: error writing '%s': No space left on device\n", g_prog.c_str(),
                     operands.back().c_str());
        return 1;
      }
    }
  }
  if (g_prog == "tar" && tar_create && !tar_file.empty()) {
    int dst = simcard::partition_of(dir, tar_file);
    if (dst > 0) {
      // Starts with the two empty 512-byte blocks that end a tar archive.
      std::int64_t need = 1024;
      for (const auto& o : operands) need += tree_bytes(o, true);
      // tar writes in records of 10240 bytes: a single file of 700 bytes needs 1024 + 1536 = 2560,
      // which becomes 10240. The estimate leaves compression out of account.
      need = (need + 10239) / 10240 * 10240;
      std::int64_t room = simcard::free_bytes(dir, dst);
      if (need > room) {
        // Leaves what a real tar leaves on a full card: an archive that exists, fills the
        // remaining room and cannot be used. Callers can then be tested on cleaning it up.
        std::ofstream cut(tar_file, std::ios::binary | std::ios::trunc);
        std::string zeros(static_cast<std::size_t>(room > 0 ? room : 0), '\0');
        cut << zeros;
        std::fprintf(stderr, "tar: %s: Cannot write: No space left on device\n", tar_file.c_str());
        return 2;
      }
    }
  }
  exec_real(g_prog, argv);
}

// The card's mounts in df's form (1K blocks), with the host paths the
// device's commands name.
int do_df(int argc, char** argv) {
  std::string dir;
  CardState st;
  // The heading is printed before the card is looked for, so without a card the output is an empty
  // table with exit code 0.
  std::printf("Filesystem           1K-blocks      Used Available Use%% Mounted on\n");
  if (!card_here(&dir, &st)) return 0;
  if (int f = enter(dir, st, argc, argv)) return f;
  for (const auto& m : st.mounts) {
    long long size_kb = 0;
    for (const auto& p : st.table) {
      // A mount whose partition is no longer in the table keeps size 0, which then gives 0
      // available and 0%.
      if (p.num == m.num) size_kb = static_cast<long long>(p.size_mb) * 1024;
    }
    long long used_kb = static_cast<long long>(simcard::used_bytes(dir, m.num) / 1024);
    long long avail_kb = size_kb > used_kb ? size_kb - used_kb : 0;
    // Rounded down; the size test prevents a division by zero. 262144 KiB used of 1048576 gives
    // 25.
    int pct = size_kb > 0 ? static_cast<int>(used_kb * 100 / size_kb) : 0;
    std::printf("%-20s %9lld %9lld %9lld %3d%% %s\n", simcard::host_path(st, m.device).c_str(), size_kb, used_kb,
                avail_kb, pct, simcard::host_path(st, m.dir).c_str());
  }
  return 0;
}

int do_sync(int argc, char** argv) {
  std::string dir;
  CardState st;
  // No real sync is made. The call counts only as a journal entry and as a point where a failure
  // can be injected.
  if (card_here(&dir, &st)) return enter(dir, st, argc, argv);
  return 0;
}

// --- the card's own command line ------------------------------------------

std::atomic<bool> g_stop{false};

// Only sets the flag, since little else is allowed in a signal handler; the gadget-watch loop does
// the rest.
void on_signal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: cardsim create DIR ISP_ROOT [MODEM_ROOT] [--capacity MB] [--partitions N] [--blank] "
               "[--removed] [--name NAME]\n"
               "       cardsim insert|remove|status|journal|gadget-sync|gadget-watch DIR\n"
               "       cardsim read-only DIR on|off\n"
               "       cardsim dirty DIR N\n"
               "       cardsim fill DIR N [--items K] [--free BYTES]\n"
               "       cardsim fault DIR PROG MATCH EXIT [TIMES]\n");
  // Returned so that callers can write "return usage()"; 2 sets a wrong command line apart from a
  // failed command, which gives 1.
  return 2;
}

int cli(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1], dir = argv[2];
  // The card and the roots it writes in are a world's (worldbin laid them out).
  std::string why;
  // Runs before any command touches the disk. `create` also writes in the ISP root, so that is
  // checked here too; the Modem root is checked further down, once the options have been read.
  if (!simworld::laid_out(dir, &why) || (cmd == "create" && argc >= 4 && !simworld::laid_out(argv[3], &why))) {
    std::fprintf(stderr, "cardsim: refused: %s\n", why.c_str());
    return 1;
  }
  if (cmd == "create") {
    if (argc < 4) return usage();
    simcard::CardOptions opt;
    std::string modem;
    for (int i = 4; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--capacity" && i + 1 < argc) opt.capacity_mb = std::atoll(argv[++i]);
      else if (a == "--partitions" && i + 1 < argc) opt.partitions = std::atoi(argv[++i]);
      else if (a == "--name" && i + 1 < argc) opt.name = argv[++i];
      else if (a == "--blank") opt.formatted = false;
      else if (a == "--removed") opt.inserted = false;
      else if (a[0] != '-' && modem.empty()) modem = a;
      else return usage();
    }
    if (!modem.empty() && !simworld::laid_out(modem, &why)) {
      std::fprintf(stderr, "cardsim: refused: %s\n", why.c_str());
      return 1;
    }
    // The programs are installed only after the card exists. self_exe() gives the binary's own
    // path, so the installed link does not depend on the name used for this call.
    if (simcard::create(dir, argv[3], modem, opt) != 0) return 1;
    return simcard::install_device_programs(argv[3], self_exe()) == 0 ? 0 : 1;
  }
  CardState st;
  // Every command from here on needs an existing card. `st` is read once, and the commands that
  // change the card go by `dir`.
  if (simcard::load(dir, &st) != 0) {
    std::fprintf(stderr, "cardsim: no card in %s\n", dir.c_str());
    return 1;
  }
  if (cmd == "insert") return simcard::insert(dir) == 0 ? 0 : 1;
  if (cmd == "remove") return simcard::remove(dir) == 0 ? 0 : 1;
  if (cmd == "read-only" && argc > 3) {
    if (std::strcmp(argv[3], "on") != 0 && std::strcmp(argv[3], "off") != 0) return usage();
    // The last argument makes the switch apply to the current mounts as well, not just to later
    // ones.
    return simcard::set_read_only(dir, std::strcmp(argv[3], "on") == 0, true);
  }
  if (cmd == "dirty" && argc > 3) {
    if (simcard::set_dirty(dir, std::atoi(argv[3]), true) == 0) return 0;
    std::fprintf(stderr, "cardsim: dirty: no partition %s on the card\n", argv[3]);
    return 1;
  }
  if (cmd == "fill" && argc > 3) {
    int items = 8;
    // -1 means that no free space was asked for, and fill() then uses its fixed size for each
    // photo set.
    long long left = -1;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) items = std::atoi(argv[++i]);
      else if (std::strcmp(argv[i], "--free") == 0 && i + 1 < argc) left = std::atoll(argv[++i]);
      else return usage();
    }
    return simcard::fill(dir, std::atoi(argv[3]), items, left) == 0 ? 0 : 1;
  }
  if (cmd == "fault" && argc > 5) {
    // EXIT and TIMES are numbers (TIMES -1: always).
    for (int i = 5; i < argc && i < 7; ++i) {
      char* end = nullptr;
      std::strtol(argv[i], &end, 10);
      // The whole word must be a number. atoi below would read "5x" as 5 and "x" as 0, and a fault
      // with exit code 0 would not make a call fail.
      if (end == argv[i] || *end != '\0') return usage();
    }
    return simcard::add_fault(dir, argv[3], argv[4], std::atoi(argv[5]), argc > 6 ? std::atoi(argv[6]) : -1) == 0 ? 0
                                                                                                               : 1;
  }
  if (cmd == "journal") {
    for (const auto& l : simcard::journal(dir)) std::printf("%s\n", l.c_str());
    return 0;
  }
  // gadget_sync() returns 1 while partition 1 is lent, which is no error; only a negative result
  // is.
  if (cmd == "gadget-sync") return simcard::gadget_sync(dir) < 0 ? 1 : 0;
  if (cmd == "gadget-watch") {
    // Stands in for the Modem's USB host: follows the gadget files until
    // SIGTERM or SIGINT.
    struct sigaction sa {};
    // No SA_RESTART is set, and a signal also cuts usleep short, so the loop sees the flag without
    // waiting out its pause.
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    while (!g_stop.load()) {
      // The result is ignored on purpose of the loop: an error in one round is simply tried again
      // 50 ms later.
      simcard::gadget_sync(dir);
      usleep(50 * 1000);
    }
    return 0;
  }
  if (cmd == "status") {
    std::printf("card %s: %s%s, %lld MiB, %s\n", st.name.c_str(), st.inserted ? "inserted" : "removed",
                st.read_only ? ", read-only" : "", static_cast<long long>(st.capacity_mb),
                simcard::lent(dir) ? "partition 1 lent to the Modem" : "not lent");
    for (const auto& p : st.table) {
      std::printf("  p%d: start %lld MiB, %lld MiB, type %s, %s%s, %lld bytes used\n", p.num,
                  static_cast<long long>(p.start_mb), static_cast<long long>(p.size_mb), p.type.c_str(),
                  p.fs.c_str(), p.dirty ? ", dirty" : "", static_cast<long long>(simcard::used_bytes(dir, p.num)));
    }
    for (const auto& m : st.mounts) {
      std::printf("  %s on %s (%s)\n", m.device.c_str(), m.dir.c_str(), m.read_only ? "ro" : "rw");
    }
    return 0;
  }
  // Reached by unknown commands and by known ones with too few arguments, such as "read-only DIR"
  // without on or off.
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // The name in argv[0] picks the role, so the name of the link matters and not its folder. A name
  // that is not listed below ends in cli(), so the binary can be renamed and still manage cards.
  g_prog = base_name(argv[0]);
  if (g_prog == "mount") return do_mount(argc, argv);
  if (g_prog == "umount") return do_umount(argc, argv);
  if (g_prog == "fdisk") return do_fdisk(argc, argv);
  if (g_prog == "mkfs.vfat" || g_prog == "mkfs.fat") return do_partition_op("mkfs", argc, argv);
  if (g_prog == "fsck.fat" || g_prog == "fsck.vfat" || g_prog == "dosfsck") return do_partition_op("fsck", argc, argv);
  if (g_prog == "dmesg") return do_dmesg(argc, argv);
  if (g_prog == "date") return do_date(argc, argv);
  if (g_prog == "sync") return do_sync(argc, argv);
  if (g_prog == "df") return do_df(argc, argv);
  if (g_prog == "rm" || g_prog == "cp" || g_prog == "mv" || g_prog == "mkdir" || g_prog == "tar") {
    return do_file_program(argc, argv);
  }
  return cli(argc, argv);
}
