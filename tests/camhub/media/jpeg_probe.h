// Width and height of a JPEG file as libjpeg reads its header, for the media
// tests; {0, 0} when the file is missing or no JPEG.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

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
