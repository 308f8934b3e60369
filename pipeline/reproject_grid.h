#pragma once
// The output grid of a reprojection: size, geotransform and projection.
#include <string>

#include "pipeline/types.h"

struct ReprojectedGrid {
  RasterInfo info;
  std::string fault;  // why the grid is unusable; empty for a sound grid
};

// Computes the grid and reports an unusable one (corners that do not
// transform, a size outside 1 .. 2^31 - 1) in `fault` instead of throwing.
// Throws "Invalid target CRS: " + text and
// "Cannot create forward coordinate transformation.".
ReprojectedGrid plan_reprojected_grid(const RasterInfo& source, const ReprojectParams& params);

// As plan_reprojected_grid, but an unusable grid throws
// "Invalid reprojected grid: " + the reason.
RasterInfo compute_reprojected_grid(const RasterInfo& source, const ReprojectParams& params);
