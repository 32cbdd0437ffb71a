// cardsim's command line does what it is asked or fails with a line: a
// word it does not know is never taken for another.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/card/card_world.h"
#include "tests/support/test_support.h"

namespace {

TEST(CardCli, RefusesWhatItCannotDo) {
  testsupport::CardWorld w;
  ASSERT_TRUE(w.ok);
  const std::string cardsim = testsupport::build_path("sim/card/cardsim");
  struct Row {
    std::vector<std::string> args;
    bool ok;
    const char* conf_line;  // a line the card's state then holds, or nullptr
  } rows[] = {
      {{"read-only", w.card, "maybe"}, false, "read_only=0"},
      {{"read-only", w.card, "on"}, true, "read_only=1"},
      {{"read-only", w.card, "off"}, true, "read_only=0"},
      {{"fault", w.card, "mount", "*", "x"}, false, nullptr},
      {{"fault", w.card, "mount", "*", "32", "once"}, false, nullptr},
      {{"fault", w.card, "mount", "*", "32"}, true, nullptr},
      {{"dirty", w.card, "9"}, false, nullptr},
      {{"fill", w.card + "/nothing", "1"}, false, nullptr},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {cardsim};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.args.back());
    const std::string log = w.world + "/cli.log";
    ::unlink(log.c_str());
    testsupport::Child c;
    ASSERT_TRUE(c.start(argv, {}, log));
    const int st = c.wait(std::chrono::seconds(30));
    EXPECT_EQ(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0, r.ok) << testsupport::read_file(log);
    if (!r.ok) {
      EXPECT_FALSE(testsupport::read_file(log).empty());
    }
    if (r.conf_line != nullptr) {
      EXPECT_NE(testsupport::read_file(w.card + "/conf").find(r.conf_line), std::string::npos);
    }
  }
}

}  // namespace
