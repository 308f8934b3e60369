// Entry point of the extension module: GDAL, the host memory budget, the
// interrupt test of the engine's runs and the registration of the Python
// surface. pybind11's PyInit_ refuses an interpreter of another minor version
// than the one the module was built for before any of this runs.
#include <pybind11/pybind11.h>

#include <gdal.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/chunk_queue.h"
#include "engine/globals.h"
#include "engine/memory_refusal.h"
#include "engine/run_team.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace {

// A run's caller holds the interpreter lock while it waits for its workers;
// this lets it see Ctrl-C. The pending exception (KeyboardInterrupt) leaves
// the run as error_already_set, which pybind11 raises again in Python.
void raise_pending_signal() {
  if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A message that is not UTF-8 (one naming a path given as bytes) would reach
// Python empty; its undecodable bytes are shown as \xNN escapes instead.
void set_error(PyObject* type, const char* text) {
  PyObject* message = PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "backslashreplace");
  if (!message) {
    PyErr_Clear();
    PyErr_SetString(type, "");
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

bool is_utf8(const char* text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "strict");
  if (!decoded) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

// The Python type pybind11 gives a standard exception.
PyObject* python_type_of(const std::exception& error) {
  if (dynamic_cast<const std::out_of_range*>(&error)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&error)) return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&error) ||
      dynamic_cast<const std::domain_error*>(&error) ||
      dynamic_cast<const std::length_error*>(&error) ||
      dynamic_cast<const std::range_error*>(&error))
    return PyExc_ValueError;
  if (dynamic_cast<const std::bad_alloc*>(&error)) return PyExc_MemoryError;
  return PyExc_RuntimeError;
}

}  // namespace

void define_python_module(py::module_& module) {
  GDALAllRegister();
  init_host_budget();
  set_interrupt_test(&raise_pending_signal);
  // Work that cannot fit in memory is refused as a failed allocation would be.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const MemoryRefusal& refusal) {
      set_error(PyExc_MemoryError, refusal.what());
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& other) {
      if (is_utf8(other.what())) throw;
      set_error(python_type_of(other), other.what());
    }
  });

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

PYBIND11_MODULE(gridvane, module) { define_python_module(module); }
