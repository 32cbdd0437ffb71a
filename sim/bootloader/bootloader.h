// Simulated boot loader of the camera processor.
//
// Keeps the tag partition image ("/dev/mtd1", a 64 KiB file with the boot
// tag block at 0x3000; "/dev/mtdblock1" is a link to it) and its factory
// image ("/system/opt/tag/tag.bin"), and at each simulated boot writes the
// kernel command line "/proc/cmdline": fixed kernel words, the env text of
// the tag block (when the block is sound), the repair requests when asked
// for, and last the boot value list "[v1,v2,...,v7]".
//
// All paths are under the given device root.
#pragma once

#include <cstddef>
#include <string>

namespace simboot {

inline constexpr std::size_t kPartitionSize = 0x10000;

// The seven boot values, in list order.
struct BootValues {
  int boot_reason = 0;    // 1: the MCU woke the camera for a detection capture
  int cap_mode = 0;       // 0 photo, 1 video
  int tag_corrupt = 0;    // forced to 1 when the tag block is damaged
  int exp_reuse = 0;
  int prev_ir_mode = 0;   // 1 night
  int last_ev_value = 0;
  int adc = 0;            // photodiode reading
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

// The kernel command line for these values (with its final newline).
std::string kernel_cmdline(const std::string& tags_text, bool tags_ok, const BootValues& values,
                           const RepairRequests& repair);

// One boot: reads the tag block (a damaged one sets tag_corrupt), writes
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
