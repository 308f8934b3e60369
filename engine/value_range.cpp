/*
 * Scans a band strip by strip for its least and greatest finite value, skipping nodata, under a
 * RunScope so that a long scan can be interrupted.
 */
#include "engine/value_range.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/run_team.h"

namespace {

// A strip holds whole block rows and about this many values at most.
constexpr size_t kStripValues = size_t(4) << 20;

}  // namespace

bool finite_value_range(GDALRasterBand* band, const std::string& path, double& lo, double& hi) {
  RunScope scope;  // a long scan answers an interrupt like any run
  const int width = band->GetXSize();
  const int height = band->GetYSize();
  int block_x = 0, block_y = 0;
  band->GetBlockSize(&block_x, &block_y);
  block_y = std::max(1, block_y);
  const size_t rows_fitting = std::max<size_t>(1, kStripValues / size_t(std::max(1, width)));
  // About 4M values' worth of rows, rounded down to whole block rows, at least one block row and
  // at most the height. Example: width 10000 and blocks of 256 rows fit 419 rows, which rounds
  // down to 256.
  const int strip_rows = int(std::min<size_t>(
      size_t(std::max(1, height)),
      std::max<size_t>(size_t(block_y), rows_fitting / size_t(block_y) * size_t(block_y))));

  int has_nodata = 0;
  // The nodata value is compared as a float, the type the strips are read in.
  const float nodata = static_cast<float>(band->GetNoDataValue(&has_nodata));
  std::vector<float> strip(size_t(width) * size_t(strip_rows));
  float least = INFINITY, greatest = -INFINITY;
  for (int y = 0; y < height; y += strip_rows) {
    const int rows = std::min(strip_rows, height - y);
    read_band_window(band, path, 0, y, width, rows, strip.data());
    for (size_t i = 0, n = size_t(width) * size_t(rows); i < n; ++i) {
      const float v = strip[i];
      if (!std::isfinite(v) || (has_nodata && v == nodata)) continue;
      least = std::min(least, v);
      greatest = std::max(greatest, v);
    }
  }
  // The test fails only when no value was counted, leaving least at infinity and greatest at
  // -infinity.
  if (!(least <= greatest)) return false;
  lo = least;
  hi = greatest;
  return true;
}
