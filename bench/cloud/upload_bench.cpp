// Upload throughput of uplinkd's REST client (curlHelper_uploadFile) to
// cloudsim on loopback HTTPS, like with like: against libcurl's own easy
// interface with the same options and headers (no "Expect: 100-continue"),
// both on one reused connection and both with a new connection (a new
// handle: TCP and TLS handshake) per upload; the curl program (a process and
// a handshake per upload, also without Expect) as a third column.
//
//   bench_cloud_upload BUILD_DIR [ROUNDS]
//
// Prints, per file size, MB/s of each, the ratios of uplinkd's client to
// libcurl (goal >= 0.95) and the CPU time per MB on a reused connection.
// The kinds take turns, one upload each, and the order turns round by
// round, so neither a change of the machine's load nor the place in the
// order falls on one kind.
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

#include <curl/curl.h>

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

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The header uplinkd's client sends with an upload: the body goes at once,
// with no round trip for "Expect: 100-continue".
curl_slist* no_expect() {
  static curl_slist* list = curl_slist_append(nullptr, "Expect:");
  return list;
}

// libcurl's easy interface set up as uplinkd's client sets its handle
// before each transfer (a reset keeps the connection).
void plain_options(CURL* c, const std::string& ca) {
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 500L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 600000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, no_expect());
}

CURL* plain_handle(const std::string& ca) {
  CURL* c = curl_easy_init();
  if (c != nullptr) plain_options(c, ca);
  return c;
}

bool plain_upload(CURL* c, const std::string& ca, const std::string& url, FILE* f, long size) {
  plain_options(c, ca);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_READDATA, f);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  long code = 0;
  const bool ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK;
  return ok && code / 100 == 2;
}

// The kinds of upload compared.
enum Kind { kOursReused, kPlainReused, kOursNew, kPlainNew, kProgram, kKinds };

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
  for (int i = 0; i < 300 && access(portFile.c_str(), R_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string port;
  std::ifstream(portFile) >> port;
  const std::string ca = world + "/cloud/ca.crt";
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/ssl").c_str(), 0755);
  mkdir((root + "/etc/ssl/certs").c_str(), 0755);
  std::ifstream src(ca, std::ios::binary);
  std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt", std::ios::binary) << src.rdbuf();
  curlHelper_init(nullptr);

  std::printf("%-8s | %-33s | %-33s | %9s | %15s\n", "", "one reused connection, MB/s", "a new connection per upload, MB/s",
              "curl", "cpu s/MB, reused");
  std::printf("%-8s | %10s %10s %11s | %10s %10s %11s | %9s | %7s %7s\n", "size", "uplinkd", "libcurl", "ratio",
              "uplinkd", "libcurl", "ratio", "program", "uplinkd", "libcurl");
  CURL* reused = plain_handle(ca);
  if (reused == nullptr) return 1;
  for (long size : {100L * 1000, 1000L * 1000, 20L * 1000 * 1000}) {
    const std::string file = root + "/f" + std::to_string(size);
    {
      std::ofstream f(file, std::ios::binary);
      std::string chunk(1000, 'x');
      for (long n = 0; n < size; n += 1000) f << chunk;
    }
    const std::string url = "https://127.0.0.1:" + port + "/upload/f" + std::to_string(size);
    double wall[kKinds] = {}, cpu[kKinds] = {};
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < kKinds; ++i) {
        const int k = (i + r) % kKinds;  // each kind in every place of the order
        const int who = k == kProgram ? RUSAGE_CHILDREN : RUSAGE_SELF;
        const double t0 = now_s(), c0 = cpu_s(who);
        bool ok = true;
        if (k == kProgram) {
          pid_t p = spawn({"curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, "-H", "Expect:", "-X", "PUT", "-T", file, url}, true);
          int st = 0;
          ok = p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        } else {
          FILE* f = std::fopen(file.c_str(), "rb");
          if (k == kOursReused) {
            ok = curlHelper_uploadFile(url.c_str(), "PUT", f, size, nullptr) == 1;
          } else if (k == kOursNew) {
            // The client's handle is the thread's own: a new thread has a new
            // handle and connection, and the reused one stays untouched.
            std::thread once([&] {
              ok = curlHelper_init(nullptr) == 0 && curlHelper_uploadFile(url.c_str(), "PUT", f, size, nullptr) == 1;
              curlHelper_cleanup();
            });
            once.join();
          } else if (k == kPlainReused) {
            ok = plain_upload(reused, ca, url, f, size);
          } else {
            CURL* fresh = plain_handle(ca);
            ok = fresh != nullptr && plain_upload(fresh, ca, url, f, size);
            curl_easy_cleanup(fresh);
          }
          std::fclose(f);
        }
        wall[k] += now_s() - t0;
        cpu[k] += cpu_s(who) - c0;
        if (!ok) std::fprintf(stderr, "upload %d of %ld bytes failed\n", k, size);
      }
    }
    const double mb = static_cast<double>(size) * rounds / 1e6;
    auto rate = [&](int k) { return mb / wall[k]; };
    std::printf("%-8ld | %10.1f %10.1f %11.2f | %10.1f %10.1f %11.2f | %9.1f | %7.4f %7.4f\n", size, rate(kOursReused),
                rate(kPlainReused), rate(kOursReused) / rate(kPlainReused), rate(kOursNew), rate(kPlainNew),
                rate(kOursNew) / rate(kPlainNew), rate(kProgram), cpu[kOursReused] / mb, cpu[kPlainReused] / mb);
    unlink(file.c_str());
  }
  std::printf("(ratio: uplinkd's client over libcurl's easy interface, goal >= 0.95; %d uploads of each size and kind)\n",
              rounds);
  curl_easy_cleanup(reused);
  curlHelper_cleanup();
  kill(cloud, SIGTERM);
  int st = 0;
  waitpid(cloud, &st, 0);
  std::string rm = "rm -rf -- '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
