/*
 * Sizes a run before anything is built: the host budget left once other caches' page-locked bytes
 * are set aside, the chunk rows, chunk count and workers, and a binary search for the largest row
 * count a predicate accepts.
 */
#include "engine/run_plan.h"

#include <algorithm>
#include <numeric>

#include "engine/globals.h"
#include "engine/stream_context.h"

uint64_t run_host_budget(uint64_t own_cache_bytes) {
  const uint64_t cached = cached_host_bytes();
  // The run's own cache counts as free, since the run reuses or releases it; each subtraction
  // stops at 0 rather than wrapping.
  const uint64_t others = cached > own_cache_bytes ? cached - own_cache_bytes : 0;
  return host_memory_budget > others ? host_memory_budget - others : 0;
}

uint64_t run_host_budget(uint64_t own_cache_bytes, uint64_t held_for_run) {
  const uint64_t budget = run_host_budget(own_cache_bytes);
  return budget > held_for_run ? budget - held_for_run : 0;
}

ChunkPlan plan_chunks(int32_t searched_rows, int32_t height, int32_t block_y,
                      int32_t worker_limit, bool writing) {
  const int64_t h = std::max(0, height);
  const int64_t by = std::max(1, block_y);
  const int64_t workers = std::max(1, worker_limit);
  int64_t rows = std::max(1, searched_rows);
  int64_t granule = by;
  // Whole output blocks per chunk let the writer compress each block once.
  const int64_t written = std::lcm(by, int64_t(kOutputBlockRows));
  // With block_y 384 the granule is lcm(384, 512) = 1536, used only when the bound holds at least
  // that many rows.
  if (writing && written <= rows) granule = written;
  if (rows >= granule) {
    const int64_t two_per_worker = (h / (2 * workers)) / granule * granule;
    // For 10000 rows, 4 workers, granule 512 and searched 4096: 10000 / 8 = 1250 rounds down to
    // 1024, min(4096, 1024) = 1024, giving 10 chunks. A bound below one granule is left as it is.
    rows = std::min(rows, std::max(granule, two_per_worker)) / granule * granule;
  }
  ChunkPlan plan;
  plan.chunk_rows = static_cast<int32_t>(rows);
  plan.n_chunks = static_cast<int32_t>(h == 0 ? 0 : (h + rows - 1) / rows);
  plan.workers = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(workers, plan.n_chunks)));
  return plan;
}

int64_t most_rows_that_fit(int64_t max_rows, const std::function<bool(int64_t)>& fits) {
  int64_t lo = 0, hi = std::max<int64_t>(0, max_rows);
  while (lo < hi) {
    // The upper midpoint makes lo = mid advance; with lo and hi one apart, a lower midpoint would
    // loop forever.
    const int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}
