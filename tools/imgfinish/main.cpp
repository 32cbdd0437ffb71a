// imgfinish OUTPUT WIDTH HEIGHT QUALITY METHOD: the JPEG encoder of the
// photo finishing (see imgfinish.h and --help).
#include <cstdio>
#include <string>

#include "platform/devroot.h"
#include "tools/imgfinish/imgfinish.h"

int main(int argc, char** argv) {
  imgfinish::Options opt;
  std::string err;
  switch (imgfinish::parse_args(argc, argv, &opt, &err)) {
    case imgfinish::PARSE_LOAD_CACHE: return 0;
    case imgfinish::PARSE_HELP: std::fputs(imgfinish::usage(), stdout); return 0;
    case imgfinish::PARSE_ERROR: std::fprintf(stderr, "imgfinish: %s\n", err.c_str()); return 2;
    default: break;
  }
  if (platform::require_device_root("imgfinish") != 0) return 1;
  const std::string input = platform::path(imgfinish::kInputPath);
  if (imgfinish::run(opt, input.c_str(), imgfinish::kInputWidth, imgfinish::kInputHeight, &err) != 0) {
    std::fprintf(stderr, "imgfinish: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
