/*
 * Copies the logs to the SD card, sets the clock and the install date from stored epochs, reads
 * the version text and turns an ADC sample into a temperature. A log copy takes its file number
 * once and reuses it, so later copies replace the same files; at power-down a large folder is
 * rolled into a tar archive. A temperature passes from read_temperature through thermistor_from_mv
 * to thermistor_from_celsius, and each of them reports failure as 255/255 with a non-zero result.
 */
#include "camhub/control/device_services.h"

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/control/sd_card.h"
#include "platform/adc.h"
#include "platform/devroot.h"
#include "platform/simtime.h"

namespace {

// Held for a whole reading, since a second reader that finished first would switch gpio8 off under
// the other.
std::mutex temperature_mutex;

std::string sp(const char* abs) { return command_path(MOD_LOG, abs); }

bool exists(const std::string& p) {
  struct stat sb {};
  return stat(p.c_str(), &sb) == 0;
}

// Names of a folder sorted by name, without "." and "..". -1 when it
// cannot be listed.
int sorted_names(const char* abs, dirent*** list) {
  std::string p = platform::path(abs);
  return scandir(
      p.c_str(), list, [](const dirent* e) { return std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 ? 1 : 0; },
      alphasort);
}

void free_names(dirent** list, int n) {
  for (int i = 0; i < n; ++i) std::free(list[i]);
  std::free(list);
}

// ftw hands its callback no user argument, so the sum travels in this variable; thread_local keeps
// two threads that measure at once apart.
thread_local long long t_dir_size = 0;

int add_entry(const char*, const struct stat* sb, int) {
  t_dir_size += sb->st_size;
  return 0;
}

}  // namespace

int logs_archive_to_sd() {
  if (sd_primary_state() == SD_READY && rt->sd_with_modem.load() == 0) return logs_copy_to_sd();
  app_log(MOD_MAIN, LVL_INFO, "SD card mounted to Modem and hence log updation interrupted");
  return 0;
}

int logs_copy_to_sd() {
  app_log_close();
  const std::string logs = sp("/sdcard/primary/logs");
  const std::string pri = sp("/sdcard/primary");
  run_shellf("mkdir -p %s", logs.c_str());
  // 0 means no number has been chosen yet. Later copies keep the number and replace the files
  // written before.
  if (rt->log_index.load() == 0) {
    int next = app_log_next_index();
    {
      SemLock lock(state_sem);
      rt->log_index = next;
    }
    app_log(MOD_LOG, LVL_INFO, "Current log file value is %d", next);
  }
  const int idx = rt->log_index.load();
  run_shellf("cp %s %s/app_%04d.log", sp("/tmp/app.log").c_str(), logs.c_str(), idx);
  const std::string dmesg_log = sp("/tmp/dmesg.log");
  // dmesg -c empties the kernel buffer, so the output is appended: the temporary file then still
  // holds the earlier messages.
  run_shellf("dmesg -c >> %s", dmesg_log.c_str());
  run_shellf("cp %s %s/dmesg_%04d.log", dmesg_log.c_str(), logs.c_str(), idx);
  if (exists(platform::path("/tmp/imgfinish.log"))) {
    run_shellf("cp %s %s/imgfinish_%04d.log", sp("/tmp/imgfinish.log").c_str(), logs.c_str(), idx);
  }
  if (rt->boot_reason.load() == 1 && rt->riscv_log_copied.load() == 0) {
    run_shellf("cp %s %s/riscv_%04d.log", sp("/tmp/riscv.log").c_str(), logs.c_str(), idx);
    SemLock lock(state_sem);
    rt->riscv_log_copied = 1;
  }
  if (rt->state.load() == STATE_POWERDOWN && log_dir_size() > kLogDirLimit) {
    // Keeps one older archive: logs.1.tar moves to logs.2.tar, replacing what was there, before
    // tar writes a new logs.1.tar.
    if (log_tar_max_index() > 0) run_shellf("mv %s/logs.1.tar %s/logs.2.tar", pri.c_str(), pri.c_str());
    run_shell("sync");
    // The logs go only once the archive is on the card (synced).
    if (run_shellf("cd %s/ && tar -cvf logs.1.tar logs > /dev/null 2>&1 && cd", pri.c_str()) == 0 &&
        run_shell("sync") == 0) {
      // With the folder empty, app_log_next_index starts again at 1.
      run_shellf("rm -rf %s/*", logs.c_str());
    } else {
      app_log(MOD_LOG, LVL_ERR, "Log archive failed, logs kept in %s", "/sdcard/primary/logs");
    }
    run_shell("sync");
  }
  app_log(MOD_LOG, LVL_INFO, "SD card mounted to ISP and copied logs to SD card");
  return 1;
}

// Takes the highest number found and adds one: app_0003.log and app_0007.log give 8. An empty
// folder, or one that cannot be listed, gives 1.
int app_log_next_index() {
  dirent** list = nullptr;
  int n = sorted_names("/sdcard/primary/logs/", &list);
  if (n < 0) return 1;
  int best = 0;
  for (int i = n - 1; i >= 0; --i) {
    const char* name = list[i]->d_name;
    if (std::strncmp(name, "app_", 4) != 0 || std::strlen(name) < 12 || std::strncmp(name + 8, ".log", 4) != 0) continue;
    int v = 0;
    bool digits = true;
    for (int k = 4; k < 8; ++k) {
      if (name[k] < '0' || name[k] > '9') digits = false;
      v = v * 10 + (name[k] - '0');
    }
    if (digits && v >= 1 && v <= 9999 && v > best) best = v;
  }
  free_names(list, n);
  return best + 1;
}

// Highest N from 1 to 9 among names of the form logs.N.tar, or 0 when there is none or the listing
// fails.
int log_tar_max_index() {
  dirent** list = nullptr;
  int n = sorted_names("/sdcard/primary/", &list);
  if (n < 0) return 0;
  int best = 0;
  for (int i = n - 1; i >= 0; --i) {
    const char* name = list[i]->d_name;
    if (std::strlen(name) == 10 && std::strncmp(name, "logs.", 5) == 0 && std::strcmp(name + 6, ".tar") == 0 &&
        name[5] >= '1' && name[5] <= '9') {
      best = std::max(best, name[5] - '0');
    }
  }
  free_names(list, n);
  return best;
}

long long log_dir_size() {
  t_dir_size = 0;
  std::string p = platform::path("/sdcard/primary/logs");
  if (ftw(p.c_str(), add_entry, 1) != 0) {
    std::perror("ftw");
    // Far below kLogDirLimit, so a failed walk does not get the folder archived and emptied.
    return 2;
  }
  return t_dir_size;
}

int set_system_time_from_rtc() {
  long epoch = static_cast<long>(pSysInfo->rtc_epoch.load());
  if (platform::set_wall_clock(static_cast<std::time_t>(epoch)) != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Setting the system time to %ld failed", epoch);
    return -1;
  }
  return 0;
}

void install_date_fields() {
  std::time_t t = static_cast<std::time_t>(pSysInfo->install_epoch.load());
  std::tm tm {};
  localtime_r(&t, &tm);
  SemLock lock(config_sem);
  pSysInfo->install_clock.year = tm.tm_year + 1900;
  pSysInfo->install_clock.month = tm.tm_mon + 1;
  pSysInfo->install_clock.day = tm.tm_mday;
  pSysInfo->install_clock.hour = tm.tm_hour;
  pSysInfo->install_clock.minute = tm.tm_min;
  pSysInfo->install_clock.second = tm.tm_sec;
}

int version_file_log() {
  FILE* f = std::fopen(platform::path("/system/opt/version.txt").c_str(), "r");
  if (f == nullptr) return -1;
  char line[32] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  {
    SemLock lock(config_sem);
    // fgets stores at most 31 characters plus the terminator, so the 32 bytes copied always hold
    // an ended string; a newline it read is kept.
    std::memcpy(pSysInfo->isp_version, line, sizeof line);
  }
  app_log(MOD_MAIN, LVL_INFO, "ISP version : %s , Board rev : %d", line, pSysInfo->kest_model.load());
  return 0;
}

namespace {

// Thermistor correction, key 0 down to -40.
constexpr int kCorrection[41] = {
    -1,  -2,  -3,  -4,  -5,  -6,  -7,  -8,  -9,  -10, -12, -13, -14, -15, -16, -17, -18, -19, -20, -21, -22,
    -23, -24, -25, -26, -27, -28, -29, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30,
};
// The two constants of the beta formula in thermistor_from_mv: 1/beta, and the inverse of the
// reference temperature, 298.15 K or 25 degrees Celsius.
constexpr double kInvB = 0.0002958579862024635;
constexpr double kInvT0 = 0.0033540164586156607;

int out_of_range(std::int32_t* c, std::int32_t* f) {
  *c = 255;
  *f = 255;
  app_log(MOD_MAIN, LVL_ERR, "Temperature out of thermistor working range.");
  return -1;
}

}  // namespace

// Above zero one degree is taken off: 20.6 becomes 19.6, reported as 19 C and 67 F, because
// Fahrenheit is computed before truncation. At zero and below the table decides by the rounded
// value: -5 gives -6. The band around -9.5 is handled apart because the table steps from -10 to
// -12.
int thermistor_from_celsius(double t, std::int32_t* celsius, std::int32_t* fahrenheit) {
  if (!std::isfinite(t) || t < -1000.0 || t > 1000.0) return out_of_range(celsius, fahrenheit);
  const long r = std::lround(t);
  double c;
  if (r > 0) {
    c = t - 1.0;
  } else if (t > -9.7 && t < -9.26) {
    *celsius = -11;
    *fahrenheit = 12;
    return 0;
  } else {
    // The bound keeps the index within 0 to 40; a colder value passes unchanged and the range
    // check below refuses it.
    c = r >= -40 ? kCorrection[-r] : static_cast<double>(r);
  }
  if (c < -40.0 || c > 125.0) return out_of_range(celsius, fahrenheit);
  *celsius = static_cast<std::int32_t>(c);
  *fahrenheit = static_cast<std::int32_t>(c * 1.8 + 32.0);
  return 0;
}

int thermistor_from_mv(std::int32_t mv, std::int32_t* celsius, std::int32_t* fahrenheit) {
  // A sample outside (0, 1800) mV has no resistance: no reading.
  if (mv <= 0 || mv >= 1800) return out_of_range(celsius, fahrenheit);
  // Solves the divider for the resistance: 900 mV gives 10000, a ratio of 1 and a logarithm of 0,
  // so t is about 25 degrees. A higher voltage gives a lower temperature.
  const float r = static_cast<float>(static_cast<float>(mv) * 10000.0f) / (1800.0f - static_cast<float>(mv));
  const float x = r / 10000.0f;
  const double t = 1.0 / (std::log(static_cast<double>(x)) * kInvB + kInvT0) - 273.15;
  return thermistor_from_celsius(t, celsius, fahrenheit);
}

// Switches gpio8 on for the sample and off again on every path, failures included. The 1800
// requested from the ADC is the reference thermistor_from_mv assumes, so the two must change
// together.
int read_temperature(std::int32_t* celsius, std::int32_t* fahrenheit) {
  std::lock_guard<std::mutex> lock(temperature_mutex);
  const std::string gpio = sp("/sys/class/gpio/gpio8/value");
  run_shellf("echo 1  > %s", gpio.c_str());
  int result = 0;
  char dev[32];
  std::snprintf(dev, sizeof dev, "%s%d", "/dev/jz_adc_aux_", 0);
  int fd = platform::adc_open(platform::path(dev).c_str());
  if (fd < 0) {
    app_log(MOD_MAIN, LVL_ERR, "sample_adc:open error !");
    *celsius = 255;
    *fahrenheit = 255;
    result = -1;
  } else if (int rc = platform::adc_request(fd, 2, 1800); rc != 0) {
    app_log(MOD_MAIN, LVL_ERR, "Failed to set reference voltage!");
    *celsius = 255;
    *fahrenheit = 255;
    platform::adc_close(fd);
    result = rc;
  } else {
    platform::adc_request(fd, 0, 0);
    std::int32_t v = 0;
    // A short read becomes 0 mV, which thermistor_from_mv refuses with 255/255.
    if (platform::adc_read(fd, &v) != 4) v = 0;
    platform::adc_request(fd, 1, 0);
    platform::adc_close(fd);
    result = thermistor_from_mv(v, celsius, fahrenheit);
  }
  run_shellf("echo 0  > %s", gpio.c_str());
  return result;
}
