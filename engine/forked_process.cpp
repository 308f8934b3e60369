#include "engine/forked_process.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

const char* const kSpawnRemedy =
    "the spawn start method of multiprocessing (multiprocessing.get_context(\"spawn\")) works";

namespace {

// What this process has started; a child inherits the values as they were at
// the fork.
std::atomic<bool> runs_started{false};
std::atomic<bool> compression_threads_started{false};
// Set in a child at the fork from what its parent had started.
std::atomic<bool> forked_after_runs_started{false};
std::atomic<bool> forked_after_compression_threads{false};

// Runs in the child right after fork(): only atomic loads and stores.
void note_fork_in_child() {
  forked_after_runs_started.store(runs_started.load());
  forked_after_compression_threads.store(compression_threads_started.load());
}

// Registered when the library is loaded, before any run could start.
const bool fork_noted = pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0;

}  // namespace

bool forked_after_runs() { return forked_after_runs_started.load(); }

void refuse_run_in_forked_child() {
  if (!forked_after_runs()) return;
  throw std::runtime_error(
      std::string("Cannot run in this process: it was forked after the CUDA runtime or GDAL's "
                  "threads had started, and a forked process has none of their threads; ") +
      kSpawnRemedy + ".");
}

void begin_engine_run() {
  refuse_run_in_forked_child();
  runs_started.store(true);
}

int32_t output_compression_threads(int32_t wanted) {
  if (wanted <= 1 || forked_after_compression_threads.load()) return 1;
  compression_threads_started.store(true);
  return wanted;
}
