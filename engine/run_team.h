#pragma once
// What every engine's run shares: the team of workers that runs its chunks,
// GDAL's errors kept in C++ on those threads, and the run's cancellation.
// Engines call these instead of writing their own parallel loop, so a rule
// that holds for one run (error handling, cancellation, interrupts) holds for
// all of them.
#include <gdal.h>

#include <cstdint>
#include <functional>
#include <string>

// Runs chunk(k, t) for every chunk k in [0, n_chunks) on a team of `workers`
// threads, the calling thread among them; t in [0, workers) is the worker's
// index, so per-worker resources (contexts, datasets) are indexed by it and a
// worker index is never used by two threads at once. The first exception of a
// chunk is held, the remaining chunks are skipped, and once every worker has
// stopped it is rethrown on the calling thread. GDAL errors raised on the
// team's threads during the run stay in C++ (see gdal_reason()).
void run_chunks(int32_t workers, int32_t n_chunks,
                const std::function<void(int32_t k, int32_t t)>& chunk);

// Throws when the current run has been cancelled (its stream dropped, or an
// interrupt seen on the calling thread). Workers call it before each read and
// before each output write; outside a run it does nothing.
void check_cancelled();

// A RasterIO extra argument whose progress callback stops the read once the
// current run is cancelled. Pass it to every RasterIO of a run's reads.
GDALRasterIOExtraArg cancellable_read_arg();

// GDAL's last error message on this thread as ": " + message, or "" when
// there is none; for appending to the run's own "Read failed: " + path.
std::string gdal_reason();
