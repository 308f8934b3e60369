#pragma once
// The engine of focal, terrain and texture plans: one source band streamed in
// row chunks with halo rows above and below.
#include <cstdint>
#include <string>

#include "pipeline/plan.h"

// Sizes of one neighbourhood run.
struct NeighborhoodSizes {
  int32_t halo = 0;
  int32_t extra_below = 0;  // texture reads one more row for its dy = 1 neighbours
  int32_t bands = 1;
  int32_t chunk_rows = 0;
  uint64_t plane_pixels = 0;
  uint64_t tile_bytes = 0;
  int32_t n_chunks = 0;
  int32_t workers = 1;
};

// Rows per chunk: the largest multiple of block_y whose buffers
// (neighborhood_worker_need) for `planned_workers` workers fit both limits,
// capped so that grid sizes and 32-bit plane strides stay in range.
int32_t neighborhood_chunk_rows(int32_t width, int32_t height, int32_t block_y, int32_t halo,
                                int32_t bands, int32_t planned_workers, uint64_t host_limit,
                                uint64_t vram_limit, int32_t extra_below = 0);

// Every size of a run over a width x height source, from the two limits:
// the chunk rows of the search, capped to the work (plan_chunks; `writing`
// when the run writes a file), buffers for the largest chunk and no more
// workers than chunks or than the two limits hold.
NeighborhoodSizes plan_neighborhood(const ExecutionPlan& plan, int32_t width, int32_t height,
                                    int32_t block_y, uint64_t host_limit, uint64_t vram_limit,
                                    bool writing = false);

// Runs a plan that has focal, terrain or texture over the source at `path`.
void run_engine_neighborhood(const std::string& path, const ExecutionPlan& plan, bool verbose);
