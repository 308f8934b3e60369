#pragma once
// Native results as Python objects: the output grid dict of a chain, the dict
// of one zone, the next streamed chunk and the pixels of an in-memory result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/chunk_queue.h"
#include "pipeline/chain.h"
#include "pipeline/types.h"

// {"width", "height", "geotransform" (6 floats), "crs"} of the chain's output
// grid; reads the source's metadata on every call.
pybind11::dict chain_get_info(const Chain& chain);

// {"zone_id", "mean", "min", "max", "std_dev", "count", "sum"}.
pybind11::dict zone_result_to_dict(const ZoneResult& zone);

// The next chunk as {"y_offset", "width", "height", "data"}, or None once the
// stream has ended. Blocks while the producer is still working; a failed
// run's error is raised once, after the chunks finished before it.
pybind11::object chunk_queue_next(ChunkQueue& queue);

// A new (height, width) float32 copy of the result's pixels at every call.
pybind11::array_t<float> raster_result_data(const RasterResult& result);

// Capsule destructor for a chunk's pixels: deletes the heap std::vector<float>.
void free_float_vector(void* pointer);
