// open() and the Chain class. Builders and runners are the native members
// themselves; only open() has a body of its own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/chunk_queue.h"
#include "pipeline/chain.h"
#include "pipeline/remote_store.h"
#include "python/bindings.h"
#include "python/path_argument.h"
#include "python/result_conversion.h"

namespace py = pybind11;

// Registers the module-level open(). The returned Chain carries only its path, so every later step
// reads from that path when it runs.
void define_open(py::module_& module) {
  // Touches no file: a missing path surfaces at the first metadata read or
  // run. An S3 path that would address another host is refused here already.
  module.def(
      "open",
      [](const PathArgument& path) {
        // Runs before the Chain is made, so a refused S3 path raises from open() itself and no
        // Chain object reaches Python.
        check_remote_path(path.text);
        auto chain = std::make_shared<Chain>();
        chain->path = path.text;
        return chain;
      },
      py::arg("path"), "Open a GeoTIFF and return a lazy Chain.");
}

void define_chain(py::module_& module) {
  // The holder is std::shared_ptr because open() hands out std::shared_ptr<Chain>, and pybind11
  // needs the returned pointer type and the class holder to agree.
  py::class_<Chain, std::shared_ptr<Chain>> chain(module, "Chain");
  chain.def("algebra", &Chain::algebra, py::arg("expression"));
  chain.def("clip", &Chain::clip, py::arg("geojson"));
  // chain_get_info is a free function; pybind11 binds its const Chain& parameter as self.
  chain.def("get_info", &chain_get_info);
  // Each keyword default here is passed unchanged to Chain::reproject. Python callers see these
  // values in the signature, so changing one changes the behaviour of every call that omits that
  // argument.
  chain.def("reproject", &Chain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0,
            py::arg("res_y") = 0.0, py::arg("resampling") = "bilinear",
            py::arg("nodata") = -9999.0, py::arg("te_xmin") = 0.0, py::arg("te_ymin") = 0.0,
            py::arg("te_xmax") = 0.0, py::arg("te_ymax") = 0.0);
  chain.def("focal", &Chain::focal, py::arg("stat") = "mean", py::arg("radius") = 1,
            py::arg("shape") = "square", py::arg("clamp_border") = true,
            "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.");
  chain.def("terrain", &Chain::terrain, py::arg("metrics") = std::vector<std::string>{},
            py::arg("unit") = "degrees", py::arg("sun_azimuth") = 315.0,
            py::arg("sun_altitude") = 45.0, py::arg("method") = "horn",
            "Terrain analysis. metrics: slope/aspect/hillshade/tri/tpi/roughness/prof_curv/"
            "plan_curv.");
  chain.def("texture", &Chain::texture, py::arg("features") = std::vector<std::string>{},
            py::arg("window") = 11, py::arg("levels") = 32,
            py::arg("direction_mode") = "average", py::arg("log_scale") = false,
            py::arg("val_min") = 0.0f, py::arg("val_max") = 0.0f,
            "GLCM texture features. Returns 18-band raster with Haralick features.");
  chain.def("zonal_stats", &Chain::zonal_stats, py::arg("geojson"),
            py::arg("stats") = std::vector<std::string>{}, py::arg("band") = 1,
            py::arg("verbose") = false,
            "Compute zonal statistics. Returns list of dicts with zone stats.");
  // Wrapped in a lambda so the path first goes through the PathArgument caster (str, bytes,
  // bytearray or os.PathLike), and the native member then receives plain bytes.
  chain.def(
      "save_local",
      [](const Chain& self, const PathArgument& path, bool verbose) {
        self.save_local(path.text, verbose);
      },
      py::arg("path"), py::arg("verbose") = false);
  chain.def(
      "save_s3",
      [](const Chain& self, const PathArgument& s3_path, bool verbose) {
        self.save_s3(s3_path.text, verbose);
      },
      py::arg("s3_path"), py::arg("verbose") = false);
  chain.def("to_memory", &Chain::to_memory, py::arg("verbose") = false);
  // buf_chunks defaults to 4 when omitted and is forwarded unchanged to Chain::iter_begin.
  chain.def("iter_begin", &Chain::iter_begin, py::arg("buf_chunks") = 4);
}
