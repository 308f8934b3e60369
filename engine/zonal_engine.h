#pragma once
// The zonal engine: per-zone statistics of one source band, streamed in row
// chunks through two alternating buffer sets on the calling thread.
#include <cstdint>
#include <string>

#include "pipeline/plan.h"

// Rows per chunk of a zonal run: the host budget at 24 bytes per chunk pixel,
// rounded down to whole blocks (at least one block, at most the height).
int32_t zonal_chunk_rows(const RasterInfo& src, uint64_t budget);

// Replaces plan.zone_results with one record per zone of plan.zonal.geojson
// over the source at `path` (band plan.zonal.band, clamped to the source's).
void run_engine_zonal(const std::string& path, ExecutionPlan& plan, bool verbose);
