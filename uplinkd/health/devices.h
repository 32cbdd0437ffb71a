// The operations on the ISP and the MCU that the health monitor uses:
// version checks, status checks, reset pulses and flashing, through the
// Modem's GPIOs, the MCU's registers, the ISP link and outside programs.
#pragma once

#include <cstdint>

// The ISP's version against the installed `isp` package (tag "device_isp"):
// 0 valid (also: no version received, a "DEBUG" build, no expected version
// to be had), 902 different.
int device_isp_validateVersion();
// Register 0x08 against the `mcu` package's "-g" id (tag "device_mcu"):
// 0 valid or no expected id to be had, 902 different or unreadable.
int device_mcu_validateVersion();
// The ISP answers (monitor state set or a version answer), 3 tries 1 s
// apart: 0, or the last error.
int device_isp_requestStatus();
// The MCU's alive test.
int device_mcu_requestStatus();
// Pulses on GPIO 2 (the MCU is reset as well) and GPIO 27. 0, or 1.
int device_isp_reset();
int device_mcu_reset();
// 0; 1 a GPIO step failed; 3 a program could not be started; 70 it failed.
int device_isp_flash();
int device_mcu_flash();

// The expected MCU firmware id of an `mcu` package version: the at most 7
// characters after the first "-g" read as hexadecimal. False when there is
// none.
bool device_mcu_expectedId(const char* packageVersion, std::uint32_t* id);

// The device records' slots: the same operations after the SD card was
// unmounted when mounted (tag "HealthMonitorInitializer").
int device_isp_resetUnmounted();
int device_isp_flashUnmounted();
int device_mcu_resetUnmounted();
int device_mcu_flashUnmounted();
// The ISP's revision id slot: nothing to send, 0.
int device_isp_sendRevId();
