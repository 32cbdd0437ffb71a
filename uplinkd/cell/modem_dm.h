// The LTE module's device-management client: the IMEI (the camera's
// identifier towards the cloud) and the module's firmware revision. Log tag
// "modem".
#pragma once

#include <cstddef>

inline constexpr std::size_t kImeiMaxLength = 32;
inline constexpr std::size_t kModemFirmwareMaxLength = 256;

// Opens the client unless one is open: up to four tries 1 s apart. 0, or 15
// when every try failed.
int modem_initDmClient();
// Reads the module's firmware revision: 0, 15 without a client, 14 when it is
// longer than 256 characters (not kept), or the SDK's error code.
int modem_readFirmware();
// Opens the client when needed and reads the IMEI, then the firmware
// revision. 0 when both were read, otherwise the first error (an IMEI
// longer than 32 characters is not kept: 14).
int modem_readIdentity();
// The IMEI and the firmware revision read last; "" until read. Read once at
// start-up, before the threads that use them exist.
const char* modem_getImei();
const char* modem_getFirmwareRevision();
// "AT+CFUN=<n>\r" on the AT port: 0 when the module answered OK, 70
// otherwise, 902 for n outside 0..1.
int modem_setFunctionality(int n);
