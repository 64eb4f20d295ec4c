// What the benchmarks share: a clock, medians, and running a program for
// what it prints.
#ifndef QUORVEL_BENCH_COMMON_HH
#define QUORVEL_BENCH_COMMON_HH

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename F> double seconds_of(F f) {
  double t = now();
  f();
  return now() - t;
}

// The middle value; for an even count, the mean of the two in the middle.
inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// The middle value; for an even count, the higher of the two in the middle.
inline double median_high(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Walks the command line: take(option, value) for each word, where value()
// gives the word after it; usage() where that is missing or take refuses.
template <typename F> void each_option(int argc, char **argv, void (*usage)(), F take) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (!take(a, value)) usage();
  }
}

// Runs `path` with `argv` (argv[0] included) and puts what it printed on
// standard output into `out`. Returns its wait status, or -1 (errno set)
// when no pipe could be made.
inline int capture(const char *path, const std::vector<std::string> &argv, std::string &out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(path, args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  return ws;
}

} // namespace bench

#endif
