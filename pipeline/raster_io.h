#pragma once
// Raster metadata input and the one-band Float32 GeoTIFF output.
#include <cstdint>
#include <string>

#include "pipeline/types.h"

class GDALDataset;

// The path GDAL opens for a source: "/vsis3/" in place of a leading "s3://",
// which GDAL cannot open; any other path unchanged. An S3 path is checked
// first (check_remote_path), so nothing reaches GDAL that addresses another
// host than the one meant.
std::string gdal_source_path(const std::string& path);

// Inverts a geotransform into `inv`; false when it has no inverse (zero
// determinant) or a coefficient of it or of its inverse is not finite.
bool invert_geotransform(const double (&gt)[6], double (&inv)[6]);

// Reads the metadata of a raster. GDAL's messages stay with the call (a
// remote source's in its RemoteStoreScope, with its store's settings): none
// reaches another handler. Throws the S3 path refusals, or "Cannot open: " +
// path + GDAL's reason, the path said once (for a remote source an S3 reply
// as its code and message only).
RasterInfo read_raster_info(const std::string& path);

// The metadata of an open raster.
RasterInfo raster_info_of(GDALDataset& dataset);

// Creates the output GeoTIFF (one Float32 band, 512 x 512 DEFLATE tiles with
// the floating-point predictor, BigTIFF) on the grid of `info`. GDAL
// compresses its blocks on `compression_threads` threads as they leave the
// block cache. The caller owns the dataset and closes it with GDALClose to
// complete the file. Throws "Cannot create output: " + path + GDAL's reason
// (such as ": Is a directory"), or "Write failed: " + path + GDAL's reason
// when the new file takes no data (a full disk); such a file is removed.
// GDAL's messages of a refused creation go into the exception alone.
GDALDataset* create_output(const std::string& path, const RasterInfo& info,
                           int32_t compression_threads = 1);

// While it lives, GDAL's messages on this thread stay here (they reach no
// other handler) and the first failure among them is kept: the reason a
// write failed, which GDAL's later messages about it only restate.
class FirstGdalFailure {
 public:
  FirstGdalFailure();
  ~FirstGdalFailure();
  FirstGdalFailure(const FirstGdalFailure&) = delete;
  FirstGdalFailure& operator=(const FirstGdalFailure&) = delete;
  bool failed() const { return failed_; }
  // ": " + GDAL's first failure message, or "" when there was none.
  std::string reason() const { return failed_ ? ": " + message_ : std::string(); }
  // The first failure as the end of a text that has just named `path`
  // (reason_after_path); without one, GDAL's last message on this thread.
  std::string reason_after(const std::string& path) const;
  void keep(int error_class, const char* message);  // for GDAL's handler only

 private:
  bool failed_ = false;
  std::string message_;
};

// Flushes and closes a written dataset (always closed). GDAL reports some
// write failures only here, through its error state: those throw
// "Write failed: " + path + GDAL's reason.
void close_written(GDALDataset* dataset, const std::string& path);
