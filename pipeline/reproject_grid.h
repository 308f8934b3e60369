#pragma once
// The output grid of a reprojection: size, geotransform and projection.
#include <string>

#include "pipeline/types.h"

struct ReprojectedGrid {
  RasterInfo info;
  std::string fault;  // the refusal of an unusable grid; empty for a sound grid
};

// Computes the grid and reports an unusable one in `fault` instead of
// throwing, checked in this order: a source geotransform without an inverse
// ("Cannot invert the geotransform of: " + source_path), then
// "Invalid reprojected grid: " + the reason (corners that do not transform,
// a resolution or extent that is not finite, a size that is not finite or
// outside 1 .. 2^31 - 1). Throws "Invalid target CRS: " + text + GDAL's
// reason, "Source has no CRS: " + source_path and "Cannot create forward
// coordinate transformation" + (GDAL's reason, else "."). GDAL's messages
// reach no handler but the call's own.
ReprojectedGrid plan_reprojected_grid(const RasterInfo& source, const ReprojectParams& params,
                                      const std::string& source_path = std::string());

// As plan_reprojected_grid, but an unusable grid throws its fault.
RasterInfo compute_reprojected_grid(const RasterInfo& source, const ReprojectParams& params,
                                    const std::string& source_path = std::string());
