// How much checking a file adds to reading it: the complete model's read
// (qv_file_read) against qv_check on what it read, both timed in one run.
//
//   quorvel-bench-check [--reps N] FILE...
//   quorvel-bench-check [--reps N] --bench PATH/quorvel-bench --shape 1m,100k,...
//
// The second form has quorvel-bench write each shape's file first (into
// --dir, default /dev/shm) and removes it afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oicheck.h"
#include "oimodel.h"

namespace {

using bench::median_high;
using bench::now;

qv_file *read_or_die(const char *path) {
  int status = 0;
  qv_file *file = qv_file_read(path, &status);
  if (file == nullptr) {
    std::fprintf(stderr, "quorvel-bench-check: %s: cannot be read (status %d)\n", path, status);
    std::exit(1);
  }
  return file;
}

// Median times of reading and of checking, warm: the first read is not
// counted, so that both sides find the file in the page cache.
bool measure(const char *label, const char *path, int reps, bool markdown) {
  qv_file_free(read_or_die(path));
  std::vector<double> reads, checks;
  size_t nfindings = 0;
  for (int i = 0; i < reps; i++) {
    double t0 = now();
    qv_file *file = read_or_die(path);
    double t1 = now();
    qv_finding *findings = nullptr;
    size_t n = 0;
    int status = 0;
    qv_check(file, 0, &findings, &n, &status);
    double t2 = now();
    reads.push_back(t1 - t0);
    checks.push_back(t2 - t1);
    nfindings = n;
    qv_findings_free(findings, n);
    qv_file_free(file);
  }
  double read = median_high(reads), check = median_high(checks), ratio = (read + check) / read;
  if (markdown)
    std::printf("| %s | %.4f | %.4f | %.2f | %zu |\n", label, read, check, ratio, nfindings);
  else
    std::printf("%-10s read %.4f s  check %.4f s  (read + check) / read %.2f  (%zu findings)\n",
                label, read, check, ratio, nfindings);
  return ratio <= 1.3;
}

} // namespace

int main(int argc, char **argv) {
  int reps = 5;
  bool markdown = false;
  std::string bench, dir = "/dev/shm";
  std::vector<std::string> shapes, files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvel-bench-check: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--reps") reps = std::max(1, std::atoi(value().c_str()));
    else if (a == "--bench") bench = value();
    else if (a == "--dir") dir = value();
    else if (a == "--markdown") markdown = true;
    else if (a == "--shape") {
      std::string list = value();
      for (size_t s = 0, e; s <= list.size(); s = e + 1) {
        e = list.find(',', s);
        if (e == std::string::npos) e = list.size();
        if (e > s) shapes.push_back(list.substr(s, e - s));
      }
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: quorvel-bench-check [--reps N] [--markdown] FILE...\n"
                  "       quorvel-bench-check [--reps N] [--markdown] --bench QUORVEL_BENCH "
                  "--shape NAME[,NAME...] [--dir DIR]\n");
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "quorvel-bench-check: unknown option %s\n", a.c_str());
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() && (shapes.empty() || bench.empty())) {
    std::fprintf(stderr, "quorvel-bench-check: no FILE, or no --bench and --shape (try --help)\n");
    return 2;
  }
  if (markdown)
    std::printf("| file | read (s) | check (s) | (read + check) / read | findings |\n"
                "|---|---|---|---|---|\n");
  bool met = true;
  for (const std::string &f : files) met = measure(f.c_str(), f.c_str(), reps, markdown) && met;
  for (const std::string &s : shapes) {
    std::string path = dir + "/quorvel-bench-check-" + std::to_string(getpid()) + "-" + s + ".fits";
    std::string cmd = "'" + bench + "' --shape '" + s + "' --write '" + path + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "quorvel-bench-check: %s failed\n", cmd.c_str());
      std::remove(path.c_str());
      return 1;
    }
    met = measure(s.c_str(), path.c_str(), reps, markdown) && met;
    std::remove(path.c_str());
  }
  if (!met) std::printf("target (read + check) / read <= 1.3: MISSED\n");
  return 0;
}
