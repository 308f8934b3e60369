// open_stack() and the StackChain class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/chain.h"
#include "python/bindings.h"
#include "python/path_argument.h"

namespace py = pybind11;

void define_open_stack(py::module_& module) {
  module.def(
      "open_stack",
      [](const std::vector<PathArgument>& files) {
        std::vector<std::string> paths;
        paths.reserve(files.size());
        // The paths keep the order in which the caller listed them.
        for (const PathArgument& file : files) paths.push_back(file.text);
        return std::make_shared<StackChain>(paths);
      },
      py::arg("files"), "Open multiple co-registered GeoTIFFs as a StackChain.");
}

void define_stack_chain(py::module_& module) {
  py::class_<StackChain, std::shared_ptr<StackChain>> stack(module, "StackChain");
  stack.def("algebra", &StackChain::algebra, py::arg("expression"));
  // Unlike Chain.reproject, this binding exposes no target-extent arguments; the remaining
  // defaults are forwarded unchanged.
  stack.def("reproject", &StackChain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0,
            py::arg("res_y") = 0.0, py::arg("resampling") = "bilinear",
            py::arg("nodata") = -9999.0);
  // t0, t1, baseline and time_values take the defaults shown and are forwarded to
  // StackChain::temporal, which decides what they mean.
  stack.def("temporal", &StackChain::temporal, py::arg("op"), py::arg("t0") = 0,
            py::arg("t1") = -1, py::arg("baseline") = "mean",
            py::arg("time_values") = std::vector<float>{},
            "Reduce the scene stack to a single output via a temporal operation.\n"
            "op: diff, ratio, anomaly_mean, trend, mean, std, min, max");
}
