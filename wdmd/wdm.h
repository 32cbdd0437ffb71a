// wdmd: the watchdog manager of the camera processor.
//
// It arms the hardware watchdog and feeds it once a second while camhub's
// keep-alives arrive on "/wdm_mngr_queue" (protocol/wdm_message.h). When
// they stop for about ten seconds it runs the trigger sequence: camhub is
// stopped, the SD card taken back and remounted, the reboot marked in the
// boot tags and "/config/wdm_file", the logs saved to the card, the card
// unmounted and the MCU told through one link frame on "/dev/ttyS1". The
// watchdog is never disarmed, so the hardware resets the processor.
//
// The sequence keeps feeding the watchdog before each of its commands, for at most
// kWdmSequenceFeedCapMs, and stops feeding only after the MCU frame: a
// reset in the middle of bootkeep's flash write would lose the mark or
// damage the tag block. The reset then follows within the 5 s time-out.
#pragma once

#include <mqueue.h>
#include <termios.h>

#include <cstdint>
#include <vector>

inline constexpr int kWdmWatchdogTimeoutS = 5;
inline constexpr int kWdmCounterStart = 10;
inline constexpr std::int64_t kWdmPassMs = 1000;
inline constexpr std::int64_t kWdmSequenceFeedCapMs = 30000;

// The watching loop's state: one pass at a time (wdm_pass), so tests can
// drive it.
struct WdmLoop {
  mqd_t queue = static_cast<mqd_t>(-1);
  int watchdog = -1;
  int counter = kWdmCounterStart;
  std::vector<char> buf;  // sized from the queue's attributes
};

// Opens "/wdm_mngr_queue" (platform::queue_open_owned). Only (mqd_t)-1 is a
// failure: with standard input closed the queue may well be descriptor 0.
mqd_t wdm_queue_open();

// Receives one message without waiting into a buffer of the queue's own
// message size. 1: a keep-alive (36 bytes, type 3); 0: nothing, or a
// message of another type or size (it counts as none).
int wdm_receive_keepalive(WdmLoop& loop);

// One pass: receive; a keep-alive sets the counter to 10, otherwise it drops
// by one while above 0. Returns true, without feeding, when no keep-alive
// came while the counter was already 0 (the trigger); otherwise feeds the
// watchdog once and returns false.
bool wdm_pass(WdmLoop& loop);

// The daemon: queue, watchdog (time-out 5 s, read back), passes 1 s apart,
// then the trigger sequence. Returns -1 in every case.
int wdm_watchdog_loop();

// The trigger sequence. `watchdog` (or -1) is fed between the steps until
// the MCU has been told or the cap has passed.
void wdm_reboot_sequence(int watchdog = -1);

// Its steps.
int sd_remount_primary();
void wdm_mark_reboot();
void log_save_to_sd();
void log_save();
int mcu_notify_wdm_triggered();

// The MCU link's settings on `fd`, with wdmd's texts. 0 or -1.
int uart_configure(int fd, speed_t speed);
