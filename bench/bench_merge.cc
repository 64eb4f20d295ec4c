// Times merging N copies of a file against the least it can cost: reading
// the N files and writing the merged output, both measured in one run.
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oimerge.h"
#include "oimodel.h"

namespace {

using bench::now;

// Prints CFITSIO's short text for the status and ends the process with exit status 1. Callers can
// therefore use a checked pointer straight after the call without a branch of their own.
[[noreturn]] void die(const std::string &what, int status) {
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  std::fprintf(stderr, "quorvel-bench-merge: %s: %s\n", what.c_str(), text);
  std::exit(1);
}

void usage() {
  std::fprintf(stderr, "usage: quorvel-bench-merge --input FILE [--copies N] [--reps N] "
                       "[--dir DIR] [--markdown]\n");
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  std::string input, dir;
  int copies = 10, reps = 3;
  bool markdown = false;
  // The lambda tells bench::each_option whether the option is known: false for a name that matches
  // no branch, true once its value is stored.
  bench::each_option(argc, argv, usage, [&](const std::string &a, auto &value) {
    if (a == "--input") input = value();
    else if (a == "--copies") copies = std::atoi(value().c_str());
    else if (a == "--reps") reps = std::atoi(value().c_str());
    else if (a == "--dir") dir = value();
    else if (a == "--markdown") markdown = true;
    else return false;
    return true;
  });
  // atoi gives 0 for text that is no number, so "--copies x" ends in the usage message just as
  // "--copies 0" does.
  if (input.empty() || copies < 1 || reps < 1) usage();
  if (dir.empty()) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string out = dir + "/quorvel-bench-merge-" + std::to_string(getpid()) + ".fits";

  // Distinct copies: the page cache holds each, as it would N nights' files.
  std::vector<std::string> paths;
  {
    int status = 0;
    // One model is read and then written `copies` times, so the inputs have the same content under
    // different paths.
    qv_file *f = qv_file_read(input.c_str(), &status);
    if (f == nullptr) die(input, status);
    for (int c = 0; c < copies; c++) {
      paths.push_back(dir + "/quorvel-bench-merge-" + std::to_string(getpid()) + "-" +
                      std::to_string(c) + ".fits");
      qv_file_write(f, paths.back().c_str(), 1, &status);
      if (status) die(paths.back(), status);
    }
    qv_file_free(f);
  }

  // Larger than a repetition can take, so the first one replaces these values through std::min.
  double bestBase = 1e300, bestMerge = 1e300, bestRead = 1e300, bestWrite = 1e300;
  long long dataTables = 0;
  for (int rep = 0; rep < reps; rep++) {
    // Baseline: read every file, then write what the merge writes.
    int status = 0;
    std::vector<qv_file *> files;
    double t0 = now();
    for (const std::string &p : paths) {
      files.push_back(qv_file_read(p.c_str(), &status));
      if (status) die(p, status);
    }
    double t1 = now();
    // The merge between t1 and t2 has to run so that there is an output to write, but its time
    // goes into neither `read` nor `write`.
    std::vector<const char *> names;
    for (const std::string &p : paths) names.push_back(p.c_str());
    qv_file *merged = qv_merge(files.data(), names.data(), copies, nullptr, &status);
    if (merged == nullptr) die("merge", status);
    for (qv_file *f : files) qv_file_free(f);
    files.clear();
    double t2 = now();
    qv_file_write(merged, out.c_str(), 1, &status);
    if (status) die(out, status);
    double t3 = now();
    double read = t1 - t0, write = t3 - t2;
    // Freed before m0 is taken, so releasing the baseline's output is not charged to the merge.
    qv_file_free(merged);
    // The same reads and write again, around the merge: one pass of each.
    double m0 = now();
    for (const std::string &p : paths) {
      files.push_back(qv_file_read(p.c_str(), &status));
      if (status) die(p, status);
    }
    // As quorvel-merge does it: each input's extensions freed once merged.
    qv_file *again = qv_merge_consume(files.data(), names.data(), copies, nullptr, &status);
    if (again == nullptr) die("merge", status);
    // These frees lie between m0 and m1 and count as part of the merge's time, while the
    // baseline's own frees fall outside both of its spans.
    for (qv_file *f : files) qv_file_free(f);
    files.clear();
    qv_file_write(again, out.c_str(), 1, &status);
    if (status) die(out, status);
    double m1 = now();
    // Set back in each repetition, so the count is that of one output and not a sum over the
    // repetitions.
    dataTables = 0;
    for (int k : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX})
      dataTables += qv_file_count(again, k);
    qv_file_free(again);
    bestRead = std::min(bestRead, read);
    bestWrite = std::min(bestWrite, write);
    // The least sum within one repetition, not the sum of the two least times: reads of 1.0 and
    // 1.2 s with writes of 0.5 and 0.2 s give 1.4 s here, though bestRead is 1.0 and bestWrite
    // 0.2.
    bestBase = std::min(bestBase, read + write);
    bestMerge = std::min(bestMerge, m1 - m0);
  }
  for (const std::string &p : paths) unlink(p.c_str());
  unlink(out.c_str());

  double ratio = bestMerge / bestBase;
  if (markdown) {
    std::printf("| %s x %d | %lld | %.3f | %.3f | %.3f | %.3f | %.2f |\n", input.c_str(), copies,
                dataTables, bestRead, bestWrite, bestBase, bestMerge, ratio);
  } else {
    std::printf("merging %d copies of %s (%lld data tables out)\n", copies, input.c_str(),
                dataTables);
    std::printf("  read all %.3f s + write output %.3f s = %.3f s\n", bestRead, bestWrite,
                bestBase);
    std::printf("  read all, merge, write output: %.3f s\n", bestMerge);
    std::printf("  ratio %.2f\n", ratio);
  }
  return 0;
}
