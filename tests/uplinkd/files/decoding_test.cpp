// The media decryption run over the card's DCIM folders, with the host's
// openssl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/decoding.h"
#include "uplinkd/link/bindings.h"
#include "uplinkd/status/status.h"

namespace {

// Encrypts small files with the real crypto code, then checks what the decryption walk makes of
// them. The tests either start a run through config_startDecoding and wait for it, or call the
// fileHelper walk directly to see its result. Outcomes show in the file contents, the log and the
// state file, where true means that a run is still owed. Password, configuration, battery level
// and interrupt request live outside the fixture, so SetUp sets them afresh before each test.
constexpr const char* kImei = "490154203237518";

class Decoding : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
    crypto_resetForTest();
    ASSERT_EQ(crypto_derivePassword(kImei), 1);
    status_resetForTest();
    battery(85);
    // An interrupt request stays pending until a walk uses it up, so one left by an earlier test
    // would stop the first walk here.
    fileHelper_setInterrupt(0);
    mkdir(root.path("/etc").c_str(), 0755);
    for (const char* d : {"/media", "/media/sdcard", "/media/sdcard/DCIM", "/media/sdcard/DCIM/100DSCIM",
                          "/media/sdcard/DCIM/101DSCIM"}) {
      mkdir(root.path(d).c_str(), 0755);
    }
  }
  void TearDown() override {
    // The wait comes before the base class's teardown, so that a run still in progress cannot work
    // on into it.
    EXPECT_TRUE(config_waitDecodingForTest(60000));
    RootTest::TearDown();
  }
  static void battery(std::uint32_t percent) {
    binding_battery b{0, 0, percent, 6000};
    status_setFuelGauge(0, &b, 1);
  }
  std::string dcim(const std::string& rel) { return root.path("/media/sdcard/DCIM/" + rel); }
  // A photo as the camera stores it with encryption on.
  std::string encrypted_photo(const std::string& rel) {
    // The first four bytes are a JPEG start, which the decrypted result needs to be accepted; rel
    // makes each photo's content different.
    const std::string data = "\xFF\xD8\xFF\xE0" + rel + std::string(2000, 'p');
    EXPECT_TRUE(testsupport::write_file(dcim(rel), data));
    // Encrypts in place, so the plain bytes survive only in the returned string, which tests
    // compare with the decrypted file.
    EXPECT_EQ(crypto_encodeFile(dcim(rel).c_str()), 1);
    return data;
  }
  std::string state() { return testsupport::read_file(root.path(kEncryptionStatePath)); }
  bool encoded(const std::string& rel) { return crypto_isEncoded(dcim(rel).c_str()) == 1; }
};

TEST_F(Decoding, EncryptionTurnedOffDecryptsEveryDcimFolderInPlace) {
  const std::string a = encrypted_photo("100DSCIM/PICT0001.JPG");
  const std::string b = encrypted_photo("101DSCIM/HD0002.JPG");
  ASSERT_TRUE(testsupport::write_file(dcim("100DSCIM/PICT0003.JPG"), "\xFF\xD8 plain"));
  ASSERT_EQ(config_startDecoding(true, false), 0);
  ASSERT_TRUE(config_waitDecodingForTest(60000));
  EXPECT_EQ(testsupport::read_file(dcim("100DSCIM/PICT0001.JPG")), a);
  EXPECT_EQ(testsupport::read_file(dcim("101DSCIM/HD0002.JPG")), b);
  EXPECT_EQ(testsupport::read_file(dcim("100DSCIM/PICT0003.JPG")), "\xFF\xD8 plain");
  EXPECT_FALSE(testsupport::file_exists(dcim("100DSCIM/PICT0001.JPG.tmp")));
  // This walk decrypted files: the run stays owed until one finds nothing.
  EXPECT_EQ(state(), "{\"state\": true}\n");
  // 0 means that the walk found nothing to decrypt; a walk that met an encrypted file gives 2.
  EXPECT_EQ(fileHelper_decodeDcim(), 0);
  // The next configuration with "encryption" resumes it: nothing left.
  ASSERT_EQ(config_startDecoding(false, false), 0);
  ASSERT_TRUE(config_waitDecodingForTest(60000));
  EXPECT_EQ(state(), "{\"state\": false}\n");
  // The count covers both runs of this test, the one that decrypted files and the one that found
  // none.
  EXPECT_EQ(log_count("Decryption ended successfully"), 1);
}

TEST_F(Decoding, AFileThatDoesNotDecryptToMediaKeepsItsOriginal) {
  // Encrypted with another camera's password: what openssl makes of it
  // does not start like a JPEG, MP4 or gzip file.
  const std::string data = std::string("\xFF\xD8\xFF\xE0") + std::string(3000, 'x');
  // The plain data does start like a JPEG, so the wrong password alone is what makes the
  // decryption fail.
  ASSERT_TRUE(testsupport::write_file(dcim("100DSCIM/PICT0007.JPG"), data));
  crypto_resetForTest();
  ASSERT_EQ(crypto_derivePassword("352099001761481"), 1);
  ASSERT_EQ(crypto_encodeFile(dcim("100DSCIM/PICT0007.JPG").c_str()), 1);
  const std::string foreign = testsupport::read_file(dcim("100DSCIM/PICT0007.JPG"));
  crypto_resetForTest();
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  // A walk that decrypts its files also returns 2, so the result alone does not show the failure;
  // the unchanged ciphertext and the log line do.
  EXPECT_EQ(fileHelper_decodeFolder("/media/sdcard/DCIM/100DSCIM/"), 2);
  EXPECT_EQ(testsupport::read_file(dcim("100DSCIM/PICT0007.JPG")), foreign);
  EXPECT_FALSE(testsupport::file_exists(dcim("100DSCIM/PICT0007.JPG.tmp")));
  EXPECT_EQ(log_count("Failed to decode file"), 1);
}

struct StartCase {
  const char* name;
  bool oldValue, newValue;
  const char* stateBefore;  // nullptr: no state file
  std::uint32_t battery;
  // 0 when a run was started, -1 when none was.
  int result;
  const char* stateAfter;  // once any run ended; nullptr: no file
};

// The DCIM folders are empty here, so a run that starts finds nothing and ends with false. A debt
// outlives a refused start: "turned off, battery too low" gets -1 at 20 percent but leaves true,
// and "owed from before" shows that true starts a run at 85 percent even with encryption on.
TEST_F(Decoding, StartTable) {
  const StartCase cases[] = {
      {"turned off", true, false, nullptr, 85, 0, "{\"state\": false}\n"},
      {"stays off, nothing owed", false, false, nullptr, 85, -1, nullptr},
      {"turned on", false, true, nullptr, 85, -1, "{\"state\": false}\n"},
      {"owed from before", false, true, "{\"state\": true}\n", 85, 0, "{\"state\": false}\n"},
      {"owed, battery too low", false, false, "{\"state\": true}\n", 30, -1, "{\"state\": true}\n"},
      {"turned off, battery too low", true, false, nullptr, 20, -1, "{\"state\": true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have left a state file, which would count as a debt in this one.
    unlink(root.path(kEncryptionStatePath).c_str());
    if (c.stateBefore != nullptr) {
      ASSERT_TRUE(testsupport::write_file(root.path(kEncryptionStatePath), c.stateBefore));
    }
    battery(c.battery);
    EXPECT_EQ(config_startDecoding(c.oldValue, c.newValue), c.result);
    // Also holds for rows that start no run; where one starts, the state file is final only after
    // this wait.
    ASSERT_TRUE(config_waitDecodingForTest(60000));
    if (c.stateAfter == nullptr) {
      EXPECT_FALSE(testsupport::file_exists(root.path(kEncryptionStatePath)));
    } else {
      EXPECT_EQ(state(), c.stateAfter);
    }
  }
}

TEST_F(Decoding, InterruptStopsTheWalkAndIsCleared) {
  encrypted_photo("100DSCIM/PICT0001.JPG");
  fileHelper_setInterrupt(1);
  // -1 tells an interrupted walk from one that found nothing, which gives 0.
  EXPECT_EQ(fileHelper_decodeDcim(), -1);
  EXPECT_TRUE(encoded("100DSCIM/PICT0001.JPG"));
  EXPECT_EQ(log_count("Decoding process was interrupted"), 1);
  // The request was used up: the next walk goes through.
  EXPECT_EQ(fileHelper_decodeDcim(), 2);
  EXPECT_FALSE(encoded("100DSCIM/PICT0001.JPG"));
}

TEST_F(Decoding, NoDcimFolderEndsTheRunOwed) {
  testsupport::remove_tree(root.path("/media/sdcard/DCIM"));
  // The start still succeeds, because the missing folder is noticed only during the run, which
  // then leaves the state at true for a later attempt.
  EXPECT_EQ(config_startDecoding(true, false), 0);
  ASSERT_TRUE(config_waitDecodingForTest(60000));
  EXPECT_EQ(state(), "{\"state\": true}\n");
  EXPECT_EQ(log_count("Failed to removed encrption. No valid folder"), 1);
}

}  // namespace
