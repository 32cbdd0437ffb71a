// Media naming: the exact names, the counter rebuild from both card roots,
// the step with its roll-over and limit, and the removal of one number.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "camhub/control/app_log.h"
#include "camhub/control/records.h"
#include "camhub/media/naming.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::file_exists;
using testsupport::write_file;

// Fixture with both card roots, zeroed settings and counters, and a fresh log for each test. The
// tests put files on the cards, call the naming functions, and then check the shared counters
// folder_number and file_number and the folders that exist. The paths given to mkdir_p, touch and
// is_dir are device paths; the temporary root is added inside.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(records_init(), 0);
    rt->sd_with_modem = 0;
    rt->use_secondary = 0;
    pSysInfo->resolution = 0;
    pSysInfo->cellular = 0;
    file_number = 0;
    folder_number = 0;
    for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/secondary/DCIM", "/sdcard/primary/TRANSMIT",
                          "/sdcard/secondary/TRANSMIT"})
      mkdir_p(d);
    // The log is closed and opened again so that it lies under this test's own temporary root.
    app_log_close();
    ASSERT_EQ(app_log_open(), 1);
  }
  void TearDown() override { app_log_close(); }
  void mkdir_p(const std::string& abs) {
    // Writing a file creates the folders above it. Removing that file again leaves an empty
    // folder, so the scan finds nothing in it.
    ASSERT_TRUE(write_file(root_.path(abs + "/.keep"), ""));
    ::unlink(root_.path(abs + "/.keep").c_str());
  }
  void touch(const std::string& abs) { ASSERT_TRUE(write_file(root_.path(abs), "x")); }
  bool is_dir(const std::string& abs) {
    struct stat st {};
    return stat(root_.path(abs).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string log_text() {
    // Closing the log first gets its buffered lines into the file; it is opened again so that
    // later calls can still log.
    app_log_close();
    std::string t = testsupport::read_file(root_.path("/tmp/app.log"));
    app_log_open();
    return t;
  }
  testsupport::TempDeviceRoot root_;
};

TEST_F(Naming, ExactNames) {
  char n[128];
  struct Case {
    int kind;
    const char* want;
  } cases[] = {
      {MEDIA_PHOTO, "/sdcard/primary/DCIM/105DSCIM/PICT0042.JPG"},
      {MEDIA_HD, "/sdcard/primary/DCIM/105DSCIM/HD0042.JPG"},
      {MEDIA_VIDEO, "/sdcard/primary/DCIM/105DSCIM/VID0042.MP4"},
      {MEDIA_TRANSMIT, "/sdcard/primary/TRANSMIT/PICT0042.JPG"},
      {MEDIA_PREVIEW_1, "/sdcard/primary/TRANSMIT/VI0042_1.JPG"},
      {MEDIA_PREVIEW_3, "/sdcard/primary/TRANSMIT/VI0042_3.JPG"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(media_name(n, sizeof n, c.kind, kPrimaryRoot, 105, 42), 0);
    EXPECT_STREQ(n, c.want);
  }
  // The full name has 42 characters, and 43 bytes with its null, so 20 bytes are too few. On
  // refusal the buffer holds an empty string, not a partial name.
  EXPECT_EQ(media_name(n, 20, MEDIA_PHOTO, kPrimaryRoot, 105, 42), -1) << "refused, not cut";
  EXPECT_STREQ(n, "");
  // media_root follows this setting, while media_name uses the root it is handed.
  rt->use_secondary = 1;
  EXPECT_STREQ(media_root(), "/sdcard/secondary");
}

TEST_F(Naming, RebuildTable) {
  // The highest valid folder on either root wins, then the highest file number inside that folder
  // over both roots. In "primary ahead" folder 101 with file 42 beats folder 100 with file 77; in
  // "both roots count" 7 and 9 give 9. A root without the winning folder gets it created. Names
  // with the wrong number of digits, a number of 0000, the wrong case or the wrong extension for
  // their prefix don't count, and a card with no valid folder starts at 100 and 0.
  struct Case {
    const char* what;
    std::vector<std::string> files;  // under /sdcard, folders end in '/'
    int folder, file;
    std::vector<std::string> dirs_after;
  } cases[] = {
      {"empty card", {}, 100, 0, {"/sdcard/primary/DCIM/100DSCIM", "/sdcard/secondary/DCIM/100DSCIM"}},
      {"primary ahead",
       {"primary/DCIM/101DSCIM/PICT0042.JPG", "primary/DCIM/100DSCIM/PICT0077.JPG", "secondary/DCIM/100DSCIM/"},
       101, 42, {"/sdcard/secondary/DCIM/101DSCIM"}},
      {"secondary ahead", {"primary/DCIM/100DSCIM/", "secondary/DCIM/102DSCIM/VID0005.MP4"}, 102, 5,
       {"/sdcard/primary/DCIM/102DSCIM"}},
      {"both roots count", {"primary/DCIM/103DSCIM/PICT0007.JPG", "secondary/DCIM/103DSCIM/VID0009.MP4"}, 103, 9, {}},
      {"gaps and HD names", {"primary/DCIM/104DSCIM/PICT0001.JPG", "primary/DCIM/104DSCIM/HD0120.JPG",
                             "secondary/DCIM/104DSCIM/"}, 104, 120, {}},
      {"bad folder names",
       {"primary/DCIM/99DSCIM/PICT0500.JPG", "primary/DCIM/1000DSCIM/", "primary/DCIM/100XSCIM/",
        "primary/DCIM/998DSCIMX/", "primary/DCIM/ABCDSCIM/", "secondary/DCIM/"},
       100, 0, {"/sdcard/primary/DCIM/100DSCIM", "/sdcard/secondary/DCIM/100DSCIM"}},
      {"bad file names",
       {"primary/DCIM/106DSCIM/PICT0003.JPG", "primary/DCIM/106DSCIM/PICT00099.JPG", "primary/DCIM/106DSCIM/PICT0000.JPG",
        "primary/DCIM/106DSCIM/PICTabcd.JPG", "primary/DCIM/106DSCIM/PICT0800.jpg", "primary/DCIM/106DSCIM/VID0900.JPG",
        "primary/DCIM/106DSCIM/HD12a4.JPG", "primary/DCIM/106DSCIM/IMG9999.JPG", "secondary/DCIM/106DSCIM/"},
       106, 3, {}},
      {"last folder of the card", {"primary/DCIM/999DSCIM/PICT9999.JPG", "secondary/DCIM/"}, 999, 9999,
       {"/sdcard/secondary/DCIM/999DSCIM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cards are wiped for each row; a higher folder left by an earlier row would win the scan.
    testsupport::remove_tree(root_.path("/sdcard"));
    mkdir_p("/sdcard/primary/DCIM");
    mkdir_p("/sdcard/secondary/DCIM");
    for (const std::string& f : c.files) {
      if (f.back() == '/')
        mkdir_p("/sdcard/" + f.substr(0, f.size() - 1));
      else
        touch("/sdcard/" + f);
    }
    ASSERT_EQ(save_last_file_fldr_val(), 0);
    EXPECT_EQ(folder_number, c.folder);
    EXPECT_EQ(file_number, c.file);
    for (const std::string& d : c.dirs_after) EXPECT_TRUE(is_dir(d)) << d;
  }
  char line[96];
  // The values are those of the last row, since the log holds a line for earlier rows as well.
  std::snprintf(line, sizeof line, "Last folder name is %3dDSCIM & last file value is %04d", 999, 9999);
  EXPECT_NE(log_text().find(line), std::string::npos);
}

TEST_F(Naming, NoRebuildWhileLentOrUnlisted) {
  touch("/sdcard/primary/DCIM/101DSCIM/PICT0042.JPG");
  // The value 7 matches nothing on the card, so finding it unchanged shows that a refused rebuild
  // leaves the counters alone.
  folder_number = 7;
  file_number = 7;
  rt->sd_with_modem = 1;
  EXPECT_EQ(save_last_file_fldr_val(), -1);
  EXPECT_FALSE(is_dir("/sdcard/secondary/DCIM/101DSCIM")) << "nothing made while the card is lent";
  EXPECT_EQ(folder_number, 7);
  rt->sd_with_modem = 0;
  // One root that can't be listed refuses the whole rebuild, even though the primary root still
  // holds folder 101.
  testsupport::remove_tree(root_.path("/sdcard/secondary/DCIM"));
  EXPECT_EQ(save_last_file_fldr_val(), -1) << "a DCIM folder that cannot be listed";
  EXPECT_EQ(file_number, 7);
}

TEST_F(Naming, StepRollOverAndLimit) {
  folder_number = 105;
  file_number = 41;
  EXPECT_EQ(media_next_number(), 0);
  EXPECT_EQ(file_number, 42);
  // After 9999 the folder goes up by one and the file number restarts at 1, not 0. While the card
  // is lent the new folder is made on the secondary root only.
  for (int lent : {0, 1}) {
    SCOPED_TRACE(lent);
    // Folder 106 is removed from both roots so that the checks see only what this pass creates.
    testsupport::remove_tree(root_.path("/sdcard/primary/DCIM/106DSCIM"));
    testsupport::remove_tree(root_.path("/sdcard/secondary/DCIM/106DSCIM"));
    rt->sd_with_modem = lent;
    folder_number = 105;
    file_number = 9999;
    EXPECT_EQ(media_next_number(), 0);
    EXPECT_EQ(folder_number, 106);
    EXPECT_EQ(file_number, 1);
    EXPECT_TRUE(is_dir("/sdcard/secondary/DCIM/106DSCIM"));
    EXPECT_EQ(is_dir("/sdcard/primary/DCIM/106DSCIM"), lent == 0);
  }
  // Folder 999 with file 9999 has no successor. The step fails and both counters stay, so a
  // repeated call fails in the same way instead of wrapping round.
  folder_number = 999;
  file_number = 9999;
  EXPECT_EQ(media_next_number(), -1);
  EXPECT_EQ(media_next_number(), -1) << "the lock is released";
  EXPECT_EQ(folder_number, 999);
  EXPECT_EQ(file_number, 9999);
}

TEST_F(Naming, RemoveOnlyTheCurrentNumber) {
  // Kind 1 removes the photo, plus the HD file when resolution is set and the transmit copy when
  // cellular is set. Kind 2 removes the video, plus the three previews when cellular is set;
  // resolution makes no difference to it. Kind 3 removes nothing and still returns 0. Only the
  // root in use is touched.
  struct Case {
    int kind, resolution, cellular, use_secondary;
    std::vector<std::string> gone;
  } cases[] = {
      {1, 0, 0, 0, {"primary/DCIM/107DSCIM/PICT0005.JPG"}},
      {1, 1, 1, 0, {"primary/DCIM/107DSCIM/PICT0005.JPG", "primary/DCIM/107DSCIM/HD0005.JPG",
                    "primary/TRANSMIT/PICT0005.JPG"}},
      {1, 1, 0, 1, {"secondary/DCIM/107DSCIM/PICT0005.JPG", "secondary/DCIM/107DSCIM/HD0005.JPG"}},
      {2, 1, 0, 0, {"primary/DCIM/107DSCIM/VID0005.MP4"}},
      {2, 0, 1, 1, {"secondary/DCIM/107DSCIM/VID0005.MP4", "secondary/TRANSMIT/VI0005_1.JPG",
                    "secondary/TRANSMIT/VI0005_2.JPG", "secondary/TRANSMIT/VI0005_3.JPG"}},
      {3, 1, 1, 0, {}},
  };
  // The list includes the neighbouring numbers 0004 and 0006, which must survive every row.
  const std::vector<std::string> all_names = {"DCIM/107DSCIM/PICT0005.JPG", "DCIM/107DSCIM/HD0005.JPG",
                                              "DCIM/107DSCIM/VID0005.MP4",  "TRANSMIT/PICT0005.JPG",
                                              "TRANSMIT/VI0005_1.JPG",      "TRANSMIT/VI0005_2.JPG",
                                              "TRANSMIT/VI0005_3.JPG",      "DCIM/107DSCIM/PICT0004.JPG",
                                              "TRANSMIT/PICT0004.JPG",      "DCIM/107DSCIM/HD0006.JPG"};
  folder_number = 107;
  file_number = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << c.resolution << c.cellular << c.use_secondary);
    // Every name is created again on both roots, since the previous row removed some of them.
    for (const char* r : {"primary/", "secondary/"})
      for (const auto& n : all_names) touch(std::string("/sdcard/") + r + n);
    pSysInfo->resolution = c.resolution;
    pSysInfo->cellular = c.cellular;
    rt->use_secondary = c.use_secondary;
    EXPECT_EQ(remove_prev_cap(c.kind), 0);
    for (const char* r : {"primary/", "secondary/"}) {
      for (const auto& n : all_names) {
        std::string f = std::string(r) + n;
        // Each name on each root is checked both ways: listed names must be gone, and the others
        // must still be there.
        bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
        EXPECT_EQ(file_exists(root_.path("/sdcard/" + f)), !gone) << f;
      }
    }
  }
  // The logged command has two spaces after "rm -f", and the comparison depends on them.
  EXPECT_NE(log_text().find("remove_prev_cap: removed: rm -f  " + root_.path("/sdcard/primary/DCIM/107DSCIM/VID0005.MP4")),
            std::string::npos);
}

}  // namespace
