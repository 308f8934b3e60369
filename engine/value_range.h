#pragma once
// The value range of a source band over its finite values, for the texture's
// automatic quantisation range.
#include <string>

class GDALRasterBand;

// Least and greatest finite value of `band`, its nodata value left out; NaN
// and infinities carry no level and would make the range useless. Reads the
// band in strips of block rows, interruptible between and during them.
// Returns false when the band holds no such value; throws
// "Read failed: " + path (with GDAL's reason) when a strip cannot be read.
bool finite_value_range(GDALRasterBand* band, const std::string& path, double& lo, double& hi);
