#pragma once
// Native reads of a remote GeoTIFF's rectangles: the tiles or strips that
// meet the rectangle are fetched with ranged GETs, decoded and scattered into
// one plane per band slot.
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/types.h"
#include "remote/s3_location.h"

// What a run's workers share to read one remote source.
struct RemoteSource {
  S3Location location;
  float sparse_fill = 0.0f;  // band 1's nodata value, or 0: what a sparse block reads as
};

// The refusals of a remote source, before anything is fetched or written:
// the location's names, then what the native reader cannot decode. Throws
// "Remote source not supported (" + what + "): " + path, what being "not a
// GeoTIFF", "big-endian", "compression " + c, "sample type " + type or
// "predictor " + p + " with " + type; or the location's refusals.
void check_remote_source(const std::string& path, const RasterInfo& src);

// Everything a remote run needs before any worker starts: the location
// (checked), the layout refusals and the tile or strip tables of `src`,
// filled from GDAL's TIFF metadata and checked against the object's size.
// Throws check_remote_source's refusals or "Remote source has a damaged tile
// table: " + path.
RemoteSource prepare_remote_source(const std::string& path, RasterInfo& src);

// Fills the w x h area of planes[i] (row pitch w) with source band bands[i] + 1
// over source columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1. Throws
// "Remote read failed: " + path + ": " + the reason of the first failed block.
void read_remote_window(const RemoteSource& remote, const RasterInfo& src,
                        const std::string& path, const std::vector<int32_t>& bands, int x0,
                        int y0, int w, int h, float* const* planes);
