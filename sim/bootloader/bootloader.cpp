/*
 * Plays the boot loader on ordinary files below a device root. Preparing the flash lays down the
 * partition image; a boot then reads the tag block from it, builds the kernel command line out of
 * that text and the given values, and writes it where the camera's programs look for it. The
 * partition file is the only state kept between boots, so tags written in one run shape the next.
 * The two flash tools work on the same files but find their root in the environment instead of
 * taking it as an argument.
 */
#include "sim/bootloader/bootloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "tools/bootkeep/env_text.h"

namespace simboot {

namespace {

// Has no blank at the end: each part that kernel_cmdline() appends brings its own in front.
constexpr const char* kKernelWords =
    "console=ttyS1,115200n8 mem=96M@0x0 rmem=32M@0x6000000 init=/linuxrc rootfstype=squashfs "
    "root=/dev/mtdblock2 rw mtdparts=jz_sfc:256K(boot),64K(tag),2560K(kernel),-(rootfs)";

// Trailing slashes go first, so "/srv/cam/" and "/srv/cam" both give "/srv/cam/dev/mtd1"; a root
// of "/" becomes empty and yields the plain absolute path.
std::string under(const std::string& root, const char* abs) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + abs;
}

// When the file cannot be opened, *out keeps its old content; boot() relies on this for a missing
// mounts file.
bool read_whole(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

bool write_whole(const std::string& path, const std::string& data) {
  if (platform::make_parents(path) != 0) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushed before the state is tested, so that an error in writing out buffered data still shows
  // in the result.
  f.flush();
  return static_cast<bool>(f);
}

// Everything around the tag block is 0xFF, as in erased NOR or NAND flash.
std::string partition_image(const std::string& text) {
  std::string img(kPartitionSize, '\xFF');
  img.replace(bootkeep::kEnvOffset, bootkeep::kEnvBlockSize, bootkeep::env_block_image(text));
  return img;
}

// Writes `block` at the tag offset of the partition image in place.
int put_block(const std::string& root, const std::string& block) {
  std::string dev = under(root, "/dev/mtd1");
  // Opened without O_CREAT or O_TRUNC: the partition must already exist, and the bytes outside the
  // block stay as they are.
  platform::UniqueFd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid() ||
      ::pwrite(fd.get(), block.data(), block.size(), bootkeep::kEnvOffset) != static_cast<ssize_t>(block.size())) {
    std::fprintf(stderr, "sim-bootloader: cannot write %s: %s\n", dev.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

// A path given to a flash stand-in must lie under DEVICE_ROOT.
bool inside_device_root(const char* path, std::string* resolved) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || root[0] == '\0') {
    std::fprintf(stderr, "DEVICE_ROOT is not set: refusing to touch host devices\n");
    return false;
  }
  char rroot[PATH_MAX], rpath[PATH_MAX];
  // Both paths are resolved first, so links and ".." are judged by where they lead. It also means
  // that the file must exist.
  if (realpath(root, rroot) == nullptr || realpath(path, rpath) == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
    return false;
  }
  std::size_t n = std::strlen(rroot);
  // The slash test stops a mere common prefix: with the root "/srv/cam", "/srv/cam2/mtd1" is
  // refused.
  if (std::strncmp(rpath, rroot, n) != 0 || rpath[n] != '/') {
    std::fprintf(stderr, "%s is outside DEVICE_ROOT: refused\n", path);
    return false;
  }
  *resolved = rpath;
  return true;
}

}  // namespace

std::string factory_env_text() {
  return "senv;[tovi];cap_mode=0;prev_ir_mode=0;multishot=1;time_format=0;kest_model=0;quality_mode=0;"
         "tovi_glow=1;last_ev_value=0;wdm_reboot=0;wdm_rebootEpoch=0;cap_error_reboot=0;cap_error_rebootEpoch=0;"
         "[warn_led];warn_active=0;warn_duration=15;warn_mtm=5;warn_pattern=0;warn_closemech=0;eenv;";
}

int prepare_flash(const std::string& root, bool reset) {
  for (const char* d : {"/tmp", "/proc", "/dev", "/system/opt/tag"}) {
    // The closing slash makes the directory itself count as a parent to be created.
    std::string p = under(root, d) + "/";
    if (platform::make_parents(p) != 0) {
      std::fprintf(stderr, "sim-bootloader: cannot create %s: %s\n", p.c_str(), std::strerror(errno));
      return -1;
    }
  }
  std::string factory = partition_image(factory_env_text());
  std::string tagbin = under(root, "/system/opt/tag/tag.bin");
  std::string dev = under(root, "/dev/mtd1");
  struct stat st {};
  // An image already there is kept unless reset is set, so changed tags survive a new start of the
  // simulation.
  if ((reset || stat(tagbin.c_str(), &st) != 0) && !write_whole(tagbin, factory)) {
    std::fprintf(stderr, "sim-bootloader: cannot write %s\n", tagbin.c_str());
    return -1;
  }
  if ((reset || stat(dev.c_str(), &st) != 0) && !write_whole(dev, factory)) {
    std::fprintf(stderr, "sim-bootloader: cannot write %s\n", dev.c_str());
    return -1;
  }
  std::string link = under(root, "/dev/mtdblock1");
  // lstat() looks at the link itself, so one whose target is gone still counts as present. The
  // target is relative, which keeps it inside whatever root is in use.
  if (lstat(link.c_str(), &st) != 0 && symlink("mtd1", link.c_str()) != 0) {
    std::fprintf(stderr, "sim-bootloader: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

bool read_tags(const std::string& root, std::string* text) {
  std::string img;
  // The image must reach the end of the block, or the decoder would read past the data.
  if (!read_whole(under(root, "/dev/mtd1"), &img) ||
      img.size() < static_cast<std::size_t>(bootkeep::kEnvOffset) + bootkeep::kEnvBlockSize) {
    return false;
  }
  char buf[bootkeep::kFlashTextSize];
  if (bootkeep::env_block_decode(reinterpret_cast<const unsigned char*>(img.data()) + bootkeep::kEnvOffset, buf,
                                 sizeof buf) != 0) {
    return false;
  }
  *text = buf;
  return true;
}

int write_tags(const std::string& root, const std::string& text) {
  // Checked before anything is written, so a text that is too long leaves the old block in place.
  if (text.size() + 5 > bootkeep::kEnvBlockSize) {
    std::fprintf(stderr, "sim-bootloader: tag text too long\n");
    return -1;
  }
  return put_block(root, bootkeep::env_block_image(text));
}

// Overwrites just the first four bytes of the block; the text behind them remains, but read_tags()
// is meant to reject it.
int corrupt_tags(const std::string& root) { return put_block(root, "XXXX"); }

int tag_value(const std::string& tags_text, const char* token, const char* param, int fallback) {
  std::size_t body = tags_text.find("senv;");
  // Drops everything through the five characters of "senv;", so "senv;[tovi];cap_mode=1;" is
  // searched as "[tovi];cap_mode=1;". A text without the marker is searched whole.
  std::string text = body == std::string::npos ? tags_text : tags_text.substr(body + 5);
  char value[bootkeep::kFlashTextSize];
  if (bootkeep::read_env(text.c_str(), token, param, value, sizeof value) < 0) return fallback;
  long v = std::strtol(value, nullptr, 10);
  // Clamped, not cut off: 3000000000 becomes 2147483647. A value that does not start with a number
  // reads as 0, not as the fallback.
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

std::string kernel_cmdline(const std::string& tags_text, bool tags_ok, const BootValues& v,
                           const RepairRequests& repair) {
  // A given value wins even when it is 0; next comes the tag, and 0 when the block is damaged or
  // lacks it.
  auto from_tags = [&](const std::optional<int>& given, const char* param) {
    return given ? *given : tags_ok ? tag_value(tags_text, "tovi", param, 0) : 0;
  };
  std::string line = kKernelWords;
  if (tags_ok && !tags_text.empty()) {
    // The block's text as one word: blanks cannot occur in it.
    line += ' ';
    // A blank or newline would split the text into several kernel words, so each becomes an
    // underscore.
    for (char c : tags_text) line += (c == ' ' || c == '\n') ? '_' : c;
  }
  if (repair.present) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " tagbk=%d riscv_fw=%d sensor_setting_fw=%d", repair.tagbk, repair.riscv_fw,
                  repair.sensor_setting_fw);
    line += buf;
  }
  char list[128];
  // The list closes the line. For example, boot reason 1, tags with prev_ir_mode=1 and
  // last_ev_value=120, and a reading of 35 give "[1,0,0,0,1,120,35]". Seven ints of at most 11
  // characters need 88 bytes with punctuation and the final zero, so list cannot overflow.
  std::snprintf(list, sizeof list, " [%d,%d,%d,%d,%d,%d,%d]\n", v.boot_reason, from_tags(v.cap_mode, "cap_mode"),
                v.tag_corrupt, v.exp_reuse, from_tags(v.prev_ir_mode, "prev_ir_mode"),
                from_tags(v.last_ev_value, "last_ev_value"), v.adc);
  line += list;
  return line;
}

// values is a copy, so forcing tag_corrupt does not reach the caller. A damaged block does not
// fail the boot; only a file that cannot be written does.
int boot(const std::string& root, BootValues values, const RepairRequests& repair, bool mount_config) {
  std::string text;
  bool ok = read_tags(root, &text);
  if (!ok) values.tag_corrupt = 1;
  if (!write_whole(under(root, "/proc/cmdline"), kernel_cmdline(text, ok, values, repair))) {
    std::fprintf(stderr, "sim-bootloader: cannot write %s/proc/cmdline\n", root.c_str());
    return -1;
  }
  if (mount_config) {
    std::string mounts_path = under(root, "/proc/mounts");
    std::string mounts;
    read_whole(mounts_path, &mounts);
    // Keeps repeated boots from adding the entry again.
    if (mounts.find("/dev/mtdblock6 /config ") == std::string::npos) {
      // Completes an unfinished last line, which would otherwise merge with the new entry.
      if (!mounts.empty() && mounts.back() != '\n') mounts += '\n';
      mounts += "/dev/mtdblock6 /config jffs2 rw,relatime 0 0\n";
      if (!write_whole(mounts_path, mounts)) {
        std::fprintf(stderr, "sim-bootloader: cannot write %s\n", mounts_path.c_str());
        return -1;
      }
    }
  }
  return 0;
}

int flash_eraseall_main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: flash_eraseall DEVICE\n");
    return 1;
  }
  std::string dev;
  if (!inside_device_root(argv[1], &dev)) return 1;
  struct stat st {};
  if (stat(dev.c_str(), &st) != 0) {
    std::fprintf(stderr, "flash_eraseall: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Sized from the file itself and written without truncation, which keeps the partition's length.
  std::string ff(static_cast<std::size_t>(st.st_size), '\xFF');
  platform::UniqueFd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid() || ::pwrite(fd.get(), ff.data(), ff.size(), 0) != static_cast<ssize_t>(ff.size()) ||
      ::fsync(fd.get()) != 0) {
    std::fprintf(stderr, "flash_eraseall: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}

int flashcp_main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flashcp FILE DEVICE\n");
    return 1;
  }
  std::string src, dev, data;
  // The source is held to the device root as well, not just the target.
  if (!inside_device_root(argv[1], &src) || !inside_device_root(argv[2], &dev)) return 1;
  struct stat st {};
  if (!read_whole(src, &data) || stat(dev.c_str(), &st) != 0) {
    std::fprintf(stderr, "flashcp: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  // Refused before the device is opened, so a file that is too large changes nothing.
  if (data.size() > static_cast<std::size_t>(st.st_size)) {
    std::fprintf(stderr, "flashcp: %s is larger than %s\n", argv[1], argv[2]);
    return 1;
  }
  platform::UniqueFd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
  // Bytes beyond the file's length keep their old content: a 4 KiB file on a 64 KiB device leaves
  // the last 60 KiB alone. A short write counts as a failure.
  if (!fd.valid() || ::pwrite(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
      ::fsync(fd.get()) != 0) {
    std::fprintf(stderr, "flashcp: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace simboot
