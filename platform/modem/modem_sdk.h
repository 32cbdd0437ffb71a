// The LTE module's SDK, as uplinkd calls it.
//
// On the host this header is backed by our stand-in (library modem_sdk_sim,
// test hooks in modem_sim.h). So far it holds the device-management client
// (IMEI and module firmware revision) and the ADC; network, SIM, data call,
// GPIO, I2C, UART, low-power, location and power-down join it as the daemon
// grows. Every call returns 0 on success and a non-zero error code on
// failure unless noted.
#pragma once

#include <cstdint>

extern "C" {

// A client handle of one of the SDK's services; 0 is no client.
typedef std::uint32_t ModemClient;

// ---- device management ----------------------------------------------------

// The module's serial numbers. The texts are zero-terminated.
struct ModemDmSerials {
  char imei[64];
};

// The module's firmware revision text, zero-terminated.
struct ModemDmFirmware {
  char revision[512];
};

// Opens a device-management client into *client.
int QL_MCM_DM_Client_Init(ModemClient* client);
// Fails for a client that was not opened.
int QL_MCM_DM_GetSerialNumbers(ModemClient client, ModemDmSerials* out);
int QL_MCM_DM_GetFirmware(ModemClient client, ModemDmFirmware* out);

// ---- ADC --------------------------------------------------------------------

// One reading of ADC channel `channel` in millivolts, or a negative value
// when the channel cannot be read.
int ql_adc_show(int channel);

}  // extern "C"
