// The SD card loan on the Modem side: requests by state, the mount look-up,
// the first synchronisation's format code, unmounting (busy, lazy, forced)
// through the modem stand-in's mount table, and the space as the card
// model reports it.
#include "uplinkd/sdcard/sdcard.h"

#include <stdlib.h>
#include <limits.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/modem/modem_sim.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/cloudconfig/cloud_config.h"
#include "uplinkd/config/config.h"
#include "uplinkd/status/status.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr const char* kUsrdata = "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n";
constexpr const char* kCardLine = "/dev/sda1 /media/sdcard vfat rw,relatime 0 0\n";

int g_updates = 0;
int count_update(const update_paths&) { return ++g_updates, 0; }

class SdCard : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    modemsim::clear_failures();
    modemsim::set_value("umount.busy", "0");
    config_resetForTest();
    config_setDefaults();
    sdcard_resetForTest();
    sdcard_setMountTries(2);
    g_updates = 0;
    mkdir(root.path("/media").c_str(), 0755);
    mkdir(root.path("/media/sdcard").c_str(), 0755);
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.path("/media/sdcard").c_str(), real), nullptr);
    ASSERT_TRUE(write_file(root.path("/card/space"), std::string(real) + " 1073741824\n"));
    setenv("SIM_CARD_DIR", root.path("/card").c_str(), 1);
    sdcard_init(count_update);
  }
  void TearDown() override {
    unsetenv("SIM_CARD_DIR");
    RootTest::TearDown();
  }
  void mount_card() { ASSERT_TRUE(write_file(root.path("/proc/mounts"), std::string(kUsrdata) + kCardLine)); }
  void unmount_card() { ASSERT_TRUE(write_file(root.path("/proc/mounts"), kUsrdata)); }
  int state() {
    int s = -1;
    sdcard_getState(&s);
    return s;
  }
  // Brings the record to `s` the way the ISP's answers do.
  void reach(int s) {
    if (s == kSdExposed || s == kSdOnePartition) mount_card();
    if (s != kSdUnknown) sdcard_manage(s);
    log_resetLink();  // the log went to the card: back to flash, where log_count reads
    ASSERT_EQ(state(), s);
    unmount_card();
  }
};

TEST_F(SdCard, RequestByStateAndForce) {
  struct {
    int state;
    bool force;
    int rc;
    bool asked;
  } const cases[] = {
      {kSdExposed, false, 0, false},      {kSdExposed, true, 0, true},      {kSdOnePartition, false, 0, false},
      {kSdOnePartition, true, 0, true},   {kSdReturned, false, 0, true},    {kSdReturned, true, 0, true},
      {kSdError, false, 1, false},        {kSdError, true, 1, false},       {kSdMissing, false, 1, false},
      {kSdMissing, true, 1, false},       {kSdUnknown, false, 0, true},     {kSdUnknown, true, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.state) + (k.force ? " forced" : ""));
    sdcard_resetForTest();
    sdcard_setMountTries(1);
    reach(k.state);
    clear_log();
    EXPECT_EQ(sdcard_request(k.force), k.rc);
    EXPECT_EQ(sdcard_isRequestPending(), k.asked);
    EXPECT_EQ(log_count("Modem -> ISP Msg - Request SDCard"), k.asked ? 1 : 0);
  }
}

TEST_F(SdCard, ExposedButNeverMountedIsUnknown) {
  sdcard_request(true);
  sdcard_manage(kSdExposed);
  EXPECT_EQ(state(), kSdUnknown);
  EXPECT_TRUE(sdcard_isRequestPending());
  EXPECT_EQ(log_count("SD Card expected to be accessible, but not found"), 1);
  EXPECT_EQ(g_updates, 0);
}

TEST_F(SdCard, MountedCardReadsRequestsAndRunsTheUpdate) {
  ASSERT_TRUE(write_file(root.path("/media/sdcard/CONFIG.REQ"), R"({"config": {"motionDelay": 27}})"));
  ASSERT_TRUE(write_file(root.path("/media/sdcard/photo.jpg"), std::string(2 * 1048576, 'j')));
  mount_card();
  sdcard_request(true);
  sdcard_manage(kSdOnePartition);
  EXPECT_EQ(state(), kSdOnePartition);
  EXPECT_FALSE(sdcard_isRequestPending());
  EXPECT_EQ(config_copy().motionDelay, 27);
  EXPECT_EQ(g_updates, 1);
  sdcard_space sp{};
  sdcard_getSpace(&sp);
  EXPECT_EQ(sp.sizeMiB, 1024u);
  EXPECT_EQ(sp.usedMiB, 2u);
  std::uint64_t size = 0, used = 0;
  status_testSeam().sdcard_getSpace(&size, &used);
  EXPECT_EQ(size, 1024u);
}

TEST_F(SdCard, FirstSyncFormatCode) {
  struct {
    const char* name;
    std::size_t usedBytes;
    bool validation, format;
    int code;
    bool handedBack;  // unmounted and returned at once, without the update
  } const cases[] = {
      {"used card", 3 * 1048576, true, true, 2, false},   {"empty, no checks", 0, false, false, 0, false},
      {"empty, format only", 0, false, true, 1, false},   {"empty, both", 0, true, true, 4, true},
      {"empty, validation only", 0, true, false, 2, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sdcard_resetForTest();
    sdcard_init(count_update);
    sdcard_setMountTries(1);
    ::unlink(root.path("/media/sdcard/fill.bin").c_str());
    if (k.usedBytes > 0) {
      ASSERT_TRUE(write_file(root.path("/media/sdcard/fill.bin"), std::string(k.usedBytes, 'f')));
    }
    config_update([&](config_t& c) { c.formatSdCard = {k.validation, k.format}; });
    sdcard_setFirstSyncCheck(true);
    mount_card();
    clear_log();
    g_updates = 0;
    sdcard_manage(kSdExposed);
    EXPECT_EQ(sdcard_getInfo(), k.code);
    EXPECT_EQ(g_updates, k.handedBack ? 0 : 1);
    EXPECT_EQ(log_count("Successfully unmount SD Card."), k.handedBack ? 1 : 0);
    EXPECT_EQ(state(), k.handedBack ? kSdReturned : kSdExposed);
    // One check per synchronisation: the next lend sends no code.
    EXPECT_FALSE(sdcard_isFirstSyncCheck());
  }
  sdcard_resetForTest();
  mount_card();
  sdcard_manage(kSdExposed);
  EXPECT_EQ(sdcard_getInfo(), 5);  // no check: nothing sent
}

TEST_F(SdCard, Unmounts) {
  struct {
    const char* name;
    bool mounted;
    int busy;
    bool force;
    int rc;
    const char* logged;
    bool stillMounted;
  } const cases[] = {
      {"plain", true, 0, false, 0, "Successfully unmount SD Card.", false},
      {"not mounted", false, 0, false, 2, "Unmount requested for non-existant mount.", false},
      {"busy, lazy", true, 1, false, 2, "Lazy Unmount performed 0", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.mounted) mount_card();
    modemsim::set_value("umount.busy", std::to_string(k.busy));
    clear_log();
    EXPECT_EQ(sdcard_unmount(false, k.force), k.rc);
    EXPECT_EQ(log_count(k.logged), 1) << log_text();
    EXPECT_EQ(read_file(root.path("/proc/mounts")).find("/media/sdcard") != std::string::npos, k.stillMounted);
    EXPECT_EQ(state(), kSdReturned);
  }
}

TEST_F(SdCard, StuckMountForcedOnlyWithForce) {
  mount_card();
  modemsim::fail_call("ql_umount", 3);
  EXPECT_EQ(sdcard_unmount(false, false), 1);
  EXPECT_EQ(log_count("Force unmount"), 0);
  modemsim::clear_failures();
  modemsim::fail_call("ql_umount", 1);
  EXPECT_EQ(sdcard_unmount(false, true), 0);
  EXPECT_EQ(log_count("Unable to unmount SD Card. Force unmount it."), 1);
  EXPECT_EQ(read_file(root.path("/proc/mounts")).find("/media/sdcard"), std::string::npos);
}

// A card that stays mounted after every unmount (the forced one too) is
// not the ISP's again: not marked returned, not handed back, and the
// caller gets the failure.
TEST_F(SdCard, CardStillMountedIsNotReturned) {
  for (bool giveBack : {true, false}) {
    SCOPED_TRACE(giveBack ? "return to the ISP" : "keep");
    sdcard_resetForTest();
    reach(kSdExposed);
    mount_card();
    modemsim::clear_failures();
    modemsim::fail_call("ql_umount", 10);
    clear_log();
    EXPECT_EQ(sdcard_unmount(giveBack, true), 1);
    EXPECT_EQ(log_count("Unable to unmount SD Card. Force unmount it."), 1);
    EXPECT_EQ(log_count("not returned to the ISP"), 1) << log_text();
    EXPECT_EQ(state(), kSdExposed);
    EXPECT_NE(read_file(root.path("/proc/mounts")).find("/media/sdcard"), std::string::npos);
  }
  // Once it unmounts, it is returned.
  modemsim::clear_failures();
  EXPECT_EQ(sdcard_unmount(false, true), 0);
  EXPECT_EQ(state(), kSdReturned);
}

TEST_F(SdCard, IspStatesWithoutAMount) {
  sdcard_manage(kSdError);
  EXPECT_EQ(state(), kSdError);
  EXPECT_EQ(log_count("SD Card has an error. Will not be mounted."), 1);
  sdcard_manage(kSdMissing);
  EXPECT_EQ(state(), kSdMissing);
  EXPECT_EQ(log_count("SD Card is not inserted in its slot."), 1);
  sdcard_manage(kSdUnknown);
  sdcard_manage(9);
  EXPECT_EQ(state(), kSdMissing);
  sdcard_manage(kSdReturned);
  EXPECT_EQ(state(), kSdReturned);
}

}  // namespace
