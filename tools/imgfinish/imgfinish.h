// imgfinish: turns the stamped photo (planar YUV 4:2:0) into a JPEG of a
// given size and quality. The picture is scaled and encoded in strips of 16
// rows, so memory stays a few rows of the output whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace imgfinish {

constexpr int kInputWidth = 1920;
constexpr int kInputHeight = 1080;
constexpr int kMaxSide = 16384;
constexpr const char* kInputPath = "/tmp/out_420p.yuv";

enum Method : int {
  METHOD_BILINEAR = 0,  // triangle filter, 2 taps
  METHOD_LANCZOS = 1,   // Lanczos, 3 lobes
  METHOD_BICUBIC = 2,   // Catmull-Rom cubic
};

struct Options {
  std::string out;
  int width = 0, height = 0, quality = 0, method = 0;
};

enum ParseResult : int { PARSE_RUN = 0, PARSE_LOAD_CACHE = 1, PARSE_HELP = 2, PARSE_ERROR = -1 };

// argv as main gets it: "<output> <width> <height> <quality> <method>",
// "load-cache" or "--help". On PARSE_ERROR `err` holds the one-line reason.
int parse_args(int argc, const char* const* argv, Options* opt, std::string* err);

// Encodes the planar 4:2:0 picture `in` (in_w x in_h, exactly
// in_w*in_h + 2*(in_w/2)*(in_h/2) bytes) into `out`. 0, or -1 with `err`.
int encode(const Options& opt, const std::uint8_t* in, std::size_t size, int in_w, int in_h, std::FILE* out,
           std::string* err);

// The whole run: reads the input file (host path), writes opt.out through a
// temporary name in the same folder and renames it on success; on failure
// no output file is left. 0, or -1 with `err`.
int run(const Options& opt, const char* input_path, int in_w, int in_h, std::string* err);

// Text of --help.
const char* usage();

}  // namespace imgfinish
