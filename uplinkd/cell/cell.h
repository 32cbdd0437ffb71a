// The cellular thread: it prepares the module, brings up the SIM, waits for
// a stable signal, starts the data call on the selected SIM's profile,
// records the registration, sets the time zone once and watches the call,
// switching SIM slots when the signal or the data call fails. Log tag
// "cell".
#pragma once

#include <cstdint>

#include "uplinkd/simcard/simcard.h"

// SIM card states as the SIM module reports them.
enum : int { SIM_CARD_ABSENT = 0, SIM_CARD_PRESENT = 1, SIM_CARD_UNKNOWN = 2, SIM_CARD_LOADED = 3 };

// Creates the thread once. 0, or 15 when it cannot be created.
int cell_start();
// Clears the run flag and joins the thread.
void cell_stop();
// The hold flag: while set (the APN validation runs its own data calls) the
// thread leaves the data call alone.
void cell_setSearchEnabled(bool hold);
bool cell_isHeld();
// False once cell_stop began: long waits of the thread end early.
bool cell_shouldRun();
// Sleeps a device duration, ending early when cell_stop begins; false then.
bool cell_sleepMs(std::int64_t ms);

// Hands the other modules this module's functions (at start-up).
void cell_init();

// Test seam: the SIM module's calls that tests replace. Holds the real
// functions; only tests assign to it (and put it back with
// cell_testSeam() = {}).
struct CellTestSeam {
  // 0 when a card is ready.
  int (*sim_init)() = ::sim_init;
  // 0 or 1; kSimNoSlot without a slot.
  std::uint8_t (*sim_getCurrentSlot)() = ::sim_getCurrentSlot;
  bool (*sim_isSimInvalid)() = ::sim_isSimInvalid;
  // SIM_CARD_* of the current slot.
  int (*sim_getCardState)() = ::sim_getCardState;
  // Applies the current carrier's APN; its data profile index.
  int (*sim_applyApn)() = ::sim_applyApn;
  void (*sim_switchSimCard)() = ::sim_switchSimCard;
};
CellTestSeam& cell_testSeam();

// Waits between a failed data-call start and the next one (device ms).
inline constexpr std::int64_t kCellStartBackoffMs = 5000;
