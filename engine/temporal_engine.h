#pragma once
// The temporal engine: band 1 of every scene of a stack reduced pixel by pixel
// over time, streamed in row chunks on one CUDA stream.
#include <cstdint>
#include <string>

#include "pipeline/plan.h"

// Rows per chunk of a temporal run over `scene_count` scenes of scene 0's
// size: the host buffers (temporal_need) within kTemporalHostShare of the
// host budget, rounded to whole blocks; lowered when the device stack of
// the scenes does not fit in kTemporalDeviceShare of the free device memory.
int32_t temporal_chunk_rows(const RasterInfo& scene0, int32_t scene_count, uint64_t budget,
                            uint64_t free_device_bytes);

// Reads the scenes of plan.scene_paths and hands every finished block of rows
// to plan.result_sink.
void run_engine_temporal(const ExecutionPlan& plan);

// Writes `result` to `name` as a GeoTIFF of one Float32 band without creation
// options, with the result's grid. Throws "Cannot create output: " + name or
// "Write failed: " + name; after a failed write nothing is left under `name`.
void write_result_geotiff(const RasterResult& result, const std::string& name);
