// The worker threads that outlive a call: every piece of work done once,
// whoever calls and however often, on no more threads than the caller's
// CPUs; calls from inside a call, from several threads at once, and from a
// forked child.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "oimodel.h"
#include "pool.hh"

using quorvel::model::on_threads;

namespace {

// Items taken in turn, as the reader and the checker take their pieces;
// records each item's count and which threads took part.
struct Work {
  explicit Work(size_t n) : done(n) {
    for (auto &d : done) d = 0;
  }
  std::vector<std::atomic<int>> done;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  void operator()() {
    {
      std::lock_guard<std::mutex> g(m);
      threads.insert(std::this_thread::get_id());
    }
    for (size_t i; (i = next++) < done.size();) {
      done[i]++;
      // Long enough that the helpers find work left.
      volatile double x = 0;
      for (int k = 0; k < 2000; k++) x = x + k;
    }
  }
  bool each_once() const {
    for (const auto &d : done)
      if (d != 1) return false;
    return true;
  }
};

void run(size_t threads, Work &w) {
  on_threads(threads, [&] { w(); });
}

TEST(Pool, ManyCallsInARowDoEveryItemOnceOnOneSetOfWorkers) {
  size_t workers = 0;
  for (int call = 0; call < 300; call++) {
    Work w(64);
    run(call % 3 == 0 ? 1 : 8, w);
    ASSERT_TRUE(w.each_once()) << "call " << call;
    ASSERT_LE(w.threads.size(), std::min<size_t>(8, quorvel::model::usable_cpus()));
    if (call == 1) workers = quorvel::model::pool_workers();
  }
  // Started once, not per call, and never past the caller plus seven.
  EXPECT_EQ(quorvel::model::pool_workers(), workers);
  EXPECT_LE(workers, 7u);
  if (quorvel::model::usable_cpus() >= 2) {
    EXPECT_GE(workers, 1u);
  }
}

TEST(Pool, ACallUsesNoMoreThreadsThanTheCPUsItMayRunOnNow) {
  for (int cpus : {1, 2, 3}) {
    fx::PinCpus pin(cpus);
    if (!pin.ok) continue;
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    std::atomic<bool> outside{false};
    Work w(200);
    on_threads(8, [&] {
      w();
      int cpu = sched_getcpu();
      if (cpu >= 0 && !CPU_ISSET(cpu, &mine)) outside = true;
    });
    EXPECT_TRUE(w.each_once());
    EXPECT_LE(w.threads.size(), static_cast<size_t>(cpus)) << cpus << " CPUs";
    EXPECT_FALSE(outside) << "a helper ran on a CPU the caller may not use (" << cpus << " CPUs)";
  }
}

TEST(Pool, ConcurrentCallersShareTheWorkers) {
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; c++)
    callers.emplace_back([&] {
      for (int call = 0; call < 100; call++) {
        Work w(32);
        run(8, w);
        if (!w.each_once()) bad++;
      }
    });
  for (auto &t : callers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(Pool, ACallFromInsideACallRunsOnItsOwnThread) {
  std::atomic<int> alone{0}, calls{0}, inner{0};
  Work outer(16);
  on_threads(8, [&] {
    outer();
    Work w(16);
    std::thread::id me = std::this_thread::get_id();
    run(8, w);
    calls++;
    if (w.each_once()) inner++;
    if (w.threads.size() == 1 && *w.threads.begin() == me) alone++;
  });
  EXPECT_TRUE(outer.each_once());
  EXPECT_EQ(inner, calls);
  EXPECT_EQ(alone, calls);
}

// An OI_VIS2 table of `rows` rows of 1000 doubles, cell (r, k) = r * 1000 + k: over
// 8 MB, so that reading it takes more than one thread.
std::string big_table(long rows) {
  char path[] = "/tmp/quorvel-pool-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  unlink(path);
  fitsfile *f = nullptr;
  int st = 0;
  fits_create_file(&f, path, &st);
  char ttype[] = "VIS2DATA", tform[] = "1000D";
  char *tt[] = {ttype}, *tf[] = {tform};
  fits_create_tbl(f, BINARY_TBL, rows, 1, tt, tf, nullptr, "OI_VIS2", &st);
  std::vector<double> v(static_cast<size_t>(rows) * 1000);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<double>(i);
  fits_write_col(f, TDOUBLE, 1, 1, 1, static_cast<LONGLONG>(v.size()), v.data(), &st);
  fits_close_file(f, &st);
  EXPECT_EQ(st, 0);
  return path;
}

// Whether the file reads back with every cell as big_table wrote it.
bool reads_back(const std::string &path, long rows) {
  int st = 0;
  qv_file *f = qv_file_read(path.c_str(), &st);
  if (f == nullptr) return false;
  const qv_hdu *h = qv_file_hdu(f, 1);
  bool ok = h != nullptr && qv_hdu_nrows(h) == rows;
  const double *d = ok ? static_cast<const double *>(qv_column_data_const(qv_hdu_find_column(h, "VIS2DATA")))
                       : nullptr;
  for (long i = 0; ok && i < rows * 1000; i++) ok = d[i] == static_cast<double>(i);
  qv_file_free(f);
  return ok;
}

TEST(Pool, TwoThreadsReadingAtOnce) {
  const long rows = 1100;
  std::string path = big_table(rows);
  std::atomic<int> good{0};
  std::thread a([&] { good += reads_back(path, rows); });
  std::thread b([&] { good += reads_back(path, rows); });
  a.join();
  b.join();
  EXPECT_EQ(good, 2);
  unlink(path.c_str());
}

// The child of a fork has none of its parent's workers: it reads with its
// own, and exits without waiting on the ones it never had.
TEST(Pool, AForkedChildReadsAndExits) {
  const long rows = 1100;
  std::string path = big_table(rows);
  ASSERT_TRUE(reads_back(path, rows));
  Work warm(64);
  run(8, warm);
  size_t parentWorkers = quorvel::model::pool_workers();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (quorvel::model::pool_workers() != 0) code |= 1;
    if (!reads_back(path, rows)) code |= 2;
    // The read itself started the child's workers.
    if (quorvel::model::usable_cpus() >= 2 && quorvel::model::pool_workers() == 0) code |= 8;
    Work w(64);
    run(8, w);
    if (!w.each_once()) code |= 4;
    std::exit(code); // the exit handlers run: the child's workers are joined
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 600 && (got = waitpid(pid, &status, WNOHANG)) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: workers inherited, 2: read, 4: work, 8: the read started no worker";
  // The parent's workers are still there and still work.
  EXPECT_EQ(quorvel::model::pool_workers(), parentWorkers);
  Work after(64);
  run(8, after);
  EXPECT_TRUE(after.each_once());
  unlink(path.c_str());
}

} // namespace
