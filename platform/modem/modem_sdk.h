// The LTE module's SDK, as uplinkd calls it.
//
// On the host this header is backed by our stand-in (library modem_sdk_sim,
// test hooks in modem_sim.h). So far it holds the device-management client
// (IMEI and module firmware revision), the ADC, the UART and the location
// client (GPS); network, SIM,
// data call, GPIO, I2C, low-power and power-down join it as the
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

// ---- network, data call and AT port (radio scenario) ------------------------

// Signal strength of each radio technology; a technology's values count only
// when its valid flag is 1. dBm, except rsrq (dB) and snr (0.1 dB).
struct ModemNwSignal {
  std::uint8_t gsmValid;
  std::int32_t gsmRssi;
  std::uint8_t wcdmaValid;
  std::int32_t wcdmaRssi;
  std::uint8_t tdscdmaValid;
  std::int32_t tdscdmaRssi;
  std::uint8_t lteValid;
  std::int32_t lteRssi;
  std::int32_t lteRsrq;
  std::int32_t lteRsrp;
  std::int32_t lteSnr;
  std::uint8_t cdmaValid;
  std::int32_t cdmaRssi;
  std::uint8_t hdrValid;
  std::int32_t hdrRssi;
};

// Registration details. `tech` indexes the platform's technology names
// (0 unknown ... 4 LTE ... 11 EVDO_0); MCC and MNC are texts.
struct ModemNwRegDetails {
  std::uint32_t tech;
  char mcc[4];
  char mnc[4];
  std::uint32_t cellId;
  std::uint16_t lac;
  std::uint16_t tac;
};

struct ModemNwRegStatus {
  std::uint8_t details3gppValid;
  ModemNwRegDetails details3gpp;
  std::uint8_t dataRegValid;
  ModemNwRegDetails dataReg;
};

// The network's time information: the zone in signed quarter hours east of
// UTC.
struct ModemNwNitz {
  std::int32_t timeZoneQuarters;
  std::uint8_t dst;
};

int QL_MCM_NW_Client_Init(ModemClient* client);
int QL_MCM_NW_GetSignalStrength(ModemClient client, ModemNwSignal* out);
int QL_MCM_NW_GetRegStatus(ModemClient client, ModemNwRegStatus* out);
int QL_MCM_NW_GetNitzTimeInfo(ModemClient client, ModemNwNitz* out);

// Data-call events.
enum { QL_DATA_EVT_CONNECTED = 1, QL_DATA_EVT_DISCONNECTED = 2 };

struct ModemDataCallEvent {
  std::uint32_t event;
  std::uint8_t profileIdx;
  std::uint32_t reason;  // of a disconnection
};

// Called on the SDK's own thread.
typedef void (*ModemDataCallHandler)(const ModemDataCallEvent* event);

struct ModemDataCallParams {
  std::uint8_t profileIdx;
  std::uint8_t reconnect;
  std::int32_t ipFamily;
};

struct ModemDataCallInfo {
  std::uint8_t profileIdx;
  std::uint8_t connected;
};

// 0 once the SDK's data service is ready.
int QL_Data_Call_Init_Precondition(void);
// Registers the event handler (again: replaces it).
int QL_Data_Call_Init(ModemDataCallHandler handler);
int QL_Data_Call_Info_Get(std::uint8_t profileIdx, std::int32_t ipFamily, ModemDataCallInfo* out);
// Starts the call; the result of the connection comes as an event. On
// failure *error holds the reason.
int QL_Data_Call_Start(const ModemDataCallParams* params, int* error);
int QL_Data_Call_Stop(std::uint8_t profileIdx, std::int32_t ipFamily, int* error);
int QL_Data_Call_Set_Default_Profile(std::uint8_t profileIdx);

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

// ---- location (GPS receiver) ---------------------------------------------------

// Indication ids of the location service.
enum { LOC_IND_LOCATION_INFO = 1 };
// Indication mask bits for QL_LOC_Set_Indications.
enum { LOC_IND_MASK_LOCATION_INFO = 1, LOC_IND_MASK_STATUS_INFO = 4 };

// A position fix (indication LOC_IND_LOCATION_INFO).
struct ModemLocInfo {
  double latitude;
  double longitude;
  double altitude;
  float accuracy;
  std::uint64_t timestampMs;
};

struct ModemLocPositionMode {
  std::uint32_t mode;
  std::uint32_t recurrence;
  std::uint32_t minInterval;        // ms
  std::uint32_t preferredAccuracy;  // m
  std::uint32_t preferredTime;      // s
};

// Called on the SDK's own thread with an indication and its record.
typedef void (*ModemLocIndHandler)(ModemClient client, std::uint32_t indId, void* record, std::uint32_t recordLength,
                                   void* user);

int QL_LOC_Client_Init(ModemClient* client);
int QL_LOC_AddRxIndMsgHandler(ModemClient client, ModemLocIndHandler handler, void* user);
int QL_LOC_Set_Indications(ModemClient client, std::uint32_t mask);
int QL_LOC_Set_Position_Mode(ModemClient client, const ModemLocPositionMode* mode);
int QL_LOC_Start_Navigation(ModemClient client);
// Returns once the indication thread has stopped: no handler runs after it.
int QL_LOC_Stop_Navigation(ModemClient client);
int QL_LOC_Client_Deinit(ModemClient client);

// ---- SIM, APN profiles and GPIO (SIM holders) -------------------------------

// The module sees one SIM interface; GPIO 13 chooses which of the two holders
// is behind it, taken over when the radio goes from CFUN 0 to 1.
enum : std::uint32_t {
  QL_SIM_SLOT_1 = 0xB01,     // the module's (only) SIM interface
  QL_SIM_APP_USIM = 0xB01,   // application type
  QL_SIM_PIN_ID_PIN1 = 0xB01,
};
// Card states.
enum : std::uint32_t {
  QL_SIM_CARD_STATE_ABSENT = 0xB01,
  QL_SIM_CARD_STATE_ERROR = 0xB02,
  QL_SIM_CARD_STATE_PRESENT = 0xB03,
};
// PIN states.
enum : std::uint32_t {
  QL_SIM_PIN_STATE_UNKNOWN = 0xB01,
  QL_SIM_PIN_STATE_NOT_VERIFIED = 0xB02,  // PIN required
  QL_SIM_PIN_STATE_VERIFIED = 0xB03,
  QL_SIM_PIN_STATE_DISABLED = 0xB04,
  QL_SIM_PIN_STATE_BLOCKED = 0xB05,       // PUK required
};
// Result of QL_MCM_SIM_VerifyPIN when the card refused the PIN (a try was
// used up); any other non-zero result did not reach the card.
enum { QL_SIM_ERR_INCORRECT_PIN = 12 };

inline constexpr int kModemSimPinMax = 8;
inline constexpr int kModemIccidMax = 22;
inline constexpr int kModemImsiMax = 16;
inline constexpr int kModemApnMax = 255;

struct ModemSimCardStatus {
  std::uint32_t cardState;  // QL_SIM_CARD_STATE_*
  std::uint32_t pinState;   // QL_SIM_PIN_STATE_*
  std::uint32_t pinRetries; // PIN tries left (0: blocked)
  std::uint32_t pukRetries;
};

struct ModemSimVerifyPin {
  std::uint32_t slot;   // QL_SIM_SLOT_1
  std::uint32_t app;    // QL_SIM_APP_USIM
  std::uint32_t pinId;  // QL_SIM_PIN_ID_PIN1
  std::uint32_t pinLength;
  char pin[kModemSimPinMax + 1];
};

// A data profile of the module.
struct ModemApnProfile {
  std::uint8_t profileIdx;  // 1..16
  std::int32_t pdpType;     // 0 IPv4
  std::int32_t authType;    // 0 none
  char apn[kModemApnMax + 1];
};

int QL_MCM_SIM_Client_Init(ModemClient* client);
int QL_MCM_SIM_Client_Deinit(ModemClient client);
// The card behind the interface; a card state other than present while the
// radio is off (CFUN 0) or the holder is empty.
int QL_MCM_SIM_GetCardStatus(ModemClient client, std::uint32_t slot, ModemSimCardStatus* out);
// Fails with QL_SIM_ERR_INCORRECT_PIN when the card refused the PIN.
int QL_MCM_SIM_VerifyPIN(ModemClient client, const ModemSimVerifyPin* pin);
// The ICCID as the card stores it (padded with 'F'), zero-terminated into
// out (at least kModemIccidMax + 1 bytes).
int QL_MCM_SIM_GetICCID(ModemClient client, std::uint32_t slot, char* out, std::uint32_t size);
// The IMSI (kModemImsiMax + 1 bytes); fails while the PIN is required.
int QL_MCM_SIM_GetIMSI(ModemClient client, std::uint32_t slot, char* out, std::uint32_t size);

// The module's data profiles (1..16).
int QL_APN_Set(const ModemApnProfile* profile);
int QL_APN_Del(std::uint8_t profileIdx);

// GPIO lines 0..144: direction 0 in, 1 out; level 0 or 1; pull 0..3.
int Ql_GPIO_Init(int pin, int direction, int level, int pull);
int Ql_GPIO_SetLevel(int pin, int level);
int Ql_GPIO_GetLevel(int pin);

// ---- file systems ----------------------------------------------------------------

enum { QL_UMOUNT_LAZY = 2, QL_UMOUNT_FORCE = 1 };
// Unmounts the file system at the device path `target` (umount2's flags).
// 0, or -1 with errno (EINVAL not mounted, EBUSY busy). The stand-in takes
// the mount out of "/proc/mounts" under the device root.
int ql_umount(const char* target, int flags);

// ---- GPIO and I2C ------------------------------------------------------------------

// GPIO lines (see Ql_GPIO_Init above): release a line, change its
// direction. 0, or a negative code.
int Ql_GPIO_Uninit(int pin);
int Ql_GPIO_SetDirection(int pin, int direction);

// Results of the I2C calls.
enum {
  QL_I2C_OK = 0,
  QL_I2C_EINVAL = -1,  // bad argument
  QL_I2C_ENACK = -2,   // not acknowledged
  QL_I2C_EBUS = -3,    // bus error or time-out
  QL_I2C_EFD = -4,     // not an open bus
};
// Opens an I2C bus ("/dev/i2c-2"): its descriptor, or a negative code.
int Ql_I2C_Init(const char* device);
int Ql_I2C_Deinit(int fd);
// One transfer to the chip at the 7-bit `addr`: `reg` followed by `len`
// data bytes (write), or `reg` written and then `len` bytes read.
int Ql_I2C_Write(int fd, std::uint16_t addr, std::uint8_t reg, const std::uint8_t* data, std::uint32_t len);
int Ql_I2C_Read(int fd, std::uint16_t addr, std::uint8_t reg, std::uint8_t* buf, std::uint32_t len);

// ---- low power and power-down ------------------------------------------------

// Called on the SDK's own thread when the wake-up line changes: 0 woken.
typedef void (*QL_Lpm_Handler)(int wakeupIn);
// Registers the wake callback; mode 0. 0 or a non-zero code.
int QL_Lpm_Init(QL_Lpm_Handler handler, int mode);
// A wakelock named `name` (`length` counts its terminating zero): its
// descriptor, or a negative code.
int Ql_SLP_WakeLock_Create(const char* name, int length);
int Ql_SLP_WakeLock_Lock(int fd);
int Ql_SLP_WakeLock_Unlock(int fd);
// 1 lets the module suspend whenever no wakelock is held; 0 keeps it awake.
int Ql_Autosleep_Enable(char enable);
// 1 holds back network indications while asleep.
int QL_NW_ForbidInd(int forbid);
// Powers the module down (mode 0). The stand-in only records it.
int Ql_Powerdown(int mode);

}  // extern "C"
