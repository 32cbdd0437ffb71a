// The device version query: asks the ISP for its own and the MCU's
// firmware versions (record 7 of the bindings, answered under index 0).
// Used by the health monitor's thread; the answer's handler runs on the
// main thread.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t kDeviceVersionText = 256;

// Subscribes the version record once. 0, or 13 (ERROR logged).
int getDeviceVersion_subscribe();
// Waits (1 s steps, at most 3 s) while another query runs: then 1. Sends
// the request and again every second while no answer came, 4 times in
// all. 0 when the versions arrived, 70 otherwise.
int getDeviceVersion();
// Called by the answer's handler: the ISP text without trailing
// non-printable characters, the MCU text as it is (each at most 255).
void getDeviceVersion_store(const char* ispText, const char* mcuText);
void getDeviceVersion_setReceived(bool received);
bool getDeviceVersion_received();
std::string getDeviceVersion_isp();
std::string getDeviceVersion_mcu();
