#include "engine/run_team.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/forked_process.h"
#include "pipeline/remote_store.h"

// The shared state of one run, owned by the outermost RunScope of its caller.
struct RunState {
  std::thread::id caller = std::this_thread::get_id();
  bool interruptible = true;
  const std::atomic<bool>* cancelled_elsewhere = nullptr;
  // A failure ends the run once the chunks already running have finished; a
  // cancellation stops them too.
  std::atomic<bool> failed{false};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::exception_ptr error;  // the run's first failure or its interrupt

  bool is_cancelled() const {
    return cancelled.load() || (cancelled_elsewhere && cancelled_elsewhere->load());
  }
  // No new chunk is taken once the run has failed or been cancelled.
  bool is_ending() const { return failed.load() || is_cancelled(); }
  bool on_caller_thread() const { return interruptible && std::this_thread::get_id() == caller; }
  void hold(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = e;
  }
  // Holds the first failure; the chunks still running go on to the sinks.
  void fail(std::exception_ptr e) {
    hold(e);
    failed.store(true);
  }
  void cancel(std::exception_ptr e) {
    hold(e);
    cancelled.store(true);
  }
  // On the caller's thread: an interrupt cancels the run and becomes what it
  // throws. Never throws.
  void poll_interrupt() {
    if (!on_caller_thread()) return;
    try {
      check_interrupt();
    } catch (...) {
      cancel(std::current_exception());
    }
  }
  // What an ended run's work throws: its failure or interrupt on the caller's
  // thread, RunCancelled on the others (the caller rethrows the failure itself).
  [[noreturn]] void throw_cancelled() {
    std::exception_ptr held;
    if (std::this_thread::get_id() == caller) {
      std::lock_guard<std::mutex> lock(mutex);
      held = error;
    }
    if (held) std::rethrow_exception(held);
    throw RunCancelled();
  }
};

namespace {

constexpr auto kInterruptPoll = std::chrono::milliseconds(100);

thread_local RunState* current_run = nullptr;

std::shared_ptr<const InterruptTest> interrupt_test;

// GDAL's messages during a run stay here: CPLError has already stored the
// last one in the thread's error state, where gdal_reason() finds it.
// A reply that would move a team thread's reads to another endpoint or
// region is refused there too.
void CPL_STDCALL keep_in_run(CPLErr error_class, CPLErrorNum, const char* message) {
  try {
    refuse_store_switch(error_class, message);
  } catch (...) {
    // Nothing may leave into GDAL's C code.
  }
}

int CPL_STDCALL keep_reading(double, const char*, void* data) {
  RunState* run = static_cast<RunState*>(data);
  run->poll_interrupt();
  return run->is_cancelled() ? FALSE : TRUE;
}

// A team thread's share of a run: the run's error handler and state while it
// works, and the GDAL settings of its caller's thread (a remote source's
// store among them), restored afterwards.
struct TeamThreadBinding {
  RunState* previous;
  CPLStringList own_options;
  TeamThreadBinding(RunState& run, CSLConstList caller_options)
      : previous(current_run), own_options(CPLGetThreadLocalConfigOptions(), TRUE) {
    current_run = &run;
    CPLSetThreadLocalConfigOptions(caller_options);
    CPLPushErrorHandlerEx(keep_in_run, &run);
  }
  ~TeamThreadBinding() {
    CPLPopErrorHandler();
    CPLSetThreadLocalConfigOptions(own_options.List());
    current_run = previous;
  }
  TeamThreadBinding(const TeamThreadBinding&) = delete;
  TeamThreadBinding& operator=(const TeamThreadBinding&) = delete;
};

}  // namespace

void set_interrupt_test(InterruptTest test) {
  std::shared_ptr<const InterruptTest> next;
  if (test) next = std::make_shared<const InterruptTest>(std::move(test));
  std::atomic_store(&interrupt_test, next);
}

void check_interrupt() {
  const std::shared_ptr<const InterruptTest> test = std::atomic_load(&interrupt_test);
  if (test) (*test)();
}

RunScope::RunScope(const std::atomic<bool>* cancelled_elsewhere, bool interruptible) {
  if (current_run) {
    state_ = current_run;
    return;
  }
  owned_ = std::make_unique<RunState>();
  owned_->cancelled_elsewhere = cancelled_elsewhere;
  owned_->interruptible = interruptible;
  state_ = owned_.get();
  current_run = state_;
  CPLPushErrorHandlerEx(keep_in_run, state_);
}

RunScope::~RunScope() {
  if (!owned_) return;
  CPLPopErrorHandler();
  current_run = nullptr;
}

void run_chunks(int32_t workers, int32_t n_chunks,
                const std::function<void(int32_t k, int32_t t)>& chunk) {
  RunScope scope;
  RunState& run = scope.state();
  const CPLStringList caller_options(CPLGetThreadLocalConfigOptions(), TRUE);
  std::atomic<int32_t> next{0};
  auto take = [&]() -> int32_t {
    if (run.is_ending()) return -1;
    const int32_t k = next.fetch_add(1);
    return k < n_chunks ? k : -1;
  };
  auto work = [&](int32_t t) {
    for (int32_t k = take(); k >= 0; k = take()) {
      try {
        chunk(k, t);
      } catch (...) {
        run.fail(std::current_exception());
      }
      run.poll_interrupt();  // between the caller's own chunks
    }
  };

  // The caller (thread 0) never waits in the team's closing barrier while the
  // others still work: it waits here, in steps that let it test for interrupts.
  std::mutex mutex;
  std::condition_variable stopped;
  int32_t others_stopped = 0;
  if (n_chunks > 0) {
    begin_engine_run();  // OpenMP's team of a forked process would wait for its parent's threads
#pragma omp parallel num_threads(std::max(1, workers))
    {
      const int32_t t = omp_get_thread_num();
      if (t == 0) {
        work(0);
        const int32_t others = omp_get_num_threads() - 1;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopped.wait_for(lock, kInterruptPoll, [&] { return others_stopped >= others; })) {
          lock.unlock();
          run.poll_interrupt();
          lock.lock();
        }
      } else {
        {
          TeamThreadBinding binding(run, caller_options.List());
          work(t);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++others_stopped;
        stopped.notify_all();
      }
    }
  }
  if (run.is_ending()) run.throw_cancelled();
}

void run_parts(int32_t n_parts, const std::function<void(int32_t i)>& part) {
  if (n_parts <= 0) return;
  if (n_parts == 1) {
    part(0);
    return;
  }
  RunScope scope;  // joins this thread's run, or starts one
  RunState& run = scope.state();
  const CPLStringList caller_options(CPLGetThreadLocalConfigOptions(), TRUE);
  std::mutex mutex;
  std::exception_ptr first;
  auto guarded = [&](int32_t i) {
    try {
      part(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!first) first = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (int32_t i = 1; i < n_parts; ++i)
      helpers.emplace_back([&run, &guarded, &caller_options, i] {
        TeamThreadBinding binding(run, caller_options.List());
        guarded(i);
      });
  } catch (...) {
    // No thread (or no memory for one) for the rest: they run here after
    // part 0, and the threads already started are joined below.
  }
  guarded(0);
  for (int32_t i = int32_t(helpers.size()) + 1; i < n_parts; ++i) guarded(i);
  for (std::thread& helper : helpers) helper.join();
  if (first) std::rethrow_exception(first);
}

void check_cancelled() {
  RunState* run = current_run;
  if (!run) return;
  run->poll_interrupt();
  if (run->is_cancelled()) run->throw_cancelled();
}

GDALRasterIOExtraArg cancellable_read_arg() {
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  if (current_run) {
    extra.pfnProgress = keep_reading;
    extra.pProgressData = current_run;
  }
  return extra;
}

void read_band_window(GDALRasterBand* band, const std::string& path, int x0, int y0, int w, int h,
                      float* target) {
  check_cancelled();
  CPLErrorReset();
  GDALRasterIOExtraArg extra = cancellable_read_arg();
  if (band->RasterIO(GF_Read, x0, y0, w, h, target, w, h, GDT_Float32, 0, 0, &extra) != CE_None) {
    check_cancelled();  // a read stopped by cancellation reports the cancellation
    throw std::runtime_error("Read failed: " + path + gdal_reason(path));
  }
}

