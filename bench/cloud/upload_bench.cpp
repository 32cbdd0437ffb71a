// Upload throughput of uplinkd's REST client (curlHelper_uploadFile) to
// cloudsim on loopback HTTPS, beside the curl program uploading the same
// files to the same server in the same run.
//
//   bench_cloud_upload BUILD_DIR [ROUNDS]
//
// Prints, per file size, MB/s of both, the ratio (goal >= 0.95) and the CPU
// time per MB of each.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "uplinkd/cloud/curl_helper.h"

// POSIX leaves this declaration to the program. Both the server and curl are started with it, so
// they inherit the DEVICE_ROOT that main sets beforehand.
extern char** environ;

namespace {

// User plus system time in seconds. RUSAGE_CHILDREN counts children that have been waited for, so
// the curl loop must reap each process before the second reading. cloudsim is reaped at the very
// end, which keeps its CPU time out of curl's figures.
double cpu_s(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns the child's pid, which the caller has to wait for, or -1 when it could not be started.
// The argv pointers lead into args, so args must live until posix_spawnp returns. With quiet,
// standard output goes to /dev/null while standard error stays visible.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_cloud_upload BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/cloudbench.XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string world = root + "/world";
  mkdir(world.c_str(), 0755);
  setenv("DEVICE_ROOT", root.c_str(), 1);
  pid_t cloud = spawn({std::string(argv[1]) + "/sim/cloud/cloudsim", "--world", world}, true);
  if (cloud < 0) return 1;
  std::string portFile = world + "/cloud/port";
  // Polls for up to 300 x 100 ms = 30 s. The port is not known in advance: the server writes it to
  // this file and the URLs are built from it.
  for (int i = 0; i < 300 && access(portFile.c_str(), R_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string port;
  std::ifstream(portFile) >> port;
  const std::string ca = world + "/cloud/ca.crt";
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/ssl").c_str(), 0755);
  mkdir((root + "/etc/ssl/certs").c_str(), 0755);
  std::ifstream src(ca, std::ios::binary);
  // The simulator's own CA certificate takes the place of the system bundle under the device root
  // before curlHelper_init runs. The curl program is given the same file through --cacert.
  std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt", std::ios::binary) << src.rdbuf();
  curlHelper_init(nullptr);

  std::printf("%-8s %12s %12s %7s %14s %14s\n", "size", "uplinkd MB/s", "curl MB/s", "ratio", "uplinkd cpu/MB", "curl cpu/MB");
  for (long size : {100L * 1000, 1000L * 1000, 20L * 1000 * 1000}) {
    const std::string file = root + "/f" + std::to_string(size);
    {
      std::ofstream f(file, std::ios::binary);
      std::string chunk(1000, 'x');
      // Each size is a multiple of 1000, so the file is exactly `size` bytes long: 100 chunks for
      // 100,000. The enclosing block closes and flushes it before the first upload opens it.
      for (long n = 0; n < size; n += 1000) f << chunk;
    }
    const std::string url = "https://127.0.0.1:" + port + "/upload/f" + std::to_string(size);
    double t0 = now_s(), c0 = cpu_s(RUSAGE_SELF);
    for (int r = 0; r < rounds; ++r) {
      // Reopened for every round so that each upload reads from offset 0.
      FILE* f = std::fopen(file.c_str(), "rb");
      if (curlHelper_uploadFile(url.c_str(), "PUT", f, size, nullptr) != 1) std::fprintf(stderr, "upload failed\n");
      std::fclose(f);
    }
    double ours = now_s() - t0, oursCpu = cpu_s(RUSAGE_SELF) - c0;
    double t1 = now_s(), c1 = cpu_s(RUSAGE_CHILDREN);
    for (int r = 0; r < rounds; ++r) {
      // Every round is a new curl process, so its start-up and its connection are part of curl's
      // wall and CPU time.
      pid_t p = spawn({"curl", "-s", "-o", "/dev/null", "--cacert", ca, "-X", "PUT", "-T", file, url}, true);
      int st = 0;
      waitpid(p, &st, 0);
    }
    double theirs = now_s() - t1, theirsCpu = cpu_s(RUSAGE_CHILDREN) - c1;
    // Decimal megabytes: 20,000,000 bytes x 5 rounds gives 100. The ratio printed below divides
    // the times the other way round, which equals the ratio of the speeds: 1.9 s for curl and 2.0
    // s for uplinkd give 0.95.
    double mb = static_cast<double>(size) * rounds / 1e6;
    std::printf("%-8ld %12.1f %12.1f %7.2f %13.4fs %13.4fs\n", size, mb / ours, mb / theirs, theirs / ours,
                oursCpu / mb, theirsCpu / mb);
    unlink(file.c_str());
  }
  curlHelper_cleanup();
  kill(cloud, SIGTERM);
  int st = 0;
  // The server is gone before its world folder is deleted, so it cannot write into the tree during
  // the removal.
  waitpid(cloud, &st, 0);
  std::string rm = "rm -rf -- '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
