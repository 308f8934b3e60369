// Entry point of the extension module: the interpreter version check, then
// GDAL, the host memory budget and the registration of the Python surface.
#include <pybind11/pybind11.h>

#include <gdal.h>

#include <string>

#include "engine/chunk_queue.h"
#include "engine/globals.h"
#include "python/bindings.h"
#include "python/version_check.h"

#ifndef GRIDVANE_PYTHON_VERSION
#error "GRIDVANE_PYTHON_VERSION (the interpreter's major.minor) must be defined by the build"
#endif

namespace py = pybind11;

void define_python_module(py::module_& module) {
  GDALAllRegister();
  init_host_budget();

  define_open(module);
  define_open_stack(module);
  define_chain(module);
  define_stack_chain(module);
  define_raster_result(module);
  define_zone_result(module);
  define_chunk_queue(module);

  // Producers of unfinished streams must not outlive the interpreter: they are
  // cancelled and joined before the interpreter tears down.
  py::module_::import("atexit").attr("register")(py::cpp_function(&shutdown_streams));
}

PYBIND11_MODULE(gridvane, module) {
  const std::string mismatch =
      interpreter_version_mismatch(GRIDVANE_PYTHON_VERSION, Py_GetVersion());
  if (!mismatch.empty()) throw py::import_error(mismatch);
  define_python_module(module);
}
