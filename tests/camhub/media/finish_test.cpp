// Photo finishing end to end with the real programs (ffmpeg, the build's
// imgfinish, exiv2, openssl) in a temporary device root: outputs, order and
// sizes, EXIF read back with libexif, encryption, and the failure roads.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libexif/exif-data.h>

#include "camhub/control/startup.h"
#include "camhub/media/finish.h"
#include "camhub/media/infobar.h"
#include "camhub/media/naming.h"
#include "tests/camhub/media/jpeg_probe.h"
#include "tests/camhub/media/media_fixture.h"
#include "platform/proc.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

constexpr std::int32_t kNoon = 1704067200 + 12 * 3600 + 30 * 60;  // 2024-01-01 12:30:00 UTC


// One EXIF tag as libexif shows it ("" when missing).
std::string exif_text(const std::string& path, ExifIfd ifd, ExifTag tag) {
  ExifData* ed = exif_data_new_from_file(path.c_str());
  if (ed == nullptr) return "";
  std::string out;
  if (ExifEntry* e = exif_content_get_entry(ed->ifd[ifd], tag)) {
    char buf[256];
    exif_entry_get_value(e, buf, sizeof buf);
    out = buf;
  }
  exif_data_unref(ed);
  return out;
}

// Fixture for the finishing tests. SetUp puts settings, clock and counter in one known state,
// write_snap() supplies the raw photo, and finish_photo_capture() then turns it into stored files
// that media() locates. The settings are shared globals reached through rt and pSysInfo, so a test
// changes the ones it is about and leaves the rest at this baseline.
class Finish : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_TRUE(testsupport::install_product_data(root_.root()));
    ASSERT_TRUE(testsupport::link_program("tools/imgfinish/imgfinish", root_.path("/system/bin/imgfinish")));
    for (const char* d : {"/sdcard/primary/DCIM", "/sdcard/secondary/DCIM", "/sdcard/primary/TRANSMIT",
                          "/sdcard/secondary/TRANSMIT"})
      ASSERT_TRUE(write_file(root_.path(std::string(d) + "/.keep"), ""));
    rt->kest_model = 0;
    rt->use_secondary = 0;
    rt->sd_with_modem = 0;
    rt->multishot = 1;
    rt->multishot_left = 1;
    rt->jpeg_quality = 90;
    rt->resize_method = 1;
    rt->reuse_media_number = 0;
    pSysInfo->cellular = 1;
    pSysInfo->resolution = 0;
    pSysInfo->preview_width = 960;
    pSysInfo->time_format = 0;
    pSysInfo->date_format = 0;
    // One second past kNoon, because the stamped time is the clock minus the shots left: with
    // multishot_left 1 the photo is dated 12:30:00 exactly.
    pSysInfo->rtc_epoch = kNoon + 1;
    std::memset(pSysInfo->encrypt_password, 0, sizeof pSysInfo->encrypt_password);
    temperature_f = 68;
    temperature_c = 20;
    // Sets the counter from the media folders, which hold no photo yet, so the first finishing
    // gets number 1.
    ASSERT_EQ(save_last_file_fldr_val(), 0);
  }
  // Writes one 4:2:0 frame: 1920 * 1080 = 2073600 luma bytes plus half as many for chroma, 3110400
  // in all. A finishing removes /tmp/snap.yuv, so this must be called again before each further
  // photo.
  void write_snap() {
    std::string frame(1920 * 1080 * 3 / 2, '\0');
    mediasim::render_frame(3, 1920, 1080, false, reinterpret_cast<std::uint8_t*>(frame.data()));
    ASSERT_TRUE(write_file(root_.path("/tmp/snap.yuv"), frame));
  }
  // Host path of a stored file. The number comes from the caller, but the folder is the current
  // folder_number, so ask for the path while that folder is still the one meant.
  std::string media(int kind, int number) {
    char n[128];
    media_name(n, sizeof n, kind, media_root(), folder_number, number);
    return root_.path(n);
  }
  // Replaces /system/bin/imgfinish by a recorder that runs the real one
  // unless `fail_when` (a shell test on $2, the width) holds.
  void recording_imgfinish(const std::string& fail_when = "false") {
    const std::string real = root_.path("/system/bin/imgfinish.real");
    ASSERT_TRUE(testsupport::link_program("tools/imgfinish/imgfinish", real));
    const std::string path = root_.path("/system/bin/imgfinish");
    // The old entry is removed first so the script becomes a new file and is not written through
    // whatever link_program placed here.
    std::remove(path.c_str());
    // The photo's name, whatever work file imgfinish writes first.
    ASSERT_TRUE(write_file(path, "#!/bin/sh\nn=${1##*/}; n=${n#.}; n=${n%.new}\necho \"$2x$3 q$4 m$5 $n\" >> " +
                                     root_.path("/var/imgfinish.log") +
                                     "\nif " + fail_when + "; then : > \"$1\"; exit 1; fi\nexec " + real + " \"$@\"\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // Returns the logged runs in order and deletes the log, so the next call reports only what ran
  // since this one. With no log there are no lines and the result is empty.
  std::vector<std::string> imgfinish_runs() {
    std::vector<std::string> out;
    std::string t = read_file(root_.path("/var/imgfinish.log"));
    for (std::size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(t.substr(at, nl - at));
    std::remove(root_.path("/var/imgfinish.log").c_str());
    return out;
  }
};

// With resolution 1 a photo becomes three files: the transmit copy, the full photo and the HD
// file. Each is checked for its true pixel size and for its own EXIF.
TEST_F(Finish, ThreeOutputsWithExif) {
  pSysInfo->resolution = 1;
  rt->day_night_val = 1;  // night: flash fired
  write_snap();
  ASSERT_EQ(finish_photo_capture(), 0) << log_text();
  EXPECT_EQ(file_number, 1);
  EXPECT_EQ(jpeg_size(media(MEDIA_TRANSMIT, 1)), (std::pair<int, int>{960, 540}));
  EXPECT_EQ(jpeg_size(media(MEDIA_PHOTO, 1)), (std::pair<int, int>{1920, 1080}));
  EXPECT_EQ(jpeg_size(media(MEDIA_HD, 1)), (std::pair<int, int>{7680, 4320}));
  if (const char* keep = std::getenv("CAM_KEEP_PHOTO"))  // to look at it
    write_file(keep, read_file(media(MEDIA_PHOTO, 1)));
  // Both raw files must be gone afterwards; a leftover snap.yuv would be there to be finished a
  // second time.
  EXPECT_FALSE(file_exists(root_.path("/tmp/out_420p.yuv")));
  EXPECT_FALSE(file_exists(root_.path("/tmp/snap.yuv")));
  struct Want {
    int kind;
    const char* width;
  } wants[] = {{MEDIA_TRANSMIT, "960"}, {MEDIA_PHOTO, "1920"}, {MEDIA_HD, "7680"}};
  for (const Want& w : wants) {
    const std::string f = media(w.kind, 1);
    SCOPED_TRACE(f);
    EXPECT_EQ(exif_text(f, EXIF_IFD_0, EXIF_TAG_MAKE), "QUORVANE Camera");
    EXPECT_EQ(exif_text(f, EXIF_IFD_0, EXIF_TAG_MODEL), "KEST");
    EXPECT_EQ(exif_text(f, EXIF_IFD_0, EXIF_TAG_IMAGE_WIDTH), w.width) << "each file has its own size";
    EXPECT_EQ(exif_text(f, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), "2024:01:01 12:30:00") << "rtc - left";
    EXPECT_EQ(exif_text(f, EXIF_IFD_EXIF, EXIF_TAG_FLASH), "Flash fired");
    EXPECT_EQ(exif_text(f, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER), "f/2.0");
    // Only the JSON part is searched for, so text libexif may show around it does not matter.
    // Night mode comes from day_night_val 1, and 1/1 from a series of one shot.
    EXPECT_NE(exif_text(f, EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT).find(
                  "{\"Infrared\":1,\"InfraredMode\":\"Night\",\"Sequence\":\"1/1\"}"),
              std::string::npos)
        << exif_text(f, EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("Starting photo imgfinish"), std::string::npos);
  EXPECT_NE(log.find("Time taken for photo imgfinish : "), std::string::npos);
}

TEST_F(Finish, OrderAndSizesTable) {
  recording_imgfinish();
  // One row per photo, in order: the counter runs on from row to row, so the names go from
  // PICT0001 to PICT0006 and a row can't be moved without renumbering. Rows with cellular 0 have
  // no transmit run, rows with resolution 0 no HD run. Out-of-range settings are pulled in:
  // quality 0 becomes 1 and 150 becomes 100, method 7 becomes 2 and -3 becomes 0, width 1920
  // becomes 960 and 100 becomes 640. Sizes come out even: width 641 becomes 642, and 642 * 9 / 16
  // = 361.125 gives 362.
  struct Case {
    int model, cellular, resolution, preview_width, quality, method;
    std::vector<std::string> runs;
  } cases[] = {
      {0, 1, 1, 960, 90, 1, {"960x540 q90 m1 PICT0001.JPG", "1920x1080 q90 m1 PICT0001.JPG", "7680x4320 q90 m1 HD0001.JPG"}},
      {1, 1, 1, 700, 80, 0, {"700x394 q80 m0 PICT0002.JPG", "1920x1080 q80 m0 PICT0002.JPG", "8064x4536 q80 m0 HD0002.JPG"}},
      {7, 0, 1, 700, 90, 2, {"1920x1080 q90 m2 PICT0003.JPG", "7056x3968 q90 m2 HD0003.JPG"}},
      {9, 1, 0, 641, 0, 7, {"642x362 q1 m2 PICT0004.JPG", "1920x1080 q1 m2 PICT0004.JPG"}},
      {8, 1, 1, 1920, 150, -3, {"960x540 q100 m0 PICT0005.JPG", "1920x1080 q100 m0 PICT0005.JPG",
                                "8432x4744 q100 m0 HD0005.JPG"}},
      {6, 1, 0, 100, 90, 1, {"640x360 q90 m1 PICT0006.JPG", "1920x1080 q90 m1 PICT0006.JPG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << " width " << c.preview_width);
    rt->kest_model = c.model;
    pSysInfo->cellular = c.cellular;
    pSysInfo->resolution = c.resolution;
    pSysInfo->preview_width = c.preview_width;
    rt->jpeg_quality = c.quality;
    rt->resize_method = c.method;
    write_snap();
    EXPECT_EQ(finish_photo_capture(), 0);
    EXPECT_EQ(imgfinish_runs(), c.runs);
    if (c.cellular != 0) {
      // The table above pins the sizes as literal numbers on the command line; this compares the
      // JPEG really written with what the product's own size functions say, so the two can't drift
      // apart.
      const auto want = std::pair<int, int>{transmit_width(), transmit_height(transmit_width())};
      EXPECT_EQ(jpeg_size(media(MEDIA_TRANSMIT, file_number)), want);
      // The transmit copy's EXIF names its own size, whatever the width.
      EXPECT_EQ(exif_text(media(MEDIA_TRANSMIT, file_number), EXIF_IFD_0, EXIF_TAG_IMAGE_WIDTH),
                std::to_string(want.first));
    }
    EXPECT_EQ(exif_text(media(MEDIA_PHOTO, file_number), EXIF_IFD_0, EXIF_TAG_IMAGE_WIDTH), "1920");
  }
}

// Calls exif_write_photo() directly, without a finishing, so that many combinations of model,
// clock and sequence can be tried on one small file.
TEST_F(Finish, ExifByModelClockAndSequence) {
  // A small JPEG to write the tags on.
  write_file(root_.path("/tmp/out_420p.yuv"), std::string(1920 * 1080 * 3 / 2, '\x80'));
  const char* file = "/sdcard/primary/DCIM/100DSCIM/PICT0042.JPG";
  struct Model {
    int model;
    const char* make;
    const char* name;
  } models[] = {{0, "QUORVANE Camera", "KEST"},       {1, "QUORVANE Camera", "KEST-S"},
                {2, "QUORVANE Camera", "KEST T-58"},  {3, "QUORVANE Camera", "KEST T-58C"},
                {4, "QUORVANE Camera", "KEST V-58"},  {5, "QUORVANE Camera", "KEST-PLUS"},
                {6, "TALMIZ Camera", "RQZ"},          {7, "QUORVANE Camera", "KEST-M"},
                {8, "QUORVANE Camera", "KEST"},       {9, "QUORVANE Camera", "KEST"},
                {12, "QUORVANE Camera", "KEST"}};
  // Makes the JPEG anew before each write, so that a tag left by the previous row can't satisfy
  // the check of the next one.
  auto fresh = [&] {
    ASSERT_EQ(platform::spawn_argv(testsupport::emulated_argv({root_.path("/system/bin/imgfinish"),
                                                               root_.path(file), "320", "180", "80", "0"})),
              0);
  };
  for (const Model& m : models) {
    fresh();
    rt->kest_model = m.model;
    // Height comes before width here, the reverse of imgfinish's arguments in fresh(). The path is
    // the one on the device; only the reading side goes through root_.path().
    exif_write_photo(180, 320, file);
    EXPECT_EQ(exif_text(root_.path(file), EXIF_IFD_0, EXIF_TAG_MAKE), m.make) << m.model;
    EXPECT_EQ(exif_text(root_.path(file), EXIF_IFD_0, EXIF_TAG_MODEL), m.name) << m.model;
  }
  rt->kest_model = 0;
  // With time_format 0 the hour is on a 12-hour clock and the meridiem counts: 12 AM becomes 00,
  // 12 PM stays 12 and 1 PM becomes 13. With time_format 1 the hour is already 0 to 23, so 23 with
  // "PM" stays 23.
  struct Clock {
    std::uint32_t time_format;
    int hour;
    const char* mer;
    const char* want;
  } clocks[] = {{0, 12, "AM", "2024:01:01 00:30:00"}, {0, 12, "PM", "2024:01:01 12:30:00"},
                {0, 1, "PM", "2024:01:01 13:30:00"},  {0, 11, "AM", "2024:01:01 11:30:00"},
                {1, 23, "PM", "2024:01:01 23:30:00"}};
  for (const Clock& c : clocks) {
    fresh();
    pSysInfo->time_format = c.time_format;
    pSysInfo->capture_clock = ClockFields{2024, 1, 1, c.hour, 30, 0, ""};
    std::snprintf(pSysInfo->capture_clock.meridiem, sizeof pSysInfo->capture_clock.meridiem, "%s", c.mer);
    exif_write_photo(180, 320, file);
    EXPECT_EQ(exif_text(root_.path(file), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL), c.want);
  }
  // The shot's place is multishot - left + 1, so 3 shots with 2 left is 2/3. The last row shows
  // the exception: a multishot of 5 is reported as 1/1, not 5/5. Infrared is 1 when either
  // day_night or prev_ir is set, which is why rows two and three set one each.
  struct Seq {
    int multishot, left, day_night, prev_ir;
    const char* comment;
    const char* flash;
  } seqs[] = {
      {3, 3, 0, 0, "{\"Infrared\":0,\"InfraredMode\":\"Day\",\"Sequence\":\"1/3\"}", "Flash did not fire"},
      {3, 2, 0, 1, "{\"Infrared\":1,\"InfraredMode\":\"Night\",\"Sequence\":\"2/3\"}", "Flash fired"},
      {3, 1, 1, 0, "{\"Infrared\":1,\"InfraredMode\":\"Night\",\"Sequence\":\"3/3\"}", "Flash fired"},
      {5, 1, 0, 0, "{\"Infrared\":0,\"InfraredMode\":\"Day\",\"Sequence\":\"1/1\"}", "Flash did not fire"},
  };
  for (const Seq& s : seqs) {
    fresh();
    rt->multishot = s.multishot;
    rt->multishot_left = s.left;
    rt->day_night_val = s.day_night;
    rt->prev_ir_mode = s.prev_ir;
    exif_write_photo(180, 320, file);
    EXPECT_NE(exif_text(root_.path(file), EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT).find(s.comment), std::string::npos)
        << s.comment;
    EXPECT_EQ(exif_text(root_.path(file), EXIF_IFD_EXIF, EXIF_TAG_FLASH), s.flash);
  }
  // The scratch fields still hold the last row's values, hence sequence number 1 from its "1/1".
  EXPECT_EQ(pSysInfo->exif_scratch.sequence_number, 1);
  EXPECT_EQ(pSysInfo->exif_scratch.focal_length_tenths, 63u);
  EXPECT_EQ(exif_text(root_.path(file), EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM), "44");
}

TEST_F(Finish, PreviewFrameExifByStamp) {
  write_file(root_.path("/tmp/out_420p.yuv"), std::string(1920 * 1080 * 3 / 2, '\x80'));
  // The two stamps differ only in their seconds among the time fields, 9 against 39, so a frame
  // given the other's stamp would show. 1:05 PM must come out as 13:05.
  preview_stamp_2 = PreviewStamp{2026, 12, 21, 1, 5, 9, "PM", 21, 70, 3, ""};
  preview_stamp_3 = PreviewStamp{2026, 12, 21, 1, 5, 39, "PM", 0, 0, 0, ""};
  rt->prev_ir_mode = 1;
  for (const char* f : {"/tmp/frame2.jpg", "/tmp/frame3.jpg"}) {
    ASSERT_EQ(platform::spawn_argv(testsupport::emulated_argv(
                  {root_.path("/system/bin/imgfinish"), root_.path(f), "640", "360", "80", "0"})),
              0);
    exif_write_frame(f);
    EXPECT_EQ(exif_text(root_.path(f), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL),
              std::string(f) == "/tmp/frame2.jpg" ? "2026:12:21 13:05:09" : "2026:12:21 13:05:39");
    EXPECT_EQ(exif_text(root_.path(f), EXIF_IFD_EXIF, EXIF_TAG_FLASH), "Flash fired");
    // The closing brace right after "Night" is part of the match: a preview frame's comment
    // carries no Sequence, unlike a photo's.
    EXPECT_NE(exif_text(root_.path(f), EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT).find("{\"Infrared\":1,\"InfraredMode\":\"Night\"}"),
              std::string::npos);
  }
}

TEST_F(Finish, EncryptionRoundTripAndNoPasswordInArgvOrLog) {
  // Holds a space, a semicolon, $( ) and both kinds of quote, so a shell that split or expanded it
  // on the way to openssl would make the decryption below fail.
  const char* pw = "s3cr3t pass;$(x)'\"";
  std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "%s", pw);
  // openssl behind a recorder of its own command line and environment, read
  // from /proc while it runs.
  const std::string rec = root_.path("/var/openssl.rec");
  // The arguments in cmdline are separated by NUL bytes, turned into spaces here so they can be
  // searched as text. From the environment only a count of matching lines is recorded, not the
  // value, so the search for the password in this record tests the command line alone. The exec
  // then lets the real openssl do the work.
  shim("openssl", "tr '\\0' ' ' < /proc/$$/cmdline >> " + rec + "; echo >> " + rec +
                      "\ntr '\\0' '\\n' < /proc/$$/environ | grep -c CAM_MEDIA_PASSWORD >> " + rec +
                      "\nexec /usr/bin/openssl \"$@\"\n");
  pSysInfo->resolution = 1;
  write_snap();
  ASSERT_EQ(finish_photo_capture(), 0) << log_text();
  const std::string rec_text = read_file(rec);
  EXPECT_EQ(rec_text.find("s3cr3t"), std::string::npos) << rec_text;
  EXPECT_NE(rec_text.find("enc -aes-128-cbc -salt -md sha256 -in "), std::string::npos) << rec_text;
  EXPECT_EQ(log_text().find("s3cr3t"), std::string::npos);
  for (int kind : {MEDIA_TRANSMIT, MEDIA_PHOTO, MEDIA_HD}) {
    const std::string f = media(kind, 1);
    SCOPED_TRACE(f);
    // openssl enc starts salted output with these eight bytes, so this tells an encrypted file
    // from a plain JPEG.
    EXPECT_EQ(read_file(f).substr(0, 8), "Salted__");
    const std::string clear = root_.path("/var/clear.jpg");
    // Without this, the clear file of the previous kind could pass for the result of this one.
    std::remove(clear.c_str());
    platform::SpawnOptions quiet;
    quiet.discard_stderr = true;
    // Cipher and digest must match those used to encrypt, since the key is derived from the
    // password with that digest. The arguments go as a list, so the password needs no quoting.
    ASSERT_EQ(platform::spawn_argv({"/usr/bin/openssl", "enc", "-d", "-aes-128-cbc", "-md", "sha256", "-in", f, "-out",
                                    clear, "-pass", std::string("pass:") + pw},
                                   quiet),
              0);
    EXPECT_GT(jpeg_size(clear).first, 0) << "decrypts to the JPEG";
  }
  // No other child of the finishing saw the password in its environment.
  EXPECT_EQ(std::getenv("CAM_MEDIA_PASSWORD"), nullptr);
}

TEST_F(Finish, EncryptionKeepsModificationTimeAndFailsCleanly) {
  std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "pw");
  const char* file = "/sdcard/primary/DCIM/100DSCIM/PICT0009.JPG";
  ASSERT_TRUE(write_file(root_.path(file), "picture bytes"));
  // A time well in the past, so that a file merely rewritten now would show a different
  // modification time.
  const struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(root_.path(file).c_str(), old), 0);
  ASSERT_EQ(encrypt_media_file(file), 0);
  struct stat st {};
  ASSERT_EQ(stat(root_.path(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(read_file(root_.path(file)).substr(0, 8), "Salted__");
  EXPECT_FALSE(file_exists(root_.path("/sdcard/primary/DCIM/100DSCIM/_PICT0009.JPG")));

  // A failing openssl (after writing part of its output) leaves the file.
  ASSERT_TRUE(write_file(root_.path(file), "picture bytes"));
  // Remembers the previous argument to find the one after -out, writes a few bytes there and
  // fails. That leaves a partial temporary which encrypt_media_file() has to remove, while the
  // original must keep its bytes.
  shim("openssl", "for a; do case $prev in -out) echo partial > \"$a\";; esac; prev=$a; done; exit 1\n");
  EXPECT_EQ(encrypt_media_file(file), 1);
  EXPECT_EQ(read_file(root_.path(file)), "picture bytes");
  EXPECT_FALSE(file_exists(root_.path("/sdcard/primary/DCIM/100DSCIM/_PICT0009.JPG"))) << "no temporary left";
  EXPECT_NE(log_text().find("Failed to execute openssl command"), std::string::npos);
  EXPECT_EQ(encrypt_media_file("PICT0009.JPG"), 1) << "a path without a folder";
}

// Photo 1 is stored first and must survive untouched. Each failing round then takes number 2,
// loses all its files and sets reuse_media_number, so the next round gets number 2 again instead
// of 3.
TEST_F(Finish, FailedOutputRemovesTheNumberAndTheNextPhotoReusesIt) {
  pSysInfo->resolution = 1;
  write_snap();
  ASSERT_EQ(finish_photo_capture(), 0);
  const std::string earlier = read_file(media(MEDIA_PHOTO, 1));
  struct Case {
    const char* what;
    const char* fail_when;
  } cases[] = {
      {"full photo fails (card full)", "[ \"$2\" = 1920 ]"},
      {"card turns read-only after the transmit copy", "[ \"$2\" != 960 ]"},
      {"transmit copy fails", "[ \"$2\" = 960 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recording_imgfinish(c.fail_when);
    write_snap();
    EXPECT_EQ(finish_photo_capture(), -1);
    EXPECT_EQ(file_number, 2);
    EXPECT_EQ(rt->reuse_media_number, 1);
    for (int kind : {MEDIA_TRANSMIT, MEDIA_PHOTO, MEDIA_HD}) EXPECT_FALSE(file_exists(media(kind, 2))) << kind;
    EXPECT_EQ(imgfinish_runs().size(), 3u) << "every output is tried";
    EXPECT_EQ(read_file(media(MEDIA_PHOTO, 1)), earlier) << "the earlier photo is kept";
    EXPECT_TRUE(file_exists(media(MEDIA_TRANSMIT, 1)));
    EXPECT_TRUE(file_exists(media(MEDIA_HD, 1)));
  }
  EXPECT_NE(log_text().find("remove_prev_cap: removed: rm -f " + media(MEDIA_HD, 2)), std::string::npos);
  // The default condition fails no run, so this photo succeeds, takes number 2 and clears the
  // reuse flag.
  recording_imgfinish();
  write_snap();
  EXPECT_EQ(finish_photo_capture(), 0);
  EXPECT_EQ(file_number, 2) << "the failed number is taken again";
  EXPECT_EQ(rt->reuse_media_number, 0);
  EXPECT_TRUE(file_exists(media(MEDIA_PHOTO, 2)));
  EXPECT_EQ(finish_failed, 0);
}

TEST_F(Finish, NothingToFinish) {
  // The numbering limit comes last because it moves the counter to 999/9999, and the check after
  // the loop relies on that value being left there.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* log;
  } cases[] = {
      {"no raw photo", [] {}, "Error locating YUV capture after adding overlay : No such file or directory"},
      {"empty raw photo", [&] { write_file(root_.path("/tmp/snap.yuv"), ""); },
       "Error locating YUV capture after adding overlay : "},
      {"numbering limit", [&] {
         write_snap();
         folder_number = 999;
         file_number = 9999;
       }, "Reached maximum file limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed between rows: the text expected for the empty photo is the beginning of the one for
    // the missing photo, so an old log line would satisfy it.
    clear_log();
    std::remove(root_.path("/tmp/snap.yuv").c_str());
    c.prepare();
    EXPECT_EQ(finish_photo_capture(), -1) << "a finishing that stores no photo is a failure";
    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    // None of these used up a number, so there is none to hand out again.
    EXPECT_EQ(rt->reuse_media_number, 0);
    EXPECT_FALSE(file_exists(root_.path("/tmp/out_420p.yuv")));
  }
  EXPECT_EQ(file_number, 9999) << "the limit leaves the counter";
}

TEST_F(Finish, LastShotOfASeriesClearsTheRtcFlag) {
  for (int left : {2, 1}) {
    rt->multishot = 2;
    rt->multishot_left = left;
    rt->clock_set_from_rtc = 1;
    write_snap();
    ASSERT_EQ(finish_photo_capture(), 0);
    EXPECT_EQ(rt->clock_set_from_rtc, left == 1 ? 0 : 1);
    // The stamp is the clock minus the shots left. With 2 left it is 12:29:59, second 59; with 1
    // left it is 12:30:00, second 0.
    EXPECT_EQ(pSysInfo->capture_clock.second, (kNoon + 1 - left) % 60) << "one second apart";
  }
}

// Names in the media folders other than the stored media and the tests'
// ".keep": what a finishing left behind.
std::vector<std::string> strays(const std::string& root) {
  std::vector<std::string> out;
  for (const char* d : {"/sdcard/primary/DCIM/100DSCIM", "/sdcard/primary/TRANSMIT"}) {
    DIR* dir = opendir((root + d).c_str());
    // A folder that doesn't exist holds no strays and is skipped.
    if (dir == nullptr) continue;
    while (dirent* e = readdir(dir)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || n == ".keep") continue;
      // Stored names are told by length and prefix: PICT0001.JPG has 12 characters and HD0001.JPG
      // has 10. A work file such as .PICT0001.JPG.new fails both tests and is reported.
      const bool media = (n.size() == 12 && n.compare(0, 4, "PICT") == 0) || (n.size() == 10 && n.compare(0, 2, "HD") == 0);
      if (!media) out.push_back(d + std::string("/") + n);
    }
    closedir(dir);
  }
  return out;
}

// exiv2 rewrites the file it edits: one that fails (or is cut) midway
// leaves garbage in it. The photo stays whole, without EXIF.
TEST_F(Finish, FailedExifWriteLeavesThePhotoWholeWithoutExif) {
  pSysInfo->resolution = 1;
  struct Case {
    const char* what;
    const char* exiv2;
  } cases[] = {
      {"every run fails", "for f; do :; done; head -c 4096 /dev/urandom > \"$f\"; exit 1\n"},
      {"the user comment's run fails",
       "for f; do :; done\ncase \"$*\" in *UserComment*) head -c 4096 /dev/urandom > \"$f\"; exit 1;; esac\n"
       "exec /usr/bin/exiv2 \"$@\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shim("exiv2", c.exiv2);
    write_snap();
    ASSERT_EQ(finish_photo_capture(), 0) << log_text();
    for (int kind : {MEDIA_TRANSMIT, MEDIA_PHOTO, MEDIA_HD}) {
      // Each case stores a photo of its own, so the current number is used rather than 1.
      const std::string f = media(kind, file_number);
      EXPECT_TRUE(jpeg_decodes(f)) << f;
      EXPECT_EQ(exif_text(f, EXIF_IFD_0, EXIF_TAG_MAKE), "") << f;
    }
    EXPECT_EQ(strays(root_.root()), std::vector<std::string>{});
  }
  // The name in the message is the work file's, so EXIF is written before the photo gets its final
  // name.
  EXPECT_TRUE(logged("EXIF not written to /sdcard/primary/DCIM/100DSCIM/.PICT0001.JPG.new"));
}

// A failing openssl leaves each photo stored unencrypted; the finishing
// goes on and nothing of the attempt stays beside the photos.
TEST_F(Finish, FailedEncryptionStoresThePhotoUnencrypted) {
  std::snprintf(pSysInfo->encrypt_password, sizeof pSysInfo->encrypt_password, "pw");
  pSysInfo->resolution = 1;
  shim("openssl", "for a; do case $prev in -out) echo partial > \"$a\";; esac; prev=$a; done; exit 1\n");
  write_snap();
  // encrypt_media_file() reports 1 for this same failure, yet the finishing as a whole still
  // returns 0, and the plain photos keep their EXIF.
  ASSERT_EQ(finish_photo_capture(), 0) << log_text();
  for (int kind : {MEDIA_TRANSMIT, MEDIA_PHOTO, MEDIA_HD}) {
    const std::string f = media(kind, 1);
    EXPECT_TRUE(jpeg_decodes(f)) << f;
    EXPECT_EQ(exif_text(f, EXIF_IFD_0, EXIF_TAG_MAKE), "QUORVANE Camera") << f;
  }
  EXPECT_EQ(strays(root_.root()), std::vector<std::string>{});
  EXPECT_TRUE(logged("Failed to execute openssl command"));
}

// What a finishing cut by a power loss left (work files, an EXIF copy, an
// encryption temporary, a copy under way) goes when the counter is rebuilt
// at the next start; the media and other files stay.
TEST_F(Finish, LeftoversOfACutFinishingGoAtTheNextStart) {
  const std::string dcim = "/sdcard/primary/DCIM/100DSCIM/", tx = "/sdcard/primary/TRANSMIT/";
  // Prefixes and suffixes alone mark these as leftovers, since the content is just "x". Their
  // numbers run up to 4 on purpose, above the highest stored photo.
  const std::vector<std::string> left = {dcim + ".PICT0003.JPG.new", dcim + ".HD0003.JPG.Ab12Cd", dcim + ".PICT0002.JPG.exif",
                                         dcim + "_.VID0004.MP4.new", tx + "VI0004_1.JPG.tmp", tx + "_PICT0003.JPG"};
  const std::vector<std::string> kept = {dcim + "PICT0002.JPG", tx + "PICT0002.JPG", tx + "notes.txt", dcim + ".keep"};
  for (const auto& f : left) ASSERT_TRUE(write_file(root_.path(f), "x"));
  for (const auto& f : kept) ASSERT_TRUE(write_file(root_.path(f), "x"));
  ASSERT_EQ(save_last_file_fldr_val(), 0);
  for (const auto& f : left) EXPECT_FALSE(file_exists(root_.path(f))) << f;
  for (const auto& f : kept) EXPECT_TRUE(file_exists(root_.path(f))) << f;
  // The highest stored photo is PICT0002; the leftovers numbered 3 and 4 must not push the counter
  // up.
  EXPECT_EQ(file_number, 2);
}

}  // namespace
