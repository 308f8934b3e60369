#pragma once
// One registration function per bound concept. define_python_module calls
// them in the order the module presents its surface: open, open_stack,
// Chain, StackChain, RasterResult, ZoneResult, ChunkQueue.
#include <pybind11/pybind11.h>

void define_open(pybind11::module_& module);
void define_open_stack(pybind11::module_& module);
void define_chain(pybind11::module_& module);
void define_stack_chain(pybind11::module_& module);
void define_raster_result(pybind11::module_& module);
void define_zone_result(pybind11::module_& module);
void define_chunk_queue(pybind11::module_& module);

void define_python_module(pybind11::module_& module);
