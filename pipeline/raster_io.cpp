#include "pipeline/raster_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "pipeline/gdal_handles.h"
#include "pipeline/remote_store.h"
#include "pipeline/gdal_reason.h"

std::string gdal_source_path(const std::string& path) {
  check_remote_path(path);
  if (path.rfind("s3://", 0) == 0) return "/vsis3/" + path.substr(5);
  return path;
}

bool invert_geotransform(const double (&gt)[6], double (&inv)[6]) {
  double copy[6];
  std::memcpy(copy, gt, sizeof copy);
  if (!GDALInvGeoTransform(copy, inv)) return false;
  // A NaN coefficient passes GDAL's determinant test.
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(gt[i]) || !std::isfinite(inv[i])) return false;
  }
  return true;
}

RasterInfo read_raster_info(const std::string& path) {
  GDALAllRegister();
  // GDAL's messages about a local source stay with this call, as a run's do
  // (a remote source's store scope keeps them itself): none reaches standard
  // error or a handler installed from Python, and the reason ends up in the
  // exception.
  FirstGdalFailure messages;
  RemoteStoreScope store(path);
  CPLErrorReset();
  GDALDatasetUniquePtr ds = open_dataset_readonly(gdal_source_path(path).c_str());
  if (!ds) {
    const std::string reason =
        store.active() ? store.reason_suffix() : messages.reason_after(path);
    // The store's reason is ": " + GDAL's words, which may name the path again.
    throw std::runtime_error("Cannot open: " + path +
                             (store.active() && reason.size() > 2
                                  ? reason_after_path(reason.substr(2), path)
                                  : reason));
  }
  return raster_info_of(*ds);
}

RasterInfo raster_info_of(GDALDataset& dataset) {
  GDALDataset* ds = &dataset;
  RasterInfo info;
  info.width = ds->GetRasterXSize();
  info.height = ds->GetRasterYSize();
  info.band_count = ds->GetRasterCount();
  // Without georeferencing GDAL writes its own default; that is kept as is.
  info.has_geotransform = ds->GetGeoTransform(info.geotransform) == CE_None;
  const char* wkt = ds->GetProjectionRef();
  info.wkt = wkt ? wkt : "";

  if (GDALRasterBand* band = ds->GetRasterBand(1)) {
    info.data_type = static_cast<int32_t>(band->GetRasterDataType());
    int block_x = 512, block_y = 512;
    band->GetBlockSize(&block_x, &block_y);
    info.block_x = block_x;
    info.block_y = block_y;
    info.tiled = block_x != info.width;
    if (!info.tiled) info.rows_per_strip = block_y;
  }

  const char* interleave = ds->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  info.interleave = interleave ? interleave : "BAND";
  const char* compression = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  info.compression = compression ? compression : "NONE";

  // The last PREDICTOR= entry wins; std::stoi's exceptions leave with the
  // dataset closed by its handle.
  if (char** items = ds->GetMetadata("IMAGE_STRUCTURE")) {
    for (char** item = items; *item; ++item) {
      if (std::strncmp(*item, "PREDICTOR=", 10) == 0) info.predictor = std::stoi(*item + 10);
    }
  }
  return info;
}

GDALDataset* create_output(const std::string& path, const RasterInfo& info,
                           int32_t compression_threads) {
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("Cannot create output: " + path);

  CPLStringList options;
  options.SetNameValue("TILED", "YES");
  options.SetNameValue("BLOCKXSIZE", "512");
  options.SetNameValue("BLOCKYSIZE", "512");
  options.SetNameValue("COMPRESS", "DEFLATE");
  options.SetNameValue("PREDICTOR", "3");
  options.SetNameValue("BIGTIFF", "YES");
  // A device that does not read back what was written (/dev/null) leaves
  // GDAL's compression threads waiting at the close for ever: a device gets
  // its blocks compressed on the writing thread.
  VSIStatBufL existing;
  const bool device = VSIStatL(path.c_str(), &existing) == 0 && !VSI_ISREG(existing.st_mode);
  const int32_t threads = device ? 1 : std::max(1, compression_threads);
  options.SetNameValue("NUM_THREADS", std::to_string(threads).c_str());
  GDALDatasetUniquePtr ds;
  {
    FirstGdalFailure refusal;  // GDAL's reason goes into the exception, not to stderr
    CPLErrorReset();
    ds.reset(driver->Create(path.c_str(), info.width, info.height, 1, GDT_Float32,
                            options.List()));
    if (!ds) throw std::runtime_error("Cannot create output: " + path + refusal.reason_after(path));
  }

  double geotransform[6];
  std::memcpy(geotransform, info.geotransform, sizeof geotransform);
  ds->SetGeoTransform(geotransform);
  if (!info.wkt.empty()) ds->SetProjection(info.wkt.c_str());
  // GDAL writes the file's directory with the first block; writing it now
  // tells at once whether the file takes data. Found only at the close, a
  // directory that never reached the file makes GDAL reread it, and on a
  // device that reads back zeros (/dev/full) it rereads it for ever.
  FirstGdalFailure failure;
  ds->FlushCache();
  if (failure.failed()) {
    ds.reset();
    VSIStatBufL stat;
    if (VSIStatL(path.c_str(), &stat) == 0 && VSI_ISREG(stat.st_mode)) VSIUnlink(path.c_str());
    throw std::runtime_error("Write failed: " + path + failure.reason_after(path));
  }
  return ds.release();
}

namespace {

// Nothing may leave a GDAL callback: an exception there would pass through
// GDAL's C frames. A message that cannot be kept is kept as empty.
void CPL_STDCALL keep_first_failure(CPLErr error_class, CPLErrorNum, const char* message) {
  try {
    static_cast<FirstGdalFailure*>(CPLGetErrorHandlerUserData())->keep(error_class, message);
  } catch (...) {
    static_cast<FirstGdalFailure*>(CPLGetErrorHandlerUserData())->keep(error_class, nullptr);
  }
}

}  // namespace

FirstGdalFailure::FirstGdalFailure() { CPLPushErrorHandlerEx(keep_first_failure, this); }

FirstGdalFailure::~FirstGdalFailure() { CPLPopErrorHandler(); }

void FirstGdalFailure::keep(int error_class, const char* message) {
  if (error_class < CE_Failure || failed_) return;
  failed_ = true;
  message_.clear();
  if (message) message_ = message;
}

std::string FirstGdalFailure::reason_after(const std::string& path) const {
  if (failed_ && !message_.empty()) return reason_after_path(clean_gdal_message(message_), path);
  return failed_ ? std::string() : gdal_reason(path);
}

void close_written(GDALDataset* dataset, const std::string& path) {
  FirstGdalFailure failure;
  dataset->FlushCache();
  GDALClose(dataset);
  if (failure.failed()) throw std::runtime_error("Write failed: " + path + failure.reason_after(path));
}
