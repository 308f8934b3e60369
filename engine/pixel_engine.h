#pragma once
// The per-pixel engine: band math and the clip mask over row chunks.
#include <cstdint>
#include <string>

#include "engine/worker_need.h"
#include "pipeline/plan.h"

// Rows per chunk of a pixel run. A local source gets about one chunk per
// worker, bounded by the host budget for every worker's buffers
// (pixel_worker_need); a remote one is bounded by the budget only. A
// clipped run's chunks are at most kMostClippedChunkRows rows, or a block.
int32_t pixel_chunk_rows(const RasterInfo& src, int32_t workers, int32_t n_bands, bool is_s3,
                         uint64_t budget, bool has_clip = false);

void run_engine_pixel(const std::string& path, const ExecutionPlan& plan, bool verbose);
