#include "engine/globals.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>

#include "engine/worker_need.h"

uint64_t host_memory_budget = 0;
int32_t max_workers = 1;

int32_t workers_for(int omp_max_threads) { return std::max(1, std::min(omp_max_threads, 11)); }

uint64_t free_physical_bytes() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t budget_for(uint64_t free_bytes) { return share_of(free_bytes, kHostBudgetShare); }

void init_host_budget() {
  if (host_memory_budget != 0) return;
  uint64_t budget = budget_for(free_physical_bytes());
  // sysconf could not tell: plan with 1 GiB rather than nothing.
  if (budget == 0) budget = uint64_t(1) << 30;
  host_memory_budget = budget;
}

void init_engine_globals() { max_workers = workers_for(omp_get_max_threads()); }

namespace {
// Runs when the library is loaded; makes no CUDA call.
const bool engine_globals_ready = (init_engine_globals(), true);
}  // namespace
