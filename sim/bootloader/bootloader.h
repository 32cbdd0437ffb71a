// Simulated boot loader of the camera processor.
//
// Keeps the tag partition image ("/dev/mtd1", a 64 KiB file with the boot
// tag block at 0x3000; "/dev/mtdblock1" is a link to it) and its factory
// image ("/system/opt/tag/tag.bin"), and at each simulated boot writes the
// kernel command line "/proc/cmdline": fixed kernel words, the env text of
// the tag block (when the block is sound), the repair requests when asked
// for, and last the boot value list "[v1,v2,...,v7]". As the real boot
// loader does, it takes the values that the camera keeps in tags (cap_mode,
// prev_ir_mode, last_ev_value of the "tovi" section) from the block unless a
// value is given; the others come from the hardware it stands in for (0
// unless given).
//
// All paths are under the given device root.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace simboot {

inline constexpr std::size_t kPartitionSize = 0x10000;

// The seven boot values, in list order. Those left empty are read from the
// tag block at boot (0 when the block is damaged or lacks the tag).
struct BootValues {
  int boot_reason = 0;                // 1: the MCU woke the camera for a detection capture
  std::optional<int> cap_mode;        // tag cap_mode: 0 photo, 1 video
  int tag_corrupt = 0;                // forced to 1 when the tag block is damaged
  int exp_reuse = 0;
  std::optional<int> prev_ir_mode;    // tag prev_ir_mode: 1 night
  std::optional<int> last_ev_value;   // tag last_ev_value: EV of the last capture
  int adc = 0;                        // photodiode reading
};

// The repair requests "tagbk=", "riscv_fw=", "sensor_setting_fw=" (written
// only when `present`).
struct RepairRequests {
  bool present = false;
  int tagbk = 0;
  int riscv_fw = 0;
  int sensor_setting_fw = 0;
};

// The env text of a factory tag block.
std::string factory_env_text();

// Creates the partition image, its link and the factory image under `root`
// when missing (with `reset`, puts the factory block back as well). Also
// creates "/tmp" and "/proc". 0, or -1 with a message on stderr.
int prepare_flash(const std::string& root, bool reset = false);

// The env text of the tag block; false when the block is damaged or absent.
bool read_tags(const std::string& root, std::string* text);

// Writes a new block holding `text` (for tests and scenarios).
int write_tags(const std::string& root, const std::string& text);

// Damages the block (wrong magic), as a torn flash write would.
int corrupt_tags(const std::string& root);

// The value of `param` in section `token` of an env text, read as a
// decimal number (as far as it is one); `fallback` when it is absent.
int tag_value(const std::string& tags_text, const char* token, const char* param, int fallback);

// The kernel command line for these values (with its final newline); empty
// values are taken from `tags_text` when `tags_ok`.
std::string kernel_cmdline(const std::string& tags_text, bool tags_ok, const BootValues& values,
                           const RepairRequests& repair);

// One boot: reads the tag block (a damaged one sets tag_corrupt; the values
// kept in tags come from it when not given), writes
// "/proc/cmdline" and, unless `mount_config` is false, makes sure
// "/proc/mounts" lists the configuration partition ("/dev/mtdblock6" on
// "/config", as the kernel mounts it). 0, or -1 with a message on stderr.
int boot(const std::string& root, BootValues values, const RepairRequests& repair = {}, bool mount_config = true);

// Stand-ins for the MTD tools, limited to files under DEVICE_ROOT:
// flash_eraseall fills the device with 0xFF (its size kept), flashcp copies
// a file onto the start of the device. 0 on success, 1 with a message.
int flash_eraseall_main(int argc, char** argv);
int flashcp_main(int argc, char** argv);

}  // namespace simboot
