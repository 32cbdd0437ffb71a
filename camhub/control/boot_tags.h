// Boot values and boot tags from the kernel command line ("/proc/cmdline"),
// repair of a damaged tag block, and the watchdog and capture-error reboot
// marks.
//
// The boot loader puts the tag block's text ("...;name=value;...") and the
// boot value list (the last word, "[v1,v2,...,v7]") on the command line.
// Tags are found by their "name=" at the start of a word or an entry (after
// a blank, ";" or "]"), so other words of the command line never match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int kBootValues = 7;

// What the command line says, before it is stored.
struct BootCmdline {
  std::int32_t values[kBootValues] = {};  // boot_reason, cap_mode, tag_corrupt, exp_reuse, prev_ir_mode,
                                          // last_ev_value, adc; 0 when absent
  bool repair_present = false;            // all three repair requests present
  std::int32_t tagbk = 0, riscv_fw = 0, sensor_setting_fw = 0;
  std::int32_t irIntesity = 1;
  bool wdm_reboot = false;
  bool wdm_epoch_present = false;
  std::int64_t wdm_epoch = 0;
  bool cap_error_reboot = false;
  bool cap_error_epoch_present = false;
  std::int64_t cap_error_epoch = 0;
  std::int32_t warn_active = 0, warn_duration = 15, warn_mtm = 5, warn_pattern = 0, warn_closemech = 0;
  std::int32_t quality_mode = 0;
  bool kest_model_present = false, time_format_present = false, multishot_present = false;
  std::int32_t kest_model = 0, time_format = 0, multishot = 0;
};

// Parses a command line (need not be NUL-terminated). Tag values that the
// configuration would refuse (multishot outside 1-3, time_format outside
// 0-1) and a kest_model that is no model index (0-9) count as absent;
// warning-LED values are clamped to the configuration's limits.
BootCmdline boot_cmdline_parse(const char* text, std::size_t size);

// Reads "/proc/cmdline", stores the boot values and tags in SystemState
// (rt), logs them and repairs the tag block when the boot loader reports it
// damaged or asks for it. Called once by main before other threads start.
void boot_tags_load();

// After the configuration partition is mounted: consumes a watchdog or
// capture-error mark (from the tags or from "/config/wdm_file",
// "/config/cap_error_file"), writes its reboot-log line and resets it.
void wdm_reboot_check();
void cap_error_reboot_check();

// True when rtc_epoch is at most 15 minutes after the install date
// (install_clock of SysInfo); also when it is before it.
bool log_install_time_difference();
