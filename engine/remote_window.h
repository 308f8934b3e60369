#pragma once
// Native reads of a remote GeoTIFF's rectangles: the tiles or strips that
// meet the rectangle are fetched with ranged GETs, decoded and scattered into
// one plane per band slot.
#include <gdal_priv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/types.h"
#include "remote/decode_tile.h"
#include "remote/fetch_ranges.h"
#include "remote/s3_location.h"

// What a run's workers share to read one remote source, and what each of
// them keeps from one read to the next.
struct RemoteSource {
  S3Location location;
  RasterInfo src;            // with its tile or strip tables
  bool big_endian = false;
  float sparse_fill = 0.0f;  // band 1's nodata value, or 0: what a sparse block reads as
  std::unique_ptr<FetchShare> share;
  std::vector<std::unique_ptr<FetchSession>> sessions;  // per worker
  std::vector<DecodeScratch> scratch;                   // per worker
};

// The refusals of a remote source, before anything is fetched or written:
// the location's names, then what the native reader cannot decode. Throws
// "Remote source not supported (" + what + "): " + path, what being "not a
// GeoTIFF", "compression " + c, "sample type " + type, "predictor " + p +
// " with " + type, "NBITS " + n + " with " + type or "FillOrder 2"; or the
// location's refusals.
void check_remote_source(const std::string& path, GDALDataset& dataset, const RasterInfo& src);

// Everything a remote run needs before any worker starts, from the source
// opened once: the location (checked), the layout refusals and the tile or
// strip tables of `src`, filled from GDAL's TIFF metadata and checked against
// the object's size. Throws check_remote_source's refusals or "Remote source
// has a damaged tile table: " + path.
std::shared_ptr<RemoteSource> prepare_remote_source(const std::string& path, GDALDataset& dataset,
                                                    const RasterInfo& src);
// The same, opening the source itself. Throws "Cannot open: " + path too.
std::shared_ptr<RemoteSource> prepare_remote_source(const std::string& path);

// Gives the source a connection session and decode buffers for each of
// `workers` workers, sharing TLS sessions and host names among them.
void prepare_remote_workers(RemoteSource& remote, int32_t workers);

// Fills the w x h area of planes[i] (row pitch w) with source band bands[i] + 1
// over source columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1, on the
// connections of worker `worker` (see prepare_remote_workers; without them a
// read makes its own). Stops with the run's cancellation or interrupt. Throws
// "Remote read failed: " + path + ": " + the reason of the first failed block.
void read_remote_window(RemoteSource& remote, const std::string& path,
                        const std::vector<int32_t>& bands, int x0, int y0, int w, int h,
                        float* const* planes, int32_t worker = 0);
