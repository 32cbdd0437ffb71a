#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/file_helper.h"

namespace {

constexpr const char* kImei = "490154203237518";
constexpr const char* kPassword = "vbCOT3ACwrskJG5fxOShS0";

class Files : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    config_resetForTest();
    config_setDefaults();
    crypto_resetForTest();
    bin = root.path("/var/sim/bin");
    // mkdir makes one level at a time, so the parents come first. The results are ignored, which
    // lets a folder exist already.
    mkdir(root.path("/media").c_str(), 0755);
    mkdir(root.path("/media/sdcard").c_str(), 0755);
    mkdir(root.path("/media/sdcard/TRANSMIT").c_str(), 0755);
  }
  // Replaces a program of the world with a shell script.
  void shim(const std::string& name, const std::string& script) {
    // The old entry goes first: if it is a link, writing through it could overwrite the program it
    // points to.
    unlink((bin + "/" + name).c_str());
    // A failed ASSERT in a helper leaves only the helper. The test goes on, but it is marked as
    // failed.
    ASSERT_TRUE(testsupport::write_file(bin + "/" + name, "#!/bin/sh\n" + script));
    chmod((bin + "/" + name).c_str(), 0755);
  }
  void remove_program(const std::string& name) { unlink((bin + "/" + name).c_str()); }
  // Gives the host path under the test root, which the crypto calls take. The fileHelper calls
  // take the plain kTransmitFolder instead. The name is appended directly, so the folder constant
  // must end in a slash.
  std::string transmit(const std::string& name) { return root.path(std::string(kTransmitFolder) + name); }
  void make_file(const std::string& host, const std::string& data, time_t mtime) {
    ASSERT_TRUE(testsupport::write_file(host, data));
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), t, 0), 0);
  }
  // Gives -1 for a missing file, which matches none of the times the tests expect.
  static time_t mtime_of(const std::string& host) {
    struct stat st{};
    return stat(host.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  // Only the first four bytes look like a JPEG; the rest is filler. That is enough for a check of
  // the file's start, but no decoder would accept it. A size below 4 would cut the header itself.
  static std::string jpeg(std::size_t size) {
    std::string s = "\xFF\xD8\xFF\xE0";
    s.resize(size, 'j');
    return s;
  }

  std::string bin;
};

TEST_F(Files, PasswordVector) {
  EXPECT_EQ(crypto_derivePassword(kImei), 1);
  EXPECT_STREQ(crypto_getPassword(), kPassword);
  // The password must not leak into the log, even when the derivation succeeds.
  EXPECT_EQ(log_count(kPassword), 0);
}

TEST_F(Files, PasswordRefusals) {
  // In order: empty, 14 digits, 16 digits, 15 characters ending in a letter, a good IMEI with a
  // shell command behind it, and null.
  const char* bad[] = {"", "49015420323751", "4901542032375180", "49015420323751a", "490154203237518;ls", nullptr};
  for (const char* imei : bad) {
    // A good derivation before each bad one fills the password, so the empty string afterwards
    // proves that a refusal clears it.
    ASSERT_EQ(crypto_derivePassword(kImei), 1);
    EXPECT_EQ(crypto_derivePassword(imei), 0) << (imei != nullptr ? imei : "null");
    EXPECT_STREQ(crypto_getPassword(), "");
  }
  // openssl missing, or answering something that is not a 22-character hash.
  remove_program("openssl");
  EXPECT_EQ(crypto_derivePassword(kImei), 0);
  shim("openssl", "echo '$1$qmtw$short'\n");
  EXPECT_EQ(crypto_derivePassword(kImei), 0);
  // This answer has the right 22 characters but contains an exclamation mark, so the length check
  // alone would let it pass.
  shim("openssl", "echo '$1$qmtw$vbCOT3ACwrskJG5fxOSh!0'\n");
  EXPECT_EQ(crypto_derivePassword(kImei), 0);
}

TEST_F(Files, ImeiAndPasswordNeverOnTheCommandLine) {
  const std::string args = root.path("/args");
  shim("openssl", "echo \"$*\" >> '" + args + "'\ncat > /dev/null\necho '$1$qmtw$vbCOT3ACwrskJG5fxOShS0'\n");
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  const std::string photo = transmit("PICT0001.JPG");
  make_file(photo, jpeg(100), 1000);
  crypto_encodeFile(photo.c_str());
  std::string seen = testsupport::read_file(args);
  EXPECT_NE(seen.find("passwd -1 -salt qmtw -stdin"), std::string::npos) << seen;
  EXPECT_NE(seen.find("-pass stdin"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kImei), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}

TEST_F(Files, RoundTripWithOpenssl) {
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  const std::string photo = transmit("PICT0001.JPG");
  const std::string data = jpeg(5000);
  make_file(photo, data, 1700000000);
  EXPECT_EQ(crypto_isEncoded(photo.c_str()), 0);
  ASSERT_EQ(crypto_encodeFile(photo.c_str()), 1);
  // openssl puts this 8-byte mark in front of the salt.
  EXPECT_EQ(testsupport::read_file(photo).substr(0, 8), "Salted__");
  EXPECT_EQ(crypto_isEncoded(photo.c_str()), 1);
  // The listing sorts by modification time, so encryption must not make an old photo look new.
  EXPECT_EQ(mtime_of(photo), 1700000000);
  EXPECT_FALSE(testsupport::file_exists(photo + ".tmp"));
  // The cloud decrypts with openssl and the shared password.
  std::string plain;
  platform::SpawnOptions opt;
  opt.out = &plain;
  opt.out_limit = 1 << 20;
  // The digest is named because it shapes the key: both sides must use the same one or the
  // decryption fails.
  ASSERT_TRUE(platform::exited_ok(platform::spawn_argv(
      {"openssl", "enc", "-d", "-aes-128-cbc", "-md", "sha256", "-in", photo, "-pass", std::string("pass:") + kPassword},
      opt)));
  EXPECT_EQ(plain, data);
  // With a null second argument the photo itself is replaced by its decoded form.
  ASSERT_EQ(crypto_decodeFile(photo.c_str(), nullptr), 1);
  EXPECT_EQ(testsupport::read_file(photo), data);
  EXPECT_EQ(mtime_of(photo), 1700000000);
}

TEST_F(Files, FailingOpensslLeavesTheOriginal) {
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  const std::string photo = transmit("PICT0001.JPG");
  make_file(photo, jpeg(300), 1000);
  // The script looks for the argument after -out, writes a fragment there and then fails, which
  // stages an encryption broken off halfway.
  shim("openssl", "for a; do case \"$prev\" in -out) echo partial > \"$a\";; esac; prev=$a; done\nexit 1\n");
  EXPECT_EQ(crypto_encodeFile(photo.c_str()), 0);
  EXPECT_EQ(testsupport::read_file(photo), jpeg(300));
  EXPECT_FALSE(testsupport::file_exists(photo + ".tmp"));
  EXPECT_EQ(log_count("Could not encode file"), 1);
}

TEST_F(Files, DecodedGarbageNeverReplacesTheOriginal) {
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  const std::string photo = transmit("PICT0001.JPG");
  // Plain text encrypts without trouble. On the way back the decryption works too, but the result
  // does not start like a JPEG, so the encrypted file has to stay.
  make_file(photo, "this is no picture at all", 1000);
  ASSERT_EQ(crypto_encodeFile(photo.c_str()), 1);
  std::string encrypted = testsupport::read_file(photo);
  EXPECT_EQ(crypto_decodeFile(photo.c_str(), nullptr), 0);
  EXPECT_EQ(testsupport::read_file(photo), encrypted);
  EXPECT_FALSE(testsupport::file_exists(photo + ".tmp"));
}

TEST_F(Files, NameTable) {
  // The number must have four digits and not be 0000, and case counts. Extra characters are
  // accepted before PICT but not after the extension. Only frame _1 stands for a preview set, so a
  // set is picked up once.
  const struct {
    const char* name;
    bool pict, preview, tgz;
  } cases[] = {
      {"PICT0001.JPG", true, false, false},   {"PICT9999.JPG", true, false, false},
      {"PICT0000.JPG", false, false, false},  {"PICT10000.JPG", false, false, false},
      {"xPICT0001.JPG", true, false, false},  {"PICT0001.JPG.tmp", false, false, false},
      {"PICT001.JPG", false, false, false},   {"PICT0001.jpg", false, false, false},
      {"VI0004_1.JPG", false, true, false},   {"VI0004_2.JPG", false, false, false},
      {"VI0004_1.JPG.tmp", false, false, false}, {"VID0012.TGZ", false, false, true},
      {"VID0012.TGZ.tmp", false, false, false}, {"VID0000.TGZ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileHelper_parsePictName(c.name), c.pict) << c.name;
    EXPECT_EQ(fileHelper_isPreviewSet(c.name), c.preview) << c.name;
    EXPECT_EQ(fileHelper_parseTgzName(c.name), c.tgz) << c.name;
  }
}

TEST_F(Files, ListingOrder) {
  make_file(transmit("PICT0002.JPG"), jpeg(10), 100);
  make_file(transmit("PICT0003.JPG"), jpeg(10), 200);
  make_file(transmit("VI0004_1.JPG"), jpeg(10), 200);
  make_file(transmit("VI0004_2.JPG"), jpeg(10), 200);
  make_file(transmit("VI0004_3.JPG"), jpeg(10), 200);
  make_file(transmit("PICT0005.JPG.tmp"), jpeg(10), 300);
  make_file(transmit("PICT0000.JPG"), jpeg(10), 300);
  // The unwanted files carry the newest time, 300, so one that slipped through the filter would
  // show up at the head of the list.
  make_file(transmit("notes.txt"), "x", 300);
  // A folder with a valid photo name must not be listed.
  mkdir(transmit("PICT0009.JPG").c_str(), 0755);
  std::vector<fileEntry> list;
  ASSERT_EQ(fileHelper_analyzeFolder(kTransmitFolder, list), 0);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Newest first. At the equal time 200 the preview set comes before the photo, and its frames 2
  // and 3 are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"VI0004_1.JPG", "PICT0003.JPG", "PICT0002.JPG"}));
  EXPECT_EQ(list[1].time, 200);
  EXPECT_EQ(list[1].size, 10);
  EXPECT_EQ(fileHelper_analyzeFolder("/media/sdcard/NONE/", list), 1);
}

struct PrepareCase {
  const char* name;
  const char* jpegoptim;  // script body, or nullptr for no jpegoptim at all
  std::size_t size;
  int result;
  bool kept;
  const char* args;  // expected in jpegoptim's arguments
  bool previews = false;  // a video's three preview frames instead of a photo
};

TEST_F(Files, PreparePhotoTable) {
  const std::string args = root.path("/jpegoptim.args");
  config_update([](config_t& c) {
    c.image.jpegOptim.dayTargetSize = 50;
    c.image.jpegOptim.triggerSize = 60;
  });
  const std::string record = "echo \"$*\" > '" + args + "'\n";
  const PrepareCase cases[] = {
      {"80 KB day: reduced to the day target", "exit 0\n", 80 * 1024, 0, true, "-q -S 50 --"},
      {"40 KB: only stripped", "exit 0\n", 40 * 1024, 0, true, "--strip-xmp -q --"},
      {"rejected by jpegoptim: erased", "exit 1\n", 80 * 1024, 1, false, "-S 50"},
      {"jpegoptim killed: kept", "kill -9 $$\n", 80 * 1024, 2, true, ""},
      {"no jpegoptim: kept", nullptr, 80 * 1024, 2, true, ""},
      // A video's preview frames go the same way.
      {"previews rejected: erased", "exit 1\n", 80 * 1024, 1, false, "-S 50", true},
      {"previews, jpegoptim killed: kept", "kill -9 $$\n", 80 * 1024, 2, true, "", true},
      {"previews, no jpegoptim: kept", nullptr, 80 * 1024, 2, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(args.c_str());
    if (c.jpegoptim != nullptr)
      shim("jpegoptim", record + c.jpegoptim);
    else
      remove_program("jpegoptim");
    std::vector<std::string> files = {"PICT0001.JPG"};
    if (c.previews) files = {"VI0001_1.JPG", "VI0001_2.JPG", "VI0001_3.JPG"};
    for (const auto& f : files) make_file(transmit(f), jpeg(c.size), 1000);
    fileEntry e{files[0], 1000, static_cast<std::int64_t>(c.size)};
    EXPECT_EQ(fileHelper_decodeFiles(kTransmitFolder, e), c.result);
    for (const auto& f : files) EXPECT_EQ(testsupport::file_exists(transmit(f)), c.kept) << f;
    EXPECT_FALSE(testsupport::file_exists(transmit("VID0001.TGZ")));
    if (*c.args != '\0') {
      EXPECT_NE(testsupport::read_file(args).find(c.args), std::string::npos) << testsupport::read_file(args);
    }
  }
}

TEST_F(Files, PreparedPhotoIsReencrypted) {
  shim("jpegoptim", "exit 0\n");
  ASSERT_EQ(crypto_derivePassword(kImei), 1);
  config_update([](config_t& c) { c.encryption = true; });
  const std::string photo = transmit("PICT0001.JPG");
  make_file(photo, jpeg(2000), 1000);
  ASSERT_EQ(crypto_encodeFile(photo.c_str()), 1);
  // The size given here is wrong on purpose. The file on disk is encrypted and larger than the
  // photo, yet the entry must end up with 2000, the size of the decoded picture.
  fileEntry e{"PICT0001.JPG", 1000, 2048};
  EXPECT_EQ(fileHelper_decodeFiles(kTransmitFolder, e), 0);
  EXPECT_EQ(e.size, 2000);
  EXPECT_EQ(crypto_isEncoded(photo.c_str()), 1);
  EXPECT_EQ(mtime_of(photo), 1000);
}

TEST_F(Files, PreviewSetBecomesAVideoPackage) {
  shim("jpegoptim", "exit 0\n");
  for (int n = 1; n <= 3; ++n) make_file(transmit("VI0012_" + std::to_string(n) + ".JPG"), jpeg(100), 5000);
  // The entry names only the first frame; the other two are found from its name, and the entry is
  // then renamed to the package.
  fileEntry e{"VI0012_1.JPG", 5000, 100};
  ASSERT_EQ(fileHelper_decodeFiles(kTransmitFolder, e), 0);
  EXPECT_EQ(e.name, "VID0012.TGZ");
  EXPECT_EQ(mtime_of(transmit("VID0012.TGZ")), 5000);
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(testsupport::file_exists(transmit("VI0012_" + std::to_string(n) + ".JPG")));
  std::string members;
  platform::SpawnOptions opt;
  opt.out = &members;
  ASSERT_TRUE(platform::exited_ok(platform::spawn_argv({"tar", "-tzf", transmit("VID0012.TGZ")}, opt)));
  // Members are stored relative to the root, without a leading slash, and in frame order.
  EXPECT_EQ(members,
            "media/sdcard/TRANSMIT/VI0012_1.JPG\nmedia/sdcard/TRANSMIT/VI0012_2.JPG\nmedia/sdcard/TRANSMIT/VI0012_3.JPG\n");
  // A set with a frame missing loses its frames and makes no package.
  make_file(transmit("VI0013_1.JPG"), jpeg(100), 5000);
  fileEntry f{"VI0013_1.JPG", 5000, 100};
  EXPECT_NE(fileHelper_decodeFiles(kTransmitFolder, f), 0);
  EXPECT_FALSE(testsupport::file_exists(transmit("VI0013_1.JPG")));
  EXPECT_FALSE(testsupport::file_exists(transmit("VID0013.TGZ")));
}

TEST_F(Files, HdLookupComparesExactNames) {
  const std::string dir = root.path("/media/sdcard/DCIM/100DSCIM");
  ASSERT_TRUE(testsupport::write_file(dir + "/VID0012.MP4", "mp4data"));
  make_file(dir + "/VID0012.MP4", "mp4data", 10000);
  // Same time and a name that differs in one character: a lookup that treated the name as a
  // pattern could pick this one.
  make_file(dir + "/VIDx012.MP4", "other", 10000);
  std::string path;
  std::int64_t size = 0;
  // The extension is swapped from TGZ to MP4, and a time 30 seconds off is still accepted.
  EXPECT_EQ(image_helper_findPictures(kDcimFolder, "VID0012.TGZ", 10030, "MP4", &path, &size), 0);
  EXPECT_EQ(path, dir + "/VID0012.MP4");
  EXPECT_EQ(size, 7);
  // Here the time is 61 seconds off. The result 61 is the code for not found, not the difference:
  // the pattern names below give it too with an exact time.
  EXPECT_EQ(image_helper_findPictures(kDcimFolder, "VID0012.TGZ", 10061, "MP4", &path, &size), 61);
  // A server-given name is no pattern, and no path.
  EXPECT_EQ(image_helper_findPictures(kDcimFolder, "VID*.TGZ", 10000, "MP4", &path, &size), 61);
  EXPECT_EQ(image_helper_findPictures(kDcimFolder, "VID?012.TGZ", 10000, "MP4", &path, &size), 61);
  // A name containing a path is refused with its own code before it can count as not found.
  EXPECT_EQ(image_helper_findPictures(kDcimFolder, "../VID0012.TGZ", 10000, "MP4", &path, &size), 902);
  EXPECT_EQ(image_helper_findPictures("/media/sdcard/NONE/", "VID0012.TGZ", 10000, "MP4", &path, &size), 1);
}

}  // namespace
