// Shared inside the SIM module.
#pragma once

#include <mutex>

#include "uplinkd/simcard/simcard.h"

// The SIM mutex: held for a whole slot selection.
std::unique_lock<std::recursive_mutex> sim_lock();
// Makes the next initialisation program the APN again.
void sim_forgetAppliedApn();
// The working carrier table, whole (under the SIM mutex).
void apn_copyTable(apn_profile* out);
void apn_setTable(const apn_profile* table);
// A deep copy of one key of the saved data (nullptr when missing or null).
json_object* simData_copyKey(const char* key);
void apn_resetForTest();
