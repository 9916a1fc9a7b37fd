// How many threads the row passes use.
//
// A process forked after OpenMP has started its threads (parallel::mclapply
// after a threaded fit, the usual way to bootstrap in R) inherits a thread
// pool whose threads do not exist in the child: a parallel region there can
// hang. A handler run in every forked child marks it, and fits in the child
// then run on its one thread.
#include "pelvarin.h"

#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

std::atomic<bool> in_forked_child(false);

#if !defined(_WIN32)
extern "C" void mark_forked_child() { in_forked_child.store(true); }

// Registered when the library is loaded; the C library drops the handler when
// the library is unloaded.
struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, mark_forked_child); }
} const fork_handler;
#endif

}  // namespace

int pelvarin::fit_threads() {
#ifdef _OPENMP
  if (in_forked_child.load()) return 1;
  int threads = omp_get_max_threads();
  const int limit = omp_get_thread_limit();
  if (limit < threads) threads = limit;
  if (threads > 8) threads = 8;
  return threads < 1 ? 1 : threads;
#else
  return 1;
#endif
}
