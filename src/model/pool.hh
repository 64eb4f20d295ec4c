// The process's worker threads, which the reader, the writer and the
// checker share: started on first use, idle between calls, and gone at exit
// and in a forked child (which starts its own when it needs them).
#ifndef QUORVEL_POOL_HH
#define QUORVEL_POOL_HH

#include <cstddef>

namespace quorvel::model {

// The CPUs the calling thread may run on now (at least 1): threads beyond
// them only share those.
size_t usable_cpus();
// Tables' rows are read and written in pieces of about kPieceBytes, taken
// in turn by the threads, each through a buffer of kThreadBuffer bytes;
// pool_threads tells how many threads share `bytes` of pieces: one per
// 4 MB, at most kPoolThreads and no more than the CPUs, so that the buffers
// stay within 1/16 of the rows.
const size_t kPieceBytes = 4u << 20;
const size_t kThreadBuffer = 256u << 10;
const size_t kPoolThreads = 8;
size_t pool_threads(unsigned long long bytes, size_t pieces);

// Runs fn(arg) on up to `threads` threads at once, the caller's among them,
// and returns when every one has returned. The others are the pool's, run
// on the CPUs the caller may use, no more of them than those CPUs. fn must
// take work until none is left: a worker that cannot be started, or that is
// busy for another caller, leaves its share to the threads that run. A call
// from inside fn (on any of its threads) runs on its own thread alone.
void run_on_pool(size_t threads, void (*fn)(void *), void *arg);

template <typename F> void on_threads(size_t threads, F work) {
  run_on_pool(threads, [](void *f) { (*static_cast<F *>(f))(); }, &work);
}

// The pool's worker threads now running (for tests).
size_t pool_workers();

} // namespace quorvel::model

#endif
