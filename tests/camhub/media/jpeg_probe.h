// Width and height of a JPEG file as libjpeg reads its header, and its
// pixels as YCbCr, for the media tests.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "tests/support/test_support.h"

inline std::pair<int, int> jpeg_size(const std::string& path) {
  std::string bytes = testsupport::read_file(path);
  if (bytes.size() < 4) return {0, 0};
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::pair<int, int> wh{0, 0};
  if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) wh = {static_cast<int>(c.image_width), static_cast<int>(c.image_height)};
  jpeg_destroy_decompress(&c);
  return wh;
}

// True when the JPEG file decodes to its last line without a warning (a
// file cut short decodes with "premature end of data").
inline bool jpeg_decodes(const std::string& path) {
  std::string bytes = testsupport::read_file(path);
  if (bytes.size() < 4) return false;
  struct Err {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    int warnings = 0;
  } err;
  jpeg_decompress_struct c;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr ci) { std::longjmp(reinterpret_cast<Err*>(ci->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr ci, int level) {
    if (level < 0) ++reinterpret_cast<Err*>(ci->err)->warnings;
  };
  jpeg_create_decompress(&c);
  bool ok = false;
  if (setjmp(err.jump) == 0) {
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && jpeg_start_decompress(&c)) {
      std::string row(static_cast<std::size_t>(c.output_width) * static_cast<std::size_t>(c.output_components), '\0');
      JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
      while (c.output_scanline < c.output_height) jpeg_read_scanlines(&c, &r, 1);
      jpeg_finish_decompress(&c);
      ok = err.warnings == 0;
    }
  }
  jpeg_destroy_decompress(&c);
  return ok;
}

// The file's pixels as YCbCr, 3 bytes a pixel, rows of `width`; empty when
// the file is missing or no JPEG.
struct JpegPixels {
  int width = 0, height = 0, components = 0;
  std::vector<unsigned char> ycc;
  int at(int x, int y, int c) const { return ycc[(static_cast<std::size_t>(y) * width + x) * 3 + c]; }
};

inline JpegPixels jpeg_ycc_of(const std::string& bytes) {
  JpegPixels px;
  if (bytes.size() < 4) return px;
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) {
    c.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&c);
    px.width = static_cast<int>(c.output_width);
    px.height = static_cast<int>(c.output_height);
    px.components = c.output_components;
    px.ycc.resize(static_cast<std::size_t>(px.width) * px.height * 3);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = px.ycc.data() + static_cast<std::size_t>(c.output_scanline) * px.width * 3;
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
  }
  jpeg_destroy_decompress(&c);
  return px;
}

inline JpegPixels jpeg_ycc(const std::string& path) { return jpeg_ycc_of(testsupport::read_file(path)); }
