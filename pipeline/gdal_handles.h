#pragma once
// Owning handles for GDAL, OGR and OSR objects, so that every object is
// released on every path, the failing ones included. Datasets, geometries
// and string lists use GDAL's own (GDALDatasetUniquePtr, OGRGeometryUniquePtr,
// CPLStringList); GDAL 3.6 has none for spatial references and
// transformations, so those two are here.
#include <memory>
#include <string>

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include "pipeline/raster_io.h"

// The names some engines use for GDAL's own owners.
using GdalDatasetPtr = GDALDatasetUniquePtr;
using OgrGeometryPtr = OGRGeometryUniquePtr;

struct OgrSpatialReferenceReleaser {
  // Release() rather than delete: GDAL reference-counts spatial references.
  void operator()(OGRSpatialReference* srs) const {
    if (srs) srs->Release();
  }
};
struct OgrTransformationDestroyer {
  void operator()(OGRCoordinateTransformation* ct) const {
    if (ct) OGRCoordinateTransformation::DestroyCT(ct);
  }
};

using OgrSpatialReferencePtr = std::unique_ptr<OGRSpatialReference, OgrSpatialReferenceReleaser>;
using OgrTransformationPtr =
    std::unique_ptr<OGRCoordinateTransformation, OgrTransformationDestroyer>;

// Opens a raster read-only; null when GDAL cannot open it. Its blocks are
// decoded on the reading thread even when GDAL_NUM_THREADS is set: GDAL's own
// decoding threads would send a damaged block's error to the process-wide
// handler, which may be a Python one waiting for the interpreter lock that a
// run's caller holds. The engines spread their reads over threads themselves.
inline GDALDatasetUniquePtr open_dataset_readonly(const char* path) {
  CPLConfigOptionSetter decode_here("GDAL_NUM_THREADS", "1", false);
  return GDALDatasetUniquePtr(GDALDataset::FromHandle(GDALOpen(path, GA_ReadOnly)));
}

// A new, empty spatial reference in traditional GIS axis order (x easting or
// longitude, y northing or latitude).
inline OgrSpatialReferencePtr make_gis_order_srs() {
  OgrSpatialReferencePtr srs(new OGRSpatialReference());
  srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

// Parses reference-system text that comes from outside with file and network
// access refused. GDAL's messages about the text stay with the call (none
// reaches standard error or a handler installed from Python); `reason`, when
// given, receives ": " + the first failure among them, or "". Returns
// OGRERR_NONE on success.
inline OGRErr set_srs_from_untrusted_text(OGRSpatialReference& srs, const char* text,
                                          std::string* reason = nullptr) {
  const FirstGdalFailure failure;
  const OGRErr status =
      srs.SetFromUserInput(text, OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS);
  if (reason) *reason = failure.reason();
  return status;
}
