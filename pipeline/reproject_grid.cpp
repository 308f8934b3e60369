/*
 * Plans the output grid of a reprojection from a source raster's size, geotransform and CRS.
 * plan_reprojected_grid parses the target CRS and builds a forward transformation from the
 * source's WKT. It takes the extent from the four transformed source corners or from the user's
 * target extent, and the resolution from the user or from that extent divided by the source size.
 * Grid faults are returned as text in the result, while CRS and transformation failures throw;
 * compute_reprojected_grid turns the fault into an exception. The planned grid is a tiled 512 x
 * 512 Float32 raster with the source's band count.
 */
#include "pipeline/reproject_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include <cpl_conv.h>

#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

namespace {

// NaN is tested first so it reads "nan" in every refusal; "%.15g" keeps up to 15 significant
// digits, enough to tell close extents apart.
std::string format_number(double v) {
  if (std::isnan(v)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// round() halves away from zero, at least 1 pixel; an empty string on success.
std::string grid_size(double extent, double resolution, const char* axis, int32_t& size) {
  // Example: an extent of 1000.4 at a resolution of 10 gives round(100.04) = 100 pixels. A zero
  // resolution makes the quotient infinite or NaN, which the next test refuses.
  const double pixels = std::round(extent / resolution);
  if (!std::isfinite(pixels)) {
    return std::string("the ") + axis + " is not finite: an extent of " + format_number(extent) +
           " at a resolution of " + format_number(resolution);
  }
  constexpr double kMaxSize = std::numeric_limits<int32_t>::max();
  // kMaxSize guards the cast below from overflow. A negative count, from an extent whose max lies
  // below its min, passes here and becomes 1 pixel through the max below.
  if (!(pixels <= kMaxSize)) {
    return std::string("the ") + axis + " of " + format_number(pixels) +
           " pixels is outside 1 to 2147483647";
  }
  size = static_cast<int32_t>(std::max(1.0, pixels));
  return {};
}

}  // namespace

ReprojectedGrid plan_reprojected_grid(const RasterInfo& source, const ReprojectParams& params,
                                      const std::string& source_path) {
  OgrSpatialReferencePtr target = make_gis_order_srs();
  std::string refusal;
  // A CRS text that set_srs_from_untrusted_text refuses throws with the user's text and the
  // refusal's reason appended.
  if (set_srs_from_untrusted_text(*target, params.target_crs.c_str(), &refusal) != OGRERR_NONE) {
    throw std::runtime_error("Invalid target CRS: " + params.target_crs + refusal);
  }
  ReprojectedGrid grid;
  RasterInfo& out = grid.info;
  char* exported = nullptr;
  // The WKT is allocated by GDAL and freed with VSIFree by the unique_ptr; a failed export leaves
  // a null pointer, so out.wkt is empty.
  target->exportToWkt(&exported);
  const std::unique_ptr<char, decltype(&VSIFree)> target_wkt(exported, &VSIFree);
  out.wkt = target_wkt ? target_wkt.get() : "";

  // Without a source CRS there is nothing to transform from.
  if (source.wkt.empty()) throw std::runtime_error("Source has no CRS: " + source_path);
  OgrSpatialReferencePtr src = make_gis_order_srs();
  OgrTransformationPtr forward;
  std::string why_not;
  {
    // What GDAL says about the source's WKT or the transformation stays with
    // the call, and the first failure among it is the refusal's reason.
    const FirstGdalFailure failure;
    src->importFromWkt(source.wkt.c_str());
    forward.reset(OGRCreateCoordinateTransformation(src.get(), target.get()));
    why_not = failure.reason();
  }
  if (!forward) {
    throw std::runtime_error("Cannot create forward coordinate transformation" +
                             (why_not.empty() ? std::string(".") : why_not));
  }

  const double* gt = source.geotransform;
  // The four pixel-space corners (0,0), (w,0), (0,h), (w,h). With gt {100, 10, 0, 500, 0, -10} and
  // width 3, the corners' x is 100 or 130 and their y is 500 or 500 - 10h.
  const double cols[4] = {0.0, double(source.width), 0.0, double(source.width)};
  const double rows[4] = {0.0, 0.0, double(source.height), double(source.height)};
  double xs[4], ys[4];
  int transformed[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    xs[i] = gt[0] + cols[i] * gt[1] + rows[i] * gt[2];
    ys[i] = gt[3] + cols[i] * gt[4] + rows[i] * gt[5];
  }
  // Transform's return value covers the whole call and transformed[] flags each point; all four
  // corners must succeed.
  const bool all_ok = forward->Transform(4, xs, ys, nullptr, transformed) != 0 &&
                      transformed[0] && transformed[1] && transformed[2] && transformed[3];

  // Only the corners bound the extent: points along the edges between them are not transformed, so
  // a curved edge can reach past this box.
  double xmin = std::min({xs[0], xs[1], xs[2], xs[3]});
  double xmax = std::max({xs[0], xs[1], xs[2], xs[3]});
  double ymin = std::min({ys[0], ys[1], ys[2], ys[3]});
  double ymax = std::max({ys[0], ys[1], ys[2], ys[3]});

  // The first reason found is the one reported.
  std::string reason;
  // Either resolution being zero or negative derives both of them.
  const bool derived = params.res_x <= 0 || params.res_y <= 0;
  // The corners matter only when they set the extent or the resolution; with a target extent and
  // both resolutions given, a failed corner is not a fault.
  if (!params.has_te || derived) {
    // Only a grid built on the corners can be spoiled by them.
    bool finite = true;
    for (int i = 0; i < 4; ++i) finite = finite && std::isfinite(xs[i]) && std::isfinite(ys[i]);
    if (!all_ok) {
      reason = "a corner of the source grid does not transform to the target CRS";
    } else if (!finite) {
      reason = "the transformed corners are not finite";
    }
  }
  if (params.has_te) {
    xmin = params.te_xmin;
    ymin = params.te_ymin;
    xmax = params.te_xmax;
    ymax = params.te_ymax;
    if (reason.empty() && !(std::isfinite(xmin) && std::isfinite(ymin) && std::isfinite(xmax) &&
                            std::isfinite(ymax))) {
      reason = "the target extent " + format_number(xmin) + ", " + format_number(ymin) + ", " +
               format_number(xmax) + ", " + format_number(ymax) + " is not finite";
    }
  }

  double res_x = params.res_x;
  double res_y = params.res_y;
  if (derived) {
    // Example: a 3000 x 2000 extent over a 300 x 200 source gives 10 x 10, so grid_size rounds
    // back to 300 x 200 and the pixel count is kept.
    res_x = (xmax - xmin) / source.width;
    res_y = (ymax - ymin) / source.height;
  }
  // An infinite resolution would round to a 1 x 1 grid of infinite pixels.
  if (reason.empty() && !(std::isfinite(res_x) && std::isfinite(res_y))) {
    reason = "the resolution " + format_number(res_x) + " x " + format_number(res_y) +
             " is not finite";
  }
  // Each check runs only while no reason is set, so width is checked before height and the first
  // reason stays.
  if (reason.empty()) reason = grid_size(xmax - xmin, res_x, "width", out.width);
  if (reason.empty()) reason = grid_size(ymax - ymin, res_y, "height", out.height);

  // Without an inverse no target pixel can be mapped back to the source, and
  // the corners above mean nothing: this comes before every other reason.
  double inverse[6];
  // The inverse is tested whatever the reason is and replaces it; the inverse itself is not used
  // here.
  if (!invert_geotransform(source.geotransform, inverse)) {
    grid.fault = "Cannot invert the geotransform of: " + source_path;
  } else if (!reason.empty()) {
    grid.fault = "Invalid reprojected grid: " + reason;
  }

  // The layout is filled in even when grid.fault is set, so a refused grid still carries the
  // extent and resolution it was refused for.
  out.block_x = 512;
  out.block_y = 512;
  out.tiled = true;
  out.data_type = 6;  // GDT_Float32
  out.band_count = source.band_count;
  out.predictor = 1;
  out.interleave = "BAND";
  out.compression = "NONE";
  out.rows_per_strip = 1;
  // North-up: the origin is the top-left corner (xmin, ymax), and the negative pixel height makes
  // rows run downward.
  out.geotransform[0] = xmin;
  out.geotransform[1] = res_x;
  out.geotransform[2] = 0.0;
  out.geotransform[3] = ymax;
  out.geotransform[4] = 0.0;
  out.geotransform[5] = -res_y;
  return grid;
}

RasterInfo compute_reprojected_grid(const RasterInfo& source, const ReprojectParams& params,
                                    const std::string& source_path) {
  ReprojectedGrid grid = plan_reprojected_grid(source, params, source_path);
  if (!grid.fault.empty()) throw std::runtime_error(grid.fault);
  return grid.info;
}
