/*
 * Exercises the log archiving to the SD card, the clock, version and install-date services, and
 * the thermistor reading, using files under a temporary device root instead of real hardware. The
 * LogArchive tests share one flow: a mounted card, a kernel log and one application log line are
 * set up, then the copy functions run and the card's partition is inspected. Inputs are steered
 * through the shared rt and pSysInfo records, so state, boot reason or epoch must be set before
 * the call that reads them.
 */
#include "camhub/control/device_services.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "tests/camhub/control/card_fixture.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

class LogArchive : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    mount_both();
    // Written after mounting, so the kernel log is empty when a test starts.
    ASSERT_TRUE(write_file(w_.dev("/tmp/dmesg.log"), ""));
    app_log(MOD_MAIN, LVL_INFO, "boot");
  }
};

TEST_F(LogArchive, IndexChoice) {
  EXPECT_EQ(app_log_next_index(), 1);
  EXPECT_EQ(logs_archive_to_sd(), 1);
  EXPECT_EQ(rt->log_index.load(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "logs/app_0001.log")));
  EXPECT_TRUE(file_exists(w_.part(1, "logs/dmesg_0001.log")));
  EXPECT_FALSE(file_exists(w_.part(1, "logs/imgfinish_0001.log")));
  // The fixture left dmesg.log empty, so this text must have been added since, not copied from
  // prepared content.
  EXPECT_NE(read_file(w_.part(1, "logs/dmesg_0001.log")).find("mmcblk0"), std::string::npos);

  // Only app_ names with an all-digit number count: 12 is the highest, giving 13. Had
  // dmesg_0099.log counted, the result would be 100.
  for (const char* n : {"app_0007.log", "app_0012.log", "app_x.log", "app_00a1.log", "dmesg_0099.log"}) {
    ASSERT_TRUE(write_file(w_.part(1, std::string("logs/") + n), "x"));
  }
  EXPECT_EQ(app_log_next_index(), 13);
  // logs.10.tar does not raise the maximum, so the result is 3 and not 10.
  for (const char* n : {"logs.3.tar", "logs.0.tar", "logs.10.tar", "logs.x.tar"}) {
    ASSERT_TRUE(write_file(w_.part(1, n), "x"));
  }
  EXPECT_EQ(log_tar_max_index(), 3);
  // The index stays for the boot; imgfinish and riscv when there.
  rt->boot_reason = 1;
  ASSERT_TRUE(write_file(w_.dev("/tmp/imgfinish.log"), "f"));
  ASSERT_TRUE(write_file(w_.dev("/tmp/riscv.log"), "r"));
  // A fresh lookup would now give 13 or more; the 0001 names below show that the copy reuses the
  // index held in rt->log_index.
  EXPECT_EQ(logs_copy_to_sd(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "logs/imgfinish_0001.log")));
  EXPECT_TRUE(file_exists(w_.part(1, "logs/riscv_0001.log")));
  EXPECT_EQ(rt->riscv_log_copied.load(), 1);
}

TEST_F(LogArchive, SkippedWhileLent) {
  // Two separate reasons to refuse: the card is lent to the modem, or it is not mounted. Neither
  // attempt may create the logs folder.
  rt->sd_with_modem = 1;
  EXPECT_EQ(logs_archive_to_sd(), 0);
  rt->sd_with_modem = 0;
  ASSERT_EQ(w_.sh("umount @/sdcard/primary"), 0);
  EXPECT_EQ(logs_archive_to_sd(), 0);
  EXPECT_FALSE(file_exists(w_.part(1, "logs")));
}

TEST_F(LogArchive, RollAtPowerdownAboveTheLimitOnly) {
  // Copies from /tmp fail, so the folder holds only what the test puts there.
  ASSERT_EQ(simcard::add_fault(w_.card, "cp", "/tmp/", 1), 0);
  // The file is created empty first so that log_dir_size() already includes everything but its
  // content. Filling it with kLogDirLimit - have bytes then lands exactly on the limit.
  ASSERT_TRUE(write_file(w_.part(1, "logs/big.bin"), ""));
  long long have = log_dir_size();
  ASSERT_TRUE(write_file(w_.part(1, "logs/big.bin"), std::string(static_cast<std::size_t>(kLogDirLimit - have), 'b')));
  ASSERT_EQ(log_dir_size(), kLogDirLimit);
  ASSERT_TRUE(write_file(w_.part(1, "logs.1.tar"), "old"));
  // A folder of exactly kLogDirLimit is not rolled; one more byte, added below, is needed.
  rt->state = STATE_POWERDOWN;
  ASSERT_EQ(logs_copy_to_sd(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "logs/big.bin")));
  EXPECT_TRUE(read_file(w_.part(1, "logs.1.tar")) == "old");

  ASSERT_TRUE(write_file(w_.part(1, "logs/one.bin"), "1"));
  ASSERT_EQ(log_dir_size(), kLogDirLimit + 1);
  rt->state = STATE_SYNC;
  ASSERT_EQ(logs_copy_to_sd(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "logs/one.bin")));  // not at POWERDOWN
  rt->state = STATE_POWERDOWN;
  ASSERT_EQ(logs_copy_to_sd(), 1);
  // The earlier archive moves from 1 to 2 before the new one takes number 1, so the lowest number
  // is the newest.
  EXPECT_TRUE(read_file(w_.part(1, "logs.2.tar")) == "old");
  EXPECT_GT(read_file(w_.part(1, "logs.1.tar")).size(), static_cast<std::size_t>(kLogDirLimit));
  EXPECT_FALSE(file_exists(w_.part(1, "logs/big.bin")));
  EXPECT_TRUE(file_exists(w_.part(1, "logs")));
}

TEST_F(LogArchive, FailingTarKeepsTheLogs) {
  ASSERT_TRUE(write_file(w_.part(1, "logs/big.bin"), std::string(kLogDirLimit + 1, 'b')));
  ASSERT_EQ(simcard::add_fault(w_.card, "tar", "*", 2), 0);
  rt->state = STATE_POWERDOWN;
  // The copy still reports 1 although tar fails: the roll's failure does not change the result,
  // and the folder must stay unemptied.
  ASSERT_EQ(logs_copy_to_sd(), 1);
  EXPECT_TRUE(file_exists(w_.part(1, "logs/big.bin")));
  EXPECT_TRUE(file_exists(w_.part(1, "logs/app_0001.log")));
  EXPECT_EQ(journal_count("rm -rf"), 0);
}

// A power cut at any step of the roll at POWERDOWN loses no log: the folder
// is emptied only once the archive is on the card.
TEST_F(LogArchive, APowerCutDuringTheRollLosesNoLog) {
  PowerCut power(w_, {"cp", "rm", "mv", "mkdir", "tar", "sync"});
  ASSERT_TRUE(power.ok());
  const std::string big(static_cast<std::size_t>(kLogDirLimit) + 1, 'b');
  // Removing the previous archive keeps archived() from passing on one left by an earlier round.
  auto prepare = [&] {
    ::unlink(w_.part(1, "logs.1.tar").c_str());
    ASSERT_TRUE(write_file(w_.part(1, "logs/big.bin"), big));
  };
  auto archived = [&] {
    std::string list;
    platform::SpawnOptions o;
    o.out = &list;
    o.discard_stderr = true;
    // The explicit PATH selects the system's tar for this check, independent of the PATH the test
    // runs with.
    platform::spawn_argv({"/bin/sh", "-c", "PATH=/usr/bin:/bin tar -tf '" + w_.part(1, "logs.1.tar") + "'"}, o);
    return list.find("logs/big.bin\n") != std::string::npos;
  };
  rt->state = STATE_POWERDOWN;
  prepare();
  // A run with the cut set far beyond the end measures how many steps a full roll takes; the loop
  // then cuts at each of them in turn.
  power.arm(1000);
  ASSERT_EQ(logs_copy_to_sd(), 1);
  ASSERT_FALSE(power.cut());
  ASSERT_TRUE(archived());
  ASSERT_FALSE(file_exists(w_.part(1, "logs/big.bin")));
  const int steps = power.steps();
  for (int cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("power cut at step " + std::to_string(cut));
    prepare();
    power.arm(cut);
    logs_copy_to_sd();
    EXPECT_TRUE(power.cut());
    power.lose();
    // The whole content is compared, so a truncated big.bin counts as lost unless the archive
    // lists the file.
    EXPECT_TRUE(read_file(w_.part(1, "logs/big.bin")) == big || archived()) << "the logs are lost";
  }
}

TEST(DeviceServices, ClockVersionAndInstallDate) {
  testsupport::TempDeviceRoot dr;
  ASSERT_EQ(records_init(), 0);
  pSysInfo->rtc_epoch = 1700000000;
  std::time_t before = std::time(nullptr);
  EXPECT_EQ(set_system_time_from_rtc(), 0);
  EXPECT_EQ(read_file(dr.path("/var/sim/clock_set")), "1700000000\n");
  EXPECT_LE(std::abs(std::time(nullptr) - before), 5);  // the host clock is not moved

  EXPECT_EQ(version_file_log(), -1);
  ASSERT_TRUE(write_file(dr.path("/system/opt/version.txt"), "ISP-1.2.3\nsecond\n"));
  EXPECT_EQ(version_file_log(), 0);
  // Just the first line is stored, with its newline. A longer line is cut to 31 characters, as the
  // 40-character case below shows, and then has no newline.
  EXPECT_STREQ(pSysInfo->isp_version, "ISP-1.2.3\n");
  ASSERT_TRUE(write_file(dr.path("/system/opt/version.txt"), std::string(40, 'v') + "\n"));
  EXPECT_EQ(version_file_log(), 0);
  EXPECT_EQ(std::string(pSysInfo->isp_version), std::string(31, 'v'));

  // The expected fields are in UTC, so the zone must be in force before install_date_fields()
  // breaks the epoch down.
  setenv("TZ", "UTC", 1);
  tzset();
  pSysInfo->install_epoch = 1700000000;  // 2023-11-14 22:13:20 UTC
  install_date_fields();
  EXPECT_EQ(pSysInfo->install_clock.year, 2023);
  EXPECT_EQ(pSysInfo->install_clock.month, 11);
  EXPECT_EQ(pSysInfo->install_clock.day, 14);
  EXPECT_EQ(pSysInfo->install_clock.hour, 22);
  EXPECT_EQ(pSysInfo->install_clock.second, 20);
}

TEST(Temperature, Conversion) {
  testsupport::TempDeviceRoot dr;
  std::int32_t c = 0, f = 0;
  EXPECT_EQ(thermistor_from_mv(900, &c, &f), 0);
  EXPECT_EQ(c, 23);
  EXPECT_EQ(f, 75);
  struct Row {
    double t;
    int rc, c, f;
  };
  const Row rows[] = {
      {-9.5, 0, -11, 12},   // the special case
      {-45.0, -1, 255, 255},
      {0.2, 0, -1, 30},     // key 0
      {-9.0, 0, -10, 14},
      {-10.0, 0, -12, 10},
      {-28.0, 0, -30, -22},
      {-40.0, 0, -30, -22},
      {-40.6, -1, 255, 255},
      {125.5, 0, 124, 256},
      {126.5, -1, 255, 255},
  };
  // Inputs from -28.0 down to -40.0 give the same -30, while -40.6 fails. At the top 125.5 still
  // converts and 126.5 fails. A failure sets both outputs to 255.
  for (const Row& r : rows) {
    EXPECT_EQ(thermistor_from_celsius(r.t, &c, &f), r.rc) << r.t;
    EXPECT_EQ(c, r.c) << r.t;
    EXPECT_EQ(f, r.f) << r.t;
  }
  // Both ends, 0 and 1800 mV, are already invalid, as are values outside them.
  for (int mv : {0, 1800, 2500, -5}) {
    EXPECT_EQ(thermistor_from_mv(mv, &c, &f), -1) << mv;
    EXPECT_EQ(c, 255);
  }
}

TEST(Temperature, ReadingSwitchesThePowerPinOffOnEveryPath) {
  testsupport::TempDeviceRoot dr;
  ASSERT_EQ(records_init(), 0);
  const std::string dev = dr.path("/dev/jz_adc_aux_0");
  const std::string pin = dr.path("/sys/class/gpio/gpio8/value");
  ASSERT_TRUE(write_file(pin, "0\n"));
  struct Row {
    const char* what;
    const char* file;  // nullptr: no device
    int rc, c;
  };
  // The thermistor reads only while the reading has powered it (GPIO 8).
  const Row rows[] = {
      {"900 mV", "sample=900\npower_gpio=8\n", 0, 23},
      {"no device", nullptr, -1, 255},
      {"reference refused", "sample=900\nrequest2=7\npower_gpio=8\n", 7, 255},
      {"nothing read", "sample=900\nread=0\npower_gpio=8\n", -1, 255},
  };
  for (const Row& r : rows) {
    testsupport::remove_tree(dev);
    if (r.file != nullptr) { ASSERT_TRUE(write_file(dev, r.file)); }
    ASSERT_TRUE(write_file(pin, "0\n"));
    // Starting from 0 proves that the 255 of a failed reading is written by the call. A refused
    // request returns the device's own code, 7, rather than -1.
    std::int32_t c = 0, f = 0;
    EXPECT_EQ(read_temperature(&c, &f), r.rc) << r.what;
    EXPECT_EQ(c, r.c) << r.what;
    EXPECT_EQ(read_file(pin), "0\n") << r.what;
  }
  // The call record sits beside the device file and is not removed between rows, so position 0
  // holds the sequence of the first, successful reading.
  EXPECT_EQ(read_file(dev + ".calls").find("open\nrequest 2 1800\nrequest 0 0\nread 900\nrequest 1 0\nclose\n"), 0u);
}

}  // namespace
