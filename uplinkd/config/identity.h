// The daemon's identity, fixed at build time.
#pragma once

inline constexpr const char* kFirmwareVersion = "1.6.0-5-gf6b5e88";
inline constexpr const char* kModelName = "RQZ";
inline constexpr int kDeviceModel = 6;
inline constexpr const char* kModuleName = "EG91NA";

// The daemon's firmware version, the model code, the device model number and
// the LTE module's name.
const char* getFirmwareVersion();
const char* getModelName();
int getDeviceModel();
const char* getModuleName();
