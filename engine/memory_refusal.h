#pragma once
// Refusals of work that cannot fit in memory, made before anything of it is
// allocated. They reach Python as MemoryError, as a failed allocation would.
//
// The engines size chunks and teams within budgets that are fractions of the
// free memory, and a run whose smallest chunk exceeds them still runs with
// that chunk. What these refuse is a run whose smallest set of buffers (one
// worker's, for its largest chunk) is larger than the memory there is.
#include <cstdint>
#include <stdexcept>
#include <string>

struct MemoryRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "Run requires N MB of host memory but only M MB is free." when `need`
// exceeds the free physical memory (nothing when that cannot be told).
// Megabytes are whole and rounded down.
void refuse_beyond_free_host_memory(uint64_t need);

// "Run requires N MB of device memory but only M MB is free." when `need`
// exceeds `free_device_bytes` (from cudaMemGetInfo).
void refuse_beyond_free_device_memory(uint64_t need, uint64_t free_device_bytes);

// Refuses an in-memory result of `need` bytes beyond 0.75 of the free
// physical memory: "MemoryError: raster requires N MB but only M MB is safely
// available." followed by `advice`.
void refuse_result_beyond_memory(uint64_t need, const std::string& advice);
