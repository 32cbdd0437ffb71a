// SD card service: the card's two FAT32 partitions (p1 at "/sdcard/primary",
// p2, the first 1 GiB, at "/sdcard/secondary"), the card check, repair,
// formatting, the USB hand-over of p1 to the Modem and its take-back, free
// space, the clean-up of the oldest media, the format button and the move of
// media from the secondary to the primary partition.
//
// Card work is done by shell commands built from mapped device paths in
// 1024-byte buffers (a command that does not fit is refused). Numbers read
// from the card's file names are range-checked and printed back with %d or
// %04d, never passed on as text.
//
// Safety rules kept by every function here:
//   - no fsck, mkfs or mount of partition 1 while it is lent to the Modem;
//   - no fsck of a partition that is still mounted;
//   - a failed repair is a failure (the dirty flag stays);
//   - nothing is deleted after a copy failed, nor before its copy is synced;
//   - the clean-up ends on a failed delete or when it makes no progress;
//   - sd_format is serialised, refused while the card is lent or repaired,
//     and reports the result of its final mounts.
#pragma once

#include <atomic>
#include <cstdint>

// SD states (SystemState::sd_state, SysInfo::sd_status).
enum SdState : std::int32_t {
  SD_NOT_INSERTED = 0,
  SD_READY = 1,
  SD_ERROR = 2,
  SD_PARTITION_UNAVAILABLE = 3,
};

// Module state (all 0 at start).
extern std::atomic<std::uint8_t> primary_dirty;
extern std::atomic<std::uint8_t> secondary_dirty;
extern std::atomic<std::uint8_t> dirty_check_done;
extern std::atomic<std::uint8_t> sd_init_done;
extern std::atomic<std::int32_t> sd_init_quiet;
extern std::atomic<std::uint8_t> format_button_held;
extern std::atomic<std::uint8_t> format_requested;
// Set to end format_button_monitor_thread at its next poll (it is then
// joined); cleared by sd_module_reset.
extern std::atomic<std::uint8_t> format_button_stop;

// Clears the module state (start of a boot; tests).
void sd_module_reset();

int sd_partition_count();
int sd_card_size_gb();
void sd_detect_dirty();
// Repairs partition 1 or 2: 0 when fsck.fat reported the file system clean
// or repaired and the partition is mounted again; -1 otherwise (also when
// it is lent or could not be unmounted: then fsck is not run).
int sd_fsck(int partition);
int usb_gadget_identity();
int sd_export_to_modem();
int sd_reclaim_from_modem();
// "ro" or "rw" from a "mount | grep" listing.
const char* mount_mode(const char* command);
int mount_has_vfat(const char* command);
// The card check. When it finds the primary partition mounted (and not
// lent), the reboot log is pointed at this service's view of the card and
// the lines it kept meanwhile move to the card.
int sd_check();
int sd_init();
int sd_primary_state();
int sd_secondary_state();
int sd_secondary_has_media();
int sd_format();
long long sd_space_mb(const char* path, int mode);
int parse_media_number(const char* command);
void sd_dirty_check_repair();
// Moves media of the secondary partition to the primary one: each folder
// is copied, synced, and only then deleted from the secondary partition.
// 1 moved, 0 nothing moved (nothing to move, the primary not available, or
// a capture still running: capture_ongoing), -1 a copy or its sync failed
// (the media stay on the secondary partition). The states that move media
// use this one checked helper.
int move_secondary_media();
void move_secondary_to_primary();

// One clean-up run of the SD monitor (steps 2 to 6): frees space on the
// primary partition while it is below min_free_space_sdcard. Returns the
// number of items deleted.
int sd_cleanup_run();
// One poll of the format button. `pressed` counts the consecutive pressed
// reads. Returns 1 when the format is requested (the thread ends).
int format_button_poll(int* pressed);

void* sd_monitor_thread(void*);
void* format_button_monitor_thread(void*);
void* sd_format_thread(void*);
