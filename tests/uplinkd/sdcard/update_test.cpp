// Update from the SD card with real encrypted archives: openssl and tar run
// from the world's programs, archives are made by python3's tarfile so
// that members the tar tool would never write ("../x", "/x", links) can be
// put in.
#include "uplinkd/sdcard/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/proc.h"
#include "tests/support/test_support.h"
#include "tests/uplinkd/uplinkd_test_root.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Stands in as update_sd.sh in most archives. Its first echo goes to stdout, which the tests look
// for in the log. The second leaves a file "ran" beside the script itself, so a test sees both
// that it ran and from which directory.
constexpr const char* kScript = "#!/bin/sh\necho \"update ran\"\necho ok > \"$(dirname \"$0\")/ran\"\n";

// One archive entry. A non-empty linkTo makes it a link and content is then ignored; with both
// empty it becomes an empty regular file.
struct Member {
  std::string name;
  std::string content;
  std::string linkTo;  // a symbolic link when set
};

// What the hooks were called with, in call order. It sits outside the fixture because the hook
// lambdas capture nothing; SetUp empties it for each test.
std::vector<std::string> g_events;

class Update : public uplinkdtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(testsupport::lay_out_world_bin(root.root()));
    for (const char* d : {"/media", "/media/sdcard", "/media/ram", "/usr", "/usr/share"}) {
      mkdir(root.path(d).c_str(), 0755);
    }
    ASSERT_TRUE(write_file(root.path(kSimPrioPath), "prio"));
    g_events.clear();
    UpdateTestSeam& s = update_testSeam();
    s.statusLedUI_setState = [](int v) {
      g_events.push_back("led " + std::to_string(v));
      return 0;
    };
    s.i2cMessages_resetWatchdogTimer = [](std::uint8_t v) {
      g_events.push_back("wdt " + std::to_string(v));
      return 0;
    };
    s.sdcard_unmount = [](bool r, bool f) {
      g_events.push_back("unmount " + std::to_string(r) + std::to_string(f));
      return 0;
    };
    s.device_mcu_reset = [] {
      g_events.push_back("mcu reset");
      return 0;
    };
    s.powerManagement_requestReboot = [](int reason, bool recovery) {
      g_events.push_back("reboot " + std::to_string(reason) + std::to_string(recovery));
    };
  }
  void TearDown() override {
    update_testSeam() = {};
    RootTest::TearDown();
  }
  // Writes "/media/sdcard/update.tar.xz": the members in an xz tar,
  // encrypted with phrase.
  void make_archive(const std::vector<Member>& members, const std::string& phrase = "Qm4Tr7Lw2Zb9Hs3K") {
    std::string py = "import io, tarfile, sys\nt = tarfile.open(sys.argv[1], 'w:xz')\n";
    for (const Member& m : members) {
      py += "i = tarfile.TarInfo(" + quote(m.name) + ")\n";
      if (!m.linkTo.empty()) {
        py += "i.type = tarfile.SYMTYPE\ni.linkname = " + quote(m.linkTo) + "\nt.addfile(i)\n";
      } else {
        py += "d = " + quote(m.content) + ".encode()\ni.size = len(d)\ni.mode = 0o755\nt.addfile(i, io.BytesIO(d))\n";
      }
    }
    py += "t.close()\n";
    std::string plain = root.path("/tmp/plain.tar.xz");
    ASSERT_TRUE(write_file(root.path("/tmp/make.py"), py));
    ASSERT_TRUE(platform::exited_ok(platform::spawn_argv({"/usr/bin/python3", root.path("/tmp/make.py"), plain})));
    platform::SpawnOptions opt;
    std::string in = phrase + "\n";
    opt.stdin_data = in.c_str();
    opt.discard_stderr = true;  // openssl's note on the pinned MD5 derivation
    ASSERT_TRUE(platform::exited_ok(platform::spawn_argv({"openssl", "enc", "-aes-256-cbc", "-salt", "-md", "md5",
                                                          "-pass", "stdin", "-in", plain, "-out",
                                                          root.path("/media/sdcard/update.tar.xz")},
                                                         opt)));
    ::unlink(plain.c_str());
  }
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
    }
    return out + "'";
  }
  bool archive_on_card() { return file_exists(root.path("/media/sdcard/update.tar.xz")); }
  bool event(const std::string& e) {
    for (const auto& x : g_events) {
      if (x == e) return true;
    }
    return false;
  }
};

TEST_F(Update, NoArchiveNothingHappens) {
  EXPECT_EQ(update_fromSdCard(update_paths{}), 0);
  // Without an archive not even the LED or the watchdog timeout is touched.
  EXPECT_TRUE(g_events.empty());
}

TEST_F(Update, RunsAndReboots) {
  make_archive({{"update_sd.sh", kScript, ""}, {"pkg/data.bin", "payload", ""}});
  EXPECT_EQ(update_fromSdCard(update_paths{}), 0);
  EXPECT_EQ(read_file(root.path("/media/ram/opkg/ran")), "ok\n");
  EXPECT_EQ(read_file(root.path("/media/ram/opkg/pkg/data.bin")), "payload");
  EXPECT_FALSE(archive_on_card());
  // Compare FailingOrSilentScriptStillReboots, where the same file stays because the script run
  // counts as failed.
  EXPECT_FALSE(file_exists(root.path(kSimPrioPath)));
  EXPECT_EQ(log_count("update ran"), 1);
  // The whole sequence is compared, so order counts: the card is unmounted before the LED goes
  // off, and the MCU reset comes before the reboot request.
  const std::vector<std::string> expected = {"led 1", "wdt 30", "unmount 11", "led 0", "mcu reset", "reboot 90"};
  EXPECT_EQ(g_events, expected);
  // The phrase make_archive uses by default must not show up in the log.
  EXPECT_EQ(log_count("Qm4Tr7Lw2Zb9Hs3K"), 0);
}

TEST_F(Update, MarkerKeepsTheArchive) {
  make_archive({{"update_sd.sh", kScript, ""}});
  // An empty file is enough: the presence of the marker decides, not its content.
  ASSERT_TRUE(write_file(root.path("/media/sdcard/updatepr.req"), ""));
  EXPECT_EQ(update_fromSdCard(update_paths{}), 0);
  EXPECT_TRUE(archive_on_card());
  EXPECT_EQ(log_count("Keep update archive"), 1);
  EXPECT_TRUE(event("reboot 90"));
}

TEST_F(Update, WrongPassPhraseChangesNothing) {
  make_archive({{"update_sd.sh", kScript, ""}}, "SomeOtherPhrase1");
  // Kept as bytes, so that a damaged or rewritten archive would show as well as a deleted one.
  std::string before = read_file(root.path("/media/sdcard/update.tar.xz"));
  EXPECT_EQ(update_fromSdCard(update_paths{}), 1);
  EXPECT_EQ(read_file(root.path("/media/sdcard/update.tar.xz")), before);
  EXPECT_FALSE(file_exists(root.path("/media/ram/opkg/update_sd.sh")));
  // The working copy in /media/ram/opkg must be cleaned up too, not just the script left unpacked.
  EXPECT_FALSE(file_exists(root.path("/media/ram/opkg/update.tar.xz")));
  EXPECT_TRUE(file_exists(root.path(kSimPrioPath)));
  EXPECT_EQ(log_count("Decode archive failure: "), 1);
  EXPECT_FALSE(event("reboot 90"));
}

TEST_F(Update, PassPhraseIsASetting) {
  ASSERT_TRUE(write_file(root.path(kUpdatePassPhrasePath), "Dev1Phrase2Own3X\n"));
  make_archive({{"update_sd.sh", kScript, ""}}, "Dev1Phrase2Own3X");
  EXPECT_EQ(update_fromSdCard(update_paths{}), 0);
  EXPECT_EQ(read_file(root.path("/media/ram/opkg/ran")), "ok\n");
  EXPECT_EQ(log_count("Dev1Phrase2Own3X"), 0);
}

TEST_F(Update, UnsafeMembersRefusedWithNothingWritten) {
  // Each archive also holds a valid update_sd.sh, so the odd member alone causes the refusal.
  // Where the script comes first, unpacking member by member would leave it behind. Seen from
  // /media/ram/opkg, both "../escape" and "pkg/../../escape" lead to /media/ram/escape.
  struct {
    const char* name;
    std::vector<Member> members;
  } const cases[] = {
      {"parent member", {{"update_sd.sh", kScript, ""}, {"../escape", "x", ""}}},
      {"deep parent", {{"update_sd.sh", kScript, ""}, {"pkg/../../escape", "x", ""}}},
      {"absolute member", {{"update_sd.sh", kScript, ""}, {"/media/ram/escape", "x", ""}}},
      {"symbolic link", {{"link", "", "/media/sdcard"}, {"update_sd.sh", kScript, ""}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The counts below are exact, so log and events of the row before must go first.
    clear_log();
    g_events.clear();
    make_archive(k.members);
    EXPECT_EQ(update_fromSdCard(update_paths{}), 1);
    EXPECT_FALSE(file_exists(root.path("/media/ram/opkg/update_sd.sh")));
    EXPECT_FALSE(file_exists(root.path("/media/ram/escape")));
    EXPECT_FALSE(file_exists(root.path("/media/escape")));
    EXPECT_FALSE(file_exists(root.path("/media/ram/opkg/link")));
    EXPECT_FALSE(file_exists(root.path("/media/ram/opkg/update.tar.xz")));
    EXPECT_EQ(log_count("Archive member refused"), 1);
    EXPECT_EQ(log_count("Error while untaring archive"), 1);
    EXPECT_FALSE(event("reboot 90"));
    // Unlike after a wrong pass phrase, a refused archive is removed from the card, so the next
    // row starts without one.
    EXPECT_FALSE(archive_on_card());
  }
}

TEST_F(Update, MissingScript) {
  make_archive({{"other.sh", kScript, ""}});
  EXPECT_EQ(update_fromSdCard(update_paths{}), 1);
  EXPECT_EQ(log_count("Missing update script"), 1);
  EXPECT_FALSE(event("reboot 90"));
  // The LED is switched off on this failing path as well.
  EXPECT_TRUE(event("led 0"));
}

TEST_F(Update, FailingOrSilentScriptStillReboots) {
  // Every row is a script that was started but whose run counts as failed. The update still
  // returns 0 and reboots, since the script may already have changed something.
  struct {
    const char* name;
    const char* script;
    const char* logged;
  } const cases[] = {
      {"silent", "#!/bin/sh\nexit 0\n", "Update script returned empty stdout"},
      {"error status", "#!/bin/sh\necho failing\nexit 3\n", "Update script returned error: 3"},
      {"too much output", "#!/bin/sh\nhead -c 9000 /dev/zero | tr '\\\\0' a\n", "Update script stdout is too long"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clear_log();
    g_events.clear();
    make_archive({{"update_sd.sh", k.script, ""}});
    EXPECT_EQ(update_fromSdCard(update_paths{}), 0);
    EXPECT_EQ(log_count(k.logged), 1) << log_text();
    // The result is -1 for all three causes, also for exit status 3; only the line in "logged"
    // tells them apart.
    EXPECT_EQ(log_count("Update script execution failed: -1"), 1);
    EXPECT_TRUE(event("mcu reset"));
    EXPECT_TRUE(event("reboot 90"));
    EXPECT_TRUE(file_exists(root.path(kSimPrioPath)));
  }
}

TEST_F(Update, RunScriptArguments) {
  EXPECT_EQ(update_runScript(""), -1);
  EXPECT_EQ(update_runScript(nullptr), -1);
  EXPECT_EQ(update_runScript("/media/ram/none.sh"), -1);
  // A name with shell words stays one path.
  ASSERT_TRUE(write_file(root.path("/media/ram/a;touch x.sh"), "#!/bin/sh\necho fine\n"));
  // Passed through a shell, this name would split at the semicolon into "/media/ram/a" and a touch
  // command, and the script would not be found.
  EXPECT_EQ(update_runScript("/media/ram/a;touch x.sh"), 0);
  EXPECT_FALSE(file_exists(root.path("/media/ram/x.sh")));
}

}  // namespace
