// Small services of camhub: the log archive on the SD card, the system clock
// from a reported time, the version file, and the thermistor temperature.
#pragma once

#include <cstdint>

// Copies the logs when the primary partition is the camera's: 1 copied,
// 0 not available (lent to the Modem or not mounted).
int logs_archive_to_sd();
// The copy itself (1). At POWERDOWN a log folder above 20,000,000 bytes is
// rolled into "logs.1.tar"; the folder is emptied only when tar succeeded
// and the archive was synced.
int logs_copy_to_sd();
int app_log_next_index();
int log_tar_max_index();
long long log_dir_size();

constexpr long long kLogDirLimit = 20000000;

// Sets the clock to SysInfo::rtc_epoch through the clock seam (on the host
// it only records the epoch). 0 or -1.
int set_system_time_from_rtc();
void install_date_fields();
int version_file_log();

// The thermistor: 0 with both values, or -1 / the driver's non-zero result
// with 255 and 255.
int read_temperature(std::int32_t* celsius, std::int32_t* fahrenheit);

// The conversion steps 6 to 11 for a sample in millivolts, and steps 8 to 11
// for a computed temperature T in degrees Celsius. 0, or -1 (255/255).
int thermistor_from_mv(std::int32_t mv, std::int32_t* celsius, std::int32_t* fahrenheit);
int thermistor_from_celsius(double t, std::int32_t* celsius, std::int32_t* fahrenheit);
