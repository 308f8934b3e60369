#pragma once
// What every engine's run shares: the team of workers that runs its chunks,
// GDAL's errors kept in C++ on those threads, and the run's cancellation.
// Engines call these instead of writing their own parallel loop, so a rule
// that holds for one run (error handling, cancellation, interrupts) holds for
// all of them.
//
// A run belongs to the thread that starts it (its caller): the Python thread
// for save_local, to_memory, save_s3, zonal_stats and temporal, a stream's
// producer thread for iter_begin. While a run is active on a thread:
// - GDAL errors raised on that thread go to a handler of the run's own, never
//   to the process-wide handler (a Python handler there would wait for the
//   interpreter lock that the caller holds while it waits for the workers);
//   gdal_reason() reads the last one;
// - check_cancelled() and the progress callback of cancellable_read_arg()
//   stop the run's work once it is cancelled: by a stream whose consumer went
//   away, or by an interrupt. A failure of one of its chunks is not a
//   cancellation: the run takes no new chunk, but the chunks already running
//   finish and reach the sinks (a stream delivers them before it raises);
// - on the caller's thread only, the interrupt test (set_interrupt_test) is
//   run between chunks, during reads, at least every 100 ms while the caller
//   waits for its workers, and while it waits for the GPU
//   (engine/stream_wait.h).
#include <gdal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pipeline/gdal_reason.h"

class GDALRasterBand;

// Thrown into the work of a cancelled run. A run that failed or was
// interrupted rethrows that instead; one cancelled only by its stream's
// consumer ends with this.
struct RunCancelled : std::runtime_error {
  RunCancelled() : std::runtime_error("Run cancelled") {}
};

// The test for a pending interrupt (Ctrl-C). It throws to stop the run, and
// what it throws is what the run then throws on its caller's thread. It is
// called only on the caller's thread of a run started by a thread that may
// call it (never on a worker or a stream's producer) and by ChunkQueue::pop.
// The module sets it once at import; an empty test (the default) never stops.
using InterruptTest = std::function<void()>;
void set_interrupt_test(InterruptTest test);
// Runs the interrupt test on this thread (nothing when none is set).
void check_interrupt();

struct RunState;

// Makes this thread's work part of a run for the scope's lifetime. An engine
// that works on its caller's thread without run_chunks (zonal, temporal) puts
// one around its run; run_chunks makes its own. A scope on a thread that is
// already in a run joins that run, so scopes nest.
// - `cancelled_elsewhere`: a flag that, once set, cancels the run (a stream's
//   queue); it must outlive the scope. Null for none.
// - `interruptible`: whether the interrupt test may run on this thread (false
//   for a stream's producer).
class RunScope {
 public:
  explicit RunScope(const std::atomic<bool>* cancelled_elsewhere = nullptr,
                    bool interruptible = true);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  RunState& state() { return *state_; }

 private:
  std::unique_ptr<RunState> owned_;  // null when the scope joined a run
  RunState* state_ = nullptr;
};

// Runs chunk(k, t) for every chunk k in [0, n_chunks) on a team of `workers`
// threads, the calling thread among them; t in [0, workers) is the worker's
// index, so per-worker resources (contexts, datasets) are indexed by it and a
// worker index is never used by two threads at once. Chunks are handed out
// one at a time in order. The first exception of a chunk is held and no
// further chunk is taken, while the chunks already running go on to their
// end; once every worker has stopped it is rethrown on the calling thread. A
// cancellation (an interrupt, a stream's consumer gone) also stops the
// running chunks at their next test. The calling
// thread never blocks in the team's barrier while other workers still work:
// it waits in steps of at most 100 ms, running the interrupt test.
void run_chunks(int32_t workers, int32_t n_chunks,
                const std::function<void(int32_t k, int32_t t)>& chunk);

// Runs part(i) for every i in [0, n_parts) at once: part 0 on this thread,
// the others on threads of their own that join this thread's run (its GDAL
// error handler, its cancellation, the progress test of its reads). For
// splitting one chunk's work, such as a read of many blocks, over cores that
// the team leaves idle when a run has fewer chunks than workers. Every part
// runs to its end or its failure; the first exception is then rethrown.
void run_parts(int32_t n_parts, const std::function<void(int32_t i)>& part);

// Throws when the current run has been cancelled (on the caller's thread
// after running the interrupt test). Workers call it before each read and
// before each output write; outside a run it does nothing.
void check_cancelled();

// A RasterIO extra argument whose progress callback stops the read once the
// current run is cancelled (and, on the caller's thread, runs the interrupt
// test). Pass it to every RasterIO of a run's reads. Outside a run it is
// GDAL's default.
GDALRasterIOExtraArg cancellable_read_arg();

// Reads the w x h window at (x0, y0) of `band` as floats into `target`, rows
// w floats apart, with cancellable_read_arg(). A read stopped by
// cancellation throws the cancellation; any other failure throws
// "Read failed: " + path with GDAL's reason.
void read_band_window(GDALRasterBand* band, const std::string& path, int x0, int y0, int w, int h,
                      float* target);

// gdal_reason(): GDAL's last error message on this thread, for the run's own
// "Read failed: " + path.
