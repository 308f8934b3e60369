/*
 * Builds the lazy chain operations. Each builder validates its arguments, fills one Op and returns
 * a copy of the chain with that Op appended, so the chain it was called on is left untouched. Name
 * arguments become codes or bit flags through table lookups that throw on unknown text. Terrain is
 * the only builder that opens the source: it reads the geotransform and CRS once, at build time,
 * to fix the cell size in metres. output_info also reads the source grid and, when the chain has a
 * reproject, derives the grid of the first one.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "pipeline/chain.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "pipeline/reproject_grid.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The kernels count a window's cells in 32 bits: (2 * 23169 + 1)^2 and
// 46339^2 are the largest square windows of at most 2^31 - 1 cells (an odd
// texture window, as the builder makes every window odd).
constexpr int32_t kMaxFocalRadius = 23169;
constexpr int32_t kMaxTextureWindow = 46339;

// Copy-on-append: every argument was checked before this, so a refused call
// leaves nothing behind, and the chain it was called on never changes.
std::shared_ptr<Chain> append(const Chain& chain, Op op) {
  // The copy shares source_file with the original, so an in-memory source stays alive while either
  // chain exists.
  auto next = std::make_shared<Chain>(chain);
  next->ops.push_back(std::move(op));
  return next;
}

int32_t parse_focal_stat(const std::string& stat) {
  static const char* const kNames[] = {"mean", "sum",      "min",    "max",
                                       "std",  "variance", "median", "range"};
  // The code is the index into kNames, e.g. "median" gives 6; the bound 8 is the table's length.
  for (int32_t code = 0; code < 8; ++code) {
    if (stat == kNames[code]) return code;
  }
  throw std::runtime_error("Unknown focal stat: " + stat);
}

int32_t parse_focal_shape(const std::string& shape) {
  if (shape == "square") return SHAPE_SQUARE;
  if (shape == "circle") return SHAPE_CIRCLE;
  throw std::runtime_error("Unknown focal shape: " + shape);
}

uint32_t terrain_metric_bit(const std::string& name) {
  static const struct {
    const char* name;
    uint32_t bit;
  } kMetrics[] = {{"slope", METRIC_SLOPE},         {"aspect", METRIC_ASPECT},
                  {"hillshade", METRIC_HILLSHADE}, {"tri", METRIC_TRI},
                  {"tpi", METRIC_TPI},             {"roughness", METRIC_ROUGHNESS},
                  {"prof_curv", METRIC_PROF_CURV}, {"plan_curv", METRIC_PLAN_CURV},
                  {"total_curv", METRIC_TOTAL_CURV}};
  // Each name maps to one flag bit; unknown text throws, which is how terrain rejects a bad
  // metric.
  for (const auto& m : kMetrics) {
    if (name == m.name) return m.bit;
  }
  throw std::runtime_error("Unknown terrain metric: " + name);
}

bool is_glcm_feature(const std::string& name) {
  // Exact, case-sensitive comparison against every entry of kGlcmFeatureNames.
  for (const char* feature : kGlcmFeatureNames) {
    if (name == feature) return true;
  }
  return false;
}

// The names in first-use order, each once: a repeated name is one plane.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  // Linear search per name, e.g. {"slope","aspect","slope"} keeps {"slope","aspect"}.
  for (const std::string& name : names)
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
  return kept;
}

std::string decimal(double value) {
  // Default stream formatting with six significant digits, used only in error messages.
  std::ostringstream text;
  text << value;
  return text.str();
}

void require_finite(const char* builder, const char* argument, double value) {
  // Only NaN and the infinities are refused; any finite value, however large, passes.
  if (!std::isfinite(value))
    throw std::runtime_error(std::string(builder) + ": " + argument + " must be finite: " +
                             decimal(value));
}

bool source_is_geographic(const std::string& wkt) {
  // With no CRS text the source counts as projected, so its pixel size is used as is, without the
  // degree conversion.
  if (wkt.empty()) return false;
  OGRSpatialReference srs;
  // A WKT that does not parse leaves srs empty, which is not geographic.
  set_srs_from_untrusted_text(srs, wkt.c_str());
  return srs.IsGeographic() != 0;
}

}  // namespace

ReprojectParams make_reproject_params(const std::string& target_crs, double res_x, double res_y,
                                      const std::string& resampling, double nodata) {
  ReprojectParams params;
  params.target_crs = target_crs;
  params.res_x = res_x;
  params.res_y = res_y;
  params.resampling = resampling == "nearest" ? NEAREST : BILINEAR;
  params.nodata = nodata;
  return params;
}

std::shared_ptr<Chain> Chain::algebra(const std::string& expression) const {
  Op op;
  op.kind = ALGEBRA;
  op.expression = expression;
  return append(*this, std::move(op));
}

std::shared_ptr<Chain> Chain::clip(const std::string& geojson) const {
  Op op;
  op.kind = CLIP;
  op.clip_geojson = geojson;
  return append(*this, std::move(op));
}

std::shared_ptr<Chain> Chain::reproject(const std::string& target_crs, double res_x, double res_y,
                                        const std::string& resampling, double nodata,
                                        double te_xmin, double te_ymin, double te_xmax,
                                        double te_ymax) const {
  Op op;
  op.kind = REPROJECT;
  op.reproject = make_reproject_params(target_crs, res_x, res_y, resampling, nodata);
  // The extent switch looks at the x bounds only.
  if (te_xmin != 0.0 || te_xmax != 0.0) {
    // An extent whose two x bounds are both zero is therefore dropped, even when its y bounds are
    // set.
    op.reproject.has_te = true;
    op.reproject.te_xmin = te_xmin;
    op.reproject.te_ymin = te_ymin;
    op.reproject.te_xmax = te_xmax;
    op.reproject.te_ymax = te_ymax;
  }
  return append(*this, std::move(op));
}

std::shared_ptr<Chain> Chain::focal(const std::string& stat, int32_t radius,
                                    const std::string& shape, bool clamp_border) const {
  Op op;
  op.kind = FOCAL;
  // Stat and shape are parsed before the radius is checked, so an unknown name is reported first.
  op.focal.stat = parse_focal_stat(stat);
  op.focal.shape = parse_focal_shape(shape);
  if (radius < 0) {
    throw std::runtime_error("focal: radius must not be negative: " + std::to_string(radius));
  }
  if (radius > kMaxFocalRadius) {
    throw std::runtime_error("focal: radius must be at most " + std::to_string(kMaxFocalRadius) +
                             ", a window of at most 2147483647 cells: " + std::to_string(radius));
  }
  // Radius 0 passes and gives a window of the centre pixel alone.
  op.focal.radius = radius;
  op.focal.clamp_border = clamp_border;
  return append(*this, std::move(op));
}

std::shared_ptr<Chain> Chain::terrain(const std::vector<std::string>& metrics,
                                      const std::string& unit, double sun_azimuth,
                                      double sun_altitude, const std::string& method) const {
  // Read first, so an unreadable source fails the build even when every argument is valid.
  const RasterInfo source = read_raster_info(path);

  Op op;
  op.kind = TERRAIN;
  TerrainParams& t = op.terrain;
  // No metrics means slope alone; repeats collapse, e.g. {"slope","tpi","slope"} gives two planes.
  t.metrics = metrics.empty() ? std::vector<std::string>{"slope"} : distinct_in_order(metrics);
  t.unit = unit;
  t.sun_azimuth = sun_azimuth;
  t.sun_altitude = sun_altitude;
  t.method = method;

  t.metric_flags = 0;
  t.n_metrics = 0;
  // Every name is looked up here, so an unknown one throws; n_metrics ends up as the distinct
  // count.
  for (const std::string& name : t.metrics) {
    t.metric_flags |= terrain_metric_bit(name);
    ++t.n_metrics;
  }
  // A NaN or infinite sun position would shade every pixel 0.
  require_finite("terrain", "sun_azimuth", sun_azimuth);
  require_finite("terrain", "sun_altitude", sun_altitude);

  const double* g = source.geotransform;
  // Pixel width and height are the lengths of the geotransform's column and row vectors, so a
  // rotated grid keeps its true size; e.g. g[1] = 30 and g[4] = 0 give dx = 30.
  double dx = std::sqrt(g[1] * g[1] + g[4] * g[4]);
  double dy = std::sqrt(g[2] * g[2] + g[5] * g[5]);
  // Slopes divide by the cell size: a zero one would give 90 degrees everywhere.
  if (dx == 0.0 || dy == 0.0)
    throw std::runtime_error("terrain: the geotransform of " + path + " has a zero pixel size");
  if (source_is_geographic(source.wkt)) {
    // Degrees to metres at the latitude of the middle row's left edge; on or
    // beyond a pole a degree of longitude has no length.
    const double lat = g[3] + (source.height * 0.5) * g[5];
    if (!(std::fabs(lat) < 90.0))
      throw std::runtime_error("terrain: cannot compute the cell size of " + path +
                               ": its middle row lies at latitude " + decimal(lat));
    // Example: a top edge at 60, g[5] = -0.1 and height 200 give lat 50; a 0.001-degree pixel
    // becomes cos(50°) × 0.001 × 111320 ≈ 71.6 m wide and 111.3 m tall.
    dx = std::cos(kPi * lat / 180.0) * dx * 111320.0;
    dy = dy * 111320.0;
  }
  // The check below runs after the cast, because a finite double can become infinite or zero as a
  // float, e.g. 1e-50 becomes 0 and is refused.
  t.cell_size_x = static_cast<float>(dx);
  t.cell_size_y = static_cast<float>(dy);
  if (!(std::isfinite(t.cell_size_x) && t.cell_size_x > 0.0f && std::isfinite(t.cell_size_y) &&
        t.cell_size_y > 0.0f))
    throw std::runtime_error("terrain: cannot compute the cell size of " + path + ": " +
                             decimal(dx) + " x " + decimal(dy));
  return append(*this, std::move(op));
}

std::shared_ptr<Chain> Chain::texture(const std::vector<std::string>& features, int32_t window,
                                      int32_t levels, const std::string& direction_mode,
                                      bool log_scale, float val_min, float val_max) const {
  Op op;
  op.kind = TEXTURE;
  TextureParams& t = op.texture;
  // An even window grows by one, e.g. 4 becomes 5; a negative even window such as -2 becomes -1
  // and is then refused below.
  t.window = (window % 2 == 0) ? window + 1 : window;
  t.levels = levels;
  // Any mode other than exactly "separate" averages the directions.
  t.average = direction_mode != "separate";
  t.log_scale = log_scale;
  t.val_min = val_min;
  t.val_max = val_max;
  // Equal bounds, e.g. both 0, set auto_range instead of giving an empty range.
  t.auto_range = val_min == val_max;
  if (features.empty()) {
    // No features means every name in kGlcmFeatureNames, in table order.
    t.features.assign(kGlcmFeatureNames, kGlcmFeatureNames + kGlcmFeatureCount);
  } else {
    for (const std::string& name : features) {
      // Every name is checked before any is kept, so a bad name anywhere throws and nothing is
      // appended.
      if (!is_glcm_feature(name)) throw std::runtime_error("Unknown GLCM feature: " + name);
    }
    t.features = distinct_in_order(features);
  }
  // The band count comes from the full feature table, times 4 when directions are kept separate.
  t.n_bands = t.average ? kGlcmFeatureCount : kGlcmFeatureCount * 4;
  // A window below 1 has no centre pixel; levels beyond 55 overflow the
  // kernel's co-occurrence matrix in shared memory.
  if (t.window < 1) {
    throw std::runtime_error("texture: window must be at least 1: " + std::to_string(window));
  }
  if (t.window > kMaxTextureWindow) {
    throw std::runtime_error("texture: window must be at most " +
                             std::to_string(kMaxTextureWindow) +
                             " (an even window grows by 1), a window of at most 2147483647 "
                             "cells: " + std::to_string(window));
  }
  if (levels < 1 || levels > 55) {
    throw std::runtime_error("texture: levels must be between 1 and 55: " +
                             std::to_string(levels));
  }
  // A NaN or infinite bound quantises every value to one level.
  require_finite("texture", "val_min", val_min);
  require_finite("texture", "val_max", val_max);
  return append(*this, std::move(op));
}

RasterInfo Chain::output_info() const {
  // Reads the source on every call; only the first REPROJECT shapes the result, and a chain with
  // none returns the source grid unchanged.
  const RasterInfo source = read_raster_info(path);
  for (const Op& op : ops) {
    if (op.kind == REPROJECT) return compute_reprojected_grid(source, op.reproject, path);
  }
  return source;
}
