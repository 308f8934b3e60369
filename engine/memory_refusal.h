#pragma once
// Refusals of work that cannot fit in memory, made before anything of it is
// allocated. They reach Python as MemoryError, as a failed allocation would.
//
// The engines size chunks and teams within budgets that are shares of the
// memory a run may count on (engine/worker_need.h), and a run whose smallest
// chunk exceeds them still runs with that chunk. What these refuse is a run
// whose smallest set of buffers (one worker's, for its largest chunk) is
// larger than the memory there is.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/worker_need.h"

struct MemoryRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The memory a run may count on, measured before it sizes itself: what is
// free now, plus what its own cache holds (`claimed`: the run reuses or
// releases it), plus what the idle caches of the other engines hold (the
// run releases them when it needs that room: make_room).
struct RunMemory {
  MemoryNeed claimed;
  uint64_t free_device = 0;  // cudaMemGetInfo
  uint64_t free_host = 0;    // physical; 0 when it cannot be told
  MemoryNeed idle_others;
};

// Measures the memory of a run whose cache is `own`, holding `claimed`.
RunMemory measure_run_memory(const void* own, const MemoryNeed& claimed);

// Device bytes a run sizes itself within: the free memory and what its own
// cache holds.
uint64_t sizing_device_bytes(const RunMemory& memory);

// "Run requires N MB of host memory but only M MB is free." when one
// worker's `need` exceeds what the run may count on (nothing for the host
// when its free memory cannot be told), then the same for device memory.
// Megabytes are whole and rounded down.
void refuse_beyond_memory(const MemoryNeed& need, const RunMemory& memory);

// Refuses an in-memory result of `need` bytes beyond kResultShare of the free
// physical memory: "raster requires N MB but only M MB is safely available."
// followed by `advice`.
void refuse_result_beyond_memory(uint64_t need, const std::string& advice);
