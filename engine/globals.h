#pragma once
// Process-wide values every engine plans with.
#include <cstdint>

// Host bytes of the process for the engines: kHostBudgetShare of the free
// physical memory (engine/worker_need.h), computed once (0 until then). A
// run plans with this less what the caches hold for earlier runs
// (run_host_budget, engine/run_plan.h).
extern uint64_t host_memory_budget;
// Upper bound of every engine's worker team, fixed when the library loads.
extern int32_t max_workers;

// The team size for an OpenMP maximum of `omp_max_threads`: between 1 and 11.
int32_t workers_for(int omp_max_threads);
// Static initialisation at load: fixes max_workers. Makes no CUDA call.
void init_engine_globals();
// Sets host_memory_budget from the free physical memory unless already set.
void init_host_budget();
// Free physical memory in bytes, as sysconf reports it now.
uint64_t free_physical_bytes();
// The budget formula, for a given number of free bytes.
uint64_t budget_for(uint64_t free_bytes);
