#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "pipeline/chain.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

namespace {

// Scenes are reduced pixel by pixel, so each pixel must cover the same ground
// in every scene; a grid that is off by less than this many pixels still does.
constexpr double kCoregistrationTolerance = 0.01;

bool same_crs(const std::string& a, const std::string& b) {
  if (a == b) return true;
  OGRSpatialReference first, second;
  if (set_srs_from_untrusted_text(first, a.c_str()) != OGRERR_NONE ||
      set_srs_from_untrusted_text(second, b.c_str()) != OGRERR_NONE)
    return false;
  return first.IsSame(&second) != 0;
}

// How far, in scene 0's pixels, the corners of a scene's grid lie from the
// same corners of scene 0's grid; infinite when scene 0's grid cannot be
// inverted and the geotransforms differ.
double grid_offset_pixels(const RasterInfo& scene0, const RasterInfo& scene) {
  if (std::equal(scene0.geotransform, scene0.geotransform + 6, scene.geotransform)) return 0.0;
  double inv[6];
  if (!invert_geotransform(scene0.geotransform, inv)) return INFINITY;
  const double* g = scene.geotransform;
  double worst = 0.0;
  for (const double col : {0.0, double(scene.width)}) {
    for (const double row : {0.0, double(scene.height)}) {
      const double x = g[0] + col * g[1] + row * g[2];
      const double y = g[3] + col * g[4] + row * g[5];
      const double px = inv[0] + inv[1] * x + inv[2] * y;
      const double py = inv[3] + inv[4] * x + inv[5] * y;
      const double off = std::max(std::fabs(px - col), std::fabs(py - row));
      worst = std::isnan(off) ? INFINITY : std::max(worst, off);
    }
  }
  return worst;
}

std::string scene_name(size_t i, const std::string& path) {
  return "open_stack: scene " + std::to_string(i) + " (" + path + ")";
}

// Refuses a scene whose georeferencing differs from scene 0's: the pixels
// of the two would not be the same places.
void check_coregistered(const RasterInfo& scene0, const RasterInfo& scene, size_t i,
                        const std::string& path) {
  if (!scene0.wkt.empty()) {
    if (scene.wkt.empty())
      throw std::runtime_error(scene_name(i, path) + " has no CRS while scene 0 has one.");
    if (!same_crs(scene0.wkt, scene.wkt))
      throw std::runtime_error(scene_name(i, path) + " CRS differs from scene 0's. Reproject first.");
  }
  if (!scene0.has_geotransform) return;
  if (!scene.has_geotransform)
    throw std::runtime_error(scene_name(i, path) + " has no geotransform while scene 0 has one.");
  const double offset = grid_offset_pixels(scene0, scene);
  if (!(offset <= kCoregistrationTolerance)) {
    std::ostringstream pixels;
    pixels.precision(4);
    pixels << offset;
    throw std::runtime_error(scene_name(i, path) + " grid lies " + pixels.str() +
                             " pixels off scene 0's. Reproject first.");
  }
}

}  // namespace

StackChain::StackChain(const std::vector<std::string>& files_in) : files(files_in) {
  if (files.empty()) throw std::runtime_error("open_stack: empty file list");
  // Every scene is read before any size is compared, so an unopenable scene
  // is reported even behind a scene of the wrong size.
  infos.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) infos[i] = read_raster_info(files[i]);
  const RasterInfo& first = infos[0];
  for (size_t i = 1; i < infos.size(); ++i) {
    if (infos[i].width != first.width || infos[i].height != first.height) {
      throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                               std::to_string(infos[i].width) + "x" +
                               std::to_string(infos[i].height) + ") differs from scene 0 (" +
                               std::to_string(first.width) + "x" + std::to_string(first.height) +
                               "). Reproject first.");
    }
    check_coregistered(first, infos[i], i, files[i]);
  }
}
std::shared_ptr<StackChain> StackChain::algebra(const std::string& expression) const {
  Op op;
  op.kind = ALGEBRA;
  op.expression = expression;
  auto next = std::make_shared<StackChain>(*this);
  next->ops.push_back(std::move(op));
  return next;
}

std::shared_ptr<StackChain> StackChain::reproject(const std::string& target_crs, double res_x,
                                                  double res_y, const std::string& resampling,
                                                  double nodata) const {
  Op op;
  op.kind = REPROJECT;
  op.reproject = make_reproject_params(target_crs, res_x, res_y, resampling, nodata);
  auto next = std::make_shared<StackChain>(*this);
  next->ops.push_back(std::move(op));
  return next;
}
