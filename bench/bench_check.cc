// How much checking a file adds to reading it: the complete model's read
// (qv_file_read) against qv_check on what it read, side by side in one run,
// on the first 1, 2 and 8 CPUs this process may use.
//
//   quorvel-bench-check [--markdown]                  # every shape, 1, 2 and 8 CPUs
//   quorvel-bench-check [--reps N] [--cpus N,...] FILE...
//   quorvel-bench-check [--reps N] [--cpus N,...] [--bench PATH/quorvel-bench] --shape 1m,...
//
// Shapes are written by quorvel-bench (by default the one beside this
// program) into --dir (default /dev/shm) and removed afterwards.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common.hh"
#include "oicheck.h"
#include "oimodel.h"

namespace {

using bench::median_high;
using bench::now;

const double kTarget = 1.3;

qv_file *read_or_die(const char *path) {
  int status = 0;
  qv_file *file = qv_file_read(path, &status);
  if (file == nullptr) {
    std::fprintf(stderr, "quorvel-bench-check: %s: cannot be read (status %d)\n", path, status);
    std::exit(1);
  }
  return file;
}

// The first `n` of the CPUs in `all`, as `taskset -c` gives them; the
// reader's and the checker's threads are sized by what this leaves.
void pin(const cpu_set_t &all, int n) {
  cpu_set_t keep;
  CPU_ZERO(&keep);
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &keep), k++;
  if (sched_setaffinity(0, sizeof keep, &keep) != 0) {
    std::perror("quorvel-bench-check: sched_setaffinity");
    std::exit(1);
  }
}

struct Row {
  std::string label;
  int cpus;
  double read, check;
  size_t findings;
  double ratio() const { return (read + check) / read; }
};

// Median times of reading and of checking, warm: the first read is not
// counted, so that both sides find the file in the page cache and the
// heap grown.
Row measure(const std::string &label, const char *path, int cpus, int reps) {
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
  return {label, cpus, median_high(reads), median_high(checks), nfindings};
}

void print(const Row &r, bool markdown) {
  if (markdown)
    std::printf("| %s | %d | %.4f | %.4f | %.2f | %zu |\n", r.label.c_str(), r.cpus, r.read, r.check,
                r.ratio(), r.findings);
  else
    std::printf("%-10s %d CPUs  read %.4f s  check %.4f s  (read + check) / read %.2f  (%zu findings)\n",
                r.label.c_str(), r.cpus, r.read, r.check, r.ratio(), r.findings);
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  for (size_t s = 0, e; s <= list.size(); s = e + 1) {
    e = list.find(',', s);
    if (e == std::string::npos) e = list.size();
    if (e > s) out.push_back(list.substr(s, e - s));
  }
  return out;
}

// What the figures were taken on: the processor, its CPUs and the load.
void machine(bool markdown) {
  std::string model = "unknown processor", line;
  std::ifstream info("/proc/cpuinfo");
  while (std::getline(info, line))
    if (line.compare(0, 10, "model name") == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("%s%s, %ld CPUs online, load average %s at the start\n%s", markdown ? "" : "# ",
              model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), load.c_str(), markdown ? "\n" : "");
}

std::string beside_me(const char *name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace

int main(int argc, char **argv) {
  int reps = 5;
  bool markdown = false;
  std::string bench, dir = "/dev/shm";
  std::vector<std::string> shapes, files;
  std::vector<int> cpuCounts = {1, 2, 8};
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
    else if (a == "--shape") shapes = split(value());
    else if (a == "--cpus") {
      cpuCounts.clear();
      for (const std::string &c : split(value())) cpuCounts.push_back(std::max(1, std::atoi(c.c_str())));
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: quorvel-bench-check [--reps N] [--cpus N[,N...]] [--markdown] FILE...\n"
                  "       quorvel-bench-check [--reps N] [--cpus N[,N...]] [--markdown] "
                  "[--bench QUORVEL_BENCH] [--shape NAME[,NAME...]] [--dir DIR]\n"
                  "With no FILE and no --shape: the shapes 1m,100k,20k,wide,tables on 1, 2 "
                  "and 8 CPUs.\n");
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "quorvel-bench-check: unknown option %s\n", a.c_str());
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() && shapes.empty()) shapes = {"1m", "100k", "20k", "wide", "tables"};
  if (!shapes.empty() && bench.empty()) bench = beside_me("quorvel-bench");

  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) {
    std::perror("quorvel-bench-check: sched_getaffinity");
    return 1;
  }
  machine(markdown);
  if (markdown)
    std::printf("| file | CPUs | read (s) | check (s) | (read + check) / read | findings |\n"
                "|---|---|---|---|---|---|\n");
  std::vector<Row> missed;
  auto each_cpus = [&](const std::string &label, const char *path) {
    for (int n : cpuCounts) {
      if (n > CPU_COUNT(&all))
        std::fprintf(stderr, "quorvel-bench-check: %d CPUs asked, %d there\n", n, CPU_COUNT(&all));
      pin(all, std::min(n, CPU_COUNT(&all)));
      Row r = measure(label, path, n, reps);
      print(r, markdown);
      // tiny is the smoke test's: its times are the fixed costs of a call.
      if (r.ratio() > kTarget && label != "tiny") missed.push_back(r);
    }
    sched_setaffinity(0, sizeof all, &all);
  };
  for (const std::string &f : files) each_cpus(f, f.c_str());
  for (const std::string &s : shapes) {
    std::string path = dir + "/quorvel-bench-check-" + std::to_string(getpid()) + "-" + s + ".fits";
    std::string cmd = "'" + bench + "' --shape '" + s + "' --write '" + path + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "quorvel-bench-check: %s failed\n", cmd.c_str());
      std::remove(path.c_str());
      return 1;
    }
    each_cpus(s, path.c_str());
    std::remove(path.c_str());
  }
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("%starget (read + check) / read <= %.1f: %s (load average %s at the end)\n",
              markdown ? "\n" : "", kTarget, missed.empty() ? "met" : "MISSED", load.c_str());
  for (const Row &r : missed)
    std::printf("  missed: %s on %d CPUs, %.2f\n", r.label.c_str(), r.cpus, r.ratio());
  return 0;
}
