#pragma once
// How every engine sizes a run before it builds anything: the host budget it
// plans with, and chunk rows and workers that follow the work rather than the
// budget. Each engine's own chunk-row search gives the largest chunk its
// buffers may take; the rules here only make chunks smaller and teams no
// larger than the chunks need.
#include <cstdint>
#include <functional>

// Output rows per block of every file the engines write.
constexpr int32_t kOutputBlockRows = 512;

// The host bytes a run plans with: host_memory_budget less the page-locked
// bytes that the caches other than the run's own (`own_cache_bytes`, which
// the run reuses or releases) still hold for earlier runs.
uint64_t run_host_budget(uint64_t own_cache_bytes);
// run_host_budget less `held_for_run` bytes the run keeps for its whole
// length (a plan's clip spans), never below 0.
uint64_t run_host_budget(uint64_t own_cache_bytes, uint64_t held_for_run);

struct ChunkPlan {
  int32_t chunk_rows = 0;
  int32_t n_chunks = 0;
  int32_t workers = 1;  // never more than the chunks
};

// Chunks of a run over `height` rows with source blocks of `block_y` rows
// and at most `worker_limit` workers. `searched_rows` is the engine's own
// search and the upper bound. Chunk rows are a multiple of block_y and, when
// the run writes a file, of kOutputBlockRows too (unless the bound is below
// one such multiple); they are capped so that every worker gets at least two
// chunks where the raster has enough rows for that.
ChunkPlan plan_chunks(int32_t searched_rows, int32_t height, int32_t block_y,
                      int32_t worker_limit, bool writing);

// The most rows in [0, max_rows] for which fits(rows) holds, where fits is
// true up to some row count and false beyond it (as a budget over a need
// that grows with the rows is); 0 when even one row does not fit.
int64_t most_rows_that_fit(int64_t max_rows, const std::function<bool(int64_t)>& fits);
