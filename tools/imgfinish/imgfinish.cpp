#include "tools/imgfinish/imgfinish.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "platform/fsinfo.h"

namespace imgfinish {

namespace {

// ------------------------------------------------------------ arguments

bool parse_int(const char* s, int lo, int hi, int* v) {
  // Six digits at most keep n within 999999, so the sum below cannot overflow. Leading zeros count
  // towards the six, and signs and spaces are refused.
  if (s == nullptr || *s == '\0' || std::strlen(s) > 6) return false;
  int n = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  if (n < lo || n > hi) return false;
  *v = n;
  return true;
}

// ------------------------------------------------------------ resampling

constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;
// A normalised weight stays within about one (the filters peak at 1), so it
// fits the 16 bits of the vertical filter's products.
static_assert(kWeightOne * 3 / 2 <= INT16_MAX, "weights must fit 16 bits");

// Weight of a sample at distance x from the centre, with x already divided by the scale. The
// filters are symmetric, hence the fabs. Lanczos and bicubic go negative further out, so filtered
// sums can fall below 0 or rise above 255 and need clamp8.
double filter(int method, double x) {
  x = std::fabs(x);
  switch (method) {
    case METHOD_LANCZOS: {
      // At zero the formula below would divide 0 by 0; its limit there is 1.
      if (x < 1e-9) return 1.0;
      if (x >= 3.0) return 0.0;
      const double px = M_PI * x;
      return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    }
    case METHOD_BICUBIC:
      if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
      // At x = 1.5 this gives -0.0625 and the branch above gives 0.5625 at 0.5, so a point midway
      // between samples gets two of each, summing to 1.
      if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
      return 0.0;
    default: return x < 1.0 ? 1.0 - x : 0.0;
  }
}

double radius(int method) { return method == METHOD_LANCZOS ? 3.0 : method == METHOD_BICUBIC ? 2.0 : 1.0; }

// For each output position, `n` input indices (clamped to the picture), the
// first of them unclamped, and their weights in fixed point, summing to
// kWeightOne.
struct Taps {
  int n = 0;
  std::vector<int> index;
  std::vector<int> first;
  std::vector<std::int32_t> weight;
};

Taps make_taps(int in, int out, int method) {
  Taps t;
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = radius(method) * scale;
  t.n = static_cast<int>(std::ceil(support * 2.0)) + 1;
  t.index.resize(static_cast<std::size_t>(out) * t.n);
  t.weight.resize(static_cast<std::size_t>(out) * t.n);
  t.first.resize(static_cast<std::size_t>(out));
  std::vector<double> w(t.n);
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * ratio - 0.5;
    const int first = static_cast<int>(std::floor(center - support)) + 1;
    t.first[static_cast<std::size_t>(i)] = first;
    double sum = 0.0;
    for (int k = 0; k < t.n; ++k) {
      w[k] = filter(method, (first + k - center) / scale);
      sum += w[k];
    }
    if (sum == 0.0) sum = 1.0;
    std::int32_t total = 0;
    int biggest = 0;
    for (int k = 0; k < t.n; ++k) {
      const std::size_t at = static_cast<std::size_t>(i) * t.n + k;
      t.index[at] = std::clamp(first + k, 0, in - 1);
      t.weight[at] = static_cast<std::int32_t>(std::lround(w[k] / sum * kWeightOne));
      total += t.weight[at];
      if (t.weight[at] > t.weight[static_cast<std::size_t>(i) * t.n + biggest]) biggest = k;
    }
    t.weight[static_cast<std::size_t>(i) * t.n + biggest] += kWeightOne - total;
  }
  return t;
}

inline std::uint8_t clamp8(std::int32_t v) {
  // Adding half a unit before the shift rounds to nearest; a plain shift would round down and
  // darken the picture slightly.
  v = (v + (kWeightOne >> 1)) >> kWeightBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One row filtered across: output x sums the N samples from line[first[x]]
// on. N known at compile time unrolls the taps.
template <int N>
void across_taps(const std::uint8_t* __restrict line, const int* __restrict first, const std::int32_t* __restrict wt,
                 int n, int w, std::uint8_t* __restrict dst) {
  const int taps = N > 0 ? N : n;
  for (int x = 0; x < w; ++x, wt += taps) {
    const std::uint8_t* p = line + first[x];
    std::int32_t sum = 0;
    for (int k = 0; k < taps; ++k) sum += wt[k] * p[k];
    dst[x] = clamp8(sum);
  }
}

// One plane scaled row by row: rows of the input are scaled across into a
// small ring on demand, and each output row is filtered down from the ring.
class PlaneScaler {
 public:
  PlaneScaler(const std::uint8_t* src, int in_w, int in_h, int out_w, int out_h, int method)
      : src_(src), in_w_(in_w), out_w_(out_w),
        h_(make_taps(in_w, out_w, method)), v_(make_taps(in_h, out_h, method)) {
    // The input row with its edge samples repeated `h_.n` times each side,
    // so that every tap reads the clamped sample without an index table.
    pad_ = h_.n;
    line_.resize(static_cast<std::size_t>(in_w) + 2 * pad_);
    for (int& f : h_.first) f += pad_;
    slots_ = v_.n + 1;
    ring_.resize(static_cast<std::size_t>(slots_) * out_w);
    ring_row_.assign(slots_, -1);
    acc_.resize(out_w);
  }

  // Output row y into `dst` (out_w samples).
  // The width and the pointers are locals marked unaliased, so the stores
  // do not make the compiler reload them and the loops vectorise.
  void row(int y, std::uint8_t* dst) {
    const int w = out_w_;
    std::int32_t* __restrict a = acc_.data();
    std::fill(a, a + w, 0);
    const std::size_t base = static_cast<std::size_t>(y) * v_.n;
    for (int k = 0; k < v_.n; ++k) {
      // A weight fits 16 bits (|w| <= kWeightOne + rounding): the products
      // are 16 by 16 bits, which vectorise without 32-bit multiplies.
      const std::int16_t wt = static_cast<std::int16_t>(v_.weight[base + k]);
      if (wt == 0) continue;
      const std::uint8_t* __restrict r = across(v_.index[base + k]);
      for (int x = 0; x < w; ++x) a[x] += static_cast<std::int16_t>(r[x]) * wt;
    }
    std::uint8_t* __restrict d = dst;
    for (int x = 0; x < w; ++x) d[x] = clamp8(a[x]);
  }

 private:
  const std::uint8_t* across(int r) {
    const int slot = r % slots_;
    std::uint8_t* dst = ring_.data() + static_cast<std::size_t>(slot) * out_w_;
    if (ring_row_[slot] == r) return dst;
    ring_row_[slot] = r;
    const std::uint8_t* s = src_ + static_cast<std::size_t>(r) * in_w_;
    std::uint8_t* line = line_.data();
    std::memset(line, s[0], pad_);
    std::memcpy(line + pad_, s, in_w_);
    std::memset(line + pad_ + in_w_, s[in_w_ - 1], pad_);
    const int* first = h_.first.data();
    const std::int32_t* wt = h_.weight.data();
    switch (h_.n) {  // the counts of enlarging with each method
      case 3: across_taps<3>(line, first, wt, 3, out_w_, dst); break;
      case 5: across_taps<5>(line, first, wt, 5, out_w_, dst); break;
      case 7: across_taps<7>(line, first, wt, 7, out_w_, dst); break;
      default: across_taps<0>(line, first, wt, h_.n, out_w_, dst); break;
    }
    return dst;
  }

  const std::uint8_t* src_;
  int in_w_, out_w_;
  Taps h_, v_;
  int pad_ = 0;
  std::vector<std::uint8_t> line_;
  int slots_ = 0;
  std::vector<std::uint8_t> ring_;
  std::vector<int> ring_row_;
  std::vector<std::int32_t> acc_;
};

// ------------------------------------------------------------ JPEG

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to mgr, which on_jpeg_error casts to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which would end the process. libjpeg does not
// expect this call to return, hence the jump to encode_strips after saving the message.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// The strip buffers of one encoding; kept outside the function that uses
// setjmp so that a jump skips no destructor.
struct Strip {
  int width = 0, height = 0, cw = 0, ch = 0;
  int ystride = 0, cstride = 0;
  std::vector<std::uint8_t> y, u, v;
  // These point into the vectors above, and planes points at these arrays, so a Strip must not be
  // copied or its vectors resized once encode has linked them.
  JSAMPROW yrows[16], urows[8], vrows[8];
  JSAMPARRAY planes[3];
};

// Output rows [y0, y0 + 16) of the three planes into the strip, the last row
// and column repeated to fill it out.
void fill_strip(Strip& s, PlaneScaler& ys, PlaneScaler& us, PlaneScaler& vs, int y0) {
  for (int i = 0; i < 16; ++i) {
    const int y = y0 + i;
    if (y < s.height) {
      ys.row(y, s.yrows[i]);
      std::fill(s.yrows[i] + s.width, s.yrows[i] + s.ystride, s.yrows[i][s.width - 1]);
    } else {
      // i is above 0 here, because the caller keeps y0 below the height. At height 1080 the last
      // strip starts at 1072: eight real rows, then eight copies of row 1079.
      std::memcpy(s.yrows[i], s.yrows[i - 1], s.ystride);
    }
  }
  for (int i = 0; i < 8; ++i) {
    const int y = y0 / 2 + i;
    JSAMPROW rows[2] = {s.urows[i], s.vrows[i]};
    PlaneScaler* sc[2] = {&us, &vs};
    for (int p = 0; p < 2; ++p) {
      if (y < s.ch) {
        sc[p]->row(y, rows[p]);
        // Padding with the edge sample rather than leftover data avoids a false edge in the last
        // JPEG block, which would show as ringing.
        std::fill(rows[p] + s.cw, rows[p] + s.cstride, rows[p][s.cw - 1]);
      } else {
        std::memcpy(rows[p], (p == 0 ? s.urows : s.vrows)[i - 1], s.cstride);  // i > 0: row y0/2 exists
      }
    }
  }
}

int encode_strips(jpeg_compress_struct* cinfo, JpegError* jerr, Strip* s, PlaneScaler* ys, PlaneScaler* us,
                  PlaneScaler* vs, int quality, std::FILE* out) {
  // Any libjpeg error after this point lands here with a nonzero value. The function declares no
  // object with a destructor, so the jump skips no cleanup.
  if (setjmp(jerr->jump) != 0) {
    jpeg_destroy_compress(cinfo);
    return -1;
  }
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, out);
  cinfo->image_width = static_cast<JDIMENSION>(s->width);
  cinfo->image_height = static_cast<JDIMENSION>(s->height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_YCbCr;
  // Reads in_color_space, so that has to be set first, and it resets the parameters, so sampling
  // factors, raw mode and quality come after it.
  jpeg_set_defaults(cinfo);
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
  // The planes are already YCbCr and subsampled, so libjpeg must skip its own colour conversion
  // and downsampling; it then expects them in exactly the 2x2 layout declared above.
  cinfo->raw_data_in = TRUE;
  // TRUE limits the quantiser values to 8 bits, which baseline JPEG requires even at the lowest
  // qualities.
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  for (int y0 = 0; y0 < s->height; y0 += 16) {
    fill_strip(*s, *ys, *us, *vs, y0);
    // Sixteen rows are one full row of 2x2-sampled blocks, the unit raw mode takes, so the last
    // strip is passed whole even if the picture ends inside it.
    jpeg_write_raw_data(cinfo, s->planes, 16);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return 0;
}

// "a.jpg" gives ".", "/a.jpg" gives "/" and "/tmp/a.jpg" gives "/tmp", so the result can always be
// followed by a slash and a name.
std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* usage() {
  return "usage: imgfinish OUTPUT WIDTH HEIGHT QUALITY METHOD\n"
         "       imgfinish load-cache\n"
         "Reads the planar YUV 4:2:0 1920x1080 picture /tmp/out_420p.yuv, scales it to\n"
         "WIDTH x HEIGHT (1 to 16384 each) and writes a baseline JPEG (4:2:0) of\n"
         "QUALITY 1 to 100 to OUTPUT, through a temporary file in OUTPUT's folder.\n"
         "METHOD: 0 bilinear (triangle filter), 1 Lanczos (3 lobes), 2 bicubic (Catmull-Rom).\n"
         "load-cache only loads the program and exits 0. Exit 0 on success, 1 on any\n"
         "failure (the reason on one line of standard error, no output file), 2 on bad arguments.\n";
}

// Fills opt completely only for PARSE_RUN; after PARSE_ERROR some fields may already be set and
// err holds the reason.
int parse_args(int argc, const char* const* argv, Options* opt, std::string* err) {
  if (argc == 2 && std::strcmp(argv[1], "load-cache") == 0) return PARSE_LOAD_CACHE;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return PARSE_HELP;
  if (argc != 6) {
    *err = "expected OUTPUT WIDTH HEIGHT QUALITY METHOD (try --help)";
    return PARSE_ERROR;
  }
  opt->out = argv[1];
  // Names that can only mean a folder are refused before any work starts.
  if (opt->out.empty() || opt->out.back() == '/' || base_of(opt->out) == "." || base_of(opt->out) == "..") {
    *err = "bad output file name";
    return PARSE_ERROR;
  }
  if (!parse_int(argv[2], 1, kMaxSide, &opt->width) || !parse_int(argv[3], 1, kMaxSide, &opt->height)) {
    *err = "width and height must be whole numbers from 1 to 16384";
    return PARSE_ERROR;
  }
  if (!parse_int(argv[4], 1, 100, &opt->quality)) {
    *err = "quality must be a whole number from 1 to 100";
    return PARSE_ERROR;
  }
  if (!parse_int(argv[5], 0, 2, &opt->method)) {
    *err = "method must be 0, 1 or 2";
    return PARSE_ERROR;
  }
  return PARSE_RUN;
}

int encode(const Options& opt, const std::uint8_t* in, std::size_t size, int in_w, int in_h, std::FILE* out,
           std::string* err) {
  // An input side below 2 would leave the chroma planes empty, since they are half as large,
  // rounded down.
  if (in_w < 2 || in_h < 2 || opt.width < 1 || opt.height < 1 || opt.width > kMaxSide || opt.height > kMaxSide ||
      opt.quality < 1 || opt.quality > 100 || opt.method < 0 || opt.method > 2) {
    *err = "bad picture or output geometry";
    return -1;
  }
  const std::size_t luma = static_cast<std::size_t>(in_w) * in_h;
  const std::size_t chroma = static_cast<std::size_t>(in_w / 2) * (in_h / 2);
  // The plane pointers below are computed from these sizes, so a mismatch would read past the
  // buffer. For 1920x1080 it is 2073600 + 2 * 518400 = 3110400 bytes.
  if (size != luma + 2 * chroma) {
    *err = "input is " + std::to_string(size) + " bytes, a " + std::to_string(in_w) + "x" + std::to_string(in_h) +
           " 4:2:0 picture is " + std::to_string(luma + 2 * chroma);
    return -1;
  }
  Strip s;
  s.width = opt.width;
  s.height = opt.height;
  // Output chroma rounds up, as JPEG expects for odd sizes: width 101 gives cw 51, ystride 112 and
  // cstride 64.
  s.cw = (opt.width + 1) / 2;
  s.ch = (opt.height + 1) / 2;
  s.ystride = (s.width + 15) / 16 * 16;
  s.cstride = (s.cw + 15) / 16 * 16;
  s.y.resize(static_cast<std::size_t>(s.ystride) * 16);
  s.u.resize(static_cast<std::size_t>(s.cstride) * 8);
  s.v.resize(static_cast<std::size_t>(s.cstride) * 8);
  for (int i = 0; i < 16; ++i) s.yrows[i] = s.y.data() + static_cast<std::size_t>(i) * s.ystride;
  for (int i = 0; i < 8; ++i) {
    s.urows[i] = s.u.data() + static_cast<std::size_t>(i) * s.cstride;
    s.vrows[i] = s.v.data() + static_cast<std::size_t>(i) * s.cstride;
  }
  s.planes[0] = s.yrows;
  s.planes[1] = s.urows;
  s.planes[2] = s.vrows;
  PlaneScaler ys(in, in_w, in_h, s.width, s.height, opt.method);
  PlaneScaler us(in + luma, in_w / 2, in_h / 2, s.cw, s.ch, opt.method);
  PlaneScaler vs(in + luma + chroma, in_w / 2, in_h / 2, s.cw, s.ch, opt.method);
  jpeg_compress_struct cinfo;
  JpegError jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  // Comes after jpeg_std_error, which fills in every handler and would overwrite this one.
  jerr.mgr.error_exit = on_jpeg_error;
  jerr.text[0] = '\0';
  if (encode_strips(&cinfo, &jerr, &s, &ys, &us, &vs, opt.quality, out) != 0) {
    *err = std::string("JPEG encoding failed: ") + jerr.text;
    return -1;
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    *err = std::string("write failed: ") + std::strerror(errno);
    return -1;
  }
  return 0;
}

int run(const Options& opt, const char* input_path, int in_w, int in_h, std::string* err) {
  int fd = ::open(input_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::string("cannot open ") + input_path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = std::string(input_path) + " is not a regular file";
    ::close(fd);
    return -1;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // The same formula as in encode, applied early so that a wrong input is refused before it is
  // mapped or a temporary file is created.
  const std::size_t want = static_cast<std::size_t>(in_w) * in_h + 2 * static_cast<std::size_t>(in_w / 2) * (in_h / 2);
  if (size != want) {
    *err = std::string(input_path) + " is " + std::to_string(size) + " bytes, expected " + std::to_string(want);
    ::close(fd);
    return -1;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *err = std::string("cannot map ") + input_path + ": " + std::strerror(errno);
    return -1;
  }
  madvise(map, size, MADV_SEQUENTIAL);

  // In the output's own folder, so the rename stays within one file system and replaces the target
  // in a single step.
  std::string tmpl = dir_of(opt.out) + "/." + base_of(opt.out) + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int out_fd = mkostemp(name.data(), O_CLOEXEC);
  if (out_fd < 0) {
    *err = "cannot create a file beside " + opt.out + ": " + std::strerror(errno);
    munmap(map, size);
    return -1;
  }
  // The mask can only be read by setting it, so it is put back at once. mkostemp creates the file
  // as 0600; with a mask of 022 it becomes 0644, like an ordinarily created file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(out_fd, 0666 & ~mask);
  // From here the stream owns out_fd, and fclose closes it.
  std::FILE* out = fdopen(out_fd, "wb");
  if (out == nullptr) {
    *err = std::string("cannot open the output: ") + std::strerror(errno);
    ::close(out_fd);
    ::unlink(name.data());
    munmap(map, size);
    return -1;
  }
  int rc = encode(opt, static_cast<const std::uint8_t*>(map), size, in_w, in_h, out, err);
  munmap(map, size);
  // Synced before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (rc == 0 && fsync(fileno(out)) != 0) {
    *err = std::string("write failed: ") + std::strerror(errno);
    rc = -1;
  }
  // The stream is closed even after a failure, but its error is reported only if there was none
  // before, so the first reason is kept.
  if (std::fclose(out) != 0 && rc == 0) {
    *err = std::string("write failed: ") + std::strerror(errno);
    rc = -1;
  }
  if (rc == 0 && platform::fs_written_fits(name.data()) != 0) {
    *err = std::string("write failed: ") + std::strerror(errno);
    rc = -1;
  }
  // Until this succeeds, an existing file at the output path is untouched.
  if (rc == 0 && std::rename(name.data(), opt.out.c_str()) != 0) {
    *err = "cannot rename to " + opt.out + ": " + std::strerror(errno);
    rc = -1;
  }
  if (rc != 0) ::unlink(name.data());
  return rc;
}

}  // namespace imgfinish
