// peak_rss OUT PROGRAM [ARG...]: runs PROGRAM and writes "SECONDS PEAK_KB
// STATUS" to the file OUT: its wall time, the high-water mark of its own
// resident memory (ru_maxrss of this small process's only child) and its
// exit status (128 + signal when killed). PROGRAM's output passes through.
// The child is forked from this process, so its figure has this process's
// size as a floor: `peak_rss OUT /bin/true` shows it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_rss OUT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("peak_rss: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror("peak_rss: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  while ((got = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  const double seconds = now() - start;
  if (got != pid) {
    std::perror("peak_rss: wait");
    return 1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("peak_rss: output");
    return 1;
  }
  std::fprintf(out, "%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return std::fclose(out) == 0 ? code : 1;
}
