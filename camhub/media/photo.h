// Photo capture: exposure settling, raw NV12 photos "/tmp/snap%d.yuv", the
// multishot photo thread behind the photo gate, the IR LEDs and the IR-cut
// filter. Log module "PHOTO_AV".
//
// The photo gate (SystemState photo_gate) is the hand-shake with the capture
// threads: -1 at boot, 0 = take a series (set by a capture thread), 1 = the
// series is done (set here). A series of N photos numbers its shots N..1 in
// the order taken; the first waits for the exposure to settle, the second
// follows on the boot budget and later ones 1 s apart (start to start).
#pragma once

#include <atomic>

#include "camhub/control/states/states.h"
#include "platform/media/media_sdk.h"

constexpr int kAeMaxSamples = 30;
constexpr int kAeWindow = 10;
constexpr int kAeThreshold = 1;
constexpr int kAeStableChecks = 5;
constexpr long kSecondShotBudgetUs = 240000;

// 1 stable, 2 not stable. The last `window` samples are stable when each
// differs from its predecessor by at most `threshold` in EV, analogue and
// digital gain; otherwise (and for a window of 1 or less) the SDK's AE state
// decides.
int ae_stable_check(const ImpEvAttr* samples, int count, int window, int threshold);
// 2 while count < window, else ae_stable_check.
int ae_stable_check_guarded(const ImpEvAttr* samples, int count, int window, int threshold);

// Takes shot `shot` into "/tmp/snap%d.yuv" (settling the exposure first when
// `skip` is set). 0, or -1; a failed shot leaves no raw file.
int photo_capture(int shot, int skip);

// The photo thread: waits at the gate and takes one series per opening.
// multishot_series runs one series (the gate must be open); the thread ends
// only when multishot_quit is set (for tests).
void multishot_series(bool pipeline_was_up);
void* multishot_thread(void* arg);
extern std::atomic<bool> multishot_quit;
extern std::atomic<bool> multishot_at_gate;  // the thread waits at the gate
// Shots in the last series opened at the gate (set before its first shot):
// the finishers finish as many.
extern std::atomic<int> series_shots;

// "mv /tmp/snap%d.yuv /tmp/snap.yuv" with multishot_left, and the EXIF
// exposure time of that shot (source 1: the boot exposure time).
void snap_rename(int source);

void ir_led_on();
void ir_led_off();
void ir_cut_set();

// Module state; the first-series flag starts at 1 (photo_module_reset puts
// all of it back to its start values).
extern std::atomic<int> first_series;
void photo_module_reset();

// Test seam: the call of the photo module into the state machine that tests
// replace. Holds the real function; only tests assign to it (and put it back
// with photo_testSeam() = {}).
struct PhotoTestSeam {
  // Called by ir_led_off when the Modem is off, the install date is known
  // and the model index is 1: the sync decision after a capture.
  void (*sm_after_capture)() = ::sm_after_capture;
};
PhotoTestSeam& photo_testSeam();
