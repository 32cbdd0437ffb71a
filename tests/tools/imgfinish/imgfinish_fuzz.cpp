// Fuzz target: imgfinish's argument parsing and encoder. The first bytes
// are NUL-separated arguments, the rest a small 4:2:0 input picture whose
// geometry comes from the first two bytes of it; the output goes to a
// memory stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/imgfinish/imgfinish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"imgfinish"};
  size_t pos = 0;
  std::string cur;
  while (pos < size && words.size() < 8) {
    const char c = static_cast<char>(data[pos++]);
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
      if (pos < size && data[pos] == '\0') {
        ++pos;
        break;  // two NULs end the arguments
      }
    } else if (cur.size() < 32) {
      cur += c;
    }
  }
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  imgfinish::Options opt;
  std::string err;
  if (imgfinish::parse_args(static_cast<int>(words.size()), argv.data(), &opt, &err) != imgfinish::PARSE_RUN) return 0;
  if (size - pos < 2) return 0;
  const int in_w = 2 + data[pos] % 64, in_h = 2 + data[pos + 1] % 64;
  pos += 2;
  // Keep runs short: outputs up to 512 on a side.
  opt.width = 1 + opt.width % 512;
  opt.height = 1 + opt.height % 512;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) return 0;
  imgfinish::encode(opt, data + pos, size - pos, in_w, in_h, out, &err);
  std::fclose(out);
  std::free(buf);
  return 0;
}
