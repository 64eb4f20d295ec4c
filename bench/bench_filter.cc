// Times the model filter against the least it can cost, both measured in one
// run: the default selection against one memcpy of the channel data (every
// column of a data table that runs over its channels), and, with --tool,
// quorvel-filter on the file against a process that reads the file into the
// model and writes it back (this program run as --read-write IN OUT).
#include <fitsio.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.hh"
#include "oifilter.h"
#include "oimodel.h"

namespace {

using bench::median_high;
using bench::now;

[[noreturn]] void die(const std::string &what, int status) {
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  char msg[FLEN_ERRMSG] = "";
  fits_read_errmsg(msg);
  std::fprintf(stderr, "quorvel-bench-filter: %s: %s %s\n", what.c_str(), text, msg);
  std::exit(1);
}

void usage() {
  std::fprintf(stderr, "usage: quorvel-bench-filter --input FILE [--reps N] [--tool PATH] "
                       "[--dir DIR] [--markdown]\n");
  std::exit(2);
}

// The channel data: each data table's columns whose cells run over its
// channels, as (buffer, bytes).
std::vector<std::pair<const void *, size_t>> channel_columns(const qv_file *f) {
  std::vector<std::pair<const void *, size_t>> out;
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    if (!qv_kind_is_data(qv_hdu_kind(h))) continue;
    long nwave = qv_hdu_nwave(f, h);
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      const qv_column *col = qv_hdu_column(h, c);
      if (qv_column_row_elems(col) != nwave || qv_column_type(col) == 'A') continue;
      size_t bytes = qv_column_elem_size(col) * static_cast<size_t>(nwave) *
                     static_cast<size_t>(qv_hdu_nrows(h));
      out.emplace_back(qv_column_data_const(col), bytes);
    }
  }
  return out;
}

long long data_records(const qv_file *f) {
  long long n = 0;
  for (int i = 1; i < qv_file_nhdu(f); i++)
    if (qv_kind_is_data(qv_hdu_kind(qv_file_hdu(f, i)))) n += qv_hdu_nrows(qv_file_hdu(f, i));
  return n;
}

// Reads a file into the model and writes it back: what quorvel-filter costs
// at the least, run as a process of its own as the tool is.
int read_write(const char *input, const char *output) {
  int status = 0;
  qv_file *m = qv_file_read(input, &status);
  if (m == nullptr) die(input, status);
  qv_file_write(m, output, 1, &status);
  if (status) die(output, status);
  qv_file_free(m);
  return 0;
}

double run_tool(const std::string &tool, const std::string &input, const std::string &out,
                const std::vector<std::string> &options) {
  unlink(out.c_str());
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
    for (const std::string &o : options) argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(const_cast<char *>(input.c_str()));
    argv.push_back(const_cast<char *>(out.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  double t = now() - t0;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::fprintf(stderr, "quorvel-bench-filter: %s failed\n", tool.c_str());
    std::exit(1);
  }
  return t;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read-write") == 0) return read_write(argv[2], argv[3]);
  std::string input, dir, tool;
  int reps = 5;
  bool markdown = false;
  bench::each_option(argc, argv, usage, [&](const std::string &a, auto &value) {
    if (a == "--input") input = value();
    else if (a == "--reps") reps = std::atoi(value().c_str());
    else if (a == "--tool") tool = value();
    else if (a == "--dir") dir = value();
    else if (a == "--markdown") markdown = true;
    else return false;
    return true;
  });
  if (input.empty() || reps < 1) usage();
  if (dir.empty()) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string out = dir + "/quorvel-bench-filter-" + std::to_string(getpid()) + ".fits";

  // Freed blocks stay in the heap, so that after the first repetition no
  // timing pays the kernel's page faults (as quorvel-bench times filtering).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  int status = 0;
  qv_file *f = qv_file_read(input.c_str(), &status);
  if (f == nullptr) die(input, status);

  // memcpy into a buffer touched beforehand, as warm as the copy can be.
  auto cols = channel_columns(f);
  size_t total = 0;
  for (const auto &c : cols) total += c.second;
  std::vector<char> dst(total + 1, 1);
  std::vector<double> tCopy, tDefault, tInPlace, tNarrow;
  qv_filter_spec all, narrow;
  qv_filter_init(&all);
  qv_filter_init(&narrow);
  narrow.oi.target_id = 2;
  narrow.oi.snr_range[0] = 10.0f;
  narrow.oi.snr_range[1] = 1000.0f;
  narrow.oi.accept_flagged = 0;
  long long keptDefault = 0, keptNarrow = 0;
  for (int r = 0; r < reps; r++) {
    double t0 = now();
    char *p = dst.data();
    for (const auto &c : cols) {
      std::memcpy(p, c.first, c.second);
      p += c.second;
    }
    tCopy.push_back(now() - t0);

    t0 = now();
    qv_file *o = qv_file_filter(f, &all, &status);
    tDefault.push_back(now() - t0);
    if (o == nullptr) die("default filter", status);
    keptDefault = data_records(o);
    qv_file_free(o);

    o = qv_file_copy(f);
    t0 = now();
    qv_file_filter_in_place(o, &all, &status);
    tInPlace.push_back(now() - t0);
    if (status) die("default filter in place", status);
    qv_file_free(o);

    t0 = now();
    o = qv_file_filter(f, &narrow, &status);
    tNarrow.push_back(now() - t0);
    if (o == nullptr) die("narrow filter", status);
    keptNarrow = data_records(o);
    qv_file_free(o);
  }
  const double copy = median_high(tCopy), def = median_high(tDefault), here = median_high(tInPlace),
               nar = median_high(tNarrow);
  const long long records = data_records(f);
  qv_file_free(f);

  double readWrite = 0, toolTime = 0;
  if (!tool.empty()) {
    std::vector<double> tRw, tTool;
    for (int r = 0; r < reps; r++) {
      tRw.push_back(run_tool("/proc/self/exe", input, out, {"--read-write"}));
      tTool.push_back(run_tool(tool, input, out, {}));
    }
    unlink(out.c_str());
    readWrite = median_high(tRw);
    toolTime = median_high(tTool);
  }

  const double mb = static_cast<double>(total) / 1e6;
  if (markdown) {
    std::printf("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.2f | %.4f | %.2f |", input.c_str(),
                mb, copy, here, here / copy, def, def / copy, nar, nar / copy);
    if (!tool.empty())
      std::printf(" %.4f | %.4f | %.2f |", readWrite, toolTime, toolTime / readWrite);
    std::printf("\n");
  } else {
    std::printf("%s: %lld records, %.1f MB of channel data\n", input.c_str(), records, mb);
    std::printf("  memcpy of the channel data  %8.4f s\n", copy);
    std::printf("  model filter in place, default %5.4f s  ratio %5.2f\n", here, here / copy);
    std::printf("  model filter, default       %8.4f s  ratio %5.2f  (%lld records kept)\n", def,
                def / copy, keptDefault);
    std::printf("  model filter, narrow        %8.4f s  ratio %5.2f  (%lld records kept)\n", nar,
                nar / copy, keptNarrow);
    if (!tool.empty())
      std::printf("  read + write (model, a process) %4.4f s\n  quorvel-filter              %8.4f s"
                  "  ratio %5.2f\n",
                  readWrite, toolTime, toolTime / readWrite);
  }
  return 0;
}
