// A fleet of cameras against one cloud: scripts/run-fleet starts cloudsim,
// then several worlds at once (each a run-sim joined to that cloud with its
// own IMEI and queue prefix), watches that every world's processes keep to
// their world and checks the cloud's share of each camera. Checked here
// from what the fleet kept, and the checks themselves against a fleet laid
// out by hand with one crossing each.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "sim/cloud/certs.h"
#include "tests/camhub/control/camhub_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

using camhubtest::count;
using camhubtest::grep;
using camhubtest::lines_of;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

// Turns the status of wait into the program's exit code. A wait that returned -1 and a process
// ended by a signal both give -1, which no caller expects, so a comparison with 0 or 1 fails for
// them too.
int exit_code(int st) { return (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1; }

// The names directly inside `dir`, sorted because directory_iterator promises no order and callers
// compare whole lists. With the error_code overload a missing folder gives an empty list instead
// of an exception, so two missing folders compare equal; a caller that needs files there has to
// count them as well.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Processes whose environment names `folder` (SIM_WORLD, DEVICE_ROOT of a
// world laid out there).
std::vector<std::string> processes_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    // /proc also holds entries that are no process; only names made of digits are pids.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = read_file("/proc/" + pid + "/environ");
    // The "=" ties the match to the start of a variable's value, and the "/" keeps a folder
    // /x/fleet from matching /x/fleet2. A variable that holds the folder itself with nothing below
    // it does not match. The name from comm keeps its newline in the returned entry.
    if (env.find("=" + folder + "/") != std::string::npos) out.push_back(pid + " " + read_file("/proc/" + pid + "/comm"));
  }
  return out;
}

// Whether a started child runs `program` (until its exec it is the test's
// fork, with the test's environment).
bool runs_program(testsupport::Child& c, const std::string& program) {
  // comm ends in a newline, so the whole text is compared. The kernel keeps only 15 characters of
  // the name there; a longer `program` would never match and the wait would run its full 30 s.
  return testsupport::wait_until(
      [&] { return read_file("/proc/" + std::to_string(c.pid()) + "/comm") == program + "\n"; }, 30s);
}

TEST(Fleet, ThreeCamerasOneCloudEachUploadUnderItsOwnCamera) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "three worlds at once under TSan outlast the wakes' device-time bounds";
#endif
  testsupport::TempDeviceRoot root;
  const std::string fleet = root.path("/fleet");
  testsupport::Child run;
  // env -u takes both variables out of what run-fleet inherits, so that a root or queue prefix set
  // for the test itself cannot reach the worlds.
  ASSERT_TRUE(run.start({"env", "-u", "DEVICE_ROOT", "-u", "IPC_PREFIX",
                         testsupport::source_path("scripts/run-fleet"), "--cameras", "3", "--road", "detection-sync",
                         "--speed", "5", "--build", testsupport::build_path(""), "--dir", fleet},
                        {}, root.path("/run-fleet.out")));
  const int st = run.wait(600s);
  const std::string out = read_file(root.path("/run-fleet.out"));
  // Everything below reads what a finished fleet leaves behind, so a failed run stops here with
  // its output.
  ASSERT_EQ(exit_code(st), 0) << out;

  // The two files run in parallel: line i of cameras belongs with line i of imeis, and the loop
  // below pairs them by that index.
  const auto names = lines_of(read_file(fleet + "/cameras"));
  const auto imeis = lines_of(read_file(fleet + "/imeis"));
  ASSERT_EQ(names, (std::vector<std::string>{"cam01", "cam02", "cam03"}));
  // Asserted, not expected, because imeis[0], imeis[1] and the loop index into this list.
  ASSERT_EQ(imeis.size(), 3u);
  // A set drops duplicates: two cameras with the same IMEI would leave 2 here.
  EXPECT_EQ(std::set<std::string>(imeis.begin(), imeis.end()).size(), 3u);
  // The cloud knows these three cameras and no other.
  std::vector<std::string> sorted = imeis;
  // entries() returns sorted names, while the imeis file is in camera order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(entries(fleet + "/cloud/cameras"), sorted);
  std::set<std::string> prefixes;
  std::size_t uploads = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string world = fleet + "/" + names[i];
    const std::string share = fleet + "/cloud/cameras/" + imeis[i];
    SCOPED_TRACE(names[i] + " " + imeis[i]);
    // The table's row: this camera, its IMEI, passed, three uploads.
    EXPECT_EQ(grep(lines_of(out), names[i] + "   " + imeis[i] + "  passed  3 ").size(), 1u) << out;
    // Its Modem reported this IMEI: the token and document routes of the
    // cloud carry it, and its media password (derived from it) let the
    // Modem decrypt the photos into whole JPEGs.
    const auto requests = lines_of(read_file(share + "/requests.log"));
    EXPECT_EQ(grep(requests, "GET /camapi/v3/token/" + imeis[i] + " 200").size(), 1u);
    EXPECT_GE(grep(requests, "PUT /camapi/v3/camera/" + imeis[i] + " 200").size(), 1u);
    EXPECT_EQ(grep(requests, "PUT /upload/").size(), 3u);
    // Upload lines are logged without the camera, so the IMEI shows up on /camapi/ lines only. A
    // /camapi/ request of another camera in this share would raise the left count and not the
    // right one.
    EXPECT_EQ(grep(requests, "/camapi/").size(), grep(requests, imeis[i]).size());
    const std::string doc = read_file(share + "/documents/0001.json");
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "PICT000" + std::to_string(n) + ".JPG";
      EXPECT_NE(doc.find("\"" + name + "\""), std::string::npos) << doc;
      const std::string up = read_file(share + "/uploads/" + name);
      // rfind with position 0 can match at the start only, so this asks whether the file begins
      // with a JPEG's first bytes.
      EXPECT_EQ(up.rfind("\xFF\xD8\xFF", 0), 0u) << name;
      // Sent from its own card: the original there, the transmit copy gone.
      EXPECT_TRUE(testsupport::file_exists(world + "/card/p1/DCIM/100DSCIM/" + name)) << name;
      EXPECT_FALSE(testsupport::file_exists(world + "/card/p1/TRANSMIT/" + name)) << name;
    }
    // Counts every file of the share, not just the three names checked above; a fourth upload
    // would show in the total after the loop.
    uploads += entries(share + "/uploads").size();
    // The world's own view of the cloud is its camera's share.
    EXPECT_EQ(entries(world + "/cloud/uploads"), entries(share + "/uploads"));
    // Collected to be counted after the loop: a queue prefix used by two worlds would leave fewer
    // than 3 entries in the set.
    prefixes.insert(read_file(world + "/ipc_prefix"));
    EXPECT_NE(read_file(world + "/modem/var/sim/modem.state").find("imei=" + imeis[i] + "\n"), std::string::npos);
  }
  // 3 cameras with 3 photos each; the cloud's common log must show the same 9 a few lines below.
  EXPECT_EQ(uploads, 9u);
  EXPECT_EQ(prefixes.size(), 3u);
  // Every upload that reached the cloud was one of a camera's.
  EXPECT_EQ(grep(lines_of(read_file(fleet + "/cloud/requests.log")), "PUT /upload/").size(), 9u);
  // The watch found nothing and nothing of the fleet runs any more.
  EXPECT_EQ(read_file(fleet + "/isolation.log"), "");
  // run-fleet has been waited for by now, so a process still found here is one it left running.
  EXPECT_EQ(processes_in(fleet), std::vector<std::string>{});
  EXPECT_NE(out.find("fleet: 3 of 3 cameras passed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("isolation watch: 0 findings ("), std::string::npos) << out;
  // The first camera's certificate tried the second's topics and the
  // wildcards while the fleet ran, and was refused each time.
  const std::string crossed = read_file(fleet + "/crossings.log");
  // Six attempts by the first camera: the space after the IMEI ends the match there. The next two
  // lines check that one of them was aimed at the second camera and that none got through.
  EXPECT_EQ(count(crossed, "refused: camera-" + imeis[0] + " "), 6) << crossed;
  EXPECT_EQ(count(crossed, "publishes to up/production/" + imeis[1]), 1) << crossed;
  EXPECT_EQ(count(crossed, "CROSSED"), 0) << crossed;
  EXPECT_NE(out.find("crossings: 6 of 6 refused ("), std::string::npos) << out;
  // The cloud's memory, asked before it stopped.
  EXPECT_EQ(grep(lines_of(out), "cloud memory: peak ").size(), 1u) << out;
  EXPECT_EQ(out.find("cloud memory: peak ?"), std::string::npos) << out;
}

// One cloud, two cameras: each camera's requests, documents and uploads are
// kept under its IMEI as well as in the flat folders, the upload endpoints
// a camera gets name it, and a command asked of one camera reaches only it.
TEST(FleetCloud, KeepsEachCamerasShare) {
  testsupport::TempDeviceRoot root;
  const std::string cloud = root.path("/cloud");
  testsupport::Child sim;
  ASSERT_TRUE(sim.start({testsupport::build_path("sim/cloud/cloudsim"), "--dir", cloud}, {"SIM_WORLD=" + cloud},
                        root.path("/cloudsim.log")));
  // Both files must be there before going on: the port is read right below, and simctl is pointed
  // at the control path.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::file_exists(cloud + "/port") && testsupport::file_exists(cloud + "/control"); }, 60s));
  // Going through stoi and to_string strips the line end of the port file, which would otherwise
  // land in the middle of every URL built from `base`.
  const std::string base = "https://127.0.0.1:" + std::to_string(std::stoi(read_file(cloud + "/port")));
  int calls = 0;
  // One request to the cloud, returning what curl printed. curl checks the server against the
  // cloud's own ca.crt. Without -f it exits with 0 on an HTTP error status too, so the expectation
  // below covers the transfer only; the callers check the reply's text or the files kept.
  auto curl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "--cacert", cloud + "/ca.crt", "-H", "Authorization: Bearer test-token-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A numbered output file for each call, so that a later request does not overwrite the output
    // of an earlier one.
    const std::string out = root.path("/curl" + std::to_string(++calls) + ".out");
    testsupport::Child c;
    c.start(argv, {}, out);
    EXPECT_EQ(exit_code(c.wait(60s)), 0) << read_file(out);
    return read_file(out);
  };
  auto ctl = [&](const std::string& words) {
    testsupport::Child c;
    c.start({testsupport::build_path("sim/common/simctl"), cloud + "/control", words}, {}, root.path("/ctl.out"));
    EXPECT_EQ(exit_code(c.wait(60s)), 0) << read_file(root.path("/ctl.out"));
  };
  const std::string a = "352099002000012", b = "352099002000020";
  // Has to come before the documents: the command travels in the reply to a camera's document, and
  // each camera sends just one here.
  ctl("command takePhoto " + a);
  // Both cameras announce the same file name, so that only the camera named in the upload path can
  // tell the two photos apart.
  const std::string doc = R"({"uploads":[{"name":"PICT0001.JPG"}]})";
  const std::string reply_a = curl({"-X", "PUT", "--data", doc, base + "/camapi/v3/camera/" + a});
  const std::string reply_b = curl({"-X", "PUT", "--data", doc, base + "/camapi/v3/camera/" + b});
  // The reply's JSON writes each slash as a backslash and a slash; "\\/" in the source is those
  // two characters.
  EXPECT_NE(reply_a.find("\"path\":\"\\/upload\\/PICT0001.JPG?camera=" + a + "\""), std::string::npos) << reply_a;
  EXPECT_NE(reply_b.find("\"path\":\"\\/upload\\/PICT0001.JPG?camera=" + b + "\""), std::string::npos) << reply_b;
  EXPECT_NE(reply_a.find("\"takePhoto\":{\"execute\":true}"), std::string::npos) << reply_a;
  EXPECT_EQ(reply_b.find("takePhoto"), std::string::npos) << reply_b;
  // Different contents under one upload name: a mix-up of the two shares, or one upload
  // overwriting the other, shows when the files are read back.
  write_file(root.path("/a.jpg"), "photo of a");
  write_file(root.path("/b.jpg"), "photo of b");
  // The order matters for the flat folder, where both uploads have the same path: a goes first, so
  // b's photo is the one expected to remain.
  curl({"-X", "PUT", "--data-binary", "@" + root.path("/a.jpg"), base + "/upload/PICT0001.JPG?camera=" + a});
  curl({"-X", "PUT", "--data-binary", "@" + root.path("/b.jpg"), base + "/upload/PICT0001.JPG?camera=" + b});
  // Not a camera's name: kept in the flat folder only.
  curl({"-X", "PUT", "--data-binary", "@" + root.path("/b.jpg"), base + "/upload/PICT0002.JPG?camera=.."});
  // The cloud is stopped before its folders are compared, so that nothing is still being written
  // to them.
  sim.stop();
  EXPECT_EQ(read_file(cloud + "/cameras/" + a + "/uploads/PICT0001.JPG"), "photo of a");
  EXPECT_EQ(read_file(cloud + "/cameras/" + b + "/uploads/PICT0001.JPG"), "photo of b");
  EXPECT_EQ(read_file(cloud + "/uploads/PICT0001.JPG"), "photo of b");  // the flat folder: the last one
  EXPECT_EQ(read_file(cloud + "/uploads/PICT0002.JPG"), "photo of b");
  EXPECT_EQ(entries(cloud + "/cameras"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(read_file(cloud + "/cameras/" + a + "/documents/0001.json"), doc + "\n");
  EXPECT_EQ(read_file(cloud + "/cameras/" + b + "/documents/0001.json"), doc + "\n");
  // The flat folder numbers the documents of all cameras together, so b's is 0002 there, while
  // each camera's share starts at 0001.
  EXPECT_EQ(read_file(cloud + "/documents/0002.json"), doc + "\n");
  // Compared as a whole, which also fixes the order and shows that b's requests and the PICT0002
  // upload are not in a's log. The upload is logged without its "?camera=" part.
  EXPECT_EQ(read_file(cloud + "/cameras/" + a + "/requests.log"),
            "PUT /camapi/v3/camera/" + a + " 200\nPUT /upload/PICT0001.JPG 200\n");
  // 2 documents and 3 uploads make 5; the command given through the control path is not a request
  // and adds no line.
  EXPECT_EQ(lines_of(read_file(cloud + "/requests.log")).size(), 5u);
}

// A fleet of two laid out by hand as run-fleet leaves it, each case with one
// crossing that the end checks must find.
class FleetChecks : public ::testing::Test {
 protected:
  // Lays out a fleet that passes the report. The tests below call it again for each case, and they
  // must remove the folder first: the cloud's requests.log is appended to, so a second call on the
  // same folder would leave 4 uploads there instead of 2.
  void SetUp() override {
    fleet_ = root_.path("/fleet");
    write_file(fleet_ + "/cameras", "cam01\ncam02\n");
    write_file(fleet_ + "/imeis", std::string(kImei1) + "\n" + kImei2 + "\n");
    write_file(fleet_ + "/statuses", "0\n0\n");
    // A camera's name and a number for the watch; 0 instead of 9 makes the report say that the
    // watch never saw a process of that world.
    write_file(fleet_ + "/watched", "cam01 9\ncam02 9\n");
    write_file(fleet_ + "/isolation.log", "");
    write_file(fleet_ + "/cloud-memory", "peak_kb 9000\nrss_kb 8000\n");
    std::string crossed = std::string("camera ") + kImei1 + " into camera " + kImei2 + "\n";
    for (const char* t : {"publishes to up/production/B", "publishes to down/production/B", "subscribes to down/production/B",
                          "subscribes to down/production/#", "subscribes to up/production/+", "subscribes to #"}) {
      std::string row = t;
      // A row ending in B stands for the second camera's topic: "publishes to up/production/B"
      // becomes "publishes to up/production/352099002000020". The wildcard rows end in # or + and
      // stay as they are.
      if (row.back() == 'B') row = row.substr(0, row.size() - 1) + kImei2;
      crossed += std::string("refused: camera-") + kImei1 + " " + row + "\n";
    }
    // The probe's own exit status closes the log. Cases below look for exactly "status 0" to
    // change it.
    write_file(fleet_ + "/crossings.log", crossed + "status 0\n");
    for (int i = 1; i <= 2; ++i) {
      const std::string world = fleet_ + "/cam0" + std::to_string(i);
      const std::string imei = i == 1 ? kImei1 : kImei2;
      write_file(world + "/real-time", "1.0 s\n");
      // POSIX queue names are shared by the whole machine, so the pid keeps two runs of this test
      // apart. TearDown and EachCrossingIsFound build the same name again and must change along
      // with it.
      write_file(world + "/ipc_prefix", "fleettest" + std::to_string(::getpid()) + "_" + std::to_string(i) + "_\n");
      write_file(world + "/run-sim.log", "== in the cloud: " + world + "/cloud/uploads\n");
      write_file(world + "/card/p1/DCIM/100DSCIM/PICT0001.JPG", "original");
      // A world may name itself and its own IMEI; this line makes the clean fleet fail if the
      // report took that for a crossing.
      write_file(world + "/isp/tmp/app.log", "a log of " + world + " and its IMEI " + imei + "\n");
      // A world's FIFO (the Modem's monitoring pipes), which no check may
      // block on.
      fs::create_directories(world + "/modem/tmp");
      // Opening a FIFO for reading blocks until a writer comes, and none ever does here. A check
      // that opened it plainly would run into the 60 s of report().
      mkfifo((world + "/modem/tmp/cell2mon").c_str(), 0600);
      // The explicit length covers 4 bytes of start, 6 of " jpeg " and 2 of end, so 12. The end
      // matters: one case below replaces the file with the first 4 bytes alone and expects it to
      // be called not whole.
      write_file(fleet_ + "/cloud/cameras/" + imei + "/uploads/PICT0001.JPG", std::string("\xFF\xD8\xFF\xE0 jpeg \xFF\xD9", 12));
      write_file(fleet_ + "/cloud/cameras/" + imei + "/requests.log", "PUT /upload/PICT0001.JPG 200\n");
      // Read and written back with one more line, so the common log holds one upload for each
      // camera after the loop.
      write_file(fleet_ + "/cloud/requests.log", read_file(fleet_ + "/cloud/requests.log") + "PUT /upload/PICT0001.JPG 200\n");
    }
  }
  // A message queue outlives the process that made it until it is unlinked. Most cases make none,
  // and mq_unlink then just fails, which is ignored.
  void TearDown() override {
    for (int i = 1; i <= 2; ++i)
      mq_unlink(("/fleettest" + std::to_string(::getpid()) + "_" + std::to_string(i) + "_camhub_queue").c_str());
  }
  // The report's exit status and output.
  std::pair<int, std::string> report() {
    testsupport::Child c;
    // The road is passed because the report's expectations depend on it: these cameras are judged
    // as ones that synchronised and so must have uploads.
    c.start({"/usr/bin/python3", testsupport::source_path("scripts/fleet-check"), "report", fleet_, fleet_ + "/cloud",
             "detection-sync"},
            {}, root_.path("/report.out"));
    return {exit_code(c.wait(60s)), read_file(root_.path("/report.out"))};
  }
  // The expected findings in the tests below spell these two numbers out, so a change here has to
  // be made there too.
  static constexpr const char* kImei1 = "352099002000012";
  static constexpr const char* kImei2 = "352099002000020";
  testsupport::TempDeviceRoot root_;
  std::string fleet_;
};

// The baseline for the cases that follow: their exit status 1 says something only as long as the
// untouched layout gives 0.
TEST_F(FleetChecks, ACleanFleetPasses) {
  auto [rc, out] = report();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("fleet: 2 of 2 cameras passed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("isolation watch: 0 findings (" + fleet_ + "/isolation.log)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("crossings: 6 of 6 refused (" + fleet_ + "/crossings.log)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cloud memory: peak 9000 kB, at the end 8000 kB\n"), std::string::npos) << out;
}

// Each case makes its change to a freshly laid out fleet, so that the exit status 1 and the
// finding come from that change alone. A new case needs a change and a piece of the text the
// report must print for it.
TEST_F(FleetChecks, EachCrossingIsFound) {
  struct Case {
    const char* what;
    std::function<void(const std::string& fleet)> cross;
    const char* finding;  // a line of the report
  };
  // cam01's prefix from SetUp followed by camhub_queue, the name that TearDown unlinks.
  const std::string q1 = "/fleettest" + std::to_string(::getpid()) + "_1_camhub_queue";
  const std::vector<Case> cases = {
      {"a run-sim failed", [](const std::string& f) { write_file(f + "/statuses", "0\n1\n"); },
       "run-sim ended with 1"},
      {"a file names another camera's IMEI",
       [](const std::string& f) { write_file(f + "/cam01/modem/etc/conf.json", std::string("{\"imei\":\"") + kImei2 + "\"}"); },
       "names IMEI 352099002000020"},
      {"a file names another world",
       [](const std::string& f) { write_file(f + "/cam02/logs/mcu.log", "opened " + f + "/cam01/isp/dev/ttyS1\n"); },
       "names cam01"},
      {"an upload not sent from its card",
       [](const std::string& f) { write_file(f + "/cloud/cameras/" + kImei2 + "/uploads/PICT0009.JPG", "\xFF\xD8\xFF\xFF\xD9"); },
       "upload PICT0009.JPG is not a sent photo of its card"},
      {"an upload still in TRANSMIT",
       [](const std::string& f) { write_file(f + "/cam01/card/p1/TRANSMIT/PICT0001.JPG", "copy"); },
       "upload PICT0001.JPG is not a sent photo of its card"},
      {"an upload cut short",
       [](const std::string& f) { write_file(f + "/cloud/cameras/" + kImei1 + "/uploads/PICT0001.JPG", "\xFF\xD8\xFF\xE0"); },
       "upload PICT0001.JPG is not a whole JPEG"},
      {"a synced camera without uploads",
       [](const std::string& f) { fs::remove_all(f + "/cloud/cameras/" + kImei2 + "/uploads"); }, "no upload under its camera"},
      {"an upload without its camera",
       [](const std::string& f) {
         // One more line in the common log and no file in a share: the log then has 3 uploads and
         // the two cameras still have 2, the figures the finding names.
         write_file(f + "/cloud/requests.log", read_file(f + "/cloud/requests.log") + "PUT /upload/PICT0002.JPG 200\n");
       },
       "3 uploads reached the cloud, 2 of them under a camera of the fleet"},
      {"a camera outside the fleet",
       [](const std::string& f) { write_file(f + "/cloud/cameras/352099001761481/requests.log", ""); },
       "the cloud keeps a camera 352099001761481 outside the fleet"},
      {"two worlds with one queue prefix",
       [](const std::string& f) { write_file(f + "/cam02/ipc_prefix", read_file(f + "/cam01/ipc_prefix")); },
       "shared with another world"},
      {"a queue left behind",
       [q1](const std::string&) {
         // Given attributes must have both values above zero or mq_open fails; one short message
         // is enough, since only the queue's existence counts.
         mq_attr a{};
         a.mq_maxmsg = 1;
         a.mq_msgsize = 32;
         mqd_t q = mq_open(q1.c_str(), O_CREAT | O_RDWR, 0600, &a);
         ASSERT_NE(q, (mqd_t)-1);
         // Closing gives up the descriptor only. The queue itself stays for the report to find,
         // until TearDown unlinks it before the next case.
         mq_close(q);
       },
       "_camhub_queue left behind"},
      {"a world the watch never saw", [](const std::string& f) { write_file(f + "/watched", "cam01 9\ncam02 0\n"); },
       "the watch never saw a process of this world"},
      {"a finding of the watch", [](const std::string& f) {
         write_file(f + "/isolation.log", "process 1 (x) of " + f + "/cam02 has " + f + "/cam01/isp/tmp/app.log open\n");
       },
       "/cam01/isp/tmp/app.log open"},
      {"a crossing that got through",
       [](const std::string& f) {
         std::string log = read_file(f + "/crossings.log");
         const std::string row = std::string("refused: camera-") + kImei1 + " subscribes to #\n";
         // The row must be spelled as SetUp writes it: if find misses, replace throws
         // std::out_of_range and the test ends there.
         log.replace(log.find(row), row.size(), std::string("CROSSED: camera-") + kImei1 + " subscribes to #\n");
         log.replace(log.find("status 0"), 8, "status 1");
         write_file(f + "/crossings.log", log);
       },
       "fleet: crossing not refused: camera-352099002000012 subscribes to #"},
      {"a crossing heard", [](const std::string& f) {
         // The six refusals and "status 0" stay as they were, so the report has to fail on the
         // added line itself.
         write_file(f + "/crossings.log", read_file(f + "/crossings.log") + "CROSSED: camera-352099002000012 heard "
                                                                             "up/production/352099002000020\n");
       },
       "fleet: crossing: CROSSED: camera-352099002000012 heard up/production/352099002000020"},
      {"a probe that failed", [](const std::string& f) {
         std::string log = read_file(f + "/crossings.log");
         // All six rows still say refused; only the probe's status differs, and that alone must
         // fail the fleet.
         log.replace(log.find("status 0"), 8, "status 2");
         write_file(f + "/crossings.log", log);
       },
       "fleet: the crossings' probe ended with 2"},
      {"crossings never probed",
       [](const std::string& f) { write_file(f + "/crossings.log", std::string("camera ") + kImei1 + " into camera " + kImei2 + "\n"); },
       "fleet: the deliberate crossings were not probed"},
      {"a finding of the watch, counted", [](const std::string& f) {
         write_file(f + "/isolation.log", "process 1 (x) of " + f + "/cam02 has " + f + "/cam01/card open\n");
       },
       "isolation watch: 1 finding ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest has already run SetUp once, so the first case also begins by clearing up. The queue
    // lies outside the fleet folder, and remove_all would not take it away; hence TearDown as
    // well.
    TearDown();
    fs::remove_all(fleet_);
    SetUp();
    c.cross(fleet_);
    auto [rc, out] = report();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(c.finding), std::string::npos) << out;
  }
}

// The crossings' probe against the fleet's cloud: a broker with the
// world's ACL refuses every crossing; a broker started open lets the
// publishes through and delivers the cloud's message to the wildcards, and
// the fleet fails.
TEST_F(FleetChecks, TheCrossingsCatchAnOpenBroker) {
  // The same probe runs against both brokers. The second pass shows that the refusals of the first
  // come from the ACL and not from a probe that could not reach its topics anyway.
  for (bool acl : {true, false}) {
    SCOPED_TRACE(acl ? "the world's ACL" : "an open broker");
    TearDown();
    fs::remove_all(fleet_);
    SetUp();
    // SetUp's handwritten log already has six refusals; it goes, so that the rows counted below
    // can only be the probe's.
    fs::remove(fleet_ + "/crossings.log");
    const std::string cloud = fleet_ + "/cloud";
    std::string why;
    for (const char* imei : {kImei1, kImei2})
      ASSERT_TRUE(simcloud::make_client_cert(cloud, std::string("camera-") + imei, &why)) << why;
    testsupport::Broker broker;
    ASSERT_TRUE(broker.start(cloud, acl)) << read_file(cloud + "/mosquitto.out");
    // The port is known once the broker runs, and the probe's arguments are folders only, so the
    // port is left in the cloud's folder.
    write_file(cloud + "/mqtt_port", std::to_string(broker.port()) + "\n");
    testsupport::Child probe;
    ASSERT_TRUE(probe.start({"/usr/bin/python3", testsupport::source_path("scripts/fleet-check"), "cross", fleet_, cloud,
                             testsupport::build_path("")},
                            {}, root_.path("/cross.out")));
    const int st = probe.wait(120s);
    broker.stop();
    const std::string log = read_file(fleet_ + "/crossings.log");
    EXPECT_EQ(exit_code(st), acl ? 0 : 1) << log << read_file(root_.path("/cross.out"));
    // All or nothing: with the ACL each of the six attempts is refused, on the open broker not a
    // single one.
    EXPECT_EQ(count(log, "refused: camera-"), acl ? 6 : 0) << log;
    // The cloud's message below the other camera's topic, which the
    // wildcards brought.
    EXPECT_EQ(count(log, "CROSSED: camera-352099002000012 heard down/production/352099002000020/crossing"), acl ? 0 : 1)
        << log;
    EXPECT_EQ(count(log, "CROSSED: camera-352099002000012 publishes to up/production/352099002000020"), acl ? 0 : 1)
        << log;
    EXPECT_EQ(count(log, "CROSSED: camera-352099002000012 publishes to down/production/352099002000020"), acl ? 0 : 1)
        << log;
    // The rest of the fleet is still SetUp's clean layout, so the report's result follows from the
    // probe's log alone.
    auto [rc, out] = report();
    EXPECT_EQ(rc, acl ? 0 : 1) << out;
    EXPECT_NE(out.find(acl ? "crossings: 6 of 6 refused" : "crossings: 0 of 6 refused"), std::string::npos) << out;
  }
}

TEST_F(FleetChecks, AProcessLeftIsFound) {
  testsupport::Child left;
  // The variable makes this sleep a process of cam02, though it has nothing else to do with that
  // world.
  ASSERT_TRUE(left.start({"sleep", "30"}, {"SIM_WORLD=" + fleet_ + "/cam02"}));
  // Before its exec the child still shows the test's own environment, without SIM_WORLD, and the
  // report could miss it.
  ASSERT_TRUE(runs_program(left, "sleep"));
  auto [rc, out] = report();
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("process " + std::to_string(left.pid()) + " (sleep 30) of " + fleet_ + "/cam02 still runs"),
            std::string::npos)
      << out;
}

// The watch sees a world's process holding another world's file or the
// cloud's share of another camera, and one with another world's queue
// prefix; what a world may read of the cloud is no finding.
TEST_F(FleetChecks, TheWatchSeesProcessesLeavingTheirWorld) {
  // Gives the cloud a file outside the cameras' shares, for the holder further down that reads
  // what a world may read.
  write_file(fleet_ + "/cloud/port", "1\n");
  testsupport::Child watch;
  ASSERT_TRUE(watch.start({"/usr/bin/python3", testsupport::source_path("scripts/fleet-check"), "watch", fleet_,
                           fleet_ + "/cloud"},
                          {}, root_.path("/watch.out")));
  const std::string prefix1 = lines_of(read_file(fleet_ + "/cam01/ipc_prefix"))[0];
  const std::string prefix2 = lines_of(read_file(fleet_ + "/cam02/ipc_prefix"))[0];
  testsupport::Child own, cloud, other, share, queue;
  auto hold = [&](testsupport::Child& c, const std::string& world, const std::string& prefix, const std::string& file) {
    // bash opens the file, passed as $0, on descriptor 3 and then becomes sleep within the same
    // process. The descriptor stays open and the pid stays c.pid(), so once runs_program sees
    // "sleep" the file is already held.
    ASSERT_TRUE(c.start({"bash", "-c", "exec 3<\"$0\"; exec sleep 30", file},
                        {"SIM_WORLD=" + fleet_ + "/" + world, "IPC_PREFIX=" + prefix}));
    ASSERT_TRUE(runs_program(c, "sleep"));
  };
  for (testsupport::Child* c : {&watch}) ASSERT_TRUE(runs_program(*c, "python3"));
  // The first two holders are allowed: a world's own file, and a file of the cloud that belongs to
  // no camera. The next three each cross one border.
  hold(own, "cam01", prefix1, fleet_ + "/cam01/isp/tmp/app.log");
  hold(cloud, "cam01", prefix1, fleet_ + "/cloud/port");
  // cam01's process with the share of the second IMEI, which is cam02's.
  hold(share, "cam01", prefix1, fleet_ + "/cloud/cameras/" + kImei2 + "/requests.log");
  hold(other, "cam02", prefix2, fleet_ + "/cam01/card/p1/DCIM/100DSCIM/PICT0001.JPG");
  // The file is cam02's own, so the only thing wrong with this process is cam01's queue prefix.
  hold(queue, "cam02", prefix1, fleet_ + "/cam02/isp/tmp/app.log");
  const std::string out = root_.path("/watch.out");
  EXPECT_TRUE(testsupport::wait_until([&] { return lines_of(read_file(out)).size() >= 3; }, 60s)) << read_file(out);
  // One more round of the watch for anything it should not say.
  std::this_thread::sleep_for(1s);
  watch.stop();
  const auto found = lines_of(read_file(out));
  auto says = [&](const std::string& what) { return grep(found, what).size(); };
  // Five holders, two of them allowed, leave three lines. The count is taken after a further
  // round, so it also shows that a finding is not printed again while its process lives on.
  EXPECT_EQ(found.size(), 3u) << read_file(out);
  // The space after the pid keeps 123 from matching a line about 1234.
  EXPECT_EQ(says("process " + std::to_string(share.pid()) + " "), 1u);
  EXPECT_EQ(says("has " + fleet_ + "/cloud/cameras/" + kImei2 + "/requests.log open"), 1u);
  EXPECT_EQ(says("process " + std::to_string(other.pid()) + " "), 1u);
  EXPECT_EQ(says("of " + fleet_ + "/cam02 has " + fleet_ + "/cam01/card/p1/DCIM/100DSCIM/PICT0001.JPG open"), 1u);
  EXPECT_EQ(says("process " + std::to_string(queue.pid()) + " "), 1u);
  EXPECT_EQ(says("has the queue prefix " + prefix1 + ", not " + prefix2), 1u);
  EXPECT_EQ(says("process " + std::to_string(own.pid()) + " "), 0u);
  EXPECT_EQ(says("process " + std::to_string(cloud.pid()) + " "), 0u);
}

}  // namespace
