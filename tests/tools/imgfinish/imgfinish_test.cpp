// imgfinish as the finishing runs it: sizes, quality and methods honoured,
// the picture scaled (not cropped or shifted), and bad arguments or input
// giving a non-zero exit, one line of reason and no output file.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "tests/camhub/media/jpeg_probe.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// Geometry of the input picture. At 4:2:0 it takes 1920 * 1080 * 3 / 2 = 3110400 bytes, the size
// that the short and long input cases below expect to see in the error line.
constexpr int kW = 1920, kH = 1080;

// Left half dark, right half bright, a vertical ramp in U, V constant.
std::string test_picture() {
  // Three planes follow each other: Y with kW * kH bytes, then U and V with a quarter of that
  // each. U starts at 2073600 and V at 2592000, which is kW * kH * 5 / 4.
  std::string p(kW * kH * 3 / 2, '\0');
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) p[y * kW + x] = static_cast<char>(x < kW / 2 ? 40 : 210);
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      // The ramp goes from 64 in the first chroma row to 64 + 539 * 128 / 540 = 191 in the last,
      // so a quarter of the way down it is near 96.
      p[kW * kH + y * (kW / 2) + x] = static_cast<char>(64 + y * 128 / (kH / 2));
      p[kW * kH * 5 / 4 + y * (kW / 2) + x] = static_cast<char>(128);
    }
  return p;
}

using Decoded = JpegPixels;

// A width of 0 counts as a failed decode.
bool decode(const std::string& bytes, Decoded* d) {
  *d = jpeg_ycc_of(bytes);
  return d->width > 0;
}

class Imgfinish : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(root_.path("/tmp/out_420p.yuv"), test_picture()));
    // The placeholder makes the output folder exist before the first run; dir_entries leaves it
    // out of its list.
    ASSERT_TRUE(write_file(root_.path("/sdcard/primary/DCIM/100DSCIM/.keep"), ""));
    out_dir_ = root_.path("/sdcard/primary/DCIM/100DSCIM");
  }
  // Runs imgfinish; returns its exit code (-1 when it did not exit).
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{testsupport::build_path("tools/imgfinish/imgfinish")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Child c;
    // With the old log gone, read_file(log_) after a run can show nothing but that run's output.
    std::remove(log_.c_str());
    std::vector<std::string> all_env{"DEVICE_ROOT=" + root_.root()};
    all_env.insert(all_env.end(), env.begin(), env.end());
    if (!c.start(argv, all_env, log_)) return -1;
    int st = c.wait(std::chrono::seconds(120));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Hidden names are listed too, except ".", ".." and ".keep", so a leftover temporary file whose
  // name starts with a dot is noticed. The order is that of readdir, unsorted, which is enough
  // while the tests expect at most one name.
  std::vector<std::string> dir_entries() {
    std::vector<std::string> out;
    DIR* d = opendir(out_dir_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".." &&
                                  std::string(e->d_name) != ".keep"))
        out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
  }
  testsupport::TempDeviceRoot root_;
  std::string out_dir_;
  // Built from root_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string log_ = root_.path("/imgfinish.log");
};

TEST_F(Imgfinish, SizesAndMethods) {
  struct Size {
    int w, h;
  } sizes[] = {{640, 360}, {700, 394}, {1920, 1080}, {7681, 4321}};
  for (int method = 0; method <= 2; ++method) {
    for (const Size& s : sizes) {
      if (s.w > 2000 && method != 1) continue;  // one large output is enough
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " method " << method);
      // All runs write to the same name, so the folder must hold exactly one file after each of
      // them.
      const std::string out = out_dir_ + "/PICT0001.JPG";
      ASSERT_EQ(run({out, std::to_string(s.w), std::to_string(s.h), "90", std::to_string(method)}), 0)
          << read_file(log_);
      Decoded d;
      ASSERT_TRUE(decode(read_file(out), &d));
      EXPECT_EQ(d.width, s.w);
      EXPECT_EQ(d.height, s.h);
      EXPECT_EQ(d.components, 3);
      // The samples are interleaved, three bytes a pixel: c is 0 for Y, 1 for U and 2 for V.
      auto px = [&](int x, int y, int c) { return static_cast<int>(d.ycc[(static_cast<std::size_t>(y) * d.width + x) * 3 + c]); };
      // The edge stays in the middle: dark a little left of it, bright right.
      EXPECT_NEAR(px(s.w / 2 - s.w / 20, s.h / 2, 0), 40, 4);
      // At 640 wide the edge belongs at 320 and the two samples sit at 288 and 352. A crop or a
      // shift that moves the edge by more than a twentieth of the width puts one of them on the
      // wrong side.
      EXPECT_NEAR(px(s.w / 2 + s.w / 20, s.h / 2, 0), 210, 4);
      EXPECT_NEAR(px(2, 2, 0), 40, 4) << "first column and row";
      EXPECT_NEAR(px(s.w - 1, s.h - 1, 0), 210, 4) << "last column and row";
      // The chroma ramp runs top to bottom.
      EXPECT_NEAR(px(s.w / 4, s.h / 4, 1), 64 + 32, 6);
      // Three quarters of the way down, the ramp has risen by 128 * 3 / 4 = 96.
      EXPECT_NEAR(px(s.w / 4, s.h * 3 / 4, 1), 64 + 96, 6);
      EXPECT_NEAR(px(s.w / 4, s.h / 2, 2), 128, 4);
      EXPECT_EQ(dir_entries(), std::vector<std::string>{"PICT0001.JPG"}) << "no temporary file left";
    }
  }
}

// A picture with detail everywhere (noise on ramps), the same on every run.
std::string noisy_picture() {
  std::string p(kW * kH * 3 / 2, '\0');
  // State of a xorshift generator. The seed is fixed to make the picture repeatable, and it must
  // not be 0, because the shifts and XORs would then give 0 for ever.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < p.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Maps a chroma byte to a luma position so that the ramps span the smaller planes as well.
    // Byte 960 of U opens its second row: 960 * 2 = 1920 gives column 0 of row 1. The modulo makes
    // V start over like U.
    const std::size_t at = i < kW * kH ? i : (i - kW * kH) % (kW / 2 * (kH / 2)) * 2;
    // The largest sum is 159 + 59 + 31 = 249, so the sample never wraps around in its byte.
    p[i] = static_cast<char>((at % kW) * 160 / kW + (at / kW) * 60 / kH + (x & 31));
  }
  return p;
}

// FNV-1a of the quantised DCT coefficients of every component: what the
// scaled samples became, independent of how libjpeg lays out the file.
std::uint64_t coefficient_hash(const std::string& bytes) {
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  // The error manager has to be in place before jpeg_create_decompress, which already reports its
  // own errors through it.
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::uint64_t h = 1469598103934665603ULL;
  if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) {
    // Gives the stored coefficients without an inverse DCT, so no decoder rounding enters the
    // hash. The arrays belong to the decompressor and must be read before jpeg_finish_decompress.
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&c);
    for (int ci = 0; ci < c.num_components; ++ci) {
      const jpeg_component_info& comp = c.comp_info[ci];
      for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
        // Fetches one row of blocks at a time, read-only; the pointer is asked for again for every
        // row because a virtual array need not be in memory as a whole.
        JBLOCKARRAY blocks = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), coefs[ci], row, 1, FALSE);
        for (JDIMENSION b = 0; b < comp.width_in_blocks; ++b)
          for (int k = 0; k < DCTSIZE2; ++k) {
            // The unsigned type gives negative coefficients a fixed bit pattern: -1 becomes 0xffff
            // and is hashed as two 0xff bytes, low byte first on any host.
            const auto v = static_cast<std::uint16_t>(blocks[0][b][k]);
            for (int byte = 0; byte < 2; ++byte) {
              h ^= (v >> (8 * byte)) & 0xff;
              h *= 1099511628211ULL;
            }
          }
      }
    }
    jpeg_finish_decompress(&c);
  }
  jpeg_destroy_decompress(&c);
  return h;
}

// The scaler's output, sample for sample, as it was when these hashes were
// taken: a faster scaler must give the same pictures.
TEST_F(Imgfinish, ScaledSamplesUnchanged) {
  // Replaces the smooth picture of SetUp, whose flat areas would hide many changes in the scaler.
  ASSERT_TRUE(write_file(root_.path("/tmp/out_420p.yuv"), noisy_picture()));
  struct Case {
    int w, h, method;
    std::uint64_t hash;
  } cases[] = {
      {640, 360, 1, 0x395ec2ae068299fcULL},   {1920, 1080, 1, 0xd13f9361925d5728ULL},
      {8064, 4536, 1, 0xabd81ff6dd9a2818ULL}, {1280, 720, 0, 0x638fe1b26e67c350ULL},
      {3001, 1999, 2, 0x438e912952701e28ULL}, {7, 5, 1, 0x2e7c3bbe935d3202ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " method " << c.method);
    const std::string out = out_dir_ + "/H.JPG";
    // Quality 100 brings the quantisation steps down to 1, so small differences in the samples
    // still reach the coefficients.
    ASSERT_EQ(run({out, std::to_string(c.w), std::to_string(c.h), "100", std::to_string(c.method)}), 0)
        << read_file(log_);
    EXPECT_EQ(coefficient_hash(read_file(out)), c.hash) << std::hex << coefficient_hash(read_file(out));
  }
}

TEST_F(Imgfinish, QualityHonoured) {
  std::size_t last = 0;
  for (int q : {10, 50, 90, 100}) {
    const std::string out = out_dir_ + "/Q.JPG";
    ASSERT_EQ(run({out, "640", "360", std::to_string(q), "1"}), 0);
    std::string bytes = read_file(out);
    // Each file must be larger than the one before, so the list of qualities has to stay in
    // ascending order.
    EXPECT_GT(bytes.size(), last) << "quality " << q;
    last = bytes.size();
    // The luminance table's first entry follows libjpeg's quality scaling.
    jpeg_decompress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_EQ(jpeg_read_header(&c, TRUE), JPEG_HEADER_OK);
    // The standard table starts with 16. Quality 10 gives scale 500 and entry 80, 50 gives 100 and
    // 16, 90 gives 20 and 3, and 100 gives 0, which is raised to 1.
    const int scale = q < 50 ? 5000 / q : 200 - q * 2;
    const int want = std::max(1, std::min(255, (16 * scale + 50) / 100));
    EXPECT_EQ(c.quant_tbl_ptrs[0]->quantval[0], want) << "quality " << q;
    jpeg_destroy_decompress(&c);
  }
}

TEST_F(Imgfinish, LoadCacheNeedsNoInput) {
  // SetUp has written the input, so it is removed to show that neither call opens it.
  std::remove(root_.path("/tmp/out_420p.yuv").c_str());
  EXPECT_EQ(run({"load-cache"}), 0);
  EXPECT_EQ(run({"--help"}), 0);
  // This is the output of the --help run alone, as run() deletes the log first.
  EXPECT_NE(read_file(log_).find("1 Lanczos"), std::string::npos);
}

TEST_F(Imgfinish, BadArgumentsAndInput) {
  const std::string out = out_dir_ + "/PICT0002.JPG";
  const std::string good = test_picture();
  // The rows about arguments come with a good input, so that nothing but the arguments can cause
  // the failure. `reason` is a piece of the expected line, not all of it.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;  // "-" : no input file
    const char* reason;
  } cases[] = {
      {"no arguments", {}, good, "expected OUTPUT"},
      {"one too many", {out, "640", "360", "90", "1", "x"}, good, "expected OUTPUT"},
      {"width 0", {out, "0", "360", "90", "1"}, good, "width and height"},
      {"width too large", {out, "16385", "360", "90", "1"}, good, "width and height"},
      {"height not a number", {out, "640", "36O", "90", "1"}, good, "width and height"},
      {"negative height", {out, "640", "-360", "90", "1"}, good, "width and height"},
      {"quality 0", {out, "640", "360", "0", "1"}, good, "quality"},
      {"quality 101", {out, "640", "360", "101", "1"}, good, "quality"},
      {"method 3", {out, "640", "360", "90", "3"}, good, "method"},
      {"empty method", {out, "640", "360", "90", ""}, good, "method"},
      {"output is a folder name", {out_dir_ + "/", "640", "360", "90", "1"}, good, "output file name"},
      {"no input", {out, "640", "360", "90", "1"}, "-", "cannot open"},
      {"empty input", {out, "640", "360", "90", "1"}, "", "is 0 bytes"},
      {"short input", {out, "640", "360", "90", "1"}, good.substr(0, good.size() - 1), "expected 3110400"},
      {"long input", {out, "640", "360", "90", "1"}, good + "x", "expected 3110400"},
      {"output folder missing", {out_dir_ + "/nope/PICT0002.JPG", "640", "360", "90", "1"}, good, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the "-" row would find the input of the row before it.
    std::remove(root_.path("/tmp/out_420p.yuv").c_str());
    if (c.input != "-") {
      ASSERT_TRUE(write_file(root_.path("/tmp/out_420p.yuv"), c.input));
    }
    EXPECT_NE(run(c.args), 0);
    std::string err = read_file(log_);
    // run() also gives a non-zero value for a crash, so the reason in the log is what shows an
    // orderly refusal.
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(err.rfind("imgfinish: ", 0), 0u) << err;
    EXPECT_TRUE(dir_entries().empty()) << "no output and no temporary file";
  }
}

TEST_F(Imgfinish, FailedRunKeepsEarlierFile) {
  const std::string out = out_dir_ + "/PICT0003.JPG";
  ASSERT_EQ(run({out, "640", "360", "90", "1"}), 0);
  const std::string before = read_file(out);
  ASSERT_TRUE(write_file(root_.path("/tmp/out_420p.yuv"), "short"));
  EXPECT_NE(run({out, "640", "360", "90", "1"}), 0);
  EXPECT_EQ(read_file(out), before) << "a failed run does not touch an existing file";
}

// A photo that does not fit the simulated card's partition fails as a full
// card's write does: no output and no temporary left, the earlier file kept.
TEST_F(Imgfinish, FullCardPartitionLeavesNoFile) {
  const std::string out = out_dir_ + "/PICT0004.JPG";
  ASSERT_EQ(run({out, "640", "360", "90", "1"}), 0);
  const std::string before = read_file(out);
  char real[PATH_MAX];
  // The capacity entry names the card folder by its resolved path, followed by a number of bytes.
  ASSERT_NE(realpath(root_.path("/sdcard/primary").c_str(), real), nullptr);
  const std::string card = root_.path("/card");
  const auto with_capacity = [&](std::size_t bytes) {
    return write_file(card + "/space", std::string(real) + " " + std::to_string(bytes) + "\n");
  };
  // Room for the photo already there and 1000 bytes more.
  ASSERT_TRUE(with_capacity(before.size() + 1000));
  const std::string next = out_dir_ + "/PICT0005.JPG";
  // The same picture and settings give a second photo as large as the first, which is more than
  // the 1000 bytes left.
  EXPECT_EQ(run({next, "640", "360", "90", "1"}, {"SIM_CARD_DIR=" + card}), 1);
  EXPECT_NE(read_file(log_).find("No space left on device"), std::string::npos) << read_file(log_);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"PICT0004.JPG"});
  // Writing over the first photo needs room as well: the old file stays whole until the new one is
  // complete, so its bytes still count.
  EXPECT_EQ(run({out, "640", "360", "90", "1"}, {"SIM_CARD_DIR=" + card}), 1);
  EXPECT_EQ(read_file(out), before);
  // With room for both it is written.
  ASSERT_TRUE(with_capacity(4 * before.size()));
  EXPECT_EQ(run({next, "640", "360", "90", "1"}, {"SIM_CARD_DIR=" + card}), 0);
  EXPECT_GT(read_file(next).size(), 1000u);
}

}  // namespace
