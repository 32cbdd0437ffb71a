// scripts/run-sim (run as its own program: python3, through its header) as
// the system tests run it: with this build's programs,
// in a world the test chooses, bounded in real time.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace systest {

struct RunSim {
  int status = -1;  // run-sim's exit status; -1 when it did not end by itself
  std::string output;
};

// run-sim ARGS --build BUILD --world WORLD, its output to `out_file`.
// Without the test's DEVICE_ROOT: run-sim names the world itself.
inline RunSim run_sim(const std::vector<std::string>& args, const std::string& world, const std::string& out_file,
                      int limit_s) {
  std::vector<std::string> argv = {"env", "-u", "DEVICE_ROOT", testsupport::source_path("scripts/run-sim")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--build", testsupport::build_path(""), "--world", world});
  testsupport::Child c;
  EXPECT_TRUE(c.start(argv, {}, out_file));
  const int st = c.wait(std::chrono::seconds(limit_s));
  RunSim r;
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  r.output = testsupport::read_file(out_file);
  return r;
}

// The boot tag "tovi NAME" of the world's ISP, as bootkeep --get prints it
// (its output through `out_file`).
inline std::string boot_tag(const std::string& world, const std::string& name, const std::string& out_file) {
  testsupport::write_file(out_file, "");
  testsupport::Child c;
  c.start({testsupport::build_path("tools/bootkeep/bootkeep"), "--get", "tovi", name}, {"DEVICE_ROOT=" + world + "/isp"},
          out_file);
  c.wait(std::chrono::seconds(30));
  return testsupport::read_file(out_file);
}

}  // namespace systest
