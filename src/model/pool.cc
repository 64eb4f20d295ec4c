// The worker threads. A call posts a job that asks for some helpers and
// runs it itself; idle workers take the job's places while it has any, run
// it, and go back to sleep. The caller waits only for the helpers that took
// a place, never for a place to be taken: concurrent callers share the
// workers and none waits on another. The state is plain data, never
// destroyed, so that it outlives every static destructor and can be made
// anew in a forked child, where the workers do not exist.
#include "pool.hh"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace quorvel::model {

size_t usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

size_t pool_threads(unsigned long long bytes, size_t pieces) {
  return std::min<size_t>({kPoolThreads, usable_cpus(), std::max<size_t>(1, pieces),
                           static_cast<size_t>(std::max<unsigned long long>(1, bytes / (4ull << 20)))});
}

namespace {

struct Job {
  void (*fn)(void *);
  void *arg;
  cpu_set_t cpus;     // the caller's, which its helpers take on
  bool hasCpus;
  size_t places;      // helpers still wanted
  size_t running = 0; // helpers inside fn
  Job *next = nullptr;
};

struct Pool {
  pthread_mutex_t lock;
  pthread_cond_t wake; // workers: a job has places, or the pool closes
  pthread_cond_t done; // callers: a helper has left a job; fork: a worker has started
  pthread_t workers[kPoolThreads - 1];
  size_t nworkers;
  size_t ready;      // workers that have reached their loop
  Job *first, *last; // jobs with places, oldest first
  bool closed;       // at exit: every call runs on its caller's thread
  bool hooked;       // the fork and exit handlers are set
};

Pool pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, 0,
             0, nullptr, nullptr, false, false};

// Set on a thread while it runs a job's fn, so that a call made there runs
// inline instead of waiting on the workers it may itself be holding.
thread_local bool inside = false;

void unlink_job(Job *j) {
  Job **at = &pool.first;
  Job *prev = nullptr;
  while (*at != nullptr && *at != j) prev = *at, at = &(*at)->next;
  if (*at == nullptr) return;
  *at = j->next;
  if (pool.last == j) pool.last = prev;
  j->next = nullptr;
}

void *worker(void *) {
  inside = true;
  cpu_set_t mine;
  bool known = sched_getaffinity(0, sizeof mine, &mine) == 0;
  pthread_mutex_lock(&pool.lock);
  pool.ready++;
  pthread_cond_broadcast(&pool.done);
  for (;;) {
    while (!pool.closed && pool.first == nullptr) pthread_cond_wait(&pool.wake, &pool.lock);
    if (pool.closed) break;
    Job *j = pool.first;
    if (--j->places == 0) unlink_job(j);
    j->running++;
    pthread_mutex_unlock(&pool.lock);
    // Where the caller may run, as the threads it started itself would.
    if (j->hasCpus && (!known || !CPU_EQUAL(&mine, &j->cpus)) &&
        sched_setaffinity(0, sizeof j->cpus, &j->cpus) == 0)
      mine = j->cpus, known = true;
    j->fn(j->arg);
    pthread_mutex_lock(&pool.lock);
    if (--j->running == 0) pthread_cond_broadcast(&pool.done);
  }
  pthread_mutex_unlock(&pool.lock);
  return nullptr;
}

// At exit the workers are told to end and joined, so that none outlives the
// process's own cleanup (leak checkers see every thread's memory freed).
void close_pool() {
  pthread_mutex_lock(&pool.lock);
  pool.closed = true;
  pthread_cond_broadcast(&pool.wake);
  size_t n = pool.nworkers;
  pool.nworkers = 0;
  pool.ready = 0;
  pthread_mutex_unlock(&pool.lock);
  // exit() called from a job's fn: its worker cannot join itself, nor wait
  // for the others, which may be waiting for it.
  if (inside) return;
  for (size_t i = 0; i < n; i++) pthread_join(pool.workers[i], nullptr);
}

// Nobody holds the lock across fork(); the child has none of the workers,
// whose places in the condition variables are made anew. A worker still
// being started may hold the thread library's or a sanitizer's locks, which
// the child would inherit taken: the fork waits until each has started.
void before_fork() {
  pthread_mutex_lock(&pool.lock);
  while (pool.ready < pool.nworkers) pthread_cond_wait(&pool.done, &pool.lock);
}
void after_fork_parent() { pthread_mutex_unlock(&pool.lock); }
void after_fork_child() {
  pthread_mutex_init(&pool.lock, nullptr);
  pthread_cond_init(&pool.wake, nullptr);
  pthread_cond_init(&pool.done, nullptr);
  pool.nworkers = 0;
  pool.ready = 0;
  pool.first = pool.last = nullptr;
}

// Starts workers until there are `want` (locked). Asynchronous signals stay
// with the program's own threads; the faults a worker itself causes reach it.
void start_workers(size_t want) {
  if (!pool.hooked) {
    if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0 || atexit(close_pool) != 0)
      return;
    pool.hooked = true;
  }
  if (pool.nworkers >= want) return;
  sigset_t all, old;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  while (pool.nworkers < want && pthread_create(&pool.workers[pool.nworkers], nullptr, worker, nullptr) == 0)
    pool.nworkers++;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

void run_on_pool(size_t threads, void (*fn)(void *), void *arg) {
  Job job;
  job.fn = fn;
  job.arg = arg;
  job.hasCpus = sched_getaffinity(0, sizeof job.cpus, &job.cpus) == 0 && CPU_COUNT(&job.cpus) > 0;
  if (job.hasCpus) threads = std::min<size_t>(threads, static_cast<size_t>(CPU_COUNT(&job.cpus)));
  threads = std::min(threads, kPoolThreads);
  if (threads <= 1 || inside) {
    fn(arg);
    return;
  }
  pthread_mutex_lock(&pool.lock);
  if (!pool.closed) start_workers(threads - 1);
  job.places = pool.closed ? 0 : std::min(threads - 1, pool.nworkers);
  if (job.places > 0) {
    (pool.last ? pool.last->next : pool.first) = &job;
    pool.last = &job;
    if (job.places == pool.nworkers)
      pthread_cond_broadcast(&pool.wake);
    else
      for (size_t i = 0; i < job.places; i++) pthread_cond_signal(&pool.wake);
  }
  pthread_mutex_unlock(&pool.lock);
  inside = true;
  fn(arg);
  inside = false;
  pthread_mutex_lock(&pool.lock);
  // The places nobody took are no longer wanted: the work is done.
  if (job.places > 0) {
    unlink_job(&job);
    job.places = 0;
  }
  while (job.running > 0) pthread_cond_wait(&pool.done, &pool.lock);
  pthread_mutex_unlock(&pool.lock);
}

size_t pool_workers() {
  pthread_mutex_lock(&pool.lock);
  size_t n = pool.nworkers;
  pthread_mutex_unlock(&pool.lock);
  return n;
}

} // namespace quorvel::model
