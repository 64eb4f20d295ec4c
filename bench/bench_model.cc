// Benchmark of the complete model: reading a file into the model against the
// least it can cost (the file's bytes read into one buffer and swapped to
// native order), writing it against plain CFITSIO column-block writes of
// the same columns and cards, and the peak memory of a read against the
// model's own data. The files are those of quorvel-bench (--write).
#include <fcntl.h>
#include <sched.h>
#include <fitsio.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.hh"
#include "oimodel.h"

namespace {

using bench::median;
using bench::now;
using bench::seconds_of;

// Ends the process with status 2 after printing one message from CFITSIO's error stack; the
// message stays empty when the failure was not CFITSIO's. When this program runs itself as a
// child, that exit status is what run() and its kin see as a failure.
[[noreturn]] void die(const char *what) {
  char msg[FLEN_ERRMSG] = "";
  fits_read_errmsg(msg);
  fprintf(stderr, "quorvel-bench-model: %s %s\n", what, msg);
  exit(2);
}

// The heap kept between reads, as quorvel-bench keeps it for its warm reads.
void keep_heap() {
  // With no mmap allowed, large blocks come from the heap, and the huge trim threshold keeps freed
  // heap from going back to the kernel. A later read then reuses pages that are already mapped and
  // pays no page faults for them.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 2147483647);
}

// The model returned belongs to the caller, who releases it with qv_file_free; a failed read ends
// the process, so the result is not null.
qv_file *read_model(const char *path) {
  int status = 0;
  qv_file *f = qv_file_read(path, &status);
  if (!f) die("cannot read");
  return f;
}

// The CPUs a run may use: the first `n` of those this process may run on,
// as `taskset -c` would give them (0: all of them).
void pin(int n) {
  cpu_set_t have, keep;
  // A failed query leaves the process unpinned without a message, whereas a failed
  // sched_setaffinity below ends it, since a timing on the wrong CPUs would be misleading.
  if (n <= 0 || sched_getaffinity(0, sizeof have, &have) != 0) return;
  CPU_ZERO(&keep);
  // c walks the CPU numbers and k counts those kept: with CPUs 2, 3 and 6 allowed and n = 2, the
  // new set is 2 and 3.
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; c++)
    if (CPU_ISSET(c, &have)) CPU_SET(c, &keep), k++;
  if (sched_setaffinity(0, sizeof keep, &keep) != 0) die("cannot pin to CPUs");
}

// Counts the CPUs this process may run on, not those of the machine, so a child pinned by spawn()
// runs its floor on as many threads as it was given CPUs. It falls back to 1 when the set cannot
// be read.
int cpus_now() {
  cpu_set_t have;
  return sched_getaffinity(0, sizeof have, &have) == 0 ? CPU_COUNT(&have) : 1;
}

// Runs f(thread, threads) on `threads` threads, the caller's among them.
template <typename F> void on_threads(int threads, F f) {
  std::vector<std::thread> pool;
  // Threads 1 and up are started here and share 0 runs on the caller, so one thread means no
  // thread is created. The joins come before the return, which lets callers pass lambdas that
  // refer to their own locals.
  for (int t = 1; t < threads; t++) pool.emplace_back(f, t, threads);
  f(0, threads);
  for (std::thread &t : pool) t.join();
}

// Thread t's share of n bytes: whole 8-byte words, the last share the rest.
std::pair<size_t, size_t> share(size_t n, int t, int threads) {
  // The division drops the remainder, which the last share picks up: 100 bytes on 3 threads give
  // 100 / 8 = 12 words, 4 words or 32 bytes each, so the shares are 0-32, 32-64 and 64-100. For 20
  // bytes on 8 threads `per` is 0 and the last thread takes everything.
  size_t per = n / 8 / static_cast<size_t>(threads) * 8;
  size_t a = per * static_cast<size_t>(t);
  return {a, t == threads - 1 ? n : a + per};
}

void swap8(unsigned char *p, size_t n) {
  // A tail of fewer than 8 bytes stays as it is. The words go through memcpy because p need not be
  // aligned for a uint64_t.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, p + i, 8);
    v = __builtin_bswap64(v);
    memcpy(p + i, &v, 8);
  }
}

// Copies n bytes, swapping each whole 8-byte word.
void swap_copy8(unsigned char *d, const unsigned char *s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, s + i, 8);
    v = __builtin_bswap64(v);
    memcpy(d + i, &v, 8);
  }
  // The last n - i bytes, at most 7, are copied unswapped, so the output is as long as the input.
  // The two buffers must not overlap.
  memcpy(d + i, s + i, n - i);
}

// The floor of a read: every byte of the file pread into one new buffer,
// in blocks of 4 MB, and swapped there as 8-byte words; the file in one
// share per CPU, each thread reading and swapping its own.
struct Bytes {
  unsigned char *p = nullptr;
  size_t n = 0;
};
Bytes floor_read(const char *path) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("cannot open");
  Bytes b;
  b.n = static_cast<size_t>(st.st_size);
  // The memory is not cleared first, so pages new to the process are faulted in by the threads as
  // they read, and that cost is part of the floor. The 8 extra bytes also keep the request above
  // zero for an empty file. The caller frees p.
  b.p = static_cast<unsigned char *>(malloc(b.n + 8));
  on_threads(cpus_now(), [&](int t, int threads) {
    auto [a, z] = share(b.n, t, threads);
    // pread takes its own offset, so the threads share one descriptor without moving a common file
    // position. A read that returns less than was asked for is continued from where it stopped;
    // zero bytes before the end of the share counts as a failure.
    for (size_t off = a; off < z;) {
      size_t want = std::min<size_t>(4u << 20, z - off);
      ssize_t n = pread(fd, b.p + off, want, static_cast<off_t>(off));
      if (n <= 0) die("cannot read");
      // Clearing the low three bits leaves whole words: a read of 20 bytes swaps 16. Full blocks
      // of 4 MB are multiples of 8, so the next block starts on a word again.
      swap8(b.p + off, static_cast<size_t>(n) & ~size_t(7));
      off += static_cast<size_t>(n);
    }
  });
  close(fd);
  return b;
}

// The floor of a write: `size` bytes taken in turn from `from` (native
// order), swapped block by block into a buffer of 256 KB per thread and
// pwritten to a new file; one share per CPU.
void floor_write(const std::string &path, const std::vector<Bytes> &from, size_t size) {
  // O_EXCL makes the open fail if the file exists, so callers must remove an earlier output first.
  // It also means that the floor pays for creating a new file each time.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) die("cannot create");
  // The total length of the sources, which need not equal `size`: --floor-io passes the size of a
  // tool's output, which may be smaller or larger than its inputs.
  size_t all = 0;
  for (const Bytes &b : from) all += b.n;
  on_threads(cpus_now(), [&](int t, int threads) {
    auto [a, z] = share(size, t, threads);
    std::vector<unsigned char> buf(256u << 10);
    for (size_t off = a; off < z;) {
      // `at` is the place in the sources laid end to end, starting over when `size` is larger than
      // their total; the test avoids a remainder by zero when they are empty. With sources of 60
      // and 40 bytes, off = 170 gives at = 70: the loop skips the first source, leaving 10, and
      // copies from byte 10 of the second.
      size_t n = std::min(buf.size(), z - off), at = all ? off % all : 0, got = 0;
      for (size_t i = 0; i < from.size() && got < n; i++) {
        if (at >= from[i].n) {
          at -= from[i].n;
          continue;
        }
        size_t k = std::min(n - got, from[i].n - at);
        swap_copy8(buf.data() + got, from[i].p + at, k);
        // `at` applies to the first source used; the ones after it are taken from their start.
        got += k, at = 0;
      }
      if (pwrite(fd, buf.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) die("cannot write");
      off += n;
    }
  });
  // Some file systems report a delayed write error at close, so its result is checked as well.
  if (close(fd) != 0) die("cannot write");
}

// A name other than "model" selects the floor. Both branches release the memory after seconds_of
// has returned, so the time covers the read but not the free.
double read_once(const std::string &how, const char *path) {
  if (how == "model") {
    qv_file *f = nullptr;
    double t = seconds_of([&] { f = read_model(path); });
    qv_file_free(f);
    return t;
  }
  Bytes b;
  double t = seconds_of([&] { b = floor_read(path); });
  free(b.p);
  return t;
}

// Reading many files in one process, each as read_once does: the median of
// `reps` passes over all of them, in CPU seconds of the process (on one CPU
// they are its time, less what other programs on a busy machine take).
double read_batch(const std::string &how, const std::vector<std::string> &paths, int reps) {
  // This clock adds up the CPU time of the whole process, its threads included, and does not run
  // while the process waits.
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    double t0 = cpu();
    // The time read_once returns is dropped: the CPU clock around the loop is what counts here,
    // and it takes in the frees as well as the reads.
    for (const std::string &p : paths) read_once(how, p.c_str());
    t.push_back(cpu() - t0);
  }
  return median(t);
}

// A file of many small HDUs and header cards, as an instrument's pipeline
// writes one: the tables of `from` over and over to `nhdu` HDUs, HISTORY
// cards added until the headers hold `ncards` cards.
void write_many_hdus(const std::string &from, const std::string &path, int nhdu, int ncards) {
  qv_file *src = read_model(from.c_str());
  qv_file *f = qv_file_copy(src);
  int status = 0;
  // i runs over the source's extensions and starts over: with 4 HDUs in the source it goes 1, 2,
  // 3, 1 and so on, leaving out the primary HDU. The source must have at least one extension,
  // since the step takes a remainder by their number.
  for (int i = 1; qv_file_nhdu(f) < nhdu; i = i % (qv_file_nhdu(src) - 1) + 1)
    qv_file_insert_copy(f, qv_file_hdu(src, i), -1, &status);
  int cards = 0;
  for (int i = 0; i < qv_file_nhdu(f); i++) cards += qv_header_ncards(qv_hdu_header_const(qv_file_hdu(f, i)));
  // The added cards are dealt out one per HDU in turn, so the HDUs get equal numbers to within
  // one. If the headers already hold `ncards` cards, none is added.
  for (int i = 0; cards < ncards; i = (i + 1) % qv_file_nhdu(f), cards++)
    qv_header_insert_card(qv_hdu_header(qv_file_hdu(f, i)), -1, "HISTORY a processing step of the pipeline",
                          &status);
  // The status gathered over the loops is tested here once; if an insertion failed, no file is
  // written and the process ends.
  unlink(path.c_str());
  if (status || qv_file_write(f, path.c_str(), 0, &status)) die("cannot write the many-HDU file");
  qv_file_free(f);
  qv_file_free(src);
}

// A file of `nhdu` HDUs or a little more: the primary header and OI_TARGET
// of `from`, then its other extensions over and over, each round's ARRNAME
// and INSNAME made its own ("NAME_k"), so that every table keeps a
// reference of its own to resolve, as in a night of many exposures.
void write_rounds(const std::string &from, const std::string &path, int nhdu) {
  qv_file *src = read_model(from.c_str());
  qv_file *f = qv_file_copy(src);
  int status = 0;
  // Going from the last HDU to the first keeps the indices still to be visited valid, since a
  // removal shifts the HDUs behind it. What stays is the primary HDU and OI_TARGET.
  for (int i = qv_file_nhdu(f) - 1; i > 0; i--)
    if (qv_hdu_kind(qv_file_hdu(f, i)) != QV_OI_TARGET) qv_file_remove_hdu(f, i, &status);
  // The count is tested between rounds, so a round is written whole and the file may end up larger
  // than asked: with 2 HDUs kept, 3 tables per round and nhdu = 10 the count goes 2, 5, 8, 11.
  // `from` needs an extension other than OI_TARGET, or the count would not grow.
  for (int round = 1; qv_file_nhdu(f) < nhdu; round++)
    for (int i = 1; i < qv_file_nhdu(src); i++) {
      const qv_hdu *h = qv_file_hdu(src, i);
      if (qv_hdu_kind(h) == QV_OI_TARGET) continue;
      qv_hdu *c = qv_file_insert_copy(f, h, -1, &status);
      for (const char *key : {"ARRNAME", "INSNAME"}) {
        // The string is the caller's to free, and is null when the copy or the keyword is not
        // there. Tables of one round get the same suffix, so names that matched in `from` still
        // match: "NAME" becomes "NAME_1" in all tables of round 1.
        char *v = c ? qv_header_get_long_string(qv_hdu_header_const(c), key, &status) : nullptr;
        if (v) qv_header_set_string(qv_hdu_header(c), key, (std::string(v) + "_" + std::to_string(round)).c_str(),
                                    nullptr, &status);
        // A table without one of the two keywords is normal, so that status is cleared before the
        // next call; other errors stay and stop the write below.
        status = status == KEY_NO_EXIST ? 0 : status;
        free(v);
      }
    }
  unlink(path.c_str());
  if (status || qv_file_write(f, path.c_str(), 0, &status)) die("cannot write the file of many HDUs");
  qv_file_free(f);
  qv_file_free(src);
}

// The model's own data: column buffers, masks, raw data and header bytes.
size_t model_bytes(const qv_file *f) {
  size_t n = 0;
  for (int i = 0; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    size_t raw = 0;
    qv_hdu_raw_data(h, &raw);
    // A FITS header card is 80 bytes long.
    n += raw + 80 * static_cast<size_t>(qv_header_ncards(qv_hdu_header_const(h)));
    for (int c = 0; c < qv_hdu_ncols(h); c++) {
      const qv_column *col = qv_hdu_column(h, c);
      // Elements per row times rows. The mask adds one byte per cell where a column has one: 10
      // rows of 4 doubles are 40 cells, 320 bytes of data and 40 bytes of mask.
      size_t cells = static_cast<size_t>(qv_column_row_elems(col)) * static_cast<size_t>(qv_hdu_nrows(h));
      n += cells * qv_column_elem_size(col) + (qv_column_undefined(col) ? cells : 0);
    }
  }
  return n;
}

// Returns the number after "key:" in /proc/self/status, in kB for the memory entries, or -1 if the
// file or the key is not found. The colon is tested too, so a key does not match a longer one that
// starts with the same letters.
long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  size_t k = strlen(key);
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, k) == 0 && line[k] == ':') v = atol(line + k + 1);
  if (f) fclose(f);
  return v;
}

// The directory this program was started from, whatever the working directory is; the program's
// siblings and the tools are looked up from there. If the link cannot be read it falls back to
// ".".
std::string self_dir() {
  char buf[4096];
  // readlink writes no terminating null, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string s = buf;
  return s.substr(0, s.rfind('/'));
}

// Runs a program on the first `cpus` CPUs (0: all) and returns its wait
// status; what it prints goes to `out`, or nowhere.
int spawn(const std::vector<std::string> &args, int cpus, std::string *out) {
  int fds[2];
  if (out && pipe(fds) != 0) die("pipe");
  // Text still buffered would be copied into the child and printed a second time if the child ends
  // through exit(), as die() in pin() does.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Pinning happens in the child, so this process keeps its own CPUs; the affinity set carries
    // over to the program that execv starts.
    pin(cpus);
    int null = open("/dev/null", O_WRONLY);
    dup2(out ? fds[1] : null, STDOUT_FILENO);
    // The tools' notes say nothing here; this program's failures do.
    if (args[0].find("quorvel-bench") == std::string::npos) dup2(null, STDERR_FILENO);
    // The child's standard output is already a copy of the write end, so both original descriptors
    // can go and the program inherits no spare ones.
    if (out) close(fds[0]), close(fds[1]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached when execv has failed. _exit leaves without flushing the stdio buffers copied from
    // the parent, and callers treat 127 like other nonzero statuses.
    _exit(127);
  }
  if (out) {
    // The parent's write end has to be closed first, or read would never report the end of the
    // output. The pipe is also emptied before waitpid, because a child with more output than the
    // pipe holds would block while the parent waited for it.
    close(fds[1]);
    char buf[256];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(r));
    close(fds[0]);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return ws;
}

// Returns what the child printed. A child that was ended by a signal or gave a nonzero status ends
// this process too, so callers parse the text without checking for failure.
std::string run(const std::vector<std::string> &args, int cpus = 0) {
  std::string out;
  int ws = spawn(args, cpus, &out);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die(("the child " + args[0] + " failed").c_str());
  return out;
}

// The peak resident memory of a program's run, in bytes (its ru_maxrss).
// A process's ru_maxrss keeps what it held before exec, so the program is
// started from a small process of its own (--peak-of), never forked from
// this one with its models and buffers.
size_t peak_of(const std::vector<std::string> &args) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int ws = 0;
  struct rusage ru;
  // wait4 fills `ru` with the resources of this one child, whereas getrusage would mix in other
  // children already waited for.
  if (wait4(pid, &ws, 0, &ru) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
    die(("the child " + args[0] + " failed").c_str());
  // Linux gives ru_maxrss in units of 1024 bytes.
  return static_cast<size_t>(ru.ru_maxrss) * 1024;
}

// Two processes deep: run() starts this program afresh as --peak-of, which starts the program to
// be measured and prints its peak in bytes. No CPU limit is set for it.
size_t run_peak(const std::vector<std::string> &args) {
  std::vector<std::string> cmd = {self_dir() + "/quorvel-bench-model", "--peak-of"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return static_cast<size_t>(strtoull(run(cmd).c_str(), nullptr, 10));
}

// Wall time from before the fork to after the wait, so starting and ending the process are part of
// it. The floor runs go through the same path, which puts that cost on both sides of a ratio.
double run_timed(const std::vector<std::string> &args, int cpus) {
  double t0 = now();
  int ws = spawn(args, cpus, nullptr);
  double t = now() - t0;
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die(("the child " + args[0] + " failed").c_str());
  return t;
}

size_t file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) die(("no file " + path).c_str());
  return static_cast<size_t>(st.st_size);
}

// A copy of a file with CHECKSUM and DATASUM in every HDU, as CFITSIO
// computes them.
void checksummed_copy(const std::string &from, const std::string &to) {
  unlink(to.c_str());
  if (system(("cp '" + from + "' '" + to + "'").c_str()) != 0) die("cannot copy");
  int status = 0, n = 0;
  fitsfile *fp = nullptr;
  // fits_open_diskfile takes the name literally, without CFITSIO's extended file name syntax.
  // CFITSIO calls do nothing once status is set, so the single test at the end covers the whole
  // sequence.
  fits_open_diskfile(&fp, to.c_str(), READWRITE, &status);
  fits_get_num_hdus(fp, &n, &status);
  for (int i = 1; i <= n; i++) {
    fits_movabs_hdu(fp, i, nullptr, &status);
    fits_write_chksum(fp, &status);
  }
  fits_close_file(fp, &status);
  if (status) die("cannot add checksums");
}

// Ends the run unless the model writes the file back byte for byte. The output is removed before
// the write, which is told not to overwrite, and again after the comparison.
void same_copy(const std::string &path, const std::string &out) {
  qv_file *f = read_model(path.c_str());
  int status = 0;
  unlink(out.c_str());
  if (qv_file_write(f, out.c_str(), 0, &status)) die("cannot write");
  if (system(("cmp -s '" + path + "' '" + out + "'").c_str()) != 0) die("the model's copy differs from its input");
  unlink(out.c_str());
  qv_file_free(f);
}

// Medians of `reps` fresh processes of each command, taken in turn.
std::vector<double> fresh(const std::vector<std::vector<std::string>> &cmds, int reps, int cpus,
                          const std::string &scratch) {
  std::vector<std::vector<double>> t(cmds.size());
  // The repetitions are the outer loop, so a slow spell of the machine falls on the different
  // commands alike and not on one of them. The medians come back in the order of `cmds`, which
  // callers rely on when they index them.
  for (int i = 0; i < reps; i++)
    for (size_t c = 0; c < cmds.size(); c++) {
      // Removed outside the timed span. Floor runs need it gone because they create their output
      // with O_EXCL.
      unlink(scratch.c_str());
      t[c].push_back(run_timed(cmds[c], cpus));
    }
  unlink(scratch.c_str());
  std::vector<double> m;
  for (auto &v : t) m.push_back(median(v));
  return m;
}

// Times in seconds for one shape on one number of CPUs. Fields start as NAN, so a measurement that
// was skipped is printed as nan and not mistaken for a time of zero. ioFloor is the floor for one
// input, ioFloor2 that for the two inputs of a merge.
struct Run {
  int cpus;
  double floor = NAN, model = NAN, sums = NAN, warmFloor = NAN, warmModel = NAN, warmSums = NAN;
  double writeFloor = NAN, writeModel = NAN, writeSums = NAN;
  double ioFloor = NAN, filter = NAN, convert = NAN, convertSums = NAN, ioFloor2 = NAN, merge = NAN;
  double summary = NAN;
};
// What does not depend on the number of CPUs is kept once per shape, next to the list of runs; MB
// means 10^6 bytes.
struct Result {
  std::string shape;
  double mb = 0, peakMB = NAN, dataMB = NAN, summaryPeakMB = NAN, summaryBaseMB = NAN;
  std::vector<Run> runs;
};

// Hands `code` back so that main can write "return usage(...)": 0 on stdout for --help, 2 on
// stderr for wrong arguments.
int usage(FILE *out, int code) {
  fprintf(out,
          "usage: quorvel-bench-model [--shape NAME[,NAME...]] [--cpus N[,N...]] [--reps N] [--dir DIR]\n"
          "                           [--tools DIR] [--markdown] [--summary-only]\n"
          "                           [--batch FILE|DIR[,...] [--hdus N[,N...]]]\n"
          "       quorvel-bench-model --time-read model|floor FILE [--warm N]\n"
          "       quorvel-bench-model --time-write model|floor FILE OUT REPS\n"
          "       quorvel-bench-model --floor-io OUT SIZE INPUT...\n"
          "       quorvel-bench-model --peak FILE\n"
          "       quorvel-bench-model --headers FILE...   (a batch of 113 of them, and 106 HDUs of the first)\n"
          "       quorvel-bench-model --time-read-batch model|floor FILE...\n"
          "       quorvel-bench-model --write-hdus FROM OUT   (the file of 106 HDUs that --headers reads)\n"
          "       quorvel-bench-model --hdus FROM N[,N...] [--tools DIR]   (quorvel-check, -filter and -export\n"
          "                           over files of N HDUs, FROM's tables over and over, on one CPU)\n"
          "       quorvel-bench-model --write-rounds FROM OUT N   (the file of N HDUs that --hdus reads)\n"
          "shapes are those of quorvel-bench (1m, 100k, 20k, wide, tables, tiny), default tiny ('' for none);\n"
          "--batch: the files (and the *.fits of the directories) of --headers, with the tiny shape's;\n"
          "--hdus: --hdus over the first of them, for each N\n"
          "each run on the first N CPUs of those given (default 1,2,8), the floor on as many threads;\n"
          "--tools: where quorvel-filter, -convert, -merge and -summary are (default: beside this program's\n"
          "directory, in tools/)\n");
  return code;
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty part
  // because the loop also runs at at == size. main skips an empty shape name, which is how --shape
  // '' turns the shapes off.
  for (size_t at = 0; at <= s.size();) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}


// Headers: a batch of 113 files (the given ones over and over) and one file
// of 106 HDUs made from the first, each read in a process pinned to one CPU
// against the one-thread floor of the same bytes; a table in markdown.
std::string headers_table(const std::vector<std::string> &given) {
  std::string self = self_dir() + "/quorvel-bench-model";
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::vector<std::string> batch;
  // Fills the batch by going round the given files, of which there must be at least one: 3 files
  // appear 38, 38 and 37 times. Of more than 113 files, the first 113 are used.
  for (size_t i = 0; batch.size() < 113; i++) batch.push_back(given[i % given.size()]);
  std::string many = dir + "/quorvel-model-hdus-" + std::to_string(getpid()) + ".fits";
  write_many_hdus(given[0], many, 106, 3553);
  qv_file *m = read_model(many.c_str());
  int cards = 0;
  // Counted from the file just written, so the table shows what it really holds even where that is
  // more than was asked for.
  for (int i = 0; i < qv_file_nhdu(m); i++) cards += qv_header_ncards(qv_hdu_header_const(qv_file_hdu(m, i)));
  int nhdu = qv_file_nhdu(m);
  qv_file_free(m);
  size_t bytes = 0;
  // A file that occurs several times in the batch is counted as often as it is read.
  for (const std::string &p : batch) bytes += file_size(p);
  auto timed = [&](const char *how, const std::vector<std::string> &paths) {
    std::vector<std::string> cmd = {self, "--time-read-batch", how};
    cmd.insert(cmd.end(), paths.begin(), paths.end());
    std::vector<double> t;
    // Five processes, each of which already prints the median of five passes over its files; the
    // result is the median of those medians.
    for (int i = 0; i < 5; i++) t.push_back(strtod(run(cmd, 1).c_str(), nullptr));
    return median(t);
  };
  double bf = timed("floor", batch), bm = timed("model", batch);
  double hf = timed("floor", {many}), hm = timed("model", {many});
  double manyMB = file_size(many) / 1e6;
  unlink(many.c_str());
  char line[512];
  std::string out = "| files | MB | HDUs | floor, CPU s (1 CPU) | model, CPU s | ratio |\n|---|---|---|---|---|---|\n";
  // The limits in brackets are printed for the reader to compare with; nothing here fails when a
  // ratio is above them.
  snprintf(line, sizeof line, "| %zu files of %zu | %.1f | | %.5f | %.5f | %.2f (<= 2.5) |\n", batch.size(),
           given.size(), bytes / 1e6, bf, bm, bm / bf);
  out += line;
  snprintf(line, sizeof line, "| 1 file, %d cards | %.2f | %d | %.5f | %.5f | %.2f (<= 3) |\n", cards,
           manyMB, nhdu, hf, hm, hm / hf);
  return out + line;
}

// Tools over files of many HDUs (FROM's tables over and over, each round
// with names of its own), on one CPU: each count's time and the time per
// HDU, which stays the same while the work is linear in the HDUs.
std::string hdus_table(const std::string &from, const std::vector<std::string> &counts, const std::string &tools) {
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string stem = dir + "/quorvel-model-rounds-" + std::to_string(getpid());
  std::string in = stem + ".fits", out = stem + "-out";
  std::string table = "| HDUs | file MB | quorvel-check s | per HDU ms | quorvel-filter s | per HDU ms | "
                      "quorvel-export s | per HDU ms |\n|---|---|---|---|---|---|---|---|\n";
  for (const std::string &n : counts) {
    write_rounds(from, in, atoi(n.c_str()));
    qv_file *m = read_model(in.c_str());
    // Taken from the file, because write_rounds may go past the count asked for, and the time per
    // HDU has to be divided by the real number.
    int nhdu = qv_file_nhdu(m);
    qv_file_free(m);
    // Three repetitions on one CPU. fresh() removes `out` before each command, while `in` stays
    // until the next count replaces it.
    std::vector<double> t = fresh({{tools + "/quorvel-check", in},
                                   {tools + "/quorvel-filter", in, out},
                                   {tools + "/quorvel-export", in, out}},
                                  3, 1, out);
    char line[512];
    // Seconds to milliseconds per HDU: 0.5 s over 250 HDUs is 1e3 * 0.5 / 250 = 2 ms.
    snprintf(line, sizeof line, "| %d | %.1f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |\n", nhdu,
             file_size(in) / 1e6, t[0], 1e3 * t[0] / nhdu, t[1], 1e3 * t[1] / nhdu, t[2], 1e3 * t[2] / nhdu);
    table += line;
    // The row also goes to stderr at once, as progress during a long run; the table itself is
    // returned for the caller to print.
    fprintf(stderr, "quorvel-bench-model: %s", line);
  }
  unlink(in.c_str());
  return table;
}

// The machine and its load, for the record of a run.
std::string machine_line() {
  std::string model = "?";
  FILE *f = fopen("/proc/cpuinfo", "r");
  char line[512];
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "model name", 10) == 0 && strchr(line, ':')) {
      // Skips the colon and the space after it. The search stops at the first processor, since one
      // name is enough for the record.
      model = strchr(line, ':') + 2;
      if (!model.empty() && model.back() == '\n') model.pop_back();
      break;
    }
  if (f) fclose(f);
  double load[3] = {NAN, NAN, NAN};
  f = fopen("/proc/loadavg", "r");
  if (f && fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = NAN;
  if (f) fclose(f);
  snprintf(line, sizeof line, "%ld CPUs online, %d usable, %s; load average %.2f %.2f %.2f",
           sysconf(_SC_NPROCESSORS_ONLN), cpus_now(), model.c_str(), load[0], load[1], load[2]);
  return line;
}
} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A first argument that names one of these modes is handled here and returns before the options
  // are read. Several of them are how the program runs itself as a child, so what they print must
  // stay in step with the strtod, strtoull and sscanf calls that parse it.
  if (args.size() >= 3 && args[0] == "--time-read") {
    int warm = args.size() == 5 && args[3] == "--warm" ? atoi(args[4].c_str()) : 0;
    // Set before the first read, so that the later ones find its memory still in the heap. Without
    // --warm the allocator keeps its defaults.
    if (warm > 0) keep_heap();
    double first = read_once(args[1], args[2].c_str());
    std::vector<double> again;
    for (int i = 0; i < warm; i++) again.push_back(read_once(args[1], args[2].c_str()));
    // The first read comes first, then the median of the warm ones; the parent reads two numbers
    // and drops the first.
    printf("%.6f", first);
    if (warm > 0) printf(" %.6f", median(again));
    printf("\n");
    return 0;
  }
  if (args.size() == 5 && args[0] == "--time-write") {
    // What is written is in memory beforehand: the model, or the floor's bytes.
    keep_heap();
    const std::string &out = args[3];
    int reps = std::max(1, atoi(args[4].c_str()));
    std::vector<double> t;
    if (args[1] == "model") {
      qv_file *f = read_model(args[2].c_str());
      for (int i = 0; i < reps; i++) {
        // Removing the old file is left out of the time. It is needed because both writers are
        // told to create a new file.
        unlink(out.c_str());
        int status = 0;
        t.push_back(seconds_of([&] { qv_file_write(f, out.c_str(), 0, &status); }));
        if (status) die("cannot write");
      }
      qv_file_free(f);
    } else {
      std::vector<Bytes> from{floor_read(args[2].c_str())};
      for (int i = 0; i < reps; i++) {
        unlink(out.c_str());
        // The floor writes back as many bytes as it read, so it matches the size of the file the
        // model is read from.
        t.push_back(seconds_of([&] { floor_write(out, from, from[0].n); }));
      }
      free(from[0].p);
    }
    unlink(out.c_str());
    printf("%.6f\n", median(t));
    return 0;
  }
  if (args.size() >= 4 && args[0] == "--floor-io") {
    std::vector<Bytes> from;
    // Inputs are read whole, one after the other, before writing starts; naming a file twice reads
    // it twice, as merging it with itself does.
    for (size_t i = 3; i < args.size(); i++) from.push_back(floor_read(args[i].c_str()));
    floor_write(args[1], from, static_cast<size_t>(strtoull(args[2].c_str(), nullptr, 10)));
    for (Bytes &b : from) free(b.p);
    return 0;
  }
  if (args.size() >= 3 && args[0] == "--time-read-batch") {
    printf("%.6f\n", read_batch(args[1], std::vector<std::string>(args.begin() + 2, args.end()), 5));
    return 0;
  }
  if (args.size() == 3 && args[0] == "--write-hdus") {
    // The same counts as in headers_table, so this gives the file which that table times.
    write_many_hdus(args[1], args[2], 106, 3553);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "--headers") {
    fputs(headers_table(std::vector<std::string>(args.begin() + 1, args.end())).c_str(), stdout);
    return 0;
  }
  if (args.size() == 4 && args[0] == "--write-rounds") {
    write_rounds(args[1], args[2], atoi(args[3].c_str()));
    return 0;
  }
  // As the first argument, --hdus takes a source file and the counts. Further along the command
  // line it is an option of the main run and takes its source from --batch.
  if (args.size() >= 3 && args[0] == "--hdus") {
    std::string tools = args.size() >= 5 && args[3] == "--tools" ? args[4] : self_dir() + "/../tools";
    fputs(hdus_table(args[1], split(args[2]), tools).c_str(), stdout);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "--peak-of") {
    printf("%zu\n", peak_of(std::vector<std::string>(args.begin() + 1, args.end())));
    return 0;
  }
  if (args.size() == 2 && args[0] == "--peak") {
    // VmHWM is the peak so far, so the difference is what the read added on top of the program
    // itself. The second value is taken before model_bytes runs, and kB are turned into bytes to
    // match it.
    long before = status_kb("VmHWM");
    qv_file *f = read_model(args[1].c_str());
    long after = status_kb("VmHWM");
    printf("%ld %zu\n", (after - before) * 1024, model_bytes(f));
    qv_file_free(f);
    return 0;
  }
  std::string shapes = "tiny", cpuList = "1,2,8", dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tools = self_dir() + "/../tools";
  int reps = 5;
  bool markdown = false, summaryOnly = false;
  std::vector<std::string> batchGiven, hduCounts;
  for (size_t i = 0; i < args.size(); i++) {
    // An option that lacks its value fails the i + 1 test in its branch and ends up in the usage
    // message.
    if (args[i] == "--shape" && i + 1 < args.size()) shapes = args[++i];
    else if (args[i] == "--cpus" && i + 1 < args.size()) cpuList = args[++i];
    else if (args[i] == "--reps" && i + 1 < args.size()) reps = std::max(1, atoi(args[++i].c_str()));
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--tools" && i + 1 < args.size()) tools = args[++i];
    else if (args[i] == "--markdown") markdown = true;
    else if (args[i] == "--summary-only") summaryOnly = true;
    else if (args[i] == "--batch" && i + 1 < args.size()) batchGiven = split(args[++i]);
    else if (args[i] == "--hdus" && i + 1 < args.size()) hduCounts = split(args[++i]);
    else if (args[i] == "--help") return usage(stdout, 0);
    else return usage(stderr, 2);
  }
  std::vector<int> cpus;
  for (const std::string &c : split(cpuList)) {
    // Text that is no number gives 0 and is refused like 0 itself.
    int n = atoi(c.c_str());
    if (n < 1) return usage(stderr, 2);
    if (n > cpus_now()) fprintf(stderr, "quorvel-bench-model: %d CPUs asked, %d there\n", n, cpus_now());
    // Counts above what is available are cut down with a note: on a machine with 2 usable CPUs
    // "1,2,8" becomes 1, 2, 2, and the last two rows repeat the same setting.
    cpus.push_back(std::min(n, cpus_now()));
  }
  std::string bench = self_dir() + "/quorvel-bench", self = self_dir() + "/quorvel-bench-model";
  std::string filter = tools + "/quorvel-filter", convert = tools + "/quorvel-convert",
              merge = tools + "/quorvel-merge", summary = tools + "/quorvel-summary";
  // The tools count as there when these four can be run; if one is absent, the parts of the full
  // run that depend on them are left out together.
  bool haveTools = access(filter.c_str(), X_OK) == 0 && access(convert.c_str(), X_OK) == 0 &&
                   access(merge.c_str(), X_OK) == 0 && access(summary.c_str(), X_OK) == 0;
  std::vector<Result> results;
  std::string machineBefore = machine_line();
  printf("%s\n", machineBefore.c_str());
  for (const std::string &shape : split(shapes)) {
    if (shape.empty()) continue;
    Result r;
    r.shape = shape;
    // Names of this run's own: other runs may share the directory.
    std::string stem = dir + "/quorvel-model-" + shape + "-" + std::to_string(getpid());
    std::string path = stem + ".fits", sums = stem + "-sums.fits", out = stem + "-out.fits";
    unlink(path.c_str());
    run({bench, "--write", path, "--shape", shape});
    checksummed_copy(path, sums);
    r.mb = file_size(path) / 1e6;
    // What is timed is the same work: the model reads and writes each file
    // back byte for byte; the tools' outputs are measured once.
    if (!summaryOnly) same_copy(path, out);
    if (!summaryOnly) same_copy(sums, out);
    // Sizes of the tools' outputs, so that the floor can write as many bytes as the tool it is
    // compared with.
    size_t filterBytes = 0, convertBytes = 0, mergeBytes = 0;
    if (haveTools && !summaryOnly) {
      unlink(out.c_str());
      run({filter, path, out});
      filterBytes = file_size(out);
      unlink(out.c_str());
      run({convert, path, out});
      convertBytes = file_size(out);
      unlink(out.c_str());
      run({merge, "-o", out, path, path});
      mergeBytes = file_size(out);
      unlink(out.c_str());
    }
    for (int c : cpus) {
      Run u;
      u.cpus = c;
      if (summaryOnly) {
        std::vector<double> t = fresh({{self, "--time-read", "floor", path}, {summary, path}}, reps, c, out);
        // The order of the commands given to fresh() fixes these indices.
        u.floor = t[0], u.summary = t[1];
        r.runs.push_back(u);
        printf("shape %s (%.1f MB), %d CPU%s: floor %.4f s, quorvel-summary %.4f s, %.2f the floor (<= 2)\n",
               shape.c_str(), r.mb, c, c == 1 ? "" : "s", u.floor, u.summary, u.summary / u.floor);
        continue;
      }
      // u.floor, u.model and u.sums take their values by position from this list. quorvel-summary
      // is added last, so the first three keep their places when the tools are absent.
      std::vector<std::vector<std::string>> reads = {{self, "--time-read", "floor", path},
                                                     {self, "--time-read", "model", path},
                                                     {self, "--time-read", "model", sums}};
      if (haveTools) reads.push_back({summary, path});
      std::vector<double> t = fresh(reads, reps, c, out);
      u.floor = t[0], u.model = t[1], u.sums = t[2];
      if (haveTools) u.summary = t[3];
      // Takes the first time each child prints, which is the cold read and is not used here.
      double x;
      std::string w = std::to_string(reps);
      sscanf(run({self, "--time-read", "floor", path, "--warm", w}, c).c_str(), "%lf %lf", &x, &u.warmFloor);
      sscanf(run({self, "--time-read", "model", path, "--warm", w}, c).c_str(), "%lf %lf", &x, &u.warmModel);
      sscanf(run({self, "--time-read", "model", sums, "--warm", w}, c).c_str(), "%lf %lf", &x, &u.warmSums);
      // The repetitions run inside one child here, with its data already loaded, unlike the fresh
      // reads above, where each repetition is a process of its own.
      u.writeFloor = strtod(run({self, "--time-write", "floor", path, out, w}, c).c_str(), nullptr);
      u.writeModel = strtod(run({self, "--time-write", "model", path, out, w}, c).c_str(), nullptr);
      u.writeSums = strtod(run({self, "--time-write", "model", sums, out, w}, c).c_str(), nullptr);
      if (haveTools) {
        // One floor, with the size of the filter's output, serves filter and both conversions; the
        // merge has its own with the same file read twice. The assignments below depend on this
        // order.
        t = fresh({{self, "--floor-io", out, std::to_string(filterBytes), path},
                   {filter, path, out},
                   {convert, path, out},
                   {convert, sums, out},
                   {self, "--floor-io", out, std::to_string(mergeBytes), path, path},
                   {merge, "-o", out, path, path}},
                  reps, c, out);
        u.ioFloor = t[0], u.filter = t[1], u.convert = t[2], u.convertSums = t[3], u.ioFloor2 = t[4],
        u.merge = t[5];
        (void)convertBytes;
      }
      r.runs.push_back(u);
      printf("shape %s (%.1f MB), %d CPU%s:\n", shape.c_str(), r.mb, c, c == 1 ? "" : "s");
      printf("  read: floor %.4f s, model %.4f s (%.2f), checksummed %.4f s (%.2f; %.2f the plain read)\n",
             u.floor, u.model, u.model / u.floor, u.sums, u.sums / u.floor, u.sums / u.model);
      printf("  warm: floor %.4f s, model %.4f s (%.2f), checksummed %.4f s (%.2f; %.2f the plain read)\n",
             u.warmFloor, u.warmModel, u.warmModel / u.warmFloor, u.warmSums, u.warmSums / u.warmFloor,
             u.warmSums / u.warmModel);
      printf("  write: floor %.4f s, model %.4f s (%.2f), checksummed %.4f s (%.2f)\n", u.writeFloor,
             u.writeModel, u.writeModel / u.writeFloor, u.writeSums, u.writeSums / u.writeFloor);
      if (haveTools)
        printf("  summary: quorvel-summary %.4f s, %.2f the read's floor (<= 2)\n", u.summary,
               u.summary / u.floor);
      if (haveTools)
        printf("  tools: floor %.4f s; filter %.4f s (%.2f), convert %.4f s (%.2f), checksummed %.4f s "
               "(%.2f); two inputs: floor %.4f s, merge %.4f s (%.2f)\n",
               u.ioFloor, u.filter, u.filter / u.ioFloor, u.convert, u.convert / u.ioFloor, u.convertSums,
               u.convertSums / u.ioFloor, u.ioFloor2, u.merge, u.merge / u.ioFloor2);
      // Shows the results of this CPU count at once when stdout is a file or a pipe and would
      // otherwise be buffered.
      fflush(stdout);
    }
    size_t peak = 0, data = 0;
    // The two numbers arrive in the order --peak prints them: the growth of the peak, then the
    // model's own bytes.
    if (!summaryOnly) sscanf(run({self, "--peak", path}).c_str(), "%zu %zu", &peak, &data);
    r.peakMB = peak / 1e6;
    r.dataMB = data / 1e6;
    if (haveTools) {
      r.summaryPeakMB = run_peak({summary, path}) / 1e6;
      // The program doing next to nothing shows how much of the peak is its own code and
      // libraries. It is reported beside the peak and not subtracted from it.
      r.summaryBaseMB = run_peak({summary, "--version"}) / 1e6;
      printf("  memory: quorvel-summary's peak %.1f MB, %.3f the file's size (<= 1.1); the program "
             "alone (--version) %.1f MB\n", r.summaryPeakMB, r.summaryPeakMB / r.mb, r.summaryBaseMB);
    }
    if (!summaryOnly)
      printf("  memory: peak of a read %.1f MB, model data %.1f MB, ratio %.3f (<= 1.1)\n", r.peakMB,
             r.dataMB, r.peakMB / r.dataMB);
    unlink(path.c_str());
    unlink(sums.c_str());
    results.push_back(r);
  }
  // The batch: the files given and those of the directories given, with
  // the tiny shape's file; the file of many HDUs is made from the first.
  std::string headers, hdus;
  if (!batchGiven.empty()) {
    std::vector<std::string> batch;
    for (const std::string &b : batchGiven) {
      struct stat st;
      if (stat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string out;
        // The directory is passed as $0 and quoted in the script, so spaces in its name do no
        // harm. If no file matches, ls fails on the unexpanded pattern and the run ends below.
        int ws = spawn({"/bin/sh", "-c", "ls -1 \"$0\"/*.fits", b}, 0, &out);
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die(("no FITS files in " + b).c_str());
        // Cuts the listing at its newlines; ls ends each name with one, the last included.
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
          batch.push_back(out.substr(at, nl - at));
      } else {
        batch.push_back(b);
      }
    }
    std::string tiny = dir + "/quorvel-model-batch-tiny-" + std::to_string(getpid()) + ".fits";
    unlink(tiny.c_str());
    run({bench, "--write", tiny, "--shape", "tiny"});
    // Added last, so batch[0] stays the first file given, from which the files of many HDUs are
    // made. It has to exist until headers_table has returned.
    batch.push_back(tiny);
    headers = headers_table(batch);
    unlink(tiny.c_str());
    // The lambda joins the given names with ", ". Its temporary string lives until the printf is
    // done, so the c_str() stays valid for the call.
    printf("\nHeaders (%zu files: %s and the tiny shape):\n\n%s", batch.size(),
           [&] { std::string l; for (const std::string &b : batchGiven) l += (l.empty() ? "" : ", ") + b; return l; }().c_str(),
           headers.c_str());
    if (!hduCounts.empty()) hdus = hdus_table(batch[0], hduCounts, tools);
  } else if (!hduCounts.empty()) {
    die("--hdus takes its tables from the first file of --batch");
  }
  if (!hdus.empty()) printf("\nFiles of many HDUs, on one CPU:\n\n%s", hdus.c_str());
  // The load is read again at the end, so a reader can see whether other work on the machine
  // disturbed the run.
  printf("\nbefore: %s\nafter:  %s\n", machineBefore.c_str(), machine_line().c_str());
  if (markdown && !summaryOnly && !results.empty()) {
    printf("\nReading (fresh process; ratios to the floor on as many CPUs; target <= 1.3, "
           "checksummed <= 1.2 the plain read):\n\n"
           "| shape | file MB | CPUs | floor s | model s | ratio | checksummed s | ratio | "
           "checksummed / plain | warm: floor s | warm: model s | ratio | warm: checksummed s | ratio | "
           "warm: checksummed / plain |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
      for (const Run &u : r.runs)
        printf("| %s | %.1f | %d | %.4f | %.4f | %.2f | %.4f | %.2f | %.2f | %.4f | %.4f | %.2f | %.4f | %.2f | %.2f |\n",
               r.shape.c_str(), r.mb, u.cpus, u.floor, u.model, u.model / u.floor, u.sums,
               u.sums / u.floor, u.sums / u.model, u.warmFloor, u.warmModel, u.warmModel / u.warmFloor,
               u.warmSums, u.warmSums / u.warmFloor, u.warmSums / u.warmModel);
    printf("\nWriting (in one process, what is written already in memory; ratios to the floor):\n\n"
           "| shape | CPUs | floor s | model s | ratio | checksummed s | ratio |\n"
           "|---|---|---|---|---|---|---|\n");
    for (const Result &r : results)
      for (const Run &u : r.runs)
        printf("| %s | %d | %.4f | %.4f | %.2f | %.4f | %.2f |\n", r.shape.c_str(), u.cpus, u.writeFloor,
               u.writeModel, u.writeModel / u.writeFloor, u.writeSums, u.writeSums / u.writeFloor);
    if (haveTools) {
      printf("\nTools (fresh processes; ratios to the floor of reading the inputs and writing the "
             "output's bytes; target <= 1.3):\n\n"
             "| shape | CPUs | floor s | quorvel-filter s | ratio | quorvel-convert s | ratio | "
             "convert, checksummed s | ratio | floor, 2 inputs s | quorvel-merge s | ratio |\n"
             "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
      for (const Result &r : results)
        for (const Run &u : r.runs)
          printf("| %s | %d | %.4f | %.4f | %.2f | %.4f | %.2f | %.4f | %.2f | %.4f | %.4f | %.2f |\n",
                 r.shape.c_str(), u.cpus, u.ioFloor, u.filter, u.filter / u.ioFloor, u.convert,
                 u.convert / u.ioFloor, u.convertSums, u.convertSums / u.ioFloor, u.ioFloor2, u.merge,
                 u.merge / u.ioFloor2);
    }
    printf("\nMemory of a read:\n\n| shape | peak of a read MB | model data MB | ratio (<= 1.1) |\n"
           "|---|---|---|---|\n");
    for (const Result &r : results)
      printf("| %s | %.1f | %.1f | %.3f |\n", r.shape.c_str(), r.peakMB, r.dataMB, r.peakMB / r.dataMB);
  }
  // Kept apart from the tables above because --summary-only fills these columns too, while it
  // leaves the model's times and the other tools' unset.
  if (markdown && haveTools && !results.empty()) {
    printf("\nquorvel-summary (fresh processes; time against the read's floor on as many CPUs, the "
           "whole process's peak resident memory against the file's size; targets <= 2 and <= 1.1):\n\n"
           "| shape | file MB | CPUs | floor s | quorvel-summary s | ratio | peak MB | ratio to the file | "
           "program alone MB |\n|---|---|---|---|---|---|---|---|---|\n");
    // The peaks belong to the shape, so they repeat in the rows for its different CPU counts.
    for (const Result &r : results)
      for (const Run &u : r.runs)
        printf("| %s | %.1f | %d | %.4f | %.4f | %.2f | %.1f | %.3f | %.1f |\n", r.shape.c_str(), r.mb,
               u.cpus, u.floor, u.summary, u.summary / u.floor, r.summaryPeakMB, r.summaryPeakMB / r.mb,
               r.summaryBaseMB);
  }
  return 0;
}
