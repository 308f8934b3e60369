// The result classes: RasterResult, ZoneResult and the streaming ChunkQueue.
// Their properties are read-only views of the native records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "engine/chunk_queue.h"
#include "pipeline/types.h"
#include "python/bindings.h"
#include "python/result_conversion.h"

namespace py = pybind11;

void define_raster_result(py::module_& module) {
  // def_readonly exposes each field as a read-only property, so assigning to it from Python raises
  // AttributeError.
  py::class_<RasterResult, std::shared_ptr<RasterResult>> result(module, "RasterResult");
  result.def_readonly("width", &RasterResult::width);
  result.def_readonly("height", &RasterResult::height);
  result.def_readonly("proj", &RasterResult::proj);
  // data is a method rather than a property because raster_result_data allocates a new array copy
  // on each call.
  result.def("data", &raster_result_data);
}

void define_zone_result(py::module_& module) {
  // A zone is owned by its Python object alone.
  py::class_<ZoneResult, std::unique_ptr<ZoneResult>> zone(module, "ZoneResult");
  zone.def_readonly("zone_id", &ZoneResult::zone_id);
  zone.def_readonly("mean", &ZoneResult::mean);
  zone.def_readonly("min", &ZoneResult::min);
  zone.def_readonly("max", &ZoneResult::max);
  zone.def_readonly("std_dev", &ZoneResult::std_dev);
  zone.def_readonly("count", &ZoneResult::count);
  zone.def_readonly("sum", &ZoneResult::sum);
  // to_dict builds a fresh dict of the same seven fields, detached from the ZoneResult.
  zone.def("to_dict", &zone_result_to_dict);
}

void define_chunk_queue(py::module_& module) {
  py::class_<ChunkQueue, std::shared_ptr<ChunkQueue>> queue(module, "ChunkQueue");
  // chunk_queue_next takes the queue by reference, so each Python call pops from the same native
  // ChunkQueue that its producer fills.
  queue.def("next", &chunk_queue_next,
            "Return the next chunk dict {y_offset, width, height, data} or None at EOF.");
}
