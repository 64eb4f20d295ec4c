// Times binning against filtering, both measured in one run on the same
// file: the library's binning in place (qv_file_bin_in_place) against the
// default filter in place, and, with --bin and --filter, quorvel-bin against
// quorvel-filter as processes, reading and writing included.
#include <fitsio.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oibin.h"
#include "oifilter.h"
#include "oimodel.h"
#include "qverror.h"

namespace {

using bench::median_high;
using bench::seconds_of;

// Gives both the text of the FITS status and the library's last error, which may be null and then
// prints as nothing. It does not return, so callers need no path for a failed result.
[[noreturn]] void die(const std::string &what, int status) {
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  const qv_error *e = qv_last_error();
  std::fprintf(stderr, "quorvel-bench-bin: %s: %s %s\n", what.c_str(), text, e ? e->message : "");
  std::exit(1);
}

void usage() {
  std::fprintf(stderr, "usage: quorvel-bench-bin --input FILE [--channels N] [--reps N] "
                       "[--bin PATH --filter PATH] [--dir DIR] [--markdown]\n");
  std::exit(2);
}

// A tool run as a user runs it, its output removed before and after.
double run(const std::string &tool, std::vector<std::string> argv, const std::string &out) {
  // A leftover file would otherwise be in place when the tool starts. Both removals lie outside
  // the timed call, so only the process itself is measured.
  unlink(out.c_str());
  std::string printed;
  int ws = 0;
  double t = seconds_of([&] { ws = bench::capture(tool.c_str(), argv, printed); });
  // WEXITSTATUS has a meaning only once WIFEXITED holds, so the order of the tests matters. A tool
  // killed by a signal counts as failed too.
  if (ws == -1 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "quorvel-bench-bin: %s failed\n", tool.c_str());
    std::exit(1);
  }
  unlink(out.c_str());
  return t;
}

} // namespace

int main(int argc, char **argv) {
  std::string input, dir, binTool, filterTool;
  int reps = 5;
  long channels = 4;
  bool markdown = false;
  bench::each_option(argc, argv, usage, [&](const std::string &a, auto &value) {
    if (a == "--input") input = value();
    else if (a == "--reps") reps = std::atoi(value().c_str());
    else if (a == "--channels") channels = std::atol(value().c_str());
    else if (a == "--bin") binTool = value();
    else if (a == "--filter") filterTool = value();
    else if (a == "--dir") dir = value();
    else if (a == "--markdown") markdown = true;
    else return false;
    return true;
  });
  // atoi and atol give 0 for text that is no number, so the tests against 1 catch that too. The
  // tool paths come together or not at all: --bin alone compares false with true and ends in
  // usage.
  if (input.empty() || reps < 1 || channels < 1 || binTool.empty() != filterTool.empty())
    usage();
  // /dev/shm is held in memory, which keeps disk speed out of the tools' times.
  if (dir.empty()) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string out = dir + "/quorvel-bench-bin-" + std::to_string(getpid()) + ".fits";

  // Freed blocks stay in the heap, as the other benchmarks keep them.
  mallopt(M_MMAP_MAX, 0);
  // With no trimming, later repetitions can reuse pages already mapped instead of faulting them in
  // again.
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  int status = 0;
  qv_file *f = qv_file_read(input.c_str(), &status);
  if (f == nullptr) die(input, status);
  qv_bin_spec spec;
  qv_bin_init(&spec);
  spec.mode = QV_BIN_CHANNELS;
  spec.channels = channels;
  qv_filter_spec all;
  qv_filter_init(&all);

  std::vector<double> tBin, tFilter, tBinTool, tFilterTool;
  for (int r = 0; r < reps; r++) {
    // Both operations change the file they are given, so each gets its own copy of f, made before
    // either timer starts. status is still 0 at each call, because a nonzero value ends the
    // program.
    qv_file *a = qv_file_copy(f), *b = qv_file_copy(f);
    tFilter.push_back(seconds_of([&] { qv_file_filter_in_place(a, &all, &status); }));
    if (status) die("filter", status);
    tBin.push_back(seconds_of([&] { qv_file_bin_in_place(b, &spec, &status); }));
    if (status) die("bin", status);
    qv_file_free(a);
    qv_file_free(b);
    if (binTool.empty()) continue;
    tFilterTool.push_back(run(filterTool, {filterTool, input, out}, out));
    tBinTool.push_back(
        run(binTool, {binTool, "--channels", std::to_string(channels), input, out}, out));
  }
  qv_file_free(f);
  const double bin = median_high(tBin), filter = median_high(tFilter);
  const double binT = binTool.empty() ? 0 : median_high(tBinTool);
  const double filterT = binTool.empty() ? 0 : median_high(tFilterTool);
  if (markdown) {
    // The row is left open, without a newline, for the three tool figures that may follow. A ratio
    // above 1 means binning is slower: 0.06 s against 0.04 s gives 1.50.
    std::printf("| %s | %ld | %.4f | %.4f | %.2f |", input.c_str(), channels, filter, bin,
                bin / filter);
    if (!binTool.empty()) std::printf(" %.4f | %.4f | %.2f |", filterT, binT, binT / filterT);
    std::printf("\n");
  } else {
    std::printf("%s, %ld channels per bin\n", input.c_str(), channels);
    std::printf("  filter in place (default)  %8.4f s\n  bin in place               %8.4f s"
                "  ratio %5.2f\n",
                filter, bin, bin / filter);
    if (!binTool.empty())
      std::printf("  quorvel-filter             %8.4f s\n  quorvel-bin                %8.4f s"
                  "  ratio %5.2f\n",
                  filterT, binT, binT / filterT);
  }
  return 0;
}
