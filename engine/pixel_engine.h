#pragma once
// The per-pixel engine: band math and the clip mask over row chunks.
#include <cstdint>
#include <string>

#include "pipeline/plan.h"

// Rows per chunk of a pixel run. A local source gets about one chunk per
// worker, bounded by the host budget (which counts every plane the workers
// stage, their padding and, when the run clips, their span rows); a remote
// one is bounded by the budget only.
int32_t pixel_chunk_rows(const RasterInfo& src, int32_t workers, int32_t n_bands, bool is_s3,
                         uint64_t budget, bool has_clip = false);

// Bytes of one staging plane: rows x width floats, padded so that every plane
// of a context starts on a 16-byte boundary.
uint64_t padded_plane_bytes(int32_t chunk_rows, int32_t width);

void run_engine_pixel(const std::string& path, const ExecutionPlan& plan, bool verbose);
