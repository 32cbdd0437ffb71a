// The cellular thread: it prepares the module, brings up the SIM, waits for
// a stable signal, starts the data call on the selected SIM's profile,
// records the registration, sets the time zone once and watches the call,
// switching SIM slots when the signal or the data call fails. Log tag
// "cell".
#pragma once

#include <cstdint>

#include "uplinkd/base/slot.h"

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

// Fills the other modules' slots with this module's functions.
void cell_init();

// The SIM module's calls. Without it (an empty slot) the stand-in's card is
// taken as it is: initialised, valid, present, data profile 1, one slot.
struct cell_slotTable {
  uplinkd_slot<void()> sim_resetState{"sim_resetState"};
  // 0 when a card is ready.
  uplinkd_slot<int()> sim_init{"sim_init"};
  // 0 or 1; 255 without a slot.
  uplinkd_slot<int()> sim_getCurrentSlot{"sim_getCurrentSlot"};
  uplinkd_slot<bool()> sim_isValid{"sim_isValid"};
  // SIM_CARD_* of the current slot.
  uplinkd_slot<int()> sim_getCardState{"sim_getCardState"};
  // Applies the current carrier's APN; its data profile index.
  uplinkd_slot<int()> sim_applyApn{"sim_applyApn"};
  uplinkd_slot<void()> sim_switchSimCard{"sim_switchSimCard"};
  uplinkd_slot<int()> sim_saveSimData{"sim_saveSimData"};
  uplinkd_slot<void()> simData_release{"simData_release"};
  // Keeps a reading of the current slot in the SIM records.
  uplinkd_slot<void(std::uint32_t rat, std::int32_t rssi, std::int32_t rsrp, std::int32_t normalized,
                    std::int64_t time)>
      sim_setReading{"sim_setReading"};
};
cell_slotTable& cell_slots();

// Waits between a failed data-call start and the next one (device ms).
inline constexpr std::int64_t kCellStartBackoffMs = 5000;
