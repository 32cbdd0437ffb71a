// The LTE module's SDK, as uplinkd calls it.
//
// On the host this header is backed by our stand-in (library modem_sdk_sim,
// test hooks in modem_sim.h). So far it holds the device-management client
// (IMEI and module firmware revision), the ADC and the UART; network, SIM,
// data call, GPIO, I2C, low-power, location and power-down join it as the
// daemon grows. Every call returns 0 on success and a non-zero error code on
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

// ---- data call ----------------------------------------------------------------

// 1 in *connected while the data call is up, else 0.
int QL_MCM_DATA_GetCallState(int* connected);

// ---- ADC --------------------------------------------------------------------

// One reading of ADC channel `channel` in millivolts, or a negative value
// when the channel cannot be read.
int ql_adc_show(int channel);

// ---- UART --------------------------------------------------------------------

enum ModemUartFlowCtrl { FC_NONE = 0, FC_HW = 1 };
enum ModemUartParity { PB_NONE = 0, PB_ODD = 1, PB_EVEN = 2 };

// Line settings of an open port.
struct ST_UARTDCB {
  std::uint32_t baudrate;
  std::uint32_t databit;  // 5..8
  std::uint32_t stopbit;  // 1 or 2
  std::uint32_t parity;   // ModemUartParity
  std::uint32_t flowctrl; // ModemUartFlowCtrl
};

// Opens the serial device at `port` (a device path such as "/dev/ttyHS0")
// raw, 8N1, at `baudrate` with the given flow control. The descriptor
// (always 1 or more), or a negative error code.
int Ql_UART_Open(const char* port, std::uint32_t baudrate, std::uint32_t flowctrl);
// Applies the settings; 0 or a negative code (also for settings the port
// cannot take).
int Ql_UART_SetDCB(int fd, const ST_UARTDCB* dcb);
// Closes a port opened by Ql_UART_Open. 0 or a negative code.
int Ql_UART_Close(int fd);

}  // extern "C"
