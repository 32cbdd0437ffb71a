/*
 * Drives the simulated serial wire between ISP and Modem, first as a Relay run in a thread of the
 * test, then as the wire program, and last the control socket's server by itself. A test sets its
 * fault rules, puts bytes into one pseudo-terminal end and gets what the relay let through at the
 * other, with separate counters for a2b and b2a. Rules at a fixed offset must come before the
 * bytes, as offsets count what has already passed that way. The counters move in the relay's
 * thread, so tests wait for them to settle before comparing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "platform/pty.h"
#include "sim/common/control.h"
#include "sim/wire/relay.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::TempDeviceRoot;

// Raw mode matters: otherwise the terminal layer could echo, translate line ends and hold input
// back until a line is complete. A failed open returns an invalid descriptor for the caller to
// check.
platform::UniqueFd open_end(const std::string& link) {
  platform::UniqueFd fd(::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fd.valid()) platform::make_raw(fd.get());
  return fd;
}

// A short write counts as a failure. ASSERT leaves only this helper, so the calling test still
// goes on.
void put(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// Reads until `n` bytes came or `ms` passed.
Bytes get(int fd, std::size_t n, int ms = 5000) {
  Bytes out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[256];
    // Takes no more than was asked for, so surplus bytes stay for the next get(), by which the
    // tests notice them.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// A relay running in a thread of the test, both ends opened.
struct RelayFixture {
  TempDeviceRoot dr;
  simwire::Relay relay;
  std::thread th;
  platform::UniqueFd a, b;

  explicit RelayFixture(std::uint64_t seed = 1)
      : relay(simwire::RelayOptions{dr.root() + "/isp/dev/ttyS0", dr.root() + "/modem/dev/ttyHS0", seed}) {
    // If open() fails, no thread starts and both ends stay invalid, which a test can check. It
    // comes before the rest because it makes the two links that open_end() follows.
    if (relay.open() != 0) return;
    th = std::thread([this] { relay.run(); });
    a = open_end(dr.root() + "/isp/dev/ttyS0");
    b = open_end(dr.root() + "/modem/dev/ttyHS0");
  }
  ~RelayFixture() {
    // The thread uses this object, so run() must have returned before the members go; destroying a
    // std::thread that is still joinable would also terminate the program.
    relay.stop();
    if (th.joinable()) th.join();
  }
  bool cmd(const std::string& line) {
    std::string out;
    return relay.command(simctl::split_words(line), out);
  }
};

// Steps of 7 modulo 256: 01, 08, 0F and so on. As 7 is odd, a value comes back only after 256
// bytes, so a lost or shifted byte shows in a comparison.
Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(Wire, CarriesBytesBothWaysUnchanged) {
  RelayFixture f;
  ASSERT_TRUE(f.a.valid());
  ASSERT_TRUE(f.b.valid());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  put(f.a.get(), all);
  EXPECT_EQ(get(f.b.get(), 256), all);
  put(f.b.get(), Bytes{0xDE, 0x01, 0xAD});
  EXPECT_EQ(get(f.a.get(), 3), (Bytes{0xDE, 0x01, 0xAD}));
  EXPECT_EQ(f.relay.stats(simwire::kAtoB).out, 256u);
}

TEST(Wire, ScriptedFaultsHitTheirOffsets) {
  // Offsets start at 0. Dropping 3 at 2 takes 0F 16 1D; corrupt XORs the byte with its mask, 01
  // with 255 giving FE; insert puts DE AD ahead of the byte at 7, which is 32. A delay changes
  // when bytes come, not which.
  struct Case {
    const char* rule;
    Bytes want;  // from seq(8) = 01 08 0F 16 1D 24 2B 32
  } cases[] = {
      {"at a2b 2 drop 3", {0x01, 0x08, 0x24, 0x2B, 0x32}},
      {"at a2b 0 corrupt 255", {0xFE, 0x08, 0x0F, 0x16, 0x1D, 0x24, 0x2B, 0x32}},
      {"at a2b 7 insert DEAD", {0x01, 0x08, 0x0F, 0x16, 0x1D, 0x24, 0x2B, 0xDE, 0xAD, 0x32}},
      {"at a2b +1 delay 10", {0x01, 0x08, 0x0F, 0x16, 0x1D, 0x24, 0x2B, 0x32}},
      {"at b2a 0 drop 8", {0x01, 0x08, 0x0F, 0x16, 0x1D, 0x24, 0x2B, 0x32}},  // other way: a2b untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    RelayFixture f;
    ASSERT_TRUE(f.cmd(c.rule));
    put(f.a.get(), seq(8));
    EXPECT_EQ(get(f.b.get(), c.want.size()), c.want);
    // The wanted bytes are already taken; 50 ms without another one shows that nothing follows
    // them.
    EXPECT_TRUE(get(f.b.get(), 1, 50).empty());
  }
}

TEST(Wire, RefusesBadCommands) {
  RelayFixture f;
  // What is refused: a rate above 1, an unknown direction, a fault that takes no rate, an offset
  // that is no number, a mask of 0, which would change nothing, an odd count of hex digits, an
  // unknown action or command, a missing value, a burst mean below 1, and a value too many.
  for (const char* bad : {"rate a2b drop 1.5", "rate sideways drop 0.1", "rate both delay 0.1", "at a2b x drop 1",
                          "at a2b 0 corrupt 0", "at a2b 0 insert ABC", "at a2b 0 explode 1", "frobnicate both",
                          "seed", "rate a2b burst 0.5", "rate a2b burst", "rate a2b burst 4 8"}) {
    EXPECT_FALSE(f.cmd(bad)) << bad;
  }
  put(f.a.get(), seq(4));
  ASSERT_EQ(get(f.b.get(), 4).size(), 4u);
  // Four bytes have passed, so the absolute offset 2 is behind, while "+0" means the next byte,
  // offset 4.
  EXPECT_FALSE(f.cmd("at a2b 2 drop 1"));  // already passed
  EXPECT_TRUE(f.cmd("at a2b +0 drop 1"));
}

TEST(Wire, RatesAreRepeatableForOneSeed) {
  auto run = [](std::uint64_t seed, simwire::DirStats& st) {
    RelayFixture f(seed);
    EXPECT_TRUE(f.cmd("rate a2b drop 0.2"));
    EXPECT_TRUE(f.cmd("rate a2b corrupt 0.2"));
    Bytes in = seq(2000);
    Bytes out;
    for (std::size_t off = 0; off < in.size(); off += 200) {
      put(f.a.get(), Bytes(in.begin() + off, in.begin() + off + 200));
      // Wait for what got through before the next chunk, so that nothing
      // is left in flight when the counters are read.
      EXPECT_TRUE(testsupport::wait_until(
          [&] { return f.relay.stats(simwire::kAtoB).in == off + 200; }, std::chrono::seconds(5)));
    }
    // Corruption keeps the number of bytes, so in equals out plus dropped once nothing is held
    // inside the relay. Only then does st.out tell how many bytes there are to get.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { auto s = f.relay.stats(simwire::kAtoB); return s.in == s.out + s.dropped; },
        std::chrono::seconds(5)));
    st = f.relay.stats(simwire::kAtoB);
    return get(f.b.get(), st.out);
  };
  simwire::DirStats s1, s2, s3;
  Bytes o1 = run(7, s1), o2 = run(7, s2), o3 = run(8, s3);
  EXPECT_EQ(o1, o2);
  EXPECT_NE(o1, o3);
  EXPECT_EQ(s1.in, 2000u);
  EXPECT_EQ(o1.size(), s1.out);
  // 20% of 2000: far from both 0 and all.
  EXPECT_GT(s1.dropped, 200u);
  EXPECT_LT(s1.dropped, 600u);
  EXPECT_GT(s1.corrupted, 200u);
  EXPECT_LT(s1.corrupted, 600u);
}

// Corrupts 10% of 20000 bytes with runs of the given mean length; returns
// the damaged bytes and the number of runs they form.
std::pair<std::size_t, std::size_t> corrupt_runs(const std::string& burst) {
  RelayFixture f(5);
  EXPECT_TRUE(f.cmd("rate a2b corrupt 0.1"));
  if (!burst.empty()) {
    EXPECT_TRUE(f.cmd("rate a2b burst " + burst));
  }
  Bytes in = seq(20000), out;
  for (std::size_t off = 0; off < in.size(); off += 500) {
    put(f.a.get(), Bytes(in.begin() + off, in.begin() + off + 500));
    // Reading each chunk back in full keeps out and in aligned by index, which the comparison
    // below needs; corruption adds and removes nothing.
    Bytes got = get(f.b.get(), 500);
    EXPECT_EQ(got.size(), 500u);
    out.insert(out.end(), got.begin(), got.end());
  }
  std::size_t damaged = 0, runs = 0;
  for (std::size_t i = 0; i < out.size() && i < in.size(); ++i) {
    if (out[i] == in[i]) continue;
    ++damaged;
    // A run begins at a damaged byte whose predecessor is intact. Damage at 4, 5, 6 and 9 gives 4
    // bytes in 2 runs; runs that touch count as one.
    if (i == 0 || out[i - 1] == in[i - 1]) ++runs;
  }
  EXPECT_EQ(damaged, f.relay.stats(simwire::kAtoB).corrupted);
  return {damaged, runs};
}

TEST(Wire, BurstsKeepTheShareOfDamagedBytes) {
  // Single faults at 10% still touch by chance: a run then averages 1 / (1 - 0.1) = 1.11 bytes,
  // hence the limit of 1.3. With bursts of 10 the same 2000 or so bytes form only about 200 runs,
  // so the mean may spread more widely.
  struct Case {
    const char* burst;
    double min_mean, max_mean;  // bytes per run
  } cases[] = {{"", 1.0, 1.3}, {"1", 1.0, 1.3}, {"10", 6.0, 15.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.burst);
    auto [damaged, runs] = corrupt_runs(c.burst);
    // 10% of 20000, within the spread of a few hundred runs.
    EXPECT_GT(damaged, 1200u);
    EXPECT_LT(damaged, 2800u);
    ASSERT_GT(runs, 0u);
    double mean = static_cast<double>(damaged) / static_cast<double>(runs);
    EXPECT_GE(mean, c.min_mean);
    EXPECT_LE(mean, c.max_mean);
  }
}

TEST(Wire, BurstOfDropsRemovesWholeRuns) {
  RelayFixture f(3);
  ASSERT_TRUE(f.cmd("rate a2b drop 0.2"));
  ASSERT_TRUE(f.cmd("rate a2b burst 20"));
  ASSERT_TRUE(f.cmd("clear a2b"));  // back to a clean wire, one byte at a time
  put(f.a.get(), seq(300));
  EXPECT_EQ(get(f.b.get(), 300), seq(300));
  ASSERT_TRUE(f.cmd("rate a2b drop 0.2"));
  ASSERT_TRUE(f.cmd("rate a2b burst 20"));
  put(f.a.get(), seq(5000));
  // The counters run on through "clear": the 300 clean bytes and 5000 more make 5300.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { auto s = f.relay.stats(simwire::kAtoB); return s.in == 5300 && s.in == s.out + s.dropped; },
      std::chrono::seconds(5)));
  auto st = f.relay.stats(simwire::kAtoB);
  // About 1000 drops are expected, but in only some 50 runs of 20, so the bounds are wide.
  EXPECT_GT(st.dropped, 500u);
  EXPECT_LT(st.dropped, 1600u);
  EXPECT_EQ(st.corrupted, 0u);
}

TEST(Wire, SplitHoldsTheRestBack) {
  RelayFixture f;
  ASSERT_TRUE(f.cmd("at a2b 3 split 3000"));
  put(f.a.get(), seq(6));
  Bytes first = get(f.b.get(), 3);
  ASSERT_EQ(first.size(), 3u);
  // The second part is due 3 s after the first; it is not there yet.
  pollfd p{f.b.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  Bytes rest = get(f.b.get(), 3, 10000);
  Bytes all = seq(6);
  EXPECT_EQ(rest, Bytes(all.begin() + 3, all.end()));
}

TEST(Wire, PauseHoldsAndResumeDelivers) {
  RelayFixture f;
  ASSERT_TRUE(f.cmd("pause b2a"));
  put(f.b.get(), seq(5));
  // The relay still takes bytes in while paused. Waiting for in == 5 shows that the silence
  // checked next is the relay holding them, not bytes yet to arrive.
  EXPECT_TRUE(testsupport::wait_until([&] { return f.relay.stats(simwire::kBtoA).in == 5; }, std::chrono::seconds(5)));
  EXPECT_TRUE(get(f.a.get(), 1, 100).empty());
  ASSERT_TRUE(f.cmd("resume b2a"));
  EXPECT_EQ(get(f.a.get(), 5), seq(5));
}

TEST(WireProgram, ControlSocketAndLinks) {
  TempDeviceRoot dr;
  std::string a = dr.root() + "/a/tty", b = dr.root() + "/b/tty", sock = dr.root() + "/wire.sock";
  testsupport::Child c;
  ASSERT_TRUE(c.start({testsupport::build_path("sim/wire/wire"), "--a", a, "--b", b, "--control", sock, "-c",
                       "at a2b 1 drop 1"},
                      {}, dr.root() + "/wire.log"));
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(sock); }, std::chrono::seconds(10)));
  platform::UniqueFd fa = open_end(a), fb = open_end(b);
  ASSERT_TRUE(fa.valid());
  ASSERT_TRUE(fb.valid());
  put(fa.get(), Bytes{1, 2, 3});
  // The rule given on the command line was in force before the first byte: offset 1 is the byte 2.
  EXPECT_EQ(get(fb.get(), 2), (Bytes{1, 3}));
  std::string out;
  ASSERT_EQ(simctl::request(sock, "stats a2b", out), 0);
  EXPECT_NE(out.find("a2b in=3 out=2 dropped=1"), std::string::npos) << out;
  EXPECT_EQ(simctl::request(sock, "rate a2b drop 7", out), 1);
  EXPECT_NE(out.find("usage"), std::string::npos);
  // The command-line client gives the same answers.
  int st = platform::shell_run(("'" + testsupport::build_path("sim/common/simctl") + "' '" + sock +
                                "' stats b2a >/dev/null")
                                   .c_str());
  EXPECT_TRUE(platform::exited_ok(st));
  c.signal(SIGTERM);
  int ws = c.wait(std::chrono::seconds(10));
  ASSERT_NE(ws, -1);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  // SIGTERM is an orderly end: exit code 0, and the link is removed.
  EXPECT_FALSE(testsupport::file_exists(a));
}

// The relay never replaces what is not its own: a link or socket path
// outside its world, or a file in its place, is refused and left alone.
TEST(WireProgram, RefusesPathsOutsideItsWorld) {
  TempDeviceRoot dr;
  // Shares the root's path as a prefix without lying inside it, so a check that ignored the path
  // separator would let it through.
  const std::string outside = dr.root() + "_outside";
  ASSERT_TRUE(testsupport::write_file(outside, "keep"));
  ASSERT_TRUE(testsupport::write_file(dr.path("/dev/ttyS0"), "keep"));
  ASSERT_TRUE(testsupport::write_file(dr.path("/wire.sock"), "keep"));
  const std::string wire = testsupport::build_path("sim/wire/wire");
  const std::string a = dr.path("/a/tty"), b = dr.path("/b/tty");
  struct Case {
    std::vector<std::string> argv;
    const char* says;
  } cases[] = {
      {{wire, "--a", outside, "--b", b}, "outside the world"},
      {{wire, "--a", a, "--b", dr.path("/dev/ttyS0")}, "other than a link"},
      {{wire, "--a", a, "--b", b, "--control", outside}, "outside the world"},
      {{wire, "--a", a, "--b", b, "--control", dr.path("/wire.sock")}, "other than a socket"},
      {{"env", "-u", "DEVICE_ROOT", "-u", "SIM_WORLD", wire, "--a", a, "--b", b}, "no world"},
  };
  for (const auto& k : cases) {
    const std::string log = dr.path("/wire.log");
    unlink(log.c_str());
    testsupport::Child c;
    ASSERT_TRUE(c.start(k.argv, {}, log));
    int st = c.wait(std::chrono::seconds(30));
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(testsupport::read_file(log).find(k.says), std::string::npos) << testsupport::read_file(log);
  }
  EXPECT_EQ(testsupport::read_file(outside), "keep");
  EXPECT_EQ(testsupport::read_file(dr.path("/dev/ttyS0")), "keep");
  EXPECT_EQ(testsupport::read_file(dr.path("/wire.sock")), "keep");
  unlink(outside.c_str());
}

}  // namespace

namespace {

// An old link of the relay's may point anywhere by now (its pty number
// taken by another program's terminal): it is replaced, its target never
// judged or touched.
TEST(WireProgram, ReplacesItsOldLinksWhereverTheyPoint) {
  TempDeviceRoot dr;
  const std::string outside = dr.root() + "_outside";
  ASSERT_TRUE(testsupport::write_file(outside, "keep"));
  const std::string a = dr.path("/a/tty"), b = dr.path("/b/tty"), sock = dr.path("/wire.sock");
  ASSERT_EQ(::mkdir(dr.path("/a").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), a.c_str()), 0);
  testsupport::Child c;
  ASSERT_TRUE(c.start({testsupport::build_path("sim/wire/wire"), "--a", a, "--b", b, "--control", sock}, {},
                      dr.path("/wire.log")));
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::file_exists(sock); }, std::chrono::seconds(20)))
      << testsupport::read_file(dr.path("/wire.log"));
  char target[256] = {};
  // readlink adds no terminator; one byte of the zeroed buffer is kept back for it.
  ASSERT_GT(::readlink(a.c_str(), target, sizeof target - 1), 0);
  EXPECT_NE(std::string(target), outside);
  c.signal(SIGTERM);
  EXPECT_NE(c.wait(std::chrono::seconds(10)), -1);
  EXPECT_EQ(testsupport::read_file(outside), "keep");
  unlink(outside.c_str());
}

}  // namespace

namespace {

// The control socket is owner-only whatever the process's umask, and the
// umask (shared by every thread) is never changed to get there.
TEST(ControlServer, SocketIsOwnerOnlyAndTheUmaskStays) {
  TempDeviceRoot dr;
  // With a umask of 0 nothing trims the mode, so the 0600 below can only come from the server
  // itself.
  const mode_t old = ::umask(0);
  simctl::ControlServer server;
  const std::string sock = dr.path("/ctl");
  ASSERT_EQ(server.start(sock, [](const std::vector<std::string>&, std::string&) { return true; }), 0);
  // umask() returns the mask it replaces: one call checks that it is still 0 and puts the old one
  // back.
  EXPECT_EQ(::umask(old), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out;
  EXPECT_EQ(simctl::request(sock, "anything", out), 0);
  server.stop();
  // Nothing left beside it: the private folder it was bound in is gone.
  if (DIR* d = ::opendir(dr.root().c_str())) {
    while (dirent* e = ::readdir(d)) EXPECT_NE(std::string(e->d_name).rfind("ctl", 0), 0u) << e->d_name;
    ::closedir(d);
  }
}

}  // namespace
